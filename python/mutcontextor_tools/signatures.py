"""Reads signature tables and catalogue tables, and lines their rows up by class name.

Both kinds of table are tab-separated, with a header line and one line per mutation class. The
class is named in one of two ways:

- one column (the catalogue's own layout, and signature tables downloaded as `A[C>A]A`): the
  first column holds the label: `LEFT[REF>ALT]RIGHT` for substitutions, and as COSMIC names them
  `AC>CA` for doublet substitutions (DBS-78) and `1:Del:C:0` for indels (ID-83); its header cell
  may say anything (`Type`, `MutationType`, ...);
- two columns, the first `Type` holding the substitution (`C>A`) and the second `Subtype` (or
  `SubType`) holding the sequence around it with the reference in the middle (`ACA`). The label
  is made from the two: `A[C>A]A`.

Every other column is one sample (a catalogue) or one signature (a signature table). Rows are
matched by label, never by position, so the two tables may list the classes in any order.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass

import numpy as np

from .errors import ToolError, describe_os_error
from .paths import check_input_file

# A signature column whose sum is further than this from 1 draws a warning ...
SUM_WARNING = 0.01
# ... and further than this, a refusal.
SUM_LIMIT = 0.10

_SUBSTITUTION = re.compile(r"[ACGT]>[ACGT]")
_SUBTYPE_HEADERS = ("subtype",)

# The kinds of class label, to say so when a catalogue and a signature table are of different kinds.
_KINDS = (("single-base substitution (like A[C>A]A)", re.compile(r"[ACGTN]*\[[ACGT]>[ACGT]\][ACGTN]*")),
          ("doublet (like AC>CA)", re.compile(r"[ACGT]{2}>[ACGT]{2}")),
          ("indel (like 1:Del:C:0)", re.compile(r"[0-9]+:(Del|Ins):[A-Z]+:[0-9]+(\+|-[0-9]+)?")))


def class_kind(labels: list[str]) -> str | None:
    """The kind of class all `labels` are of, or None."""
    for name, pattern in _KINDS:
        if labels and all(pattern.fullmatch(label) for label in labels):
            return name
    return None


@dataclass
class ClassTable:
    """Values per class (rows) and per column (a sample or a signature), as float64."""

    path: str
    classes: list[str]
    columns: list[str]
    values: np.ndarray  # shape (len(classes), len(columns))


def _split_lines(path: str) -> list[tuple[int, list[str]]]:
    """(line number, tab-separated cells) of each line that is not blank. Empty cells at the end
    of a line (the trailing tabs of a spreadsheet's export) are dropped."""
    check_input_file(path)
    try:
        with open(path, encoding="utf-8", newline="") as table:
            text = table.read()
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not UTF-8 text") from None
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    lines = []
    for number, line in enumerate(text.split("\n"), start=1):
        if line.strip():
            cells = line.removesuffix("\r").split("\t")
            while len(cells) > 1 and not cells[-1].strip():
                cells.pop()
            lines.append((number, cells))
    return lines


def _two_class_columns(header: list[str], rows: list[list[str]]) -> bool:
    if len(header) < 2 or header[1].strip().lower() not in _SUBTYPE_HEADERS:
        return False
    return all(len(row) > 1 and _SUBSTITUTION.fullmatch(row[0].strip()) for row in rows)


def _joined_label(path: str, line: int, substitution: str, subtype: str) -> str:
    middle = len(subtype) // 2
    if len(subtype) % 2 == 0 or not subtype or subtype[middle] != substitution[0]:
        raise ToolError(f"{path}: line {line}: subtype '{subtype}' does not have the reference base of "
                        f"{substitution} in its middle")
    return f"{subtype[:middle]}[{substitution}]{subtype[middle + 1:]}"


def read_class_table(path: str, what: str, allow_empty: bool = False) -> ClassTable:
    """Reads a table of either layout; `what` ('sample', 'signature') names its columns in errors.

    A table without a single value column is refused unless `allow_empty` (a catalogue of no sample).

    Fails with a ToolError naming the class and column of any cell that is not a finite number of
    at least 0, of a repeated class or column, and of a line whose number of cells is wrong.
    """
    lines = _split_lines(path)
    if not lines:
        raise ToolError(f"{path}: empty file")
    header, rows = [cell.strip() for cell in lines[0][1]], [cells for _, cells in lines[1:]]
    class_columns = 2 if _two_class_columns(header, rows) else 1
    columns = header[class_columns:]
    if not columns and not allow_empty:
        raise ToolError(f"{path}: no {what} columns after the class column")
    if not rows:
        raise ToolError(f"{path}: no class lines after the header")
    seen_columns: set[str] = set()
    for name in columns:
        if name in seen_columns:
            raise ToolError(f"{path}: {what} '{name}' appears twice in the header")
        seen_columns.add(name)
    classes: list[str] = []
    values = np.empty((len(rows), len(columns)), dtype=np.float64)
    seen_classes: dict[str, int] = {}
    for index, (line, row) in enumerate(lines[1:]):
        if len(row) != len(header):
            raise ToolError(f"{path}: line {line} has {len(row)} cells, the header {len(header)}")
        if class_columns == 2:
            label = _joined_label(path, line, row[0].strip(), row[1].strip())
        else:
            label = row[0].strip()
        if label in seen_classes:
            raise ToolError(f"{path}: class {label} appears twice (lines {seen_classes[label]} and {line})")
        seen_classes[label] = line
        classes.append(label)
        for column, cell in enumerate(row[class_columns:]):
            try:
                value = float(cell)
            except ValueError:
                raise ToolError(f"{path}: class {label}, {what} {columns[column]}: '{cell.strip()}' is not a "
                                "number") from None
            if not math.isfinite(value) or value < 0:
                raise ToolError(f"{path}: class {label}, {what} {columns[column]}: {cell.strip()} is not a "
                                "number of at least 0")
            values[index, column] = value
    return ClassTable(path, classes, columns, values)


def read_catalogue(path: str) -> ClassTable:
    """A catalogue: class labels in the first column (or Type and Subtype), one column per sample."""
    return read_class_table(path, "sample", allow_empty=True)


def read_signatures(path: str) -> tuple[ClassTable, list[str]]:
    """A signature table and the warnings about it (columns whose sum is off 1 by more than 1%).

    A column off by more than 10% is refused. The columns are returned as they are read; fitting
    rescales each to sum to exactly 1 (`normalised`).
    """
    table = read_class_table(path, "signature")
    warnings = []
    for name, total in zip(table.columns, table.values.sum(axis=0).tolist()):
        if abs(total - 1.0) > SUM_LIMIT:
            raise ToolError(f"{path}: signature {name} sums to {total:.4g}, not 1 (a signature is a profile "
                            "of class probabilities)")
        if abs(total - 1.0) > SUM_WARNING:
            warnings.append(f"{path}: signature {name} sums to {total:.4g}; it is rescaled to 1")
    return table, warnings


def normalised(values: np.ndarray) -> np.ndarray:
    """`values` with each column divided by its sum."""
    totals = values.sum(axis=0)
    result: np.ndarray = values / np.where(totals > 0, totals, 1.0)
    return result


def match_classes(catalogue: ClassTable, signatures: ClassTable) -> np.ndarray:
    """The signature matrix with its rows in the catalogue's class order.

    A class in one table and not the other is an error that names it.
    """
    index = {label: row for row, label in enumerate(signatures.classes)}
    kinds = class_kind(catalogue.classes), class_kind(signatures.classes)
    if kinds[0] != kinds[1] and None not in kinds:
        raise ToolError(f"the catalogue {catalogue.path} holds {kinds[0]} classes and the signature table "
                        f"{signatures.path} {kinds[1]} classes: give a signature table of the catalogue's kind")
    order = []
    for label in catalogue.classes:
        if label not in index:
            raise ToolError(f"class {label} is in the catalogue {catalogue.path} but not in the signature "
                            f"table {signatures.path}")
        order.append(index[label])
    known = set(catalogue.classes)
    for label in signatures.classes:
        if label not in known:
            raise ToolError(f"class {label} is in the signature table {signatures.path} but not in the "
                            f"catalogue {catalogue.path}")
    return signatures.values[np.asarray(order, dtype=np.intp)]

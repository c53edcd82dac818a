"""Reads signature tables and catalogue tables, and lines their rows up by class name.

Both kinds of table have a header line and one line per mutation class, their cells separated by
tabs, or by commas where the header holds no tab (a CSV file); a cell may be quoted ("A[C>A]A"), as
R's write.table and write.csv quote them, and a header one cell shorter than the lines (R's, whose
row names have no header cell) is read as if it began with an empty cell. The class is named in one
of two ways:

- one column (the catalogue's own layout, and signature tables downloaded as `A[C>A]A`): the
  first column holds the label: `LEFT[REF>ALT]RIGHT` for substitutions, and as COSMIC names them
  `AC>CA` for doublet substitutions (DBS-78) and `1:Del:C:0` for indels (ID-83); its header cell
  may say anything (`Type`, `MutationType`, ...);
- two columns, the first `Type` holding the substitution (`C>A`) and the second `Subtype` (or
  `SubType`, or `Trinucleotide` as in the PCAWG catalogues) holding the sequence around it with the
  reference in the middle (`ACA`). The label is made from the two: `A[C>A]A`.

Every other column is one sample (a catalogue) or one signature (a signature table). A table the
other way round, one line per sample with the class labels in the header (as maftools, sigminer and
deconstructSigs hold catalogues), is read turned. Rows are matched by label, never by position, so
the two tables may list the classes in any order.
"""

from __future__ import annotations

import csv
import itertools
import math
import re
from dataclasses import dataclass

import numpy as np

from .catalogue import LARGEST_HALF_WIDTH, state_sums
from .errors import ToolError, describe_os_error
from .paths import check_input_file

# Bars a table must stay within, checked while it is read, so that a file that is no table (a
# device, a huge log) is refused before it fills the memory. Class lines: those of the widest
# catalogue, with as many blank lines again. A header: a million columns of 64-byte names. A
# class line: 64 bytes a cell (a label, or a count or probability written in full) and some more.
CLASS_LIMIT = 6 * 4 ** (2 * LARGEST_HALF_WIDTH)
LINE_COUNT_LIMIT = 2 * CLASS_LIMIT + 1
HEADER_LINE_LIMIT = 64 << 20
CELL_LIMIT = 64
LINE_ALLOWANCE = 4096

# A signature column whose sum is further than this from 1 draws a warning ...
SUM_WARNING = 0.01
# ... and further than this, a refusal.
SUM_LIMIT = 0.10

_SUBSTITUTION = re.compile(r"[ACGT]>[ACGT]")
_SUBTYPE_HEADERS = ("subtype", "trinucleotide")
# Headers of a class column, spaces and underscores left out: a header that begins with one has its
# class column, and is not R's, which names only the columns of values.
_CLASS_HEADERS = ("type", "mutationtype", "mutationtypes", "substitutiontype")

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
    """(line number, cells) of each line that is not blank, split at tabs (at commas where the
    header holds no tab), quotes taken off. Empty cells at the end of a line (the trailing tabs of
    a spreadsheet's export) and a byte-order mark before the header are dropped. A header one cell
    shorter than every line below it gets an empty first cell, unless it begins with the name of a
    class column (`Type`...).

    The file is read line by line, and refused as soon as it is larger than a table can be: more
    lines than the widest catalogue has classes, a header longer than HEADER_LINE_LIMIT, or a class
    line longer than its header's number of cells allows (so `fit /dev/zero` fails at once).
    """
    check_input_file(path)
    lines: list[tuple[int, list[str]]] = []
    limit = HEADER_LINE_LIMIT
    delimiter = "\t"
    try:
        with open(path, "rb") as table:
            for number in itertools.count(1):
                if number > LINE_COUNT_LIMIT:
                    raise ToolError(f"{path}: more than {LINE_COUNT_LIMIT:,} lines, more than a table of classes "
                                    f"has (the widest catalogue has {CLASS_LIMIT:,}): is it a catalogue?")
                raw = table.readline(limit + 1)
                if not raw:
                    break
                if len(raw) > limit:
                    what = "the header line" if not lines else f"line {number}"
                    raise ToolError(f"{path}: {what} is longer than {limit:,} bytes, more than a table of "
                                    f"{len(lines[0][1]) if lines else 'any number of'} columns has: is it a "
                                    "catalogue?")
                line = raw.decode("utf-8-sig" if number == 1 else "utf-8").removesuffix("\n")
                if line.strip():
                    line = line.removesuffix("\r")
                    if not lines and "\t" not in line and "," in line:
                        delimiter = ","
                    cells = next(csv.reader([line], delimiter=delimiter))
                    while len(cells) > 1 and not cells[-1].strip():
                        cells.pop()
                    if not lines:
                        limit = CELL_LIMIT * len(cells) + LINE_ALLOWANCE
                    lines.append((number, cells))
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not UTF-8 text") from None
    except csv.Error as error:
        raise ToolError(f"{path}: line {number}: {error}") from None
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    header = lines[0][1] if lines else []
    if len(lines) > 1 and all(len(cells) == len(header) + 1 for _, cells in lines[1:]) and \
            re.sub(r"[\s_]", "", header[0]).lower() not in _CLASS_HEADERS:
        header.insert(0, "")
    return lines


def _class_rows(path: str) -> tuple[list[str], list[list[str]], str, list[int]]:
    """The header and the rows, one row per class, with where each row is in the file: "line" and
    the rows' line numbers, or "column" and their column numbers for a table with the class labels
    in its header and a sample or signature per line, which is turned.

    Fails with a ToolError on a line whose number of cells is not the header's.
    """
    lines = _split_lines(path)
    if not lines:
        raise ToolError(f"{path}: empty file")
    header, rows = [cell.strip() for cell in lines[0][1]], [cells for _, cells in lines[1:]]
    for line, row in lines[1:]:
        if len(row) != len(header):
            raise ToolError(f"{path}: line {line} has {len(row)} cells, the header {len(header)}")
    if rows and kind_of_classes(header[1:]) is not None and kind_of_classes([row[0].strip() for row in rows]) is None:
        turned = [[header[column], *(row[column] for row in rows)] for column in range(1, len(header))]
        return [header[0], *(row[0].strip() for row in rows)], turned, "column", list(range(2, len(header) + 1))
    return header, rows, "line", [line for line, _ in lines[1:]]


def _class_columns(header: list[str], rows: list[list[str]]) -> int:
    """How many columns name the classes: 2 for Type and Subtype; 3 when a third repeats the label
    (COSMIC's version 2 table: Substitution Type, Trinucleotide, Somatic Mutation Type); else 1."""
    if len(header) < 2 or header[1].strip().lower() not in _SUBTYPE_HEADERS or \
            not all(len(row) > 1 and _SUBSTITUTION.fullmatch(row[0].strip()) for row in rows):
        return 1
    if len(header) > 2 and rows and all(_SBS_LABEL.fullmatch(row[2].strip()) for row in rows):
        return 3
    return 2


def _joined_label(path: str, place: str, substitution: str, subtype: str) -> str:
    middle = len(subtype) // 2
    if len(subtype) % 2 == 0 or not subtype or subtype[middle] != substitution[0]:
        raise ToolError(f"{path}: {place}: subtype '{subtype}' does not have the reference base of "
                        f"{substitution} in its middle")
    return f"{subtype[:middle]}[{substitution}]{subtype[middle + 1:]}"


def read_class_table(path: str, what: str, allow_empty: bool = False) -> ClassTable:
    """Reads a table of either layout; `what` ('sample', 'signature') names its columns in errors.

    A table without a single value column is refused unless `allow_empty` (a catalogue of no sample).

    Fails with a ToolError naming the class and column of any cell that is not a finite number of
    at least 0, of a repeated class or column, and of a line whose number of cells is wrong.
    """
    header, rows, unit, places = _class_rows(path)
    class_columns = _class_columns(header, rows)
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
    for index, (place, row) in enumerate(zip(places, rows)):
        if class_columns > 1:
            label = _joined_label(path, f"{unit} {place}", row[0].strip(), row[1].strip())
            if class_columns == 3 and row[2].strip() != label:
                raise ToolError(f"{path}: {unit} {place}: {header[2]} {row[2].strip()} is not the class of "
                                f"{row[0].strip()} in {row[1].strip()} ({label})")
        else:
            label = row[0].strip()
        if label in seen_classes:
            raise ToolError(f"{path}: class {label} appears twice ({unit}s {seen_classes[label]} and {place})")
        seen_classes[label] = place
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


# ------------------------------------------------------------------------------------------------
# What kind of classes a table holds, so that a catalogue and a table of different kinds are named
# as such (an SBS-96 catalogue against a DBS-78 table) rather than by the first class they differ in.

_SBS_LABEL = re.compile(r"([ACGT]*)\[[ACGT]>[ACGT]\]([ACGT]*)")
_STRAND_LABEL = re.compile(r"([A-Z]):([ACGT]*\[[ACGT]>[ACGT]\][ACGT]*)")
_DBS_LABEL = re.compile(r"[ACGT]{2}>[ACGT]{2}")
_ID_LABEL = re.compile(r"\d\+?:(Del|Ins):[A-Z]:\d\+?")
_NUMBER = re.compile(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?\s*|\s*(nan|inf)\s*", re.IGNORECASE)


def kind_of_classes(labels: list[str]) -> str | None:
    """'SBS-96', 'SBS-1536', 'SBS-192' (strand-split), 'DBS-78', 'ID-83', ... of class labels; None
    for labels of none of these kinds."""
    if not labels:
        return None
    found = [_SBS_LABEL.fullmatch(label) for label in labels]
    if all(found):
        widths = {len(match.group(1)) + len(match.group(2)) for match in found if match is not None}
        if len(widths) == 1:
            return f"SBS-{6 * 4 ** widths.pop()}"
    stranded = [_STRAND_LABEL.fullmatch(label) for label in labels]
    if all(stranded):
        inner = kind_of_classes(sorted({match.group(2) for match in stranded if match is not None}))
        strands = {match.group(1) for match in stranded if match is not None}
        if inner is not None and inner.startswith("SBS-"):
            return f"SBS-{int(inner[4:]) * len(strands)}"
    if all(_DBS_LABEL.fullmatch(label) for label in labels):
        return f"DBS-{len(labels)}"
    if all(_ID_LABEL.fullmatch(label) for label in labels):
        return f"ID-{len(labels)}"
    return None


def _raw_kind(header: list[str], rows: list[list[str]]) -> tuple[str | None, int]:
    """(kind, number of class columns) of a table as it is written, whatever its layout: the class
    columns are the leading ones where no cell is a number."""
    columns = 0
    while columns < len(header) and not any(len(row) > columns and _NUMBER.fullmatch(row[columns]) for row in rows):
        columns += 1
    cells = [[cell.strip() for cell in row[:columns]] for row in rows]
    for column in range(columns):  # one column of whole labels (COSMIC v2 holds one beside two others)
        kind = kind_of_classes([row[column] for row in cells if len(row) > column])
        if kind is not None:
            return kind, columns
    if columns >= 2 and all(len(row) >= 2 and _SUBSTITUTION.fullmatch(row[-2]) for row in cells):
        # ... Type and Subtype, after a Strand column of the strand-split tables.
        joined = [f"{row[-1][:len(row[-1]) // 2]}[{row[-2]}]{row[-1][len(row[-1]) // 2 + 1:]}" for row in cells]
        kind = kind_of_classes(joined)
        if kind is not None and columns > 2:
            return f"SBS-{int(kind[4:]) * len({tuple(row[:-2]) for row in cells})}", columns
        return kind, columns
    return None, columns


def _without_states(labels: list[str]) -> list[str] | None:
    """A strand catalogue's labels without their states (T:A[C>A]A as A[C>A]A); None when a label
    has no state."""
    matches = [_STRAND_LABEL.fullmatch(label) for label in labels]
    if not matches or not all(matches):
        return None
    return [match.group(2) for match in matches if match is not None]


def _advice(catalogue_kind: str, table_kind: str, catalogue_classes: list[str]) -> str:
    if not catalogue_kind.startswith("SBS-"):
        return f"give a {catalogue_kind} signature table"
    if table_kind.startswith("SBS-") and int(table_kind[4:]) % 96 == 0 and int(table_kind[4:]) > 96:
        if int(table_kind[4:]) not in (6 * 4 ** width for width in range(6)):
            return ("its classes are split by strand; give the SBS-96 table (COSMIC's COSMIC_v3.4_SBS_GRCh38.txt)"
                    if catalogue_kind == "SBS-96" else f"give an {catalogue_kind} signature table")
    bare = _without_states(catalogue_classes)
    if bare is not None:
        return (f"the catalogue's classes are split by strand: give a signature table with its states "
                f"({catalogue_kind}) or without them ({kind_of_classes(bare)})")
    if table_kind.startswith("SBS-"):
        width = {6 * 4 ** width: width for width in range(6)}.get(int(table_kind[4:]))
        # `width` bases of context around the substitution: --context width + 1.
        recount = f", or count the catalogue with --context {width + 1}" if width is not None else ""
        return f"give an {catalogue_kind} signature table{recount}"
    return (f"the catalogue counts single-base substitutions: give an SBS table (COSMIC's "
            f"COSMIC_v3.4_SBS_GRCh38.txt for {catalogue_kind})")


def check_signature_table(catalogue: ClassTable, path: str) -> None:
    """Fails with one line naming both kinds when the signature table at `path` holds classes of
    another kind or width than the catalogue's, or names its classes in columns it would be misread by."""
    header, rows, _, _ = _class_rows(path)
    if not rows:
        return  # read_signatures names what is wrong
    catalogue_kind = kind_of_classes(catalogue.classes)
    table_kind, columns = _raw_kind(header, rows)
    readable = _class_columns(header, rows)
    layout = (f" named by its {columns} columns {', '.join(header[:columns])}" if columns > readable else "")
    # SBS against DBS or ID is named by match_classes (class_kind); here, tables of other widths
    # and strand splits of SBS, and layouts that would be misread.
    both_sbs = catalogue_kind is not None and table_kind is not None and \
        catalogue_kind.startswith("SBS-") and table_kind.startswith("SBS-")
    if both_sbs and table_kind != catalogue_kind:
        raise ToolError(f"the catalogue {catalogue.path} is {catalogue_kind} and the signature table {path} is "
                        f"{table_kind}{layout}: {_advice(str(catalogue_kind), str(table_kind), catalogue.classes)}")
    if columns > readable:
        raise ToolError(f"{path}: the classes are{layout or ' named in several columns'}; fit reads one label column "
                        "(A[C>A]A) or Type and Subtype (C>A, ACA): keep those and remove the others")


@dataclass
class StrandSums:
    """A strand catalogue's classes without their states and each label's row among them
    (`state_sums`), to sum values over the states."""

    classes: list[str]
    rows: np.ndarray  # (len(labels),) int64

    def summed(self, values: np.ndarray) -> np.ndarray:
        """values (len(labels), M) summed into (len(classes), M)."""
        result = np.zeros((len(self.classes), values.shape[1]))
        np.add.at(result, self.rows, values)
        return result


def strand_sums_for(catalogue: ClassTable, path: str) -> StrandSums | None:
    """The sums that make a strand catalogue comparable with the signature table at `path` when the
    table holds its classes without states (an SBS-96 table for an SBS-192 catalogue); None for
    any other pair, which `check_signature_table` and `match_classes` judge."""
    if _without_states(catalogue.classes) is None:
        return None
    sums = StrandSums(*state_sums(catalogue.classes))
    header, rows, _, _ = _class_rows(path)
    if not rows or _raw_kind(header, rows)[0] != kind_of_classes(sums.classes):
        return None
    return sums


def summed_over_strands(catalogue: ClassTable, sums: StrandSums) -> ClassTable:
    """The catalogue with each class's counts summed over its strand states."""
    return ClassTable(catalogue.path, sums.classes, catalogue.columns, sums.summed(catalogue.values))


def match_classes(catalogue: ClassTable, signatures: ClassTable) -> np.ndarray:
    """The signature matrix with its rows in the catalogue's class order.

    Tables of different kinds (SBS-96 and DBS-78) are named as such; else a class in one table and
    not the other is an error that names it.
    """
    kinds = kind_of_classes(catalogue.classes), kind_of_classes(signatures.classes)
    if None not in kinds and kinds[0] != kinds[1] and all(str(kind).startswith("SBS-") for kind in kinds):
        raise ToolError(f"the catalogue {catalogue.path} is {kinds[0]} and the signature table {signatures.path} is "
                        f"{kinds[1]}: {_advice(str(kinds[0]), str(kinds[1]), catalogue.classes)}")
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

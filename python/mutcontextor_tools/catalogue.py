"""Counts context labels per record key into a mutation-class matrix.

The classes of a context with h bases on each side are every label
LEFT[REF>ALT]RIGHT with REF>ALT one of the six pyrimidine-strand substitutions and LEFT and RIGHT
words of h letters over A, C, G, T. They are listed substitution first (C>A, C>G, C>T, T>A, T>C,
T>G), then by the left flank, then by the right flank, each flank ordered as a word read left to
right with A < C < G < T. For h = 1 this is the row order of the COSMIC SBS signature tables
(their Type and Subtype columns): A[C>A]A, A[C>A]C, A[C>A]G, A[C>A]T, C[C>A]A, ..., T[T>G]T.
Signature tables are still joined to a matrix by row name, never by position.
"""

from __future__ import annotations

import re
from collections.abc import Iterable
from typing import TYPE_CHECKING, BinaryIO

import numpy as np

from .errors import ToolError

if TYPE_CHECKING:
    from .summary import RunSummary

SUBSTITUTIONS = ("C>A", "C>G", "C>T", "T>A", "T>C", "T>G")
BASE_LETTERS = "ACGT"
FIRST_COLUMN = "Type"
STATE_ORDER = {"T": 0, "U": 1, "L": 0, "R": 1, "B": 2, "N": 3}

# Characters a text of a tab-separated table cannot hold and still parse: the C0 controls (tab,
# line feed, carriage return, ...) and DEL.
_CONTROL_CHARACTER = re.compile(r"[\x00-\x1f\x7f]")

# 6 x 4^8 = 393,216 classes at h = 4; one more base on each side would give 6.3 million rows.
LARGEST_HALF_WIDTH = 4


def mutation_classes(context: int) -> list[str]:
    """Every class label for `context`, in matrix order (see the module docstring)."""
    half_width = context // 2
    if half_width > LARGEST_HALF_WIDTH:
        raise ToolError(f"a catalogue takes a context of at most {2 * LARGEST_HALF_WIDTH + 1} "
                        f"({6 * 4 ** (2 * LARGEST_HALF_WIDTH):,} classes); {context} is too wide")
    from . import _engine

    return list(_engine.mutation_classes(context))


def class_order(classes: list[str]) -> list[int]:
    """Indices of `classes` in matrix order: by substitution (C>A, ..., T>G), then by left and right
    flank, whatever order `classes` come in (a counting engine's, a matrix's read back).

    This is also the order in which a spectrum is drawn, the six substitution groups side by side.
    The rows of a stranded catalogue (T:A[C>A]A, U:A[C>A]A) follow their class, T before U.
    """
    def place(index: int) -> tuple[str, str, str, int]:
        label = classes[index]
        # A stranded row (T:A[C>A]A) comes beside its class's other states: T, U (L, R), B, N.
        state, label = (label[0], label[2:]) if label[1:2] == ":" else ("", label)
        opening = label.index("[")
        return label[opening + 1:opening + 4], label[:opening], label[opening + 5:], STATE_ORDER.get(state, 0)

    return sorted(range(len(classes)), key=place)


# Why a substitution's label can fall outside the catalogue's classes.
UNCLASSED_CAUSES = ("an N or undecodable base in the context, a flank cut short at a chromosome's start, a "
                    "lower-case allele of the text layout, or a reference of several letters")


class Catalogue:
    """Counts per class (rows, in `classes` order) and per key (columns, in first-seen order)."""

    def __init__(self, classes: list[str], keys: list[str], counts: np.ndarray, left_out: int, total: int,
                 summary: RunSummary | None = None):
        self.classes = classes
        self.keys = keys
        self.counts = counts  # shape (len(classes), len(keys)), int64
        self.left_out = left_out  # rows whose label is not one of the classes
        self.total = total  # rows counted or left out
        self.summary = summary  # what the engine's run read and skipped, when it made the catalogue


def count_classes(rows: np.ndarray, context: int) -> Catalogue:
    """The catalogue of the (n, 2) rows of parse_vcf_files."""
    classes = mutation_classes(context)
    if rows.size == 0:
        return Catalogue(classes, [], np.zeros((len(classes), 0), dtype=np.int64), 0, 0)
    class_index = {label: index for index, label in enumerate(classes)}
    key_index: dict[str, int] = {}
    keys = rows[:, 0].tolist()
    labels = rows[:, 1].tolist()
    count = len(keys)
    # Rows of one key share one str object, so these lookups hash each distinct text once.
    key_codes = np.fromiter((key_index.setdefault(key, len(key_index)) for key in keys), dtype=np.int64, count=count)
    label_codes = np.fromiter((class_index.get(label, -1) for label in labels), dtype=np.int64, count=count)
    counted = label_codes >= 0
    cells = label_codes[counted] * len(key_index) + key_codes[counted]
    counts = np.bincount(cells, minlength=len(classes) * len(key_index)).reshape(len(classes), len(key_index))
    return Catalogue(classes, list(key_index), counts.astype(np.int64, copy=False),
                     int(count - counted.sum()), count)


def refuse_control_characters(what: str, texts: Iterable[str]) -> None:
    """Refuses a text for a table cell that holds a control character (a lone carriage return in a
    MAF barcode, say): written as it is, it would split or end the line, and escaped it would no
    longer name its sample. The texts are the few distinct ones of a column."""
    for text in texts:
        found = _CONTROL_CHARACTER.search(text)
        if found is not None:
            shown = text.encode("unicode_escape").decode("ascii")
            raise ToolError(f"{what} '{shown}' holds a control character (U+{ord(found.group()):04X}), which a "
                            "tab-separated table cannot hold: mend the input")


def state_sums(labels: list[str]) -> tuple[list[str], np.ndarray]:
    """A stranded catalogue's classes without their states (T:A[C>A]A and U:A[C>A]A as A[C>A]A), in
    the order of first appearance, and each label's row among them."""
    bare = [label[2:] for label in labels]
    classes = list(dict.fromkeys(bare))
    index = {label: row for row, label in enumerate(classes)}
    return classes, np.array([index[label] for label in bare], dtype=np.int64)


def without_strand(catalogue: Catalogue) -> Catalogue:
    """A stranded catalogue's counts summed over the states of each class (`state_sums`); a
    catalogue without strands as it is."""
    if not catalogue.classes or catalogue.classes[0][1:2] != ":":
        return catalogue
    classes, rows = state_sums(catalogue.classes)
    counts = np.zeros((len(classes), len(catalogue.keys)), dtype=np.int64)
    np.add.at(counts, rows, catalogue.counts)
    return Catalogue(classes, catalogue.keys, counts, catalogue.left_out, catalogue.total, catalogue.summary)


def write_matrix(catalogue: Catalogue, output: BinaryIO) -> None:
    """A header line (Type, then the keys), then one line per class with its counts, in UTF-8.

    The lines come in matrix order (`class_order`) whatever the order of `catalogue.classes`. A key
    with a control character is refused (refuse_control_characters).
    """
    refuse_control_characters("sample key", catalogue.keys)
    lines = ["\t".join([FIRST_COLUMN, *catalogue.keys]) + "\n"]
    counts = catalogue.counts.tolist()
    # DBS and ID classes (no "[") come in COSMIC's order already.
    order = class_order(catalogue.classes) if all("[" in name for name in catalogue.classes) \
        else range(len(catalogue.classes))
    # A cohort's counts are mostly small: when they are fewer distinct values than cells, each
    # value's text is made once (this halves the writing of a matrix of thousands of samples).
    whole = catalogue.counts.dtype.kind in "iu" and int(catalogue.counts.min(initial=0)) >= 0
    largest = int(catalogue.counts.max(initial=0)) if whole else catalogue.counts.size
    text = [str(number) for number in range(largest + 1)].__getitem__ if largest < catalogue.counts.size else str
    lines.extend("\t".join([catalogue.classes[row], *map(text, counts[row])]) + "\n" for row in order)
    output.write("".join(lines).encode("utf-8"))

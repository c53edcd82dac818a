"""Strand bias of a stranded catalogue: per sample and substitution type, the counts on the two
strands, their log2 ratio, a two-sided binomial test, and Benjamini-Hochberg q-values.

A stranded catalogue has rows `T:A[C>A]A` and `U:A[C>A]A` (transcription) or `L:` and `R:`
(replication); MutationalPatterns' row names (`A[C>A]A-transcribed`, `-untranscribed`, `-left`,
`-right`) are read too. Rows of other states (`B:`, `N:`) are not part of the test. As in
MutationalPatterns' `strand_bias_test`, the counts of the first strand are tested against an even
split (binomial, p = 0.5) and the q-values are taken over every test of the table.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import BinaryIO

import numpy as np
import numpy.typing as npt

from .catalogue import SUBSTITUTIONS
from .errors import ToolError
from .signatures import ClassTable

# The two strands of each mode, the first being the one tested against the second.
STRAND_PAIRS = {"transcription": ("T", "U"), "replication": ("L", "R")}
SUFFIXES = {"transcribed": "T", "untranscribed": "U", "left": "L", "right": "R"}
OTHER_STATES = ("B", "N")
SIGNIFICANCE = ((0.001, "***"), (0.01, "**"), (0.05, "*"))


@dataclass
class StrandBias:
    """Counts (samples x 6 x 2), log2 ratios, p- and q-values (samples x 6) of a stranded catalogue."""

    mode: str
    samples: list[str]
    counts: npt.NDArray[np.int64]
    log2_ratios: npt.NDArray[np.float64]
    p_values: npt.NDArray[np.float64]
    q_values: npt.NDArray[np.float64]

    @property
    def strands(self) -> tuple[str, str]:
        return STRAND_PAIRS[self.mode]

    def columns(self) -> list[str]:
        first, second = self.strands
        return ["sample", "type", first, second, "log2_ratio", "p_value", "q_value", "significance"]

    def write_tsv(self, output: BinaryIO) -> None:
        lines = ["\t".join(self.columns()) + "\n"]
        for row, sample in enumerate(self.samples):
            for column, substitution in enumerate(SUBSTITUTIONS):
                first, second = self.counts[row, column].tolist()
                lines.append("\t".join([sample, substitution, str(first), str(second),
                                        _number(self.log2_ratios[row, column]), _number(self.p_values[row, column]),
                                        _number(self.q_values[row, column]),
                                        significance(float(self.q_values[row, column]))]) + "\n")
        output.write("".join(lines).encode("utf-8"))


def _number(value: float) -> str:
    if math.isnan(value):
        return "NA"
    if math.isinf(value):
        return "Inf" if value > 0 else "-Inf"
    return f"{value:.6g}"


def significance(q_value: float) -> str:
    """'***', '**', '*' for q-values below 0.001, 0.01 and 0.05; '' otherwise."""
    for limit, mark in SIGNIFICANCE:
        if q_value < limit:
            return mark
    return ""


def _state_and_class(path: str, label: str) -> tuple[str, str]:
    """(strand state, SBS-96 class) of a stranded row label, or a ToolError."""
    if len(label) > 2 and label[1] == ":":
        return label[0], label[2:]
    base, dash, suffix = label.rpartition("-")
    if dash and suffix in SUFFIXES:
        return SUFFIXES[suffix], base
    raise ToolError(f"{path}: class {label} has no strand (rows of a stranded catalogue are named as T:A[C>A]A or "
                    "A[C>A]A-transcribed): make one with 'mutcontextor catalogue --strand'")


def strand_bias(table: ClassTable) -> StrandBias:
    """The strand bias test of every sample and substitution type of a stranded catalogue."""
    from scipy.stats import binomtest, false_discovery_control

    states = [_state_and_class(table.path, label) for label in table.classes]
    found = {state for state, _ in states}
    modes = [mode for mode, pair in STRAND_PAIRS.items() if found & set(pair)]
    unknown = found - {*STRAND_PAIRS["transcription"], *STRAND_PAIRS["replication"], *OTHER_STATES}
    if unknown or len(modes) != 1:
        shown = ", ".join(sorted(found))
        raise ToolError(f"{table.path}: its rows' strands are {shown}: a stranded catalogue has T and U rows "
                        "(transcription) or L and R rows (replication)")
    mode = modes[0]
    pair = STRAND_PAIRS[mode]
    counts = np.zeros((len(table.columns), len(SUBSTITUTIONS), 2), dtype=np.int64)
    for row, (state, label) in enumerate(states):
        if state not in pair:
            continue
        opening = label.find("[")
        substitution = label[opening + 1:opening + 4] if opening >= 0 else ""
        if substitution not in SUBSTITUTIONS:
            raise ToolError(f"{table.path}: class {table.classes[row]} is not a single-base substitution class")
        values = table.values[row]
        if not np.all(values == np.round(values)):
            raise ToolError(f"{table.path}: class {table.classes[row]} holds counts that are not whole numbers")
        counts[:, SUBSTITUTIONS.index(substitution), pair.index(state)] += values.astype(np.int64)
    first, second = counts[..., 0], counts[..., 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = np.log2(first.astype(np.float64) / second)
    p_values = np.ones(first.shape, dtype=np.float64)
    for index in np.ndindex(first.shape):
        total = int(first[index] + second[index])
        if total:
            p_values[index] = binomtest(int(first[index]), total, 0.5).pvalue
    q_values = false_discovery_control(p_values.ravel(), method="bh").reshape(p_values.shape) if p_values.size \
        else p_values
    return StrandBias(mode, list(table.columns), counts, ratios, p_values, np.asarray(q_values, dtype=np.float64))

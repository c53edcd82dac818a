"""Signatures moved from the territory they were made on to a catalogue's (the mutational opportunity)."""

from __future__ import annotations

import numpy as np

from ..errors import ToolError
from ..opportunity import class_trinucleotide
from ..signatures import normalised


def rescale_to_opportunity(signatures: np.ndarray, classes: list[str], target: dict[str, int],
                           source: dict[str, int], observed: np.ndarray | None = None) -> np.ndarray:
    """Signatures (C, K) moved from the `source` territory's trinucleotide counts to `target`'s.

    Each class is weighted by its trinucleotide's frequency in the target over its frequency in
    the source, and every signature is scaled back to sum to 1. `observed`, the catalogue's
    mutations per class, must have none in a class whose trinucleotide the target lacks.
    """
    target_total = sum(target.values())
    source_total = sum(source.values())
    if target_total <= 0 or source_total <= 0:
        raise ToolError("an opportunity file holds no trinucleotide counts")
    factors = np.empty(len(classes))
    for row, label in enumerate(classes):
        trinucleotide = class_trinucleotide(label)
        have, base = target.get(trinucleotide, 0), source.get(trinucleotide, 0)
        if base <= 0 and have > 0:
            raise ToolError(f"trinucleotide {trinucleotide} (class {label}) has no count in the signatures' "
                            "opportunity: it cannot be rescaled")
        factors[row] = (have / target_total) / (base / source_total) if base > 0 else 0.0
        if have <= 0 and observed is not None and observed[row] > 0:
            raise ToolError(f"trinucleotide {trinucleotide} has no count in the territory of --opportunity, yet the "
                            f"catalogue has {observed[row]:g} mutations of class {label}: is it the catalogue's "
                            "territory?")
    rescaled = signatures * factors[:, None]
    if (rescaled.sum(axis=0) <= 0).any():
        raise ToolError("a signature has no weight left on the territory of --opportunity")
    return normalised(rescaled)

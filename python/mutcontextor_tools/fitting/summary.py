"""How well a fit explains each sample: cosine similarity, relative error, active signatures."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass
class FitSummary:
    mutations: np.ndarray  # (N,)
    cosine: np.ndarray  # (N,) cosine similarity of counts and reconstruction
    relative_error: np.ndarray  # (N,) |counts - reconstruction| / |counts| (Euclidean norms)
    active: np.ndarray  # (N,) number of signatures with an exposure of at least 0.005
    residual_p: np.ndarray | None = None  # (N,) the residual test's p-values, when it was run


def summarise(signatures: np.ndarray, counts: np.ndarray, exposures: np.ndarray) -> FitSummary:
    reconstruction = signatures @ exposures
    norms = np.linalg.norm(counts, axis=0)
    products = norms * np.linalg.norm(reconstruction, axis=0)
    cosine = np.where(products > 0, (counts * reconstruction).sum(axis=0) / np.where(products > 0, products, 1.0), 0.0)
    error = np.linalg.norm(counts - reconstruction, axis=0)
    relative = np.where(norms > 0, error / np.where(norms > 0, norms, 1.0), 0.0)
    # Active as the exposures file shows it: an exposure that is 0.00 with two decimals is not.
    return FitSummary(counts.sum(axis=0), cosine, relative, (np.round(exposures, 2) > 0).sum(axis=0))

"""The fitting methods by name: one catalogue of samples fitted by the method asked for."""

from __future__ import annotations

import numpy as np

from . import DEFAULT_MAX_DELTA, DEFAULT_THRESHOLD
from .least_squares import fit_cosine, fit_nnls
from .likelihood import fit_sparse, fit_sparse_many


def fit_sample(signatures: np.ndarray, counts: np.ndarray, method: str, threshold: float = DEFAULT_THRESHOLD,
               max_delta: float = DEFAULT_MAX_DELTA) -> np.ndarray:
    if method == "sparse":
        return fit_sparse(signatures, counts, threshold)
    if method == "nnls":
        return fit_nnls(signatures, counts)
    if method == "cosine":
        return fit_cosine(signatures, counts, max_delta)
    raise ValueError(f"unknown method {method}")


def fit_catalogue(signatures: np.ndarray, counts: np.ndarray, method: str = "sparse",
                  threshold: float | np.ndarray = DEFAULT_THRESHOLD, max_delta: float = DEFAULT_MAX_DELTA,
                  threads: int = 1) -> np.ndarray:
    """Exposures (K, N) of every sample of counts (C, N) on signatures (C, K), columns summing to 1.

    `threads` > 1 runs sparse's fits on that many threads, with the same exposures.
    """
    signatures = np.ascontiguousarray(signatures, dtype=np.float64)
    counts = np.asarray(counts, dtype=np.float64)
    if method == "sparse":
        return fit_sparse_many(signatures, counts, threshold, threads=threads)
    exposures = np.zeros((signatures.shape[1], counts.shape[1]))
    for column in range(counts.shape[1]):
        exposures[:, column] = fit_sample(signatures, np.ascontiguousarray(counts[:, column]), method,
                                          DEFAULT_THRESHOLD, max_delta)
    return exposures

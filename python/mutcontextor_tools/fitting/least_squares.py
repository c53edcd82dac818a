"""The `nnls` method (non-negative least squares, scipy) and the `cosine` baseline built on it."""

from __future__ import annotations

import numpy as np

from . import DEFAULT_MAX_DELTA


def fit_nnls(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """NNLS exposures of one sample: signatures (C, K), counts (C,) -> (K,)."""
    # Imported here, so that building the command line does not load scipy.
    from scipy.optimize import nnls as scipy_nnls  # type: ignore[import-untyped,unused-ignore]

    exposures, _ = scipy_nnls(signatures, counts)
    return np.asarray(exposures, dtype=np.float64)


def _cosine(a: np.ndarray, b: np.ndarray) -> float:
    norm = float(np.linalg.norm(a) * np.linalg.norm(b))
    return float(a @ b) / norm if norm > 0 else 0.0


def fit_cosine(signatures: np.ndarray, counts: np.ndarray, max_delta: float = DEFAULT_MAX_DELTA) -> np.ndarray:
    """NNLS, then backward elimination by cosine similarity (the benchmark's baseline)."""
    exposures = fit_nnls(signatures, counts)
    active = list(np.flatnonzero(exposures > 0))
    similarity = _cosine(signatures @ exposures, counts)
    while len(active) > 1:
        best: tuple[float, int, np.ndarray] | None = None
        for position in range(len(active)):
            kept = active[:position] + active[position + 1:]
            trial = fit_nnls(signatures[:, kept], counts)
            trial_similarity = _cosine(signatures[:, kept] @ trial, counts)
            if best is None or trial_similarity > best[0]:
                best = (trial_similarity, position, trial)
        assert best is not None
        if similarity - best[0] >= max_delta:
            break
        similarity = best[0]
        del active[best[1]]
        exposures = np.zeros(signatures.shape[1])
        exposures[active] = best[2]
    return exposures

"""The cohort prior of sparse: thresholds per signature and sample from a first pass over the catalogue."""

from __future__ import annotations

import numpy as np

from . import DEFAULT_THRESHOLD, PRIOR_SAMPLES
from .likelihood import fit_sparse_many

# The cohort prior of sparse: a first pass at the threshold gives each signature's prevalence p_k,
# the share of the catalogue's samples in which it is active (with PRIOR_PSEUDO samples of either
# kind added); the second pass asks signature k in a sample of n mutations for
#     PRIOR_BASE + ln((1 - p_k) / p_k) + PRIOR_PER_LOG * ln(n / PRIOR_MUTATIONS)
# nats, and at least PRIOR_LEAST: the prior's log-odds, and half a log of the mutations per added
# exposure as in the Bayesian information criterion. Chosen on the realistic benchmark
# (benchmarks/fit_realistic.py, docs/fitting.md); the least threshold of 2 (against 0.5) costs 0.02
# of F1 there at 100 mutations and keeps small tables (DBS, ID: 11 and 18 signatures) from taking
# in false signatures at 50 to 200 mutations. Catalogues of fewer than PRIOR_SAMPLES samples
# are fitted in one pass at the threshold.
PRIOR_BASE = 2.0
PRIOR_PER_LOG = 0.5
PRIOR_MUTATIONS = 2000.0
PRIOR_PSEUDO = 0.5
PRIOR_LEAST = 2.0


def cohort_thresholds(first_pass: np.ndarray, totals: np.ndarray) -> np.ndarray:
    """(K, N) thresholds of the cohort prior, from a first pass's exposures (K, N) and the samples'
    mutations (N,)."""
    samples = first_pass.shape[1]
    prevalence = ((first_pass > 0).sum(axis=1) + PRIOR_PSEUDO) / (samples + 2 * PRIOR_PSEUDO)
    per_signature = PRIOR_BASE + np.log((1 - prevalence) / prevalence)
    per_sample = PRIOR_PER_LOG * np.log(np.maximum(totals, 1.0) / PRIOR_MUTATIONS)
    result: np.ndarray = np.maximum(per_signature[:, None] + per_sample[None, :], PRIOR_LEAST)
    return result


def sparse_thresholds(signatures: np.ndarray, counts: np.ndarray, threshold: float = DEFAULT_THRESHOLD,
                      prior: bool = True, threads: int = 1) -> float | np.ndarray:
    """The thresholds sparse fits the catalogue with: `threshold`, or with the cohort prior (and
    PRIOR_SAMPLES samples or more) its (K, N) thresholds from a first pass at `threshold`, fitted
    on `threads` threads."""
    counts = np.asarray(counts, dtype=np.float64)
    if not prior or counts.shape[1] < PRIOR_SAMPLES:
        return threshold
    first = fit_sparse_many(np.ascontiguousarray(signatures, dtype=np.float64), counts, threshold, threads=threads)
    return cohort_thresholds(first, counts.sum(axis=0))

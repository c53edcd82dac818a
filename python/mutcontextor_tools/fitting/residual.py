"""The residual test: is a sample worse explained than its fitted signatures allow?"""

from __future__ import annotations

import numpy as np

from . import RESIDUAL_DRAWS
from .likelihood import SIGNATURE_FLOOR, padded_sets, poisson_fit_sets
from .resampling import over_workers

# Fixed-set refits per batch of the residual test.
RESIDUAL_BATCH = 20_000
# Draws of one group of samples, the unit of work shared among the worker processes (at most
# RESIDUAL_BATCH, so that a group is refitted in one batch).
RESIDUAL_GROUP_DRAWS = RESIDUAL_BATCH


def deviance(counts: np.ndarray, reconstruction: np.ndarray) -> np.ndarray:
    """2 sum_c m_c ln(m_c / r_c) per column of counts (C, N) and reconstructions of the same sums."""
    safe = np.maximum(reconstruction, SIGNATURE_FLOOR * np.maximum(counts.sum(axis=0), 1.0))
    terms = np.where(counts > 0, counts * np.log(np.where(counts > 0, counts, 1.0) / safe), 0.0)
    result: np.ndarray = 2 * terms.sum(axis=0)
    return result


def _fixed_set_reconstructions(signatures: np.ndarray, draws: np.ndarray, members: np.ndarray,
                               starts: np.ndarray) -> np.ndarray:
    """Maximum-likelihood reconstructions (C, B) of each column of `draws` on its own signatures:
    members (B, A) int64 (-1 pads a smaller set), fitted from starts (B, A)."""
    result = np.zeros_like(draws)
    profiles = np.ascontiguousarray(signatures.T)
    padded = np.concatenate([signatures, np.zeros((signatures.shape[0], 1))], axis=1)  # -1: the zero column
    for first in range(0, draws.shape[1], RESIDUAL_BATCH):
        part = slice(first, min(first + RESIDUAL_BATCH, draws.shape[1]))
        size = part.stop - first
        fitted, _ = poisson_fit_sets(profiles, members[part], np.ascontiguousarray(draws[:, part].T),
                                     np.arange(size, dtype=np.int64), starts[part])
        exposures = np.zeros((padded.shape[1], size))
        exposures[members[part], np.arange(size)[:, None]] = fitted
        result[:, part] = padded @ exposures
    return result


def _residual_group(signatures: np.ndarray, counts: np.ndarray, exposures: np.ndarray, reconstruction: np.ndarray,
                    observed: np.ndarray, seeds: list[np.random.SeedSequence], draws: int) -> np.ndarray:
    """p-values (n,) of the samples counts (C, n) with exposures (K, n), their reconstructions (C, n),
    deviances `observed` and one seed each."""
    simulated = np.zeros((counts.shape[0], counts.shape[1] * draws))
    for column, seed in enumerate(seeds):
        profile = np.maximum(reconstruction[:, column], 0.0)
        simulated[:, column * draws:(column + 1) * draws] = np.random.default_rng(seed).multinomial(
            int(round(counts[:, column].sum())), profile / profile.sum(), size=draws).T
    # Each draw is refitted on its sample's active signatures, from the sample's own exposures:
    # the draws have the sample's total and come from its reconstruction, so their maxima are near.
    sets = [np.flatnonzero(exposures[:, column] > 0) for column in range(counts.shape[1])]
    members, starts = padded_sets([chosen.tolist() for chosen in sets],
                                  [exposures[chosen, column] for column, chosen in enumerate(sets)])
    refitted = _fixed_set_reconstructions(signatures, simulated, np.repeat(members, draws, axis=0),
                                          np.repeat(starts, draws, axis=0))
    deviances = deviance(simulated, refitted).reshape(counts.shape[1], draws)
    result: np.ndarray = (1 + (deviances >= observed[:, None]).sum(axis=1)) / (1 + draws)
    return result


def residual_p_values(signatures: np.ndarray, counts: np.ndarray, exposures: np.ndarray, seed: int | None,
                      draws: int = RESIDUAL_DRAWS, workers: int = 1) -> np.ndarray:
    """Per sample, the parametric-bootstrap p-value of its deviance from the reconstruction S h.

    Each sample's counts are drawn `draws` times from its reconstruction (multinomial, its own
    total), each draw is refitted by maximum likelihood on the sample's active signatures, and p is
    (1 + draws whose deviance is at least the sample's) / (1 + draws). The observed fit chose its
    signatures and the draws' refits do not, so the test errs on the side of not flagging. Sample n
    draws from the n-th child of SeedSequence(seed). Samples without mutations get 1. The samples
    go in groups whose bounds depend only on the samples and draws, shared among `workers`
    processes: the result does not depend on the number of workers.
    """
    counts = np.asarray(counts, dtype=np.float64)
    samples = counts.shape[1]
    reconstruction = signatures @ exposures
    observed = deviance(counts, reconstruction)
    result = np.ones(samples)
    live = [column for column in range(samples) if counts[:, column].sum() > 0]
    if not live:
        return result
    seeds = np.random.SeedSequence(seed).spawn(samples)
    # Samples in groups of about RESIDUAL_GROUP_DRAWS draws, so that memory does not grow with the cohort.
    group = max(1, RESIDUAL_GROUP_DRAWS // draws)
    parts = [live[first:first + group] for first in range(0, len(live), group)]
    arguments = [(signatures, counts[:, part], exposures[:, part], reconstruction[:, part],
                  observed[part], [seeds[column] for column in part],
                  draws) for part in parts]
    for part, p_values in zip(parts, over_workers(_residual_group, arguments, workers)):
        result[part] = p_values
    return result

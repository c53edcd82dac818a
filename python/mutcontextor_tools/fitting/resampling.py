"""The bootstrap: refits of multinomial resamples of each sample's counts, on several processes if asked,
and the intervals of the mutations each signature caused that they give.

Each sample is seeded from one child of a SeedSequence, so the result does not depend on the
number of worker processes.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import signal
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any, TypeVar

import numpy as np

from ..machine import BLAS_THREAD_VARIABLES
from . import DEFAULT_THRESHOLD
from .methods import fit_catalogue

QUANTILES = (0.025, 0.975)

Result = TypeVar("Result")


# Resampled columns fitted together in one bootstrap group (samples x replicates). Fewer groups
# fit faster; more of them spread better over the workers.
BOOTSTRAP_GROUP_COLUMNS = 500


@dataclass
class BootstrapResult:
    # The quantiles of the resamples' splits of each sample's mutations (sparse), or of the
    # resamples' exposures (nnls, cosine).
    lower: np.ndarray  # (K, N): the 2.5% quantile
    upper: np.ndarray  # (K, N): the 97.5% quantile
    active: np.ndarray  # (K, N): the share of replicates in which the signature was active


def attributed(signatures: np.ndarray, observed: np.ndarray, exposures: np.ndarray,
               generator: np.random.Generator) -> np.ndarray:
    """Draws (K, R) of how many of a sample's mutations each signature caused, one per column of
    `exposures` (K, R): the m_c mutations of class c go to the signatures by one multinomial with
    shares s_ck h_k / r_c.

    At the maximum of the likelihood the mean of this draw is h itself, so the point estimate is
    unchanged; what it adds is the spread of the split given the counts. A class that no active
    signature explains goes to the active signatures in proportion to their exposures.
    """
    result = np.zeros(exposures.shape)
    used = np.flatnonzero(exposures.any(axis=1))
    classes = np.flatnonzero(observed > 0)
    if not len(used) or not len(classes):
        return result
    columns = exposures[used].T  # (R, U)
    shares = signatures[np.ix_(classes, used)][None, :, :] * columns[:, None, :]  # (R, C', U)
    sums = shares.sum(axis=2, keepdims=True)
    fallback = np.broadcast_to((columns / np.maximum(columns.sum(axis=1, keepdims=True), 1e-300))[:, None, :],
                               shares.shape)
    shares = np.where(sums > 0, shares / np.where(sums > 0, sums, 1.0), fallback)
    mutations = np.broadcast_to(observed[classes].round().astype(np.int64), shares.shape[:2])
    result[used] = generator.multinomial(mutations, shares).sum(axis=1).T
    return result


def _repeated(threshold: float | np.ndarray, replicates: int) -> float | np.ndarray:
    """Thresholds (K, n) of n samples as those of their n x replicates resamples."""
    if isinstance(threshold, np.ndarray) and threshold.ndim == 2:
        return np.repeat(threshold, replicates, axis=1)
    return threshold


def _bootstrap_group(signatures: np.ndarray, columns: np.ndarray, seeds: list[np.random.SeedSequence],
                     replicates: int, method: str,
                     threshold: float | np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Lower, upper and active share (K, n) for the samples `columns` (C, n), one seed each.

    The resamples of all n samples are fitted together, as one catalogue of n x replicates columns,
    each with its sample's thresholds when `threshold` is an array (K, n). The interval is that of
    the mutations each signature caused in the sample: each replicate's exposures share out the
    sample's own counts (`attributed`), so that it holds both the uncertainty of the exposures
    and that of the split of this sample's mutations, and not the spread of a new sample's split.
    """
    shape = (signatures.shape[1], columns.shape[1])
    lower, upper, active = np.zeros(shape), np.zeros(shape), np.zeros(shape)
    totals = columns.sum(axis=0)
    resampled = np.zeros((columns.shape[0], columns.shape[1] * replicates))
    generators = [np.random.default_rng(seed) for seed in seeds]
    for column, generator in enumerate(generators):
        if totals[column] > 0:
            draws = generator.multinomial(int(round(totals[column])), columns[:, column] / totals[column],
                                          size=replicates)
            resampled[:, column * replicates:(column + 1) * replicates] = draws.T
    # Each resample's search starts from one signature, as the sample's own did: started from the
    # sample's fit instead (fit_sparse_many's `start`) the bootstrap took 0.6 of the time, but the
    # searches stayed nearer the sample's set and covered less (benchmarks/README.md).
    exposures = fit_catalogue(signatures, resampled, method, _repeated(threshold, replicates))
    for column, generator in enumerate(generators):
        if totals[column] > 0:
            own = exposures[:, column * replicates:(column + 1) * replicates]
            # nnls and cosine do not maximise the likelihood: their exposures are not the mean
            # of the split, so their intervals are those of the refits themselves.
            split = attributed(signatures, columns[:, column], own, generator) if method == "sparse" else own
            lower[:, column], upper[:, column] = np.quantile(split, QUANTILES, axis=1)
            active[:, column] = (np.round(own, 2) > 0).mean(axis=1)
    return lower, upper, active


def _ignore_interrupts() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def _one_blas_thread_in_new_processes() -> Iterator[None]:
    """Processes started within get one BLAS thread each: the workers are the parallelism, and
    BLAS threads in each of them only compete (--workers 3, 25 samples, --bootstrap 100: 8.6 to
    9.0 s and 66 s of CPU with the default threads, 7.5 to 7.9 s and 16 s with one)."""
    saved = {name: os.environ.get(name) for name in BLAS_THREAD_VARIABLES}
    os.environ.update({name: "1" for name in BLAS_THREAD_VARIABLES})
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def over_workers(function: Callable[..., Result], arguments: list[tuple[Any, ...]], workers: int) -> list[Result]:
    """function(*each) for each tuple of `arguments`, in order, on up to `workers` processes."""
    if workers <= 1 or len(arguments) <= 1:
        return [function(*each) for each in arguments]
    # Spawned, not forked: a fork of a process that runs threads (the engine's, a progress
    # bar's) can deadlock in the child. Ctrl-C reaches the workers too, but only this process
    # acts on it: leaving the block terminates the workers, with the groups not yet fitted.
    context = multiprocessing.get_context("spawn")
    with _one_blas_thread_in_new_processes():
        pool = context.Pool(min(workers, len(arguments)), initializer=_ignore_interrupts)
    with pool:
        return pool.starmap(function, arguments, chunksize=1)


def bootstrap(signatures: np.ndarray, counts: np.ndarray, replicates: int, seed: int | None, method: str = "sparse",
              threshold: float | np.ndarray = DEFAULT_THRESHOLD, workers: int = 1) -> BootstrapResult:
    """Refits `replicates` multinomial resamples of each sample (counts (C, N)).

    Sample n draws its resamples, then its splits, from the n-th child of SeedSequence(seed). With
    sparse the bounds are those of the mutations each signature caused in the sample (`attributed`);
    otherwise those of the refitted exposures. The samples are fitted in groups
    whose bounds depend only on the number of samples and replicates, and the groups are shared
    among `workers` processes: the result depends on the seed, not on the number of workers.
    """
    counts = np.asarray(counts, dtype=np.float64)
    samples = counts.shape[1]
    seeds = np.random.SeedSequence(seed).spawn(samples)
    size = max(1, BOOTSTRAP_GROUP_COLUMNS // replicates)
    groups = [(start, min(start + size, samples)) for start in range(0, samples, size)]
    if not groups:
        empty = np.zeros((signatures.shape[1], 0))
        return BootstrapResult(empty, empty.copy(), empty.copy())
    # A sample's resamples are fitted with its own thresholds (those of prior.sparse_thresholds).
    arguments = [(signatures, counts[:, start:stop], seeds[start:stop], replicates, method,
                  threshold[:, start:stop] if isinstance(threshold, np.ndarray) and threshold.ndim == 2
                  else threshold) for start, stop in groups]
    parts = over_workers(_bootstrap_group, arguments, workers)
    return BootstrapResult(*(np.concatenate([part[index] for part in parts], axis=1) for index in range(3)))

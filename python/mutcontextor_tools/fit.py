"""`mutcontextor fit`: how many mutations of each sample each known signature explains.

The signature matrix S has one column per signature, each a profile over the classes that sums to
1. A sample's counts m are explained by exposures h >= 0 (mutations per signature) through the
reconstruction r = S h. Three methods find h:

- `nnls`: non-negative least squares, min |S h - m|, over every signature (scipy).
- `sparse` (the default): maximum likelihood under the multinomial model of the counts, over a
  set of active signatures chosen by a bidirectional stepwise search. A signature joins when it
  raises the log-likelihood by at least `threshold` nats; after each addition, active signatures
  leave, one at a time, while dropping one costs less than `threshold`; when nothing more can
  join, an active signature may be exchanged for one that fits better. Exposures of a given
  active set maximise sum_c m_c log r_c - sum h (Poisson form; at its maximum sum h = sum m, so
  gains are those of the multinomial likelihood of the profile r / sum r).
- `cosine` (for the benchmark): NNLS, then backward elimination of the signature whose removal
  lowers the cosine similarity of reconstruction and counts least, while that drop stays below
  `max_delta`.

`bootstrap` refits multinomial resamples of each sample's counts, seeded per sample from one
SeedSequence, so its results do not depend on the number of worker processes.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import multiprocessing
import os
import signal
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import BinaryIO

import numpy as np

from .outputs import STANDARD_OUTPUT, OutputFiles, ToolError, refuse_overwriting

METHODS = ("sparse", "nnls", "cosine")
COMMAND_METHODS = ("sparse", "nnls")

# Log-likelihood gain (nats) a signature must bring to join the active set, and the largest loss
# that lets one leave. Chosen on the synthetic benchmark (docs/fitting.md, benchmarks/README.md).
DEFAULT_THRESHOLD = 4.0

# Cosine similarity a removal may cost in the cosine baseline (MutationalPatterns' default).
DEFAULT_MAX_DELTA = 0.004

# Candidates whose joining is worked out exactly at each forward step, of those ranked best by the
# quadratic approximation of their gain.
FORWARD_CANDIDATES = 10

# Replacements tried for each active signature when nothing more can be added, and the gain
# (nats) an exchange must bring.
SWAP_CANDIDATES = 3
SWAP_GAIN = 1e-6

# The reconstruction is kept at this share of the sample's mutations or above, so that a class
# the active signatures cannot explain costs a bounded log-likelihood.
SIGNATURE_FLOOR = 1e-12

# Newton iterations of one maximum-likelihood fit, and the gain (nats) under which it stops.
NEWTON_ITERATIONS = 60
NEWTON_TOLERANCE = 1e-9
_STEP_FRACTIONS = np.array([1.0, 0.5, 0.25, 0.1, 0.02, 0.002])

# Largest number of values in one batch of fits' line search (about 8 bytes each).
BATCH_CELLS = 8_000_000

QUANTILES = (0.025, 0.975)

# The variables by which OpenBLAS, OpenMP and MKL builds of NumPy take their number of threads.
BLAS_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")

# Resampled columns fitted together in one bootstrap group (samples x replicates). Fewer groups
# fit faster; more of them spread better over the workers.
BOOTSTRAP_GROUP_COLUMNS = 500


# ---------------------------------------------------------------------------------------------
# Maximum likelihood over a fixed active set


def _log_likelihood(counts: np.ndarray, reconstruction: np.ndarray, exposure_sum: np.ndarray,
                    floor: np.ndarray) -> np.ndarray:
    """sum_c m_c log r_c - sum h, over the last axis; `floor` keeps log away from 0."""
    safe = np.maximum(reconstruction, floor[..., None])
    result: np.ndarray = np.einsum("...c,...c->...", counts, np.log(safe)) - exposure_sum
    return result


def poisson_fit(signatures: np.ndarray, counts: np.ndarray, start: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Maximum-likelihood exposures for a batch of problems; returns (exposures, log-likelihoods).

    signatures: (B, C, A), columns summing to 1 (zero columns pad a smaller set); counts: (B, C);
    start: (B, A), positive where a column is used. A projected Newton method: the Newton step on
    the variables that are positive or whose gradient points inwards, then the best of a few step
    lengths along its projection onto h >= 0.
    """
    exposures = start.astype(np.float64, copy=True)
    used = signatures.sum(axis=1) > 0
    exposures[~used] = 0.0
    totals = counts.sum(axis=1)
    floor = np.maximum(totals, 1.0) * SIGNATURE_FLOOR
    identity = np.eye(signatures.shape[2])
    reconstruction = np.einsum("bca,ba->bc", signatures, exposures)
    likelihood = _log_likelihood(counts, reconstruction, exposures.sum(axis=1), floor)
    active = np.ones(len(counts), dtype=bool)
    for _ in range(NEWTON_ITERATIONS):
        if not active.any():
            break
        rows = np.flatnonzero(active)
        s, m, h, r = signatures[rows], counts[rows], exposures[rows], np.maximum(reconstruction[rows], floor[rows, None])
        ratio = m / r
        gradient = np.einsum("bca,bc->ba", s, ratio) - 1.0
        free = used[rows] & ((h > 0) | (gradient > 0))
        weighted = s * (np.sqrt(m) / r)[:, :, None]
        hessian = np.einsum("bca,bcd->bad", weighted, weighted)  # minus the Hessian
        pair = free[:, :, None] & free[:, None, :]
        hessian = np.where(pair, hessian, 0.0) + identity * (~free)[:, :, None]
        hessian += identity * (1e-10 * np.maximum(hessian.diagonal(axis1=1, axis2=2).max(axis=1), 1e-300))[:, None, None]
        step = np.linalg.solve(hessian, np.where(free, gradient, 0.0)[:, :, None])[:, :, 0]
        # Along the projected arc max(h + t step, 0), the best of a few step lengths t.
        trial_h = np.maximum(h[:, None, :] + _STEP_FRACTIONS[None, :, None] * step[:, None, :], 0.0)
        trial_h[trial_h <= 1e-12 * np.maximum(totals[rows], 1.0)[:, None, None]] = 0.0
        trial = np.einsum("bca,bka->bkc", s, trial_h)
        trial_likelihood = _log_likelihood(m[:, None, :], trial, trial_h.sum(axis=2), floor[rows, None])
        best = trial_likelihood.argmax(axis=1)
        gain = trial_likelihood[np.arange(len(rows)), best] - likelihood[rows]
        improved = gain > 0
        new_h = trial_h[np.arange(len(rows)), best]
        update = rows[improved]
        exposures[update] = new_h[improved]
        reconstruction[update] = np.einsum("bca,ba->bc", signatures[update], exposures[update])
        likelihood[update] = _log_likelihood(counts[update], reconstruction[update], exposures[update].sum(axis=1),
                                             floor[update])
        active[rows[~improved | (gain < NEWTON_TOLERANCE)]] = False
    return exposures, likelihood


# ---------------------------------------------------------------------------------------------
# The methods, one sample at a time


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


def _gather(padded: np.ndarray, sets: list[list[int]], width: int) -> np.ndarray:
    """(B, C, width) signature columns of each set; -1 (the zero column) pads a short set."""
    index = np.full((len(sets), width), -1, dtype=np.intp)
    for row, members in enumerate(sets):
        index[row, :len(members)] = members
    gathered: np.ndarray = padded[:, index].transpose(1, 0, 2)
    return gathered


def _padded_starts(starts: list[np.ndarray], width: int) -> np.ndarray:
    result = np.zeros((len(starts), width))
    for row, start in enumerate(starts):
        result[row, :len(start)] = start
    return result


def _swaps(signatures: np.ndarray, squared: np.ndarray, counts: np.ndarray, totals: np.ndarray, floors: np.ndarray,
           stalled: list[int], active: list[list[int]], values: list[np.ndarray]) -> list[tuple[int, list[int], np.ndarray]]:
    """Sets with one active signature replaced, and their starting exposures, for the samples `stalled`.

    For each active signature, the replacements tried are those whose quadratic gain is best
    on the reconstruction without it.
    """
    pairs = [(sample, position) for sample in stalled if len(active[sample]) > 1
             for position in range(len(active[sample]))]
    if not pairs:
        return []
    owners = np.array([sample for sample, _ in pairs])
    without = np.zeros((signatures.shape[1], len(pairs)))
    for column, (sample, position) in enumerate(pairs):
        without[active[sample], column] = values[sample]
        without[active[sample][position], column] = 0.0
    reconstruction = np.maximum(signatures @ without, floors[owners])
    ratio = counts[:, owners] / reconstruction
    slope = ratio.T @ signatures - 1.0
    curvature = (ratio / reconstruction).T @ squared
    approximate = np.where(slope > 0, slope * slope / (2 * np.maximum(curvature, 1e-300)), -np.inf)
    for column, (sample, _) in enumerate(pairs):
        approximate[column, active[sample]] = -np.inf
    ranked = np.argsort(-approximate, axis=1)[:, :SWAP_CANDIDATES]
    swaps = []
    for column, (sample, position) in enumerate(pairs):
        for k in ranked[column].tolist():
            if approximate[column, k] == -np.inf:
                continue
            members = list(active[sample])
            members[position] = k
            swaps.append((sample, members, np.maximum(values[sample], 1e-3 * float(totals[sample]))))
    return swaps


def fit_sparse_many(signatures: np.ndarray, counts: np.ndarray, threshold: float = DEFAULT_THRESHOLD) -> np.ndarray:
    """Likelihood stepwise selection and maximum-likelihood exposures of every sample.

    signatures (C, K) with columns summing to 1, counts (C, N) -> exposures (K, N). The samples
    go through the search in step: each forward or backward step is one batch of fits for all.
    """
    classes, signature_count = signatures.shape
    samples = counts.shape[1]
    exposures = np.zeros((signature_count, samples))
    totals = counts.sum(axis=0)
    live = totals > 0
    if signature_count == 0 or not live.any():
        return exposures
    floors = np.maximum(totals, 1.0) * SIGNATURE_FLOOR
    padded = np.concatenate([signatures, np.zeros((classes, 1))], axis=1)
    squared = signatures * signatures
    # The best single signature of each sample: all its mutations to it.
    # With the refits' floor on the reconstruction (SIGNATURE_FLOOR of the total), so that the
    # gains of later steps compare like with like.
    single = (counts.T @ np.log(np.maximum(signatures, SIGNATURE_FLOOR))
              + (totals * np.log(np.maximum(totals, 1e-300)))[:, None] - totals[:, None])
    active: list[list[int]] = [[int(k)] for k in single.argmax(axis=1)]
    values: list[np.ndarray] = [np.array([total]) for total in totals.tolist()]
    likelihood = single.max(axis=1)
    visited = [{frozenset(members)} for members in active]
    largest = min(signature_count, classes)

    def run(problems: list[tuple[int, list[int], np.ndarray]]) -> tuple[np.ndarray, np.ndarray]:
        width = max(len(members) for _, members, _ in problems)
        # Batches of bounded size: the line search holds a few arrays of batch x steps x classes.
        size = max(1, BATCH_CELLS // (classes * width * len(_STEP_FRACTIONS)))
        parts = []
        for first in range(0, len(problems), size):
            part = problems[first:first + size]
            owners = np.array([owner for owner, _, _ in part])
            parts.append(poisson_fit(_gather(padded, [members for _, members, _ in part], width), counts[:, owners].T,
                                     _padded_starts([start for _, _, start in part], width)))
        return np.concatenate([part[0] for part in parts]), np.concatenate([part[1] for part in parts])

    while live.any():
        rows = np.flatnonzero(live)
        current = np.zeros((signature_count, len(rows)))
        for column, sample in enumerate(rows.tolist()):
            current[active[sample], column] = values[sample]
        reconstruction = np.maximum(signatures @ current, floors[rows])
        ratio = counts[:, rows] / reconstruction
        slope = ratio.T @ signatures - 1.0
        curvature = (ratio / reconstruction).T @ squared
        approximate = np.where(slope > 0, slope * slope / (2 * np.maximum(curvature, 1e-300)), -np.inf)
        for column, sample in enumerate(rows.tolist()):
            approximate[column, active[sample]] = -np.inf
        ranked = np.argsort(-approximate, axis=1)[:, :FORWARD_CANDIDATES]
        problems: list[tuple[int, list[int], np.ndarray]] = []
        for column, sample in enumerate(rows.tolist()):
            total = float(totals[sample])
            if len(active[sample]) >= largest:
                live[sample] = False
                continue
            chosen = 0
            for k in ranked[column].tolist():
                if approximate[column, k] == -np.inf or frozenset([*active[sample], k]) in visited[sample]:
                    continue
                added = float(np.clip(slope[column, k] / max(curvature[column, k], 1e-300), 1e-3 * total, 0.5 * total))
                problems.append((sample, [*active[sample], k], np.append(values[sample] * (total - added) / total, added)))
                chosen += 1
            if not chosen:
                live[sample] = False
        if not problems:
            break
        fitted, likelihoods = run(problems)
        best: dict[int, int] = {}
        for index, (sample, _, _) in enumerate(problems):
            if sample not in best or likelihoods[index] > likelihoods[best[sample]]:
                best[sample] = index
        grown, stalled = [], []
        for sample, index in best.items():
            if likelihoods[index] - likelihood[sample] < threshold:
                stalled.append(sample)
                continue
            members = problems[index][1]
            active[sample], values[sample], likelihood[sample] = members, fitted[index, :len(members)], likelihoods[index]
            visited[sample].add(frozenset(members))
            grown.append(sample)
        # A sample that can add nothing more may still fit better with one active signature
        # exchanged for another (of a similar pair, typically); then its search goes on.
        for sample in stalled:
            live[sample] = False
        problems = []
        for sample, members, start in _swaps(signatures, squared, counts, totals, floors, stalled, active, values):
            if frozenset(members) not in visited[sample]:
                problems.append((sample, members, start))
        if problems:
            fitted, likelihoods = run(problems)
            best = {}
            for index, (sample, _, _) in enumerate(problems):
                if sample not in best or likelihoods[index] > likelihoods[best[sample]]:
                    best[sample] = index
            for sample, index in best.items():
                members = problems[index][1]
                if likelihoods[index] - likelihood[sample] <= SWAP_GAIN:
                    continue
                active[sample], values[sample], likelihood[sample] = members, fitted[index, :len(members)], likelihoods[index]
                visited[sample].add(frozenset(members))
                live[sample] = True
                grown.append(sample)
        # Backward: each sample that grew or exchanged drops its cheapest signature while that
        # costs less than the threshold.
        pending = [sample for sample in grown if len(active[sample]) > 1]
        while pending:
            problems = []
            for sample in pending:
                total = float(totals[sample])
                members = active[sample]
                for j in range(len(members)):
                    start = np.delete(values[sample], j)
                    start = start * total / max(float(start.sum()), 1e-300) + 1e-9 * total
                    problems.append((sample, members[:j] + members[j + 1:], start))
            fitted, likelihoods = run(problems)
            best = {}
            for index, (sample, _, _) in enumerate(problems):
                if sample not in best or likelihoods[index] > likelihoods[best[sample]]:
                    best[sample] = index
            pending = []
            for sample, index in best.items():
                members = problems[index][1]
                if likelihood[sample] - likelihoods[index] >= threshold or frozenset(members) in visited[sample]:
                    continue
                active[sample], values[sample], likelihood[sample] = members, fitted[index, :len(members)], likelihoods[index]
                visited[sample].add(frozenset(members))
                if len(members) > 1:
                    pending.append(sample)
    for sample in range(samples):
        if totals[sample] > 0:
            # The likelihood fixes the profile; the exposures share out the sample's mutations by it.
            # (Where the floor holds a class no active signature can explain, the fit's own sum
            # falls short by that class's mutations.)
            exposures[active[sample], sample] = values[sample] * totals[sample] / values[sample].sum()
    return exposures


def fit_sparse(signatures: np.ndarray, counts: np.ndarray, threshold: float = DEFAULT_THRESHOLD) -> np.ndarray:
    """`fit_sparse_many` of one sample: signatures (C, K), counts (C,) -> exposures (K,)."""
    return fit_sparse_many(signatures, counts[:, None], threshold)[:, 0]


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
                  threshold: float = DEFAULT_THRESHOLD, max_delta: float = DEFAULT_MAX_DELTA) -> np.ndarray:
    """Exposures (K, N) of every sample of counts (C, N) on signatures (C, K), columns summing to 1."""
    signatures = np.ascontiguousarray(signatures, dtype=np.float64)
    counts = np.asarray(counts, dtype=np.float64)
    if method == "sparse":
        return fit_sparse_many(signatures, counts, threshold)
    exposures = np.zeros((signatures.shape[1], counts.shape[1]))
    for column in range(counts.shape[1]):
        exposures[:, column] = fit_sample(signatures, np.ascontiguousarray(counts[:, column]), method, threshold,
                                          max_delta)
    return exposures


# ---------------------------------------------------------------------------------------------
# Bootstrap


@dataclass
class BootstrapResult:
    lower: np.ndarray  # (K, N): the 2.5% quantile of each exposure
    upper: np.ndarray  # (K, N): the 97.5% quantile
    active: np.ndarray  # (K, N): the share of replicates in which the signature was active


def _bootstrap_group(signatures: np.ndarray, columns: np.ndarray, seeds: list[np.random.SeedSequence],
                     replicates: int, method: str, threshold: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Lower, upper and active share (K, n) for the samples `columns` (C, n), one seed each.

    The resamples of all n samples are fitted together, as one catalogue of n x replicates columns.
    """
    shape = (signatures.shape[1], columns.shape[1])
    lower, upper, active = np.zeros(shape), np.zeros(shape), np.zeros(shape)
    totals = columns.sum(axis=0)
    resampled = np.zeros((columns.shape[0], columns.shape[1] * replicates))
    for column, seed in enumerate(seeds):
        if totals[column] > 0:
            generator = np.random.default_rng(seed)
            draws = generator.multinomial(int(round(totals[column])), columns[:, column] / totals[column],
                                          size=replicates)
            resampled[:, column * replicates:(column + 1) * replicates] = draws.T
    exposures = fit_catalogue(signatures, resampled, method, threshold)
    for column in range(columns.shape[1]):
        if totals[column] > 0:
            own = exposures[:, column * replicates:(column + 1) * replicates]
            lower[:, column], upper[:, column] = np.quantile(own, QUANTILES, axis=1)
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


def bootstrap(signatures: np.ndarray, counts: np.ndarray, replicates: int, seed: int | None, method: str = "sparse",
              threshold: float = DEFAULT_THRESHOLD, workers: int = 1) -> BootstrapResult:
    """Refits `replicates` multinomial resamples of each sample (counts (C, N)).

    Sample n draws from the n-th child of SeedSequence(seed). The samples are fitted in groups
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
    arguments = [(signatures, counts[:, start:stop], seeds[start:stop], replicates, method, threshold)
                 for start, stop in groups]
    if workers <= 1 or len(groups) == 1:
        parts = [_bootstrap_group(*group) for group in arguments]
    else:
        # Spawned, not forked: a fork of a process that runs threads (the engine's, a progress
        # bar's) can deadlock in the child. Ctrl-C reaches the workers too, but only this process
        # acts on it: leaving the block terminates the workers, with the groups not yet fitted.
        context = multiprocessing.get_context("spawn")
        with _one_blas_thread_in_new_processes():
            pool = context.Pool(min(workers, len(groups)), initializer=_ignore_interrupts)
        with pool:
            parts = pool.starmap(_bootstrap_group, arguments, chunksize=1)
    return BootstrapResult(*(np.concatenate([part[index] for part in parts], axis=1) for index in range(3)))


# ---------------------------------------------------------------------------------------------
# Quality of a fit, and the files


@dataclass
class FitSummary:
    mutations: np.ndarray  # (N,)
    cosine: np.ndarray  # (N,) cosine similarity of counts and reconstruction
    relative_error: np.ndarray  # (N,) |counts - reconstruction| / |counts| (Euclidean norms)
    active: np.ndarray  # (N,) number of signatures with an exposure of at least 0.005


def summarise(signatures: np.ndarray, counts: np.ndarray, exposures: np.ndarray) -> FitSummary:
    reconstruction = signatures @ exposures
    norms = np.linalg.norm(counts, axis=0)
    products = norms * np.linalg.norm(reconstruction, axis=0)
    cosine = np.where(products > 0, (counts * reconstruction).sum(axis=0) / np.where(products > 0, products, 1.0), 0.0)
    error = np.linalg.norm(counts - reconstruction, axis=0)
    relative = np.where(norms > 0, error / np.where(norms > 0, norms, 1.0), 0.0)
    # Active as the exposures file shows it: an exposure that is 0.00 with two decimals is not.
    return FitSummary(counts.sum(axis=0), cosine, relative, (np.round(exposures, 2) > 0).sum(axis=0))


def _number(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:.2f}"


def _write_lines(output: BinaryIO, lines: Iterable[str]) -> None:
    output.write("".join(lines).encode("utf-8"))


def write_exposures(output: BinaryIO, samples: list[str], signatures: list[str], exposures: np.ndarray) -> None:
    _write_lines(output, ["\t".join(["Signature", *samples]) + "\n",
                          *("\t".join([name, *(f"{value:.2f}" for value in row)]) + "\n"
                            for name, row in zip(signatures, exposures.tolist()))])


def write_summary(output: BinaryIO, samples: list[str], summary: FitSummary) -> None:
    _write_lines(output, ["Sample\tMutations\tCosineSimilarity\tRelativeError\tActiveSignatures\n",
                          *(f"{sample}\t{_number(mutations)}\t{cosine:.4f}\t{error:.4f}\t{active}\n"
                            for sample, mutations, cosine, error, active in zip(
                                samples, summary.mutations.tolist(), summary.cosine.tolist(),
                                summary.relative_error.tolist(), summary.active.tolist()))])


def bootstrap_path(summary_path: str) -> str:
    """The bootstrap file beside the summary: summary.tsv -> summary.bootstrap.tsv."""
    stem, suffix = os.path.splitext(summary_path)
    return f"{stem}.bootstrap{suffix or '.tsv'}"


def write_bootstrap(output: BinaryIO, samples: list[str], signatures: list[str], exposures: np.ndarray,
                    result: BootstrapResult) -> None:
    """One line per sample and signature: the exposure, its 95% interval, the share of replicates active."""
    _write_lines(output, ["Sample\tSignature\tExposure\tLower2.5\tUpper97.5\tActiveShare\n",
                          *(f"{sample}\t{name}\t{exposures[row, column]:.2f}\t{result.lower[row, column]:.2f}\t"
                            f"{result.upper[row, column]:.2f}\t{result.active[row, column]:.4f}\n"
                            for column, sample in enumerate(samples) for row, name in enumerate(signatures))])


# ---------------------------------------------------------------------------------------------
# The command


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid threshold '{text}'") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"invalid threshold '{text}': give a number above 0")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from .cli import whole_number

    parser.add_argument("catalogue", metavar="CATALOGUE",
                        help="the catalogue (as 'mutcontextor catalogue' writes it): classes in the first column, "
                        "one column per sample")
    parser.add_argument("--signatures", required=True, metavar="SIGNATURES",
                        help="tab-separated signature table: a first column of classes like A[C>A]A, or Type "
                        "(C>A) and Subtype (ACA); then one column per signature")
    parser.add_argument("--output", required=True, metavar="EXPOSURES",
                        help="the exposures (TSV): one line per signature, mutations per sample")
    parser.add_argument("--method", choices=COMMAND_METHODS, default="sparse",
                        help="sparse: likelihood stepwise selection (default); nnls: non-negative least squares "
                        "over every signature")
    parser.add_argument("--threshold", type=_threshold, default=DEFAULT_THRESHOLD, metavar="NATS",
                        help=f"log-likelihood gain a signature must bring to be active, for sparse "
                        f"(default {DEFAULT_THRESHOLD:g})")
    parser.add_argument("--bootstrap", type=whole_number("number of replicates", 1), metavar="N",
                        help="refit N multinomial resamples of each sample; needs --summary")
    parser.add_argument("--seed", type=whole_number("seed", 0), metavar="S", help="seed of the bootstrap (default: fresh entropy)")
    parser.add_argument("--summary", metavar="FILE",
                        help="per sample: mutations, cosine similarity, relative error, active signatures; with "
                        "--bootstrap also FILE's stem + .bootstrap + its suffix")
    parser.add_argument("--plot", metavar="FILE", help="draw exposures and spectra (.png, .pdf or .svg)")
    parser.add_argument("--opportunity", metavar="FILE",
                        help="trinucleotide counts of the catalogue's territory ('mutcontextor opportunity'); "
                        "the signatures are rescaled to it from --signature-opportunity")
    parser.add_argument("--signature-opportunity", metavar="FILE",
                        help="trinucleotide counts the signatures are defined on, usually the genome's: "
                        "DIR/BUILD/trinucleotides.tsv of 'mutcontextor reference'")
    parser.add_argument("--workers", type=whole_number("number of workers", 1), default=1, metavar="N",
                        help="bootstrap on N processes (default 1)")


def _note(text: str) -> None:
    print(f"mutcontextor: {text}", file=sys.stderr)


def rescale_to_opportunity(signatures: np.ndarray, classes: list[str], target: dict[str, int],
                           source: dict[str, int], observed: np.ndarray | None = None) -> np.ndarray:
    """Signatures (C, K) moved from the `source` territory's trinucleotide counts to `target`'s.

    Each class is weighted by its trinucleotide's frequency in the target over its frequency in
    the source, and every signature is scaled back to sum to 1. `observed`, the catalogue's
    mutations per class, must have none in a class whose trinucleotide the target lacks.
    """
    from .opportunity import class_trinucleotide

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
    from .signatures import normalised

    return normalised(rescaled)


def run(arguments: argparse.Namespace) -> int:
    if arguments.bootstrap is not None and arguments.summary in (None, STANDARD_OUTPUT):
        raise ToolError("--bootstrap writes its intervals beside the summary: give --summary FILE")
    if (arguments.opportunity is None) != (arguments.signature_opportunity is None):
        raise ToolError("--opportunity and --signature-opportunity go together: the signatures are moved from "
                        "the second territory's trinucleotide counts to the first's")
    if arguments.plot is not None:
        from .fit_plot import check_plot_path

        check_plot_path(arguments.plot)
    inputs = [path for path in (arguments.catalogue, arguments.signatures, arguments.opportunity,
                                arguments.signature_opportunity) if path is not None]
    bootstrap_file = bootstrap_path(arguments.summary) if arguments.bootstrap is not None else None
    refuse_overwriting(inputs, [("--output", arguments.output), ("--summary", arguments.summary),
                                ("the bootstrap file", bootstrap_file), ("--plot", arguments.plot)])
    with OutputFiles() as outputs:
        # Opened before the work, so that an output that cannot be written fails at once.
        exposures_file = outputs.open_binary(arguments.output)
        summary_file = outputs.open_binary(arguments.summary) if arguments.summary is not None else None
        intervals_file = outputs.open_binary(bootstrap_file) if bootstrap_file is not None else None
        _fit_and_write(arguments, outputs, exposures_file, summary_file, intervals_file)
        outputs.commit()
    return 0


def _fit_and_write(arguments: argparse.Namespace, outputs: OutputFiles, exposures_file: BinaryIO,
                   summary_file: BinaryIO | None, intervals_file: BinaryIO | None) -> None:
    from .signatures import check_signature_table, match_classes, normalised, read_catalogue, read_signatures

    catalogue = read_catalogue(arguments.catalogue)
    check_signature_table(catalogue, arguments.signatures)
    table, warnings = read_signatures(arguments.signatures)
    for warning in warnings:
        _note(f"warning: {warning}")
    signatures = normalised(match_classes(catalogue, table))
    if arguments.opportunity is not None:
        from .opportunity import read_opportunity

        signatures = rescale_to_opportunity(signatures, catalogue.classes, read_opportunity(arguments.opportunity),
                                            read_opportunity(arguments.signature_opportunity),
                                            catalogue.values.sum(axis=1))
    counts = catalogue.values
    exposures = fit_catalogue(signatures, counts, arguments.method, arguments.threshold)
    result = None
    if arguments.bootstrap is not None:
        result = bootstrap(signatures, counts, arguments.bootstrap, arguments.seed, arguments.method,
                           arguments.threshold, arguments.workers)
    write_exposures(exposures_file, catalogue.columns, table.columns, exposures)
    if summary_file is not None:
        write_summary(summary_file, catalogue.columns, summarise(signatures, counts, exposures))
    if intervals_file is not None and result is not None:
        write_bootstrap(intervals_file, catalogue.columns, table.columns, exposures, result)
    if arguments.plot is not None:
        from .fit_plot import plot_fit

        from .plot import pages_note

        files, pages = plot_fit(arguments.plot, catalogue.classes, catalogue.columns, table.columns, signatures,
                                counts, exposures, outputs)
        note = pages_note(files, pages)
        if note is not None:
            _note(note)

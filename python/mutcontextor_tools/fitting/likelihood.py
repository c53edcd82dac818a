"""The `sparse` method: maximum likelihood of exposures, and the stepwise search of the active set.

Exposures of a given active set maximise sum_c m_c log r_c - sum h (the Poisson form of the
multinomial likelihood; at its maximum sum h = sum m). A signature joins when it raises the
log-likelihood by at least `threshold` nats; after each addition, active signatures leave, one at
a time, while dropping one costs less than `threshold`; when nothing more can join, an active
signature may be exchanged for one that fits better.
"""

from __future__ import annotations

import functools

import numpy as np

from . import DEFAULT_THRESHOLD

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


def poisson_fit(signatures: np.ndarray, counts: np.ndarray, start: np.ndarray, threads: int = 1
                ) -> tuple[np.ndarray, np.ndarray]:
    """Maximum-likelihood exposures for a batch of problems; returns (exposures, log-likelihoods).

    signatures: (B, C, A), columns summing to 1 (zero columns pad a smaller set); counts: (B, C);
    start: (B, A), positive where a column is used. A projected Newton method, compiled
    (src/engine/poisson_fit.hpp): the Newton step on the variables that are positive or whose
    gradient points inwards, then the best of a few step lengths along its projection onto h >= 0.
    The engine fits on up to `threads` threads, without the interpreter lock; a fit's result does
    not depend on the others of its batch, nor on the number of threads.
    """
    from .. import _engine

    exposures, likelihoods = _engine.poisson_fit(signatures, counts, start, _STEP_FRACTIONS, SIGNATURE_FLOOR,
                                                 NEWTON_ITERATIONS, NEWTON_TOLERANCE, max(1, threads))
    return exposures, likelihoods


def poisson_fit_sets(profiles: np.ndarray, members: np.ndarray, counts: np.ndarray, owners: np.ndarray,
                     start: np.ndarray, threads: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """`poisson_fit` for fits of sets of one table's signatures, without gathering them.

    profiles (K, C): the signatures as rows; members (B, A) int64: each fit's rows of `profiles`, -1
    padding a smaller set; counts (N, C): the samples as rows; owners (B,) int64: each fit's row of
    `counts`; start (B, A). Returns (exposures (B, A), log-likelihoods (B,)), as `poisson_fit` gives
    them for the gathered signatures.
    """
    from .. import _engine

    exposures, likelihoods = _engine.poisson_fit_sets(profiles, members, counts, owners, start, _STEP_FRACTIONS,
                                                      SIGNATURE_FLOOR, NEWTON_ITERATIONS, NEWTON_TOLERANCE,
                                                      max(1, threads))
    return exposures, likelihoods


def padded_sets(sets: list[list[int]], values: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """The members (B, A) int64 of sets of signatures, -1 padding a smaller set, and their values
    (B, A), 0 in the padding: the layout `poisson_fit_sets` reads. A is the largest set's size (1 at
    least)."""
    sizes = np.array([len(chosen) for chosen in sets], dtype=np.int64)
    width = max(1, max(len(chosen) for chosen in sets) if sets else 0)
    filled = np.arange(width) < sizes[:, None]  # row by row, the places each set fills
    members = np.full((len(sets), width), -1, dtype=np.int64)
    members[filled] = [member for chosen in sets for member in chosen]
    starts = np.zeros((len(sets), width))
    if values:
        starts[filled] = np.concatenate(values)
    return members, starts


def _joining_gains(signatures: np.ndarray, squared: np.ndarray, counts: np.ndarray, exposures: np.ndarray,
                   floors: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The gain of each signature joining each column's fit, by one Newton step from `exposures`.

    counts (C, n) and exposures (K, n) of n fits, `floors` (n,) under their reconstructions;
    returns slope, curvature and the quadratic approximation of the gain (n, K), -inf where the
    slope points outwards (the signature would not join).
    """
    reconstruction = np.maximum(signatures @ exposures, floors)
    ratio = counts / reconstruction
    slope = ratio.T @ signatures - 1.0
    curvature = (ratio / reconstruction).T @ squared
    approximate = np.where(slope > 0, slope * slope / (2 * np.maximum(curvature, 1e-300)), -np.inf)
    return slope, curvature, approximate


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
    _, _, approximate = _joining_gains(signatures, squared, counts[:, owners], without, floors[owners])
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


def _best_of_each(problems: list[tuple[int, list[int], np.ndarray]], scores: np.ndarray) -> dict[int, int]:
    """Each sample's problem of the highest score (the first of equal ones), by sample in order of
    first appearance."""
    best: dict[int, int] = {}
    for index, (sample, _, _) in enumerate(problems):
        if sample not in best or scores[index] > scores[best[sample]]:
            best[sample] = index
    return best


@functools.cache
def _leave_one_out(size: int) -> np.ndarray:
    """(size, size - 1) indices: row j is 0 to size - 1 without j."""
    return np.array([[i for i in range(size) if i != j] for j in range(size)], dtype=np.intp).reshape(size, size - 1)


def fit_sparse_many(signatures: np.ndarray, counts: np.ndarray,
                    threshold: float | np.ndarray = DEFAULT_THRESHOLD, start: np.ndarray | None = None,
                    threads: int = 1) -> np.ndarray:
    """Likelihood stepwise selection and maximum-likelihood exposures of every sample.

    signatures (C, K) with columns summing to 1, counts (C, N) -> exposures (K, N). The samples
    go through the search in step: each forward or backward step is one batch of fits for all.
    `threshold` is one number, or one per signature (K,) or per signature and sample (K, N): the
    search then maximises the log-likelihood less the thresholds of the active signatures (a
    signature joins when it gains more than its own threshold, leaves when it costs less, and an
    exchange must gain the difference of the two thresholds).

    `start` (K, N), when given, is where each sample's search begins: its positive exposures, as a
    set and starting values (a fit of a similar catalogue), when that set scores better than the
    best single signature; backward steps come first from there. The search then goes on as from a
    single signature, in fewer steps, but may end elsewhere: a search from a fit tends to stay
    near it (the bootstrap does not use it for that reason; benchmarks/README.md).

    `threads` > 1 fits each step's problems on that many of the engine's threads; the exposures are
    the same, bit for bit, whatever the number.
    """
    classes, signature_count = signatures.shape
    samples = counts.shape[1]
    exposures = np.zeros((signature_count, samples))
    totals = counts.sum(axis=0)
    live = totals > 0
    if signature_count == 0 or not live.any():
        return exposures
    floors = np.maximum(totals, 1.0) * SIGNATURE_FLOOR
    given = np.asarray(threshold, dtype=np.float64)
    penalties = np.broadcast_to(given[:, None] if given.ndim == 1 else given, (signature_count, samples))

    # With a zero row for the padding of short sets.
    padded_penalties = np.concatenate([penalties, np.zeros((1, samples))])

    squared = signatures * signatures
    # The best single signature of each sample: all its mutations to it.
    # With the refits' floor on the reconstruction (SIGNATURE_FLOOR of the total), so that the
    # gains of later steps compare like with like.
    single = (counts.T @ np.log(np.maximum(signatures, SIGNATURE_FLOOR))
              + (totals * np.log(np.maximum(totals, 1e-300)))[:, None] - totals[:, None])
    # The likelihood less the penalties of the active signatures is what the search maximises.
    single = single - penalties.T
    active: list[list[int]] = [[int(k)] for k in single.argmax(axis=1)]
    values: list[np.ndarray] = [np.array([total]) for total in totals.tolist()]
    likelihood = single.max(axis=1)
    visited = [{frozenset(members)} for members in active]
    largest = min(signature_count, classes)

    profiles = np.ascontiguousarray(signatures.T)  # (K, C): each signature's classes together
    sample_counts = np.ascontiguousarray(counts.T)  # (N, C)

    def run(problems: list[tuple[int, list[int], np.ndarray]]) -> tuple[np.ndarray, np.ndarray]:
        members, starts = padded_sets([chosen for _, chosen, _ in problems],
                                      [start_values for _, _, start_values in problems])
        owners = np.array([owner for owner, _, _ in problems], dtype=np.int64)
        fitted, scores = poisson_fit_sets(profiles, members, sample_counts, owners, starts, threads)
        # The padding (-1) reads the zero row of the penalties.
        scores -= padded_penalties[members, owners[:, None]].sum(axis=1)
        return fitted, scores

    def backward(grown: list[int]) -> None:
        """Each sample of `grown` drops its cheapest signature while that costs less than its threshold."""
        pending = [sample for sample in grown if len(active[sample]) > 1]
        while pending:
            problems = []
            for sample in pending:
                total = float(totals[sample])
                members = active[sample]
                # Row j: the values without the j-th, rescaled to the sample's total.
                left = values[sample][_leave_one_out(len(members))]
                initial = left * total / np.maximum(left.sum(axis=1), 1e-300)[:, None] + 1e-9 * total
                for j in range(len(members)):
                    problems.append((sample, members[:j] + members[j + 1:], initial[j]))
            fitted, likelihoods = run(problems)
            pending = []
            for sample, index in _best_of_each(problems, likelihoods).items():
                members = problems[index][1]
                if likelihoods[index] <= likelihood[sample] or frozenset(members) in visited[sample]:
                    continue
                active[sample], values[sample], likelihood[sample] = members, fitted[index, :len(members)], likelihoods[index]
                visited[sample].add(frozenset(members))
                if len(members) > 1:
                    pending.append(sample)

    problems: list[tuple[int, list[int], np.ndarray]] = []
    if start is not None:
        for sample in np.flatnonzero(live).tolist():
            members = np.flatnonzero(start[:, sample] > 0).tolist()
            if len(members) > 1:
                problems.append((sample, members, np.maximum(start[members, sample], 1e-3 * float(totals[sample]))))
        warmed = []
        if problems:
            fitted, likelihoods = run(problems)
            for index, (sample, members, _) in enumerate(problems):
                if likelihoods[index] > likelihood[sample]:
                    active[sample], values[sample], likelihood[sample] = members, fitted[index, :len(members)], likelihoods[index]
                    visited[sample].add(frozenset(members))
                    warmed.append(sample)
        backward(warmed)

    while live.any():
        rows = np.flatnonzero(live)
        current = np.zeros((signature_count, len(rows)))
        for column, sample in enumerate(rows.tolist()):
            current[active[sample], column] = values[sample]
        slope, curvature, approximate = _joining_gains(signatures, squared, counts[:, rows], current, floors[rows])
        for column, sample in enumerate(rows.tolist()):
            approximate[column, active[sample]] = -np.inf
        ranked = np.argsort(-approximate, axis=1)[:, :FORWARD_CANDIDATES]
        problems = []
        for column, sample in enumerate(rows.tolist()):
            total = float(totals[sample])
            if len(active[sample]) >= largest:
                live[sample] = False
                continue
            joining, added = [], []
            for k in ranked[column].tolist():
                if approximate[column, k] == -np.inf or frozenset([*active[sample], k]) in visited[sample]:
                    continue
                joining.append(k)
                added.append(min(max(float(slope[column, k]) / max(float(curvature[column, k]), 1e-300),
                                     1e-3 * total), 0.5 * total))
            if not joining:
                live[sample] = False
                continue
            # Row i: the active values scaled to make room for the i-th joining signature's share.
            shares = np.array(added)
            starts = np.concatenate([values[sample][None, :] * (total - shares)[:, None] / total, shares[:, None]],
                                    axis=1)
            for k, row in zip(joining, starts):
                problems.append((sample, [*active[sample], k], row))
        if not problems:
            break
        fitted, likelihoods = run(problems)
        best = _best_of_each(problems, likelihoods)
        grown, stalled = [], []
        for sample, index in best.items():
            if likelihoods[index] < likelihood[sample]:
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
        for sample, members, initial in _swaps(signatures, squared, counts, totals, floors, stalled, active, values):
            if frozenset(members) not in visited[sample]:
                problems.append((sample, members, initial))
        if problems:
            fitted, likelihoods = run(problems)
            for sample, index in _best_of_each(problems, likelihoods).items():
                members = problems[index][1]
                if likelihoods[index] - likelihood[sample] <= SWAP_GAIN:
                    continue
                active[sample], values[sample], likelihood[sample] = members, fitted[index, :len(members)], likelihoods[index]
                visited[sample].add(frozenset(members))
                live[sample] = True
                grown.append(sample)
        # Backward: each sample that grew or exchanged drops its cheapest signature while that
        # costs less than the threshold.
        backward(grown)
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

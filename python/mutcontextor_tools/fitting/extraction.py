"""De novo signature extraction: many Poisson NMF factorisations per rank, clustered to consensus.

For each rank K, every restart resamples each sample's counts (multinomial, the sample's own total)
and factorises the resample V ~ W H (classes x K profiles summing to 1, K x samples exposures) by
the multiplicative updates of the Kullback-Leibler (Poisson) objective, from a random start, until
the objective's relative fall over `CHECK_EVERY` iterations is below the tolerance (in the engine's
compiled updates, `_engine.factorise`, computing in single precision on W and H held in double;
`factorise_group_numpy` is the same in NumPy, in double). The K columns
of the best restarts (by objective) are matched to a consensus by Hungarian assignment of cosine
similarity (iterated until no assignment changes); the consensus profile is the mean of the matched
columns, refined by a few updates on the original catalogue. Stability is the silhouette of those
clusters under cosine distance; the error is the Poisson deviance of the original catalogue
refitted with the refined consensus. `choose_rank` picks K from them. The signatures given for
rank K are the K of rank K + EXTRA_RANKS's refined consensus that carry the most mutations (the
extra signatures take up what the K true ones would otherwise absorb), so that rank is factorised
too; each is averaged with its matches at the other ranks factorised above K (`averaged`).

Restart r of rank K draws from child r of child K of `SeedSequence(seed)`, and the restarts are
factorised in groups whose bounds depend only on the number of restarts and the catalogue's
shape, so the result depends on the seed and the ranks factorised alone, not on how many threads
or Dask workers share the groups.
"""

from __future__ import annotations

from collections.abc import Callable, Generator, Iterator, Sequence
from concurrent.futures import Future
from dataclasses import dataclass

import numpy as np

DEFAULT_RESTARTS = 100
DEFAULT_RANKS = (1, 12)

# A factorisation stops when its objective fell by less than this share over the last
# CHECK_EVERY iterations, or after MAX_ITERATIONS.
TOLERANCE = 1e-5
CHECK_EVERY = 10
MAX_ITERATIONS = 5000
# The restarts' passes compute in single precision (W and H held in double, the objective summed in
# double): 1.3 to 1.9 times as fast per iteration as in double, by build and rank, and they settle
# where the double ones do. The refinement, to a tolerance below single precision's rounding, runs
# in double.
SINGLE_PRECISION_RESTARTS = True

# Restarts handed to a worker process or Dask worker together: at most GROUP_RESTARTS, and one
# when two classes x samples matrices would hold more than GROUP_CELLS values. Each restart is its
# own call of the compiled updates, so a group only sets how the work is cut; the bounds depend on
# the catalogue's shape alone, and a restart's result does not depend on the restarts grouped with
# it. Threads (`thread_map`) take the restarts one by one, which shortens the pool's tail.
GROUP_RESTARTS = 2
GROUP_CELLS = 1_000_000

# The reconstruction is kept above this, so that a class no signature explains has a finite cost.
TINY = 1e-300
# Every entry of a factorisation's signatures and exposures stays at this or above: their products
# stay above 0.
FLOOR = 1e-150

# Consensus iterations: assignment to the consensus, then the consensus from the assignment.
CONSENSUS_ROUNDS = 20

# The consensus, and the silhouettes, are made from this many restarts of lowest objective (all of
# them when there are fewer). Restarts stuck in a poor optimum otherwise split or merge clusters
# and pull the consensus off; a fixed number, not a share, keeps the stability figures from falling
# as --restarts grows (more restarts only make the best ones better).
CONSENSUS_RESTARTS = 20

# The consensus is refined on the catalogue itself (not resampled), from W = the consensus and
# H = its refit, by multiplicative updates until the objective falls by less than
# REFINE_TOLERANCE of itself over CHECK_EVERY iterations (at most REFINE_ITERATIONS).
REFINE_TOLERANCE = 1e-7
REFINE_ITERATIONS = 2000
# The refinement sums W's update over this many parts of the samples, which the caller's threads
# sweep side by side: one factorisation on many threads, with the same bytes on any number of them.
REFINE_PARTS = 16

# The rank rule (docs/extraction.md): the mean silhouette a rank must reach, and the fall of the
# refit deviance it must bring over the rank below: more than DEVIANCE_FACTOR x (samples +
# classes), the parameters a spurious signature adds (its exposures and profile), and more than
# MUTATION_SHARE of the catalogue's mutations, since in a deep catalogue a signature of a few
# samples, or a split of a real one, lowers the deviance in proportion to the mutations. And the
# least of the rank's signatures (those drawn from the larger rank, refitted alone) must carry at
# least SIGNATURE_SHARE of the mutations: past the true rank the extra signatures are splits of
# real ones or pieces of several, which take small shares. Set on simulated cohorts
# (docs/extraction.md).
MEAN_STABILITY_BAR = 0.75
DEVIANCE_FACTOR = 6.5
MUTATION_SHARE = 0.001
SIGNATURE_SHARE = 0.03

# A rank's signatures are drawn from the factorisations of this many more signatures: the rank's
# own number of the larger rank's consensus signatures, those that carry the most mutations. The
# extra signatures take up what lies outside the true ones (signatures of a few samples, under 1%
# of the mutations), which at the rank itself mixes into them (docs/extraction.md). The rank's
# stability and deviance, which the rank rule reads, stay those of its own factorisations.
EXTRA_RANKS = 2
# ... unless a signature the rank leaves out of the larger one is a split of one it keeps (a cosine
# of this or more): then there is nothing outside the kept ones to take up, and the rank's own
# signatures are given. (On the benchmark's cohorts the left-out ones reach 0.84 at most.)
SPLIT_COSINE = 0.95
# Signatures drawn from a larger rank are each averaged with the closest signature of every other
# rank factorised above theirs, where the two have a cosine of this or more. A rank's optimum mixes
# a little of other signatures into each one, and each rank mixes differently; the mean takes most
# of it out (docs/extraction.md). Below this cosine the closest one is another signature, a mixture
# or a split, and is left out.
AVERAGE_COSINE = 0.95

@dataclass
class RankResult:
    """The consensus of one rank."""

    rank: int
    signatures: np.ndarray  # (C, K), columns summing to 1, in falling order of refitted mutations
    mean_silhouette: float  # over every restart's every signature, of this rank's own factorisations
    min_silhouette: float  # the least stable cluster's mean silhouette, of this rank's own factorisations
    cluster_silhouettes: np.ndarray  # (K,), in the order of `signatures` (of the clusters they come from)
    deviance: float  # Poisson deviance of the catalogue refitted with this rank's own refined consensus
    mean_iterations: float  # of the restarts' factorisations
    smallest_share: float  # the share of the refitted mutations of the signature that carries least
    drawn_from: int = 0  # the rank whose consensus `signatures` were taken from (0: this one)


@dataclass
class Extraction:
    ranks: list[RankResult]
    chosen: int  # the chosen rank

    def result(self, rank: int) -> RankResult:
        return next(result for result in self.ranks if result.rank == rank)


# ---------------------------------------------------------------------------------------------
# One group of factorisations


def restart_seeds(seed: int | None, rank: int, restarts: int) -> list[np.random.SeedSequence]:
    """The seeds of the restarts of `rank`: children of child `rank` of SeedSequence(seed)."""
    children: list[np.random.SeedSequence] = np.random.SeedSequence(seed).spawn(rank + 1)[rank].spawn(restarts)
    return children


def _resample(counts: np.ndarray, totals: np.ndarray, generator: np.random.Generator) -> np.ndarray:
    """A multinomial resample of every sample (counts (C, N), no empty sample) at its own total
    (`totals`, the counts' sums rounded: counts need not be whole numbers)."""
    drawn: np.ndarray = generator.multinomial(totals, (counts / counts.sum(axis=0)).T).T
    return drawn.astype(np.float64)


def _starts(counts: np.ndarray, rank: int, seeds: Sequence[np.random.SeedSequence], resample: bool
            ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per seed: its resample of counts (C, N) (or counts), and its start W (C, K) and H (K, N), stacked."""
    classes, samples = counts.shape
    totals = np.rint(counts.sum(axis=0)).astype(np.int64)
    count = len(seeds)
    data = np.empty((count, classes, samples))
    w = np.empty((count, classes, rank))
    h = np.empty((count, rank, samples))
    for index, seed in enumerate(seeds):
        generator = np.random.default_rng(seed)
        data[index] = _resample(counts, totals, generator) if resample else counts
        start = generator.random((classes, rank)) + 0.01
        w[index] = start / start.sum(axis=0)
        h[index] = generator.random((rank, samples)) * (2.0 * totals / rank)
    return data, w, h


def factorise_group(counts: np.ndarray, rank: int, seeds: Sequence[np.random.SeedSequence],
                    resample: bool = True, max_iterations: int = MAX_ITERATIONS, stop: np.ndarray | None = None
                    ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Factorises one resample per seed; returns signatures (B, C, K), objectives (B,), iterations (B,).

    counts (C, N) with no empty sample. Each resample is factorised by the engine's compiled
    updates (src/engine/factorisation.hpp), which hold no interpreter lock while they run, so that
    threads factorise side by side. `stop` (uint8 (1,)), set to 1 by another thread, ends the
    group at the next iteration with InterruptedError.
    """
    from .. import _engine

    count = len(seeds)
    done_w = np.empty((count, counts.shape[0], rank))
    done_objective = np.empty(count)
    done_iterations = np.zeros(count, dtype=np.int64)
    for index, seed in enumerate(seeds):
        data, w, h = _starts(counts, rank, [seed], resample)
        done_w[index], _, done_objective[index], done_iterations[index] = _engine.factorise(
            data[0], w[0], h[0], TOLERANCE, CHECK_EVERY, max_iterations, stop, None, 1, 1, SINGLE_PRECISION_RESTARTS)
    return done_w, done_objective, done_iterations


def factorise_group_numpy(counts: np.ndarray, rank: int, seeds: Sequence[np.random.SeedSequence],
                          resample: bool = True, max_iterations: int = MAX_ITERATIONS
                          ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """`factorise_group` in NumPy: the same updates and stopping rule, the B problems as stacked matrix
    products (a problem that has converged leaves the stack at the next check).

    What the compiled updates are tested and timed against.
    """
    data, w, h = _starts(counts, rank, seeds, resample)
    count = len(seeds)
    # sum V log V, the constant part of the objective (0 log 0 = 0).
    constant = (data * np.log(np.where(data > 0, data, 1.0))).sum(axis=(1, 2)) - data.sum(axis=(1, 2))
    done_w = np.empty_like(w)
    done_objective = np.empty(count)
    done_iterations = np.zeros(count, dtype=np.int64)
    live = np.arange(count)
    previous = np.full(count, np.inf)
    product = np.empty_like(data)
    ratio = np.empty_like(data)
    for iteration in range(1, max_iterations + 1):
        # In place: the stacks of classes x samples are the memory traffic that bounds the speed.
        np.matmul(w, h, out=product)
        np.divide(data, product, out=ratio)
        h *= w.transpose(0, 2, 1) @ ratio  # the columns of w sum to 1
        np.matmul(w, h, out=product)
        np.divide(data, product, out=ratio)
        w *= (ratio @ h.transpose(0, 2, 1)) / h.sum(axis=2)[:, None, :]
        scale = w.sum(axis=1)
        w /= scale[:, None, :]
        h *= scale[:, :, None]
        # Kept off zero, so that every reconstruction stays positive (a class that a resample lacks
        # would otherwise take its profile entries, and then whole products, to 0).
        np.maximum(w, FLOOR, out=w)
        np.maximum(h, FLOOR, out=h)
        if iteration % CHECK_EVERY and iteration != max_iterations:
            continue
        np.matmul(w, h, out=product)
        # A sum per restart, not einsum: its order of summation depends on the other restarts stacked with it.
        np.log(product, out=ratio)
        ratio *= data
        objective = constant[live] - ratio.sum(axis=(1, 2)) + h.sum(axis=(1, 2))
        settled = (previous[live] - objective <= TOLERANCE * np.abs(objective)) | (iteration == max_iterations)
        previous[live] = objective
        if settled.any():
            finished = live[settled]
            done_w[finished], done_objective[finished], done_iterations[finished] = w[settled], objective[settled], iteration
            kept = ~settled
            live, w, h, data = live[kept], w[kept], h[kept], data[kept]
            if not len(live):
                break
            product, ratio = product[:len(live)], ratio[:len(live)]
    return done_w, done_objective, done_iterations


def refit(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Maximum-likelihood (Poisson) exposures (K, N) of counts (C, N) on fixed signatures (C, K).

    The fitting module's projected Newton method, with every signature active.
    """
    from .likelihood import poisson_fit_sets

    samples, rank = counts.shape[1], signatures.shape[1]
    rows = np.ascontiguousarray(counts.T, dtype=np.float64)
    start = np.repeat(rows.sum(axis=1, keepdims=True) / rank, rank, axis=1)
    exposures, _ = poisson_fit_sets(np.ascontiguousarray(signatures.T, dtype=np.float64),
                                    np.tile(np.arange(rank, dtype=np.int64), (samples, 1)), rows,
                                    np.arange(samples, dtype=np.int64), start)
    return np.ascontiguousarray(exposures.T)


def deviance(counts: np.ndarray, reconstruction: np.ndarray) -> float:
    """The Poisson deviance 2 sum (m log(m / r) - m + r)."""
    safe = np.maximum(reconstruction, TINY)
    ratio = np.where(counts > 0, counts / safe, 1.0)
    return float(2.0 * (counts * np.log(ratio) - counts + reconstruction).sum())


# ---------------------------------------------------------------------------------------------
# Consensus and stability


def _unit(columns: np.ndarray, axis: int) -> np.ndarray:
    norms = np.linalg.norm(columns, axis=axis, keepdims=True)
    result: np.ndarray = columns / np.where(norms > 0, norms, 1.0)
    return result


def consensus(solutions: np.ndarray, objectives: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The consensus signatures (C, K) of solutions (R, C, K), and the solutions' columns matched to it.

    Starts from the solution of the lowest objective; each round assigns every solution's columns
    to the consensus (Hungarian, on cosine similarity), then sets the consensus to the normalised
    mean of the assigned columns, until no assignment changes.
    """
    from scipy.optimize import linear_sum_assignment

    count, _, rank = solutions.shape
    units = _unit(solutions, axis=1)
    centre = solutions[int(np.argmin(objectives))]
    assignment = np.tile(np.arange(rank), (count, 1))
    for round_number in range(CONSENSUS_ROUNDS):
        similarity = np.einsum("ck,rcj->rkj", _unit(centre, axis=0), units)  # consensus k, solution column j
        new = np.empty_like(assignment)
        for restart in range(count):
            _, columns = linear_sum_assignment(-similarity[restart])
            new[restart] = columns
        changed = round_number == 0 or bool((new != assignment).any())
        assignment = new
        matched = np.take_along_axis(solutions, assignment[:, None, :], axis=2)
        mean = matched.mean(axis=0)
        centre = mean / np.maximum(mean.sum(axis=0), TINY)
        if not changed:
            break
    return centre, np.take_along_axis(solutions, assignment[:, None, :], axis=2)


def silhouettes(matched: np.ndarray) -> np.ndarray:
    """Per point (R, K): the silhouette under cosine distance of cluster k = column k of every restart.

    One cluster has no neighbour to compare with: its points score 1.
    """
    count, _, rank = matched.shape
    if rank == 1:
        return np.ones((count, 1))
    points = _unit(matched.transpose(0, 2, 1).reshape(count * rank, -1), axis=1)
    distance = np.clip(1.0 - points @ points.T, 0.0, 2.0)
    labels = np.tile(np.arange(rank), count)
    sums = distance @ np.eye(rank)[labels]  # (points, clusters)
    own = sums[np.arange(len(labels)), labels] / max(count - 1, 1)
    others = sums / count
    others[np.arange(len(labels)), labels] = np.inf
    nearest = others.min(axis=1)
    largest = np.maximum(own, nearest)
    score = np.where(largest > 0, (nearest - own) / np.where(largest > 0, largest, 1.0), 1.0)
    result: np.ndarray = score.reshape(count, rank)
    return result


# ---------------------------------------------------------------------------------------------
# All ranks


# Runs factorise_group over a list of (rank, seeds) groups, yielding the results in group order.
GroupMapper = Callable[[np.ndarray, list[tuple[int, list[np.random.SeedSequence]]]],
                       Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]]


def serial_map(counts: np.ndarray, groups: list[tuple[int, list[np.random.SeedSequence]]]
               ) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
    for rank, seeds in groups:
        yield factorise_group(counts, rank, seeds)


# A group's factorisations: signatures, exposures and objectives of its restarts.
Factors = tuple[np.ndarray, np.ndarray, np.ndarray]


def _in_order(futures: list[Future[Factors]]) -> Generator[Factors, None, None]:
    """The futures' results in the order given; those not yet run are cancelled when the reader stops."""
    try:
        for future in futures:
            yield future.result()
    finally:
        for future in futures:
            future.cancel()


def _load_consensus_modules() -> None:
    """Imports what the consensus and the refit use (SciPy's assignment, the fitting module), while
    the threads factorise: otherwise the first rank's consensus waits for it (0.2 to 0.4 s)."""
    import scipy.optimize  # noqa: F401

    from . import likelihood  # noqa: F401


def thread_map(threads: int) -> GroupMapper:
    """A GroupMapper over `threads` threads of this process.

    A factorisation is one call into the engine, which lets go of the interpreter lock for its
    whole run, so the threads factorise side by side (Breast, 300 samples, rank 10, 100 restarts:
    1.4 s on 15 threads, 3.5 to 4.4 s in 15 worker processes; benchmarks/README.md). The
    resampling around each call holds the lock for a moment.
    """
    def mapper(counts: np.ndarray, groups: list[tuple[int, list[np.random.SeedSequence]]]
               ) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        if threads <= 1 or len(groups) <= 1:
            yield from serial_map(counts, groups)
            return
        from concurrent.futures import ThreadPoolExecutor

        # Set when the reader stops (done, or leaving on an error or Ctrl-C): the groups still
        # running end at their next iteration, so that leaving the pool does not wait for them.
        stop = np.zeros(1, dtype=np.uint8)
        with ThreadPoolExecutor(threads) as pool:
            # Each restart is a task of its own: the pool's last tasks then hold one restart, not a
            # group's (up to GROUP_RESTARTS x MAX_ITERATIONS iterations), while the other threads wait.
            done = _in_order([pool.submit(factorise_group, counts, rank, [seed], stop=stop)
                              for rank, seeds in groups for seed in seeds])
            try:
                _load_consensus_modules()
                for _, seeds in groups:
                    parts = [next(done) for _ in seeds]
                    yield np.concatenate([part[0] for part in parts]), np.concatenate([part[1] for part in parts]), \
                        np.concatenate([part[2] for part in parts])
            finally:
                stop[0] = 1
                done.close()

    return mapper


# The catalogue of the groups a worker process computes, sent to it once when it starts.
_held_counts: np.ndarray | None = None


def _hold_counts(counts: np.ndarray) -> None:
    global _held_counts
    _held_counts = counts


def _factorise_held(rank: int, seeds: list[np.random.SeedSequence]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    assert _held_counts is not None
    return factorise_group(_held_counts, rank, seeds)


def process_map(processes: int) -> GroupMapper:
    """A GroupMapper over `processes` worker processes.

    Threads (`thread_map`) are faster for the compiled factorisations, which release the
    interpreter lock; processes remain for callers who want the work out of their own process.
    The workers start clean, without this process's threads: forked from a server process that has
    loaded this module (0.4 s for 15 workers, against 1.3 s for spawned ones that import NumPy each),
    or spawned where there is no such server. A worker takes the BLAS's number of threads from the
    environment (`OPENBLAS_NUM_THREADS`...) as it was when the first pool started.
    """
    def mapper(counts: np.ndarray, groups: list[tuple[int, list[np.random.SeedSequence]]]
               ) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        if processes <= 1 or len(groups) <= 1:
            yield from serial_map(counts, groups)
            return
        import multiprocessing
        from concurrent.futures import ProcessPoolExecutor

        context: multiprocessing.context.BaseContext = multiprocessing.get_context("spawn")
        if "forkserver" in multiprocessing.get_all_start_methods():
            server = multiprocessing.get_context("forkserver")
            server.set_forkserver_preload([__name__])
            context = server
        with ProcessPoolExecutor(min(processes, len(groups)), mp_context=context,
                                 initializer=_hold_counts, initargs=(counts,)) as pool:
            yield from _in_order([pool.submit(_factorise_held, rank, seeds) for rank, seeds in groups])

    return mapper


def dask_map(client: object) -> GroupMapper:
    """A GroupMapper over the workers of a Dask client; the results come back in group order."""
    def mapper(counts: np.ndarray, groups: list[tuple[int, list[np.random.SeedSequence]]]
               ) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        shared = client.scatter(counts, broadcast=True, hash=False)  # type: ignore[attr-defined]
        futures = [client.submit(factorise_group, shared, rank, seeds, pure=False)  # type: ignore[attr-defined]
                   for rank, seeds in groups]
        try:
            for future in futures:
                yield future.result()
        finally:
            client.cancel([future for future in futures if not future.done()])  # type: ignore[attr-defined]

    return mapper


def group_size(shape: tuple[int, int]) -> int:
    """Restarts per group for counts of this shape (classes, samples): it depends on nothing else."""
    return max(1, min(GROUP_RESTARTS, GROUP_CELLS // max(shape[0] * shape[1], 1)))


def groups_of(rank: int, restarts: int, seed: int | None, shape: tuple[int, int]
              ) -> list[tuple[int, list[np.random.SeedSequence]]]:
    seeds = restart_seeds(seed, rank, restarts)
    size = group_size(shape)
    return [(rank, seeds[start:start + size]) for start in range(0, restarts, size)]


def best_restarts(objectives: np.ndarray) -> np.ndarray:
    """The indices of the restarts the consensus is made from: the CONSENSUS_RESTARTS of lowest objective."""
    chosen: np.ndarray = np.argsort(objectives, kind="stable")[:CONSENSUS_RESTARTS]
    return chosen


def refine(signatures: np.ndarray, counts: np.ndarray, threads: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Signatures (C, K) and exposures (K, N) at the optimum of counts (C, N) nearest `signatures`.

    Multiplicative updates from W = signatures, H = their refit, to REFINE_TOLERANCE (the
    factorisations' compiled updates, on the catalogue itself, in REFINE_PARTS parts of the samples
    on up to `threads` threads; the result does not depend on `threads`).
    """
    from .. import _engine

    w: np.ndarray = np.maximum(signatures, FLOOR)
    h = np.maximum(refit(w, counts), FLOOR)
    w, h, _, _ = _engine.factorise(counts, w, h, REFINE_TOLERANCE, CHECK_EVERY, REFINE_ITERATIONS, None, None,
                                   REFINE_PARTS, max(1, threads))
    return w, h


def rank_result(counts: np.ndarray, rank: int, solutions: np.ndarray, objectives: np.ndarray,
                iterations: np.ndarray, threads: int = 1) -> RankResult:
    best = best_restarts(objectives)
    centre, matched = consensus(solutions[best], objectives[best])
    scores = silhouettes(matched)
    centre, _ = refine(centre, counts, threads)
    exposures = refit(centre, counts)
    order = np.argsort(-exposures.sum(axis=1), kind="stable")
    clusters = scores.mean(axis=0)[order]
    carried = exposures.sum(axis=1)
    return RankResult(rank, centre[:, order], float(scores.mean()), float(clusters.min()), clusters,
                      deviance(counts, centre @ exposures), float(iterations.mean()),
                      float(carried.min() / max(float(carried.sum()), TINY)))


def drawn_rank(rank: int, shape: tuple[int, int]) -> int:
    """The rank whose consensus gives the signatures of `rank`, for counts of this shape (classes, samples)."""
    return max(rank, min(rank + EXTRA_RANKS, min(shape)))


def averaged(signatures: np.ndarray, others: Sequence[RankResult]) -> np.ndarray:
    """Each of `signatures` (C, K) averaged with the closest signature of each of `others` when their
    cosine is AVERAGE_COSINE or more (the others taken in their order)."""
    units = _unit(signatures, axis=0)
    columns = np.arange(signatures.shape[1])
    total = signatures.copy()
    taken = np.ones(signatures.shape[1])
    for other in others:
        similarity = _unit(other.signatures, axis=0).T @ units
        closest = similarity.argmax(axis=0)
        close = similarity[closest, columns] >= AVERAGE_COSINE
        total[:, close] += other.signatures[:, closest[close]]
        taken += close
    mean: np.ndarray = total / taken
    return mean


def _taken(larger: RankResult, rank: int, counts: np.ndarray, others: Sequence[RankResult] = ()
           ) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """The `rank` signatures of `larger` that carry the most mutations, averaged with `others`
    (`averaged`), in falling order of their mutations refitted alone, that order, and those
    mutations; None when one of the signatures left out has a cosine of SPLIT_COSINE or more to one
    kept (a split: nothing outside the kept ones)."""
    signatures = larger.signatures[:, :rank]  # in falling order of their mutations at the larger rank
    if float((_unit(larger.signatures[:, rank:], axis=0).T @ _unit(signatures, axis=0)).max()) >= SPLIT_COSINE:
        return None
    signatures = averaged(signatures, others)
    exposures = refit(signatures, counts)
    order = np.argsort(-exposures.sum(axis=1), kind="stable")
    return signatures[:, order], order, exposures[order]


def drawn(own: RankResult, larger: RankResult, counts: np.ndarray, others: Sequence[RankResult] = ()) -> RankResult:
    """`own`'s figures with the signatures of `larger` that carry the most mutations, as many as `own`
    has, each averaged with its match among `others` (the other ranks factorised above `own`'s).

    `own` itself when `larger` is the same rank, or when one of the signatures left out of `larger`
    is a split of one kept (`_taken`).
    """
    rank = own.rank
    taken = _taken(larger, rank, counts, others) if larger.rank != rank else None
    if taken is None:
        return own
    signatures, order, exposures = taken
    carried = exposures.sum(axis=1)
    return RankResult(rank, signatures, own.mean_silhouette, own.min_silhouette,
                      larger.cluster_silhouettes[:rank][order], own.deviance, own.mean_iterations,
                      float(carried.min() / max(float(carried.sum()), TINY)), larger.rank)


def drawn_among(by_rank: dict[int, RankResult], rank: int, counts: np.ndarray) -> RankResult:
    """`drawn` for `rank` among the results of every rank factorised: from its `drawn_rank`, averaged
    with the others above it, in rank order."""
    larger = drawn_rank(rank, counts.shape)
    others = [by_rank[other] for other in sorted(by_rank) if other > rank and other != larger]
    return drawn(by_rank[rank], by_rank[larger], counts, others)


def drawn_alone(larger: RankResult, rank: int, counts: np.ndarray) -> RankResult | None:
    """Rank `rank`'s signatures drawn from `larger` with the figures of what is drawn: the mean and
    least silhouette of the kept clusters, the deviance of the catalogue refitted with them, the
    larger rank's iterations. None on a split (`_taken`): then the rank's own factorisations decide."""
    taken = _taken(larger, rank, counts)
    if taken is None:
        return None
    signatures, order, exposures = taken
    clusters = larger.cluster_silhouettes[:rank][order]
    carried = exposures.sum(axis=1)
    return RankResult(rank, signatures, float(clusters.mean()), float(clusters.min()), clusters,
                      deviance(counts, signatures @ exposures), larger.mean_iterations,
                      float(carried.min() / max(float(carried.sum()), TINY)), larger.rank)


def _factorised(counts: np.ndarray, ranks: list[int], restarts: int, seed: int | None, mapper: GroupMapper,
                progress: Callable[[int, int], Callable[[], None]] | None, threads: int = 1) -> dict[int, RankResult]:
    """Each rank's restarts factorised and made into its result (the last rank's refined on up to
    `threads` threads)."""
    # The groups of every rank go to the mapper at once, so that no thread waits for the slowest
    # group of a rank before the next rank starts; they come back in order, rank by rank.
    per_rank = [groups_of(rank, restarts, seed, counts.shape) for rank in ranks]
    owners = [place for place, groups in enumerate(per_rank) for _ in groups]
    parts: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []
    results = {}
    tick = progress(ranks[0], len(per_rank[0])) if progress is not None and ranks else None
    for owner, part in zip(owners, mapper(counts, [group for groups in per_rank for group in groups])):
        parts.append(part)
        if tick is not None:
            tick()
        if len(parts) == len(per_rank[owner]):
            solutions, objectives, iterations = (np.concatenate([done[index] for done in parts]) for index in range(3))
            parts = []
            # While restarts of later ranks are being factorised, the refinement runs on this thread
            # alone beside them; the last rank's has the threads to itself.
            results[ranks[owner]] = rank_result(counts, ranks[owner], solutions, objectives, iterations,
                                                threads if owner + 1 == len(ranks) else 1)
            if progress is not None and owner + 1 < len(ranks):  # a bar per rank, one at a time
                tick = progress(ranks[owner + 1], len(per_rank[owner + 1]))
    return results


def extract(counts: np.ndarray, ranks: Sequence[int], restarts: int = DEFAULT_RESTARTS, seed: int | None = None,
            mapper: GroupMapper = serial_map, progress: Callable[[int, int], Callable[[], None]] | None = None,
            figures: bool = True, threads: int = 1) -> Extraction:
    """Extracts signatures from counts (C, N) (no empty sample, no empty class) at each rank.

    `progress(rank, groups)`, when given, returns the function called as each group is done.
    `threads`: the threads of this process that refine the last rank's consensus, once no restart
    is left to factorise (the result does not depend on them; the mapper holds the factorisations'
    parallelism).
    `figures=False` with a single rank asks for its signatures alone: only the rank they are drawn
    from is factorised (the rank itself after it on a split), and the result carries the figures of
    what is drawn (`drawn_alone`). The signatures are the same either way. Among other ranks, the
    signatures drawn for each are averaged with their matches at the other ranks factorised above it
    (`averaged`).
    """
    counts = np.ascontiguousarray(counts, dtype=np.float64)
    asked = list(ranks)
    if not figures and len(asked) == 1:
        rank = asked[0]
        larger = drawn_rank(rank, counts.shape)
        if larger != rank:
            alone = drawn_alone(_factorised(counts, [larger], restarts, seed, mapper, progress, threads)[larger],
                                rank, counts)
            if alone is None:  # a split: the rank's own signatures
                alone = _factorised(counts, [rank], restarts, seed, mapper, progress, threads)[rank]
            return Extraction([alone], rank)
    # Each rank asked for, and the rank its signatures are drawn from (`drawn_rank`).
    by_rank = _factorised(counts, sorted(set(asked) | {drawn_rank(rank, counts.shape) for rank in asked}),
                          restarts, seed, mapper, progress, threads)
    given = [drawn_among(by_rank, rank, counts) for rank in asked]
    return Extraction(given, choose_rank(given, fall_bar(counts)))


def fall_bar(counts: np.ndarray) -> float:
    """The deviance fall a rank must bring over the rank below, for counts (C, N)."""
    return max(DEVIANCE_FACTOR * (counts.shape[0] + counts.shape[1]), MUTATION_SHARE * float(counts.sum()))


def qualifies(result: RankResult, below: RankResult | None, bar: float) -> bool:
    """Whether a rank passes the rule's bars: stability, a least signature carrying SIGNATURE_SHARE
    of the mutations, and a deviance fall over the rank below of more than `bar`."""
    if result.mean_silhouette < MEAN_STABILITY_BAR or result.smallest_share < SIGNATURE_SHARE:
        return False
    return below is None or below.deviance - result.deviance > bar


def choose_rank(results: Sequence[RankResult], bar: float) -> int:
    """The largest rank that qualifies; the smallest rank when none does.

    A rank qualifies when its clusters are stable (mean silhouette at least MEAN_STABILITY_BAR),
    the least of its signatures carries at least SIGNATURE_SHARE of the refitted mutations, and
    its refit deviance is below the next smaller rank's by more than `bar` (`fall_bar`). Given the
    results `extract` returns, the stability and deviance are the rank's own factorisations' and
    the share that of the signatures drawn for it.
    """
    ordered = sorted(results, key=lambda result: result.rank)
    chosen = ordered[0].rank
    for below, result in zip([None, *ordered[:-1]], ordered):
        if qualifies(result, below, bar):
            chosen = result.rank
    return chosen

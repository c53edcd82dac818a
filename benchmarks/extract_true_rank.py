"""The extraction's signatures at the true rank only, on the cohorts of extract_bench.py: a quick harness.

For each tissue and seed, the cohort of `extract_bench.py` (the same draw: seed + the tissue's
place in --tissues), --restarts factorisations at the true rank in the method's groups, their
consensus, and then several refinements of it, each scored as the benchmark scores (TPR / PPV at
cosine >= 0.90 after one-to-one assignment), with the deviance of the refit and the seconds taken:

- `plain`: the method's own refinement (`extraction.refine`), the steps of `extract --rank K`
  (the command orders the classes by label first, so its restarts start elsewhere);
- `ceiling`: the same refinement from the true signatures (the optimum nearest the truth);
- `mv S` / `mv ceiling S`: the minimum-volume refinement below, penalty share S, from the
  consensus / from the truth;
- `mv all S` (--all-shares): each of the consensus's restarts refined by it first (500
  iterations at most, tolerance 1e-6), then their consensus, refined by it.
- `maxv S` / `maxv ceiling S` (--max-shares): the opposite prior (-S log det), to check the
  direction.

`volume` gives log det(W^T W + delta I) of the truth, the ceiling and `plain`.

The minimum-volume objective is MuSiCal's mvNMF one: KL(V | W H) + lambda log det(W^T W + delta I),
W's columns summing to 1, lambda = S x KL / |log det| at the start (as MuSiCal scales it). It is
kept here, not in the toolkit: on these cohorts it lowers the scores (benchmarks/README.md), since
the true signatures span a larger volume than the optima the extraction finds.

    python benchmarks/extract_true_rank.py --seeds 3 5 --restarts 50 --processes 5 --shares 0.01 0.1
"""

from __future__ import annotations

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402
from collections.abc import Callable  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402
from typing import Any  # noqa: E402

import numpy as np  # noqa: E402

from extract_bench import DEFAULT_DATA, cohort, score  # noqa: E402
from mutcontextor_tools.fitting import extraction  # noqa: E402
from mutcontextor_tools.signatures import normalised, read_signatures  # noqa: E402

# Minimum-volume refinement (mvNMF): the KL objective plus penalty x log det(W^T W + VOLUME_DELTA I),
# W's columns summing to 1. Newton steps per update for the multipliers that keep the sums at 1.
VOLUME_DELTA = 1.0
VOLUME_NEWTON_STEPS = 8


def log_volume(w: np.ndarray, delta: float = VOLUME_DELTA) -> np.ndarray:
    """log det(W^T W + delta I) of each of the stacked signatures w (B, C, K)."""
    rank = w.shape[-1]
    _, value = np.linalg.slogdet(w.transpose(0, 2, 1) @ w + delta * np.eye(rank))
    result: np.ndarray = value
    return result


def min_volume_w(data: np.ndarray, w: np.ndarray, h: np.ndarray, penalty: np.ndarray,
                 delta: float = VOLUME_DELTA) -> np.ndarray:
    """One majorise-minimise step on W (B, C, K) of KL(V | W H) + penalty log det(W^T W + delta I).

    The KL part is majorised as Lee and Seung's update majorises it, log det by its tangent
    tr(Y W^T W) (Y the inverse at the current W; log det is concave in W^T W), and tr(W Y W^T)
    with Y = Y+ - Y- by a separable quadratic for Y+ and the tangent of the concave -Y- part
    (Leplat, Gillis and Ang). Each entry's majoriser is then a quadratic in W plus -a log W: its
    minimum is the positive root, with one multiplier per column found by Newton's method so
    that the columns sum to 1 (the root falls, convexly, with the multiplier).
    penalty (B,) >= 0; at 0 this is the plain multiplicative update.
    """
    inverse = np.linalg.inv(w.transpose(0, 2, 1) @ w + delta * np.eye(w.shape[-1]))
    scale = penalty[:, None, None]
    positive = 4.0 * scale * (w @ np.maximum(inverse, 0.0))  # D
    negative = 2.0 * scale * (w @ np.maximum(-inverse, 0.0))
    numerator = 2.0 * ((data / (w @ h)) @ h.transpose(0, 2, 1))  # 2 R
    gain = numerator * positive  # 2 D R
    base = h.sum(axis=2)[:, None, :] - negative
    multiplier = np.zeros((w.shape[0], 1, w.shape[2]))
    safe = np.where(positive > 0, positive, 1.0)
    for _ in range(VOLUME_NEWTON_STEPS):
        linear = base + multiplier
        root = np.sqrt(linear * linear + gain)
        # (root - b) / D, written as 2R / (root + b) where b >= 0 (no cancellation as D -> 0).
        factor = np.where(linear >= 0, numerator / np.maximum(root + linear, extraction.TINY), (root - linear) / safe)
        new = w * factor
        # d new / d multiplier = -new / root.
        slope = -(new / np.maximum(root, extraction.TINY)).sum(axis=1, keepdims=True)
        multiplier = multiplier - (new.sum(axis=1, keepdims=True) - 1.0) / slope
    linear = base + multiplier
    root = np.sqrt(linear * linear + gain)
    factor = np.where(linear >= 0, numerator / np.maximum(root + linear, extraction.TINY), (root - linear) / safe)
    new = np.maximum(w * factor, extraction.FLOOR)
    result: np.ndarray = new / new.sum(axis=1, keepdims=True)
    return result


def min_volume_objective(data: np.ndarray, constant: np.ndarray, w: np.ndarray, h: np.ndarray,
                         penalty: np.ndarray, delta: float = VOLUME_DELTA) -> np.ndarray:
    """KL(V | W H) + penalty log det(W^T W + delta I), per stacked problem (B,)."""
    product = w @ h
    fit = constant - (data * np.log(product)).sum(axis=(1, 2)) + h.sum(axis=(1, 2))
    result: np.ndarray = fit + penalty * log_volume(w, delta)
    return result


def _volume_start(signatures: np.ndarray, counts: np.ndarray, share: float, delta: float
                  ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The stacks (W, H, counts), the objective's constant and the volume penalty that both
    refinements start from: W = signatures, H = their refit, the penalty `share` x KL / |log det|."""
    w = np.maximum(signatures, extraction.FLOOR)[None]
    w = w / w.sum(axis=1, keepdims=True)
    h = np.maximum(extraction.refit(w[0], counts), extraction.FLOOR)[None]
    data = counts[None]
    constant = np.array([float((counts * np.log(np.where(counts > 0, counts, 1.0))).sum() - counts.sum())])
    start = min_volume_objective(data, constant, w, h, np.zeros(1), delta)
    return w, h, data, constant, share * start / np.maximum(np.abs(log_volume(w, delta)), extraction.TINY)


def min_volume_refine(signatures: np.ndarray, counts: np.ndarray, share: float,
                      iterations: int = extraction.REFINE_ITERATIONS, tolerance: float = extraction.REFINE_TOLERANCE,
                      delta: float = VOLUME_DELTA) -> tuple[np.ndarray, np.ndarray]:
    """Signatures (C, K) and exposures (K, N) of counts (C, N) at the minimum-volume optimum from `signatures`.

    The penalty is `share` x KL / |log det| at the start (W = signatures, H = their refit), as
    MuSiCal scales its lambda, so that `share` weighs the volume against the fit whatever the
    catalogue's depth.
    """
    w, h, data, constant, penalty = _volume_start(signatures, counts, share, delta)
    previous = np.inf
    for iteration in range(1, iterations + 1):
        h = np.maximum(h * (w.transpose(0, 2, 1) @ (data / (w @ h))), extraction.FLOOR)
        w = min_volume_w(data, w, h, penalty, delta)
        if iteration % extraction.CHECK_EVERY == 0:
            objective = float(min_volume_objective(data, constant, w, h, penalty, delta)[0])
            if previous - objective <= tolerance * abs(objective):
                break
            previous = objective
    return w[0], h[0]


def max_volume_refine(signatures: np.ndarray, counts: np.ndarray, share: float,
                      iterations: int = extraction.REFINE_ITERATIONS, tolerance: float = extraction.REFINE_TOLERANCE,
                      delta: float = VOLUME_DELTA) -> tuple[np.ndarray, np.ndarray]:
    """The opposite prior, as a check of its direction: KL - penalty log det(W^T W + delta I).

    A heuristic multiplicative update (the gradient 2 W Y of log det split by sign between the
    numerator and the denominator of Lee and Seung's update, then the columns normalised): no
    descent is guaranteed, and the refinement stops when the objective stops falling.
    """
    w, h, data, constant, penalty = _volume_start(signatures, counts, share, delta)
    previous = np.inf
    best = (w[0], h[0])
    for iteration in range(1, iterations + 1):
        h = np.maximum(h * (w.transpose(0, 2, 1) @ (data / (w @ h))), extraction.FLOOR)
        inverse = np.linalg.inv(w.transpose(0, 2, 1) @ w + delta * np.eye(w.shape[-1]))
        gradient = 2.0 * penalty[:, None, None] * (w @ inverse)
        w = w * ((data / (w @ h)) @ h.transpose(0, 2, 1) + np.maximum(gradient, 0.0)) / (
            h.sum(axis=2)[:, None, :] + np.maximum(-gradient, 0.0))
        w = np.maximum(w, extraction.FLOOR)
        scale = w.sum(axis=1, keepdims=True)
        w, h = w / scale, h * scale.transpose(0, 2, 1)
        if iteration % extraction.CHECK_EVERY == 0:
            objective = float(min_volume_objective(data, constant, w, h, -penalty, delta)[0])
            if previous - objective <= tolerance * abs(objective):
                break
            previous, best = objective, (w[0], h[0])
    return best


TISSUES = ("WGS_Breast", "WGS_Liver-HCC", "WGS_Panc-AdenoCA", "WGS_Stomach-AdenoCA", "WGS_Ovary-AdenoCA",
           "WGS_Lymph-BNHL")


def one(task: tuple[str, str, int, int, int, list[float], list[float], list[float], float]) -> dict[str, Any]:
    data, tissue, place, seed, restarts, shares, all_shares, max_shares, delta = task
    table, _ = read_signatures(os.path.join(data, "COSMIC_v3_SBS_GRCh38.tsv"))
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    counts, names, _ = cohort(os.path.join(data, f"tissue_{tissue}.tsv"), cosmic, 300, seed + place)
    kept = counts.sum(axis=1) > 0
    counts = counts[kept].astype(np.float64)
    truth = np.stack([cosmic[name] for name in names], axis=1)[kept]
    rank = len(names)
    row: dict[str, Any] = {"tissue": tissue, "seed": seed, "rank": rank}

    def scored(label: str, make: Callable[[], np.ndarray]) -> np.ndarray:
        """The signatures `make` gives, timed and scored under `label`."""
        started = time.perf_counter()
        signatures = make()
        seconds = time.perf_counter() - started
        tpr, ppv, _ = score(signatures, truth)
        exposures = extraction.refit(signatures, counts)
        row[label] = (round(tpr, 3), round(ppv, 3), round(extraction.deviance(counts, signatures @ exposures)),
                      round(seconds, 2))
        return signatures

    started = time.perf_counter()
    seeds = extraction.restart_seeds(seed, rank, restarts)
    size = extraction.group_size(counts.shape)
    parts = [extraction.factorise_group(counts, rank, seeds[first:first + size]) for first in range(0, restarts, size)]
    solutions, objectives, _ = (np.concatenate([part[index] for part in parts]) for index in range(3))
    best = extraction.best_restarts(objectives)
    centre, _ = extraction.consensus(solutions[best], objectives[best])
    row["restart_seconds"] = round(time.perf_counter() - started, 1)
    plain = scored("plain", lambda: extraction.refine(centre, counts)[0])
    ceiling = scored("ceiling", lambda: extraction.refine(truth, counts)[0])
    row["volume"] = [round(float(log_volume(signatures[None] / signatures.sum(axis=0), delta)[0]), 2)
                     for signatures in (truth, ceiling, plain)]
    for share in shares:
        scored(f"mv {share:g}", lambda: min_volume_refine(centre, counts, share, delta=delta)[0])
        scored(f"mv ceiling {share:g}", lambda: min_volume_refine(truth, counts, share, delta=delta)[0])
    for share in max_shares:
        scored(f"maxv {share:g}", lambda: max_volume_refine(centre, counts, share, delta=delta)[0])
        scored(f"maxv ceiling {share:g}", lambda: max_volume_refine(truth, counts, share, delta=delta)[0])

    def all_refined(share: float) -> np.ndarray:
        # Every restart's optimum refined by the minimum-volume objective, then their consensus.
        polished = np.stack([min_volume_refine(solution, counts, share, iterations=500, tolerance=1e-6, delta=delta)[0]
                             for solution in solutions[best]])
        centre_all, _ = extraction.consensus(polished, objectives[best])
        return min_volume_refine(centre_all, counts, share, delta=delta)[0]

    for share in all_shares:
        scored(f"mv all {share:g}", lambda: all_refined(share))
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEFAULT_DATA)
    parser.add_argument("--tissues", nargs="+", default=list(TISSUES))
    parser.add_argument("--seeds", type=int, nargs="+", default=[3, 5])
    parser.add_argument("--restarts", type=int, default=50)
    parser.add_argument("--processes", type=int, default=5)
    parser.add_argument("--shares", type=float, nargs="*", default=[0.01, 0.1])
    parser.add_argument("--all-shares", type=float, nargs="*", default=[],
                        help="penalty shares for which every restart is refined by min volume before the consensus")
    parser.add_argument("--max-shares", type=float, nargs="*", default=[],
                        help="penalty shares of the opposite prior (larger volume), from the consensus and the truth")
    parser.add_argument("--delta", type=float, default=VOLUME_DELTA, help="delta of log det(W^T W + delta I)")
    arguments = parser.parse_args()
    tasks = [(arguments.data, tissue, place, seed, arguments.restarts, arguments.shares, arguments.all_shares,
              arguments.max_shares, arguments.delta)
             for seed in arguments.seeds for place, tissue in enumerate(arguments.tissues)]
    rows = []
    with ProcessPoolExecutor(arguments.processes) as pool:
        for row in pool.map(one, tasks):
            rows.append(row)
            print(json.dumps(row), flush=True)
    labels = [key for key in rows[0] if isinstance(rows[0][key], tuple)]
    print("\nlabel: mean TPR / PPV over the cohorts, per seed and both")
    for label in labels:
        figures = []
        for seed in [*arguments.seeds, None]:
            chosen = [row[label] for row in rows if seed is None or row["seed"] == seed]
            figures.append(f"{np.mean([value[0] for value in chosen]):.3f} / {np.mean([value[1] for value in chosen]):.3f}")
        print(f"{label:>18}: " + "   ".join(figures))
    larger = [row["volume"][0] > row["volume"][2] for row in rows]
    print(f"the truth's log det above that of `plain` on {sum(larger)} of {len(rows)} cohorts (delta {arguments.delta:g})")


if __name__ == "__main__":
    main()

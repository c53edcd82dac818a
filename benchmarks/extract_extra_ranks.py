"""The signatures of `mutcontextor extract` at the true rank only, for several EXTRA_RANKS.

A quick check of the extraction's method apart from the rank rule: the cohorts of
extract_bench.py (same tissues, order and seeds), each extracted at its true rank K with its
signatures drawn from rank K + EXTRA_RANKS (0: from rank K itself), scored as extract_bench.py
scores them (at rank K, TPR = PPV). Beside them the score of the optimum nearest the truth.

    python benchmarks/extract_extra_ranks.py --seeds 3 5 --restarts 30 --extra 0 1 2 3 4 --workers 5
"""

from __future__ import annotations

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extract_bench import DEFAULT_DATA, cohort, normalised, score  # noqa: E402

from mutcontextor_tools.fitting import extraction  # noqa: E402
from mutcontextor_tools.signatures import read_signatures  # noqa: E402

# The order of the tables in benchmarks/README.md (Ovary fifth).
TISSUES = ("WGS_Breast", "WGS_Liver-HCC", "WGS_Panc-AdenoCA", "WGS_Stomach-AdenoCA", "WGS_Ovary-AdenoCA",
           "WGS_Lymph-BNHL")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEFAULT_DATA)
    parser.add_argument("--tissues", nargs="+", default=list(TISSUES))
    parser.add_argument("--seeds", type=int, nargs="+", default=[3, 5])
    parser.add_argument("--restarts", type=int, default=30)
    parser.add_argument("--extra", type=int, nargs="+", default=[0, 2])
    parser.add_argument("--workers", type=int, default=5)
    arguments = parser.parse_args()
    table, _ = read_signatures(os.path.join(arguments.data, "COSMIC_v3_SBS_GRCh38.tsv"))
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    mapper = extraction.thread_map(arguments.workers)
    scores: dict[str, list[float]] = {}
    print("seed\ttissue\ttrue K\tnearest optimum\t" + "\t".join(f"+{extra}\tseconds" for extra in arguments.extra))
    for seed in arguments.seeds:
        for number, tissue in enumerate(arguments.tissues):
            counts, names, _ = cohort(os.path.join(arguments.data, f"tissue_{tissue}.tsv"), cosmic, 300,
                                      seed + number)
            truth = np.stack([cosmic[name] for name in names], axis=1)
            live = counts.sum(axis=1) > 0
            counts, truth = counts[live].astype(np.float64), truth[live]
            rank = truth.shape[1]
            ceiling, _ = extraction.refine(truth, counts)
            line = [str(seed), tissue, str(rank), f"{score(ceiling, truth)[0]:.2f}"]
            scores.setdefault("nearest optimum", []).append(score(ceiling, truth)[0])
            for extra in arguments.extra:
                extraction.EXTRA_RANKS = extra  # read in this process only: the workers factorise groups
                started = time.perf_counter()
                found = extraction.extract(counts, [rank], arguments.restarts, seed, mapper).result(rank)
                elapsed = time.perf_counter() - started
                tpr = score(found.signatures, truth)[0]
                scores.setdefault(f"+{extra}", []).append(tpr)
                line += [f"{tpr:.2f}", f"{elapsed:.1f}"]
            print("\t".join(line), flush=True)
    print("mean: " + ", ".join(f"{key} {np.mean(values):.3f}" for key, values in scores.items()))


if __name__ == "__main__":
    main()

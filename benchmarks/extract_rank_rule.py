"""The rank rule of `mutcontextor extract` on the cohorts of extract_bench.py, with and without its share bar.

Each cohort (same tissues, order and seeds as extract_true_rank.py: seed S + the tissue's place)
is factorised once at ranks 1 to 16 and the ranks their signatures are drawn from, as
`extraction.extract` does; the figures of every rank are kept in --cache (one pickle per
cohort, reused by later runs), and the rule is read from them with SIGNATURE_SHARE as set and at
0 (the silhouette and fall bars alone). Per cohort: true K, the chosen K and the TPR / PPV of the
signatures given at it, scored as extract_bench.py scores them.

    python benchmarks/extract_rank_rule.py --seeds 3 5 7 9 --restarts 50 --workers 5 --cache /tmp/rank-figures
"""

from __future__ import annotations

import os

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import pickle  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from extract_bench import DEFAULT_DATA, cohort, normalised, score  # noqa: E402

from mutcontextor_tools.fitting import extraction  # noqa: E402
from mutcontextor_tools.signatures import read_signatures  # noqa: E402

TISSUES = ("WGS_Breast", "WGS_Liver-HCC", "WGS_Panc-AdenoCA", "WGS_Stomach-AdenoCA", "WGS_Ovary-AdenoCA",
           "WGS_Lymph-BNHL")
RANKS = range(1, 17)


def figures(path, counts, restarts, seed, mapper):
    """Every rank's RankResult of the cohort (ranks 1 to 16 and those drawn from), from the cache or computed."""
    if os.path.exists(path):
        with open(path, "rb") as cached:
            return pickle.load(cached)
    ranks = sorted(set(RANKS) | {extraction.drawn_rank(rank, counts.shape) for rank in RANKS})
    results = extraction._factorised(counts, ranks, restarts, seed, mapper, None)
    with open(path + ".part", "wb") as output:
        pickle.dump(results, output)
    os.replace(path + ".part", path)
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEFAULT_DATA)
    parser.add_argument("--seeds", type=int, nargs="+", default=[3, 5, 7, 9])
    parser.add_argument("--restarts", type=int, default=50)
    parser.add_argument("--workers", type=int, default=5)
    parser.add_argument("--cache", required=True)
    arguments = parser.parse_args()
    os.makedirs(arguments.cache, exist_ok=True)
    table, _ = read_signatures(os.path.join(arguments.data, "COSMIC_v3_SBS_GRCh38.tsv"))
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    mapper = extraction.thread_map(arguments.workers)
    share = extraction.SIGNATURE_SHARE
    print("seed\ttissue\ttrue K\tK without\tTPR / PPV\tK with\tTPR / PPV")
    tallies = {seed: np.zeros(4, dtype=int) for seed in arguments.seeds}
    for seed in arguments.seeds:
        for number, tissue in enumerate(TISSUES):
            counts, names, _ = cohort(os.path.join(arguments.data, f"tissue_{tissue}.tsv"), cosmic, 300,
                                      seed + number)
            truth = np.stack([cosmic[name] for name in names], axis=1)
            # As the command takes the catalogue: live rows in the order of their labels, live samples.
            rows = sorted(np.flatnonzero(counts.sum(axis=1) > 0).tolist(), key=lambda row: table.classes[row])
            counts = np.ascontiguousarray(counts[rows][:, counts.sum(axis=0) > 0], dtype=np.float64)
            truth = truth[rows]
            by_rank = figures(os.path.join(arguments.cache, f"seed{seed}_{tissue}_{arguments.restarts}.pkl"), counts,
                              arguments.restarts, seed, mapper)
            given = [extraction.drawn_among(by_rank, rank, counts) for rank in RANKS]
            line = [str(seed), tissue, str(len(names))]
            for place, bar in enumerate((0.0, share)):
                extraction.SIGNATURE_SHARE = bar
                chosen = extraction.choose_rank(given, extraction.fall_bar(counts))
                tpr, ppv, _ = score(given[chosen - 1].signatures, truth)
                line += [str(chosen), f"{tpr:.2f} / {ppv:.2f}"]
                tallies[seed][2 * place] += abs(chosen - len(names)) <= 1
                tallies[seed][2 * place + 1] += chosen == len(names)
            extraction.SIGNATURE_SHARE = share
            print("\t".join(line), flush=True)
    for seed, (within, exact, within_share, exact_share) in tallies.items():
        print(f"seed {seed}: within 1 / exact, without the share bar {within} / {exact}, with it "
              f"{within_share} / {exact_share}")


if __name__ == "__main__":
    main()

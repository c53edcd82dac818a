"""Signature fitting on seeded catalogues of known exposures: nnls, sparse and a cosine baseline.

Each sample mixes 1 to 5 active signatures with 100 to 20,000 mutations (log-uniform). A third of
the samples hold both members of a pair of similar flat signatures. The signatures are synthetic
(`--signatures` not given) or a table the user supplies, such as a COSMIC table that
MutationalPatterns bundles. With `--mutational-patterns`, MutationalPatterns'
`fit_to_signatures_strict` (backwards, max_delta 0.004) fits the same catalogues through Rscript;
with `--real`, both fit the nine catalogues of normal tissue that MutationalPatterns bundles (a
COSMIC table is needed for these).

For each method: precision and recall of the active set (pooled over samples), exposure error
(per sample: sum over signatures of |estimated - true| / mutations, then the mean over samples;
true exposures are the mutations drawn from each signature), and the run time.

    python benchmarks/fit_bench.py                                  # synthetic signatures
    python benchmarks/fit_bench.py --signatures COSMIC.txt --mutational-patterns
    python benchmarks/fit_bench.py --thresholds 2 4 6 8 10 12      # sweep the sparse threshold
    python benchmarks/fit_bench.py --performance                    # 1,000 x 80, sparse, one core
    python benchmarks/fit_bench.py --signatures COSMIC_GRCh37.txt --real               # real catalogues
"""

from __future__ import annotations

import os

# One core: the timing target is for one, and BLAS threads would blur the comparison.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

from mutcontextor_tools import fitting  # noqa: E402
from mutcontextor_tools.catalogue import mutation_classes  # noqa: E402
from mutcontextor_tools.signatures import normalised, read_signatures  # noqa: E402


def synthetic_signatures(count: int, seed: int) -> tuple[list[str], list[str], np.ndarray]:
    """(classes, names, (96, count)): peaked profiles and flat ones, the flat ones in similar pairs."""
    rng = np.random.default_rng(seed)
    classes = mutation_classes(3)
    columns = []
    flat_pairs = max(2, count // 8)
    for _ in range(flat_pairs):
        base = rng.dirichlet(np.full(96, 3.0))
        twin = base * rng.lognormal(0.0, 0.4, size=96)
        columns += [base, twin / twin.sum()]
    while len(columns) < count:
        columns.append(rng.dirichlet(np.full(96, rng.choice([0.1, 0.3, 1.0]))))
    names = [f"Flat{index // 2}{'ab'[index % 2]}" if index < 2 * flat_pairs else f"Sig{index}"
             for index in range(count)]
    return classes, names, np.stack(columns[:count], axis=1)


def similar_flat_pairs(signatures: np.ndarray, wanted: int) -> list[tuple[int, int]]:
    """The most similar pairs among the flatter half of the signatures (by entropy)."""
    entropy = -(signatures * np.log(np.maximum(signatures, 1e-300))).sum(axis=0)
    flat = np.flatnonzero(entropy >= np.median(entropy))
    unit = signatures[:, flat] / np.linalg.norm(signatures[:, flat], axis=0)
    similarity = unit.T @ unit
    pairs = sorted(((similarity[a, b], int(flat[a]), int(flat[b])) for a in range(len(flat))
                    for b in range(a + 1, len(flat))), reverse=True)
    chosen: list[tuple[int, int]] = []
    used: set[int] = set()
    for _, a, b in pairs:
        if a not in used and b not in used:
            chosen.append((a, b))
            used.update((a, b))
        if len(chosen) == wanted:
            break
    return chosen


def make_catalogues(signatures: np.ndarray, samples: int, seed: int,
                    pairs: list[tuple[int, int]]) -> tuple[np.ndarray, np.ndarray]:
    """Counts (C, N) and true exposures (K, N): mutations drawn from each active signature."""
    rng = np.random.default_rng(seed)
    classes, count = signatures.shape
    counts = np.zeros((classes, samples), dtype=np.int64)
    truth = np.zeros((count, samples))
    for sample in range(samples):
        active_count = int(rng.integers(1, 6))
        if sample % 3 == 0 and active_count >= 2:
            first, second = pairs[int(rng.integers(len(pairs)))]
            others = [k for k in range(count) if k not in (first, second)]
            active = [first, second, *rng.choice(others, size=active_count - 2, replace=False).tolist()]
        else:
            active = rng.choice(count, size=active_count, replace=False).tolist()
        mutations = int(round(np.exp(rng.uniform(np.log(100), np.log(20000)))))
        shares = rng.dirichlet(np.ones(active_count))
        drawn = rng.multinomial(mutations, shares)
        for signature, number in zip(active, drawn.tolist()):
            truth[signature, sample] = number
            if number:
                counts[:, sample] += rng.multinomial(number, signatures[:, signature])
    return counts, truth


def score(estimated: np.ndarray, truth: np.ndarray, counts: np.ndarray) -> dict[str, float]:
    called, real = estimated > 0, truth > 0
    hits = float((called & real).sum())
    totals = np.maximum(counts.sum(axis=0), 1)
    return {
        "precision": hits / max(float(called.sum()), 1.0),
        "recall": hits / max(float(real.sum()), 1.0),
        "error": float((np.abs(estimated - truth).sum(axis=0) / totals).mean()),
    }


R_SCRIPT = r"""
suppressMessages(library(MutationalPatterns))
arguments <- commandArgs(trailingOnly = TRUE)
counts <- as.matrix(read.table(arguments[1], header = TRUE, sep = "\t", row.names = 1, check.names = FALSE))
signatures <- as.matrix(read.table(arguments[2], header = TRUE, sep = "\t", row.names = 1, check.names = FALSE))
started <- proc.time()[["elapsed"]]
result <- fit_to_signatures_strict(counts, signatures, max_delta = 0.004, method = "backwards")
elapsed <- proc.time()[["elapsed"]] - started
write.table(result$fit_res$contribution, arguments[3], sep = "\t", quote = FALSE, col.names = NA)
writeLines(format(elapsed, digits = 6), arguments[4])
"""


R_REAL = r"""
suppressMessages(library(MutationalPatterns))
arguments <- commandArgs(trailingOnly = TRUE)
counts <- readRDS(system.file("states/mut_mat_data.rds", package = "MutationalPatterns"))
signatures <- as.matrix(read.table(arguments[1], header = TRUE, sep = "\t", row.names = 1, check.names = FALSE))
result <- fit_to_signatures_strict(counts, signatures[rownames(counts), ], max_delta = 0.004, method = "backwards")
write.table(counts, arguments[2], sep = "\t", quote = FALSE, col.names = NA)
write.table(result$fit_res$contribution, arguments[3], sep = "\t", quote = FALSE, col.names = NA)
"""


def mutational_patterns(classes: list[str], names: list[str], signatures: np.ndarray,
                        counts: np.ndarray) -> tuple[np.ndarray, float] | None:
    """MutationalPatterns' strict fit of the same catalogues, or None without Rscript or the package."""
    if shutil.which("Rscript") is None:
        print("Rscript is not installed: no MutationalPatterns comparison", file=sys.stderr)
        return None
    with tempfile.TemporaryDirectory() as directory:
        def table(name: str, header: list[str], values: np.ndarray) -> str:
            path = os.path.join(directory, name)
            with open(path, "w") as output:
                output.write("\t".join(["class", *header]) + "\n")
                for label, row in zip(classes, values.tolist()):
                    output.write("\t".join([label, *map(repr, row)]) + "\n")
            return path

        samples = [f"s{index}" for index in range(counts.shape[1])]
        paths = [table("counts.tsv", samples, counts.astype(float)), table("signatures.tsv", names, signatures),
                 os.path.join(directory, "contribution.tsv"), os.path.join(directory, "seconds.txt")]
        script = os.path.join(directory, "fit.R")
        with open(script, "w") as output:
            output.write(R_SCRIPT)
        done = subprocess.run(["Rscript", script, *paths], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"MutationalPatterns failed: {done.stderr.strip()[-500:]}", file=sys.stderr)
            return None
        with open(paths[2]) as contribution:
            lines = contribution.read().splitlines()
        rows = {line.split("\t")[0]: [float(cell) for cell in line.split("\t")[1:]] for line in lines[1:]}
        with open(paths[3]) as seconds:
            elapsed = float(seconds.read())
    return np.array([rows[name] for name in names]), elapsed


def _r_table(path: str) -> tuple[list[str], list[str], np.ndarray]:
    """(row names, column names, values) of a table R's write.table wrote with col.names = NA."""
    with open(path) as table:
        lines = [line.rstrip("\n").split("\t") for line in table]
    return [row[0] for row in lines[1:]], lines[0][1:], np.array([[float(cell) for cell in row[1:]]
                                                                 for row in lines[1:]])


def real_catalogues(classes: list[str], names: list[str], signatures: np.ndarray) -> None:
    """sparse and fit_to_signatures_strict on the nine catalogues MutationalPatterns bundles (normal
    colon, small intestine and liver stem cells): signatures active and cosine similarity per sample."""
    if shutil.which("Rscript") is None:
        print("Rscript is not installed: no comparison on MutationalPatterns' catalogues", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as directory:
        table = os.path.join(directory, "signatures.tsv")
        with open(table, "w") as output:
            output.write("\t".join(["class", *names]) + "\n")
            for label, row in zip(classes, signatures.tolist()):
                output.write("\t".join([label, *map(repr, row)]) + "\n")
        script = os.path.join(directory, "real.R")
        with open(script, "w") as output:
            output.write(R_REAL)
        counts_path, strict_path = os.path.join(directory, "counts.tsv"), os.path.join(directory, "strict.tsv")
        done = subprocess.run(["Rscript", script, table, counts_path, strict_path], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"MutationalPatterns failed: {done.stderr.strip()[-500:]}", file=sys.stderr)
            return
        rows, samples, counts = _r_table(counts_path)
        strict_rows, _, strict = _r_table(strict_path)
    order = [classes.index(label) for label in rows]
    matrix = signatures[order]
    sparse = fitting.fit_catalogue(matrix, counts, "sparse", fitting.DEFAULT_THRESHOLD)
    strict = strict[[strict_rows.index(name) for name in names]]
    print("\n| sample | mutations | sparse: active signatures | cosine | strict: active signatures | cosine |")
    print("|---|---|---|---|---|---|")
    for column, sample in enumerate(samples):
        cells = [sample, f"{counts[:, column].sum():.0f}"]
        for exposures in (sparse, strict):
            active = np.flatnonzero(np.round(exposures[:, column], 2) > 0)
            shown = ", ".join(f"{names[k]} {exposures[k, column]:.0f}" for k in active)
            cosine = fitting.summarise(matrix, counts[:, column:column + 1], exposures[:, column:column + 1]).cosine[0]
            cells += [shown, f"{cosine:.3f}"]
        print("| " + " | ".join(cells) + " |")
    # The processes described in these tissues: clock-like SBS1 and SBS5, and SBS18 and SBS40.
    known = [k for k, name in enumerate(names) if name in ("SBS1", "SBS5", "SBS18", "SBS40")]
    for label, exposures in (("sparse", sparse), ("strict", strict)):
        active = (np.round(exposures, 2) > 0).sum(axis=0)
        share = exposures[known].sum() / max(exposures.sum(), 1e-300)
        print(f"\n{label}: {active.mean():.1f} active signatures per sample (at most {int(np.max(active))}); "
              f"{share:.2f} of the mutations given to SBS1, SBS5, SBS18 and SBS40")


def anchored_decisions(signatures: np.ndarray, counts: np.ndarray,
                       truth: np.ndarray) -> tuple[np.ndarray, np.ndarray, int]:
    """The likelihood criterion's decisions when every other decision is right.

    For each sample, its true active set is fitted by maximum likelihood. Each true signature's
    cost is what dropping it (and refitting) loses; each other signature's gain is what adding it
    to the true set wins. A threshold t then keeps the true signatures whose cost is at least t
    and lets in the others whose gain is at least t: a search by that criterion that made no
    other mistake. Returns (costs, gains, true signatures)."""
    costs: list[float] = []
    gains: list[float] = []
    present = 0
    count = signatures.shape[1]

    def likelihoods(sets: list[list[int]], observed: np.ndarray, total: float) -> np.ndarray:
        width = max(len(members) for members in sets)
        batch = np.zeros((len(sets), signatures.shape[0], width))
        start = np.zeros((len(sets), width))
        for row, members in enumerate(sets):
            batch[row, :, :len(members)] = signatures[:, members]
            start[row, :len(members)] = total / len(members)
        _, result = fitting.poisson_fit(batch, np.repeat(observed[None], len(sets), axis=0), start)
        return result

    for sample in range(counts.shape[1]):
        members = np.flatnonzero(truth[:, sample] > 0).tolist()
        observed = counts[:, sample].astype(np.float64)
        total = float(observed.sum())
        present += len(members)
        others = [k for k in range(count) if k not in members]
        dropped = [members[:position] + members[position + 1:] for position in range(len(members))] \
            if len(members) > 1 else []
        full, *rest = likelihoods([members, *dropped, *[members + [k] for k in others]], observed, total)
        # A lone signature is always kept: the search starts from the best single one.
        costs += [full - value for value in rest[:len(dropped)]] if dropped else [float("inf")]
        gains += [value - full for value in rest[len(dropped):]]
    return np.array(costs), np.array(gains), present


def timed(method: str, signatures: np.ndarray, counts: np.ndarray, threshold: float) -> tuple[np.ndarray, float]:
    started = time.perf_counter()
    exposures = fitting.fit_catalogue(signatures, counts.astype(np.float64), method, threshold)
    return exposures, time.perf_counter() - started


def performance(seed: int) -> None:
    """1,000 samples on 80 synthetic signatures, sparse, one core."""
    classes, names, signatures = synthetic_signatures(80, seed)
    pairs = similar_flat_pairs(signatures, 8)
    counts, _ = make_catalogues(signatures, 1000, seed + 1, pairs)
    for repeat in range(3):
        _, seconds = timed("sparse", signatures, counts, fitting.DEFAULT_THRESHOLD)
        print(f"1,000 samples x 80 signatures, sparse, run {repeat + 1}: {seconds:.2f} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--signatures", help="a signature table (either layout); default: synthetic")
    parser.add_argument("--synthetic-count", type=int, default=60, help="synthetic signatures (default 60)")
    parser.add_argument("--samples", type=int, default=600)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--thresholds", type=float, nargs="*", help="sparse thresholds to sweep")
    parser.add_argument("--mutational-patterns", action="store_true",
                        help="also run MutationalPatterns' fit_to_signatures_strict through Rscript")
    parser.add_argument("--performance", action="store_true", help="time 1,000 x 80 sparse fits")
    parser.add_argument("--real", action="store_true",
                        help="fit MutationalPatterns' bundled catalogues with sparse and fit_to_signatures_strict instead")
    parser.add_argument("--detectable", action="store_true",
                        help="also report the precision and recall the threshold allows a search that errs nowhere else")
    parser.add_argument("--realistic", action="store_true",
                        help="cohorts drawn from COSMIC's per-tissue activities (fit_realistic.py)")
    parser.add_argument("--quick", action="store_true", help="with --realistic: four types, one cohort each")
    parser.add_argument("--cohorts", type=int, default=3, help="with --realistic: seeded cohorts per type and N")
    parser.add_argument("--workers", type=int, default=max(1, min(12, (os.cpu_count() or 2) - 2)),
                        help="processes for --realistic and --scale")
    parser.add_argument("--experiments", nargs="*", help="with --realistic: extra methods of fit_realistic.EXPERIMENTS")
    parser.add_argument("--outside", type=float, nargs="*", default=[0.0],
                        help="with --realistic: shares of mutations out of reference (e.g. 0 0.1 0.2)")
    parser.add_argument("--first-cohort", type=int, default=0,
                        help="with --realistic: the first cohort's number (cohorts 0 to 2 are the reported ones)")
    parser.add_argument("--uncertainty", type=int, metavar="ROUNDS",
                        help="with --realistic: bootstrap coverage (ROUNDS rounds; 0: the residual test alone)")
    parser.add_argument("--no-prior", action="store_true", help="with --uncertainty: sparse without the cohort prior")
    parser.add_argument("--all-intervals", action="store_true",
                        help="with --uncertainty: also the intervals measured and not kept (parametric, basic, selected set)")
    parser.add_argument("--per-type", action="store_true", help="with --realistic: F1 and TAE per type")
    parser.add_argument("--cache", default=os.path.join(tempfile.gettempdir(), "mutcontextor-fit-bench"),
                        help="where fit_to_signatures_strict's results are kept between runs")
    parser.add_argument("--scale", type=int, nargs="?", const=2780, metavar="SAMPLES",
                        help="time fit, residual test and a 100-round bootstrap of SAMPLES (default 2,780) "
                        "catalogues of 2,000 mutations on the whole COSMIC v3 set, on --workers processes")
    parser.add_argument("--doublets-indels", action="store_true",
                        help="simulated cohorts on COSMIC's DBS and ID tables that MutationalPatterns bundles")
    parser.add_argument("--confusions", action="store_true",
                        help="the signatures the cohort prior misses most on the realistic cohorts, and what it calls instead")
    arguments = parser.parse_args()
    if arguments.confusions:
        import fit_realistic

        fit_realistic.confusions(arguments.cohorts, arguments.workers)
        return
    if arguments.doublets_indels:
        import fit_realistic

        fit_realistic.doublets_and_indels(arguments.cohorts, arguments.experiments)
        return
    if arguments.scale:
        import fit_realistic

        fit_realistic.scale(arguments.scale, 2000, 100, arguments.workers)
        return
    if arguments.realistic:
        import fit_realistic

        if arguments.uncertainty is not None:
            types = (["WGS_Breast", "WGS_Liver-HCC", "WGS_Lymph-BNHL", "WES_Stomach-AdenoCA"] if arguments.quick
                     else fit_realistic.tissue_types())
            fit_realistic.uncertainty(types, list(fit_realistic.COUNTS), 1 if arguments.quick else arguments.cohorts,
                                      arguments.outside, arguments.uncertainty, not arguments.no_prior,
                                      arguments.workers, arguments.first_cohort, arguments.all_intervals)
            return
        fit_realistic.realistic(arguments.quick, arguments.cohorts, arguments.workers, arguments.mutational_patterns,
                                arguments.experiments, arguments.outside, arguments.cache, arguments.per_type,
                                arguments.first_cohort)
        return
    if arguments.performance:
        performance(arguments.seed)
        return
    if arguments.real and not arguments.signatures:
        parser.error("--real needs --signatures: a COSMIC table of the catalogues' build (GRCh37)")
    if arguments.signatures:
        table, _ = read_signatures(arguments.signatures)
        classes, names, signatures = table.classes, table.columns, normalised(table.values)
        source = os.path.basename(arguments.signatures)
    else:
        classes, names, signatures = synthetic_signatures(arguments.synthetic_count, arguments.seed)
        source = f"{arguments.synthetic_count} synthetic signatures"
    if arguments.real:
        real_catalogues(classes, names, signatures)
        return
    pairs = similar_flat_pairs(signatures, max(2, signatures.shape[1] // 8))
    counts, truth = make_catalogues(signatures, arguments.samples, arguments.seed + 1, pairs)
    unit = signatures / np.linalg.norm(signatures, axis=0)
    pair_similarity = [float(unit[:, a] @ unit[:, b]) for a, b in pairs]
    print(f"{source}; {arguments.samples} samples, seed {arguments.seed}; similar flat pairs: "
          + ", ".join(f"{names[a]}/{names[b]} ({similarity:.2f})" for (a, b), similarity in zip(pairs, pair_similarity)))
    print()
    print("| method | precision | recall | exposure error | time (s) |")
    print("|---|---|---|---|---|")
    runs: list[tuple[str, str, float]] = [("nnls", "nnls", 0.0), ("cosine", "cosine backward elimination", 0.0)]
    for threshold in arguments.thresholds or [fitting.DEFAULT_THRESHOLD]:
        runs.append(("sparse", f"sparse, threshold {threshold:g}", threshold))
    for method, label, threshold in runs:
        exposures, seconds = timed(method, signatures, counts, threshold)
        result = score(exposures, truth, counts)
        print(f"| {label} | {result['precision']:.3f} | {result['recall']:.3f} | {result['error']:.4f} | "
              f"{seconds:.2f} |")
    if arguments.detectable:
        costs, gains, present = anchored_decisions(signatures, counts, truth)
        print("\nThe criterion with every other decision right (true sets known):\n")
        print("| threshold (nats) | precision | recall |")
        print("|---|---|---|")
        for threshold in arguments.thresholds or [fitting.DEFAULT_THRESHOLD]:
            kept, admitted = int((costs >= threshold).sum()), int((gains >= threshold).sum())
            print(f"| {threshold:g} | {kept / max(kept + admitted, 1):.3f} | {kept / max(present, 1):.3f} |")
    if arguments.mutational_patterns:
        strict = mutational_patterns(classes, names, signatures, counts)
        if strict is not None:
            result = score(strict[0], truth, counts)
            print(f"| MutationalPatterns fit_to_signatures_strict | {result['precision']:.3f} | "
                  f"{result['recall']:.3f} | {result['error']:.4f} | {strict[1]:.2f} |")


if __name__ == "__main__":
    main()

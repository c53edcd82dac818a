"""De novo extraction on simulated cohorts of real tissues: `mutcontextor extract` and MutationalPatterns.

A cohort of a tissue (a `tissue_*.tsv` table of ../shared/fit-bench: mutations per COSMIC v3
signature of each real sample) draws, for each of its samples, one real sample's row at that
sample's own mutation count; signatures expected to give fewer than 10 mutations are set to zero
and the rest renormalised (the fitting benchmark's protocol); the counts are multinomial draws from
the mixture of the v3 signatures. The truth is the set of signatures that carry at least 1% of
the cohort's mutations.

Both tools see the same catalogue files. `mutcontextor extract` chooses the rank among --ranks;
MutationalPatterns' `extract_signatures` (NMF package, brunet) is given the true rank. Each gets
--restarts factorisations. Score: one-to-one assignment (Hungarian) of true to extracted
signatures by cosine; TPR = true signatures matched at cosine >= 0.90, PPV = extracted signatures
matched at >= 0.90; the chosen rank against the true count; wall time and peak memory (of the
tool's process). Beside them, the same score of the Poisson NMF optimum nearest the truth (the true
signatures refined on the catalogue at the true rank): the ceiling of any extraction by this objective.

    python benchmarks/extract_bench.py                        # five WGS tissues, 300 samples, ours and MP
    python benchmarks/extract_bench.py --no-mutational-patterns --tissues WGS_Breast WGS_Liver-HCC
    python benchmarks/extract_bench.py --scale --restarts 10  # 6,000 samples x 96, ranks 2-15, timed
    python benchmarks/extract_bench.py --per-iteration        # one restart, NumPy against the compiled updates
"""

from __future__ import annotations

import os

# One BLAS thread, as the command sets: the groups of restarts are the parallelism (--scale runs
# them in this process).
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from scipy.optimize import linear_sum_assignment  # noqa: E402

from mutcontextor_tools.signatures import normalised, read_class_table, read_signatures  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "fit-bench")
DEFAULT_DATA = "/work/shared/fit-bench"
DEFAULT_TISSUES = ("WGS_Breast", "WGS_Liver-HCC", "WGS_Panc-AdenoCA", "WGS_Stomach-AdenoCA", "WGS_Lymph-BNHL",
                   "WGS_Ovary-AdenoCA")
TRUTH_SHARE = 0.01
MATCH_COSINE = 0.90
MINIMUM_EXPECTED = 10

R_SCRIPT = r"""
suppressMessages(library(MutationalPatterns))
a <- commandArgs(TRUE)
m <- as.matrix(read.table(a[1], header = TRUE, row.names = 1, sep = "\t", check.names = FALSE))
started <- proc.time()[["elapsed"]]
# extract_signatures adds a pseudocount of 1e-4 itself; single_core = FALSE runs the restarts in parallel.
r <- extract_signatures(m, rank = as.integer(a[2]), nrun = as.integer(a[3]), single_core = FALSE)
elapsed <- proc.time()[["elapsed"]] - started
write.table(r$signatures, a[4], sep = "\t", quote = FALSE, col.names = NA)
cat(elapsed, file = a[5])
"""


def cohort(table_path: str, cosmic: dict[str, np.ndarray], samples: int, seed: int
           ) -> tuple[np.ndarray, list[str], np.ndarray]:
    """(counts (96, N), true signature names, their mutations in the cohort)."""
    table = read_class_table(table_path, "signature")  # rows: real samples; columns: signatures
    names = [name for name in table.columns if name in cosmic]
    activities = table.values[:, [table.columns.index(name) for name in names]]
    activities = activities[activities.sum(axis=1) > 0]
    profiles = np.stack([cosmic[name] for name in names], axis=1)
    rng = np.random.default_rng(seed)
    counts = np.zeros((profiles.shape[0], samples), dtype=np.int64)
    carried = np.zeros(len(names))
    for sample in range(samples):
        row = activities[int(rng.integers(len(activities)))]
        total = int(round(row.sum()))
        weights = np.where(row >= MINIMUM_EXPECTED, row, 0.0)
        if weights.sum() <= 0:
            weights = row
        weights = weights / weights.sum()
        counts[:, sample] = rng.multinomial(total, profiles @ weights)
        carried += total * weights
    truth = [name for name, mutations in zip(names, carried) if mutations >= TRUTH_SHARE * carried.sum()]
    return counts, truth, carried


def write_catalogue(path: str, classes: list[str], counts: np.ndarray) -> None:
    with open(path, "w") as output:
        output.write("\t".join(["Type", *(f"s{index}" for index in range(counts.shape[1]))]) + "\n")
        for label, row in zip(classes, counts.tolist()):
            output.write("\t".join([label, *map(str, row)]) + "\n")


CPU_SECONDS: dict[str, float] = {}  # the CPU time (user + system) of the last run of each tool


def timed_process(command: list[str]) -> tuple[float, float, int]:
    """(wall seconds, peak resident MiB of the process, exit status); its CPU time (with that of the
    children it waited for, such as R's forked workers) goes to CPU_SECONDS under the command's name."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - started
    CPU_SECONDS[os.path.basename(command[0])] = usage.ru_utime + usage.ru_stime
    if process.returncode:
        assert process.stderr is not None
        print(process.stderr.read().decode()[-800:], file=sys.stderr)
    return elapsed, usage.ru_maxrss / 1024, process.returncode


def score(found: np.ndarray, truth: np.ndarray) -> tuple[float, float, list[float]]:
    """TPR, PPV and the assigned cosines, by one-to-one assignment of true to found signatures."""
    unit = lambda values: values / np.maximum(np.linalg.norm(values, axis=0), 1e-300)  # noqa: E731
    similarity = unit(truth).T @ unit(found)
    rows, columns = linear_sum_assignment(-similarity)
    matched = similarity[rows, columns]
    hits = int((matched >= MATCH_COSINE).sum())
    return hits / truth.shape[1], hits / max(found.shape[1], 1), sorted(matched.round(3).tolist())


def read_profiles(path: str, classes: list[str]) -> np.ndarray:
    table = read_class_table(path, "signature")
    index = {label: row for row, label in enumerate(table.classes)}
    return normalised(table.values[[index[label] for label in classes]])


def run_ours(directory: str, catalogue: str, ranks: str, restarts: int, seed: int, threads: int
             ) -> tuple[str, float, float, int | None]:
    """`ranks` as FIRST-LAST chooses among them, with the report that says which; a single number is
    `--rank K` without a report (the rank its signatures are drawn from alone is factorised)."""
    output = os.path.join(directory, "ours.tsv")
    report = os.path.join(directory, "ours_report.tsv")
    choice = ["--report", report, "--ranks", ranks] if "-" in ranks else ["--rank", ranks]
    command = [sys.executable, "-m", "mutcontextor_tools", "extract", catalogue, "--output", output,
               "--exposures", os.path.join(directory, "ours_exposures.tsv"), *choice, "--restarts", str(restarts),
               "--seed", str(seed), "--threads", str(threads)]
    elapsed, memory, status = timed_process(command)
    if status:
        raise SystemExit("mutcontextor extract failed")
    if "-" not in ranks:
        return output, elapsed, memory, None
    with open(report) as lines:
        chosen = next(int(line.split("\t")[0]) for line in lines.read().splitlines()[1:] if line.endswith("\tyes"))
    return output, elapsed, memory, chosen


def run_mutational_patterns(directory: str, catalogue: str, rank: int, restarts: int
                            ) -> tuple[str, float, float, float] | None:
    script = os.path.join(directory, "extract.R")
    with open(script, "w") as output:
        output.write(R_SCRIPT)
    signatures, seconds = os.path.join(directory, "mp.tsv"), os.path.join(directory, "mp_seconds.txt")
    elapsed, memory, status = timed_process(["Rscript", script, catalogue, str(rank), str(restarts), signatures,
                                             seconds])
    if status:
        return None
    with open(seconds) as text:
        inner = float(text.read())
    return signatures, elapsed, inner, memory


def benchmark(arguments: argparse.Namespace) -> None:
    from mutcontextor_tools.fitting import extraction

    table, _ = read_signatures(os.path.join(arguments.data, "COSMIC_v3_SBS_GRCh38.tsv"))
    classes = table.classes
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    with_mp = arguments.mutational_patterns and shutil.which("Rscript") is not None
    rows = []
    for number, tissue in enumerate(arguments.tissues):
        if arguments.only and tissue not in arguments.only:
            continue  # its cohort's seed stays seed + its place in --tissues
        counts, truth_names, _ = cohort(os.path.join(arguments.data, f"tissue_{tissue}.tsv"), cosmic,
                                        arguments.samples, arguments.seed + number)
        truth = np.stack([cosmic[name] for name in truth_names], axis=1)
        with tempfile.TemporaryDirectory() as directory:
            catalogue = os.path.join(directory, "catalogue.tsv")
            write_catalogue(catalogue, classes, counts)
            path, elapsed, memory, chosen = run_ours(directory, catalogue, arguments.ranks, arguments.restarts,
                                                    arguments.seed, arguments.threads)
            tpr, ppv, cosines = score(read_profiles(path, classes), truth)
            with open(os.path.join(directory, "ours_report.tsv")) as report:
                ranks_report = report.read()
            # The ceiling of the objective: the optimum of the catalogue nearest the true signatures.
            ceiling, _ = extraction.refine(truth[counts.sum(axis=1) > 0], counts[counts.sum(axis=1) > 0].astype(float))
            ceiling_tpr, ceiling_ppv, _ = score(ceiling, truth[counts.sum(axis=1) > 0])
            row = {"report": ranks_report, "ceiling_tpr": ceiling_tpr, "ceiling_ppv": ceiling_ppv, "tissue": tissue, "samples": counts.shape[1], "median_mutations": float(np.median(counts.sum(axis=0))),
                   "true": len(truth_names), "truth": truth_names, "chosen": chosen, "tpr": tpr, "ppv": ppv,
                   "cosines": cosines, "seconds": elapsed, "peak_mib": memory}
            if with_mp:
                found = run_mutational_patterns(directory, catalogue, len(truth_names), arguments.restarts)
                if found is not None:
                    mp_path, mp_elapsed, mp_inner, mp_memory = found
                    mp_tpr, mp_ppv, mp_cosines = score(read_profiles(mp_path, classes), truth)
                    row.update({"mp_tpr": mp_tpr, "mp_ppv": mp_ppv, "mp_cosines": mp_cosines,
                                "mp_seconds": mp_elapsed, "mp_inner_seconds": mp_inner, "mp_peak_mib": mp_memory})
        rows.append(row)
        print(json.dumps(row), flush=True)
    print("\n| tissue | samples | median mutations | true K | chosen K | TPR | PPV | time (s) | peak MiB |"
          " MP TPR | MP PPV | MP time (s) | MP peak MiB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        mp = (f"{row['mp_tpr']:.2f} | {row['mp_ppv']:.2f} | {row['mp_seconds']:.1f} | {row['mp_peak_mib']:.0f}"
              if "mp_tpr" in row else "- | - | - | -")
        print(f"| {row['tissue']} | {row['samples']} | {row['median_mutations']:.0f} | {row['true']} | {row['chosen']} | "
              f"{row['tpr']:.2f} | {row['ppv']:.2f} | {row['seconds']:.1f} | {row['peak_mib']:.0f} | {mp} |")
    print(f"\nmean TPR {np.mean([row['tpr'] for row in rows]):.3f}, mean PPV {np.mean([row['ppv'] for row in rows]):.3f}")
    print(f"the optimum nearest the true signatures (at the true rank): mean TPR "
          f"{np.mean([row['ceiling_tpr'] for row in rows]):.3f}, mean PPV {np.mean([row['ceiling_ppv'] for row in rows]):.3f}")
    if all("mp_tpr" in row for row in rows) and rows:
        print(f"MP given the true rank: mean TPR {np.mean([row['mp_tpr'] for row in rows]):.3f}, "
              f"mean PPV {np.mean([row['mp_ppv'] for row in rows]):.3f}")


def speed(arguments: argparse.Namespace) -> None:
    """Both tools at the true rank and equal restarts on one cohort: wall time and peak memory."""
    table, _ = read_signatures(os.path.join(arguments.data, "COSMIC_v3_SBS_GRCh38.tsv"))
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    tissue = arguments.tissues[0]
    counts, truth, _ = cohort(os.path.join(arguments.data, f"tissue_{tissue}.tsv"), cosmic, arguments.samples,
                              arguments.seed)
    rank = str(len(truth))
    with tempfile.TemporaryDirectory() as directory:
        catalogue = os.path.join(directory, "catalogue.tsv")
        write_catalogue(catalogue, table.classes, counts)
        _, ours, ours_memory, _ = run_ours(directory, catalogue, rank, arguments.restarts, arguments.seed,
                                           arguments.threads)
        ours_cpu = CPU_SECONDS[os.path.basename(sys.executable)]
        print(f"{tissue}, {counts.shape[1]} samples, rank {rank}, {arguments.restarts} restarts: mutcontextor extract "
              f"{ours:.1f} s, {ours_cpu:.0f} s of CPU ({arguments.threads} workers, {ours_memory:.0f} MiB)", flush=True)
        found = run_mutational_patterns(directory, catalogue, len(truth), arguments.restarts)
        if found is not None:
            _, elapsed, inner, memory = found
            cpu = CPU_SECONDS["Rscript"]
            print(f"MutationalPatterns extract_signatures {elapsed:.1f} s, {cpu:.0f} s of CPU ({inner:.1f} s in the "
                  f"call, all cores, {memory:.0f} MiB): {elapsed / ours:.1f}x the wall time, {cpu / ours_cpu:.1f}x the "
                  "CPU", flush=True)


def scale(arguments: argparse.Namespace) -> None:
    """6,000 samples x 96 classes, ranks 2-15: the whole extraction at --restarts per rank, timed.

    With fewer than 100 restarts the time is scaled up linearly to 100 (the restarts are
    independent groups handed to the workers at once; the consensus of each rank takes the same
    time whatever their number). --mapper processes times the worker processes instead of threads.
    """
    from mutcontextor_tools.fitting import extraction

    table, _ = read_signatures(os.path.join(arguments.data, "COSMIC_v3_SBS_GRCh38.tsv"))
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    counts, truth, _ = cohort(os.path.join(arguments.data, "tissue_WGS_Breast.tsv"), cosmic, 6000, arguments.seed)
    counts = counts[counts.sum(axis=1) > 0].astype(np.float64)
    mapper = (extraction.process_map if arguments.mapper == "processes" else extraction.thread_map)(arguments.threads)
    print(f"6,000 samples, {len(truth)} true signatures; ranks 2-15, {arguments.restarts} restarts each, "
          f"{arguments.threads} {arguments.mapper}", flush=True)
    started = time.perf_counter()
    result = extraction.extract(counts, range(2, 16), arguments.restarts, arguments.seed, mapper)
    elapsed = time.perf_counter() - started
    iterations = sum(rank.mean_iterations for rank in result.ranks) * arguments.restarts
    print(f"{elapsed:.1f} s ({iterations:.0f} iterations; chosen rank {result.chosen}); "
          f"for 100 restarts, scaled linearly: {elapsed * 100 / arguments.restarts / 60:.1f} min", flush=True)


def per_iteration(arguments: argparse.Namespace) -> None:
    """One restart's time per iteration, NumPy's stacked updates against the compiled ones (as the restarts
    run them, in single precision), side by side.

    Breast cohorts of 300 and 6,000 samples; each run is capped at --iterations (it may settle sooner).
    """
    from mutcontextor_tools.fitting import extraction

    table, _ = read_signatures(os.path.join(arguments.data, "COSMIC_v3_SBS_GRCh38.tsv"))
    cosmic = {name: normalised(table.values)[:, column] for column, name in enumerate(table.columns)}
    for samples, rank, iterations in ((300, 10, arguments.iterations), (6000, 8, arguments.iterations // 10),
                                      (6000, 15, arguments.iterations // 10)):
        counts, _, _ = cohort(os.path.join(arguments.data, "tissue_WGS_Breast.tsv"), cosmic, samples, arguments.seed)
        counts = counts[counts.sum(axis=1) > 0].astype(np.float64)
        seeds = extraction.restart_seeds(arguments.seed, rank, 1)
        best: dict[str, float] = {}
        for _ in range(3):  # alternately; the best of three
            for name, factorise in (("numpy", extraction.factorise_group_numpy), ("compiled", extraction.factorise_group)):
                started = time.perf_counter()
                _, _, done = factorise(counts, rank, seeds, max_iterations=iterations)
                per = (time.perf_counter() - started) / int(done[0]) * 1e3
                best[name] = min(best.get(name, np.inf), per)
        print(f"96 x {samples}, rank {rank}: NumPy {best['numpy']:.4f} ms per iteration, compiled "
              f"{best['compiled']:.4f} ms ({best['numpy'] / best['compiled']:.1f}x)", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=DEFAULT_DATA if os.path.isdir(DEFAULT_DATA) else DATA)
    parser.add_argument("--tissues", nargs="+", default=list(DEFAULT_TISSUES))
    parser.add_argument("--samples", type=int, default=300)
    parser.add_argument("--ranks", default="1-12")
    parser.add_argument("--restarts", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--only", nargs="+", default=[],
                        help="run only these of --tissues (each keeps the cohort it has in the whole list)")
    parser.add_argument("--no-mutational-patterns", dest="mutational_patterns", action="store_false")
    parser.add_argument("--scale", action="store_true", help="time 6,000 samples x 96, ranks 2-15")
    parser.add_argument("--mapper", choices=("threads", "processes"), default="threads",
                        help="where --scale factorises")
    parser.add_argument("--per-iteration", action="store_true",
                        help="time one restart per iteration, NumPy's updates against the compiled ones")
    parser.add_argument("--iterations", type=int, default=2000, help="the cap of --per-iteration's runs at 300 "
                        "samples (a tenth of it at 6,000)")
    parser.add_argument("--speed", action="store_true",
                        help="both tools at the true rank, equal restarts, on the first tissue's cohort")
    arguments = parser.parse_args()
    if arguments.scale:
        scale(arguments)
    elif arguments.per_iteration:
        per_iteration(arguments)
    elif arguments.speed:
        speed(arguments)
    else:
        benchmark(arguments)


if __name__ == "__main__":
    main()

"""A cohort on 1, 2 and all cores: one call in one process against a local Dask cluster.

    python benchmarks/cluster_bench.py [--records 10000000] [--workers 1 2 15] [--data DIR]

The cohort is the seeded benchmark file of --records records (benchmarks/generate.py makes it
when it is missing) split into one file per sample, 50 files whose sizes follow the samples'
log-normal mutation loads, as a real cohort's do. Measured:

- one call: parse_vcf_files over all the files and the catalogue of its rows, in a fresh
  interpreter, with its peak resident set;
- for each worker count N, on a LocalCluster of N single-threaded worker processes (started and
  warmed up before the clock starts): `cluster.catalogue` and `cluster.annotate_rows` (the rows
  gathered into the client), each worker's peak resident set during each, and the idle resident
  set of a worker. The catalogue and the rows must equal those of the one call.

The page cache is warm for every timed run (the one call reads everything first). The table goes
to standard output and, with the raw figures, to benchmarks/results/cluster-<time>.{md,json}.
Needs mutcontextor, numpy and dask[distributed] importable by this interpreter.
"""

from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "python"))

import generate  # noqa: E402

RESULTS = HERE / "results"
CONTEXT = 3


# ------------------------------------------------------------------------------------------------
# The cohort: one file per sample

def cohort_files(data: Path, records: int) -> tuple[list[str], str]:
    """Per-sample files of the benchmark file of `records` records, and the reference directory."""
    generate.generate_reference(data, generate.DEFAULT_SEED)
    source, _ = generate.generate_variants(data, records, generate.DEFAULT_SEED)
    directory = data / "cohort" / str(records)
    stamp = directory / "source.json"
    state = {"source": str(source), "size": source.stat().st_size, "mtime_ns": source.stat().st_mtime_ns}
    listing = directory / "files.txt"
    if not (stamp.exists() and json.loads(stamp.read_text()) == state and listing.exists()):
        directory.mkdir(parents=True, exist_ok=True)
        files: list[str] = []
        with open(source, "rb") as lines:
            header = lines.readline()
            output, donor = None, None
            for line in lines:
                sample = line[:line.index(b"\t")]
                if sample != donor:
                    if output:
                        output.close()
                    donor = sample
                    path = directory / f"{sample.decode()}.tsv"
                    files.append(str(path))
                    output = open(path, "wb")
                    output.write(header)
                output.write(line)
            if output:
                output.close()
        listing.write_text("\n".join(files) + "\n")
        stamp.write_text(json.dumps(state))
    return listing.read_text().split(), str(data / "ref")


# ------------------------------------------------------------------------------------------------
# Measurements

def peak_rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def current_rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def reset_peak_rss() -> None:
    """Starts this process's peak resident set afresh from its current one (Linux 4.0 on)."""
    with open("/proc/self/clear_refs", "w") as control:
        control.write("5")


def digest(catalogue) -> str:
    text = json.dumps([catalogue.keys, catalogue.counts.tolist(), catalogue.left_out, catalogue.total])
    return hashlib.sha256(text.encode()).hexdigest()


def rows_digest(rows) -> str:
    summary = hashlib.sha256(repr(rows.shape).encode())
    for start in range(0, len(rows), 1_000_000):
        summary.update("\n".join(map("\t".join, rows[start:start + 1_000_000].tolist())).encode())
    return summary.hexdigest()


def one_call(files: list[str], reference: str) -> dict:
    """Run in a fresh interpreter (see main): the single-process figures."""
    import mutcontextor
    from mutcontextor_tools.catalogue import count_classes

    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)  # the progress line
    start = time.perf_counter()
    rows = mutcontextor.parse_vcf_files(files, reference, CONTEXT)
    annotate_s = time.perf_counter() - start
    catalogue = count_classes(rows, CONTEXT)
    total_s = time.perf_counter() - start
    return {"rows": len(rows), "annotate_s": annotate_s, "catalogue_s": total_s, "peak_rss_mb": peak_rss_mb(),
            "catalogue_digest": digest(catalogue), "rows_digest": rows_digest(rows)}


def on_cluster(files: list[str], reference: str, workers: int) -> dict:
    from distributed import Client, LocalCluster
    from mutcontextor_tools import cluster

    started = time.perf_counter()
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0") as local, \
            Client(local) as client:
        client.wait_for_workers(workers)
        # Warm-up: every worker imports the module and NumPy before the clock starts.
        client.run(lambda: __import__("mutcontextor") and __import__("numpy") and None)
        startup_s = time.perf_counter() - started
        idle = list(client.run(current_rss_mb).values())
        figures = {"workers": workers, "startup_s": startup_s, "idle_rss_mb": statistics.median(idle)}

        client.run(reset_peak_rss)
        start = time.perf_counter()
        catalogue = cluster.catalogue(client, files, reference, CONTEXT)
        figures["catalogue_s"] = time.perf_counter() - start
        figures["catalogue_peak_rss_mb"] = sorted(client.run(peak_rss_mb).values())
        figures["catalogue_digest"] = digest(catalogue)
        figures["tasks"] = len(cluster.plan_tasks(files))

        client.run(reset_peak_rss)
        start = time.perf_counter()
        rows = cluster.annotate_rows(client, files, reference, CONTEXT)
        figures["annotate_s"] = time.perf_counter() - start
        figures["annotate_peak_rss_mb"] = sorted(client.run(peak_rss_mb).values())
        figures["rows_digest"] = rows_digest(rows)
        figures["rows"] = len(rows)
    return figures


# ------------------------------------------------------------------------------------------------
# Report

def table(records: int, files: list[str], single: dict, runs: list[dict], load: float) -> str:
    sizes = sorted(os.path.getsize(path) for path in files)
    lines = [
        f"{datetime.datetime.now().isoformat(timespec='seconds')}, {records:,} records in {len(files)} per-sample "
        f"files ({sum(sizes) / 1e6:.0f} MB, largest {sizes[-1] / 1e6:.1f} MB), context {CONTEXT}, "
        f"{os.cpu_count()} CPUs, load average before {load:.1f}, Python "
        f"{sys.version.split()[0]}",
        "",
        "| run | catalogue s | speed-up | annotate s (rows to client) | speed-up | peak RSS per worker MB "
        "(catalogue / annotate; median, max) | idle worker MB |",
        "|---|---:|---:|---:|---:|---|---:|",
        f"| one call, one process | {single['catalogue_s']:.1f} | 1.00 | {single['annotate_s']:.1f} | 1.00 | "
        f"{single['peak_rss_mb']:.0f} (the process) | |",
    ]
    for run in runs:
        cat, ann = run["catalogue_peak_rss_mb"], run["annotate_peak_rss_mb"]
        lines.append(
            f"| {run['workers']} worker{'s' if run['workers'] > 1 else ''} ({run['tasks']} tasks) | "
            f"{run['catalogue_s']:.1f} | {single['catalogue_s'] / run['catalogue_s']:.2f} | "
            f"{run['annotate_s']:.1f} | {single['annotate_s'] / run['annotate_s']:.2f} | "
            f"{statistics.median(cat):.0f}, {max(cat):.0f} / {statistics.median(ann):.0f}, {max(ann):.0f} | "
            f"{run['idle_rss_mb']:.0f} |")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=10_000_000)
    parser.add_argument("--workers", type=int, nargs="+", default=sorted({1, 2, os.cpu_count() or 1}))
    parser.add_argument("--data", type=Path, default=generate.DEFAULT_DATA)
    parser.add_argument("--one-call", nargs=2, metavar=("FILES", "REFERENCE"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one_call:
        listing, reference = args.one_call
        print(json.dumps(one_call(Path(listing).read_text().split(), reference)), file=sys.stderr)
        return 0

    load = os.getloadavg()[0]
    files, reference = cohort_files(args.data, args.records)
    listing = args.data / "cohort" / str(args.records) / "files.txt"
    child = subprocess.run([sys.executable, __file__, "--one-call", str(listing), reference],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    single = json.loads(child.stderr.decode().strip().splitlines()[-1])
    print(f"one call: {single['catalogue_s']:.1f} s", file=sys.stderr)
    runs = []
    for workers in args.workers:
        run = on_cluster(files, reference, workers)
        if run["catalogue_digest"] != single["catalogue_digest"] or run["rows_digest"] != single["rows_digest"]:
            raise SystemExit(f"{workers} workers: the catalogue or the rows differ from those of one call")
        print(f"{workers} workers: catalogue {run['catalogue_s']:.1f} s, annotate {run['annotate_s']:.1f} s",
              file=sys.stderr)
        runs.append(run)
    report = table(args.records, files, single, runs, load)
    print(report)
    RESULTS.mkdir(exist_ok=True)
    stem = RESULTS / f"cluster-{datetime.datetime.now().strftime('%Y-%m-%dT%H%M%S')}"
    stem.with_suffix(".md").write_text(report)
    stem.with_suffix(".json").write_text(json.dumps({"records": args.records, "load_before": load, "one_call": single, "runs": runs},
                                                    indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())

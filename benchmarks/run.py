"""Benchmark runner: the module against its file-access floor and a pandas baseline.

    python benchmarks/run.py --sizes 100000 1000000 [--ten-million] [--repeats 3] [--cpus 0,1]

For every size it generates (or reuses) the seeded data, builds the floor program with g++ -O2,
makes one untimed warm-up pass of all three programs (the page cache cannot be dropped for a
fair cold start, so every timed run sees the same warm cache), then runs floor, module (NumPy
imported before the call, then with NumPy left to the call) and baseline in turn --repeats times.
It keeps the best wall time of each, and gives the module/floor ratio also as the median over
the repeats of the two runs' ratio. The module's rows and the baseline's rows must be the same
bytes. One Markdown table goes to standard output and, with the
raw figures as JSON, to benchmarks/results/.

    python benchmarks/run.py --sizes 1000000 --engine [--threads 1,8,all] [--vcf] [--command auto|on|off]

    python benchmarks/run.py --many-files 5000 [--against OTHER_PYTHON]

--many-files times `mutcontextor catalogue` of N files of 2 KB against one file of the same
variants, for the cost of each file; --against runs another install (an earlier commit) in turns.

    python benchmarks/run.py --kinds [--kinds-cohort 30000000] [--repeats 3]

--kinds measures the DBS and ID catalogues against SBS alone instead (kinds_bench.py).

--engine adds the toolkit's engine (engine_call.py: annotate on one thread, catalogue on each
thread count) and the `mutcontextor catalogue` command, once that runs on the engine; --vcf adds
the engine's catalogue of the same variants as a bgzipped and a plain VCF (generate.py --vcf) on
one and all threads. The engine's runs get every CPU the runner started with, the other programs
stay pinned. Its rows must be the module's bytes, its catalogues equal on every thread count and
in the command, and those of the VCF the text layout's summed over the samples.

Needs mutcontextor, numpy and pandas importable by this interpreter, and g++; the toolkit for
--engine, and pysam or bgzip for --vcf.
"""

from __future__ import annotations

import argparse
import datetime
import filecmp
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

RESULTS = HERE / "results"


# ------------------------------------------------------------------------------------------------
# Running one child process

class ChildRun:
    """A finished child: wall time, user and system CPU time (from wait4, this child alone), its
    stdout chunks with their CLOCK_MONOTONIC arrival times."""

    def __init__(self, wall_s: float, cpu_s: tuple[float, float], chunks: list[tuple[int, bytes]], spawn_ns: int,
                 end_ns: int, returncode: int, stderr: bytes, max_rss_kib: int = 0):
        self.wall_s, self.cpu_s, self.chunks = wall_s, cpu_s, chunks
        self.spawn_ns, self.end_ns, self.returncode, self.stderr = spawn_ns, end_ns, returncode, stderr
        self.max_rss_kib = max_rss_kib  # wait4's figure: see peak_rss_mb in common.py for its flaw


# NumPy's BLAS starts a pool of threads at import that spin for a while; on two cores they take
# time from whichever program imported NumPy. Neither program uses BLAS, so both get one thread.
CHILD_ENVIRONMENT = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")


def run_child(command: list[str], cwd: Path = HERE, affinity: set[int] | None = None) -> ChildRun:
    """Runs `command` to its end; with `affinity`, on those CPUs instead of the runner's."""
    chunks: list[tuple[int, bytes]] = []
    spawn_ns = time.monotonic_ns()
    pin = None if affinity is None else (lambda: os.sched_setaffinity(0, affinity))
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=CHILD_ENVIRONMENT, preexec_fn=pin)

    def pump_stdout() -> None:
        # Stamps each arrival: the module writes its progress line straight to fd 1.
        fd = process.stdout.fileno()
        while True:
            data = os.read(fd, 65536)
            if not data:
                break
            chunks.append((time.monotonic_ns(), data))

    errors: list[bytes] = []
    pumps = [threading.Thread(target=pump_stdout),
             threading.Thread(target=lambda: errors.append(process.stderr.read()))]
    for pump in pumps:
        pump.start()
    _, status, usage = os.wait4(process.pid, 0)
    end_ns = time.monotonic_ns()
    process.returncode = os.waitstatus_to_exitcode(status)
    for pump in pumps:
        pump.join()
    process.stdout.close()
    process.stderr.close()
    return ChildRun((end_ns - spawn_ns) / 1e9, (usage.ru_utime, usage.ru_stime), chunks, spawn_ns, end_ns,
                    process.returncode, b"".join(errors), usage.ru_maxrss)


def checked(run: ChildRun, what: str) -> ChildRun:
    if run.returncode != 0:
        raise SystemExit(f"{what} failed ({run.returncode}):\n{run.stderr.decode(errors='replace')}")
    return run


# ------------------------------------------------------------------------------------------------
# The three programs

def build_floor(shared_library: bool = False) -> Path:
    """The floor program, or with `shared_library` the same code as floor.so (entry point
    floor_main), rebuilt when floor.cpp is newer."""
    source = HERE / "floor.cpp"
    binary = RESULTS / ("floor.so" if shared_library else "floor")
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        RESULTS.mkdir(parents=True, exist_ok=True)
        flags = ["-shared", "-fPIC"] if shared_library else []
        subprocess.run(["g++", "-O2", "-std=c++17", *flags, "-o", str(binary), str(source)], check=True)
    return binary


def floor_arguments(data: Path, size: int, context: int) -> list[str]:
    """The floor's arguments after its program name, for the seeded data of `size` records."""
    return [str(generate.reference_dir(data)), str(context), str(generate.sites_path(data, size)),
            ",".join(generate.CHROMOSOMES), str(generate.vcf_path(data, size))]


def run_floor(binary: Path, data: Path, size: int, context: int) -> dict:
    command = [str(binary), *floor_arguments(data, size, context)]
    run = checked(run_child(command), "floor")
    figures = json.loads(run.chunks and b"".join(c for _, c in run.chunks) or b"{}")
    return {"wall_s": run.wall_s, "cpu_s": run.cpu_s, "max_rss_mb": figures["peak_rss_kib"] / 1024,
            "core_s": figures["total_s"],
            "stages": {"read": figures["read_s"], "scan": figures["scan_s"]}, "records": figures["records"]}


def progress_stages(run: ChildRun, stamps: dict) -> dict:
    """Splits the call at the progress line's arrivals: the first line comes at record 1000 (or
    the last record), the closing line feed right after the scan. The scan's start is the first
    arrival less the time its records took at the scan's mean rate."""
    marks = []  # (arrival ns, records reached)
    done_ns = None
    for arrival, data in run.chunks:
        for match in re.finditer(rb"\((\d+)/\d+\)", data):
            marks.append((arrival, int(match.group(1))))
        if b"\n" in data:
            done_ns = arrival
    call_start, call_end = stamps["call_start"], stamps["call_end"]
    if not marks or done_ns is None:
        return {"read+index": (call_end - call_start) / 1e9}
    (first_ns, first_count), (last_ns, last_count) = marks[0], marks[-1]
    if last_count > first_count:
        per_record = (last_ns - first_ns) / (last_count - first_count)
    else:
        per_record = 0.0
    scan_start = max(call_start, first_ns - per_record * first_count)
    done_ns = min(done_ns, call_end)
    return {"read+index": (scan_start - call_start) / 1e9, "scan": (done_ns - scan_start) / 1e9,
            "convert": (call_end - done_ns) / 1e9}


def run_module(data: Path, size: int, context: int, out: Path, lazy_numpy: bool = False) -> dict:
    timings = out.with_suffix(".json")
    command = [sys.executable, str(HERE / "module_call.py"), "--ref", str(data / "ref"), "--context",
               str(context), "--out", str(out), "--timings", str(timings), str(generate.vcf_path(data, size))]
    if lazy_numpy:
        command.insert(2, "--lazy-numpy")
    run = checked(run_child(command), "module run")
    stamps = json.loads(timings.read_text())
    stages = {"startup": (stamps["imported"] - run.spawn_ns) / 1e9}
    stages.update(progress_stages(run, stamps))
    stages["write"] = (stamps["write_end"] - stamps["call_end"]) / 1e9
    return {"wall_s": run.wall_s, "cpu_s": run.cpu_s, "max_rss_mb": stamps["peak_rss_mb"],
            "core_s": (stamps["call_end"] - stamps["call_start"]) / 1e9,
            "stages": stages, "records": stamps["rows"]}


def run_baseline(data: Path, size: int, context: int, out: Path) -> dict:
    timings = out.with_suffix(".json")
    command = [sys.executable, str(HERE / "baseline.py"), "--ref", str(data / "ref"), "--context", str(context),
               "--out", str(out), "--timings", str(timings), str(generate.vcf_path(data, size))]
    run = checked(run_child(command), "baseline")
    t = json.loads(timings.read_text())
    stages = {"startup": run.wall_s - t["annotate"] - t["write"]}
    stages.update({k: t[k] for k in ("read_csv", "filter", "windows", "labels_keys", "write")})
    return {"wall_s": run.wall_s, "cpu_s": run.cpu_s, "max_rss_mb": t["peak_rss_mb"], "core_s": t["annotate"],
            "stages": stages,
            "records": t["rows"]}


# ------------------------------------------------------------------------------------------------
# The toolkit's engine: its Python API (engine_call.py) and the `mutcontextor catalogue` command

# The runner's CPUs before it pinned itself: the engine's runs get them all, so that its threads
# have cores to run on (the other programs are single-threaded and stay pinned).
ENGINE_CPUS: set[int] = set()

INPUT_LAYOUTS = {"text": "text", "vcf": "VCF plain", "vcf.gz": "VCF bgzip"}


@dataclass(frozen=True)
class EngineProgram:
    """One engine row: the API's `mode` ("catalogue" or "annotate") on `threads` ("1", "8", ...,
    or "all" for the engine's default), or with command=True the `mutcontextor catalogue` command
    at its default thread count; on the text layout, the plain VCF or the bgzipped VCF."""

    mode: str
    threads: str
    layout: str = "text"
    command: bool = False

    @property
    def name(self) -> str:
        if self.command:
            return "mutcontextor catalogue"
        count = len(ENGINE_CPUS) if self.threads == "all" else int(self.threads)
        threads = f"{count} thread{'s' if count != 1 else ''}" + (" (all)" if self.threads == "all" else "")
        layout = "" if self.layout == "text" else f", {INPUT_LAYOUTS[self.layout]}"
        return f"engine {self.mode}{layout}, {threads}"


def engine_input(data: Path, size: int, layout: str) -> Path:
    if layout == "text":
        return generate.vcf_path(data, size)
    return generate.vcf_file_path(data, size, compressed=layout == "vcf.gz")


def command_uses_engine() -> bool:
    """Whether `mutcontextor catalogue` runs on the engine: the module its run goes through imports it
    (commands/common.py, or cli.py in a toolkit whose commands sit there)."""
    source = subprocess.run([sys.executable, "-c", "import mutcontextor_tools.cli as c; print(c.__file__)"],
                            check=True, capture_output=True, text=True, env=CHILD_ENVIRONMENT).stdout.strip()
    common = Path(source).parent / "commands" / "common.py"
    text = (common if common.is_file() else Path(source)).read_text(encoding="utf-8")
    return re.search(r"^\s*(from \.\.?engine import|from \.\.? import .*\bengine\b|import mutcontextor_tools\.engine)",
                     text, re.MULTILINE) is not None


def engine_phases(stamps: dict) -> dict:
    """Splits an engine call by its progress counters, which it reports about every 100 ms: bytes
    read, then (once the pieces are merged and the total is known) variants scanned. Each phase's
    end is extrapolated from the last two samples' rate, so a phase shorter than a sample or two is
    not resolved; with too few samples the call stays whole."""
    samples, start, end = stamps.get("progress") or [], stamps["call_start"], stamps["call_end"]
    final_bytes = samples[-1][1] if samples else 0
    reading = [(t, b) for t, b, _, total in samples if total == 0 and b < final_bytes]
    scanning = [(t, scanned) for t, _, scanned, total in samples if total and 0 < scanned < total]
    if len(reading) < 2 or len(scanning) < 2 or not final_bytes:
        return {}
    (t0, b0), (t1, b1) = reading[-2:]
    read_end = t1 + (final_bytes - b1) * (t1 - t0) / max(b1 - b0, 1)
    total = samples[-1][3]
    (s0, n0), (s1, n1) = scanning[0], scanning[-1]
    per_record = (s1 - s0) / max(n1 - n0, 1)
    scan_start = max(read_end, s0 - n0 * per_record)
    scan_end = min(end, s1 + (total - n1) * per_record)
    return {"read": (read_end - start) / 1e9, "merge+index": (scan_start - read_end) / 1e9,
            "scan": (scan_end - scan_start) / 1e9, "finish": (end - scan_end) / 1e9}


def run_engine(program: EngineProgram, data: Path, size: int, context: int, out: Path) -> dict:
    source = engine_input(data, size, program.layout)
    affinity = ENGINE_CPUS or None
    if program.command:
        command = [sys.executable, "-m", "mutcontextor_tools", "catalogue", str(source), "--reference",
                   str(data / "ref"), "--context", str(context), "--output", str(out)]
        run = checked(run_child(command, affinity=affinity), program.name)
        # No stamps from inside the command: its time is the whole process's, and its peak resident
        # set wait4's (an upper bound, which the runner's small resident set does not reach).
        return {"wall_s": run.wall_s, "cpu_s": run.cpu_s, "max_rss_mb": run.max_rss_kib / 1024,
                "core_s": run.wall_s, "stages": {}, "records": None}
    timings = out.with_suffix(".json")
    command = [sys.executable, str(HERE / "engine_call.py"), "--ref", str(data / "ref"), "--context", str(context),
               "--out", str(out), "--timings", str(timings), "--mode", program.mode, "--threads", program.threads,
               str(source)]
    run = checked(run_child(command, affinity=affinity), program.name)
    stamps = json.loads(timings.read_text())
    stages = {"startup": (stamps["imported"] - run.spawn_ns) / 1e9,
              "call": (stamps["call_end"] - stamps["call_start"]) / 1e9}
    stages.update(engine_phases(stamps))  # the call split into its phases
    if "columns_end" in stamps:
        stages["columns"] = (stamps["columns_end"] - stamps["call_end"]) / 1e9
    stages["write"] = (stamps["write_end"] - stamps.get("columns_end", stamps["call_end"])) / 1e9
    return {"wall_s": run.wall_s, "cpu_s": run.cpu_s, "max_rss_mb": stamps["peak_rss_mb"],
            "core_s": (stamps["call_end"] - stamps["call_start"]) / 1e9, "stages": stages,
            "records": stamps["rows"], "threads": stamps["threads"]}


def engine_programs(threads: list[str], command: bool, vcf: bool) -> list[EngineProgram]:
    """The engine rows of one size, in running order: annotate on one thread, catalogue on each
    thread count, the command, and with `vcf` the catalogue of both VCFs on one and all threads."""
    counts = list(dict.fromkeys(threads + (["1", "all"] if vcf else [])))
    programs = [EngineProgram("annotate", "1")]
    programs += [EngineProgram("catalogue", count) for count in counts]
    if command:
        programs.append(EngineProgram("catalogue", "all", command=True))
    if vcf:
        programs += [EngineProgram("catalogue", count, layout) for layout in ("vcf.gz", "vcf") for count in ("1", "all")]
    return programs


def read_matrix(path: Path) -> dict[str, dict[str, int]]:
    """A catalogue matrix file as {key: {class: count}}."""
    lines = path.read_text(encoding="utf-8").splitlines()
    keys = lines[0].split("\t")[1:]
    matrix: dict[str, dict[str, int]] = {key: {} for key in keys}
    for line in lines[1:]:
        label, *counts = line.split("\t")
        for key, count in zip(keys, counts):
            matrix[key][label] = int(count)
    return matrix


def class_totals(matrix: dict[str, dict[str, int]]) -> dict[str, int]:
    totals: dict[str, int] = {}
    for counts in matrix.values():
        for label, count in counts.items():
            totals[label] = totals.get(label, 0) + count
    return totals


def check_engine_outputs(size: int, programs: list[EngineProgram], outputs: dict[str, Path],
                         module_out: Path) -> None:
    """The engine's rows must be the module's bytes; its catalogues of the text layout must be equal
    on every thread count and in the command, and those of the VCFs the text layout's summed over
    the samples. SystemExit otherwise."""
    text_matrix = None
    for program in programs:
        out = outputs[program.name]
        if program.mode == "annotate":
            if not filecmp.cmp(out, module_out, shallow=False):
                raise SystemExit(f"module and {program.name} rows differ: {module_out} {out}")
            continue
        matrix = read_matrix(out)
        if program.layout == "text":
            if text_matrix is None:
                text_matrix = matrix
            elif matrix != text_matrix:
                raise SystemExit(f"{program.name}: its catalogue differs from that of the other thread counts: {out}")
        elif text_matrix is not None and class_totals(matrix) != class_totals(text_matrix):
            raise SystemExit(f"{program.name}: its catalogue is not the text layout's summed over the samples: {out}")


# ------------------------------------------------------------------------------------------------
# System-call counts

def strace_counts(command: list[str], records: int, work: Path) -> dict:
    """Calls per record of every system call the command makes, from strace -c -f."""
    summary = work / "strace.txt"
    subprocess.run(["strace", "-f", "-c", "-o", str(summary), *command], cwd=HERE, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    for line in summary.read_text().splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return {name: calls / records for name, calls in sorted(counts.items(), key=lambda kv: -kv[1])}


def syscall_report(binary: Path, data: Path, size: int, context: int, work: Path) -> dict:
    floor = [str(binary), *floor_arguments(data, size, context)]
    module = [sys.executable, str(HERE / "module_call.py"), "--ref", str(data / "ref"), "--context", str(context),
              "--out", str(work / "strace_rows.tsv"), str(generate.vcf_path(data, size))]
    return {"floor": strace_counts(floor, size, work), "module": strace_counts(module, size, work)}


# ------------------------------------------------------------------------------------------------
# The table

def fmt_stages(stages: dict) -> str:
    return " · ".join(f"{name} {seconds:.3f}" for name, seconds in stages.items())


# The programs of one repeat, run back to back in this order. "module, lazy NumPy" is the same
# script without its own `import numpy`: NumPy is then imported by the call, after the scan.
LAZY = "module, lazy NumPy"
PROGRAMS = ("floor", "module", LAZY, "baseline")


def paired_ratio(program: dict, reference: dict, figure: str) -> float:
    """The median over the repeats of program / reference, each repeat's two runs taken back to
    back: slow spells of a shared machine then weigh on both sides of a ratio alike."""
    return statistics.median(a / b for a, b in zip(program[f"{figure}_all"], reference[f"{figure}_all"]))


def table(results: list[dict]) -> str:
    lines = [
        "| records | program | process wall s | µs/record (process) | user + sys CPU s | core s | µs/record (core) "
        "| peak RSS MB | stages (s) |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for entry in results:
        n = entry["size"]
        for name in entry.get("order", PROGRAMS):
            r = entry.get(name)
            if r is None:
                continue
            user, system = r["cpu_s"]
            lines.append(f"| {n:,} | {name} | {r['wall_s']:.3f} | {r['wall_s'] / n * 1e6:.2f} | "
                         f"{user:.2f} + {system:.2f} | {r['core_s']:.3f} | "
                         f"{r['core_s'] / n * 1e6:.2f} | {r['max_rss_mb']:.1f} | {fmt_stages(r['stages'])} |")
    lines.append("")
    lines.append("| records | module/floor (core) | module/floor (core, median of pairs) | module/floor (process) | "
                 "module/baseline (process) | baseline/module (process) | lazy/floor (core, median of pairs) | "
                 "baseline/lazy (process) |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for entry in results:
        m, f, b, lazy = entry["module"], entry["floor"], entry.get("baseline"), entry[LAZY]
        lines.append(f"| {entry['size']:,} | {m['core_s'] / f['core_s']:.3f} | {paired_ratio(m, f, 'core_s'):.3f} | "
                     f"{m['wall_s'] / f['wall_s']:.3f} | "
                     + (f"{m['wall_s'] / b['wall_s']:.3f} | {b['wall_s'] / m['wall_s']:.2f} | " if b else "– | – | ")
                     + f"{paired_ratio(lazy, f, 'core_s'):.3f} | "
                     + (f"{b['wall_s'] / lazy['wall_s']:.2f} |" if b else "– |"))
    sizes = {entry["size"]: entry for entry in results}
    if 1_000_000 in sizes and 10_000_000 in sizes:
        ratio = sizes[10_000_000]["module"]["wall_s"] / sizes[1_000_000]["module"]["wall_s"]
        core = sizes[10_000_000]["module"]["core_s"] / sizes[1_000_000]["module"]["core_s"]
        lines.append("")
        lines.append(f"10M / 1M module time: process {ratio:.2f}, core {core:.2f}")
    engine = engine_table(results)
    if engine:
        lines += ["", engine]
    return "\n".join(lines)


def engine_comparisons(entry: dict) -> list[tuple[str, dict, dict, str]]:
    """(what, numerator run, denominator run, figure) of the engine's comparisons at one size, for
    the runs that were made."""
    one = EngineProgram("catalogue", "1").name
    pairs: list[tuple[str, str, str, str]] = [
        ("in memory: baseline annotate() / engine annotate, 1 thread", "baseline", EngineProgram("annotate", "1").name,
         "core_s"),
        ("in memory: baseline annotate() / engine catalogue, 1 thread", "baseline", one, "core_s"),
        ("in memory: parse_vcf_files / engine catalogue, 1 thread", "module", one, "core_s"),
        ("whole process: baseline / mutcontextor catalogue", "baseline", EngineProgram("", "", command=True).name,
         "wall_s"),
        ("whole process: baseline / engine catalogue, all threads", "baseline", EngineProgram("catalogue", "all").name,
         "wall_s"),
    ]
    for name in entry.get("order", []):
        program = entry.get("programs", {}).get(name)
        if program and program["mode"] == "catalogue" and program["layout"] == "text" and not program["command"] \
                and program["threads"] != "1":
            pairs.append((f"threads: engine catalogue, 1 thread / {name[len('engine catalogue, '):]}", one, name,
                          "core_s"))
    for layout in ("vcf.gz", "vcf"):
        for threads in ("1", "all"):
            vcf, text = EngineProgram("catalogue", threads, layout).name, EngineProgram("catalogue", threads).name
            pairs.append((f"input: {vcf[len('engine catalogue, '):]} / text layout", vcf, text, "core_s"))
    return [(what, entry[a], entry[b], figure) for what, a, b, figure in pairs if a in entry and b in entry]


def engine_table(results: list[dict]) -> str:
    """The engine's comparisons: best against best and the median of the repeats' pairs, the peak
    resident sets, and the 10M / 1M ratios."""
    rows = []
    for entry in results:
        for what, a, b, figure in engine_comparisons(entry):
            unit = "core" if figure == "core_s" else "process"
            rows.append(f"| {entry['size']:,} | {what} ({unit}) | {a[figure] / b[figure]:.2f} | "
                        f"{paired_ratio(a, b, figure):.2f} |")
        engines = [entry[name] for name, p in entry.get("programs", {}).items()
                   if p["mode"] == "catalogue" and p["layout"] == "text" and not p["command"]]
        if engines and "module" in entry:
            peak = max(r["max_rss_mb"] for r in engines)
            rows.append(f"| {entry['size']:,} | peak RSS: engine catalogue (largest of its thread counts) / "
                        f"parse_vcf_files, {peak:.0f} / {entry['module']['max_rss_mb']:.0f} MB | "
                        f"{peak / entry['module']['max_rss_mb']:.2f} | – |")
    if not rows:
        return ""
    lines = ["| records | comparison | best against best | median of pairs |", "|---:|---|---:|---:|", *rows]
    sizes = {entry["size"]: entry for entry in results}
    growth = []
    if 1_000_000 in sizes and 10_000_000 in sizes:
        for name in sizes[10_000_000].get("programs", {}):
            if name in sizes[1_000_000] and name.startswith("engine catalogue, "):
                big, small = sizes[10_000_000][name], sizes[1_000_000][name]
                growth.append(f"10M / 1M {name}: process {big['wall_s'] / small['wall_s']:.2f}, "
                              f"core {big['core_s'] / small['core_s']:.2f}")
    if growth:
        lines += ["", *growth]
    return "\n".join(lines)


def least_busy_cpus(count: int) -> set[int]:
    """The `count` CPUs of this process's affinity that were least busy over one second."""
    def sample() -> dict[int, int]:
        busy = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *values = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in values]
                    busy[int(name[3:])] = sum(v) - v[3] - v[4]  # all but idle and iowait
        return busy
    allowed = os.sched_getaffinity(0)
    before = sample()
    time.sleep(1.0)
    after = sample()
    ranked = sorted((after[c] - before[c], c) for c in after if c in allowed and c in before)
    return {c for _, c in ranked[:count]}


def best(runs: list[dict]) -> dict:
    chosen = dict(min(runs, key=lambda r: r["wall_s"]))
    chosen["wall_s_all"] = [r["wall_s"] for r in runs]
    chosen["core_s_all"] = [r["core_s"] for r in runs]
    chosen["max_rss_mb"] = max(r["max_rss_mb"] for r in runs)
    return chosen


def many_files_case(files: int, repeats: int, seed: int, against: str | None = None) -> str:
    """`mutcontextor catalogue` of `files` text-layout files of about 2 KB against one file of the
    same variants: wall time and peak RSS of each, and their ratios (the target: within 2x).

    `against`: another Python with the toolkit installed (an earlier commit, say), run in turns
    with this one on the same files, so that both sets of figures share the machine's load."""
    import random

    work = RESULTS / "work" / "many_files"
    shutil.rmtree(work, ignore_errors=True)
    (work / "ref" / "GRCh38").mkdir(parents=True)
    rng = random.Random(seed)
    length = 1_000_000
    sequence = bytes(rng.randrange(4) for _ in range(length))
    (work / "ref" / "GRCh38" / "1.txt").write_bytes(sequence)
    letters = "ACGT"
    every: list[str] = []
    paths = []
    (work / "many").mkdir()
    for number in range(files):
        lines = []
        while sum(map(len, lines)) < 2000:
            position = rng.randrange(2, length)
            reference = letters[sequence[position - 1]]
            alternate = rng.choice([base for base in letters if base != reference])
            lines.append(f"P{number}\tS{number}\tx\tGRCh38\tSNP\t1\t{position}\tx\t{reference}\t{alternate}\n")
        path = work / "many" / f"sample{number}.tsv"
        path.write_text("".join(lines))
        paths.append(str(path))
        every.extend(lines)
    (work / "one.tsv").write_text("".join(every))
    pythons = {"this": sys.executable} if against is None else {"this": sys.executable, "against": against}
    cases = (("one file", [str(work / "one.tsv")]), (f"{files:,} files", paths))
    runs: dict[tuple[str, str], list[ChildRun]] = {}
    for _ in range(repeats):
        for label, python in pythons.items():
            for name, inputs in cases:
                command = [python, "-m", "mutcontextor_tools", "catalogue", "--reference", str(work / "ref"),
                           "--output", str(work / f"{label}-{len(inputs)}.out"), *inputs]
                runs.setdefault((label, name), []).append(checked(run_child(command), name))
    lines = [f"{len(every):,} variants; best of {repeats}" + ("" if against is None else f"; against {against}")]
    for label in pythons:
        figures = {name: (min(run.wall_s for run in runs[label, name]),
                          min(run.max_rss_kib for run in runs[label, name]) / 1024) for name, _ in cases}
        (one_wall, one_rss), (many_wall, many_rss) = figures.values()
        rows = [f"| {name} | {wall:.3f} s | {rss:.0f} MB |" for name, (wall, rss) in figures.items()]
        lines += ["", *([] if against is None else [f"{label} ({pythons[label]})", ""]), "| input | wall | peak RSS |",
                  "|---|---|---|", *rows, f"| ratio | {many_wall / one_wall:.2f}x | {many_rss / one_rss:.2f}x |"]
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--ten-million", action="store_true", help="add 10,000,000 records")
    parser.add_argument("--context", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpus", default="auto",
                        help="CPUs to pin the runs to, as 0,1 (CI has 2 cores); 'auto' takes the two least busy "
                             "over one second; 'all' leaves the affinity alone")
    parser.add_argument("--baseline-max", type=int, default=10_000_000,
                        help="skip the pandas baseline above this many records")
    parser.add_argument("--strace", action="store_true", help="also count system calls per record (smallest size)")
    parser.add_argument("--seed", type=int, default=generate.DEFAULT_SEED)
    parser.add_argument("--data", type=Path, default=generate.DEFAULT_DATA)
    parser.add_argument("--engine", action="store_true",
                        help="add the toolkit's engine: annotate on 1 thread, catalogue on each of --threads, "
                             "and the mutcontextor catalogue command (see --command)")
    parser.add_argument("--threads", default="1,8,all",
                        help="thread counts of the engine's catalogue rows, as 1,8,all ('all': the engine's "
                             "default, every CPU the runner started with)")
    parser.add_argument("--command", choices=("auto", "on", "off"), default="auto",
                        help="the mutcontextor catalogue row of --engine: 'auto' runs it when the command "
                             "runs on the engine")
    parser.add_argument("--vcf", action="store_true",
                        help="add the engine's catalogue of the same variants as a VCF, bgzipped and plain, on "
                             "1 and all threads (implies --engine)")
    parser.add_argument("--vcf-max", type=int, default=1_000_000, help="make and time VCFs up to this many records")
    parser.add_argument("--many-files", type=int, metavar="N",
                        help="only the per-file overhead: catalogue N files of 2 KB against one file of the same "
                             "variants (5000 is the case to keep within 2x)")
    parser.add_argument("--against", metavar="PYTHON",
                        help="with --many-files, also time PYTHON's installed toolkit (an earlier commit), in turns "
                             "with this one")
    parser.add_argument("--where", action="store_true", help="only the cost of --genes and of clusters beside a "
                        "catalogue (where_bench.py), at the largest size")
    parser.add_argument("--kinds", action="store_true",
                        help="instead, the DBS and ID catalogues against SBS alone (kinds_bench.py): the 1,000,000-"
                             "record VCF on 1 thread, then the 2,780-file cohort of --kinds-cohort records")
    parser.add_argument("--kinds-cohort", type=int, default=30_000_000, metavar="RECORDS")
    args = parser.parse_args(argv)
    if args.many_files is not None:
        print(many_files_case(args.many_files, args.repeats, args.seed, args.against))
        return 0
    if args.kinds:
        import kinds_bench

        common = ["--data", str(args.data), "--repeats", str(args.repeats)]
        status = kinds_bench.main(["--records", "1000000", "--threads", "1", *common])
        return status or kinds_bench.main(["--cohort", "2780", "--records", str(args.kinds_cohort), *common])
    sizes = sorted(set(args.sizes + ([10_000_000] if args.ten_million else [])))
    if args.where:
        import where_bench

        return where_bench.main(["--size", str(sizes[-1]), "--repeats", str(args.repeats), "--data", str(args.data)])
    args.engine = args.engine or args.vcf
    thread_counts = [t.strip() for t in args.threads.split(",") if t.strip()]
    if any(t != "all" and not (t.isdigit() and int(t) >= 1) for t in thread_counts):
        parser.error("--threads: thread counts are whole numbers from 1, or 'all'")

    if hasattr(os, "sched_getaffinity"):
        ENGINE_CPUS.update(os.sched_getaffinity(0))
    if args.cpus != "all" and hasattr(os, "sched_setaffinity"):
        wanted = (least_busy_cpus(2) if args.cpus == "auto" else {int(c) for c in args.cpus.split(",")})
        wanted &= os.sched_getaffinity(0)
        if wanted:
            os.sched_setaffinity(0, wanted)  # the children inherit it
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []

    generate.generate_reference(args.data, args.seed)
    floor = build_floor()
    work = RESULTS / "work"
    work.mkdir(parents=True, exist_ok=True)
    # Versions from a child: the runner itself stays small and imports none of them.
    versions = json.loads(subprocess.run(
        [sys.executable, "-c", "import json, sys, numpy, pandas, mutcontextor; print(json.dumps(["
         "sys.version.split()[0], numpy.__version__, pandas.__version__, mutcontextor.__version__]))"],
        check=True, capture_output=True, text=True).stdout)
    with_command = args.engine and (args.command == "on" or (args.command == "auto" and command_uses_engine()))
    if args.engine and args.command == "auto" and not with_command:
        print("mutcontextor catalogue does not run on the engine yet: its row is left out (--command on runs it)",
              file=sys.stderr)

    results = []
    for size in sizes:
        generate.generate_variants(args.data, size, args.seed)
        with_baseline = size <= args.baseline_max
        module_out, baseline_out = work / f"module_{size}.tsv", work / f"baseline_{size}.tsv"
        print(f"{size:,} records: warm-up", file=sys.stderr)
        run_floor(floor, args.data, size, args.context)
        run_module(args.data, size, args.context, module_out)
        if with_baseline:
            run_baseline(args.data, size, args.context, baseline_out)
        engine = []
        if args.engine:
            with_vcf = args.vcf and size <= args.vcf_max
            if with_vcf:
                generate.generate_vcf(args.data, size, args.seed)
            engine = engine_programs(thread_counts, with_command, with_vcf)
        engine_out = {program.name: work / f"engine_{size}_{index}.tsv" for index, program in enumerate(engine)}
        for program in engine:
            run_engine(program, args.data, size, args.context, engine_out[program.name])
        runs: dict[str, list[dict]] = {name: [] for name in PROGRAMS + tuple(p.name for p in engine)}
        for repeat in range(args.repeats):
            print(f"{size:,} records: run {repeat + 1}/{args.repeats}", file=sys.stderr)
            runs["floor"].append(run_floor(floor, args.data, size, args.context))
            runs["module"].append(run_module(args.data, size, args.context, module_out))
            runs[LAZY].append(run_module(args.data, size, args.context, module_out, lazy_numpy=True))
            if with_baseline:
                runs["baseline"].append(run_baseline(args.data, size, args.context, baseline_out))
            for program in engine:
                runs[program.name].append(run_engine(program, args.data, size, args.context,
                                                     engine_out[program.name]))
        entry = {"size": size, **{name: best(runs[name]) for name in ("floor", "module", LAZY)}}
        if {entry[name]["records"] for name in ("floor", "module", LAZY)} != {size}:
            raise SystemExit(f"record counts differ: module {entry['module']['records']}, "
                             f"floor {entry['floor']['records']}, generated {size}")
        if with_baseline:
            entry["baseline"] = best(runs["baseline"])
            if not filecmp.cmp(module_out, baseline_out, shallow=False):
                raise SystemExit(f"module and baseline rows differ: {module_out} {baseline_out}")
            entry["rows_equal"] = True
        if engine:
            for program in engine:
                entry[program.name] = best(runs[program.name])
                if not program.command and entry[program.name]["records"] != size:
                    raise SystemExit(f"{program.name}: kept {entry[program.name]['records']} records, not {size}")
            check_engine_outputs(size, engine, engine_out, module_out)
            entry["engine_outputs_checked"] = True
            entry["programs"] = {p.name: {"mode": p.mode, "threads": p.threads, "layout": p.layout,
                                          "command": p.command} for p in engine}
        entry["order"] = [name for name in PROGRAMS + tuple(p.name for p in engine) if name in entry]
        for path in (module_out, baseline_out, *engine_out.values()):
            path.unlink(missing_ok=True)
        results.append(entry)

    report = {
        "when": datetime.datetime.now().isoformat(timespec="seconds"),
        "cpus": cpus, "engine_cpus": sorted(ENGINE_CPUS), "machine_cpus": os.cpu_count(), "context": args.context, "repeats": args.repeats,
        "python": versions[0], "numpy": versions[1], "pandas": versions[2], "mutcontextor": versions[3],
        "results": results,
    }
    if args.strace and shutil.which("strace"):
        report["syscalls_per_record"] = syscall_report(floor, args.data, sizes[0], args.context, work)
    text = table(results)
    header = (f"{report['when']}, CPUs {cpus} of {os.cpu_count()}, context {args.context}, best of {args.repeats} "
              f"after a warm-up pass, Python {report['python']}, NumPy {report['numpy']}, pandas {report['pandas']}")
    commit = subprocess.run(["git", "log", "-1", "--format=%h %cd", "--date=format:%H:%M"], cwd=HERE,
                            capture_output=True, text=True).stdout.strip()
    if commit:
        report["commit"] = commit
        header += f", repository at {commit}"
    if args.engine:
        header += (f"; the engine's runs on {len(ENGINE_CPUS)} CPUs, load average "
                   + " ".join(f"{x:.1f}" for x in os.getloadavg()) + " at the end")
    print(header)
    print()
    print(text)
    if "syscalls_per_record" in report:
        print()
        for program, counts in report["syscalls_per_record"].items():
            shown = ", ".join(f"{name} {per:.3f}" for name, per in counts.items() if per >= 0.0005)
            print(f"system calls per record at {sizes[0]:,}, {program}: {shown}")
    stamp = report["when"].replace(":", "")
    (RESULTS / f"run-{stamp}.json").write_text(json.dumps(report, indent=1))
    (RESULTS / f"run-{stamp}.md").write_text(header + "\n\n" + text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())

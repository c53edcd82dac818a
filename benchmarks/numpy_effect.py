"""The floor's own loop, run twice in one Python process, before and after an import.

    python benchmarks/numpy_effect.py [--size 100000] [--repeats 10]

The floor program (floor.cpp, built here as a shared library) is called through ctypes, so the
same native code makes the same system calls in both runs; between them the process imports
NumPy, or NumPy followed by a full garbage collection, or, as a control, a handful of
standard-library packages. The figure is the median over
the repeats of the second run's scan time over the first's. On the machine of benchmarks/README.md
NumPy's import slows the loop that follows it, which is the module's situation whenever its
caller imported NumPy just before the call.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
STEPS = {
    "numpy": "import numpy",
    "numpy, gc": "import numpy, gc; gc.collect()",
    "stdlib": "import json, email, http.client, asyncio, decimal, xml.etree.ElementTree, unittest, logging, "
              "multiprocessing, concurrent.futures, zipfile, tarfile, csv, statistics, fractions, dataclasses",
}


def child(step: str, library: str, floor_argv: list[str]) -> None:
    """Runs the floor, then the step, then the floor again; the floor prints one JSON line a run."""
    floor = ctypes.CDLL(library)
    arguments = [b"floor", *(a.encode() for a in floor_argv)]
    argv = (ctypes.c_char_p * len(arguments))(*arguments)
    floor.floor_main(len(arguments), argv)
    exec(STEPS[step], {})
    floor.floor_main(len(arguments), argv)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100_000)
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--child", choices=sorted(STEPS))
    parser.add_argument("--library", help="the floor's shared library (a child's option)")
    parser.add_argument("floor_argv", nargs="*")
    args = parser.parse_args(argv)
    if args.child:
        child(args.child, args.library, args.floor_argv)
        return 0

    sys.path.insert(0, str(HERE))
    import generate
    from run import CHILD_ENVIRONMENT, build_floor, floor_arguments, least_busy_cpus

    generate.generate_reference(generate.DEFAULT_DATA, generate.DEFAULT_SEED)
    generate.generate_variants(generate.DEFAULT_DATA, args.size, generate.DEFAULT_SEED)
    library = build_floor(shared_library=True)
    floor_argv = floor_arguments(generate.DEFAULT_DATA, args.size, 3)
    cpus = sorted(least_busy_cpus(2))
    ratios: dict[str, list[float]] = {step: [] for step in STEPS}
    for _ in range(args.repeats):
        for step in STEPS:
            command = ["taskset", "-c", ",".join(map(str, cpus)), sys.executable, __file__, "--child", step,
                       "--library", str(library), "--", *floor_argv]
            output = subprocess.run(command, check=True, capture_output=True, text=True,
                                    env=CHILD_ENVIRONMENT).stdout
            before, after = (json.loads(line)["scan_s"] for line in output.splitlines())
            ratios[step].append(after / before)
    print(f"{args.size:,} records, CPUs {cpus}, {args.repeats} processes a step: "
          "scan after the import / scan before it, median (range)")
    for step, values in ratios.items():
        print(f"  after {step:9}: {statistics.median(values):.3f} ({min(values):.3f} to {max(values):.3f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""What the module run and the pandas baseline share: their options, the one TSV writer, so that
both pay the same for their output ("key<TAB>label<LF>" per row, written in slices to keep
memory flat), and the peak resident set of the process."""

from __future__ import annotations

import argparse
from itertools import islice
from typing import Iterable

SLICE_ROWS = 65_536


def write_rows(path: str, keys: Iterable[str], labels: Iterable[str]) -> None:
    rows = map("\t".join, zip(keys, labels))
    with open(path, "w", encoding="utf-8", newline="") as handle:
        while True:
            part = list(islice(rows, SLICE_ROWS))
            if not part:
                break
            handle.write("\n".join(part))
            handle.write("\n")


def peak_rss_mb() -> float:
    """VmHWM of this process in MB (2^20 bytes): its peak resident set since it was exec'd.

    The parent's wait4/getrusage figure would not do: Linux carries the pre-exec resident set of
    the forked runner (NumPy and all) into the child's ru_maxrss."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def save_timings(timings: dict, path: str | None) -> None:
    """Adds the peak resident set to a child's timings and writes them as JSON to `path`, if any."""
    timings["peak_rss_mb"] = peak_rss_mb()
    if path:
        import json

        with open(path, "w") as handle:
            json.dump(timings, handle)


def child_arguments(description: str) -> argparse.ArgumentParser:
    """The options both benchmarked scripts take: --ref, --context, --out and --timings."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--ref", required=True)
    parser.add_argument("--context", type=int, default=3)
    parser.add_argument("--out", required=True)
    parser.add_argument("--timings")
    return parser

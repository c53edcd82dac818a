"""One run of the toolkit's engine through its Python API, as a user's script would make it.

    python benchmarks/engine_call.py --ref REF_DIR --context 3 --out OUT [--timings t.json]
        [--mode catalogue|annotate] [--threads N|all] VARIANTS...

`catalogue` calls engine.catalogue and writes the matrix to OUT (catalogue.write_matrix);
`annotate` calls engine.annotate and writes its key and label columns to OUT as "key<TAB>label"
rows, with the same writer as the module and baseline scripts (common.py), so that the runner can
compare the three outputs byte for byte. The timings file gets CLOCK_MONOTONIC stamps (comparable
with the parent's) of the script start, the end of the imports, the start and end of the call and
the end of the write, the engine's progress counters as it reported them (for `annotate` also the end of making the two columns as object arrays of
str, as the module returns them), the engine's own count of kept variants, and the peak resident set.
"""

from __future__ import annotations

import time

_START = time.monotonic_ns()

import sys  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    from common import child_arguments, save_timings, write_rows

    parser = child_arguments(__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=("catalogue", "annotate"), default="catalogue")
    parser.add_argument("--threads", default="all", help="a thread count, or 'all' for the engine's default")
    parser.add_argument("variant_files", nargs="+")
    args = parser.parse_args(argv)
    threads = None if args.threads == "all" else int(args.threads)

    from mutcontextor_tools import engine
    from mutcontextor_tools.catalogue import write_matrix
    from mutcontextor_tools.machine import available_cpus

    # The engine reports its counters to the progress display about every 100 ms; recording them
    # instead lets the runner split the call into reading and scanning (see run.py).
    samples: list[tuple[int, int, int, int]] = []
    progress = hasattr(engine, "_ProgressBar")
    if progress:
        class Recorder:
            def __init__(self, total_bytes: int) -> None:
                pass

            def __call__(self, bytes_read: int, scanned: int, total: int) -> None:
                samples.append((time.monotonic_ns(), bytes_read, scanned, total))

            def close(self) -> None:
                pass

        engine._ProgressBar = Recorder  # type: ignore[attr-defined, misc]

    stamps: dict[str, object] = {"start": _START, "imported": time.monotonic_ns(),
                                 "threads": threads or available_cpus()}
    stamps["call_start"] = time.monotonic_ns()
    if args.mode == "catalogue":
        catalogue = engine.catalogue(args.variant_files, args.ref, args.context, threads=threads, progress=progress)
        stamps["call_end"] = time.monotonic_ns()
        with open(args.out, "wb") as output:
            write_matrix(catalogue, output)
        stamps["rows"] = catalogue.summary.kept  # type: ignore[attr-defined]
    else:
        annotation = engine.annotate(args.variant_files, args.ref, args.context, threads=threads, progress=progress)
        stamps["call_end"] = time.monotonic_ns()
        keys, labels = annotation.column("sample"), annotation.column("context")
        stamps["columns_end"] = time.monotonic_ns()
        write_rows(args.out, keys, labels)
        stamps["rows"] = len(annotation)
    stamps["write_end"] = time.monotonic_ns()
    stamps["progress"] = samples
    save_timings(stamps, args.timings)
    return 0


if __name__ == "__main__":
    sys.exit(main())

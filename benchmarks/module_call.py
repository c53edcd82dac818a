"""One module run, as a user's script would make it: import, call parse_vcf_files, write the rows.

    python benchmarks/module_call.py --ref REF_DIR --context 3 --out rows.tsv [--timings t.json] VCF...

The timings file gets CLOCK_MONOTONIC stamps (time.monotonic_ns, comparable with the parent's)
of the script start, the end of the imports, and the start and end of the call and of the write.
NumPy is imported before the call, as by any caller that uses the result array; --lazy-numpy
leaves it to the call's first conversion instead.
"""

from __future__ import annotations

import time

_START = time.monotonic_ns()

import sys  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    from common import child_arguments, save_timings, write_rows

    parser = child_arguments(__doc__.splitlines()[0])
    parser.add_argument("--lazy-numpy", action="store_true")
    parser.add_argument("vcf_files", nargs="*")
    args = parser.parse_args(argv)

    if not args.lazy_numpy:
        import numpy  # noqa: F401
    import mutcontextor

    stamps = {"start": _START, "imported": time.monotonic_ns()}
    stamps["call_start"] = time.monotonic_ns()
    rows = mutcontextor.parse_vcf_files(args.vcf_files, args.ref, args.context)
    stamps["call_end"] = time.monotonic_ns()
    if rows.size:
        write_rows(args.out, rows[:, 0], rows[:, 1])
    else:
        write_rows(args.out, [], [])
    stamps["write_end"] = time.monotonic_ns()
    stamps["rows"] = int(rows.shape[0])
    save_timings(stamps, args.timings)
    return 0


if __name__ == "__main__":
    sys.exit(main())

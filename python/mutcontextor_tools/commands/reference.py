"""Write DIR/BUILD/NAME.txt, one byte per base, for every sequence of the FASTA files (plain or
gzip-compressed). NAME is the first word of the header line.

`--manifest-only DIR` writes the manifest of every build folder of an existing reference instead.
"""

from __future__ import annotations

import argparse
import os

from ..errors import ToolError, UsageError
from ..machine import one_blas_thread
from ..words import counted
from .common import note

HELP = "build a reference directory from FASTA files"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("fasta", nargs="*", metavar="FASTA", help="FASTA files, plain or gzip-compressed")
    parser.add_argument("--build", help="the build's folder name, such as GRCh38")
    parser.add_argument("--out", metavar="DIR", help="the reference directory")
    parser.add_argument("--strip-chr", action="store_true", help="drop a leading 'chr' from the names")
    parser.add_argument("--manifest-only", metavar="DIR",
                        help="only write the manifest of every build folder of the existing reference DIR")


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    if arguments.manifest_only is not None:
        if arguments.fasta or arguments.build or arguments.out:
            raise ToolError("--manifest-only DIR takes no FASTA files, --build or --out")
        from ..manifest import add_manifests

        folders = add_manifests(arguments.manifest_only)
        note(f"wrote the manifest of {counted(len(folders), 'build folder')}: {', '.join(folders)}")
        return 0
    missing = [name for name, given in (("FASTA", bool(arguments.fasta)), ("--build", arguments.build is not None),
                                        ("--out", arguments.out is not None)) if not given]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)}")
    from ..reference import build_reference

    summary = build_reference(arguments.fasta, arguments.build, arguments.out, arguments.strip_chr)
    bases = sum(size for _, size in summary.chromosomes)
    note(f"wrote {counted(len(summary.chromosomes), 'chromosome')} ({counted(bases, 'base')}) to "
         f"{os.path.join(arguments.out, arguments.build)}")
    return 0

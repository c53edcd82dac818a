"""Trinucleotide counts of a genome or of a region set: the mutational opportunity.

The counting is `opportunity.count_trinucleotides`; this module is the command around it.
"""

from __future__ import annotations

import argparse

from ..machine import one_blas_thread
from ..outputs import STANDARD_OUTPUT, refuse_overwriting

HELP = "count the trinucleotides of a genome or of regions"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--reference", required=True, metavar="DIR", help="the reference directory")
    parser.add_argument("--build", required=True, metavar="B", help="the build in it, such as GRCh38")
    parser.add_argument("--regions", metavar="BED", help="count only these regions (BED, plain or gzip)")
    parser.add_argument("--output", metavar="FILE", help="write to FILE instead of standard output")


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    from ..opportunity import count_trinucleotides, write_opportunity

    refuse_overwriting([arguments.regions] if arguments.regions is not None else [], [("--output", arguments.output)])
    counts = count_trinucleotides(arguments.reference, arguments.build, arguments.regions)
    write_opportunity(STANDARD_OUTPUT if arguments.output is None else arguments.output, counts)
    return 0

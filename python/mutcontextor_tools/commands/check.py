"""Count what a run keeps and leaves out, per format and reason, compare every reference allele with the
reference, and point at build or naming mismatches. Exits with 1 when a run would keep nothing or a
problem changes results.

The paragraph on the input formats (`common.INPUT_FORMATS_HELP`) follows it in the command's help.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

from ..machine import one_blas_thread
from .strand_options import add_strand_options, stranding
from .common import (INPUT_FORMATS_HELP, add_variant_options, check_variant_inputs, input_options, max_mismatch,
                     refuse_closed_standard_output)

HELP = "report what a run will make of the variant files"
DESCRIPTION_TAIL = INPUT_FORMATS_HELP


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    add_strand_options(parser, catalogue=False)
    parser.add_argument("--kinds", default="sbs", metavar="KINDS",
                        help="the catalogues the run counts, as sbs,dbs,id (default sbs): each kind beside SBS "
                        "gets a line of what it would count and leave out")
    parser.add_argument("--doublets", choices=("pair", "separate"), default="pair",
                        help="as catalogue's: adjacent substitutions of a sample as one doublet, or two SBS")


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    from ..check import run_check

    refuse_closed_standard_output()
    check_variant_inputs(arguments, opened_next=True)
    lines: list[str] = []
    # The kinds and strand go to run_check only when asked for: a plain check calls it as it always has.
    kinds = [kind.strip() for kind in arguments.kinds.split(",") if kind.strip()]
    asked: dict[str, Any] = {} if kinds == ["sbs"] else {"kinds": kinds, "doublets": arguments.doublets}
    strand = stranding(arguments)
    if strand is not None:
        asked["strand"] = strand
    status = run_check(arguments.variants, arguments.reference, arguments.context, lines.append,
                       options=input_options(arguments), threads=arguments.threads, strict=arguments.strict,
                       max_mismatch=max_mismatch(arguments), keep_duplicates=arguments.keep_duplicates,
                       **asked)
    # Written at once, so that a standard output that cannot take it fails as one error.
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()
    return status

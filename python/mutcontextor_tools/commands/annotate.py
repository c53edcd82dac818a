"""Write a table of the kept variants, one line each after a header line: sample, chromosome and 1-based
position, reference and alternate allele as read, and the context label on the pyrimidine strand. With
--kinds sbs,dbs,id, doublets and indels have rows too, classed as catalogue classes them: a column
"kind" (SBS, DBS or ID) follows, and a doublet's or an indel's context is its DBS-78 or ID-83 class.

The paragraph on the input formats (`common.INPUT_FORMATS_HELP`) follows it in the command's help.
"""

from __future__ import annotations

import argparse

from ..machine import one_blas_thread
from ..outputs import STANDARD_OUTPUT, OutputFiles, refuse_overwriting
from .strand_options import add_strand_options, strand_inputs, stranding
from .common import (INPUT_FORMATS_HELP, add_cluster_options, add_variant_options, check_variant_inputs, note,
                     nothing_kept, refuse_closed_standard_output, variant_annotation)

HELP = "write the context label of every substitution"
DESCRIPTION_TAIL = INPUT_FORMATS_HELP


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    parser.add_argument("--output", metavar="FILE", help="write to FILE instead of standard output")
    parser.add_argument("--kinds", metavar="KINDS",
                        help="the kinds to write rows of, as sbs,dbs,id, and a column 'kind' (default: "
                        "substitutions alone, without the column)")
    parser.add_argument("--doublets", choices=("pair", "separate"), default="pair",
                        help="with --kinds, as catalogue's: adjacent substitutions of a sample as one doublet "
                        "(one row), or two SBS")
    add_strand_options(parser, catalogue=False)
    add_cluster_options(parser)


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    if arguments.output is None or arguments.output == STANDARD_OUTPUT:
        refuse_closed_standard_output("--output")
    identities = check_variant_inputs(arguments, opened_next=True)
    refuse_overwriting(arguments.variants + strand_inputs(arguments), [("--output", arguments.output)], identities)
    target = STANDARD_OUTPUT if arguments.output is None else arguments.output
    strand = stranding(arguments)
    kinds = None if arguments.kinds is None else [kind.strip() for kind in arguments.kinds.split(",") if kind.strip()]
    with OutputFiles() as outputs:
        output = outputs.open_binary(target)  # an output that cannot be written fails before the work
        # Nothing goes out before every row is in: a failure leaves the output empty.
        annotation = variant_annotation(arguments, kinds)
        if len(annotation) == 0 and not arguments.allow_empty:
            raise nothing_kept(arguments, annotation.summary)
        if strand is not None:
            import numpy as np

            annotation.add_strand(strand.result())
            assert annotation.strand_codes is not None
            found = np.bincount(annotation.strand_codes, minlength=4)
            annotation.summary.notes.extend(strand.result().counted_notes(int(found[2]), int(found[3]))[1:])
        annotation.write_tsv(output)
        outputs.commit()
    note(annotation.summary.line())
    return 0

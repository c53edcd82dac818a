"""Test each sample's stranded catalogue for strand bias: per substitution type, the counts on the
two strands (T and U, or L and R), their log2 ratio, a two-sided binomial p-value and the
Benjamini-Hochberg q-value over the whole table.

The catalogue is one made by 'mutcontextor catalogue --strand' (rows T:A[C>A]A, U:A[C>A]A, ...);
MutationalPatterns' stranded matrices (rows A[C>A]A-transcribed, ...) are read too.
"""

from __future__ import annotations

import argparse

from ..outputs import OutputFiles, refuse_overwriting
from ..paths import check_input_file

HELP = "test a stranded catalogue for strand bias"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("catalogue", metavar="CATALOGUE", help="a stranded catalogue (TSV)")
    parser.add_argument("--output", required=True, metavar="BIAS", help="the table of tests (TSV)")
    parser.add_argument("--plot", metavar="FILE", help="draw the counts per strand and their significance as PNG, "
                        "PDF or SVG, as the extension says (needs matplotlib; six samples a page)")


def main(arguments: argparse.Namespace) -> int:
    from ..signatures import read_catalogue
    from ..strand_bias import strand_bias

    if arguments.plot is not None:
        from ..plot import plot_format, require_matplotlib

        plot_format(arguments.plot)
        require_matplotlib()
    check_input_file(arguments.catalogue)
    refuse_overwriting([arguments.catalogue], [("--output", arguments.output), ("--plot", arguments.plot)])
    bias = strand_bias(read_catalogue(arguments.catalogue))
    with OutputFiles() as outputs:
        bias.write_tsv(outputs.open_binary(arguments.output))
        if arguments.plot is not None:
            from ..strand_bias_plot import plot_strand_bias

            plot_strand_bias(bias, arguments.plot, outputs)
        outputs.commit()
    return 0

"""Write a tab-separated matrix: one line per mutation class (in the row order of the COSMIC signature
tables), one column per key.

The paragraph on the input formats (`common.INPUT_FORMATS_HELP`) follows it in the command's help.
With --plot the 96-class spectrum (6-class with --context 1) is drawn too; matplotlib is imported in the background meanwhile.
"""

from __future__ import annotations

import argparse

from ..errors import ToolError
from ..machine import one_blas_thread
from ..outputs import STANDARD_OUTPUT, OutputFiles, refuse_overwriting
from ..words import counted
from .common import (INPUT_FORMATS_HELP, add_cluster_options, add_variant_options, check_variant_inputs, note,
                     nothing_kept, refuse_closed_standard_output, variant_catalogue)

HELP = "count the labels per sample into a class matrix"
DESCRIPTION_TAIL = INPUT_FORMATS_HELP


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    parser.add_argument("--output", required=True, metavar="MATRIX", help="the matrix file (TSV)")
    drawing = parser.add_argument_group("the spectrum picture")
    drawing.add_argument("--plot", metavar="FILE", help="draw the 96-class spectrum (6-class with --context 1) as PNG, "
                         "PDF or SVG, as the extension says (needs matplotlib; 6 keys a page: a PDF holds every "
                         "page, PNG and SVG pages go to FILE, STEM-2.EXT, ...)")
    drawing.add_argument("--plot-total", action="store_true", help="draw one spectrum of all keys together")
    drawing.add_argument("--plot-scale", choices=("counts", "percent"), default="counts",
                         help="the y axis: counts (default) or each class's percentage of its spectrum")
    add_cluster_options(parser)


def _check_plot_options(arguments: argparse.Namespace) -> None:
    from ..catalogue import mutation_classes

    drawing = arguments.plot is not None
    if arguments.plot_total and not drawing:
        raise ToolError("--plot-total needs --plot FILE")
    if arguments.plot_scale != "counts" and not drawing:
        raise ToolError("--plot-scale needs --plot FILE")
    classes = mutation_classes(arguments.context)  # a context too wide for a catalogue fails here
    if not drawing:
        return
    from ..plot import plot_format, require_matplotlib, require_spectrum_classes

    plot_format(arguments.plot)
    # A wrong context is wrong with or without matplotlib: say so first.
    require_spectrum_classes(len(classes), arguments.context)
    require_matplotlib()


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    from ..catalogue import UNCLASSED_CAUSES, write_matrix

    if arguments.output == STANDARD_OUTPUT:
        refuse_closed_standard_output()
    _check_plot_options(arguments)
    check_variant_inputs(arguments)
    refuse_overwriting(arguments.variants, [("--output", arguments.output), ("--plot", arguments.plot)])
    written = None
    loading = None
    if arguments.plot is not None:
        from ..plot import load_in_background

        loading = load_in_background()
    try:
        with OutputFiles() as outputs:
            output = outputs.open_binary(arguments.output)
            catalogue = variant_catalogue(arguments)
            if catalogue.total == 0 and not arguments.allow_empty:
                raise nothing_kept(arguments, catalogue.summary)
            write_matrix(catalogue, output)
            if arguments.plot is not None:
                from ..plot import plot_catalogue

                from ..plot import page_count, pages_note

                files = plot_catalogue(catalogue, arguments.plot, arguments.plot_total, outputs,
                                       arguments.plot_scale)
                written = pages_note(files, page_count(catalogue, arguments.plot_total))
            outputs.commit()
    finally:
        if loading is not None:
            loading.join()  # an import is not left half done when the process ends
    if catalogue.left_out:
        note(f"left out {catalogue.left_out:,} of {counted(catalogue.total, 'substitution')} whose label is not "
              f"one of the {len(catalogue.classes):,} classes ({UNCLASSED_CAUSES})")
    if catalogue.summary is not None:
        note(catalogue.summary.line())
    if written is not None:
        note(written)
    return 0

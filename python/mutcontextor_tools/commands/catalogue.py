"""Write a tab-separated matrix: one line per mutation class (in the row order of the COSMIC signature
tables), one column per key.

The paragraph on the input formats (`common.INPUT_FORMATS_HELP`) follows it in the command's help.
With --plot the 96-class spectrum (6-class with --context 1) is drawn too; matplotlib is imported in the background meanwhile.
"""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING

from ..errors import ToolError
from ..machine import one_blas_thread
from ..outputs import STANDARD_OUTPUT, OutputFiles, refuse_overwriting
from ..words import counted
from .common import (INPUT_FORMATS_HELP, add_cluster_options, add_variant_options, check_variant_inputs, note,
                     nothing_kept, refuse_closed_standard_output, variant_annotation, variant_catalogue)
from .strand_options import add_strand_options, strand_inputs, stranding

if TYPE_CHECKING:
    from ..catalogue import Catalogue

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
    add_strand_options(parser, catalogue=True)
    parser.add_argument("--clustered", metavar="MATRIX", help="write the catalogue of the substitutions in kataegis "
                        "foci (as 'mutcontextor clusters' finds them) to MATRIX; --output then counts the others")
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


def _split_catalogue(arguments: argparse.Namespace) -> tuple[Catalogue, Catalogue]:
    """The catalogues of the substitutions outside and inside kataegis foci (--clustered)."""
    import numpy as np

    from ..clusters import find_clusters, split_catalogues
    from ..genes import annotation_states

    annotation = variant_annotation(arguments)
    clusters = find_clusters(annotation)
    inside = clusters.in_foci()
    strand = arguments.stranding.result() if arguments.stranding is not None else None
    dispersed, clustered = split_catalogues(annotation, inside, arguments.context, strand)
    if strand is not None:
        found = np.bincount(annotation_states(annotation, strand.intervals), minlength=4)
        annotation.summary.notes.extend(strand.counted_notes(int(found[2]), int(found[3])))
    annotation.summary.notes.append(f"{counted(int(inside.sum()), 'substitution')} in "
                                    f"{counted(len(clusters.firsts), 'focus', 'foci')} counted in --clustered")
    return dispersed, clustered


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    from ..catalogue import UNCLASSED_CAUSES, write_matrix

    if arguments.output == STANDARD_OUTPUT:
        refuse_closed_standard_output()
    _check_plot_options(arguments)
    check_variant_inputs(arguments)
    refuse_overwriting(arguments.variants + strand_inputs(arguments),
                       [("--output", arguments.output), ("--plot", arguments.plot), ("--clustered", arguments.clustered)])
    arguments.stranding = stranding(arguments)
    written = None
    loading = None
    if arguments.plot is not None:
        from ..plot import load_in_background

        loading = load_in_background()
    try:
        with OutputFiles() as outputs:
            output = outputs.open_binary(arguments.output)
            clustered = outputs.open_binary(arguments.clustered) if arguments.clustered is not None else None
            if clustered is None:
                catalogue = variant_catalogue(arguments)
            else:
                catalogue, inside = _split_catalogue(arguments)
                write_matrix(inside, clustered)
            if catalogue.total == 0 and not arguments.allow_empty:
                raise nothing_kept(arguments, catalogue.summary)
            write_matrix(catalogue, output)
            if arguments.plot is not None:
                from ..catalogue import without_strand
                from ..plot import page_count, pages_note, plot_catalogue

                drawn = without_strand(catalogue)
                files = plot_catalogue(drawn, arguments.plot, arguments.plot_total, outputs,
                                       arguments.plot_scale)
                written = pages_note(files, page_count(drawn, arguments.plot_total))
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

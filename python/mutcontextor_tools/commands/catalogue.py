"""Write a tab-separated matrix: one line per mutation class (in the row order of the COSMIC signature
tables), one column per key. With --dbs and --indels the DBS-78 and ID-83 matrices come from the same
pass.

The paragraph on the input formats (`common.INPUT_FORMATS_HELP`) follows it in the command's help.
With --plot the 96-class spectrum (6-class with --context 1) is drawn too; matplotlib is imported in the background meanwhile.
The DBS and ID spectra go to STEM.dbs.EXT and STEM.id.EXT.
"""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING

from ..errors import ToolError, UsageError
from ..machine import one_blas_thread
from ..outputs import STANDARD_OUTPUT, OutputFiles, refuse_overwriting
from ..words import counted
from .common import (INPUT_FORMATS_HELP, add_cluster_options, add_variant_options, check_variant_inputs, note,
                     nothing_kept, on_cluster, refuse_closed_standard_output, variant_annotation,
                     variant_catalogue, variant_kind_catalogues)
from .strand_options import add_strand_options, strand_inputs, stranding

if TYPE_CHECKING:
    from ..catalogue import Catalogue

HELP = "count the labels per sample into a class matrix"
DESCRIPTION_TAIL = INPUT_FORMATS_HELP


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    parser.add_argument("--output", metavar="MATRIX", help="the SBS matrix file (TSV)")
    kinds = parser.add_argument_group("doublets and indels (counted in the same pass; give at least one matrix)")
    kinds.add_argument("--dbs", metavar="MATRIX", help="the DBS-78 matrix of doublet base substitutions (TSV)")
    kinds.add_argument("--indels", metavar="MATRIX", help="the ID-83 matrix of small insertions and deletions (TSV)")
    kinds.add_argument("--doublets", choices=("pair", "separate"), default="pair",
                       help="two substitutions of one sample on adjacent positions: one doublet (pair, the "
                       "default; with --dbs) or two SBS (separate)")
    drawing = parser.add_argument_group("the spectrum picture")
    drawing.add_argument("--plot", metavar="FILE", help="draw the 96-class spectrum (6-class with --context 1) as PNG, "
                         "PDF or SVG, as the extension says (needs matplotlib; 6 keys a page: a PDF holds every "
                         "page, PNG and SVG pages go to FILE, STEM-2.EXT, ...); the DBS and ID spectra go to "
                         "STEM.dbs.EXT and STEM.id.EXT")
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


def _refuse_page_clashes(arguments: argparse.Namespace) -> None:
    """Refuses an input or --output named as a later page of --plot would be (STEM-2.EXT, ...): the
    page would replace it, and how many pages there are is known only after the run."""
    from ..plot import page_number

    named = [("--output", arguments.output), *([("--clustered", arguments.clustered)] if arguments.clustered else []),
             *(("the input", path) for path in arguments.variants)]
    for what, path in named:
        page = page_number(arguments.plot, path)
        if page is not None:
            raise ToolError(f"{what} {path} has the name of page {page} of --plot {arguments.plot}, which would "
                            "replace it when there are that many keys: give another name")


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


def _kind_outputs(arguments: argparse.Namespace) -> list[tuple[str, str, str]]:
    """(kind, option, path) of each matrix asked for; at least one."""
    asked = [(kind, option, path) for kind, option, path in
             (("sbs", "--output", arguments.output), ("dbs", "--dbs", arguments.dbs), ("id", "--indels", arguments.indels))
             if path is not None]
    if not asked:
        raise UsageError("give at least one matrix: --output (SBS), --dbs or --indels")
    if sum(path == STANDARD_OUTPUT for _, _, path in asked) > 1:
        raise UsageError("only one matrix can go to standard output ('-')")
    return asked


def _kind_catalogues(arguments: argparse.Namespace, asked: list[tuple[str, str, str]]) -> int:
    """With --dbs or --indels: every matrix asked for from one pass of the engine."""
    from ..catalogue import write_matrix

    if any(path == STANDARD_OUTPUT for _, _, path in asked):
        refuse_closed_standard_output()
    kinds = [kind for kind, _, _ in asked]
    if "sbs" in kinds:
        _check_plot_options(arguments)
    elif arguments.plot is None and (arguments.plot_total or arguments.plot_scale != "counts"):
        raise ToolError("--plot-total and --plot-scale need --plot FILE")
    elif arguments.plot is not None:
        from ..plot import plot_format, require_matplotlib

        plot_format(arguments.plot)
        require_matplotlib()
    if arguments.clustered is not None:
        raise UsageError("--clustered splits the SBS matrix alone: give it without --dbs and --indels")
    identities = check_variant_inputs(arguments, opened_next=True)
    plots = [] if arguments.plot is None else [("--plot", arguments.plot)]
    refuse_overwriting(arguments.variants + strand_inputs(arguments),
                       [(option, path) for _, option, path in asked] + plots, identities)
    arguments.stranding = stranding(arguments)
    pages: list[str] = []
    with OutputFiles() as outputs:
        streams = {kind: outputs.open_binary(path) for kind, _, path in asked}
        made = variant_kind_catalogues(arguments, kinds)
        if sum(catalogue.total for catalogue in made.values()) == 0 and not arguments.allow_empty:
            raise nothing_kept(arguments, next(iter(made.values())).summary)
        for kind, catalogue in made.items():
            write_matrix(catalogue, streams[kind])
        if arguments.plot is not None:
            from ..kind_plot import plot_kind_catalogue
            from ..plot import plot_catalogue

            for kind, catalogue in made.items():
                if kind == "sbs":
                    pages += plot_catalogue(catalogue, arguments.plot, arguments.plot_total, outputs,
                                            arguments.plot_scale)
                else:
                    pages += plot_kind_catalogue(catalogue, kind, arguments.plot, arguments.plot_total, outputs,
                                                 arguments.plot_scale)
        outputs.commit()
    for kind, catalogue in made.items():
        if kind != "sbs":
            note(f"{kind.upper()}: {counted(int(catalogue.counts.sum()), 'doublet' if kind == 'dbs' else 'indel')}")
    summary = next(iter(made.values())).summary
    if summary is not None:
        note(summary.line())
    if arguments.plot is not None:
        note(f"wrote {counted(len(pages), 'plot page')}: {', '.join(pages)}")
    return 0


def main(arguments: argparse.Namespace) -> int:
    one_blas_thread()  # before NumPy is imported: this command does no linear algebra
    asked = _kind_outputs(arguments)
    if asked != [("sbs", "--output", arguments.output)]:
        return _kind_catalogues(arguments, asked)
    from ..catalogue import UNCLASSED_CAUSES, write_matrix

    if arguments.output == STANDARD_OUTPUT:
        refuse_closed_standard_output()
    _check_plot_options(arguments)
    identities = check_variant_inputs(arguments, opened_next=True)
    refuse_overwriting(arguments.variants + strand_inputs(arguments),
                       [("--output", arguments.output), ("--plot", arguments.plot), ("--clustered", arguments.clustered)],
                       identities)
    if arguments.plot is not None:
        _refuse_page_clashes(arguments)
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

"""Find kataegis foci: runs of at least six substitutions of a sample whose mean inter-mutation
distance is at most 1,000 bp (maftools' rule), and draw rainfall plots.

Per sample and chromosome the substitutions are taken in position order; a focus starts at the
first substitution from which --min-mutations consecutive ones have a mean distance of at most
--max-mean-distance, and is extended while the whole run still does. FOCI.tsv has one line per
focus: sample, chromosome, start, end, mutations, mean distance, the counts of the six
substitution types and the share of C>T and C>G at TpCpW (the APOBEC motif).
"""

from __future__ import annotations

import argparse

from ..outputs import OutputFiles, refuse_overwriting
from ..words import counted
from .common import (add_cluster_options, add_variant_options, check_variant_inputs, note, nothing_kept,
                     variant_sites, whole_number)

HELP = "find kataegis foci and draw rainfall plots"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    parser.add_argument("--output", required=True, metavar="FOCI", help="the table of foci (TSV)")
    parser.add_argument("--plot", metavar="FILE", help="draw one rainfall plot per sample as PNG, PDF or SVG, as "
                        "the extension says (needs matplotlib; more than 6 samples go on pages FILE, STEM-2.EXT, ...)")
    parser.add_argument("--min-mutations", type=whole_number("number of mutations", 2), default=6, metavar="N",
                        help="the fewest substitutions of a focus (default 6)")
    parser.add_argument("--max-mean-distance", type=whole_number("distance", 0), default=1000, metavar="BP",
                        help="the largest mean inter-mutation distance of a focus, in bp (default 1000)")
    add_cluster_options(parser)


def main(arguments: argparse.Namespace) -> int:
    from ..clusters import find_clusters

    if arguments.plot is not None:
        from ..plot import plot_format, require_matplotlib

        plot_format(arguments.plot)
        require_matplotlib()
    identities = check_variant_inputs(arguments, opened_next=True)
    refuse_overwriting(arguments.variants, [("--output", arguments.output), ("--plot", arguments.plot)], identities)
    pages: list[str] = []
    with OutputFiles() as outputs:
        output = outputs.open_binary(arguments.output)
        annotation = variant_sites(arguments)
        if len(annotation) == 0 and not arguments.allow_empty:
            raise nothing_kept(arguments, annotation.summary)
        clusters = find_clusters(annotation, arguments.min_mutations, arguments.max_mean_distance)
        clusters.write_tsv(output)
        if arguments.plot is not None:
            from ..rainfall import plot_rainfall

            pages = plot_rainfall(clusters, arguments.reference, arguments.plot, outputs)
        outputs.commit()
    inside = int((clusters.lasts - clusters.firsts + 1).sum())
    note(f"found {counted(len(clusters.firsts), 'focus', 'foci')} of {counted(inside, 'substitution')} in "
          f"{counted(len(set(annotation.key_codes[clusters.order[clusters.firsts]].tolist())), 'sample')}")
    note(annotation.summary.line())
    if pages:
        from ..plot import PANELS_PER_PAGE, pages_note

        written = pages_note(pages, max(1, -(-len(annotation.keys) // PANELS_PER_PAGE)))
        if written is not None:
            note(written)
    return 0

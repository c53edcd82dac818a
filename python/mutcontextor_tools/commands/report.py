"""`mutcontextor report`: from variant files to one page a person reads.

Counts the SBS, DBS and ID catalogues of the variant files in one engine run, fits the signature
tables given to them, and writes one self-contained HTML page (no network needed to view it): the
run, the burden per sample, the spectra, the exposures sortable by any signature, the fit quality
worst first, doublets and indels, strand bias with --genes, kataegis foci with --clusters, and how
the page was made. With --tables DIR every table the page shows is also written there, in the
layouts of `catalogue`, `fit`, `strand-bias` and `clusters`.
"""

from __future__ import annotations

import argparse
import os
import platform
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import TYPE_CHECKING

from ..errors import ToolError
from ..outputs import OutputFiles, refuse_overwriting
from ..paths import check_input_file
from .common import (add_cluster_options, add_variant_options, check_variant_inputs, note, variant_annotation,
                     variant_kind_catalogues)
from .strand_options import strand_inputs, stranding

if TYPE_CHECKING:
    import numpy as np

    from ..catalogue import Catalogue
    from ..fitting import FitSummary
    from ..report_page import FitView, TableView
    from ..strand_bias import StrandBias
    from ..summary import RunSummary

HELP = "write one HTML page of a cohort's catalogues and signature fits"

# The page's name of each catalogue kind, and the option of the signature table fitted to it.
KIND_NAMES = {"sbs": "SBS96", "dbs": "DBS78", "id": "ID83"}
SIGNATURE_OPTIONS = {"sbs": "signatures", "dbs": "dbs_signatures", "id": "id_signatures"}

# The file names of --tables DIR: the layouts of catalogue, fit, strand-bias and clusters.
CATALOGUE_TABLE = "{kind}.catalogue.tsv"
EXPOSURES_TABLE = "{kind}.exposures.tsv"
FIT_SUMMARY_TABLE = "{kind}.fit-summary.tsv"
STRANDED_TABLE = "SBS192.catalogue.tsv"
STRAND_BIAS_TABLE = "strand-bias.tsv"
FOCI_TABLE = "foci.tsv"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    parser.add_argument("--signatures", required=True, metavar="TABLE",
                        help="the SBS signature table to fit (COSMIC's layout, or the Type/Subtype one)")
    parser.add_argument("--dbs-signatures", metavar="TABLE", help="a DBS-78 signature table to fit to the doublets")
    parser.add_argument("--id-signatures", metavar="TABLE", help="an ID-83 signature table to fit to the indels")
    parser.add_argument("--doublets", choices=("pair", "separate"), default="pair",
                        help="adjacent substitutions of a sample as one doublet (default), or as two SBS")
    parser.add_argument("--genes", metavar="FILE", help="genes (GTF, GFF3 or BED6): adds the transcriptional "
                        "strand bias of each sample")
    parser.add_argument("--clusters", action="store_true", help="adds the kataegis foci of each sample (a second "
                        "pass over the variant files)")
    parser.add_argument("--output", required=True, metavar="PAGE", help="the HTML page to write")
    parser.add_argument("--tables", metavar="DIR",
                        help="also write every table the page shows into DIR (made when missing)")
    parser.add_argument("--title", default="Mutational signatures", help="the page's title")
    parser.set_defaults(replication=None)  # the strand options' other file, which a report does not take
    add_cluster_options(parser)


def _run_table(summary: RunSummary | None) -> TableView:
    from ..report_page import TableView
    from ..summary import REASON_TEXTS, SCAN_SKIPS

    columns = ["File", "Format", "Lines", "Kept", "Left out", "Skipped"]
    if summary is None:
        return TableView("run-files", "Files", columns, [])
    rows = []
    for index, path in enumerate(summary.paths):
        left_out = [f"{summary.count(reason, index):,} {REASON_TEXTS[reason]}" for reason in REASON_TEXTS
                    if reason not in ("kept", "header", *SCAN_SKIPS) and summary.count(reason, index)]
        skipped = [f"{summary.count(reason, index):,} {REASON_TEXTS[reason]}" for reason in SCAN_SKIPS
                   if summary.count(reason, index)]
        rows.append([path, summary.formats[index], f"{summary.statistic('lines', index):,}",
                     f"{summary.count('kept', index):,}", "; ".join(left_out) or "none", "; ".join(skipped) or "none"])
    return TableView("run-files", "Files", columns, rows)


@dataclass
class _Fit:
    view: FitView
    signatures: list[str]
    exposures: np.ndarray
    quality: FitSummary


def _fit(catalogue: Catalogue, path: str, kind: str) -> _Fit:
    """The sparse fit of a catalogue with the signature table at `path`, as `fit` makes it."""
    import numpy as np

    from ..fitting import (RESIDUAL_LEVEL, RESIDUAL_SEED, fit_catalogue, residual_p_values, sparse_thresholds,
                           summarise)
    from ..report_page import FitView
    from ..signatures import ClassTable, match_classes, normalised, read_signatures

    table, warnings = read_signatures(path)
    for warning in warnings:
        note(f"warning: {warning}")
    counts = catalogue.counts.astype(np.float64)
    signatures = normalised(match_classes(ClassTable("the catalogue", catalogue.classes, catalogue.keys, counts),
                                          table))
    exposures = fit_catalogue(signatures, counts, "sparse", sparse_thresholds(signatures, counts))
    quality = summarise(signatures, counts, exposures)
    quality.residual_p = residual_p_values(signatures, counts, exposures, RESIDUAL_SEED)
    flagged = (quality.residual_p < RESIDUAL_LEVEL).tolist()
    return _Fit(FitView(kind, table.columns, catalogue.keys, exposures, quality.cosine, flagged), table.columns,
                exposures, quality)


def _bias_table(bias: StrandBias) -> TableView:
    from ..catalogue import SUBSTITUTIONS
    from ..report_page import TableView
    from ..strand_bias import significance

    first, second = bias.strands
    rows = []
    for row, sample in enumerate(bias.samples):
        for column, substitution in enumerate(SUBSTITUTIONS):
            one, other = bias.counts[row, column].tolist()
            rows.append([sample, substitution, str(one), str(other), f"{bias.log2_ratios[row, column]:.3f}",
                         f"{bias.q_values[row, column]:.3g}", significance(float(bias.q_values[row, column]))])
    explained = (f"{first}: the pyrimidine reference base on the transcribed strand, {second}: on the untranscribed "
            "strand; q-values by Benjamini-Hochberg over the table (* < 0.05, ** < 0.01, *** < 0.001).")
    return TableView("strand-bias", "Transcriptional strand bias",
                     ["Sample", "Type", first, second, "log2 ratio", "q-value", ""], rows, explained)


def _foci_table(lines: list[str]) -> TableView:
    from ..report_page import TableView

    header, *rows = (line.split("\t") for line in lines)
    return TableView("clusters", "Kataegis foci", header, rows,
                     "Runs of at least 6 substitutions of one sample whose mean distance is at most 1,000 bp.")


def _about(arguments: argparse.Namespace) -> list[tuple[str, str]]:
    import numpy as np

    from ..about import installed_version

    given = [("signatures", arguments.signatures), ("DBS signatures", arguments.dbs_signatures),
             ("ID signatures", arguments.id_signatures), ("genes", arguments.genes)]
    return [("mutcontextor", installed_version()), ("Python", platform.python_version()), ("NumPy", np.__version__),
            ("made", datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
            ("variant files", ", ".join(arguments.variants)), ("reference", arguments.reference),
            ("context", str(arguments.context)), ("doublets", arguments.doublets),
            *((what, path) for what, path in given if path is not None)]


def _table_paths(arguments: argparse.Namespace) -> dict[str, str]:
    """What --tables DIR holds, by name, as file paths (none without --tables)."""
    if arguments.tables is None:
        return {}
    names = {}
    for kind, name in KIND_NAMES.items():
        names[f"{kind} catalogue"] = CATALOGUE_TABLE.format(kind=name)
        if getattr(arguments, SIGNATURE_OPTIONS[kind]) is not None:
            names[f"{kind} exposures"] = EXPOSURES_TABLE.format(kind=name)
            names[f"{kind} fit summary"] = FIT_SUMMARY_TABLE.format(kind=name)
    if arguments.genes is not None:
        names["stranded"] = STRANDED_TABLE  # with the rows B: and N:, as catalogue --genes --strand-all
        names["strand bias"] = STRAND_BIAS_TABLE
    if arguments.clusters:
        names["foci"] = FOCI_TABLE
    return {what: os.path.join(arguments.tables, name) for what, name in names.items()}


def main(arguments: argparse.Namespace) -> int:
    import io

    from ..catalogue import without_strand, write_matrix
    from ..report_page import CatalogueView, ReportContent, render_report
    from .fit import write_exposures, write_summary

    if arguments.context != 3:
        raise ToolError(f"report draws the 96-class catalogue of context 3, not of context {arguments.context}")
    # Every file opened here: the signature tables are checked before the variant files are read.
    identities = check_variant_inputs(arguments)
    tables = _table_paths(arguments)
    signature_tables = [path for path in (arguments.signatures, arguments.dbs_signatures, arguments.id_signatures)
                        if path is not None]
    refuse_overwriting([*arguments.variants, *signature_tables, *strand_inputs(arguments)],
                       [("--output", arguments.output), *(("--tables", path) for path in tables.values())],
                       identities)
    for path in signature_tables:
        check_input_file(path)
    # The transcriptional strand only, keeping the variants outside genes (rows B: and N:), so that
    # the strands sum to the whole SBS-96 catalogue.
    arguments.strand_all = arguments.genes is not None
    arguments.stranding = stranding(arguments)
    if arguments.tables is not None:
        os.makedirs(arguments.tables, exist_ok=True)
    with OutputFiles() as outputs:
        page = outputs.open_binary(arguments.output)
        files = {what: outputs.open_binary(path) for what, path in tables.items()}
        made = variant_kind_catalogues(arguments, list(KIND_NAMES))
        if sum(catalogue.total for catalogue in made.values()) == 0:
            raise ToolError(f"no variant was kept from {', '.join(arguments.variants)}: a report needs mutations; "
                            "'mutcontextor check' shows why")
        content = ReportContent(arguments.title, "", _run_table(made["sbs"].summary), [], about=_about(arguments))
        if arguments.stranding is not None:
            from ..signatures import ClassTable
            from ..strand_bias import strand_bias

            stranded = made["sbs"]
            bias = strand_bias(ClassTable("the catalogue", stranded.classes, stranded.keys, stranded.counts))
            content.tables.append(_bias_table(bias))
            if files:
                write_matrix(stranded, files["stranded"])
                bias.write_tsv(files["strand bias"])
            made["sbs"] = without_strand(stranded)
        for kind, name in KIND_NAMES.items():
            catalogue = made[kind]
            if kind != "sbs" and catalogue.counts.sum() == 0:
                continue
            content.catalogues.append(CatalogueView(name, catalogue.classes, catalogue.keys, catalogue.counts))
            if files:
                write_matrix(catalogue, files[f"{kind} catalogue"])
            table = getattr(arguments, SIGNATURE_OPTIONS[kind])
            if table is None or catalogue.counts.sum() == 0:
                continue
            fit = _fit(catalogue, table, name)
            content.fits.append(fit.view)
            if files:
                write_exposures(files[f"{kind} exposures"], catalogue.keys, fit.signatures, fit.exposures)
                write_summary(files[f"{kind} fit summary"], catalogue.keys, fit.quality)
        if arguments.clusters:
            from ..clusters import find_clusters

            foci = io.BytesIO()
            find_clusters(variant_annotation(arguments)).write_tsv(foci)
            content.tables.append(_foci_table(foci.getvalue().decode("utf-8").splitlines()))
            if files:
                files["foci"].write(foci.getvalue())
        summary = made["sbs"].summary
        content.summary_line = summary.line() if summary is not None else ""
        page.write(render_report(content).encode("utf-8"))
        outputs.commit()
    note(content.summary_line)
    note(f"wrote {arguments.output}" + (f" and {len(tables)} tables to {arguments.tables}" if tables else ""))
    return 0

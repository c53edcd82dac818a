"""`mutcontextor report`: from variant files to one page a person reads.

Counts the catalogues of the variant files in one engine run, fits the signature tables to them, and
writes one self-contained HTML page (no network needed to view it): the run, the burden per sample,
the spectra, the exposures sortable by any signature, the fit quality worst first, and how the page
was made. With --tables DIR every table the page shows is also written there, in the layouts of
`catalogue` and `fit`.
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
from .common import add_cluster_options, add_variant_options, check_variant_inputs, note, variant_catalogue

if TYPE_CHECKING:
    import numpy as np

    from ..catalogue import Catalogue
    from ..fitting import FitSummary
    from ..report_page import FitView, TableView
    from ..summary import RunSummary

HELP = "write one HTML page of a cohort's catalogues and signature fits"

# The file names of --tables DIR, per catalogue kind: the layouts of `catalogue` and `fit`.
CATALOGUE_TABLE = "{kind}.catalogue.tsv"
EXPOSURES_TABLE = "{kind}.exposures.tsv"
FIT_SUMMARY_TABLE = "{kind}.fit-summary.tsv"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_variant_options(parser)
    parser.add_argument("--signatures", required=True, metavar="TABLE",
                        help="the SBS signature table to fit (COSMIC's layout, or the Type/Subtype one)")
    parser.add_argument("--output", required=True, metavar="PAGE", help="the HTML page to write")
    parser.add_argument("--tables", metavar="DIR",
                        help="also write every table the page shows into DIR (made when missing)")
    parser.add_argument("--title", default="Mutational signatures", help="the page's title")
    add_cluster_options(parser)


def _table_paths(arguments: argparse.Namespace, kind: str) -> list[str]:
    if arguments.tables is None:
        return []
    return [os.path.join(arguments.tables, name.format(kind=kind))
            for name in (CATALOGUE_TABLE, EXPOSURES_TABLE, FIT_SUMMARY_TABLE)]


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

    from ..fitting import fit_catalogue, summarise
    from ..report_page import FitView
    from ..signatures import ClassTable, match_classes, normalised, read_signatures

    table, warnings = read_signatures(path)
    for warning in warnings:
        note(f"warning: {warning}")
    counts = catalogue.counts.astype(np.float64)
    signatures = normalised(match_classes(ClassTable("the catalogue", catalogue.classes, catalogue.keys, counts),
                                          table))
    exposures = fit_catalogue(signatures, counts)
    quality = summarise(signatures, counts, exposures)
    return _Fit(FitView(kind, table.columns, catalogue.keys, exposures, quality.cosine), table.columns, exposures,
                quality)


def _about(arguments: argparse.Namespace) -> list[tuple[str, str]]:
    import numpy as np

    from ..about import installed_version

    return [("mutcontextor", installed_version()), ("Python", platform.python_version()), ("NumPy", np.__version__),
            ("made", datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")),
            ("variant files", ", ".join(arguments.variants)), ("reference", arguments.reference),
            ("context", str(arguments.context)), ("signatures", arguments.signatures)]


def main(arguments: argparse.Namespace) -> int:
    from ..catalogue import write_matrix
    from ..report_page import CatalogueView, ReportContent, render_report
    from .fit import write_exposures, write_summary

    if arguments.context != 3:
        raise ToolError(f"report draws the 96-class catalogue of context 3, not of context {arguments.context}")
    check_variant_inputs(arguments)
    kind = "SBS96"
    tables = _table_paths(arguments, kind)
    refuse_overwriting([*arguments.variants, arguments.signatures],
                       [("--output", arguments.output), *(("--tables", path) for path in tables)])
    if arguments.tables is not None:
        os.makedirs(arguments.tables, exist_ok=True)
    with OutputFiles() as outputs:
        page = outputs.open_binary(arguments.output)
        table_files = [outputs.open_binary(path) for path in tables]
        catalogue = variant_catalogue(arguments)
        if catalogue.total == 0:
            raise ToolError(f"no variant was kept from {', '.join(arguments.variants)}: a report needs mutations; "
                            "'mutcontextor check' shows why")
        fit = _fit(catalogue, arguments.signatures, kind)
        summary_line = catalogue.summary.line() if catalogue.summary is not None else ""
        content = ReportContent(arguments.title, summary_line, _run_table(catalogue.summary),
                                [CatalogueView(kind, catalogue.classes, catalogue.keys, catalogue.counts)], [fit.view],
                                about=_about(arguments))
        if table_files:
            write_matrix(catalogue, table_files[0])
            write_exposures(table_files[1], catalogue.keys, fit.signatures, fit.exposures)
            write_summary(table_files[2], catalogue.keys, fit.quality)
        page.write(render_report(content).encode("utf-8"))
        outputs.commit()
    note(summary_line)
    note(f"wrote {arguments.output}" + (f" and {len(tables)} tables to {arguments.tables}" if tables else ""))
    return 0

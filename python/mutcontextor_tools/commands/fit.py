"""`mutcontextor fit`: how many mutations of each sample each known signature explains.

The command reads a catalogue and a signature table, fits them with `fitting` and writes the
exposures, the summary and the bootstrap intervals; the maths lives in the `fitting` package.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, BinaryIO

from .. import fitting  # its constants only: the maths is imported when main first uses it
from ..errors import ToolError
from ..machine import one_blas_thread
from ..outputs import STANDARD_OUTPUT, OutputFiles, refuse_overwriting
from .common import note, whole_number

if TYPE_CHECKING:
    import numpy as np

HELP = "explain a catalogue by known mutational signatures"

# The methods the command offers (fitting.METHODS also holds the benchmark's cosine baseline).
COMMAND_METHODS = ("sparse", "nnls")


def _number(value: float) -> str:
    return str(int(value)) if float(value).is_integer() else f"{value:.2f}"


def _write_lines(output: BinaryIO, lines: Iterable[str]) -> None:
    output.write("".join(lines).encode("utf-8"))


def write_exposures(output: BinaryIO, samples: list[str], signatures: list[str], exposures: np.ndarray) -> None:
    _write_lines(output, ["\t".join(["Signature", *samples]) + "\n",
                          *("\t".join([name, *(f"{value:.2f}" for value in row)]) + "\n"
                            for name, row in zip(signatures, exposures.tolist()))])


def write_summary(output: BinaryIO, samples: list[str], summary: fitting.FitSummary) -> None:
    """One line per sample; with the residual test's p-values, `ResidualP` and `Unexplained` (yes
    where p is under RESIDUAL_LEVEL) too."""
    tested = summary.residual_p is not None
    p_values = summary.residual_p.tolist() if summary.residual_p is not None else [None] * len(samples)
    header = "Sample\tMutations\tCosineSimilarity\tRelativeError\tActiveSignatures"
    _write_lines(output, [header + ("\tResidualP\tUnexplained\n" if tested else "\n"),
                          *(f"{sample}\t{_number(mutations)}\t{cosine:.4f}\t{error:.4f}\t{active}"
                            + (f"\t{p:.4f}\t{'yes' if p < fitting.RESIDUAL_LEVEL else 'no'}\n" if p is not None
                               else "\n")
                            for sample, mutations, cosine, error, active, p in zip(
                                samples, summary.mutations.tolist(), summary.cosine.tolist(),
                                summary.relative_error.tolist(), summary.active.tolist(), p_values))])


def bootstrap_path(summary_path: str) -> str:
    """The bootstrap file beside the summary: summary.tsv -> summary.bootstrap.tsv."""
    stem, suffix = os.path.splitext(summary_path)
    return f"{stem}.bootstrap{suffix or '.tsv'}"


def write_bootstrap(output: BinaryIO, samples: list[str], signatures: list[str], exposures: np.ndarray,
                    result: fitting.BootstrapResult) -> None:
    """One line per sample and signature: the exposure, its 95% interval, the share of replicates active."""
    _write_lines(output, ["Sample\tSignature\tExposure\tLower2.5\tUpper97.5\tActiveShare\n",
                          *(f"{sample}\t{name}\t{exposures[row, column]:.2f}\t{result.lower[row, column]:.2f}\t"
                            f"{result.upper[row, column]:.2f}\t{result.active[row, column]:.4f}\n"
                            for column, sample in enumerate(samples) for row, name in enumerate(signatures))])


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid threshold '{text}'") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"invalid threshold '{text}': give a number above 0")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("catalogue", metavar="CATALOGUE",
                        help="the catalogue (as 'mutcontextor catalogue' writes it): classes in the first column, "
                        "one column per sample")
    parser.add_argument("--signatures", required=True, metavar="SIGNATURES",
                        help="signature table (tab- or comma-separated): a first column of classes like A[C>A]A, "
                        "or Type (C>A) and Subtype (ACA); then one column per signature")
    parser.add_argument("--output", required=True, metavar="EXPOSURES",
                        help="the exposures (TSV): one line per signature, mutations per sample")
    parser.add_argument("--method", choices=COMMAND_METHODS, default="sparse",
                        help="sparse: likelihood stepwise selection (default); nnls: non-negative least squares "
                        "over every signature")
    parser.add_argument("--threshold", type=_threshold, default=fitting.DEFAULT_THRESHOLD, metavar="NATS",
                        help=f"log-likelihood gain a signature must bring to be active, for sparse "
                        f"(default {fitting.DEFAULT_THRESHOLD:g})")
    parser.add_argument("--no-cohort-prior", dest="cohort_prior", action="store_false",
                        help="sparse: fit each sample on its own at --threshold, without the prior drawn from the "
                        f"catalogue's first pass (used from {fitting.PRIOR_SAMPLES} samples on)")
    parser.add_argument("--residual-draws", type=whole_number("number of draws", 0), default=fitting.RESIDUAL_DRAWS,
                        metavar="N", help="draws of the residual test in --summary (default "
                        f"{fitting.RESIDUAL_DRAWS}; 0: no test)")
    parser.add_argument("--bootstrap", type=whole_number("number of replicates", 1), metavar="N",
                        help="refit N multinomial resamples of each sample; needs --summary")
    parser.add_argument("--seed", type=whole_number("seed", 0), metavar="S", help="seed of the bootstrap (default: fresh entropy)")
    parser.add_argument("--summary", metavar="FILE",
                        help="per sample: mutations, cosine similarity, relative error, active signatures; with "
                        "--bootstrap also FILE's stem + .bootstrap + its suffix")
    parser.add_argument("--plot", metavar="FILE", help="draw exposures and spectra (.png, .pdf or .svg)")
    parser.add_argument("--opportunity", metavar="FILE",
                        help="trinucleotide counts of the catalogue's territory ('mutcontextor opportunity'); "
                        "the signatures are rescaled to it from --signature-opportunity")
    parser.add_argument("--signature-opportunity", metavar="FILE",
                        help="trinucleotide counts the signatures are defined on, usually the genome's: "
                        "DIR/BUILD/trinucleotides.tsv of 'mutcontextor reference'")
    parser.add_argument("--workers", type=whole_number("number of workers", 1), default=1, metavar="N",
                        help="fit on N threads, bootstrap and residual test on N processes (default 1)")


def main(arguments: argparse.Namespace) -> int:
    # The fits' products are small (classes x signatures by a step's samples): more BLAS threads
    # only spin beside them (2,000 samples with --summary: 83 to 85 s of CPU in 18.6 to 20.0 s on
    # 15 CPUs, against 17.5 to 17.7 s in 18.3 to 18.5 s with one).
    one_blas_thread()
    if arguments.bootstrap is not None and arguments.summary in (None, STANDARD_OUTPUT):
        raise ToolError("--bootstrap writes its intervals beside the summary: give --summary FILE")
    if (arguments.opportunity is None) != (arguments.signature_opportunity is None):
        raise ToolError("--opportunity and --signature-opportunity go together: the signatures are moved from "
                        "the second territory's trinucleotide counts to the first's")
    if arguments.plot is not None:
        from ..fit_plot import check_plot_path

        check_plot_path(arguments.plot)
    inputs = [path for path in (arguments.catalogue, arguments.signatures, arguments.opportunity,
                                arguments.signature_opportunity) if path is not None]
    bootstrap_file = bootstrap_path(arguments.summary) if arguments.bootstrap is not None else None
    refuse_overwriting(inputs, [("--output", arguments.output), ("--summary", arguments.summary),
                                ("the bootstrap file", bootstrap_file), ("--plot", arguments.plot)])
    with OutputFiles() as outputs:
        # Opened before the work, so that an output that cannot be written fails at once.
        exposures_file = outputs.open_binary(arguments.output)
        summary_file = outputs.open_binary(arguments.summary) if arguments.summary is not None else None
        intervals_file = outputs.open_binary(bootstrap_file) if bootstrap_file is not None else None
        _fit_and_write(arguments, outputs, exposures_file, summary_file, intervals_file)
        outputs.commit()
    return 0


def _fit_and_write(arguments: argparse.Namespace, outputs: OutputFiles, exposures_file: BinaryIO,
                   summary_file: BinaryIO | None, intervals_file: BinaryIO | None) -> None:
    from ..signatures import check_signature_table, match_classes, normalised, read_catalogue, read_signatures, \
        strand_sums_for, summed_over_strands

    catalogue = read_catalogue(arguments.catalogue)
    sums = strand_sums_for(catalogue, arguments.signatures)
    if sums is not None:
        catalogue = summed_over_strands(catalogue, sums)
        note(f"{arguments.catalogue}: each class's counts are summed over its strand states to fit "
             f"{arguments.signatures}, which has none")
    check_signature_table(catalogue, arguments.signatures)
    table, warnings = read_signatures(arguments.signatures)
    for warning in warnings:
        note(f"warning: {warning}")
    signatures = normalised(match_classes(catalogue, table))
    if arguments.opportunity is not None:
        from ..opportunity import read_opportunity

        signatures = fitting.rescale_to_opportunity(signatures, catalogue.classes,
                                                    read_opportunity(arguments.opportunity),
                                                    read_opportunity(arguments.signature_opportunity),
                                                    catalogue.values.sum(axis=1))
    counts = catalogue.values
    threshold: float | np.ndarray = arguments.threshold
    if arguments.method == "sparse":
        threshold = fitting.sparse_thresholds(signatures, counts, arguments.threshold, arguments.cohort_prior,
                                              arguments.workers)
    exposures = fitting.fit_catalogue(signatures, counts, arguments.method, threshold, threads=arguments.workers)
    result = None
    if arguments.bootstrap is not None:
        result = fitting.bootstrap(signatures, counts, arguments.bootstrap, arguments.seed, arguments.method,
                                   threshold, arguments.workers)
    write_exposures(exposures_file, catalogue.columns, table.columns, exposures)
    if summary_file is not None:
        summary = fitting.summarise(signatures, counts, exposures)
        if arguments.residual_draws > 0:
            seed = fitting.RESIDUAL_SEED if arguments.seed is None else arguments.seed
            summary.residual_p = fitting.residual_p_values(signatures, counts, exposures, seed,
                                                           arguments.residual_draws, arguments.workers)
        write_summary(summary_file, catalogue.columns, summary)
    if intervals_file is not None and result is not None:
        write_bootstrap(intervals_file, catalogue.columns, table.columns, exposures, result)
    if arguments.plot is not None:
        from ..fit_plot import plot_fit
        from ..plot import pages_note

        files, pages = plot_fit(arguments.plot, catalogue.classes, catalogue.columns, table.columns, signatures,
                                counts, exposures, outputs)
        written = pages_note(files, pages)
        if written is not None:
            note(written)

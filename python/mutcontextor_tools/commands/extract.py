"""`mutcontextor extract`: finds the signatures of a catalogue de novo, and the number of them.

For every rank asked for, many Poisson (Kullback-Leibler) factorisations of multinomial resamples
of the catalogue are clustered to consensus signatures; their stability (cluster silhouettes) and
the deviance of the catalogue refitted with them choose the rank (docs/extraction.md). The
signatures are written as a signature table that `mutcontextor fit --signatures` reads, and the
exposures as `fit` writes them.

The module holds the command: its options, reading and checking the catalogue, where the
factorisations run (threads, a Dask cluster) and the output files. The maths is in
`fitting/extraction.py`.
"""

from __future__ import annotations

import argparse
import os
import re
import secrets
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING, BinaryIO

from ..errors import ToolError
from ..machine import one_blas_thread
from ..outputs import OutputFiles, refuse_overwriting
from .common import add_cluster_options, note, quiet_dask, whole_number

if TYPE_CHECKING:
    import numpy as np

    from ..fitting.extraction import Extraction, GroupMapper
    from ..signatures import ClassTable

HELP = "find the signatures of a catalogue de novo, and how many there are"

DEFAULT_RANKS = "1-12"
DEFAULT_RESTARTS = 100

# Digits of the signature profiles written.
PROFILE_DIGITS = 6


def _ranks(text: str) -> tuple[int, int]:
    match = re.fullmatch(r"\s*(\d+)\s*(-\s*(\d+)\s*)?", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"invalid ranks '{text}': give FIRST-LAST, such as 2-12")
    first = int(match.group(1))
    last = int(match.group(3)) if match.group(3) is not None else first
    if first < 1 or last < first:
        raise argparse.ArgumentTypeError(f"invalid ranks '{text}': give 1 <= FIRST <= LAST")
    return first, last


def add_arguments(parser: argparse.ArgumentParser) -> None:
    from ..machine import available_cpus

    parser.add_argument("catalogue", metavar="CATALOGUE",
                        help="the catalogue (as 'mutcontextor catalogue' writes it, or Type and Subtype columns; "
                        "tab- or comma-separated): classes in the first column, one column per sample")
    parser.add_argument("--output", required=True, metavar="SIGNATURES",
                        help="the extracted signatures (TSV): Type, then one column per signature, as "
                        "'fit --signatures' reads them")
    parser.add_argument("--exposures", required=True, metavar="EXPOSURES",
                        help="the exposures of every sample to the extracted signatures, as 'fit' writes them")
    parser.add_argument("--ranks", type=_ranks, metavar="FIRST-LAST",
                        help=f"the numbers of signatures to try; the best is chosen (default {DEFAULT_RANKS})")
    parser.add_argument("--rank", type=whole_number("rank", 1), metavar="K",
                        help="extract K signatures, without a choice; with --ranks, rank K of that survey (its "
                        "signatures averaged over the ranks factorised above K)")
    parser.add_argument("--restarts", type=whole_number("number of restarts", 1), default=DEFAULT_RESTARTS,
                        metavar="N", help=f"factorisations per rank, each of its own resample and start "
                        f"(default {DEFAULT_RESTARTS})")
    parser.add_argument("--seed", type=whole_number("seed", 0), metavar="S",
                        help="seed of the resamples and starts: the same seed gives the same files, whatever the "
                        "threads or workers (default: fresh, and said)")
    where = add_cluster_options(parser, "factorise")
    where.add_argument("--threads", type=whole_number("number of threads", 1), default=available_cpus(),
                       metavar="N", help="factorise on N threads (default: the CPUs this process may use)")
    parser.add_argument("--report", metavar="FILE",
                        help="one line per rank: stability, refit deviance, and which rank was chosen")
    parser.add_argument("--match", metavar="KNOWN",
                        help="a table of known signatures (such as COSMIC's): each extracted signature's best "
                        "match and its sparse decomposition go to SIGNATURES' stem + .match + its suffix")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw the extracted signatures, with their best match under --match (.png, .pdf, .svg)")


def match_path(signatures_path: str) -> str:
    """The match table beside the signatures: signatures.tsv -> signatures.match.tsv."""
    stem, suffix = os.path.splitext(signatures_path)
    return f"{stem}.match{suffix or '.tsv'}"


def signature_kind(classes: list[str]) -> str:
    """SBS96, SBS192, DBS78, ID83, ...: the kind of the classes, to name signatures by
    ("Signature" and the number of classes for labels of no kind the toolkit knows)."""
    from ..signatures import kind_of_classes

    kind = kind_of_classes(classes)
    return kind.replace("-", "") if kind is not None else f"Signature{len(classes)}"


def letters(index: int) -> str:
    """A, B, ..., Z, AA, AB, ...: the letter of the index-th signature."""
    text = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        text = chr(ord("A") + rest) + text
    return text


def _progress() -> Callable[[int, int], Callable[[], None]] | None:
    """On a terminal, a tqdm bar per rank over its groups of restarts."""
    if sys.stderr is None or not sys.stderr.isatty():
        return None
    from tqdm import tqdm

    def start(rank: int, groups: int) -> Callable[[], None]:
        bar = tqdm(total=groups, desc=f"rank {rank}", unit="group", file=sys.stderr, leave=False)

        def tick() -> None:
            bar.update(1)
            if bar.n >= groups:
                bar.close()

        return tick

    return start


def _live_parts(catalogue: ClassTable) -> tuple[np.ndarray, np.ndarray]:
    """The rows (classes) and columns (samples) that hold mutations; the others are reported."""
    import numpy as np

    values = catalogue.values
    # In the order of the labels, so that the draws do not depend on the table's row order.
    rows = np.array(sorted(np.flatnonzero(values.sum(axis=1) > 0).tolist(), key=lambda row: catalogue.classes[row]),
                    dtype=np.intp)
    columns = np.flatnonzero(values.sum(axis=0) > 0)
    empty_samples = [catalogue.columns[index] for index in np.flatnonzero(values.sum(axis=0) <= 0)]
    empty_classes = [catalogue.classes[index] for index in np.flatnonzero(values.sum(axis=1) <= 0)]
    if empty_samples:
        shown = ", ".join(empty_samples[:5]) + (", ..." if len(empty_samples) > 5 else "")
        note(f"{len(empty_samples)} sample(s) without mutations left out of the extraction ({shown}); "
              "their exposures are 0")
    if empty_classes:
        shown = ", ".join(empty_classes[:5]) + (", ..." if len(empty_classes) > 5 else "")
        note(f"{len(empty_classes)} class(es) without mutations in any sample left out of the extraction "
              f"({shown}); the signatures give them 0")
    if not len(columns):
        raise ToolError(f"{catalogue.path}: no sample holds a mutation: there is nothing to extract")
    fractional = np.flatnonzero(values != np.rint(values))
    if len(fractional):
        row, column = divmod(int(fractional[0]), values.shape[1])
        most = float(values.sum(axis=0).max())
        largest = float(np.rint(most))
        if largest < 1:
            raise ToolError(f"{catalogue.path}: no sample holds as much as one mutation (the largest holds "
                            f"{most:.3g}): extraction needs counts of mutations, not shares")
        note(f"the catalogue holds counts that are not whole numbers (sample {catalogue.columns[column]}, "
             f"{catalogue.classes[row]}: {values[row, column]:.6g}); each sample is resampled at its total "
             f"rounded (the largest: {largest:.0f})")
    return rows, columns


def _mapper(arguments: argparse.Namespace, run: Callable[[GroupMapper], Extraction]) -> Extraction:
    from ..fitting import extraction

    if arguments.workers is None and arguments.scheduler is None:
        return run(extraction.thread_map(arguments.threads))
    from .. import cluster

    quiet_dask(bool(getattr(arguments, "debug", False)))
    with cluster.open_client(arguments.workers, arguments.scheduler, arguments.timeout,
                             arguments.dashboard) as client:
        return run(extraction.dask_map(client))


def main(arguments: argparse.Namespace) -> int:
    # The restarts on threads, processes or Dask workers are the parallelism: BLAS threads within
    # each only compete (the variables also reach the worker processes and a local cluster's).
    one_blas_thread()
    import numpy as np

    from ..fitting import extraction

    if arguments.plot is not None:
        from ..fit_plot import check_plot_path

        check_plot_path(arguments.plot)
    matches = match_path(arguments.output) if arguments.match is not None else None
    inputs = [path for path in (arguments.catalogue, arguments.match) if path is not None]
    refuse_overwriting(inputs, [("--output", arguments.output), ("--exposures", arguments.exposures),
                                ("--report", arguments.report), ("the match table", matches),
                                ("--plot", arguments.plot)])
    from ..signatures import match_classes, normalised, read_catalogue, read_signatures, strand_sums_for, \
        summed_over_strands

    catalogue = read_catalogue(arguments.catalogue)
    known = None
    sums = None
    if arguments.match is not None:
        table, warnings = read_signatures(arguments.match)
        for warning in warnings:
            note(f"warning: {warning}")
        # A strand catalogue's signatures are matched with their states summed to a table without strands.
        sums = strand_sums_for(catalogue, arguments.match)
        compared = catalogue
        if sums is not None:
            compared = summed_over_strands(catalogue, sums)
            note(f"the signatures' strand states are summed to match them with {arguments.match}, which has none")
        known = (table.columns, normalised(match_classes(compared, table)))
    rows, columns = _live_parts(catalogue)
    counts = catalogue.values[np.ix_(rows, columns)]
    given = arguments.rank
    # --rank K alone asks for rank K only; with --ranks, for rank K of that survey.
    survey = arguments.ranks is not None or given is None
    first, last = (arguments.ranks or _ranks(DEFAULT_RANKS)) if survey else (given, given)
    if given is not None and not first <= given <= last:
        raise ToolError(f"rank {given} is not among the ranks {first}-{last} asked for")
    largest = min(len(rows), len(columns))
    needed = first if given is None else given
    if needed > largest:
        raise ToolError(f"rank {needed} is more than the catalogue's {len(columns)} sample(s) and {len(rows)} "
                        "class(es) with mutations can hold")
    if last > largest:
        note(f"ranks above {largest} left out: the catalogue has {len(columns)} sample(s) and {len(rows)} "
              "class(es) with mutations")
        last = largest
    seed = arguments.seed
    if seed is None:
        seed = secrets.randbits(63)
        note(f"seed {seed} (give --seed {seed} to repeat this run)")
    with OutputFiles() as outputs:
        # Opened before the work, so that an output that cannot be written fails at once.
        signatures_file = outputs.open_binary(arguments.output)
        exposures_file = outputs.open_binary(arguments.exposures)
        report_file = outputs.open_binary(arguments.report) if arguments.report is not None else None
        matches_file = outputs.open_binary(matches) if matches is not None else None
        result = _mapper(arguments, lambda mapper: extraction.extract(
            counts, range(first, last + 1), arguments.restarts, seed, mapper, _progress(),
            # --rank K alone: only the rank its signatures are drawn from is factorised.
            figures=survey or report_file is not None, threads=arguments.threads))
        chosen = result.result(result.chosen if given is None else given)
        if survey:
            note(f"{result.chosen} signature(s) chosen of ranks {first} to {last}"
                 + (f"; {given} given (--rank)" if given is not None else ""))
        signatures = np.zeros((len(catalogue.classes), chosen.rank))
        signatures[rows] = chosen.signatures
        # The exposures are those of the profiles as written: `fit --signatures` gives the same.
        signatures = normalised(np.vectorize(lambda value: float(f"{value:.{PROFILE_DIGITS}g}"))(signatures))
        kind = signature_kind(catalogue.classes)
        names = [f"{kind}{letters(index)}" for index in range(chosen.rank)]
        from ..fitting import fit_catalogue
        from .fit import write_exposures

        exposures = fit_catalogue(signatures, catalogue.values, "sparse", threads=arguments.threads)
        write_signatures(signatures_file, catalogue.classes, names, signatures)
        write_exposures(exposures_file, catalogue.columns, names, exposures)
        if report_file is not None:
            write_report(report_file, result, counts)
        best: list[tuple[str, np.ndarray | None, float]] | None = None
        if known is not None and matches_file is not None:
            found = write_matches(matches_file, names, signatures if sums is None else sums.summed(signatures),
                                  exposures.sum(axis=1), *known)
            # The known profiles of a table without strands have no states to draw beside the signatures'.
            best = [(name, profile, cosine) if sums is None else (f"{name} (strands summed)", None, cosine)
                    for name, profile, cosine in found]
        if arguments.plot is not None:
            from ..extract_plot import plot_signatures

            plot_signatures(arguments.plot, catalogue.classes, names, signatures, best, outputs)
        outputs.commit()
    return 0


def _write(output: BinaryIO, lines: list[str]) -> None:
    output.write("".join(lines).encode("utf-8"))


def write_signatures(output: BinaryIO, classes: list[str], names: list[str], signatures: np.ndarray) -> None:
    _write(output, ["\t".join(["Type", *names]) + "\n",
                    *("\t".join([label, *(f"{value:.{PROFILE_DIGITS}g}" for value in row)]) + "\n"
                      for label, row in zip(classes, signatures.tolist()))])


def write_report(output: BinaryIO, result: Extraction, counts: np.ndarray) -> None:
    """One line per rank: its stability, its refit deviance, its fall from the rank below, the share
    of the mutations its least signature carries, whether it passes the rule's bars, and which rank
    was chosen."""
    from ..fitting.extraction import fall_bar, qualifies

    bar = fall_bar(counts)
    lines = ["Rank\tMeanSilhouette\tMinSilhouette\tDeviance\tDevianceFall\tFallBar\tMeanIterations\tSmallestShare"
             "\tQualifies\tChosen\n"]
    below = None
    for rank in result.ranks:
        fall = f"{below.deviance - rank.deviance:.1f}" if below is not None else "NA"
        lines.append(f"{rank.rank}\t{rank.mean_silhouette:.4f}\t{rank.min_silhouette:.4f}\t{rank.deviance:.1f}\t"
                     f"{fall}\t{bar:.1f}\t{rank.mean_iterations:.0f}\t{rank.smallest_share:.4f}\t"
                     f"{'yes' if qualifies(rank, below, bar) else 'no'}"
                     f"\t{'yes' if rank.rank == result.chosen else 'no'}\n")
        below = rank
    _write(output, lines)


def write_matches(output: BinaryIO, names: list[str], signatures: np.ndarray, mutations: np.ndarray,
                  known_names: list[str], known: np.ndarray) -> list[tuple[str, np.ndarray, float]]:
    """Each signature's best cosine match among the known ones, and its sparse decomposition into them.

    The decomposition fits the signature's profile at its number of mutations in the cohort (at
    least 100), so that the likelihood threshold weighs it as the data do. Returns, per signature,
    the best match's name, profile and cosine.
    """
    import numpy as np

    from ..fitting import fit_catalogue

    def unit(values: np.ndarray) -> np.ndarray:
        norms = np.linalg.norm(values, axis=0)
        result: np.ndarray = values / np.where(norms > 0, norms, 1.0)
        return result

    cosine = unit(signatures).T @ unit(known)
    scaled = signatures * np.maximum(mutations, 100.0)[None, :]
    parts = fit_catalogue(known, scaled, "sparse")
    lines = ["Signature\tBestMatch\tCosine\tDecomposition\tDecompositionCosine\n"]
    best = []
    for index, name in enumerate(names):
        top = int(np.argmax(cosine[index]))
        share = parts[:, index] / max(float(parts[:, index].sum()), 1e-300)
        order = [int(k) for k in np.argsort(-share, kind="stable") if round(float(share[k]), 3) > 0]
        decomposition = ",".join(f"{known_names[k]}:{share[k]:.3f}" for k in order) or "NA"
        rebuilt = known @ share
        fit_cosine = float(unit(rebuilt[:, None])[:, 0] @ unit(signatures[:, index:index + 1])[:, 0])
        lines.append(f"{name}\t{known_names[top]}\t{cosine[index, top]:.4f}\t{decomposition}\t{fit_cosine:.4f}\n")
        best.append((known_names[top], known[:, top], float(cosine[index, top])))
    _write(output, lines)
    return best

"""The options of the commands that place variants on a strand: --genes, --replication, --strand and
--strand-all, and the Stranding they ask for (genes read against the reference's chromosomes)."""

from __future__ import annotations

import argparse
import threading
from concurrent.futures import Future
from typing import TYPE_CHECKING

from ..errors import ToolError
from ..paths import check_input_file

if TYPE_CHECKING:
    from ..genes import Stranding

STRANDS = ("transcription", "replication")


def add_strand_options(parser: argparse.ArgumentParser, catalogue: bool) -> None:
    """--genes and --replication (and for a catalogue, --strand and --strand-all)."""
    group = parser.add_argument_group("strands")
    group.add_argument("--genes", metavar="FILE", help="genes from a GTF or GFF3 file (gene lines, or transcript "
                       "lines when there are none; plain or gzip) or a BED6 file (strand in column 6)")
    group.add_argument("--replication", metavar="FILE", help="replication regions from a BED file whose name "
                       "column is left or right (the direction of the replication fork)")
    if catalogue:
        group.add_argument("--strand", choices=STRANDS, help="count each class per strand: rows T: and U: "
                           "(transcription, with --genes; the default when --genes is given) or L: and R: "
                           "(replication, with --replication)")
        group.add_argument("--strand-all", action="store_true", help="also count the rows B: (genes on both "
                           "strands, several regions) and N: (no gene, no region)")


def strand_inputs(arguments: argparse.Namespace) -> list[str]:
    """The strand files given, for the checks of inputs against outputs."""
    return [path for path in (arguments.genes, arguments.replication) if path is not None]


def stranding(arguments: argparse.Namespace) -> Future[Stranding] | None:
    """The strand the command's options ask for, its file being read in a thread of its own (so
    that it is read while the variant files are); None when none is asked for. Wrong options fail
    here, a file that cannot be read when its result is asked for."""
    strand = getattr(arguments, "strand", None)
    if strand is None and arguments.genes is not None and arguments.replication is not None:
        raise ToolError("--genes and --replication: choose the strand with --strand transcription or replication")
    if strand is None:
        strand = "transcription" if arguments.genes is not None else \
            "replication" if arguments.replication is not None else None
    if getattr(arguments, "strand_all", False) and strand is None:
        raise ToolError("--strand-all needs --genes or --replication")
    if strand is None:
        return None
    path = arguments.genes if strand == "transcription" else arguments.replication
    if path is None:
        raise ToolError(f"--strand {strand} needs {'--genes' if strand == 'transcription' else '--replication'} FILE")
    if getattr(arguments, "workers", None) is not None or getattr(arguments, "scheduler", None) is not None:
        raise ToolError("a strand is counted in this process only: leave out --workers and --scheduler")
    check_input_file(path)
    from ..genes import Stranding, read_genes, read_replication, reference_chromosomes

    names = reference_chromosomes(arguments.reference)
    all_states = bool(getattr(arguments, "strand_all", False))
    reader = read_genes if strand == "transcription" else read_replication
    found: Future[Stranding] = Future()
    found.set_running_or_notify_cancel()

    def read() -> None:
        try:
            found.set_result(Stranding(reader(path, names), all_states))
        except BaseException as error:  # handed to whoever asks for the result
            found.set_exception(error)

    threading.Thread(target=read, name="read strand", daemon=True).start()
    return found

"""The `mutcontextor` command: reference, annotate, catalogue and check."""

from __future__ import annotations

import argparse
import os
import sys

from .outputs import OutputFiles, ToolError

PROGRAM = "mutcontextor"


class _Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, as the commands report every other error."""

    def error(self, message: str):  # type: ignore[override]
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _context(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid context '{text}': give a whole number of bases") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"invalid context '{text}': it cannot be negative")
    return value


def _workers(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid number of workers '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"invalid number of workers '{text}': give at least 1")
    return value


def _cluster_options(command: argparse.ArgumentParser) -> None:
    where = command.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_workers, metavar="N",
                       help="run on a local Dask cluster of N worker processes (needs mutcontextor[cluster])")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster whose scheduler is at ADDRESS, such as tcp://host:8786 "
                       "(needs mutcontextor[cluster]; the workers must see the files at the same paths)")


def _on_cluster(arguments: argparse.Namespace) -> bool:
    return arguments.workers is not None or arguments.scheduler is not None


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description="Annotate single-base substitutions with their reference "
                     "context, count them into a mutational catalogue, and check the inputs.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    reference = commands.add_parser(
        "reference", help="build a reference directory from FASTA files",
        description="Write DIR/BUILD/NAME.txt, one byte per base, for every sequence of the FASTA files "
        "(plain or gzip-compressed). NAME is the first word of the header line.")
    reference.add_argument("fasta", nargs="+", metavar="FASTA")
    reference.add_argument("--build", required=True, help="GRCh37 or GRCh38")
    reference.add_argument("--out", required=True, metavar="DIR", help="the reference directory")
    reference.add_argument("--strip-chr", action="store_true", help="drop a leading 'chr' from the names")

    def variant_command(name: str, help_text: str, description: str) -> argparse.ArgumentParser:
        command = commands.add_parser(name, help=help_text, description=description)
        command.add_argument("variants", nargs="+", metavar="VARIANTS", help="tab-separated variant files")
        command.add_argument("--reference", required=True, metavar="DIR", help="the reference directory")
        command.add_argument("--context", type=_context, default=3, metavar="N",
                             help="bases of context: N // 2 on each side (default 3)")
        return command

    annotate = variant_command("annotate", "write the context label of every substitution",
                               "Write one 'key<TAB>label' line per kept variant line.")
    annotate.add_argument("--output", metavar="FILE", help="write to FILE instead of standard output")
    _cluster_options(annotate)

    catalogue = variant_command("catalogue", "count the labels per sample into a class matrix",
                                "Write a tab-separated matrix: one line per mutation class, one column "
                                "per record key.")
    catalogue.add_argument("--output", required=True, metavar="MATRIX", help="the matrix file (TSV)")
    catalogue.add_argument("--plot", metavar="PNG", help="draw the 96-class spectrum (needs matplotlib; "
                           "more than 6 keys go on pages PNG, STEM-2.png, ...)")
    catalogue.add_argument("--plot-total", action="store_true", help="draw one spectrum of all keys together")
    _cluster_options(catalogue)

    variant_command("check", "report what the module will make of the variant files",
                    "Count kept and dropped lines per reason, compare reference alleles with the reference, "
                    "and point at build or naming mismatches. Exits with 1 when annotate would stop.")
    return parser


def _reference(arguments: argparse.Namespace) -> int:
    from .reference import build_reference

    summary = build_reference(arguments.fasta, arguments.build, arguments.out, arguments.strip_chr)
    bases = sum(size for _, size in summary.chromosomes)
    _note(f"wrote {len(summary.chromosomes)} chromosomes ({bases:,} bases) to "
          f"{os.path.join(arguments.out, arguments.build)}")
    return 0


def _annotate(arguments: argparse.Namespace) -> int:
    from .annotate import read_rows, write_rows

    def row_parts():
        if not _on_cluster(arguments):
            return [read_rows(arguments.variants, arguments.reference, arguments.context)]
        from .cluster import command_rows

        return command_rows(arguments.variants, arguments.reference, arguments.context, arguments.workers,
                            arguments.scheduler)

    if arguments.output is None:
        # Nothing goes out before every row is in: a failure leaves standard output empty.
        parts = list(row_parts())
        sys.stdout.flush()
        for rows in parts:
            write_rows(rows, sys.stdout.buffer)
        sys.stdout.flush()
        return 0
    with OutputFiles() as outputs:
        temporary = outputs.path_for(arguments.output)
        with open(temporary, "wb") as output:
            for rows in row_parts():
                write_rows(rows, output)
        outputs.commit()
    return 0


def _catalogue(arguments: argparse.Namespace) -> int:
    from .annotate import read_rows
    from .catalogue import count_classes, mutation_classes, write_matrix

    drawing = arguments.plot is not None
    if arguments.plot_total and not drawing:
        raise ToolError("--plot-total needs --plot PNG")
    classes = mutation_classes(arguments.context)
    if drawing:
        from .plot import plot_catalogue, require_matplotlib

        # A wrong context is wrong with or without matplotlib: say so first.
        if len(classes) != 96:
            raise ToolError(f"--plot draws the 96-class spectrum of context 3, not of context {arguments.context}")
        require_matplotlib()
    with OutputFiles() as outputs:
        temporary = outputs.path_for(arguments.output)
        if _on_cluster(arguments):
            from .cluster import command_catalogue

            catalogue = command_catalogue(arguments.variants, arguments.reference, arguments.context,
                                          arguments.workers, arguments.scheduler)
        else:
            catalogue = count_classes(read_rows(arguments.variants, arguments.reference, arguments.context),
                                      arguments.context)
        with open(temporary, "w", encoding="utf-8", newline="\n") as output:
            write_matrix(catalogue, output)
        pages = plot_catalogue(catalogue, arguments.plot, arguments.plot_total, outputs) if drawing else []
        outputs.commit()
    if catalogue.left_out:
        _note(f"left out {catalogue.left_out} of {catalogue.total} substitutions whose label is not one of the "
              f"{len(classes)} classes (an N or undecodable base in the context, a flank cut short at a "
              "chromosome's start, or a reference of several letters)")
    if catalogue.total == 0:
        _note("no variant line was kept from the variant files; 'mutcontextor check' shows why")
    if len(pages) > 1:
        _note(f"wrote {len(pages)} plot pages: {', '.join(pages)}")
    return 0


def _check(arguments: argparse.Namespace) -> int:
    from .check import run_check

    return run_check(arguments.variants, arguments.reference, arguments.context, print)


COMMANDS = {"reference": _reference, "annotate": _annotate, "catalogue": _catalogue, "check": _check}


def _note(text: str) -> None:
    print(f"{PROGRAM}: {text}", file=sys.stderr)


def main(argv: list[str] | None = None) -> int:
    """Runs one command; returns its exit status (0 on success)."""
    parser = _parser()
    try:
        arguments = parser.parse_args(argv)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2
    try:
        return COMMANDS[arguments.command](arguments)
    except ToolError as error:
        print(f"{PROGRAM} {arguments.command}: {error}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of standard output went away (as with `| head`); say nothing more.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM} {arguments.command}: interrupted", file=sys.stderr)
        return 130

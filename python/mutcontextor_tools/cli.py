"""The `mutcontextor` command: reference, annotate, catalogue, check, and the commands of other modules.

Each command is a pair of functions, `add_arguments(parser)` and `run(arguments) -> int`, named in
the command table below; `fit` and `opportunity` live in modules of their own and are imported
only when their parser is made. `main` runs one command and turns every failure into one line on
standard error and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import logging
import os
import signal
import sys
import traceback
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from types import ModuleType
from typing import TYPE_CHECKING, Any, NoReturn, TypeVar

from .outputs import (STANDARD_OUTPUT, OutputFiles, Terminated, ToolError, check_input_file,
                      check_reference_directory, hold_closed_standard_descriptors, install_signal_cleanup,
                      raise_if_terminated, refuse_overwriting, same_file, standard_output_is_closed)

if TYPE_CHECKING:
    from .catalogue import Catalogue
    from .engine import Annotation, RunSummary
    from .inputs import InputOptions

PROGRAM = "mutcontextor"
DISTRIBUTION = "mutcontextor"

Result = TypeVar("Result")

INPUT_FORMATS_HELP = (
    "Variant files may be VCF 4.x, MAF, or the tab-separated text layout (ten columns: two identifiers "
    "joined as the key, an unread column, the genome build, the variant type, chromosome, 1-based "
    "position, an unread column, reference and alternate allele), each plain, gzip- or bgzip-compressed. "
    "Format and compression are detected from the content; --input-format sets the format instead.")

INPUT_FORMATS = ("vcf", "maf", "text")
KEY_CHOICES = ("sample", "file")


class UsageError(ToolError):
    """A usage error found after parsing (exit status 2, as argparse's own)."""


class _Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, as the commands report every other error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


def whole_number(what: str, least: int) -> Callable[[str], int]:
    """The converter of an integer option: a whole number of at least `least`, or a usage error."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {what} '{text}': give a whole number") from None
        if value < least:
            reason = "it cannot be negative" if least == 0 else f"give at least {least}"
            raise argparse.ArgumentTypeError(f"invalid {what} '{text}': {reason}")
        return value

    return convert


def _names(text: str) -> tuple[str, ...]:
    """'A,B' as ('A', 'B'): the names of --samples."""
    names = tuple(name.strip() for name in text.split(","))
    if not all(names):
        raise argparse.ArgumentTypeError(f"invalid list of names '{text}': give names separated by commas")
    return names


def _share(text: str) -> float:
    """The converter of --max-mismatch: a fraction from 0 to 1."""
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"invalid fraction '{text}': give a number from 0 to 1, such as 0.01")
    return value


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity mask), the default of --threads."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def counted(number: int, noun: str) -> str:
    from .catalogue import counted as counted_text

    return counted_text(number, noun)


def _note(text: str) -> None:
    print(f"{PROGRAM}: {text}", file=sys.stderr)


# ------------------------------------------------------------------------------------------------
# Options shared by the commands that read variant files

def _variant_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("variants", nargs="+", metavar="VARIANTS", help="variant files (VCF, MAF or text)")
    parser.add_argument("--reference", required=True, metavar="DIR", help="the reference directory")
    parser.add_argument("--context", type=whole_number("context", 0), default=3, metavar="N",
                        help="bases of context: N // 2 on each side (default 3)")
    reading = parser.add_argument_group("reading the variant files")
    reading.add_argument("--input-format", choices=INPUT_FORMATS, help="the files' format (default: detected)")
    reading.add_argument("--build", metavar="NAME",
                         help="the reference build of every file (default: from each file's header or rows)")
    reading.add_argument("--all-filters", action="store_true", help="keep VCF records whatever their FILTER")
    reading.add_argument("--filter", action="append", dest="filters", default=[], metavar="NAME",
                         help="keep VCF records whose FILTER holds NAME (repeatable; default PASS and '.')")
    reading.add_argument("--sample", metavar="NAME", help="the tumour column of a VCF with two samples")
    reading.add_argument("--samples", type=_names, default=(), metavar="A,B",
                         help="count only these samples of a multi-sample VCF")
    reading.add_argument("--key", choices=KEY_CHOICES,
                         help="name the columns by sample or by file (default: samples, unless names repeat)")
    reading.add_argument("--allow-duplicates", action="store_true",
                         help="read a file given more than once as many times")
    reading.add_argument("--keep-duplicates", action="store_true",
                         help="count every copy of a variant (sample, chromosome, position, alleles) met more than "
                         "once, rather than once")
    running = parser.add_argument_group("running")
    running.add_argument("--strict", action="store_true",
                         help="fail on variants that are otherwise skipped (chromosomes missing from the "
                         "reference, reference alleles that disagree, windows past a chromosome's end)")
    running.add_argument("--max-mismatch", type=_share, default=None, metavar="FRACTION",
                         help="fail when more than FRACTION of a file's checked variants disagree with the reference "
                         "or lie past a chromosome's end (default 0.01; 0 fails on any, as --strict; 1 never)")
    running.add_argument("--allow-empty", action="store_true",
                         help="succeed even when no variant is kept (otherwise the exit status is 1)")
    running.add_argument("--threads", type=whole_number("number of threads", 1), default=available_cpus(),
                         metavar="N", help="threads to read and annotate with (default: the CPUs this process "
                         "may use)")


def _cluster_options(parser: argparse.ArgumentParser) -> None:
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=whole_number("number of workers", 1), metavar="N",
                       help="run on a local Dask cluster of N worker processes (needs mutcontextor[cluster])")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster whose scheduler is at ADDRESS, such as tcp://host:8786 "
                       "(needs mutcontextor[cluster]; the workers must see the files at the same paths)")
    parser.add_argument("--timeout", type=whole_number("timeout", 1), default=30, metavar="SECONDS",
                        help="give up connecting to --scheduler after SECONDS (default 30)")


def _check_variant_inputs(arguments: argparse.Namespace) -> None:
    """Checks the reference directory and the variant files before anything is read."""
    if arguments.context % 2 == 0:
        half = arguments.context // 2
        _note(f"--context {arguments.context} takes {counted(half, 'base')} on each side, as --context "
              f"{arguments.context + 1} does")
    check_reference_directory(arguments.reference)
    seen: list[str] = []
    for path in arguments.variants:
        if path != "-":
            check_input_file(path)
        if not arguments.allow_duplicates:
            for earlier in seen:
                if earlier == path or (path != "-" and earlier != "-" and same_file(earlier, path)):
                    shown = path if earlier == path else f"{earlier} and {path}"
                    raise ToolError(f"{shown}: the same variant file is given twice, and its variants would be "
                                    "counted twice (--allow-duplicates reads it as often as it is given)")
        seen.append(path)


def _refuse_closed_standard_output(option: str | None = None) -> None:
    if standard_output_is_closed():
        hint = f": give {option} FILE" if option else ""
        raise ToolError(f"standard output is closed{hint}")


# ------------------------------------------------------------------------------------------------
# Where the module runs: in this process, or on a Dask cluster

def _on_cluster(arguments: argparse.Namespace) -> bool:
    return getattr(arguments, "workers", None) is not None or getattr(arguments, "scheduler", None) is not None


def quiet_dask(debug: bool) -> None:
    """Keeps Dask's log lines off the terminal (unless `debug`): failures reach the user as one line.

    The environment variable reaches the worker processes of a local cluster, which set up their
    logging when they import distributed; the levels set here cover this process.
    """
    level = "debug" if debug else "critical"
    os.environ["DASK_LOGGING__DISTRIBUTED"] = level
    for name in ("distributed", "dask"):
        logging.getLogger(name).setLevel(logging.DEBUG if debug else logging.CRITICAL)
    if "dask" in sys.modules:
        import dask

        dask.config.set({"logging.distributed": level})


def _locally_or_on_cluster(arguments: argparse.Namespace, local: Callable[[], Result],
                           on_cluster: Callable[[ModuleType], Result]) -> Result:
    """`local()`, or `on_cluster(cluster module)` when --workers or --scheduler asks for a cluster."""
    if not _on_cluster(arguments):
        return local()
    quiet_dask(arguments.debug)
    from . import cluster

    return on_cluster(cluster)


def input_options(arguments: argparse.Namespace) -> InputOptions:
    """How the variant files are to be read, from the options of a variant command."""
    from .inputs import InputOptions

    return InputOptions(input_format=arguments.input_format, build=arguments.build,
                        all_filters=arguments.all_filters, filters=tuple(arguments.filters),
                        sample=arguments.sample, samples=tuple(arguments.samples), key=arguments.key)


def _cluster_progress(arguments: argparse.Namespace) -> Callable[[int], None] | None:
    """With --workers on a terminal, a tqdm bar over the bytes of the finished tasks."""
    if arguments.workers is None or not (sys.stderr is not None and sys.stderr.isatty()):
        return None
    from tqdm import tqdm

    from .cluster import task_bytes

    bar = tqdm(total=task_bytes(arguments.variants) or None, unit="B", unit_scale=True, unit_divisor=1024,
               file=sys.stderr, desc="tasks", leave=False)

    def finished(size: int) -> None:
        bar.update(size)

    return finished


def _engine_run(arguments: argparse.Namespace, kind: str) -> Any:
    """engine.annotate or engine.catalogue (`kind`) of the variant files: here, or on a cluster."""
    from . import engine

    from .engine import MAX_MISMATCH

    common = {"options": input_options(arguments), "strict": arguments.strict,
              "max_mismatch": MAX_MISMATCH if arguments.max_mismatch is None else arguments.max_mismatch,
              "keep_duplicates": arguments.keep_duplicates}

    def on_cluster(cluster: ModuleType) -> Any:
        with cluster.open_client(arguments.workers, arguments.scheduler, arguments.timeout) as client:
            return getattr(cluster, kind)(client, arguments.variants, arguments.reference, arguments.context,
                                          progress=_cluster_progress(arguments), **common)

    return _locally_or_on_cluster(
        arguments,
        lambda: getattr(engine, kind)(arguments.variants, arguments.reference, arguments.context,
                                      threads=arguments.threads, **common),
        on_cluster)


def variant_annotation(arguments: argparse.Namespace) -> Annotation:
    """The annotation of the variant files: in this process, or on a cluster."""
    found: Annotation = _engine_run(arguments, "annotate")
    return found


def variant_catalogue(arguments: argparse.Namespace) -> Catalogue:
    """The catalogue of the variant files: in this process, or on a cluster."""
    found: Catalogue = _engine_run(arguments, "catalogue")
    return found


def _nothing_kept(arguments: argparse.Namespace, summary: RunSummary | None) -> ToolError:
    found = f" ({summary.line()})" if summary is not None else ""
    return ToolError(f"no variant was kept from {', '.join(arguments.variants)}{found}; 'mutcontextor check' "
                     "shows why (--allow-empty accepts an empty result)")


# ------------------------------------------------------------------------------------------------
# The commands

def reference_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("fasta", nargs="*", metavar="FASTA", help="FASTA files, plain or gzip-compressed")
    parser.add_argument("--build", help="the build's folder name, such as GRCh38")
    parser.add_argument("--out", metavar="DIR", help="the reference directory")
    parser.add_argument("--strip-chr", action="store_true", help="drop a leading 'chr' from the names")
    parser.add_argument("--manifest-only", metavar="DIR",
                        help="only write the manifest of every build folder of the existing reference DIR")


def run_reference(arguments: argparse.Namespace) -> int:
    if arguments.manifest_only is not None:
        if arguments.fasta or arguments.build or arguments.out:
            raise ToolError("--manifest-only DIR takes no FASTA files, --build or --out")
        from .manifest import add_manifests

        folders = add_manifests(arguments.manifest_only)
        _note(f"wrote the manifest of {counted(len(folders), 'build folder')}: {', '.join(folders)}")
        return 0
    missing = [name for name, given in (("FASTA", bool(arguments.fasta)), ("--build", arguments.build is not None),
                                        ("--out", arguments.out is not None)) if not given]
    if missing:
        raise UsageError(f"the following arguments are required: {', '.join(missing)}")
    from .reference import build_reference

    summary = build_reference(arguments.fasta, arguments.build, arguments.out, arguments.strip_chr)
    bases = sum(size for _, size in summary.chromosomes)
    _note(f"wrote {counted(len(summary.chromosomes), 'chromosome')} ({counted(bases, 'base')}) to "
          f"{os.path.join(arguments.out, arguments.build)}")
    return 0


def annotate_arguments(parser: argparse.ArgumentParser) -> None:
    _variant_options(parser)
    parser.add_argument("--output", metavar="FILE", help="write to FILE instead of standard output")
    _cluster_options(parser)


def run_annotate(arguments: argparse.Namespace) -> int:
    if arguments.output is None or arguments.output == STANDARD_OUTPUT:
        _refuse_closed_standard_output("--output")
    _check_variant_inputs(arguments)
    refuse_overwriting(arguments.variants, [("--output", arguments.output)])
    target = STANDARD_OUTPUT if arguments.output is None else arguments.output
    with OutputFiles() as outputs:
        output = outputs.open_binary(target)  # an output that cannot be written fails before the work
        # Nothing goes out before every row is in: a failure leaves the output empty.
        annotation = variant_annotation(arguments)
        if len(annotation) == 0 and not arguments.allow_empty:
            raise _nothing_kept(arguments, annotation.summary)
        annotation.write_tsv(output)
        outputs.commit()
    _note(annotation.summary.line())
    return 0


def catalogue_arguments(parser: argparse.ArgumentParser) -> None:
    _variant_options(parser)
    parser.add_argument("--output", required=True, metavar="MATRIX", help="the matrix file (TSV)")
    drawing = parser.add_argument_group("the spectrum picture")
    drawing.add_argument("--plot", metavar="FILE", help="draw the 96-class spectrum (6-class with --context 1) as PNG, "
                         "PDF or SVG, as the extension says (needs matplotlib; 6 keys a page: a PDF holds every "
                         "page, PNG and SVG pages go to FILE, STEM-2.EXT, ...)")
    drawing.add_argument("--plot-total", action="store_true", help="draw one spectrum of all keys together")
    drawing.add_argument("--plot-scale", choices=("counts", "percent"), default="counts",
                         help="the y axis: counts (default) or each class's percentage of its spectrum")
    _cluster_options(parser)


def _check_plot_options(arguments: argparse.Namespace) -> None:
    from .catalogue import mutation_classes

    drawing = arguments.plot is not None
    if arguments.plot_total and not drawing:
        raise ToolError("--plot-total needs --plot FILE")
    if arguments.plot_scale != "counts" and not drawing:
        raise ToolError("--plot-scale needs --plot FILE")
    classes = mutation_classes(arguments.context)  # a context too wide for a catalogue fails here
    if not drawing:
        return
    from .plot import plot_format, require_matplotlib, require_spectrum_classes

    plot_format(arguments.plot)
    # A wrong context is wrong with or without matplotlib: say so first.
    require_spectrum_classes(len(classes), arguments.context)
    require_matplotlib()


def run_catalogue(arguments: argparse.Namespace) -> int:
    from .catalogue import UNCLASSED_CAUSES, write_matrix

    if arguments.output == STANDARD_OUTPUT:
        _refuse_closed_standard_output()
    _check_plot_options(arguments)
    _check_variant_inputs(arguments)
    refuse_overwriting(arguments.variants, [("--output", arguments.output), ("--plot", arguments.plot)])
    written = None
    loading = None
    if arguments.plot is not None:
        from .plot import load_in_background

        loading = load_in_background()
    try:
        with OutputFiles() as outputs:
            output = outputs.open_binary(arguments.output)
            catalogue = variant_catalogue(arguments)
            if catalogue.total == 0 and not arguments.allow_empty:
                raise _nothing_kept(arguments, catalogue.summary)
            write_matrix(catalogue, output)
            if arguments.plot is not None:
                from .plot import plot_catalogue

                from .plot import page_count, pages_note

                files = plot_catalogue(catalogue, arguments.plot, arguments.plot_total, outputs,
                                       arguments.plot_scale)
                written = pages_note(files, page_count(catalogue, arguments.plot_total))
            outputs.commit()
    finally:
        if loading is not None:
            loading.join()  # an import is not left half done when the process ends
    if catalogue.left_out:
        _note(f"left out {catalogue.left_out:,} of {counted(catalogue.total, 'substitution')} whose label is not "
              f"one of the {len(catalogue.classes):,} classes ({UNCLASSED_CAUSES})")
    if catalogue.summary is not None:
        _note(catalogue.summary.line())
    if written is not None:
        _note(written)
    return 0


def check_arguments(parser: argparse.ArgumentParser) -> None:
    _variant_options(parser)


def run_check(arguments: argparse.Namespace) -> int:
    from .check import run_check as check_files

    _refuse_closed_standard_output()
    _check_variant_inputs(arguments)
    lines: list[str] = []
    from .engine import MAX_MISMATCH

    status = check_files(arguments.variants, arguments.reference, arguments.context, lines.append,
                         options=input_options(arguments), threads=arguments.threads, strict=arguments.strict,
                         max_mismatch=MAX_MISMATCH if arguments.max_mismatch is None else arguments.max_mismatch,
                         keep_duplicates=arguments.keep_duplicates)
    # Written at once, so that a standard output that cannot take it fails as one error.
    sys.stdout.write("".join(line + "\n" for line in lines))
    sys.stdout.flush()
    return status


@dataclass(frozen=True)
class Command:
    """A command: its name, help line and description, and its two functions (see the module)."""

    name: str
    help: str
    description: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]


COMMANDS = (
    Command("reference", "build a reference directory from FASTA files",
            "Write DIR/BUILD/NAME.txt, one byte per base, for every sequence of the FASTA files (plain or "
            "gzip-compressed). NAME is the first word of the header line.",
            reference_arguments, run_reference),
    Command("annotate", "write the context label of every substitution",
            "Write a table of the kept variants, one line each after a header line: sample, chromosome and "
            "1-based position, reference and alternate allele as read, and the context label on the "
            "pyrimidine strand. " + INPUT_FORMATS_HELP,
            annotate_arguments, run_annotate),
    Command("catalogue", "count the labels per sample into a class matrix",
            "Write a tab-separated matrix: one line per mutation class (in the row order of the COSMIC "
            "signature tables), one column per key. " + INPUT_FORMATS_HELP,
            catalogue_arguments, run_catalogue),
    Command("check", "report what a run will make of the variant files",
            "Count what a run keeps and leaves out, per format and reason, compare every reference allele "
            "with the reference, and point at build or naming mismatches. Exits with 1 when a run would keep "
            "nothing or a problem changes results. " + INPUT_FORMATS_HELP,
            check_arguments, run_check),
)

# Commands whose module holds its own add_arguments(parser) and run(arguments), with their help
# lines; the module is imported only when its command runs or its own help is asked for.
MODULE_COMMANDS = {
    "fit": "explain a catalogue by known mutational signatures",
    "opportunity": "count the trinucleotides of a genome or of regions",
}


def _module_command(name: str, help_line: str) -> Command:
    """The command of module `name` of this package, imported now."""
    module = importlib.import_module(f"{__package__}.{name}")
    description = (module.__doc__ or help_line).strip().split("\n\n")[0].replace("\n", " ")
    return Command(name, help_line, description, module.add_arguments, module.run)


def commands(chosen: str | None = None) -> list[Command]:
    """The command table; of the module commands only `chosen` is loaded (all when None), and one
    whose module is absent is left out."""
    found = list(COMMANDS)
    for name, help_line in MODULE_COMMANDS.items():
        if importlib.util.find_spec(f"{__package__}.{name}") is None:
            continue
        if chosen is None or chosen == name:
            found.append(_module_command(name, help_line))
        else:
            found.append(Command(name, help_line, help_line, _no_arguments, _not_loaded))
    return found


def _no_arguments(parser: argparse.ArgumentParser) -> None:
    pass


def _not_loaded(arguments: argparse.Namespace) -> int:
    raise RuntimeError(f"the {arguments.command} command was not loaded")


def _chosen_command(argv: list[str]) -> str | None:
    """The command named on the command line: its first word that is not an option."""
    return next((word for word in argv if not word.startswith("-")), None)


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(DISTRIBUTION)
    except PackageNotFoundError:
        return "(not installed)"


def make_parser(table: list[Command]) -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description="Annotate single-base substitutions with their reference "
                     "context, count them into a mutational catalogue, and check the inputs.")
    parser.add_argument("--version", action="version", version=f"{PROGRAM} {_version()}")
    common = _Parser(add_help=False)
    common.add_argument("--debug", action="store_true",
                        help="show the traceback of a failure, and Dask's log lines")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    subparsers.required = True
    for command in table:
        sub = subparsers.add_parser(command.name, help=command.help, description=command.description,
                                    parents=[common], conflict_handler="resolve")
        command.add_arguments(sub)
    return parser


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _describe(error: BaseException) -> str:
    """The one line that names a failure that is not a ToolError."""
    if isinstance(error, OSError):
        reason = error.strerror or str(error) or type(error).__name__
        if error.filename is not None:
            return f"{error.filename}: {reason}"
        return reason
    if isinstance(error, MemoryError):
        return "out of memory"
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def main(argv: list[str] | None = None) -> int:
    """Runs one command; returns its exit status (0 on success)."""
    install_signal_cleanup()
    # A closed descriptor 0, 1 or 2 (as after `>&-`) gets the null device, so that neither a file
    # opened later nor a descriptor juggled around the module's call lands on it.
    hold_closed_standard_descriptors()
    words = sys.argv[1:] if argv is None else argv
    table = commands(_chosen_command(words))
    parser = make_parser(table)
    try:
        arguments = parser.parse_args(words)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2
    command = next(command for command in table if command.name == arguments.command)
    debug = bool(getattr(arguments, "debug", False))

    def fail(text: str, status: int = 1) -> int:
        if debug:
            traceback.print_exc()
        print(f"{PROGRAM} {command.name}: {_one_line(text)}", file=sys.stderr)
        return status

    try:
        status = command.run(arguments)
        raise_if_terminated()  # a cleanup signal whose exception was lost on the way
        return status
    except UsageError as error:
        return fail(f"{error} (see {PROGRAM} {command.name} --help)", 2)
    except ToolError as error:
        from .inputs import console_text

        return fail(console_text(error))
    except BrokenPipeError as error:
        # The reader of standard output went away (as with `| head`): nothing more goes to it.
        _drop_standard_output()
        return fail(f"standard output: cannot write: {error.strerror or 'Broken pipe'}")
    except Terminated as error:
        return fail(str(error), error.exit_status)
    except KeyboardInterrupt:
        return fail("interrupted", 128 + signal.SIGINT)
    except Exception as error:
        return fail(_describe(error))
    except BaseException as error:
        from .failures import is_internal_error

        if not is_internal_error(error):
            raise  # SystemExit and GeneratorExit go on as they are
        return fail(f"internal error: {error}")


def _drop_standard_output() -> None:
    """Points descriptor 1 at the null device, so that the interpreter's final flush fails no more."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    os.dup2(devnull, 1)
    os.close(devnull)

"""What the commands share: option groups, converters, the input checks and where a run happens.

Nothing here imports NumPy or the engine at module level: every command's parser is made from
these groups, and `mutcontextor COMMAND --help` must stay cheap.
"""

from __future__ import annotations

import argparse
import os
import stat
import sys
from collections.abc import Callable, Mapping, Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any, TypeVar

from ..errors import ToolError, UsageError, describe_os_error
from ..machine import available_cpus
from ..outputs import standard_output_is_closed
from ..paths import check_input_file, check_reference_directory
from ..words import counted

if TYPE_CHECKING:
    from ..catalogue import Catalogue
    from ..engine import Annotation, Sites
    from ..inputs import InputOptions
    from ..summary import RunSummary

PROGRAM = "mutcontextor"

Result = TypeVar("Result")

INPUT_FORMATS_HELP = (
    "Variant files may be VCF 4.x, MAF, or the tab-separated text layout (ten columns: two identifiers "
    "joined as the key, an unread column, the genome build, the variant type, chromosome, 1-based "
    "position, an unread column, reference and alternate allele), each plain, gzip- or bgzip-compressed. "
    "Format and compression are detected from the content; --input-format sets the format instead.")

INPUT_FORMATS = ("vcf", "maf", "text")
KEY_CHOICES = ("sample", "file")


def whole_number(what: str, least: int, most: int | None = None) -> Callable[[str], int]:
    """The converter of an integer option: a whole number from `least` to `most`, or a usage error."""

    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid {what} '{text}': give a whole number") from None
        if value < least:
            reason = "it cannot be negative" if least == 0 else f"give at least {least}"
            raise argparse.ArgumentTypeError(f"invalid {what} '{text}': {reason}")
        if most is not None and value > most:
            raise argparse.ArgumentTypeError(f"invalid {what} '{text}': give at most {most}")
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


def max_mismatch(arguments: argparse.Namespace) -> float:
    """The bar of --max-mismatch, or the engine's default."""
    from ..engine import MAX_MISMATCH

    given: float | None = arguments.max_mismatch
    return MAX_MISMATCH if given is None else given


def note(text: str) -> None:
    """A line to the user on standard error, as every command writes them."""
    print(f"{PROGRAM}: {text}", file=sys.stderr)


# ------------------------------------------------------------------------------------------------
# Options shared by the commands that read variant files

def add_variant_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("variants", nargs="+", metavar="VARIANTS", help="variant files (VCF, MAF or text)")
    parser.add_argument("--reference", required=True, metavar="DIR", help="the reference directory")
    # The engine's widest context (a signed 64-bit number), which must never wrap.
    parser.add_argument("--context", type=whole_number("context", 0, 2 ** 63 - 1), default=3, metavar="N",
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


def add_cluster_options(parser: argparse.ArgumentParser, work: str = "run") -> Any:
    """--workers, --scheduler, --timeout and --dashboard; returns the group of which --workers and
    --scheduler are exclusive members, for a command that adds its own way to run to it."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=whole_number("number of workers", 1), metavar="N",
                       help=f"{work} on a local Dask cluster of N worker processes (needs mutcontextor[cluster])")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help=f"{work} on the Dask cluster whose scheduler is at ADDRESS, such as tcp://host:8786 "
                       "(needs mutcontextor[cluster]; the workers must see the files at the same paths)")
    parser.add_argument("--timeout", type=whole_number("timeout", 1), default=30, metavar="SECONDS",
                        help="give up connecting to --scheduler after SECONDS (default 30)")
    parser.add_argument("--dashboard", metavar="ADDRESS",
                        help="with --workers, serve Dask's dashboard at ADDRESS, such as 127.0.0.1:8787 "
                        "(default: no dashboard)")
    return where


def check_variant_inputs(arguments: argparse.Namespace, opened_next: bool = False) -> dict[str, tuple[int, int]]:
    """Checks the reference directory and the variant files before anything is read; returns the
    (device, inode) of each variant file given by name, for refuse_overwriting.

    `opened_next`: in one process, the caller's next steps are cheap checks and then the reading,
    which opens each file first (inputs.plan_inputs) and words a failure to open as this check
    does: each file is then only looked up here (a cohort's thousands of files opened twice were
    a tenth of its run). A cluster's client starts before the reading, so there every file is
    opened here, the error coming first as it does without a cluster.
    """
    if arguments.context % 2 == 0:
        half = arguments.context // 2
        note(f"--context {arguments.context} takes {counted(half, 'base')} on each side, as --context "
              f"{arguments.context + 1} does")
    check_reference_directory(arguments.reference)
    # Each file by its (device, inode), or by its path where it cannot be examined: one look-up
    # per file, where comparing every pair took minutes for thousands of files.
    opened = not (opened_next and not _on_cluster(arguments))
    seen: dict[object, int] = {}
    identities: dict[str, tuple[int, int]] = {}
    variants: list[str] = arguments.variants
    looked_up = iter(_looked_up([path for path in variants if path != "-"]) if not opened else ())
    for index, path in enumerate(variants):
        identity: object = path
        if path != "-":
            found = next(looked_up, None)
            if isinstance(found, int):
                raise ToolError(describe_os_error(path, OSError(found, os.strerror(found), path)))
            if found is None:
                status = check_input_file(path, opened)
                identity = identities[path] = (status.st_dev, status.st_ino)
            elif stat.S_ISDIR(found[2]):
                raise ToolError(f"{path}: is a directory")  # as check_input_file says it
            else:
                identity = identities[path] = (found[0], found[1])
        if arguments.allow_duplicates:
            continue
        first = seen.setdefault(identity, index)
        if first != index:
            earlier = arguments.variants[first]
            shown = path if earlier == path else f"{earlier} and {path}"
            raise ToolError(f"{shown}: the same variant file is given twice (--allow-duplicates reads it "
                            "as often as it is given, its variants counted once; with --keep-duplicates "
                            "as often as they are read)")
    return identities


def _looked_up(paths: list[str]) -> list[tuple[int, int, int, int, int, int] | int | None]:
    """check_input_file's look-ups of files that are not opened, on a few threads of the engine:
    each path's (st_dev, st_ino, st_mode, ...), the errno of a failed look-up, or None for a path
    it leaves to check_input_file."""
    from .. import _engine
    from ..machine import look_up_threads

    return _engine.look_up_files(paths, look_up_threads())


def refuse_closed_standard_output(option: str | None = None) -> None:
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
    import logging

    # Above CRITICAL: the scheduler logs a closed comm at CRITICAL when a run ends on a task's
    # failure with other tasks still out, which the run's own line already explains.
    silent = logging.CRITICAL + 10
    level = "debug" if debug else str(silent)
    os.environ["DASK_LOGGING__DISTRIBUTED"] = level
    try:
        # Its import gives some of its loggers levels of their own ("distributed.client" warns
        # "Couldn't gather ... keys, rescheduling" of a lost worker's results), which the
        # level of "distributed" does not cover: they are set below, once it has.
        import distributed  # noqa: F401
    except ImportError:
        pass
    families = ("distributed", "dask") if debug else ("distributed", "dask", "tornado", "bokeh")
    for name in [*families, *logging.root.manager.loggerDict]:
        logger = logging.getLogger(name)
        if name.split(".", 1)[0] in families and (name in families or logger.level != logging.NOTSET):
            logger.setLevel(logging.DEBUG if debug else silent)
    if "dask" in sys.modules:
        import dask

        dask.config.set({"logging.distributed": "debug" if debug else silent})


def _locally_or_on_cluster(arguments: argparse.Namespace, local: Callable[[], Result],
                           on_cluster: Callable[[ModuleType], Result]) -> Result:
    """`local()`, or `on_cluster(cluster module)` when --workers or --scheduler asks for a cluster."""
    if not _on_cluster(arguments):
        return local()
    quiet_dask(arguments.debug)
    from .. import cluster

    return on_cluster(cluster)


def input_options(arguments: argparse.Namespace) -> InputOptions:
    """How the variant files are to be read, from the options of a variant command."""
    from ..inputs import InputOptions

    return InputOptions(input_format=arguments.input_format, build=arguments.build,
                        all_filters=arguments.all_filters, filters=tuple(arguments.filters),
                        sample=arguments.sample, samples=tuple(arguments.samples), key=arguments.key)


def _cluster_progress(arguments: argparse.Namespace) -> Callable[[int], None] | None:
    """With --workers on a terminal, a tqdm bar over the bytes of the finished tasks."""
    if arguments.workers is None or not (sys.stderr is not None and sys.stderr.isatty()):
        return None
    from tqdm import tqdm

    from ..cluster import task_bytes

    bar = tqdm(total=task_bytes(arguments.variants) or None, unit="B", unit_scale=True, unit_divisor=1024,
               file=sys.stderr, desc="tasks", leave=False)

    def finished(size: int) -> None:
        bar.update(size)

    return finished


def _engine_run(arguments: argparse.Namespace, kind: str, here: Mapping[str, Any] | None = None) -> Any:
    """engine.annotate or engine.catalogue (`kind`) of the variant files: here, or on a cluster.
    `here`: more arguments of the engine's call, which the cluster path has not."""
    from .. import engine

    if here and _on_cluster(arguments):
        raise UsageError("--kinds is read in one process only: give no --workers or --scheduler with it")
    common: dict[str, Any] = {"options": input_options(arguments), "strict": arguments.strict,
                              "max_mismatch": max_mismatch(arguments), "keep_duplicates": arguments.keep_duplicates}
    if kind == "catalogue" and getattr(arguments, "stranding", None) is not None:
        common["strand"] = arguments.stranding

    def on_cluster(cluster: ModuleType) -> Any:
        with cluster.open_client(arguments.workers, arguments.scheduler, arguments.timeout,
                                 arguments.dashboard) as client:
            return getattr(cluster, kind)(client, arguments.variants, arguments.reference, arguments.context,
                                          progress=_cluster_progress(arguments), **common)

    return _locally_or_on_cluster(
        arguments,
        lambda: getattr(engine, kind)(arguments.variants, arguments.reference, arguments.context,
                                      threads=arguments.threads, **common, **(here or {})),
        on_cluster)


def variant_annotation(arguments: argparse.Namespace, kinds: Sequence[str] | None = None) -> Annotation:
    """The annotation of the variant files: in this process, or on a cluster. With `kinds` (in one
    process only), doublets and indels have rows too, and the annotation the column "kind"."""
    here = None if kinds is None else {"kinds": kinds, "doublets": arguments.doublets}
    found: Annotation = _engine_run(arguments, "annotate", here)
    return found


def variant_sites(arguments: argparse.Namespace) -> Annotation | Sites:
    """The substitutions of the variant files as `clusters` needs them: their lean rows
    (engine.sites) in this process, their annotation on a cluster."""
    if _on_cluster(arguments):
        return variant_annotation(arguments)
    from .. import engine

    return engine.sites(arguments.variants, arguments.reference, arguments.context, options=input_options(arguments),
                        strict=arguments.strict, threads=arguments.threads, max_mismatch=max_mismatch(arguments),
                        keep_duplicates=arguments.keep_duplicates)


def variant_catalogue(arguments: argparse.Namespace) -> Catalogue:
    """The catalogue of the variant files: in this process, or on a cluster."""
    found: Catalogue = _engine_run(arguments, "catalogue")
    return found


def variant_kind_catalogues(arguments: argparse.Namespace, kinds: Sequence[str]) -> dict[str, Catalogue]:
    """The catalogue of each kind ("sbs", "dbs", "id") of the variant files, from one pass: in this
    process, or on a cluster (where adjacent substitutions pair within tasks of whole files: see
    cluster.catalogue_kinds)."""
    from .. import engine

    common = {"options": input_options(arguments), "strict": arguments.strict, "doublets": arguments.doublets,
              "max_mismatch": max_mismatch(arguments), "keep_duplicates": arguments.keep_duplicates}

    def on_cluster(cluster: ModuleType) -> dict[str, Catalogue]:
        with cluster.open_client(arguments.workers, arguments.scheduler, arguments.timeout) as client:
            found: dict[str, Catalogue] = cluster.catalogue_kinds(
                client, arguments.variants, arguments.reference, kinds, arguments.context,
                progress=_cluster_progress(arguments), **common)
            return found

    here: dict[str, Any] = dict(common)
    if getattr(arguments, "stranding", None) is not None:
        here["strand"] = arguments.stranding
    return _locally_or_on_cluster(
        arguments, lambda: engine.catalogue(arguments.variants, arguments.reference, arguments.context,
                                            threads=arguments.threads, kinds=kinds, **here), on_cluster)


def on_cluster(arguments: argparse.Namespace) -> bool:
    """Whether --workers or --scheduler asks for a cluster."""
    return _on_cluster(arguments)


def nothing_kept(arguments: argparse.Namespace, summary: RunSummary | None) -> ToolError:
    found = f" ({summary.line()})" if summary is not None else ""
    return ToolError(f"no variant was kept from {', '.join(arguments.variants)}{found}; 'mutcontextor check' "
                     "shows why (--allow-empty accepts an empty result)")

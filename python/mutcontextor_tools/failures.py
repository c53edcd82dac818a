"""The failures of the `mutcontextor` extension, and what they mean for the user.

`parse_vcf_files` fails in one of two ways. A stage that cannot go on raises `OSError` with one
of five fixed messages (src/errors.hpp, `stage_failure_message`). Anything else is an internal
error: an instance of the module's own class, derived from `BaseException`, which the module makes
the first time it needs it and does not export; its message starts with a fixed prefix followed
by ": " and the details. Each failure belongs to a stage of the call (reading the variant files,
annotating them against the reference, converting the result to NumPy), which decides which of
several failures one call reports first.

`explain_failure` turns a failure into the commands' one-line ToolError: it reads the files with
the toolkit's engine, whose text layout has the module's line rules, to name the file and line
behind it.
"""

from __future__ import annotations

import contextlib
import functools
import os
import sys
import tempfile
import threading
from collections.abc import Iterator
from enum import IntEnum

from .errors import ToolError


class Stage(IntEnum):
    """The stages of one call, in the order in which their failures can arise."""

    READING = 0
    ANNOTATING = 1
    CONVERTING = 2


# The messages of the OSError a stage raises, exactly as the module writes them.
VCF_OPEN = "Failed to open the VCF file"
VCF_READ = "Error reading line from the VCF file"
BYTES_OPEN = "Failed to open the bytes file"
BYTES_SEEK = "Error seeking to the specified position"
BYTES_READ = "Error reading data from the file"

STAGE_FAILURES = {
    VCF_OPEN: Stage.READING,
    VCF_READ: Stage.READING,
    BYTES_OPEN: Stage.ANNOTATING,
    BYTES_SEEK: Stage.ANNOTATING,
    BYTES_READ: Stage.ANNOTATING,
}

# The prefixes of the internal errors' messages, each followed by ": " and the details.
POSITION_NOT_A_NUMBER = "Failed to convert the position text to an integer"
PROGRESS_NOT_WRITTEN = "failed to write the progress line to standard output"
NUMPY_NOT_AVAILABLE = "Failed to access NumPy array API capsule"

RESULT_TEXT_NOT_MADE = "cannot make a str of an output text"
RESULT_NOT_RESHAPED = "cannot reshape the result array"

INTERNAL_ERROR_PREFIXES = {
    POSITION_NOT_A_NUMBER: Stage.READING,
    PROGRESS_NOT_WRITTEN: Stage.ANNOTATING,
    NUMPY_NOT_AVAILABLE: Stage.CONVERTING,
    RESULT_TEXT_NOT_MADE: Stage.CONVERTING,
    RESULT_NOT_RESHAPED: Stage.CONVERTING,
}

# Internal errors whose whole message is fixed: broken limits and exceptions of no known kind.
TOO_MANY_TEXTS = "too many distinct texts in one call"
UNKNOWN_EXCEPTION = "unknown C++ exception"
INTERNAL_ERROR_MESSAGES = (TOO_MANY_TEXTS, UNKNOWN_EXCEPTION)

# The internal-error class: its name and module, as the module makes it.
INTERNAL_ERROR_NAME = "InternalError"
INTERNAL_ERROR_MODULE = "mutcontextor"

# parse_vcf_files writes to descriptors 1 and 2 directly; the lock keeps two threads of one process
# from swapping those descriptors at once.
DESCRIPTOR_LOCK = threading.Lock()


def is_internal_error(error: BaseException) -> bool:
    """True for the module's internal-error exception, which it does not export."""
    kind = type(error)
    return kind.__name__ == INTERNAL_ERROR_NAME and kind.__module__ == INTERNAL_ERROR_MODULE


def internal_error_message(error: BaseException) -> str:
    return str(error.args[0]) if error.args else ""


def internal_error_stage(message: str) -> Stage:
    """The stage an internal error with this message comes from (reading when unknown)."""
    for prefix, stage in INTERNAL_ERROR_PREFIXES.items():
        if message.startswith(prefix):
            return stage
    return Stage.READING


def stage_of(error: BaseException) -> Stage:
    """The stage of a call that `error` ended.

    The OSError of a reference file ends the annotation; the internal errors tell their stage by
    their prefix; everything else (a variant file's OSError, and the TypeError or
    UnicodeEncodeError of a list item, which one call raises when the item's turn comes to be
    read) ends the reading.
    """
    if is_internal_error(error):
        return internal_error_stage(internal_error_message(error))
    if type(error) is OSError:
        return STAGE_FAILURES.get(str(error), Stage.READING)
    return Stage.READING


@contextlib.contextmanager
def descriptors_redirected(targets: dict[int, int]) -> Iterator[None]:
    """Points each descriptor of `targets` at its target descriptor for the duration."""
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            with contextlib.suppress(OSError, ValueError):
                stream.flush()
    saved = {fd: os.dup(fd) for fd in targets}
    try:
        for fd, target in targets.items():
            os.dup2(target, fd)
        yield
    finally:
        for fd, copy in saved.items():
            os.dup2(copy, fd)
            os.close(copy)


@functools.cache
def internal_error_class() -> type[BaseException]:
    """The module's internal-error class in this process.

    The module makes the class the first time it needs it and does not export it, so the one way
    to reach it is to have the module raise it: a one-line file whose position is not a number
    fails while the file is read, before any reference is looked at. Descriptors 1 and 2 go to the
    null device meanwhile, for the progress line and the module's report of the error.
    """
    import mutcontextor

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "position.tsv")
        with open(path, "w", encoding="ascii") as probe:
            probe.write("P\tS\tx\tGRCh38\tSNP\t1\tnot-a-number\tx\tC\tT\n")
        with DESCRIPTOR_LOCK, open(os.devnull, "wb") as null, \
                descriptors_redirected({1: null.fileno(), 2: null.fileno()}):
            try:
                mutcontextor.parse_vcf_files([path], directory, 3)
            except BaseException as error:
                if is_internal_error(error):
                    return type(error)
                raise
    raise RuntimeError("mutcontextor accepted a position that is not a number")


def explain_failure(error: BaseException, variant_files: list[str], reference_dir: str,
                    context: int) -> ToolError | None:
    """The ToolError naming the cause of a parse_vcf_files failure, or None for another error."""
    if type(error) is OSError:  # the module raises OSError itself, never a subclass
        failure = kind = str(error)
    elif is_internal_error(error):
        message = internal_error_message(error)
        failure = f"internal error: {message}"
        kind = POSITION_NOT_A_NUMBER if message.startswith(POSITION_NOT_A_NUMBER) else failure
    else:
        return None
    found = diagnose(variant_files, reference_dir, context, kind)
    return ToolError(found or f"annotating {', '.join(variant_files)} with the reference {reference_dir} "
                              f"failed: {failure}")


def diagnose(variant_files: list[str], reference_dir: str, context: int, failure: str) -> str | None:
    """Names the file and line behind a failure of parse_vcf_files, or None when none is found.

    `failure` is the message of the module's OSError, or POSITION_NOT_A_NUMBER. The files are
    read by the toolkit's engine in its text layout, whose line rules are the module's; what the
    engine counts (a line that is not UTF-8, a position that is not a number from 1, a chromosome
    without a file, a window past a chromosome's end) names the cause.
    """
    from .words import counted
    from .engine import check
    from .inputs import InputOptions

    try:
        summary, _, _ = check(variant_files, reference_dir, context, options=InputOptions(input_format="text"),
                              progress=False)
    except ToolError as error:
        return str(error)

    for index, path in enumerate(summary.paths):
        if failure == VCF_READ and (met := summary.first_met("not_utf8", index)):
            return f"{path}: line {met[0]} is not valid UTF-8"
        position = summary.first_met("bad_position", index)
        if failure == POSITION_NOT_A_NUMBER and position and position[1] != "0":
            return f"{path}: line {position[0]}: position '{position[1]}' is not a whole number"
        if failure == BYTES_SEEK and position and position[1] == "0":
            return f"{path}: line {position[0]}: position 0 (positions count from 1)"
        if failure == BYTES_OPEN and (met := summary.first_met("missing_chromosome", index)):
            line, chromosome = met
            count = summary.count("missing_chromosome", index)
            return (f"{path}: line {line}: no sequence file for chromosome '{chromosome}' "
                    f"({counted(count, 'variant')} in {path})")
        ends = [(*met, what) for reason, what in (("past_end", "the context of"), ("beyond_end", "the position of"))
                if (met := summary.first_met(reason, index))]
        if failure == BYTES_READ and ends:
            line, chromosome, what = min(ends)
            verb = "runs" if what == "the context of" else "lies"
            return f"{path}: line {line}: {what} a variant on chromosome {chromosome} {verb} past its end"
    if failure == BYTES_OPEN:
        # The module compares chromosome names byte for byte; the engine matched them by another name.
        for build, chromosome, name, count in summary.mappings:
            return (f"{reference_dir}/{build}/{chromosome}.txt: no sequence file for chromosome '{chromosome}' "
                    f"({counted(count, 'variant')}); the reference has {name}: parse_vcf_files takes chromosome "
                    "names as they are, while the mutcontextor commands match chr1 to 1 and MT to M")
    return None

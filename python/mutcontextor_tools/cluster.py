"""Annotates or catalogues a cohort of variant files on a Dask cluster.

A call of `parse_vcf_files` runs on one core and holds every record of its files in memory. Here
the files are grouped into tasks of whole files, each task is one `parse_vcf_files` call in a
worker process, and the results come back in file order, so that

- `annotate_rows` returns the rows of one call over all the files (their concatenation in file
  order, or the (0, 0) array when no line is kept), and
- `catalogue` returns the catalogue of those rows, counted on the workers: a task sends back only
  its counts per (class, key) and its keys in first-seen order, which the client merges in file
  order, so keys keep the order in which one call would first see them.

A worker holds the records of one task at a time, so its memory follows `bytes_per_task`, not the
size of the cohort.

Errors are those of one call over all the files. One call reads every file before it reads the
reference, so a failure to read a variant file (a missing file, a line that is not UTF-8, a
position that is not a number, a list item that is not a str) comes before any failure in the
reference; within each of these stages the earliest task in file order wins. (Among reference
failures the order within one call is that of its scan, which no caller can rely on; here it is
the file order.) The error is raised on the client with the class and message a local call gives:
an `OSError` with its one fixed message, the `TypeError` of an item, or the module's internal-error
class (a `BaseException` that the module makes itself and does not export, so it cannot be pickled
by name: the worker sends its message, and the client re-raises it as an instance of the very
class a local call raises). A task that fails for reasons of its own (a worker that died, say)
raises Dask's error at once.

The workers need the `mutcontextor` distribution installed, and must see the variant files and the
reference directory at the same paths as the client. During a call a worker sends the module's
progress line to the null device (many workers writing carriage-return lines to one terminal make
no sense, and on a local cluster the workers share the client's standard output, where the rows
may be going) and keeps what the module writes to standard error: the report line of an internal
error comes back with the error and is written to the client's sys.stderr before it is raised, as
a local call would write it (`report=False` leaves it out).
"""

from __future__ import annotations

import contextlib
import functools
import os
import sys
import tempfile
import threading
from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from .catalogue import Catalogue, count_classes, mutation_classes
from .annotate import explain_failure, is_internal_error
from .outputs import ToolError, check_input_file, check_reference_directory

# Default size of a task: about 130,000 variant lines, which a worker annotates in about a
# second while holding some tens of MB. Small tasks keep every worker busy until the end.
DEFAULT_BYTES_PER_TASK = 8 << 20

# Stages of one call, in the order in which its failures can arise.
READING, ANNOTATING, CONVERTING = 0, 1, 2

_READING_MESSAGES = ("Failed to open the VCF file", "Error reading line from the VCF file")
_INTERNAL_ERROR_STAGES = (
    ("Failed to convert the position text to an integer", READING),
    ("failed to write the progress line", ANNOTATING),
    ("Failed to access NumPy array API capsule", CONVERTING),
)

# parse_vcf_files holds the interpreter lock for the whole call, so two calls in one worker run
# one after the other anyway; the lock keeps a second thread from swapping descriptor 1 while
# the first call has it redirected.
_DESCRIPTOR_LOCK = threading.Lock()


def plan_tasks(variant_files: Sequence[Any], bytes_per_task: int = DEFAULT_BYTES_PER_TASK,
               files_per_task: int | None = None) -> list[list[Any]]:
    """Splits the files, in order, into runs of whole files: one run per task.

    With `files_per_task` each run has that many files (the last one fewer). Otherwise a run
    takes files while their sizes add up to at most `bytes_per_task`; a larger file is a run of
    its own. A file whose size cannot be read counts as empty: its task reports the failure.
    """
    files = list(variant_files)
    if files_per_task is not None:
        if files_per_task < 1:
            raise ValueError(f"files_per_task must be at least 1, not {files_per_task}")
        return [files[start:start + files_per_task] for start in range(0, len(files), files_per_task)]
    if bytes_per_task < 1:
        raise ValueError(f"bytes_per_task must be at least 1, not {bytes_per_task}")
    tasks: list[list[Any]] = []
    task_bytes = 0
    for path in files:
        size = _file_size(path)
        if not tasks or task_bytes + size > bytes_per_task:
            tasks.append([])
            task_bytes = 0
        tasks[-1].append(path)
        task_bytes += size
    return tasks


def annotate_rows(client, variant_files: Sequence[Any], reference_dir: str, context: int, *,
                  bytes_per_task: int = DEFAULT_BYTES_PER_TASK, files_per_task: int | None = None,
                  report: bool = True) -> np.ndarray:
    """The result of parse_vcf_files(variant_files, reference_dir, context), computed on `client`."""
    parts = [rows for rows in iter_rows(client, variant_files, reference_dir, context,
                                        bytes_per_task=bytes_per_task, files_per_task=files_per_task,
                                        report=report)
             if rows.size]
    if not parts:
        return np.empty((0, 0), dtype=object)
    return parts[0] if len(parts) == 1 else np.concatenate(parts)


def iter_rows(client, variant_files: Sequence[Any], reference_dir: str, context: int, *,
              bytes_per_task: int = DEFAULT_BYTES_PER_TASK, files_per_task: int | None = None,
              report: bool = True) -> Iterator[np.ndarray]:
    """The rows of annotate_rows, one array per task in file order, as soon as they are in order.

    A writer can put each array out and let it go. When a task fails, the iterator stops and
    raises the error one call would raise; the arrays it has yielded before are then not a
    result (one call returns nothing), so write them where a failure can discard them.
    """
    tasks = plan_tasks(variant_files, bytes_per_task, files_per_task)
    yield from _in_file_order(client, tasks, _rows_task, reference_dir, context, report)


def catalogue(client, variant_files: Sequence[Any], reference_dir: str, context: int, *,
              bytes_per_task: int = DEFAULT_BYTES_PER_TASK, files_per_task: int | None = None,
              report: bool = True) -> Catalogue:
    """count_classes(parse_vcf_files(variant_files, reference_dir, context), context), counted on the workers."""
    classes = mutation_classes(context)
    tasks = plan_tasks(variant_files, bytes_per_task, files_per_task)
    key_index: dict[str, int] = {}
    class_parts, key_parts, count_parts = [], [], []
    left_out = total = 0
    for keys, class_codes, key_codes, counts, task_left_out, task_total in _in_file_order(
            client, tasks, _counts_task, reference_dir, context, report):
        # The task's keys in its first-seen order, numbered after the keys of earlier tasks.
        merged = np.fromiter((key_index.setdefault(key, len(key_index)) for key in keys),
                             dtype=np.int64, count=len(keys))
        class_parts.append(class_codes)
        key_parts.append(merged[key_codes])
        count_parts.append(counts)
        left_out += task_left_out
        total += task_total
    matrix = np.zeros((len(classes), len(key_index)), dtype=np.int64)
    if count_parts:
        np.add.at(matrix, (np.concatenate(class_parts), np.concatenate(key_parts)), np.concatenate(count_parts))
    return Catalogue(classes, list(key_index), matrix, left_out, total)


@contextlib.contextmanager
def open_client(workers: int | None = None, scheduler: str | None = None) -> Iterator[Any]:
    """A Dask client: of an existing cluster at `scheduler`, or of a local cluster of `workers`
    single-threaded worker processes (all cores when `workers` is None)."""
    from distributed import Client, LocalCluster

    if scheduler is not None:
        with Client(scheduler) as client:
            yield client
        return
    # One thread per worker: a call never lets go of the interpreter lock, so more threads in one
    # process would only wait for each other. The dashboard takes any free port: the usual 8787
    # may belong to another cluster.
    with LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        yield client


# ------------------------------------------------------------------------------------------------
# The commands' use: `mutcontextor annotate|catalogue ... --workers N | --scheduler ADDRESS`.

def command_rows(variant_files: list[str], reference_dir: str, context: int, workers: int | None,
                 scheduler: str | None) -> Iterator[np.ndarray]:
    """iter_rows on a cluster made for the command, with its failures as ToolErrors."""
    _check_inputs(variant_files, reference_dir)
    with _command_client(workers, scheduler) as client, _as_tool_error(variant_files, reference_dir, context):
        yield from iter_rows(client, variant_files, reference_dir, context, report=False)


def command_catalogue(variant_files: list[str], reference_dir: str, context: int, workers: int | None,
                      scheduler: str | None) -> Catalogue:
    """catalogue on a cluster made for the command, with its failures as ToolErrors."""
    mutation_classes(context)  # a context too wide for a catalogue fails before a cluster starts
    _check_inputs(variant_files, reference_dir)
    with _command_client(workers, scheduler) as client, _as_tool_error(variant_files, reference_dir, context):
        return catalogue(client, variant_files, reference_dir, context, report=False)


def _check_inputs(variant_files: list[str], reference_dir: str) -> None:
    # The workers of an existing cluster see the files at the same paths as the client, so these
    # checks give the same one-line messages as the commands' own run.
    check_reference_directory(reference_dir)
    for path in variant_files:
        check_input_file(path)


@contextlib.contextmanager
def _command_client(workers: int | None, scheduler: str | None) -> Iterator[Any]:
    try:
        import distributed  # noqa: F401
    except ImportError:
        option = "--scheduler" if scheduler is not None else "--workers"
        raise ToolError(f"{option} needs Dask: pip install 'mutcontextor[cluster]'") from None
    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(open_client(workers, scheduler))
        except (OSError, ValueError, TypeError) as error:
            where = f"the scheduler at {scheduler}" if scheduler is not None else f"a local cluster of {workers} workers"
            raise ToolError(f"cannot connect to {where}: {error}") from None
        yield client


@contextlib.contextmanager
def _as_tool_error(variant_files: list[str], reference_dir: str, context: int) -> Iterator[None]:
    """Turns the module's errors into the commands' ToolError, naming the file and line when found."""
    from distributed import KilledWorker

    try:
        yield
    except KilledWorker as error:
        raise ToolError(f"a worker died while annotating (out of memory?): {error}") from None
    except BaseException as error:
        explained = explain_failure(error, variant_files, reference_dir, context)
        if explained is None:
            if isinstance(error, OSError):
                raise ToolError(f"the cluster failed: {error}") from None
            raise
        raise explained from None


# ------------------------------------------------------------------------------------------------
# Worker side. Each task returns its result or a _Failure, never raises the module's errors: the
# internal-error class cannot be pickled, and Dask would wrap a BaseException in errors of its own.

class _Failure:
    """A failed call: its stage, and the exception, or the internal error's message and the
    report that the module wrote with it."""

    def __init__(self, stage: int, error: BaseException | None, internal_message: str | None = None,
                 report: str = ""):
        self.stage = stage
        self.error = error
        self.internal_message = internal_message
        self.report = report

    def exception(self) -> BaseException:
        if self.error is not None:
            return self.error
        return _internal_error_class()(self.internal_message)


def _rows_task(files: list[Any], reference_dir: str, context: int) -> np.ndarray | _Failure:
    return _call(files, reference_dir, context)


def _counts_task(files: list[Any], reference_dir: str, context: int) -> tuple | _Failure:
    """The task's catalogue as its keys and its non-zero cells (class, key, count)."""
    rows = _call(files, reference_dir, context)
    if isinstance(rows, _Failure):
        return rows
    counted = count_classes(rows, context)
    del rows
    class_codes, key_codes = np.nonzero(counted.counts)
    return (counted.keys, class_codes.astype(np.int32), key_codes.astype(np.int32),
            counted.counts[class_codes, key_codes], counted.left_out, counted.total)


def _call(files: list[Any], reference_dir: str, context: int) -> np.ndarray | _Failure:
    import mutcontextor

    with _DESCRIPTOR_LOCK, open(os.devnull, "wb") as null, tempfile.TemporaryFile() as report, \
            _redirected({1: null.fileno(), 2: report.fileno()}):
        try:
            return mutcontextor.parse_vcf_files(files, reference_dir, context)
        except BaseException as error:
            if is_internal_error(error):
                message = error.args[0] if error.args else ""
                report.seek(0)
                return _Failure(_internal_error_stage(message), None, message,
                                report.read().decode("utf-8", "replace"))
            if not isinstance(error, Exception):
                raise  # KeyboardInterrupt, SystemExit: not the call's result
            return _Failure(_stage_of(error), error)


@contextlib.contextmanager
def _redirected(targets: dict[int, int]) -> Iterator[None]:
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


def _internal_error_stage(message: str) -> int:
    for prefix, stage in _INTERNAL_ERROR_STAGES:
        if message.startswith(prefix):
            return stage
    return READING


def _stage_of(error: Exception) -> int:
    if type(error) is OSError and str(error) not in _READING_MESSAGES:
        return ANNOTATING  # one of the reference file messages
    # Reading failures, and the TypeError or UnicodeEncodeError of a list item, which one call
    # raises when the item's turn comes to be read.
    return READING


@functools.cache
def _internal_error_class() -> type[BaseException]:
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
        with _DESCRIPTOR_LOCK, open(os.devnull, "wb") as null, _redirected({1: null.fileno(), 2: null.fileno()}):
            try:
                mutcontextor.parse_vcf_files([path], directory, 3)
            except BaseException as error:
                if is_internal_error(error):
                    return type(error)
                raise
    raise RuntimeError("mutcontextor accepted a position that is not a number")


# ------------------------------------------------------------------------------------------------
# Client side.

def _file_size(path: Any) -> int:
    if not isinstance(path, (str, os.PathLike)):
        return 0  # not a path (os.stat would take an int for a descriptor): its task reports it
    try:
        return os.stat(path).st_size
    except (OSError, TypeError, ValueError):
        return 0


def _in_file_order(client, tasks: list[list[Any]], function, reference_dir: str, context: int,
                   report: bool) -> Iterator[Any]:
    """Runs function(files, reference_dir, context) per task; yields the results in task order.

    Larger tasks are started first, so that the last task to finish is a small one. A result is
    yielded once every earlier task's result has been; after a failure nothing more is yielded,
    and the error that one call would raise is raised once it is settled: a reading failure
    settles it for every later task, which are cancelled.
    """
    from distributed import as_completed

    if not tasks:
        return
    sizes = [sum(map(_file_size, files)) for files in tasks]
    futures = [client.submit(function, files, reference_dir, context, pure=False, priority=size)
               for files, size in zip(tasks, sizes)]
    index_of = {future.key: index for index, future in enumerate(futures)}
    waiting: dict[int, Any] = {}
    next_index = 0
    failure: tuple[int, int, _Failure] | None = None  # (stage, task index, failure)
    try:
        for future in as_completed(futures):
            index = index_of[future.key]
            futures[index] = None  # the worker may let go of the result once it is here
            if future.cancelled():
                continue
            outcome = future.result()  # an error of the task itself (a worker died) is raised here
            if isinstance(outcome, _Failure):
                if failure is None or (outcome.stage, index) < failure[:2]:
                    failure = (outcome.stage, index, outcome)
                    if outcome.stage == READING:
                        client.cancel([later for later in futures[index + 1:] if later is not None])
                continue
            if failure is not None:
                continue
            waiting[index] = outcome
            while next_index in waiting:
                yield waiting.pop(next_index)
                next_index += 1
    finally:
        remaining = [future for future in futures if future is not None and not future.done()]
        if remaining:
            client.cancel(remaining)
    if failure is not None:
        if report and failure[2].report:
            sys.stderr.write(failure[2].report)
            sys.stderr.flush()
        raise failure[2].exception()

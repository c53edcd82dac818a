"""Annotates or catalogues a cohort on a Dask cluster.

The input files are cut into tasks of about `bytes_per_task` bytes: a big file at line boundaries
(BGZF files at block starts; a gzip file cannot be cut), and consecutive small files grouped
whole, so one big cohort file fans out as well as many small ones and a cohort of thousands of
small files costs a few engine runs, not one per file. Each task runs the engine over its byte
range or its files in a worker process, with the interpreter lock released, and sends back its counts or rows; the
client merges them in input order (`merge`), so the result is the one a single process gives:
the same keys in the same order, the same counts, the same rows, the same summary.

The workers need the `mutcontextor` distribution installed and must see the variant files and
the reference at the same absolute paths as the client. Every task checks the chromosome files
it reads against the reference's manifest as the client saw it, so a worker that sees another
reference at the same path, or a reference replaced during the run, fails the run with a message
that names the file and the worker.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import os
import shutil
import tempfile
import threading
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, Literal

from . import _engine
from .catalogue import Catalogue
from .engine import (MAX_MISMATCH, ROW_KINDS, Annotation, Reference, catalogue_of, check_context, check_kinds,
                     check_paths, check_unchanged, file_states, finish, kind_catalogues_of, open_reference, run_plan,
                     strict_plan_error)
from .errors import ToolError, describe_os_error
from .inputs import FilePlan, InputOptions, InputPlan, plan_inputs
from .kinds import classes_of
from .merge import TaskResult, count_annotation, drop_duplicates, merge_annotations, merge_counts, merge_summaries
from .summary import RunSummary

# About 130,000 variant lines of the text layout: a second or less of a worker's time.
DEFAULT_BYTES_PER_TASK = 8 << 20

# How long a run waits with no worker at all before it gives up, in seconds.
DEFAULT_NO_WORKERS_TIMEOUT = 30.0


@dataclasses.dataclass(frozen=True)
class Task:
    """Consecutive whole input files (begin 0, end None), or a byte range [begin, end) of one
    input file (end None: to its end)."""

    files: tuple[int, ...]
    begin: int
    end: int | None
    size: int

    @property
    def file(self) -> int:
        """The first file the task reads."""
        return self.files[0]


def plan_tasks(plan: InputPlan, bytes_per_task: int = DEFAULT_BYTES_PER_TASK, *, whole: bool = False) -> list[Task]:
    """The tasks of a plan, in input order: consecutive files that need no cutting share a task
    while their sizes sum to at most `bytes_per_task` (one engine run per file would cost more
    than the reading of a small one); bigger files are cut into byte ranges, unless `whole`: then
    every file is read whole by one task, whatever its size."""
    if bytes_per_task < 1:
        raise ValueError(f"bytes_per_task must be at least 1, not {bytes_per_task}")
    tasks: list[Task] = []
    group: list[int] = []
    group_size = 0

    def close_group() -> None:
        nonlocal group_size
        if group:
            tasks.append(Task(tuple(group), 0, None, group_size))
            group.clear()
            group_size = 0

    for index, file in enumerate(plan.files):
        if file.path == "-":
            raise ToolError("standard input ('-') cannot be spread over a cluster: give a file")
        if file.stream is not None:
            raise ToolError(f"{file.path}: a pipe or other stream cannot be spread over a cluster: give a file")
        try:
            size = os.stat(file.path).st_size
            ranges = [(0, None)] if whole else _engine.plan_ranges(file.path, file.compression, bytes_per_task)
        except OSError as error:
            raise ToolError(describe_os_error(file.path, error)) from None
        except ValueError as error:
            raise ToolError(f"{file.path}: {error.args[-1]}") from None
        if len(ranges) == 1 and ranges[0][0] == 0 and (ranges[0][1] is None or ranges[0][1] >= size):
            if group and group_size + size > bytes_per_task:
                close_group()
            group.append(index)
            group_size += size
            continue
        close_group()
        for begin, end in ranges:
            tasks.append(Task((index,), begin, end, (size if end is None else end) - begin))
    close_group()
    return tasks


def _absolute(plan: InputPlan) -> InputPlan:
    """The plan with absolute paths: workers may run in another working directory."""
    return dataclasses.replace(plan, files=tuple(dataclasses.replace(file, path=os.path.abspath(file.path))
                                               for file in plan.files))


# ------------------------------------------------------------------------------------------------
# Worker side

@dataclasses.dataclass(frozen=True)
class _TaskFailure:
    message: str


def _worker_name() -> str:
    try:
        from distributed import get_worker

        return f"worker {get_worker().address}"
    except (ImportError, ValueError):
        return "a worker"


def _run_task(files: tuple[FilePlan, ...], begin: int, end: int | None, reference: Reference, context: int,
              mode: str, kinds: tuple[str, ...] = ("sbs",), keep_duplicates: bool = False,
              pair: bool = False) -> _engine.Result | _TaskFailure:
    """One task on a worker: the engine's raw result for its files or range, or why it failed.

    A variant met twice within the task's files or range counts once (unless `keep_duplicates`);
    copies in two tasks' are dropped after the merge (merge.drop_duplicates).
    """
    plan = InputPlan(files=files, notes=())
    try:
        # Substitutions pair only in tasks of whole files: see catalogue_kinds.
        raw, _ = run_plan(plan, reference, context, mode, threads=1, progress=False,
                          ranges=[(begin, end)] * len(files), check_lines=False, kinds=kinds,
                          pair_substitutions=pair, keep_duplicates=keep_duplicates)
        return raw
    except ToolError as error:
        text = str(error)
        if any(reason in text for reason in ("No such file or directory", "Permission denied", "but not there")):
            text += " (the workers must see the files at the same paths as the client)"
        return _TaskFailure(f"{_worker_name()}: {text}")


# ------------------------------------------------------------------------------------------------
# Client side

def _results(client: Any, plan: InputPlan, tasks: Sequence[Task], reference: Reference, context: int, mode: str,
             progress: Any = None, no_workers_timeout: float = DEFAULT_NO_WORKERS_TIMEOUT,
             kinds: tuple[str, ...] = ("sbs",), keep_duplicates: bool = False,
             pair: bool = False) -> Iterator[TaskResult]:
    """Runs the tasks; yields their results in input order, as soon as every earlier one is in.

    A failed task ends the run with its message. When the cluster has had no worker for
    `no_workers_timeout` seconds the run ends too; an interrupt cancels every task left.
    """
    from distributed import wait

    futures = [client.submit(_run_task, tuple(plan.files[file] for file in task.files), task.begin, task.end,
                             reference, context, mode, kinds, keep_duplicates, pair, pure=False, priority=task.size)
               for task in tasks]
    index_of = {future.key: index for index, future in enumerate(futures)}
    waiting: dict[int, _engine.Result] = {}
    next_index = 0
    pending = set(futures)
    without_workers_since: float | None = None
    try:
        while pending:
            try:
                done, pending = wait(pending, timeout=1.0, return_when="FIRST_COMPLETED")
            except (TimeoutError, asyncio.TimeoutError):  # nothing finished within the second (3.10 has two)
                done = set()
            if not done:
                if not client.nthreads():
                    without_workers_since = without_workers_since or time.monotonic()
                    if time.monotonic() - without_workers_since > no_workers_timeout:
                        raise ToolError(f"the cluster has had no workers for {no_workers_timeout:.0f} s: "
                                        "the run cannot go on")
                else:
                    without_workers_since = None
                continue
            for future in done:
                index = index_of[future.key]
                outcome = future.result()
                if isinstance(outcome, _TaskFailure):
                    raise ToolError(outcome.message)
                waiting[index] = outcome
                if progress is not None:
                    progress(tasks[index].size)
            while next_index in waiting:
                yield TaskResult(tasks[next_index].files, waiting.pop(next_index))
                next_index += 1
    finally:
        left = [future for future in futures if not future.done()]
        if left:
            client.cancel(left)


def _prepare(paths: Sequence[str], reference: str, options: InputOptions | None, context: int,
             bytes_per_task: int, strict: bool, whole: bool = False) -> tuple[InputPlan, Reference, list[Task]]:
    listed = check_paths(paths)
    check_context(context)
    opened = open_reference(reference)
    plan = _absolute(plan_inputs(listed, options or InputOptions(), opened.builds))
    if strict and (cut_short := strict_plan_error(plan)) is not None:
        raise cut_short
    return plan, opened, plan_tasks(plan, bytes_per_task, whole=whole)


def _finish(summary: RunSummary, strict: bool, max_mismatch: float) -> None:
    # Judged on the merged summary: a share of mismatches is the cohort's, not one task's.
    finish(summary, strict, max_mismatch)


def catalogue(client: Any, paths: Sequence[str], reference: str, context: int = 3, *,
              options: InputOptions | None = None, strict: bool = False,
              bytes_per_task: int = DEFAULT_BYTES_PER_TASK, progress: Any = None,
              no_workers_timeout: float = DEFAULT_NO_WORKERS_TIMEOUT, max_mismatch: float = MAX_MISMATCH,
              keep_duplicates: bool = False) -> Catalogue:
    """engine.catalogue(paths, reference, context), computed on the cluster of `client`."""
    plan, opened, tasks = _prepare(paths, reference, options, context, bytes_per_task, strict)
    classes = list(_engine.mutation_classes(context))
    before = file_states(plan, opened)
    if not keep_duplicates:
        # Copies of a variant in two tasks' ranges are found among the rows: the tasks annotate, and
        # the rows left are counted here.
        annotation = drop_duplicates(merge_annotations(plan, list(_results(
            client, plan, tasks, opened, context, "annotate", progress, no_workers_timeout))))
        check_unchanged(before)
        _finish(annotation.summary, strict, max_mismatch)
        keys, counts = count_annotation(annotation, classes)
        return catalogue_of(keys, counts, annotation.summary, context, plan=plan)
    results = list(_results(client, plan, tasks, opened, context, "catalogue", progress, no_workers_timeout,
                            keep_duplicates=keep_duplicates))
    check_unchanged(before)
    summary = merge_summaries(plan, results)
    _finish(summary, strict, max_mismatch)
    keys, counts = merge_counts(results, len(classes))
    return catalogue_of(keys, counts, summary, context, plan=plan)


def catalogue_kinds(client: Any, paths: Sequence[str], reference: str, kinds: Sequence[str], context: int = 3, *,
                    options: InputOptions | None = None, strict: bool = False, doublets: str = "pair",
                    bytes_per_task: int = DEFAULT_BYTES_PER_TASK, progress: Any = None,
                    no_workers_timeout: float = DEFAULT_NO_WORKERS_TIMEOUT, max_mismatch: float = MAX_MISMATCH,
                    keep_duplicates: bool = False) -> dict[str, Catalogue]:
    """engine.catalogue(paths, reference, context, kinds=kinds, doublets=doublets) on the cluster.

    A doublet written as two substitutions pairs only with all of a sample's records at hand, which
    a task of one byte range has not: with doublets="pair" every file is read whole by one task
    (files are still grouped, never cut), and a run where one key has records in the files of two
    tasks is refused, since one process would pair across them. Indels and doublets written as one
    record depend on no other record, so their catalogues are the sums of the tasks', as SBS's are.
    Copies of a variant in two tasks are found among the rows, as catalogue finds them: the tasks
    annotate, and the rows left are counted here (unless `keep_duplicates`).
    """
    wanted = check_kinds(kinds)
    pair = "dbs" in wanted and doublets == "pair"
    plan, opened, tasks = _prepare(paths, reference, options, context, bytes_per_task, strict, whole=pair)
    before = file_states(plan, opened)
    mode = "catalogue" if keep_duplicates else "annotate"
    results = list(_results(client, plan, tasks, opened, context, mode, progress, no_workers_timeout, wanted,
                            keep_duplicates=keep_duplicates, pair=pair))
    check_unchanged(before)
    if pair:
        _refuse_split_keys(plan, results)
    fields: dict[str, Literal["counts", "dbs_counts", "id_counts"]] = {"sbs": "counts", "dbs": "dbs_counts",
                                                                       "id": "id_counts"}
    merged: dict[str, Any] = {}
    if not keep_duplicates:
        annotation = drop_duplicates(merge_annotations(plan, results))
        summary = annotation.summary
        _finish(summary, strict, max_mismatch)
        for kind in wanted:
            classes = _engine.mutation_classes(context) if kind == "sbs" else classes_of(kind)
            merged["keys"], merged[fields[kind]] = count_annotation(annotation, classes, ROW_KINDS.index(kind.upper()))
        return kind_catalogues_of(merged, summary, context, wanted)
    summary = merge_summaries(plan, results)
    _finish(summary, strict, max_mismatch)
    for kind in wanted:
        count = len(_engine.mutation_classes(context)) if kind == "sbs" else len(classes_of(kind))
        merged["keys"], merged[fields[kind]] = merge_counts(results, count, fields[kind])
    return kind_catalogues_of(merged, summary, context, wanted)


def _refuse_split_keys(plan: InputPlan, results: Sequence[TaskResult]) -> None:
    """ToolError when a key is met in the files of two tasks: their substitutions could pair."""
    task_of: dict[str, int] = {}
    for number, result in enumerate(results):
        for key in result.raw["keys"]:
            earlier = task_of.setdefault(key, number)
            if earlier != number:
                first, second = results[earlier].files[0], result.files[0]
                raise ToolError(f"on a cluster, doublets pair within the files of one task, and sample {key} is in "
                                f"{plan.files[first].path} and {plan.files[second].path}, read by two: count DBS "
                                "in one process, or give --doublets separate")


def annotate(client: Any, paths: Sequence[str], reference: str, context: int = 3, *,
             options: InputOptions | None = None, strict: bool = False,
             bytes_per_task: int = DEFAULT_BYTES_PER_TASK, progress: Any = None,
             no_workers_timeout: float = DEFAULT_NO_WORKERS_TIMEOUT, max_mismatch: float = MAX_MISMATCH,
             keep_duplicates: bool = False) -> Annotation:
    """engine.annotate(paths, reference, context), computed on the cluster of `client`."""
    plan, opened, tasks = _prepare(paths, reference, options, context, bytes_per_task, strict)
    before = file_states(plan, opened)
    results = list(_results(client, plan, tasks, opened, context, "annotate", progress, no_workers_timeout,
                            keep_duplicates=keep_duplicates))
    check_unchanged(before)
    annotation = merge_annotations(plan, results)
    if not keep_duplicates:
        annotation = drop_duplicates(annotation)
    _finish(annotation.summary, strict, max_mismatch)
    return annotation


def task_bytes(paths: Sequence[str]) -> int:
    """The bytes a progress bar over the tasks of these files counts to."""
    total = 0
    for path in paths:
        with contextlib.suppress(OSError):
            total += os.stat(path).st_size
    return total


@contextlib.contextmanager
def _connected(scheduler: str, timeout: float) -> Iterator[Any]:
    """A client of the scheduler at `scheduler`, or a ToolError within about `timeout` seconds.

    Dask's own timeout covers the connection, not the handshake after it: an address that accepts
    connections and never answers would hang. So the client is made on a thread of its own, and
    the wait for it is bounded.
    """
    from distributed import Client

    made: list[Any] = []
    failed: list[BaseException] = []

    def connect() -> None:
        try:
            made.append(Client(scheduler, timeout=timeout))
        except BaseException as error:  # handed to the waiting thread
            failed.append(error)

    connecting = threading.Thread(target=connect, name="mutcontextor-connect", daemon=True)
    connecting.start()
    connecting.join(timeout)  # the connection and the handshake, within the timeout given
    if connecting.is_alive() or failed or not made:
        reason = type(failed[0]).__name__ if failed else "no answer"
        raise ToolError(f"cannot connect to the scheduler at {scheduler} within {timeout:g} s: {reason}")
    with made[0] as client:
        yield client


@contextlib.contextmanager
def open_client(workers: int | None = None, scheduler: str | None = None,
                timeout: float = 30.0, dashboard: str | None = None) -> Iterator[Any]:
    """A Dask client: of the cluster at `scheduler` (connecting within `timeout` seconds), or of a
    local cluster of `workers` single-threaded worker processes (all CPUs when None).

    The local cluster listens on 127.0.0.1 only and has no dashboard unless `dashboard` gives its
    address (such as 127.0.0.1:8787): its pages show the workers' logs and tasks to whoever can
    reach them. Its scratch space is a private folder made for the run (mode 0700) and removed
    after it, never a fixed path under /tmp that another user could have made first.
    """
    import dask
    from distributed import Client, LocalCluster

    if scheduler is not None:
        if dashboard is not None:
            raise ToolError("--dashboard serves the dashboard of a local cluster (--workers); the cluster at "
                            "--scheduler serves its own")
        with _connected(scheduler, timeout) as client:
            yield client
        return
    scratch = tempfile.mkdtemp(prefix="mutcontextor-dask-")
    try:
        settings: dict[str, Any] = {"temporary-directory": scratch}
        if dashboard is None:
            # The scheduler's web server stays (the workers ask it whether it is alive), with none
            # of the pages that show the workers, their logs and the tasks.
            settings["distributed.scheduler.http.routes"] = ["distributed.http.health"]
        with dask.config.set(settings):
            with warnings.catch_warnings():
                if dashboard is None:
                    # The health server's usual port taken (by another cluster on this host) moves
                    # it to a free one, with a warning that only says so.
                    warnings.filterwarnings("ignore", message="Port [0-9]+ is already in use", category=UserWarning)
                cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                                       processes=True, host="127.0.0.1", dashboard_address=dashboard,
                                       worker_dashboard_address=None, local_directory=scratch)
            with cluster, Client(cluster) as client:
                yield client
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

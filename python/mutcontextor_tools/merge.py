"""Puts the results of runs over consecutive pieces of the input back together, in input order.

A cohort split into tasks (byte ranges of its big files and groups of its small ones, in file
order) gives one raw engine result per task, with one row of reasons, statistics and first-met
records per file the task read. Merged in task order they equal one run over all the files: the same keys in the same
first-seen order, the same counts, the same rows, and the same summary, with each line number
counted from the start of its file.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from .engine import Annotation
from .inputs import InputPlan
from .summary import STATISTICS, RunSummary

if TYPE_CHECKING:
    from ._engine import Result

_LINES = STATISTICS.index("lines")


@dataclass(frozen=True)
class TaskResult:
    """What one task of a cohort sends back: the files it read (indices into the plan, one per
    source of its run) and the engine's raw result for them."""

    files: tuple[int, ...]
    raw: Result


def merge_summaries(plan: InputPlan, results: Sequence[TaskResult]) -> RunSummary:
    """One summary of all the tasks, per file of the plan."""
    files = len(plan.files)
    width = len(results[0].raw["reasons"][0]) if results else 0
    reasons = np.zeros((files, width), dtype=np.uint64)
    statistics = np.zeros((files, len(STATISTICS)), dtype=np.uint64)
    first: list[list[tuple[int, str] | None]] = [[None] * width for _ in range(files)]
    keys: dict[str, None] = {}
    mappings: dict[tuple[str, str, str], int] = {}
    missing: dict[tuple[str, str, str], int] = {}
    for result in results:
        raw = result.raw
        for source, file in enumerate(result.files):
            lines_before = int(statistics[file, _LINES])
            for reason, met in enumerate(raw["first"][source]):
                if met is not None and first[file][reason] is None:
                    first[file][reason] = (met[0] + lines_before, met[1])
            reasons[file] += raw["reasons"][source]
            statistics[file] += raw["statistics"][source]
        keys.update(dict.fromkeys(raw["keys"]))
        for target, found in ((mappings, raw["mappings"]), (missing, raw["missing"])):
            for build, chromosome, name, count in found:
                target[(build, chromosome, name)] = target.get((build, chromosome, name), 0) + count
    return RunSummary(
        paths=[file.path for file in plan.files], formats=[file.format for file in plan.files], reasons=reasons,
        statistics=statistics, first=first, keys=list(keys),
        mappings=[(*where, count) for where, count in mappings.items()],
        missing=[(*where, count) for where, count in missing.items()], notes=list(plan.notes))


def merge_counts(results: Sequence[TaskResult], classes: int, field: Literal["counts", "dbs_counts", "id_counts"]
                 = "counts") -> tuple[list[str], npt.NDArray[np.int64]]:
    """The keys in first-seen order and the classes x keys counts of all the tasks (their `field`:
    "counts" for SBS, "dbs_counts" and "id_counts" for the other kinds)."""
    index: dict[str, int] = {}
    for result in results:
        for key in result.raw["keys"]:
            index.setdefault(key, len(index))
    counts = np.zeros((classes, len(index)), dtype=np.int64)
    for result in results:
        columns = np.array([index[key] for key in result.raw["keys"]], dtype=np.intp)
        if len(columns):
            counts[:, columns] += result.raw[field]
    return list(index), counts


def _recoded(parts: Sequence[tuple[npt.NDArray[np.int32], list[str]]]) -> tuple[npt.NDArray[np.int32], list[str]]:
    """One code column and one table of texts for the parts of a text column, texts in first-seen order."""
    index: dict[str, int] = {}
    columns = []
    for codes, texts in parts:
        mapping = np.array([index.setdefault(text, len(index)) for text in texts], dtype=np.int32)
        columns.append(mapping[codes] if len(codes) else np.zeros(0, dtype=np.int32))
    return (np.concatenate(columns) if columns else np.zeros(0, dtype=np.int32)), list(index)


def merge_annotations(plan: InputPlan, results: Sequence[TaskResult]) -> Annotation:
    """One annotation of all the tasks' rows, in input order."""
    summary = merge_summaries(plan, results)
    raws = [result.raw for result in results]

    def text(codes: Literal["key_codes", "chromosome_codes", "reference_codes", "alternate_codes", "label_codes"],
             texts: Literal["keys", "chromosomes", "references", "alternates", "labels"]
             ) -> tuple[npt.NDArray[np.int32], list[str]]:
        return _recoded([(raw[codes], raw[texts]) for raw in raws])

    key_codes, keys = text("key_codes", "keys")
    chromosome_codes, chromosomes = text("chromosome_codes", "chromosomes")
    reference_codes, references = text("reference_codes", "references")
    alternate_codes, alternates = text("alternate_codes", "alternates")
    label_codes, labels = text("label_codes", "labels")
    # Per task and source: the file it is in the plan, and the lines of that file earlier tasks read.
    files_of, lines_before = [], []
    seen: dict[int, int] = {}
    for result in results:
        files_of.append(np.array(result.files, dtype=np.int32))
        lines_before.append(np.array([seen.get(file, 0) for file in result.files], dtype=np.int64))
        for source, file in enumerate(result.files):
            seen[file] = seen.get(file, 0) + int(result.raw["statistics"][source][_LINES])

    def numbers(name: Literal["positions", "lines"], dtype: type,
                shift: Sequence[npt.NDArray[np.int64]] | None = None) -> npt.NDArray[Any]:
        parts = [raw[name] + (shift[i][raw["sources"]] if shift else 0) for i, raw in enumerate(raws)]
        return np.concatenate(parts).astype(dtype, copy=False) if parts else np.zeros(0, dtype=dtype)

    sources = np.concatenate([files[raw["sources"]] for files, raw in zip(files_of, raws)]
                             ) if raws else np.zeros(0, dtype=np.int32)
    return Annotation(keys=keys, key_codes=key_codes, chromosomes=chromosomes, chromosome_codes=chromosome_codes,
                      positions=numbers("positions", np.int64), references=references,
                      reference_codes=reference_codes, alternates=alternates, alternate_codes=alternate_codes,
                      labels=labels, label_codes=label_codes, sources=sources,
                      lines=numbers("lines", np.int64, lines_before), summary=summary)

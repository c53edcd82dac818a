"""Puts the results of runs over consecutive pieces of the input back together, in input order.

A cohort split into tasks (byte ranges of its big files and groups of its small ones, in file
order) gives one raw engine result per task, with one row of reasons, statistics and first-met
records per file the task read. Merged in task order they equal one run over all the files: the same keys in the same
first-seen order, the same counts, the same rows, and the same summary, with each line number
counted from the start of its file.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from .engine import Annotation
from .inputs import InputPlan
from .summary import REASONS, STATISTICS, RunSummary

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
    kind_codes = None
    if any("kind_codes" in raw for raw in raws):  # annotated with doublets or indels: SBS rows are 0
        kind_codes = np.concatenate([raw.get("kind_codes", np.zeros(len(raw["positions"]), dtype=np.int32))
                                     for raw in raws]).astype(np.int32, copy=False)
    return Annotation(keys=keys, key_codes=key_codes, chromosomes=chromosomes, chromosome_codes=chromosome_codes,
                      positions=numbers("positions", np.int64), references=references,
                      reference_codes=reference_codes, alternates=alternates, alternate_codes=alternate_codes,
                      labels=labels, label_codes=label_codes, sources=sources,
                      lines=numbers("lines", np.int64, lines_before), summary=summary, kind_codes=kind_codes)


_COMPLEMENT = str.maketrans("ACGTN", "TGCAN")
# What a kept substitution's check added to the statistics, which a copy dropped here takes back:
# its allele compared (and agreeing), and each neighbour that is a base compared with it.
_CHECK_STATISTICS = tuple(STATISTICS.index(name) for name in (
    "compared", "compared_before", "mismatched_before", "compared_after", "mismatched_after"))


def _check_counts(label: str, reference: str) -> tuple[int, int, int, int, int]:
    """What the check of a kept substitution with this label and reference allele counted, in
    _CHECK_STATISTICS order. The label shows the bases beside it on the pyrimidine strand (none
    at context 1, whose neighbours are then left as counted)."""
    allele = reference.upper()
    if len(allele) != 1 or allele not in "ACGT":
        return (0, 0, 0, 0, 0)  # an allele of several letters or none is not compared
    opening, closing = label.find("["), label.find("]")
    if opening <= 0 or closing < 0 or closing + 1 >= len(label):
        return (1, 0, 0, 0, 0)
    before, after = label[opening - 1], label[closing + 1]
    if allele in "AG":  # the label is on the other strand, read backwards
        before, after = after.translate(_COMPLEMENT), before.translate(_COMPLEMENT)
    counts = [1]
    for base in (before, after):
        counts += [int(base in "ACGT"), int(base in "ACGT" and base != allele)]
    return (counts[0], counts[1], counts[2], counts[3], counts[4])


def _trimmed(reference: str, alternate: str) -> tuple[int, str, str]:
    """An indel's alleles without the leading, then the trailing, bases they share (upper case),
    and how many leading ones went: the form one run compares copies in."""
    reference, alternate = reference.upper(), alternate.upper()
    lead = 0
    while lead < min(len(reference), len(alternate)) and reference[lead] == alternate[lead]:
        lead += 1
    reference, alternate = reference[lead:], alternate[lead:]
    trail = 0
    while trail < min(len(reference), len(alternate)) and reference[-1 - trail] == alternate[-1 - trail]:
        trail += 1
    return lead, reference[:len(reference) - trail], alternate[:len(alternate) - trail]


def drop_duplicates(annotation: Annotation) -> Annotation:
    """The annotation without the rows whose variant (key, chromosome, position, REF, ALT, the
    letters in upper case) an earlier row holds, as one run drops them: the first copy in input
    order stays, each later one is counted as a duplicate of its file, and what its check counted
    (compared alleles, their neighbours) is taken back, since one run does not check a copy.

    A cluster's tasks drop the copies within their byte ranges; this drops those across ranges.
    The chromosome is the reference's name for it (the summary's mappings: chr1 and 1 are one);
    a doublet or indel row is compared with rows of its kind, an indel without the bases its
    alleles share, as the scan compares them.
    """
    rows = len(annotation)
    if rows == 0:
        return annotation
    summary = annotation.summary
    renamed: dict[str, set[str]] = {}
    for _, chromosome, name, _ in summary.mappings:
        renamed.setdefault(chromosome, set()).add(name.removesuffix(".txt"))
    # Read under one name in every build that matched it to another: that name (else as read).
    chromosome_names = [next(iter(names)) if len(names := renamed.get(name, {name})) == 1 else name
                        for name in annotation.chromosomes]

    def upper_codes(codes: npt.NDArray[np.int32], texts: Sequence[str]) -> npt.NDArray[np.int64]:
        table: dict[str, int] = {}
        mapped = np.array([table.setdefault(text.upper(), len(table)) for text in texts] or [0], dtype=np.int64)
        result: npt.NDArray[np.int64] = mapped[codes]
        return result

    positions = annotation.positions
    references = upper_codes(annotation.reference_codes, annotation.references)
    alternates = upper_codes(annotation.alternate_codes, annotation.alternates)
    kinds = annotation.kind_codes
    if kinds is not None and (indels := np.flatnonzero(kinds == 2)).size:
        # Each distinct pair of alleles trimmed once; its texts coded apart from the others'.
        pairs = annotation.reference_codes[indels].astype(np.int64) * len(annotation.alternates) + \
            annotation.alternate_codes[indels]
        distinct, inverse = np.unique(pairs, return_inverse=True)
        trimmed = [_trimmed(annotation.references[pair // len(annotation.alternates)],
                            annotation.alternates[pair % len(annotation.alternates)]) for pair in distinct.tolist()]
        table: dict[str, int] = {}
        lead = np.array([lead for lead, _, _ in trimmed], dtype=np.int64)
        trimmed_references = np.array([table.setdefault(r, len(table)) for _, r, _ in trimmed], dtype=np.int64)
        trimmed_alternates = np.array([table.setdefault(a, len(table)) for _, _, a in trimmed], dtype=np.int64)
        positions = positions.copy()
        references, alternates = references.copy(), alternates.copy()
        positions[indels] += lead[inverse]
        references[indels] = trimmed_references[inverse] + len(annotation.references)
        alternates[indels] = trimmed_alternates[inverse] + len(annotation.alternates)
    texts: list[npt.NDArray[np.int64]] = [
        annotation.key_codes.astype(np.int64),
        upper_codes(annotation.chromosome_codes, chromosome_names), references, alternates]
    if kinds is not None:
        texts.append(kinds.astype(np.int64))
    # The codes as one number where they fit: two sort keys sort about twice as fast as five.
    sizes = [int(np.max(codes)) + 1 for codes in texts]
    if math.prod(sizes) < 1 << 62:
        packed = texts[0]
        for codes, size in zip(texts[1:], sizes[1:]):
            packed = packed * size + codes
        texts = [packed]
    columns = [positions, *texts]
    # A stable sort by the variant's fields (numpy.lexsort sorts by the last key first): copies
    # become neighbours, the first in input order ahead; a record of a structured array sorts ten
    # times slower.
    order = np.lexsort(columns[::-1])
    same = np.ones(rows - 1, dtype=bool)
    for column in columns:
        ordered = column[order]
        same &= ordered[1:] == ordered[:-1]
    keep = np.ones(rows, dtype=bool)
    keep[order[1:][same]] = False
    if keep.all():
        return annotation
    kept, duplicate = REASONS.index("kept"), REASONS.index("duplicate")
    reasons = summary.reasons.copy()
    statistics = summary.statistics.copy()
    first_met = [list(row) for row in summary.first]
    for file in np.unique(annotation.sources[~keep]).tolist():
        dropped = np.flatnonzero(~keep & (annotation.sources == file))
        reasons[file, kept] -= np.uint64(len(dropped))
        reasons[file, duplicate] += np.uint64(len(dropped))
        earliest = int(dropped[np.argmin(annotation.lines[dropped])])
        met = (int(annotation.lines[earliest]), annotation.chromosomes[int(annotation.chromosome_codes[earliest])])
        earlier = first_met[file][duplicate]
        if earlier is None or met[0] < earlier[0]:
            first_met[file][duplicate] = met
        substitutions = dropped if kinds is None else dropped[kinds[dropped] == 0]
        if substitutions.size:
            pairs = annotation.label_codes[substitutions].astype(np.int64) * len(annotation.references) + \
                annotation.reference_codes[substitutions]
            distinct, times = np.unique(pairs, return_counts=True)
            counted = np.array([_check_counts(annotation.labels[pair // len(annotation.references)],
                                              annotation.references[pair % len(annotation.references)])
                                for pair in distinct.tolist()], dtype=np.uint64)
            statistics[file, list(_CHECK_STATISTICS)] -= (counted * times[:, None].astype(np.uint64)).sum(axis=0)
    summary = replace(summary, reasons=reasons, statistics=statistics, first=first_met)
    return replace(annotation, key_codes=annotation.key_codes[keep], chromosome_codes=annotation.chromosome_codes[keep],
                   positions=annotation.positions[keep], reference_codes=annotation.reference_codes[keep],
                   alternate_codes=annotation.alternate_codes[keep], label_codes=annotation.label_codes[keep],
                   sources=annotation.sources[keep], lines=annotation.lines[keep], summary=summary,
                   kind_codes=None if kinds is None else kinds[keep])


def count_annotation(annotation: Annotation, classes: Sequence[str], kind: int | None = None
                     ) -> tuple[list[str], npt.NDArray[np.int64]]:
    """(keys, counts classes x keys) of an annotation's rows (with `kind`, of the rows of that code
    of ROW_KINDS only); the rows whose label is not a class are counted in its summary's left_out
    statistic, as a catalogue run counts them."""
    index = {label: place for place, label in enumerate(classes)}
    of_label = np.array([index.get(label, -1) for label in annotation.labels] or [-1], dtype=np.int64)
    cells = of_label[annotation.label_codes] if len(annotation) else np.zeros(0, dtype=np.int64)
    rows = np.ones(len(cells), dtype=bool)
    if kind is not None and annotation.kind_codes is not None:
        rows = annotation.kind_codes == kind
    valid = (cells >= 0) & rows
    width = len(annotation.keys)
    counts = np.bincount(cells[valid] * width + annotation.key_codes[valid],
                         minlength=len(classes) * width).reshape(len(classes), width).astype(np.int64)
    left_out = STATISTICS.index("left_out")
    for file, number in zip(*np.unique(annotation.sources[~valid & rows], return_counts=True)):
        annotation.summary.statistics[int(file), left_out] += np.uint64(number)
    return list(annotation.keys), counts

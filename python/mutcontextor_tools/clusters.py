"""Clustered mutations: kataegis foci found from the inter-mutation distances of each sample.

Per sample and chromosome, the substitutions are taken in position order, and the distance of each
to the one before is its inter-mutation distance. A focus is a run of at least `min_mutations`
consecutive substitutions whose mean inter-mutation distance (the run's span over its number of
gaps) is at most `max_mean_distance` bp, the rule maftools takes from Nik-Zainal et al. (2012):

- a focus starts at the first substitution, in position order, from which `min_mutations`
  consecutive substitutions hold the rule;
- it is extended one substitution at a time while the rule still holds of the whole run, and ends
  before the first that would break it; the search for the next focus starts after its end.

The rows are put in order by whole columns (none is moved when they come in that order already,
as `engine.sites` gives them), and the foci found in one pass of the engine's (`_engine.find_foci`).
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from functools import cached_property
from typing import TYPE_CHECKING, BinaryIO

import numpy as np
import numpy.typing as npt

from . import _engine
from .catalogue import SUBSTITUTIONS
from .genes import chromosome_candidates

if TYPE_CHECKING:
    from .catalogue import Catalogue
    from .engine import Annotation, Sites
    from .genes import Stranding

FOCI_COLUMNS = ("sample", "chromosome", "start", "end", "mutations", "mean_distance", *SUBSTITUTIONS,
                "TCW_share")
MIN_MUTATIONS = 6
MAX_MEAN_DISTANCE = 1000


def find_foci(groups: npt.NDArray[np.int64], positions: npt.NDArray[np.int64], min_mutations: int,
              max_mean_distance: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """(first row, last row) of each focus of rows sorted by group, then by position (see the module)."""
    if min_mutations < 2 or max_mean_distance < 0:  # no run holds a negative mean distance
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64)
    return _engine.find_foci(np.ascontiguousarray(groups, dtype=np.int64),
                             np.ascontiguousarray(positions, dtype=np.int64), min_mutations, max_mean_distance)


def group_order(groups: npt.NDArray[np.int64], positions: npt.NDArray[np.int64],
                numbers: npt.NDArray[np.uint32] | None = None) -> npt.NDArray[np.int64] | None:
    """The rows by group, then position, ties in input order: the rows' own order, or that of
    `numbers` when given; None when the rows are in that order already (as `engine.sites` gives
    them). Rows in runs of one group, each group in one run and each run in position order, are
    put in order run by run; any others are sorted."""
    count = len(groups)
    if count:
        changes = np.flatnonzero(groups[1:] != groups[:-1]) + 1
        starts = np.concatenate([np.zeros(1, dtype=np.int64), changes])
        run_groups = groups[starts]
        steps = positions[1:] - positions[:-1]
        ordered = steps > 0
        ordered |= (steps == 0) if numbers is None else (steps == 0) & (numbers[1:] > numbers[:-1])
        ordered[changes - 1] = True
        if bool(ordered.all()):
            if bool(np.all(run_groups[1:] > run_groups[:-1])):
                return None
            if len(np.unique(run_groups)) == len(starts):
                by_group = np.argsort(run_groups, kind="stable")
                lengths = np.diff(np.append(starts, count))[by_group]
                placed = np.cumsum(lengths) - lengths  # where each run starts once in order
                order: npt.NDArray[np.int64] = np.repeat(starts[by_group] - placed, lengths) + np.arange(count)
                return order
    rows = np.arange(count) if numbers is None else np.argsort(numbers, kind="stable")
    top = int(np.max(positions)) if count else 0
    if count and top < (1 << 40) and int(np.min(positions)) >= 0 and int(np.max(groups)) < (1 << 22):
        key = (groups[rows] << 40) | positions[rows]
        sorted_rows: npt.NDArray[np.int64] = rows[np.argsort(key, kind="stable")]
        return sorted_rows
    sorted_rows = rows[np.lexsort((positions[rows], groups[rows]))]
    return sorted_rows


def label_tables(labels: list[str]) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.bool_]]:
    """Per label: its substitution type (an index into SUBSTITUTIONS, -1 for none) and whether it is
    a C>T or C>G at TpCpW (T before the C, A or T after it: the APOBEC motif)."""
    types = np.full(len(labels), -1, dtype=np.int8)
    motif = np.zeros(len(labels), dtype=bool)
    for index, label in enumerate(labels):
        opening = label.find("[")
        if opening < 0 or len(label) < opening + 5 or label[opening + 4] != "]":
            continue
        substitution = label[opening + 1:opening + 4]
        if substitution in SUBSTITUTIONS:
            types[index] = SUBSTITUTIONS.index(substitution)
        before = label[opening - 1] if opening > 0 else ""
        after = label[opening + 5] if len(label) > opening + 5 else ""
        motif[index] = substitution in ("C>T", "C>G") and before == "T" and after in ("A", "T")
    return types, motif


@dataclass
class Clusters:
    """The kataegis foci of an annotation, and where each of its substitutions falls.

    What only a plot or the table's foci need (distances, substitution types, the motif) is worked
    out when first asked for, and for the foci's rows alone where that is enough."""

    annotation: Annotation | Sites
    chromosome_names: list[str]  # the canonical name (the reference's) of each chromosome code
    chromosome_of_row: npt.NDArray[np.int64]  # per row, an index into chromosome_names
    order: npt.NDArray[np.int64]      # rows by sample, chromosome and position
    sorted_groups: npt.NDArray[np.int64]     # per sorted row: its sample and chromosome as one number
    sorted_positions: npt.NDArray[np.int64]  # and its position
    firsts: npt.NDArray[np.int64]     # per focus: its first sorted row
    lasts: npt.NDArray[np.int64]      # and its last

    @cached_property
    def distances(self) -> npt.NDArray[np.int64]:
        """Per sorted row: the distance to the one before on its chromosome, -1 for the first."""
        distances = np.full(len(self.order), -1, dtype=np.int64)
        if len(self.order) > 1:
            same = self.sorted_groups[1:] == self.sorted_groups[:-1]
            distances[1:] = np.where(same, self.sorted_positions[1:] - self.sorted_positions[:-1], -1)
        return distances

    @cached_property
    def _label_tables(self) -> tuple[npt.NDArray[np.int8], npt.NDArray[np.bool_]]:
        return label_tables(self.annotation.labels)

    def types_of(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.int8]:
        """The substitution type (-1 for none) of sorted rows."""
        result: npt.NDArray[np.int8] = self._label_tables[0][self.annotation.label_codes[self.order[rows]]]
        return result

    def motif_of(self, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
        """Whether each of sorted rows is a C>T or C>G at TpCpW."""
        result: npt.NDArray[np.bool_] = self._label_tables[1][self.annotation.label_codes[self.order[rows]]]
        return result

    @cached_property
    def types(self) -> npt.NDArray[np.int8]:
        """Per sorted row: its substitution type, -1 for none."""
        return self.types_of(np.arange(len(self.order)))

    @cached_property
    def motif(self) -> npt.NDArray[np.bool_]:
        """Per sorted row: C>T or C>G at TpCpW."""
        return self.motif_of(np.arange(len(self.order)))

    def in_foci(self) -> npt.NDArray[np.bool_]:
        """Per annotation row (input order): whether it lies in a focus."""
        marks = np.zeros(len(self.order) + 1, dtype=np.int64)
        np.add.at(marks, self.firsts, 1)
        np.add.at(marks, self.lasts + 1, -1)
        inside = np.zeros(len(self.order), dtype=bool)
        inside[self.order] = np.cumsum(marks[:-1]) > 0
        return inside

    def write_tsv(self, output: BinaryIO) -> None:
        """FOCI_COLUMNS, then one line per focus, by sample (first-seen order), chromosome and start."""
        annotation = self.annotation
        # Only the foci's rows are looked at: their first rows' sample and chromosome, every row's type.
        positions = self.sorted_positions
        samples = annotation.key_codes[self.order[self.firsts]]
        chromosomes = self.chromosome_of_row[self.order[self.firsts]]
        sizes = self.lasts - self.firsts + 1
        focus = np.repeat(np.arange(len(sizes)), sizes)
        rows = np.concatenate([np.arange(first, last + 1) for first, last in zip(self.firsts, self.lasts)]
                              or [np.zeros(0, dtype=np.int64)])
        types = self.types_of(rows)
        typed = types >= 0
        counts = np.bincount(focus[typed] * len(SUBSTITUTIONS) + types[typed],
                             minlength=len(sizes) * len(SUBSTITUTIONS)).reshape(len(sizes), len(SUBSTITUTIONS))
        motif = np.bincount(focus, weights=self.motif_of(rows), minlength=len(sizes))
        lines = ["\t".join(FOCI_COLUMNS) + "\n"]
        for index, (first, last) in enumerate(zip(self.firsts.tolist(), self.lasts.tolist())):
            start, end = int(positions[first]), int(positions[last])
            mutations = last - first + 1
            lines.append("\t".join([annotation.keys[samples[index]], self.chromosome_names[chromosomes[index]],
                                    str(start), str(end), str(mutations), f"{(end - start) / (mutations - 1):.1f}",
                                    *map(str, counts[index].tolist()), f"{motif[index] / mutations:.3f}"]) + "\n")
        output.write("".join(lines).encode("utf-8"))


def canonical_chromosomes(annotation: Annotation | Sites) -> tuple[list[str], npt.NDArray[np.int64]]:
    """The reference's name of each chromosome of an annotation, one code per name: chr1 and 1 read
    from two files of a sample are one chromosome."""
    renamed = {chromosome: name[:-4] for _, chromosome, name, _ in annotation.summary.mappings}
    names: list[str] = []
    codes: dict[str, int] = {}
    table = np.empty(len(annotation.chromosomes), dtype=np.int64)
    for index, chromosome in enumerate(annotation.chromosomes):
        name = renamed.get(chromosome, chromosome)
        table[index] = codes.setdefault(name, len(names))
        if table[index] == len(names):
            names.append(name)
    return names, table


def find_clusters(annotation: Annotation | Sites, min_mutations: int = MIN_MUTATIONS,
                  max_mean_distance: int = MAX_MEAN_DISTANCE) -> Clusters:
    """The foci of every sample of an annotation, or of a run's `Sites` (see the module)."""
    names, table = canonical_chromosomes(annotation)
    chromosomes = table[annotation.chromosome_codes] if len(annotation) else np.zeros(0, dtype=np.int64)
    positions = annotation.positions.astype(np.int64, copy=False)
    groups = annotation.key_codes.astype(np.int64) * max(len(names), 1) + chromosomes
    from .engine import Sites

    order = group_order(groups, positions, annotation.numbers if isinstance(annotation, Sites) else None)
    if order is None:
        order, sorted_groups, sorted_positions = np.arange(len(groups)), groups, positions
    else:
        sorted_groups, sorted_positions = groups[order], positions[order]
    firsts, lasts = find_foci(sorted_groups, sorted_positions, min_mutations, max_mean_distance)
    return Clusters(annotation, names, chromosomes, order, sorted_groups, sorted_positions, firsts, lasts)


def natural_key(name: str) -> tuple[int, int, str]:
    """Chromosomes in the usual order: 1, 2, ..., 22, X, Y, M, then the others by name."""
    bare = name[3:] if name.startswith("chr") else name
    if bare.isdigit():
        return 0, int(bare), ""
    special = {"X": 1, "Y": 2, "M": 3, "MT": 3}
    return (1, special[bare], "") if bare in special else (2, 0, bare)


def chromosome_lengths(reference: str, names: list[str]) -> dict[str, int]:
    """The length of each named chromosome from the reference's files (one byte per base), where found."""
    lengths: dict[str, int] = {}
    try:
        builds = sorted(entry.path for entry in os.scandir(reference) if entry.is_dir())
    except OSError:
        return lengths
    for name in names:
        for build in builds:
            for candidate in chromosome_candidates(name):
                try:
                    lengths[name] = os.stat(os.path.join(build, candidate + ".txt")).st_size
                except OSError:
                    continue
                break
            if name in lengths:
                break
    return lengths


def split_catalogues(annotation: Annotation, inside: npt.NDArray[np.bool_], context: int,
                     strand: Stranding | None = None) -> tuple[Catalogue, Catalogue]:
    """The catalogues of the rows outside foci and of those inside (`inside`, per row), with the
    rows and strand states of `engine.catalogue`."""
    from .catalogue import Catalogue, mutation_classes
    from .genes import annotation_states

    classes = mutation_classes(context)
    index = {label: row for row, label in enumerate(classes)}
    label_rows = np.array([index.get(label, -1) for label in annotation.labels] or [0], dtype=np.int64)
    rows = label_rows[annotation.label_codes] if len(annotation) else np.zeros(0, dtype=np.int64)
    unclassed = rows < 0
    counted = ~unclassed
    if strand is not None:
        states = annotation_states(annotation, strand.intervals).astype(np.int64)
        width = len(strand.states)
        counted &= states < width
        rows = rows * width + states
        classes = strand.classes(classes)
    keys = annotation.key_codes.astype(np.int64)
    made = []
    for chosen in (~inside, inside):
        cells = rows[counted & chosen] * len(annotation.keys) + keys[counted & chosen]
        counts = np.bincount(cells, minlength=len(classes) * len(annotation.keys))
        made.append(Catalogue(classes, list(annotation.keys), counts.reshape(len(classes), len(annotation.keys)),
                              int((unclassed & chosen).sum()), int(chosen.sum()), annotation.summary))
    return made[0], made[1]

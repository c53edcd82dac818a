"""The toolkit's engine: variant files to labels or catalogues, each chromosome read once.

`annotate`, `catalogue` and `check` read VCF, MAF and the tab-separated text layout (plain, gzip
or bgzip; see `inputs`) on several threads, open each chromosome file of the reference once, and
visit its variants in position order. The line rules, strand normalisation and labels are those
of `mutcontextor.parse_vcf_files`; what its contract makes fatal or silent is counted here:

- a variant on a chromosome that the reference lacks, a reference allele that disagrees with the
  reference base, and a context window that runs past a chromosome's end are skipped and counted
  (`strict=True` makes each an error that names the file, the line and the chromosome);
- a line that is not UTF-8, a position that is not a whole number from 1 and a chromosome name
  that cannot name a file end the run with an error that names the file and the line.

Every run carries a `RunSummary`: lines read, kept, and left out per reason, per file.
"""

from __future__ import annotations

import errno
import os
import sys
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import Future
from dataclasses import dataclass, replace
from typing import Any, BinaryIO, overload

import numpy as np
import numpy.typing as npt

from . import _engine
from .catalogue import Catalogue
from .errors import ToolError
from .genes import Stranding
from .kinds import KINDS, classes_of
from .inputs import BUILD_ALIASES, FilePlan, InputOptions, InputPlan, plan_inputs, resolve_build
from .machine import available_cpus
from .outputs import raise_if_terminated
from .paths import check_reference_directory
# The run's vocabulary lives in summary; engine.REASONS and engine.SCAN_SKIPS stay where callers met them.
from .summary import REASONS as REASONS
from .summary import SCAN_SKIPS as SCAN_SKIPS
from .summary import UNREADABLE, RunSummary

# What becomes of two substitutions of one sample on adjacent positions: one doublet, or two SBS.
DOUBLET_CHOICES = ("pair", "separate")

# The annotation table's columns, as `annotate` writes them.
ANNOTATION_COLUMNS = ("sample", "chromosome", "position", "reference", "alternate", "context")

# Rows formatted per step when writing an annotation.
WRITE_BATCH = 200_000

ProgressCallback = Callable[[int, int, int], None]


# ------------------------------------------------------------------------------------------------
# The reference

@dataclass(frozen=True)
class Reference:
    """A reference root: its build folders and the manifest entries of their chromosome files."""

    root: str
    builds: tuple[str, ...]
    manifest: tuple[tuple[str, str, int, int, int], ...]  # build, file name, size, mtime_ns, crc32
    without_manifest: tuple[str, ...]  # builds that have none


def open_reference(path: str) -> Reference:
    """Checks the reference root and reads its builds' manifests; ToolError when it is not usable."""
    from .manifest import read_manifest

    check_reference_directory(path)
    root = os.path.abspath(path)
    try:
        builds = sorted(entry.name for entry in os.scandir(root) if entry.is_dir())
    except OSError as error:
        raise ToolError(f"{path}: cannot read: {error.strerror or error}") from None
    if not builds:
        raise ToolError(f"{path}: holds no build folder (such as GRCh38/): make one with 'mutcontextor reference'")
    entries: list[tuple[str, str, int, int, int]] = []
    without: list[str] = []
    for build in builds:
        manifest = read_manifest(os.path.join(root, build))
        if manifest is None:
            without.append(build)
            continue
        for name, entry in manifest.items():
            entries.append((build, name, entry.size, entry.mtime_ns, entry.crc32))
    return Reference(root, tuple(builds), tuple(entries), tuple(without))


def reference_folder(build: str, reference: Reference) -> str | None:
    """The reference's folder for `build`: the folder of that name, else the one folder whose name
    is another name of the build (a reference made with --build hg19 serves GRCh37)."""
    if build in reference.builds:
        return build
    named = [folder for folder in reference.builds if resolve_build(folder) == build]
    return named[0] if len(named) == 1 else None


def _with_reference_folders(plan: InputPlan, reference: Reference) -> InputPlan:
    """The plan with each file's build replaced by its reference folder; ToolError for a build
    the reference has no folder for."""
    files = []
    for file in plan.files:
        if file.build is not None:
            folder = reference_folder(file.build, reference)
            if folder is None:
                have = ", ".join(reference.builds)
                raise ToolError(f"{file.path}: its build is {file.build} ({file.build_source}), but {reference.root} "
                                f"has no {file.build} folder (it has {have}): give --build, or build the reference "
                                f"for {file.build}")
            file = replace(file, build=folder)
        files.append(file)
    return replace(plan, files=tuple(files))


# ------------------------------------------------------------------------------------------------
# Running

def source_of(file: FilePlan, begin: int = 0, end: int | None = None) -> _engine.Source:
    """The engine's description of one input file, or of the byte range [begin, end) of it."""
    return {
        "path": None if file.path == "-" else os.path.abspath(file.path),
        "format": file.format,
        "compression": file.compression,
        "begin": begin,
        "end": end,
        "prefix": file.prefix,
        "build": file.build,
        "keys": list(file.keys),
        "sample_columns": list(file.sample_columns),
        "filters": None if file.filters is None else list(file.filters),
        "maf_columns": list(file.maf_columns),
        "header_line": file.header_line,
    }


def _summary(plan: InputPlan, raw: _engine.Result) -> RunSummary:
    totals: dict[str, int] = {}
    if "dbs_counts" in raw:
        totals["dbs"] = int(raw["dbs_counts"].sum())
    if "id_counts" in raw:
        totals["id"] = int(raw["id_counts"].sum())
    return RunSummary(
        paths=[file.path for file in plan.files], formats=[file.format for file in plan.files],
        reasons=raw["reasons"], statistics=raw["statistics"], first=raw["first"], keys=raw["keys"],
        mappings=raw["mappings"], missing=raw["missing"], notes=list(plan.notes), kind_totals=totals)


def _first_met(summary: RunSummary, file: int, reasons: Sequence[str]) -> tuple[int, str, str] | None:
    """(line, text, reason) of the earliest of `reasons` met in a file, or None."""
    met = [(found[0], found[1], reason) for reason in reasons
           if (found := summary.first_met(reason, file)) is not None]
    return min(met) if met else None


def unreadable_error(summary: RunSummary) -> ToolError | None:
    """The error for the first line the engine could not read, in input order, or None."""
    for index, path in enumerate(summary.paths):
        found = _first_met(summary, index, UNREADABLE)
        if found is None:
            continue
        line, text, reason = found
        if reason == "not_utf8":
            return ToolError(f"{path}: line {line:,} is not valid UTF-8")
        if reason == "bad_position":
            return ToolError(f"{path}: line {line:,}: position '{text}' is not a whole number from 1")
        return ToolError(f"{path}: line {line:,}: chromosome '{text}' cannot name a chromosome file "
                         "(it is empty, '.', '..', or holds '/')")
    return None


STRICT_TEXTS = {"missing_chromosome": "the reference has no file for this chromosome",
                "reference_mismatch": "the reference allele differs from the reference base",
                "past_end": "the context runs past the end of the chromosome"}


def strict_error(summary: RunSummary) -> ToolError | None:
    """The error --strict makes of the first variant the scan skipped, in input order, or None."""
    for index, path in enumerate(summary.paths):
        found = _first_met(summary, index, SCAN_SKIPS)
        if found is not None:
            line, chromosome, reason = found
            return ToolError(f"{path}: line {line:,}: chromosome {chromosome}: {STRICT_TEXTS[reason]} (--strict)")
    return None


def _error_of(error: BaseException) -> ToolError | None:
    if isinstance(error, _engine.FileError):
        path, what = error.args
        return ToolError(f"{path}: {what}")
    if isinstance(error, OSError):
        where = error.filename if error.filename else "input"
        if error.errno == errno.EISDIR:
            return ToolError(f"{where}: is a directory")
        return ToolError(f"{where}: {error.strerror or error}")
    return None


class _ProgressBar:
    """A tqdm bar on standard error, fed from the engine's counters: bytes read, then variants."""

    def __init__(self, total_bytes: int) -> None:
        from tqdm import tqdm

        self._tqdm = tqdm
        self._bar = tqdm(total=total_bytes or None, unit="B", unit_scale=True, unit_divisor=1024,
                         file=sys.stderr, desc="reading", leave=False)
        self._scanning = False

    def __call__(self, bytes_read: int, scanned: int, total: int) -> None:
        if total and not self._scanning:
            self._bar.close()
            self._bar = self._tqdm(total=total, unit=" variants", unit_scale=True, file=sys.stderr,
                                   desc="scanning", leave=False)
            self._scanning = True
        self._bar.update((scanned if self._scanning else bytes_read) - self._bar.n)

    def close(self) -> None:
        self._bar.close()


StrandInput = Stranding | Future[Stranding] | None


class _PendingStrand:
    """The engine's view of a strand still being read: done() and result(), the engine's argument."""

    def __init__(self, future: Future[Stranding]) -> None:
        self._future = future

    def done(self) -> bool:
        return self._future.done()

    def result(self) -> tuple[int, dict[str, tuple[bytes, bytes, bytes]]]:
        return self._future.result().argument()


def resolved(strand: StrandInput) -> Stranding | None:
    """The strand, once read (a reading's failure raises here)."""
    return strand.result() if isinstance(strand, Future) else strand


def run_plan(plan: InputPlan, reference: Reference, context: int, mode: str, *,
             threads: int | None = None, strict: bool = False, progress: bool | None = None,
             ranges: Sequence[tuple[int, int | None]] | None = None,
             check_lines: bool = True, strand: StrandInput = None, kinds: Sequence[str] = ("sbs",),
             pair_substitutions: bool = True) -> tuple[_engine.Result, RunSummary]:
    """Runs the engine over the plan's files (or one byte range of each); ToolError on failure.

    A `strand` still being read (a Future) is read while the engine reads the variant files, and
    waited for before the scan.

    Unreadable lines, and with `strict` skipped variants, are errors unless `check_lines` is
    false: then the caller looks at the summary itself (a cluster task does, after merging).
    """
    plan = _with_reference_folders(plan, reference)
    if ranges is None:
        sources = [source_of(file) for file in plan.files]
    else:
        sources = [source_of(file, begin, end) for file, (begin, end) in zip(plan.files, ranges)]
    show = progress if progress is not None else sys.stderr is not None and sys.stderr.isatty()
    bar = None
    if show:
        sizes = 0
        for file in plan.files:
            try:
                sizes += os.stat(file.path).st_size if file.path != "-" else 0
            except OSError:
                pass
        bar = _ProgressBar(sizes)
    # What a MAF row's NCBI_Build may say, and the reference folder it then means: a folder's own
    # name first, else the folder of the build an alias names (which may go by another name).
    spellings = dict(BUILD_ALIASES)
    for file in plan.files:
        spellings.update(file.build_spellings)
    table = {alias: reference_folder(build, reference) or build for alias, build in spellings.items()}
    table.update({folder.lower(): folder for folder in reference.builds})
    aliases = sorted(table.items())

    def progress_or_stop(bytes_read: int, scanned: int, total: int) -> None:
        # Called every tenth of a second while the run waits: a run whose cleanup signal's
        # exception was lost elsewhere stops here.
        raise_if_terminated()
        if bar is not None:
            bar(bytes_read, scanned, total)

    try:
        raw = _engine.run(sources, reference.root, list(reference.builds), context, mode,
                          threads or available_cpus(), aliases, list(reference.manifest), progress_or_stop,
                          _PendingStrand(strand) if isinstance(strand, Future) else
                          None if strand is None else strand.argument(),
                          kinds=list(kinds), pair_substitutions=pair_substitutions)
    except (OSError, _engine.FileError) as error:
        explained = _error_of(error)
        if explained is None:
            raise
        raise explained from None
    finally:
        if bar is not None:
            bar.close()
    summary = _summary(plan, raw)
    strand = resolved(strand)
    if strand is not None:
        summary.notes.extend(strand.notes(summary))
    if mode != "check" and check_lines:
        failure = unreadable_error(summary) or (strict_error(summary) if strict else None)
        if failure is not None:
            raise failure
    return raw, summary


def _plan(paths: Sequence[str], reference: str, options: InputOptions | None) -> tuple[InputPlan, Reference]:
    opened = open_reference(reference)
    return plan_inputs(list(paths), options or InputOptions()), opened


# ------------------------------------------------------------------------------------------------
# Results

@dataclass
class Annotation:
    """One row per kept variant, in input order: its key (sample), chromosome and 1-based position as
    read, its reference and alternate allele as read, and its context label on the pyrimidine strand.

    Text columns are held as codes into small tables of distinct texts; `column(name)` gives any
    column as a NumPy array (object arrays of str for the text columns). `sources` and `lines` say
    where each row was read.
    """

    keys: list[str]
    key_codes: npt.NDArray[np.int32]
    chromosomes: list[str]
    chromosome_codes: npt.NDArray[np.int32]
    positions: npt.NDArray[np.int64]
    references: list[str]
    reference_codes: npt.NDArray[np.int32]
    alternates: list[str]
    alternate_codes: npt.NDArray[np.int32]
    labels: list[str]
    label_codes: npt.NDArray[np.int32]
    sources: npt.NDArray[np.int32]  # the input file of each row, as an index into summary.paths
    lines: npt.NDArray[np.int64]    # its line in that file
    summary: RunSummary
    # With a strand asked for (`add_strand`): the column "strand", codes into `strand_texts`.
    strand_codes: npt.NDArray[np.int32] | None = None
    strand_texts: tuple[str, ...] = ()

    def __len__(self) -> int:
        return len(self.positions)

    @property
    def names(self) -> tuple[str, ...]:
        """The columns: ANNOTATION_COLUMNS, then "strand" when the annotation has one."""
        return ANNOTATION_COLUMNS + (("strand",) if self.strand_codes is not None else ())

    def add_strand(self, stranding: Stranding) -> None:
        """Adds the column "strand": each row's T, U, B or N (L, R, B or N for replication)."""
        from .genes import REPLICATION_STATES, TRANSCRIPTION_STATES, annotation_states

        self.strand_codes = annotation_states(self, stranding.intervals).astype(np.int32)
        self.strand_texts = TRANSCRIPTION_STATES if stranding.intervals.kind == "genes" else REPLICATION_STATES

    def _columns(self) -> list[Any]:
        columns: list[Any] = [(self.key_codes, self.keys), (self.chromosome_codes, self.chromosomes), self.positions,
                              (self.reference_codes, self.references), (self.alternate_codes, self.alternates),
                              (self.label_codes, self.labels)]
        if self.strand_codes is not None:
            columns.append((self.strand_codes, list(self.strand_texts)))
        return columns

    def column(self, name: str) -> npt.NDArray[Any]:
        """The column `name` (one of `names`) as a NumPy array."""
        if name == "position":
            return self.positions
        codes, texts = dict(zip(self.names, self._columns()))[name]
        table = np.empty(len(texts), dtype=object)
        table[:] = texts
        result: npt.NDArray[Any] = table[codes]
        return result

    def to_pandas(self) -> Any:
        """A pandas DataFrame with categorical text columns (needs pandas)."""
        import pandas as pd

        data: dict[str, Any] = {}
        for name, column in zip(self.names, self._columns()):
            data[name] = column if name == "position" else pd.Categorical.from_codes(column[0], column[1])
        return pd.DataFrame(data)

    def write_tsv(self, output: BinaryIO, header: bool = True) -> None:
        """Writes the rows as tab-separated UTF-8 lines, after a header line of `names`."""
        if header:
            output.write(("\t".join(self.names) + "\n").encode())
        columns = self._columns()
        for start in range(0, len(self), WRITE_BATCH):
            output.write(_engine.format_rows(columns, start, min(len(self), start + WRITE_BATCH)))


def annotation_of(raw: _engine.Result, summary: RunSummary) -> Annotation:
    return Annotation(raw["keys"], raw["key_codes"], raw["chromosomes"], raw["chromosome_codes"], raw["positions"],
                      raw["references"], raw["reference_codes"], raw["alternates"], raw["alternate_codes"],
                      raw["labels"], raw["label_codes"], raw["sources"], raw["lines"], summary)


def catalogue_of(keys: Sequence[str], counts: npt.NDArray[np.int64], summary: RunSummary, context: int,
                 strand: Stranding | None = None) -> Catalogue:
    """The catalogue of a run's keys and counts (classes x keys); with `strand`, its stranded rows."""
    classes = list(_engine.mutation_classes(context))
    return Catalogue(classes if strand is None else strand.classes(classes), list(keys), counts,
                     summary.statistic("left_out"), summary.kept, summary)


def annotate(paths: Sequence[str], reference: str, context: int = 3, *, options: InputOptions | None = None,
             strict: bool = False, threads: int | None = None, progress: bool | None = None) -> Annotation:
    """Labels every kept variant of the files; see the module docstring for what is skipped."""
    plan, opened = _plan(paths, reference, options)
    raw, summary = run_plan(plan, opened, context, "annotate", threads=threads, strict=strict, progress=progress)
    return annotation_of(raw, summary)


def kind_catalogues_of(raw: Mapping[str, Any], summary: RunSummary, context: int, kinds: Sequence[str],
                       strand: Stranding | None = None) -> dict[str, Catalogue]:
    """The catalogue of each kind ("sbs", "dbs", "id") a run counted; SBS per strand state with `strand`."""
    made: dict[str, Catalogue] = {}
    for kind in kinds:
        if kind == "sbs":
            made[kind] = catalogue_of(raw["keys"], raw["counts"], summary, context, strand)
        else:
            counts: npt.NDArray[np.int64] = raw[f"{kind}_counts"]
            made[kind] = Catalogue(list(classes_of(kind)), list(raw["keys"]), counts, 0, int(counts.sum()), summary)
    return made


def check_kinds(kinds: Sequence[str]) -> tuple[str, ...]:
    """`kinds` in KINDS order, or a ToolError naming the choices."""
    unknown = [kind for kind in kinds if kind not in KINDS]
    if unknown or not kinds:
        raise ToolError(f"catalogue kinds are {', '.join(KINDS)}; {', '.join(unknown) or 'none'} given")
    return tuple(kind for kind in KINDS if kind in kinds)


@overload
def catalogue(paths: Sequence[str], reference: str, context: int = ..., *, options: InputOptions | None = ...,
              strict: bool = ..., threads: int | None = ..., progress: bool | None = ..., strand: StrandInput = ...,
              kinds: None = ..., doublets: str = ...) -> Catalogue: ...
@overload
def catalogue(paths: Sequence[str], reference: str, context: int = ..., *, options: InputOptions | None = ...,
              strict: bool = ..., threads: int | None = ..., progress: bool | None = ..., strand: StrandInput = ...,
              kinds: Sequence[str], doublets: str = ...) -> dict[str, Catalogue]: ...
def catalogue(paths: Sequence[str], reference: str, context: int = 3, *, options: InputOptions | None = None,
              strict: bool = False, threads: int | None = None, progress: bool | None = None,
              strand: StrandInput = None, kinds: Sequence[str] | None = None,
              doublets: str = "pair") -> Catalogue | dict[str, Catalogue]:
    """Counts the kept variants of the files per class and key (sample): classes x keys, int64.

    With `strand`, each class is counted per strand state of its variants (see `genes`): rows
    T:A[C>A]A, U:A[C>A]A, ... (L: and R: for replication, B: and N: too with `all_states`).
    With `kinds` (some of "sbs", "dbs", "id"), the same pass counts each kind's catalogue and
    returns them by kind. `doublets="separate"` keeps adjacent substitutions of one sample as two
    SBS, where "pair" makes them one doublet.
    """
    if doublets not in DOUBLET_CHOICES:
        raise ToolError(f"doublets are {' or '.join(DOUBLET_CHOICES)}, not {doublets}")
    wanted = check_kinds(kinds) if kinds is not None else ("sbs",)
    plan, opened = _plan(paths, reference, options)
    raw, summary = run_plan(plan, opened, context, "catalogue", threads=threads, strict=strict, progress=progress,
                            strand=strand, kinds=wanted, pair_substitutions=doublets == "pair")
    if kinds is None:
        return catalogue_of(raw["keys"], raw["counts"], summary, context, resolved(strand))
    return kind_catalogues_of(raw, summary, context, wanted, resolved(strand))


def check(paths: Sequence[str], reference: str, context: int = 3, *, options: InputOptions | None = None,
          threads: int | None = None, progress: bool | None = None, strand: StrandInput = None,
          kinds: Sequence[str] = ("sbs",), doublets: str = "pair") -> tuple[RunSummary, InputPlan, Reference]:
    """Counts what a run would keep and skip, per file, and compares every allele with the reference.

    With `kinds` beyond "sbs", the summary's `kind_totals` holds what a run would count of each."""
    plan, opened = _plan(paths, reference, options)
    _, summary = run_plan(plan, opened, context, "check", threads=threads, progress=progress, strand=strand,
                          kinds=check_kinds(kinds), pair_substitutions=doublets == "pair")
    return summary, plan, opened

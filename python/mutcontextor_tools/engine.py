"""The toolkit's engine: variant files to labels or catalogues, each chromosome read once.

`annotate`, `catalogue` and `check` read VCF, MAF and the tab-separated text layout (plain, gzip
or bgzip; see `inputs`) on several threads, open each chromosome file of the reference once, and
visit its variants in position order. The line rules, strand normalisation and labels are those
of `mutcontextor.parse_vcf_files`; what its contract makes fatal or silent is counted here:

- a variant on a chromosome that the reference lacks, a reference allele that disagrees with the
  reference base, and a context window that runs past a chromosome's end are skipped and counted
  (`strict=True` makes each an error that names the file, the line and the chromosome), unless
  the run is probably wrong: more than `max_mismatch` of a file's checked variants disagree or lie
  past the end, or a main chromosome (1-22, X, Y) is missing from the reference;
- a line that is not UTF-8, a position that is not a whole number from 1 and a chromosome name
  that cannot name a file end the run with an error that names the file and the line.

Every run carries a `RunSummary`: lines read, kept, and left out per reason, per file.
"""

from __future__ import annotations

import errno
import os
import re
import stat
import sys
from collections.abc import Callable, Mapping, Sequence
from concurrent.futures import Future
from dataclasses import dataclass, replace
from typing import Any, BinaryIO, overload

import numpy as np
import numpy.typing as npt

from . import _engine
from .catalogue import Catalogue, refuse_control_characters
from .errors import ToolError, advice_error, describe_os_error
from .genes import Stranding
from .kinds import KINDS, classes_of
from .inputs import BGZF_END_MISSING, BUILD_ALIASES, FilePlan, InputOptions, InputPlan, plan_inputs, resolve_build
from .machine import available_cpus, look_up_threads, threads_within_descriptor_limit
from .outputs import raise_if_terminated
from .paths import check_reference_directory
# The run's vocabulary lives in summary; engine.REASONS and engine.SCAN_SKIPS stay where callers met them.
from .summary import REASONS as REASONS
from .summary import SCAN_SKIPS as SCAN_SKIPS
from .summary import STATISTICS, UNREADABLE, RunSummary
from .words import counted

# What becomes of two substitutions of one sample on adjacent positions: one doublet, or two SBS.
DOUBLET_CHOICES = ("pair", "separate")

# The annotation table's columns, as `annotate` writes them.
ANNOTATION_COLUMNS = ("sample", "chromosome", "position", "reference", "alternate", "context")
# The column "kind" of an annotation with doublets or indels asked for: its texts, by code.
ROW_KINDS = ("SBS", "DBS", "ID")

# Rows formatted per step when writing an annotation.
WRITE_BATCH = 200_000

ProgressCallback = Callable[[int, int, int], None]

# The widest context the engine takes: a signed 64-bit number of 0 or more.
LARGEST_CONTEXT = 2 ** 63 - 1


def check_context(context: object) -> int:
    """`context` as the engine takes it: an int from 0 to LARGEST_CONTEXT; TypeError or ValueError
    otherwise (it is never wrapped around)."""
    if isinstance(context, bool) or not isinstance(context, int):
        raise TypeError(f"context must be an int, not {type(context).__name__}")
    if context < 0:
        raise ValueError(f"context must be at least 0, not {context}")
    if context > LARGEST_CONTEXT:
        raise ValueError(f"context {context} is above the largest the engine takes, {LARGEST_CONTEXT}")
    return context


def check_paths(paths: object) -> list[str]:
    """The variant files as a list; TypeError for one path given where a list of paths is expected."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(f"paths must be a list of paths, not one {type(paths).__name__}: give [{paths!r}]")
    if not isinstance(paths, Sequence):
        raise TypeError(f"paths must be a list of paths, not {type(paths).__name__}")
    for path in paths:
        if not isinstance(path, str):
            raise TypeError(f"each path must be a str, not {type(path).__name__}")
    return list(paths)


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
        # Hidden folders are a build being made or put away by `reference`, never a build.
        builds = sorted(entry.name for entry in os.scandir(root) if entry.is_dir() and not entry.name.startswith("."))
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


def _no_build_folder(file: FilePlan, reference: Reference) -> ToolError:
    """The error for a file whose build the reference has no folder for.

    A build the file names itself is what its positions mean: another build's folder would give a
    catalogue of wrong contexts, so the advice is to build the reference for it, never to give
    another build.
    """
    have = ", ".join(reference.builds)
    build = f"mutcontextor reference FASTA --build {file.build} --out {reference.root}"
    if file.build_source == "--build":
        return ToolError(f"{file.path}: the build given is {file.build}, but {reference.root} has no {file.build} "
                         f"folder (it has {have}): name the build of the file's positions, or build the reference "
                         f"for {file.build} ('{build}')")
    return ToolError(f"{file.path} is a {file.build} file ({file.build_source}), and {reference.root} has only {have}: "
                     f"the reference must be built for {file.build} too ('{build}' with a {file.build} FASTA)")


def _with_reference_folders(plan: InputPlan, reference: Reference) -> InputPlan:
    """The plan with each file's build replaced by its reference folder; ToolError for a build
    the reference has no folder for."""
    files = []
    for file in plan.files:
        if file.build is not None:
            folder = reference_folder(file.build, reference)
            if folder is None:
                raise _no_build_folder(file, reference)
            if folder != file.build:
                file = replace(file, build=folder)
        files.append(file)
    return replace(plan, files=tuple(files))


# ------------------------------------------------------------------------------------------------
# Running

def source_of(file: FilePlan, begin: int = 0, end: int | None = None, folder: str | None = None,
              sized: bool = False) -> _engine.Source:
    """The engine's description of one input file, or of the byte range [begin, end) of it.

    `folder`: the current folder, which relative paths are taken from (looked up once by a caller
    of thousands of files). `sized`: the engine plans a regular file from the size its head's read
    saw rather than looking at it again (in the process that read the head, whose end-of-run check
    catches a file changed since).
    """
    return {
        "path": None if file.path == "-" else os.path.normpath(os.path.join(folder or os.getcwd(), file.path)),
        "format": file.format,
        "compression": file.compression,
        "begin": begin,
        "end": end,
        "prefix": file.prefix,
        "size": file.state[2] if sized and file.state is not None else None,
        "descriptor": None if file.stream is None else file.stream.fileno(),
        "build": file.build,
        "keys": file.keys,
        "sample_columns": file.sample_columns,
        "filters": file.filters,
        "maf_columns": file.maf_columns,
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


def _first_met(summary: RunSummary, file: int, reasons: Sequence[tuple[str, int]]) -> tuple[int, str, str] | None:
    """(line, text, reason) of the earliest of `reasons` ((reason, its index in REASONS)) met in a
    file, or None."""
    row = summary.first[file]
    met = [(found[0], found[1], reason) for reason, column in reasons if (found := row[column]) is not None]
    return min(met) if met else None


def _reason_columns(reasons: Sequence[str]) -> list[tuple[str, int]]:
    return [(reason, REASONS.index(reason)) for reason in reasons]


def unreadable_error(summary: RunSummary) -> ToolError | None:
    """The error for the first line the engine could not read, in input order, or None."""
    reasons = _reason_columns(UNREADABLE)
    for index, path in enumerate(summary.paths):
        found = _first_met(summary, index, reasons)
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
                "past_end": "the context runs past the end of the chromosome",
                "beyond_end": "the position lies past the end of the chromosome"}


def strict_error(summary: RunSummary) -> ToolError | None:
    """The error --strict makes of the first variant the scan skipped, in input order, or None."""
    reasons = _reason_columns(SCAN_SKIPS)
    for index, path in enumerate(summary.paths):
        found = _first_met(summary, index, reasons)
        if found is not None:
            line, chromosome, reason = found
            return ToolError(f"{path}: line {line:,}: chromosome {chromosome}: {STRICT_TEXTS[reason]} (--strict)")
    return None


# A run is probably wrong when more than this share of its checked variants disagree with the
# reference base or lie past a chromosome's end (good data: a few per thousand; another build or
# 0-based positions: about three in four). `max_mismatch` sets it: 0 fails on any, 1 never.
MAX_MISMATCH = 0.01

# Chromosomes a reference for the main assembly has: 1-22, X and Y by any of their names. A
# variant on one of them that the reference lacks means an incomplete reference or another species;
# other missing contigs (unplaced, alternate, decoy, viral) are skipped and counted.
_PRIMARY_CHROMOSOME = re.compile(r"(chr)?([1-9]|1[0-9]|2[0-2]|x|y|23|24)", re.IGNORECASE)


def is_primary_chromosome(name: str) -> bool:
    return _PRIMARY_CHROMOSOME.fullmatch(name.strip()) is not None


def _checked(summary: RunSummary, file: int | None = None) -> tuple[int, int]:
    """(variants checked against the reference, those that disagree or lie past a chromosome's end)."""
    # Alleles that cannot be compared (N, several letters) are not counted either way.
    wrong = summary.statistic("mismatched", file) + summary.count("past_end", file) + summary.count("beyond_end", file)
    return summary.count("kept", file) + wrong, wrong


def too_wrong(summary: RunSummary, file: int, max_mismatch: float = MAX_MISMATCH) -> bool:
    """Whether more than `max_mismatch` of file `file`'s checked variants disagree with the reference
    or lie past a chromosome's end: the one bar of a run's verdict and of check's problem line."""
    checked, wrong = _checked(summary, file)
    return max_mismatch < 1 and checked > 0 and wrong / checked > max_mismatch


def wrong_run_error(summary: RunSummary, max_mismatch: float = MAX_MISMATCH) -> ToolError | None:
    """The error of a run that is probably wrong, with check's diagnosis and what to do; None when
    the run stands. Notes what was decided on the summary either way."""
    from .check import mismatch_diagnosis

    if max_mismatch >= 1:
        return None
    primary = [(build, chromosome) for build, chromosome, _, _ in summary.missing if is_primary_chromosome(chromosome)]
    if primary:
        build, chromosome = primary[0]
        index = next((file for file in range(len(summary.paths))
                      if (found := summary.first_met("missing_chromosome", file)) is not None
                      and found[1] == chromosome), 0)
        count = sum(variants for _, name, _, variants in summary.missing if is_primary_chromosome(name))
        more = f" and {len(primary) - 1} other main chromosomes" if len(primary) > 1 else ""
        return advice_error(f"{summary.paths[index]}: {counted(count, 'variant')} on chromosome {chromosome}{more}, "
                            f"which the reference's {build} folder lacks: a main chromosome is missing, so the "
                            f"reference is incomplete or of another species; build it from the whole FASTA of the "
                            f"file's genome ({{max_mismatch}})")
    # Per file at once (a cohort has thousands of files); the first file over the bar is named.
    files_wrong = (summary.statistics[:, STATISTICS.index("mismatched")] + summary.reasons[:, REASONS.index("past_end")]
                   + summary.reasons[:, REASONS.index("beyond_end")]).astype(np.float64)
    files_checked = summary.reasons[:, REASONS.index("kept")].astype(np.float64) + files_wrong
    with np.errstate(divide="ignore", invalid="ignore"):
        over = (files_checked > 0) & (files_wrong / files_checked > max_mismatch)
    for index in np.flatnonzero(over).tolist():
        path = summary.paths[index]
        checked, wrong = _checked(summary, index)
        if too_wrong(summary, index, max_mismatch):
            return advice_error(f"{path}: {wrong / checked:.1%} of {counted(checked, 'checked variant')} disagree with "
                                f"the reference base or lie past a chromosome's end (the bar is {max_mismatch:.1%})"
                                f"{mismatch_diagnosis(summary, index, advice=True)} ({{max_mismatch}})")
    checked, wrong = _checked(summary)
    if wrong:
        summary.notes.append(f"{wrong / checked:.2%} of the checked variants disagree with the reference or lie past "
                             f"a chromosome's end, within the {max_mismatch:.1%} a run takes: skipped")
    return None


# What the engine says of compressed data that stops inside a gzip member or a bgzip block, and
# what to do about it.
CUT_SHORT_TEXTS = ("the compressed data ends in the middle of a block",)
CUT_SHORT_ADVICE = ("the file is cut short (an interrupted download or copy?): download it again, or compress it "
                    "again from the original")


def _error_of(error: BaseException) -> ToolError | None:
    if isinstance(error, _engine.FileError):
        path, what = error.args
        if what in CUT_SHORT_TEXTS:
            what = f"{what}: {CUT_SHORT_ADVICE}"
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


def check_manifest_files(reference: Reference) -> None:
    """A ToolError for the first chromosome file a manifest lists that is not there, or not of the
    listed size: the manifest is the truth, on this machine as on every worker of a cluster (whose
    tasks run this first), so no run skips the variants of a chromosome that should be there."""
    for build, name, size, _, _ in reference.manifest:
        path = os.path.join(reference.root, build, name)
        try:
            status = os.stat(path)
        except FileNotFoundError:
            raise ToolError(f"{path}: listed in the reference's manifest, but not there") from None
        except OSError as error:
            raise ToolError(describe_os_error(path, error)) from None
        if not stat.S_ISREG(status.st_mode):
            raise ToolError(f"{path}: not a regular file (a chromosome file must be one)")
        if status.st_size != size:
            raise ToolError(f"{path}: its size ({status.st_size} bytes) differs from the reference's manifest "
                            f"({size} bytes)")


# A file's identity and state: device, inode, size, and modification and status-change times in
# nanoseconds. The status-change time catches a rewrite whose modification time was set back (as
# `rsync --inplace --times` or `touch -r` do), which no call can set; both move in the kernel's
# clock ticks (a few milliseconds), so only a rewrite within the tick of the file's previous
# write, before the run began, goes unseen. Reading a CRC of every chromosome file again would
# cost about 1.7 s for a whole genome (1.72 GiB/s measured, from memory), several times a
# catalogue of a million variants.
FileState = tuple[int, int, int, int, int]


def file_states(plan: InputPlan, reference: Reference) -> dict[str, FileState]:
    """The state of every regular input file and of every chromosome file the manifests list, to
    compare with after the run (check_unchanged)."""
    # An input's state is the one its head was read in (no second look-up for each of a cohort's files).
    states = {file.path: file.state for file in plan.files if file.state is not None}
    paths = [file.path for file in plan.files if file.path != "-" and file.stream is None and file.state is None]
    paths += [os.path.join(reference.root, build, name) for build, name, *_ in reference.manifest]
    for path, status in zip(paths, _statuses(paths)):
        # A path that cannot be looked up is left out: the run itself says what is missing.
        if status is not None and stat.S_ISREG(status[2]):
            device, inode, _, size, mtime_ns, ctime_ns = status
            states[path] = (device, inode, size, mtime_ns, ctime_ns)
    return states


def _statuses(paths: list[str]) -> list[_engine.Status | None]:
    """The status of each path (as look_up_files gives it), or None where it cannot be looked up;
    looked up on a few threads of the engine (one after another, the look-ups of a cohort's
    thousands of files took 10 ms)."""
    found = _engine.look_up_files(paths, look_up_threads())
    statuses: list[_engine.Status | None] = []
    for path, status in zip(paths, found):
        if status is None:  # left to os.stat, whose own error it is
            try:
                given = os.stat(path)
            except OSError:
                statuses.append(None)
                continue
            status = (given.st_dev, given.st_ino, given.st_mode, given.st_size, given.st_mtime_ns, given.st_ctime_ns)
        statuses.append(None if isinstance(status, int) else status)
    return statuses


def check_unchanged(before: dict[str, FileState]) -> None:
    """A ToolError naming the first file whose identity, size or time is not what it was before
    the run: its results would mix what it held before and after (a VCF cut short or appended
    to, a chromosome file rewritten in place)."""
    paths = list(before)
    for path, status in zip(paths, _statuses(paths)):
        device, inode, size, mtime_ns, ctime_ns = before[path]
        if status is None:
            how = "it is gone"
        else:
            if (status[0], status[1]) != (device, inode):
                how = "it was replaced by another file"
            elif status[3] != size:
                how = f"its size went from {size:,} to {status[3]:,} bytes"
            elif status[4] != mtime_ns:
                how = "it was written to"
            elif status[5] != ctime_ns:
                how = "its status changed: written to with its time set back, or its mode or owner changed"
            else:
                continue
        raise ToolError(f"{path}: changed while the run read it ({how}): the results would mix two versions of "
                        "it; run again on files that stay put")


def strict_plan_error(plan: InputPlan) -> ToolError | None:
    """The error --strict makes of a bgzip file without its end-of-file block, as check --strict."""
    for file in plan.files:
        if file.bgzf_end_missing:
            return ToolError(f"{file.path} {BGZF_END_MISSING} (--strict)")
    return None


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
             pair_substitutions: bool = True, max_mismatch: float = MAX_MISMATCH,
             keep_duplicates: bool = False) -> tuple[_engine.Result, RunSummary]:
    """Runs the engine over the plan's files (or one byte range of each); ToolError on failure.

    A `strand` still being read (a Future) is read while the engine reads and scans the variant
    files: the variants of a chromosome scanned before it is ready are placed on it at the end.

    Unreadable lines, with `strict` skipped variants, and a run that is probably wrong (see
    `wrong_run_error`) are errors unless `check_lines` is false: then the caller looks at the
    summary itself (a cluster task does, after merging). A variant (key, chromosome, position,
    REF, ALT) met more than once is counted once, unless `keep_duplicates`.
    """
    check_context(context)
    plan = _with_reference_folders(plan, reference)
    if strict and ranges is None and (cut_short := strict_plan_error(plan)) is not None:
        raise cut_short
    check_manifest_files(reference)
    # A cluster task's range is checked by the client, over the whole run.
    before = file_states(plan, reference) if ranges is None else {}
    if ranges is None:
        folder = os.getcwd()
        sources = [source_of(file, folder=folder, sized=True) for file in plan.files]
    else:
        sources = [source_of(file, begin, end) for file, (begin, end) in zip(plan.files, ranges)]
    show = progress if progress is not None else sys.stderr is not None and sys.stderr.isatty()
    bar = None
    if show:
        sizes = 0
        for file in plan.files:
            if file.state is not None:
                sizes += file.state[2]
                continue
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

    running, reduced = threads_within_descriptor_limit(threads or available_cpus())
    try:
        raw = _engine.run(sources, reference.root, list(reference.builds), context, mode,
                          running, aliases, list(reference.manifest), progress_or_stop,
                          _PendingStrand(strand) if isinstance(strand, Future) else
                          None if strand is None else strand.argument(),
                          kinds=list(kinds), pair_substitutions=pair_substitutions, keep_duplicates=keep_duplicates)
    except MemoryError:
        raise ToolError(f"out of memory while reading and scanning the variant files on {running} threads: give "
                        "fewer --threads, or the run more memory") from None
    except RuntimeError as error:
        if "Resource temporarily unavailable" not in str(error):
            raise
        raise ToolError(f"cannot start {running} threads (Resource temporarily unavailable): give fewer --threads, "
                        "or the run more memory") from None
    except (OSError, _engine.FileError) as error:
        explained = _error_of(error)
        if explained is None:
            raise
        raise explained from None
    finally:
        if bar is not None:
            bar.close()
    check_unchanged(before)
    summary = _summary(plan, raw)
    if reduced is not None:
        summary.notes.append(reduced)
    strand = resolved(strand)
    if strand is not None:
        summary.notes.extend(strand.notes(summary))
    if mode != "check" and check_lines:
        finish(summary, strict, max_mismatch)
    return raw, summary


def finish(summary: RunSummary, strict: bool, max_mismatch: float = MAX_MISMATCH) -> None:
    """Raises the error that ends a run after it read everything: an unreadable line, with `strict`
    a skipped variant, or a run that is probably wrong."""
    failure = unreadable_error(summary) or (strict_error(summary) if strict else None) or \
        wrong_run_error(summary, max_mismatch)
    if failure is not None:
        raise failure


def _plan(paths: Sequence[str], reference: str, options: InputOptions | None,
          context: int) -> tuple[InputPlan, Reference]:
    listed = check_paths(paths)
    check_context(context)
    opened = open_reference(reference)
    return plan_inputs(listed, options or InputOptions(), opened.builds), opened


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
    # With doublets or indels asked for: the column "kind", codes into ROW_KINDS; a doublet's or an
    # indel's "context" is its DBS-78 or ID-83 class.
    kind_codes: npt.NDArray[np.int32] | None = None

    def __len__(self) -> int:
        return len(self.positions)

    @property
    def names(self) -> tuple[str, ...]:
        """The columns: ANNOTATION_COLUMNS, then "kind" and "strand" when the annotation has them."""
        return (ANNOTATION_COLUMNS + (("kind",) if self.kind_codes is not None else ())
                + (("strand",) if self.strand_codes is not None else ()))

    def add_strand(self, stranding: Stranding) -> None:
        """Adds the column "strand": each row's T, U, B or N (L, R, B or N for replication)."""
        from .genes import REPLICATION_STATES, TRANSCRIPTION_STATES, annotation_states

        self.strand_codes = annotation_states(self, stranding.intervals).astype(np.int32)
        self.strand_texts = TRANSCRIPTION_STATES if stranding.intervals.kind == "genes" else REPLICATION_STATES

    def _columns(self) -> list[Any]:
        columns: list[Any] = [(self.key_codes, self.keys), (self.chromosome_codes, self.chromosomes), self.positions,
                              (self.reference_codes, self.references), (self.alternate_codes, self.alternates),
                              (self.label_codes, self.labels)]
        if self.kind_codes is not None:
            columns.append((self.kind_codes, list(ROW_KINDS)))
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
        try:
            import pandas as pd
        except ImportError:
            raise ToolError("Annotation.to_pandas() needs pandas, which is not installed: pip install pandas; "
                            "column(name) gives each column as a NumPy array without it") from None

        data: dict[str, Any] = {}
        for name, column in zip(self.names, self._columns()):
            data[name] = column if name == "position" else pd.Categorical.from_codes(column[0], column[1])
        return pd.DataFrame(data)

    def write_tsv(self, output: BinaryIO, header: bool = True) -> None:
        """Writes the rows as tab-separated UTF-8 lines, after a header line of `names`; a text with a
        control character is refused (catalogue.refuse_control_characters)."""
        for what, texts in (("sample key", self.keys), ("chromosome", self.chromosomes),
                            ("reference allele", self.references), ("alternate allele", self.alternates)):
            refuse_control_characters(what, texts)
        if header:
            output.write(("\t".join(self.names) + "\n").encode())
        # Each table of texts encoded once, not once per batch (the labels of a wide context are
        # as many as the rows).
        columns = [column if isinstance(column, np.ndarray) else (column[0], _encoded_texts(column[1]))
                   for column in self._columns()]
        for start in range(0, len(self), WRITE_BATCH):
            output.write(_engine.format_rows(columns, start, min(len(self), start + WRITE_BATCH)))


def _encoded_texts(texts: list[str]) -> tuple[bytes, npt.NDArray[np.int64]]:
    """The texts as one UTF-8 byte string and the offsets of each text's start (and of its end)."""
    encoded = [text.encode("utf-8") for text in texts]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
    np.cumsum(np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded)), out=offsets[1:])
    return b"".join(encoded), offsets


def annotation_of(raw: _engine.Result, summary: RunSummary) -> Annotation:
    return Annotation(raw["keys"], raw["key_codes"], raw["chromosomes"], raw["chromosome_codes"], raw["positions"],
                      raw["references"], raw["reference_codes"], raw["alternates"], raw["alternate_codes"],
                      raw["labels"], raw["label_codes"], raw["sources"], raw["lines"], summary,
                      kind_codes=raw.get("kind_codes"))


@dataclass
class Sites:
    """The substitutions of a run as `clusters` needs them, and no more: per row its key (sample),
    chromosome as read, 1-based position, label, and record number (which orders rows as the
    input does). Rows are by key, then chromosome file (in order of first appearance), then
    position, then input order; texts are codes into small tables, as in `Annotation`."""

    keys: list[str]
    key_codes: npt.NDArray[np.int32]
    chromosomes: list[str]  # in order of first appearance in the input, as an annotation's
    chromosome_codes: npt.NDArray[np.int32]
    positions: npt.NDArray[np.int64]
    labels: list[str]
    label_codes: npt.NDArray[np.int32]
    numbers: npt.NDArray[np.uint32]
    summary: RunSummary

    def __len__(self) -> int:
        return len(self.positions)


def sites(paths: Sequence[str], reference: str, context: int = 3, *, options: InputOptions | None = None,
          strict: bool = False, threads: int | None = None, progress: bool | None = None,
          max_mismatch: float = MAX_MISMATCH, keep_duplicates: bool = False) -> Sites:
    """The substitutions `annotate` keeps, as `Sites`: the same run without the alleles, the sources
    and the lines, and rows left in the order the scan visits them rather than put back in input order."""
    plan, opened = _plan(paths, reference, options, context)
    raw, summary = run_plan(plan, opened, context, "sites", threads=threads, strict=strict, progress=progress,
                            max_mismatch=max_mismatch, keep_duplicates=keep_duplicates)
    return Sites(raw["keys"], raw["key_codes"], raw["chromosomes"], raw["chromosome_codes"], raw["positions"],
                 raw["labels"], raw["label_codes"], raw["numbers"], summary)


def column_order(keys: Sequence[str], plan: InputPlan) -> list[int]:
    """Indices of `keys` (first-seen order) in the order of the files, and within a VCF in the order
    of its header (or of --samples); the keys read from lines (MAF barcodes, the text layout's
    identifiers) come, in first-seen order, where the first file that has such keys stands."""
    place = {key: index for index, key in enumerate(keys)}
    ordered: dict[str, None] = {}
    header_keys = {key for file in plan.files for key in file.keys}
    line_keys_placed = False  # placed once, where the first file without header keys stands
    for file in plan.files:
        if file.keys:
            ordered.update((key, None) for key in file.keys if key in place)
        elif not line_keys_placed:
            ordered.update((key, None) for key in keys if key not in header_keys)
            line_keys_placed = True
    ordered.update((key, None) for key in keys)
    return [place[key] for key in ordered]


def catalogue_of(keys: Sequence[str], counts: npt.NDArray[np.int64], summary: RunSummary, context: int,
                 strand: Stranding | None = None, plan: InputPlan | None = None) -> Catalogue:
    """The catalogue of a run's keys and counts (classes x keys); with `strand`, its stranded rows;
    with the run's `plan`, its columns in the order of `column_order`."""
    classes = list(_engine.mutation_classes(context))
    keys = list(keys)
    if plan is not None:
        order = column_order(keys, plan)
        keys, counts = [keys[index] for index in order], counts[:, order]
    return Catalogue(classes if strand is None else strand.classes(classes), keys, counts,
                     summary.statistic("left_out"), summary.kept, summary)


def annotate(paths: Sequence[str], reference: str, context: int = 3, *, options: InputOptions | None = None,
             strict: bool = False, threads: int | None = None, progress: bool | None = None,
             kinds: Sequence[str] | None = None, doublets: str = "pair", max_mismatch: float = MAX_MISMATCH,
             keep_duplicates: bool = False) -> Annotation:
    """Labels every kept variant of the files; see the module docstring for what is skipped.

    With `kinds` (some of "sbs", "dbs", "id"), doublets and indels are read and classed as
    `catalogue` classes them, and the annotation has the column "kind": a doublet's or an indel's
    "context" is its class, a paired doublet one row at its first base with both bases as REF and
    ALT. Without, the rows are the substitutions alone, as they always were."""
    if doublets not in DOUBLET_CHOICES:
        raise ToolError(f"doublets are {' or '.join(DOUBLET_CHOICES)}, not {doublets}")
    plan, opened = _plan(paths, reference, options, context)
    asked: dict[str, Any] = {} if kinds is None else {"kinds": check_kinds(kinds),
                                                      "pair_substitutions": doublets == "pair"}
    raw, summary = run_plan(plan, opened, context, "annotate", threads=threads, strict=strict, progress=progress,
                            max_mismatch=max_mismatch, keep_duplicates=keep_duplicates, **asked)
    if kinds is not None and "kind_codes" not in raw:  # SBS alone asked for: every row is one
        raw["kind_codes"] = np.zeros(len(raw["positions"]), dtype=np.int32)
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
              doublets: str = "pair", max_mismatch: float = MAX_MISMATCH,
              keep_duplicates: bool = False) -> Catalogue | dict[str, Catalogue]:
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
    plan, opened = _plan(paths, reference, options, context)
    raw, summary = run_plan(plan, opened, context, "catalogue", threads=threads, strict=strict, progress=progress,
                            strand=strand, kinds=wanted, pair_substitutions=doublets == "pair",
                            max_mismatch=max_mismatch, keep_duplicates=keep_duplicates)
    if kinds is None:
        return catalogue_of(raw["keys"], raw["counts"], summary, context, resolved(strand), plan)
    return kind_catalogues_of(raw, summary, context, wanted, resolved(strand))


def check(paths: Sequence[str], reference: str, context: int = 3, *, options: InputOptions | None = None,
          threads: int | None = None, progress: bool | None = None, strand: StrandInput = None,
          kinds: Sequence[str] = ("sbs",), doublets: str = "pair",
          keep_duplicates: bool = False) -> tuple[RunSummary, InputPlan, Reference]:
    """Counts what a run would keep and skip, per file, and compares every allele with the reference.

    With `kinds` beyond "sbs", the summary's `kind_totals` holds what a run would count of each."""
    plan, opened = _plan(paths, reference, options, context)
    _, summary = run_plan(plan, opened, context, "check", threads=threads, progress=progress, strand=strand,
                          kinds=check_kinds(kinds), pair_substitutions=doublets == "pair",
                          keep_duplicates=keep_duplicates)
    return summary, plan, opened

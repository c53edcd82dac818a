"""The toolkit's engine: variant files read in threads, each chromosome read once per run."""

from collections.abc import Callable, Sequence
from typing import Any, TypedDict

import numpy as np
import numpy.typing as npt

class Source(TypedDict, total=False):
    """One input file, or a byte range of it, as `run` reads it (every key but path may be left out)."""

    path: str | None  # None: standard input
    format: str  # "text", "vcf" or "maf"
    compression: str  # "plain", "gzip" or "bgzip"
    begin: int
    end: int | None
    prefix: bytes  # bytes already read from the stream, read first
    size: int | None  # a plain regular file's size when the caller looked already: planned from it, unopened
    descriptor: int | None  # a stream opened by the caller (its head in prefix): read from a copy of it
    build: str | None
    keys: Sequence[str]
    sample_columns: Sequence[int]
    filters: Sequence[str] | None  # None: every FILTER kept
    maf_columns: Sequence[int]
    header_line: str | None

class _Result(TypedDict):
    reasons: npt.NDArray[np.uint64]  # sources x REASONS
    statistics: npt.NDArray[np.uint64]  # sources x STATISTICS
    first: list[list[tuple[int, str] | None]]  # per source and reason: (line, text) where first met
    keys: list[str]
    mappings: list[tuple[str, str, str, int]]  # build, chromosome as read, file name, variants
    missing: list[tuple[str, str, str, int]]  # build, chromosome, "", variants

class Result(_Result, total=False):
    """What `run` returns: the keys of every mode, then those of mode "catalogue" (counts) or
    "annotate" (the rest); mode "check" adds none, mode "sites" (annotate's lean rows, by key, then
    chromosome file, position and input order) key_codes, chromosome_codes, positions, label_codes, numbers,
    chromosomes and labels."""

    counts: npt.NDArray[np.int64]  # classes x keys
    dbs_counts: npt.NDArray[np.int64]  # 78 x keys, with "dbs" among the kinds
    id_counts: npt.NDArray[np.int64]  # 83 x keys, with "id" among the kinds
    key_codes: npt.NDArray[np.int32]
    chromosome_codes: npt.NDArray[np.int32]
    positions: npt.NDArray[np.int64]
    sources: npt.NDArray[np.int32]
    lines: npt.NDArray[np.int64]
    reference_codes: npt.NDArray[np.int32]
    alternate_codes: npt.NDArray[np.int32]
    label_codes: npt.NDArray[np.int32]
    kind_codes: npt.NDArray[np.int32]  # annotate with "dbs" or "id" among the kinds: 0 SBS, 1 DBS, 2 ID
    numbers: npt.NDArray[np.uint32]  # mode "sites": each row's record number, its place in input order
    chromosomes: list[str]
    references: list[str]
    alternates: list[str]
    labels: list[str]

REASONS: tuple[str, ...]
STATISTICS: tuple[str, ...]
STAGE_MESSAGES: tuple[str, ...]

class FileError(Exception):
    """A file the run reads is not what it should be: args are (path, what is wrong)."""

def run(sources: Sequence[Source], reference: str, builds: Sequence[str], context: int, mode: str,
        threads: int, build_aliases: Sequence[tuple[str, str]] | None = ...,
        manifest: Sequence[tuple[str, str, int, int, int]] | None = ...,
        progress: Callable[[int, int, int], object] | None = ...,
        strand: tuple[int, dict[str, tuple[bytes, bytes, bytes]]] | Any | None = ..., kinds: Sequence[str] | None = ...,
        pair_substitutions: bool = ..., keep_duplicates: bool = ...) -> Result:
    """Reads the sources and scans the reference; returns a dict of counts and results."""

def mutation_classes(context: int) -> list[str]:
    """The catalogue's class labels for a context, in catalogue order."""

def plan_ranges(path: str, compression: str, target: int) -> list[tuple[int, int | None]]:
    """Byte ranges of about `target` bytes that cover the file, for separate runs."""

def format_rows(columns: Sequence[Any], start: int, stop: int) -> bytes:
    """Tab-separated lines of rows start to stop of the columns."""

def dbs_classes() -> list[str]:
    """The DBS-78 class names in COSMIC's order."""

def indel_classes() -> list[str]:
    """The ID-83 class names in COSMIC's order."""

def classify(kind: str, sequence: str, variants: Sequence[tuple[int, str, str]]) -> list[int | str]:
    """The DBS ("dbs") or ID ("id") class index of each (0-based position, REF, ALT) on a chromosome's
    upper-case letters, or the reason it has none."""

def marked_lines(path: str, marks: tuple[bytes, ...], early_marks: tuple[bytes, ...],
                 closing_types: tuple[bytes, ...]) -> bytes | None:
    """The lines of a plain or gzip file that hold any of the marks, or any of the early marks
    before the first line whose third column is a closing type, each ended by a line feed; None
    when the file cannot be read or inflated here."""

def find_foci(groups: npt.NDArray[np.int64], positions: npt.NDArray[np.int64], min_mutations: int,
              max_mean_distance: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The kataegis foci of rows sorted by group, then position: (first rows, last rows)."""

def factorise(counts: npt.NDArray[np.float64], w: npt.NDArray[np.float64], h: npt.NDArray[np.float64],
              tolerance: float, check_every: int, max_iterations: int, stop: npt.NDArray[np.uint8] | None = None,
              build: str | None = None, parts: int = 1, threads: int = 1, single: bool = False
              ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], float, int]:
    """The Poisson (Kullback-Leibler) factorisation counts (C, N) ~ w (C, K) h (K, N) by multiplicative
    updates from the start (w, h), w's columns summing to 1, until the objective falls by at most
    `tolerance` of itself over `check_every` iterations or after `max_iterations`: (w, h, objective,
    iterations). `stop`, a writable uint8 array that another thread sets to nonzero, ends the call
    with InterruptedError at the next iteration; `build` names one of FACTORISATION_BUILDS (the
    widest when None). W's update is summed over `parts` parts of the samples, which `threads`
    threads sweep side by side: the result depends on `parts`, not on `threads`. `single` runs the
    updates in single precision (the objective summed in double)."""

def poisson_fit(signatures: npt.ArrayLike, counts: npt.ArrayLike, start: npt.ArrayLike,
                step_fractions: npt.ArrayLike, floor_share: float, iterations: int, tolerance: float,
                threads: int = 1) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The maximum-likelihood exposures of each fit of signatures (B, C, A) to counts (B, C) from the
    starts (B, A), by projected Newton steps, the best of the step lengths `step_fractions` each,
    the reconstruction kept at floor_share of the fit's mutations or above, on up to `threads`
    threads: (exposures (B, A), log-likelihoods (B,))."""

def poisson_fit_sets(profiles: npt.ArrayLike, members: npt.ArrayLike, counts: npt.ArrayLike, owners: npt.ArrayLike,
                     start: npt.ArrayLike, step_fractions: npt.ArrayLike, floor_share: float, iterations: int,
                     tolerance: float, threads: int = 1) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """poisson_fit for fits of sets of one table's signatures: profiles (K, C), members (B, A) of
    int64 rows of profiles (-1 pads a smaller set), counts (N, C), owners (B,) of int64 rows of
    counts, starts (B, A)."""

# The builds of the factorisation's passes this processor runs, plainest first ("baseline", then
# "avx2" and "avx512" where it has them).
FACTORISATION_BUILDS: tuple[str, ...]

# (st_dev, st_ino, st_mode, st_size, st_mtime_ns, st_ctime_ns)
Status = tuple[int, int, int, int, int, int]
# The status of the descriptor read from, the first read's bytes, and whether a second read found the end.
Head = tuple[int, int, int, int, int, int, bytes, bool]

def look_up_files(paths: Sequence[str], threads: int) -> list[Status | int | None]:
    """The status of each path (stat, following links), looked up on up to `threads` threads; the
    errno of a failed look-up; None for a path the caller looks up itself (one with a zero character)."""

def read_file_heads(paths: Sequence[str], size: int, threads: int) -> list[Head | int | None]:
    """The first read of up to `size` bytes of each path that is a regular file, on up to `threads`
    threads; the errno of the call that failed (stat, open, fstat or read); None for a path that is
    not a regular file, which is not opened, or that the caller reads itself."""

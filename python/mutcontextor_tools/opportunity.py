"""Trinucleotide counts of a genome or of a region set: the mutational opportunity.

A signature is a profile of mutation classes on the territory it was made on, usually a whole
genome; a catalogue from an exome or a panel sees each trinucleotide at other frequencies. The
counts here let `mutcontextor fit --opportunity` rescale the signatures to the catalogue's
territory. Each window of three bases is counted on the strand where its middle base is a
pyrimidine (C or T): AGT is counted as ACT. Windows with an N are not counted.

`mutcontextor reference` writes the genome's counts to DIR/BUILD/trinucleotides.tsv
(`GENOME_OPPORTUNITY_NAME`) beside the chromosome files it makes.
"""

from __future__ import annotations

import gzip
import io
import itertools
import os
from typing import IO, Iterator

import numpy as np

from .errors import ToolError, describe_os_error
from .outputs import OutputFiles
from .paths import check_input_file, check_reference_directory

GENOME_OPPORTUNITY_NAME = "trinucleotides.tsv"
HEADER = ("Trinucleotide", "Count")
BASE_LETTERS = "ACGT"
COMPLEMENT = {"A": "T", "C": "G", "G": "C", "T": "A"}

# The 32 trinucleotides with C or T in the middle, in the order of their texts.
TRINUCLEOTIDES = tuple(sorted(left + middle + right for left in BASE_LETTERS for middle in "CT"
                              for right in BASE_LETTERS))

# Bases read from a chromosome file per step; memory stays a small multiple of this.
CHUNK_BASES = 8 * 1024 * 1024

# Byte codes 0..15 are bases (code % 4: A C G T), 16..19 are N; anything else is not a base.
N_CODES = range(16, 20)
LARGEST_CODE = 19


def _reverse_complement(word: str) -> str:
    return "".join(COMPLEMENT[letter] for letter in reversed(word))


def _fold_table() -> np.ndarray:
    """For each of the 64 window codes (16 * first + 4 * middle + last), its index in TRINUCLEOTIDES."""
    position = {word: index for index, word in enumerate(TRINUCLEOTIDES)}
    table = np.empty(64, dtype=np.intp)
    for code, letters in enumerate(itertools.product(BASE_LETTERS, repeat=3)):
        word = "".join(letters)
        table[code] = position[word if word[1] in "CT" else _reverse_complement(word)]
    return table


_FOLD = _fold_table()


def class_trinucleotide(label: str) -> str:
    """The trinucleotide of a 96-class label: ACA for A[C>A]A."""
    if len(label) != 7 or label[1] != "[" or label[5] != "]":
        raise ToolError(f"class {label} is not a trinucleotide class like A[C>A]A: the opportunity is counted "
                        "for context 3 only")
    return label[0] + label[2] + label[6]


def _chromosome_names(build_directory: str) -> list[str]:
    try:
        names = sorted(entry[:-4] for entry in os.listdir(build_directory) if entry.endswith(".txt"))
    except OSError as error:
        raise ToolError(describe_os_error(build_directory, error)) from None
    return names


def _window_counts(codes: np.ndarray, path: str, offset: int) -> np.ndarray:
    """Counts (64) of the windows of three bases wholly inside `codes`, none of them N."""
    if codes.size and int(codes.max()) > LARGEST_CODE:
        bad = int(np.flatnonzero(codes > LARGEST_CODE)[0])
        raise ToolError(f"{path}: byte {offset + bad} has the value {int(codes[bad])}, which is no base")
    if codes.size < 3:
        return np.zeros(64, dtype=np.int64)
    base = codes < 16
    letters = (codes & 3).astype(np.intp)
    window = 16 * letters[:-2] + 4 * letters[1:-1] + letters[2:]
    kept = base[:-2] & base[1:-1] & base[2:]
    return np.bincount(window[kept], minlength=64).astype(np.int64)


def _count_span(sequence: IO[bytes], path: str, size: int, start: int, end: int) -> np.ndarray:
    """Window counts of the middle positions start..end-1 (0-based) of a chromosome of `size` bases.

    A window needs its two neighbours, so a position at either end of the chromosome is not counted.
    """
    totals = np.zeros(64, dtype=np.int64)
    first = max(start - 1, 0)
    last = min(end + 1, size)
    position = first
    while position < last - 2:
        stop = min(position + CHUNK_BASES, last)
        sequence.seek(position)
        data = sequence.read(stop - position)
        if len(data) != stop - position:
            raise ToolError(f"{path}: shorter than expected while reading")
        totals += _window_counts(np.frombuffer(data, dtype=np.uint8), path, position)
        # The next chunk starts two bases back, so that the windows across the cut are counted once.
        position = stop - 2
    return totals


# Bars the lines of the tables read here stay within, so that a file that is no such table (a
# device, a binary file) is refused before it fills the memory: a BED line, an opportunity line
# (a trinucleotide and a count) and the opportunity table's lines (64 trinucleotides, a header
# and blank lines).
REGION_LINE_LIMIT = 1 << 20
OPPORTUNITY_LINE_LIMIT = 4096
OPPORTUNITY_LINE_COUNT = 10_000


def _bounded_lines(path: str, text: IO[str], limit: int, count: int | None = None) -> Iterator[tuple[int, str]]:
    """(line number, line) of a text stream, each line at most `limit` characters and at most
    `count` lines; a ToolError as soon as one bar is passed."""
    for number in itertools.count(1):
        if count is not None and number > count:
            raise ToolError(f"{path}: more than {count:,} lines: is it the right file?")
        line = text.readline(limit + 1)
        if not line:
            return
        if len(line) > limit:
            raise ToolError(f"{path}: line {number} is longer than {limit:,} characters: is it the right file?")
        yield number, line


def _read_regions(path: str) -> Iterator[tuple[str, int, int, int]]:
    """(chromosome, start, end, line number) of each region line of a BED file, plain or gzip."""
    check_input_file(path)
    try:
        # Opened once and peeked at, so that a pipe given by name loses nothing to the probe.
        with open(path, "rb") as raw:
            compressed = raw.peek(2)[:2] == b"\x1f\x8b"
            stream = io.TextIOWrapper(gzip.GzipFile(fileobj=raw, mode="rb") if compressed else raw,
                                      encoding="utf-8", newline="")
            for number, line in _bounded_lines(path, stream, REGION_LINE_LIMIT):
                if not line.strip() or line.startswith(("#", "track", "browser")):
                    continue
                cells = line.rstrip("\r\n").split("\t")
                if len(cells) < 3:
                    raise ToolError(f"{path}: line {number}: a region needs chromosome, start and end")
                try:
                    start, end = int(cells[1]), int(cells[2])
                except ValueError:
                    raise ToolError(f"{path}: line {number}: start and end must be whole numbers") from None
                if start < 0 or end < start:
                    raise ToolError(f"{path}: line {number}: the region {start}-{end} is not a range")
                yield cells[0], start, end, number
    except (OSError, EOFError, UnicodeDecodeError) as error:
        raise ToolError(f"{path}: cannot read: {error}") from None


def _merged(spans: list[tuple[int, int]]) -> list[tuple[int, int]]:
    merged: list[tuple[int, int]] = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def count_trinucleotides(reference_dir: str, build: str, regions: str | None = None) -> dict[str, int]:
    """Counts of the 32 pyrimidine-centred trinucleotides in a build, or in the BED `regions` of it.

    A position is counted with its two neighbours (which may lie outside its region); overlapping
    regions count a position once. BED is 0-based and half-open.
    """
    check_reference_directory(reference_dir)
    directory = os.path.join(reference_dir, build)
    if not os.path.isdir(directory):
        raise ToolError(f"{reference_dir}: no build {build} (no directory {directory})")
    names = _chromosome_names(directory)
    if regions is None:
        wanted = {name: [(0, -1)] for name in names}
    else:
        spans: dict[str, list[tuple[int, int]]] = {}
        known = set(names)
        for chromosome, start, end, number in _read_regions(regions):
            if chromosome not in known:
                raise ToolError(f"{regions}: line {number}: chromosome '{chromosome}' has no file in {directory}")
            spans.setdefault(chromosome, []).append((start, end))
        wanted = {name: _merged(parts) for name, parts in spans.items()}
    windows = np.zeros(64, dtype=np.int64)
    for name, parts in wanted.items():
        path = os.path.join(directory, f"{name}.txt")
        try:
            with open(path, "rb") as sequence:
                size = os.fstat(sequence.fileno()).st_size
                for start, end in parts:
                    end = size if end < 0 else end
                    if end > size:
                        raise ToolError(f"{regions}: region {name}:{start}-{end} goes past the end of {name} "
                                        f"({size:,} bases)")
                    windows += _count_span(sequence, path, size, start, end)
        except OSError as error:
            raise ToolError(describe_os_error(path, error)) from None
    folded = np.bincount(_FOLD, weights=windows, minlength=len(TRINUCLEOTIDES))
    return {word: int(round(value)) for word, value in zip(TRINUCLEOTIDES, folded.tolist())}


def write_opportunity(path: str, counts: dict[str, int]) -> None:
    """Writes `Trinucleotide<TAB>Count`, then one line per trinucleotide in TRINUCLEOTIDES order.

    The file appears only when complete.
    """
    with OutputFiles() as outputs:
        output = outputs.open_binary(path)
        lines = ["\t".join(HEADER)] + [f"{word}\t{int(counts.get(word, 0))}" for word in TRINUCLEOTIDES]
        output.write(("\n".join(lines) + "\n").encode())
        outputs.commit()


def read_opportunity(path: str) -> dict[str, int]:
    """The counts of an opportunity file; a purine-centred trinucleotide is added to its reverse complement."""
    check_input_file(path)
    counts = {word: 0 for word in TRINUCLEOTIDES}
    seen: set[str] = set()
    try:
        with open(path, encoding="utf-8-sig", newline="") as text:
            for number, line in _bounded_lines(path, text, OPPORTUNITY_LINE_LIMIT, OPPORTUNITY_LINE_COUNT):
                cells = line.rstrip("\r\n").split("\t")
                if number == 1 and cells[0].strip().lower() == HEADER[0].lower():
                    continue
                if not line.strip():
                    continue
                word = cells[0].strip().upper()
                if len(cells) != 2 or len(word) != 3 or any(letter not in BASE_LETTERS for letter in word):
                    raise ToolError(f"{path}: line {number}: expected a trinucleotide and its count")
                try:
                    value = int(cells[1])
                except ValueError:
                    raise ToolError(f"{path}: line {number}: the count '{cells[1].strip()}' is not a whole "
                                    "number") from None
                if value < 0:
                    raise ToolError(f"{path}: line {number}: the count {value} is negative")
                folded = word if word[1] in "CT" else _reverse_complement(word)
                if word in seen:
                    raise ToolError(f"{path}: line {number}: trinucleotide {word} appears twice")
                seen.add(word)
                counts[folded] += value
    except UnicodeDecodeError:
        raise ToolError(f"{path}: not UTF-8 text") from None
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    missing = [word for word in TRINUCLEOTIDES if word not in seen and _reverse_complement(word) not in seen]
    if not missing and any(word[1] in "AG" for word in seen):
        # A table of both strands must have both strands of every trinucleotide.
        missing = [other for word in TRINUCLEOTIDES for other in (word, _reverse_complement(word)) if other not in seen]
    if missing:
        raise ToolError(f"{path}: no count for trinucleotide {missing[0]}")
    if not any(counts.values()):
        raise ToolError(f"{path}: every count is 0")
    return counts

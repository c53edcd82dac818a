"""Genes and replication regions from the files users have, and the strand each variant falls on.

Genes come from a GTF or GFF3 file (its `gene` lines, or its `transcript` lines when it has no gene
line; plain or gzip) or from a BED6 file (strand in column 6). Replication regions come from a BED
file whose name column (4) is `left` or `right`, the direction of the replication fork. Chromosome
names are matched to the reference's files as variants are (`chr1` and `1`, `MT`, `M` and `chrM`);
features on chromosomes the reference lacks are counted and left out. A line that cannot be read
is one ToolError naming the file and the line.

The strand of a variant follows MutationalPatterns' `mut_strand`:

- transcription: the genes of each strand are merged where they overlap; a variant in genes of one
  strand is U (untranscribed) when its pyrimidine reference base (C or T, the base of its label)
  lies on the gene's strand, T (transcribed) when it lies on the other; in genes of both strands
  it is B, outside every gene N;
- replication: a variant in exactly one region takes the region's direction when its reference
  base as read is C or T, and the other direction when it is A or G; in several regions it is B,
  in none N.
"""

from __future__ import annotations

import os
import queue
import threading
import zlib
from collections.abc import Callable, Collection, Iterable, Iterator
from typing import BinaryIO
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import _engine
from .errors import ToolError

if TYPE_CHECKING:
    from .engine import Annotation
    from .summary import RunSummary

# The strand states of a variant, as codes and as the rows' prefixes show them.
TRANSCRIPTION_STATES = ("T", "U", "B", "N")
REPLICATION_STATES = ("L", "R", "B", "N")
BOTH, NEITHER = 2, 3

# Feature types of a GTF or GFF3 file taken as genes (Ensembl's GFF3 types non-coding genes and
# pseudogenes so); `transcript` (and GFF3's mRNA) lines serve when a file has none of them.
GENE_TYPES = frozenset({"gene", "ncRNA_gene", "pseudogene"})
TRANSCRIPT_TYPES = frozenset({"transcript", "mRNA"})
GENE_TYPES_BYTES = frozenset(kind.encode() for kind in GENE_TYPES)
DIRECTIONS = ("left", "right")

# Bytes read per step from a plain file, and from a gzip file (each inflating to a dozen or so times as many).
CHUNK = 1 << 24
GZIP_CHUNK = 1 << 20

GZIP_MAGIC = b"\x1f\x8b"


def chromosome_candidates(chromosome: str) -> list[str]:
    """The names a chromosome's file may have, in the order the engine tries them."""
    names = [chromosome]

    def add(name: str) -> None:
        if name not in names:
            names.append(name)

    prefixed = chromosome.startswith("chr")
    bare = chromosome[3:] if prefixed else chromosome
    if bare:
        add(bare if prefixed else "chr" + chromosome)
    if bare in ("M", "MT"):
        for name in ("MT", "M", "chrM", "chrMT"):
            add(name)
    return names


def reference_chromosomes(root: str) -> set[str]:
    """The chromosome names of every build folder of a reference directory (files NAME.txt)."""
    names: set[str] = set()
    try:
        builds = [entry.path for entry in os.scandir(root) if entry.is_dir()]
        for build in builds:
            names.update(entry.name[:-4] for entry in os.scandir(build)
                         if entry.name.endswith(".txt") and entry.is_file())
    except OSError as error:
        raise ToolError(f"{root}: cannot read: {error.strerror or error}") from None
    return names


@dataclass
class Intervals:
    """Intervals per chromosome of the reference, 1-based and closed, sorted by start.

    `values` is the strand (+1, -1) of a gene, or the direction (0 left, 1 right) of a region.
    """

    path: str
    kind: str  # "genes" or "replication"
    starts: dict[str, npt.NDArray[np.int64]] = field(default_factory=dict)
    ends: dict[str, npt.NDArray[np.int64]] = field(default_factory=dict)
    values: dict[str, npt.NDArray[np.int8]] = field(default_factory=dict)
    missing: dict[str, int] = field(default_factory=dict)  # chromosome as read -> features left out
    features: int = 0  # features kept
    renamed: dict[str, str] = field(default_factory=dict)  # chromosome as read -> the reference's name

    def note(self) -> str | None:
        """What the summary says of features left out, or None."""
        if not self.missing:
            return None
        count = sum(self.missing.values())
        shown = ", ".join(sorted(self.missing)[:3]) + (" and more" if len(self.missing) > 3 else "")
        noun = "gene" if self.kind == "genes" else "region"
        return (f"{count:,} {noun}{'' if count == 1 else 's'} of {os.path.basename(self.path)} on chromosomes "
                f"the reference lacks ({shown}) left out")


# ------------------------------------------------------------------------------------------------
# Reading lines

def _inflated(raw: BinaryIO) -> Iterator[bytes]:
    """The decompressed bytes of a gzip file of one or more members; EOFError after every byte it
    held when the file stops inside a member."""
    member, fed = zlib.decompressobj(wbits=31), False
    while block := raw.read(GZIP_CHUNK):
        while block:
            yield member.decompress(block)
            fed = True
            block = member.unused_data
            if member.eof:
                member, fed = zlib.decompressobj(wbits=31), False
    if fed:
        raise EOFError("the file ends inside a gzip member")


def _blocks(raw: BinaryIO) -> Iterator[bytes]:
    """The bytes of a plain file, or the decompressed bytes of a gzip file: inflated in a thread of
    its own (zlib lets go of the interpreter), so that the lines are looked at meanwhile."""
    compressed = raw.read(2) == GZIP_MAGIC
    raw.seek(0)
    if not compressed:
        while block := raw.read(CHUNK):
            yield block
        return
    blocks: queue.Queue[bytes | BaseException | None] = queue.Queue(maxsize=4)
    stop = threading.Event()

    def inflate() -> None:
        try:
            for block in _inflated(raw):
                while not stop.is_set():
                    try:
                        blocks.put(block, timeout=0.05)
                        break
                    except queue.Full:
                        continue
                if stop.is_set():
                    return
            blocks.put(None)
        except BaseException as error:  # handed to the reader, which raises it
            blocks.put(error)

    thread = threading.Thread(target=inflate, name="inflate genes", daemon=True)
    thread.start()
    try:
        while (item := blocks.get()) is not None:
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
        thread.join()


def _lines(path: str) -> Iterator[tuple[int, bytes]]:
    """(offset of the chunk's first byte, chunk of whole lines) of a plain or gzip file, offsets
    counted in its decompressed bytes. Lines are not counted here: an error counts them
    (`_line_at`), so that reading a large GTF costs no more than looking for its gene lines."""
    offset, rest = 0, b""
    try:
        with open(path, "rb") as raw:
            blocks = _blocks(raw)
            while True:
                try:
                    block = next(blocks, None)
                except (EOFError, zlib.error) as error:
                    line = _line_at(path, offset + len(rest))
                    raise ToolError(f"{path}: line {line:,}: the gzip stream is cut short or damaged "
                                    f"({error})") from None
                if block is None:
                    break
                block = rest + block
                cut = block.rfind(b"\n") + 1
                if cut:
                    yield offset, block[:cut]
                    offset += cut
                rest = block[cut:]
            if rest:
                yield offset, rest + b"\n"
    except OSError as error:
        raise ToolError(f"{path}: cannot read: {error.strerror or error}") from None


def _line_at(path: str, offset: int) -> int:
    """The number of the line that holds decompressed byte `offset` of a file (read again)."""
    newlines, seen = 0, 0
    try:
        with open(path, "rb") as raw:
            for block in _blocks(raw):
                newlines += block.count(b"\n", 0, max(0, offset - seen))
                seen += len(block)
                if seen >= offset:
                    break
    except (OSError, EOFError, zlib.error):
        pass
    return newlines + 1


def _text(path: str, number: int, line: bytes) -> str:
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{path}: line {number:,} is not valid UTF-8") from None


def _whole(path: str, number: int, text: str, what: str) -> int:
    if not text.isdigit() or not text.isascii():
        raise ToolError(f"{path}: line {number:,}: {what} '{text}' is not a whole number")
    return int(text)


def _is_gff(path: str) -> bool:
    """Whether a file is GTF or GFF3 (else BED), from its name or its first line that is not a comment."""
    name = path.lower().removesuffix(".gz")
    if name.endswith((".gtf", ".gff", ".gff3")):
        return True
    if name.endswith(".bed"):
        return False
    for _, chunk in _lines(path):
        for line in chunk.split(b"\n"):
            if line.startswith(b"##gff-version"):
                return True
            if not line.strip() or line.startswith((b"#", b"track", b"browser")):
                continue
            columns = line.rstrip(b"\r").split(b"\t")
            return len(columns) >= 9 and columns[3].isdigit() and columns[4].isdigit()
    return False


# Bytes that every gene and transcript line of a GTF or GFF3 file holds: a line is split only
# where one is found (the type is column 3, and no other column but the source may hold a tab).
GENE_MARK = b"gene\t"
TRANSCRIPT_MARKS = (b"\ttranscript\t", b"\tmRNA\t")


def _marked(chunk: bytes, marks: tuple[bytes, ...]) -> list[int]:
    """The start of every line of `chunk` that holds one of `marks`, in order, once each."""
    starts: set[int] = set()
    for mark in marks:
        at = chunk.find(mark)
        while at >= 0:
            starts.add(chunk.rfind(b"\n", 0, at) + 1)
            at = chunk.find(mark, chunk.find(b"\n", at) + 1 or len(chunk))
    return sorted(starts)


def _feature_rows(path: str, chunks: Iterable[tuple[int, bytes]]) -> Iterator[tuple[int, str, str, int, int, str,
                                                                                  str]]:
    """(offset, chromosome, type, start, end, strand, "") of the gene lines of a GTF/GFF3, and of its
    transcript lines until a gene line is met (they serve a file that has none), from the chunks
    of `_lines`; `offset` is the line's first byte, which `_line_at` turns into its number."""
    genes_met = False
    for first, chunk in chunks:
        for begin in _marked(chunk, (GENE_MARK,) if genes_met else (GENE_MARK, *TRANSCRIPT_MARKS)):
            line = chunk[begin:chunk.find(b"\n", begin)]
            if line.startswith(b"#"):
                continue
            fields = line.split(b"\t")
            kind = fields[2].decode("ascii", "replace") if len(fields) > 2 else ""
            if kind not in GENE_TYPES and (genes_met or kind not in TRANSCRIPT_TYPES):
                continue
            if len(fields) < 8:
                raise ToolError(f"{path}: line {_line_at(path, first + begin):,}: a GTF or GFF3 line has 9 "
                                f"tab-separated columns; this one has {len(fields)}")
            genes_met |= kind in GENE_TYPES
            try:
                chromosome, start, end, strand = (fields[0].decode(), fields[3].decode(), fields[4].decode(),
                                                  fields[6].decode().rstrip("\r"))
            except UnicodeDecodeError:
                raise ToolError(f"{path}: line {_line_at(path, first + begin):,} is not valid UTF-8") from None
            if not (start.isdigit() and end.isdigit() and start.isascii() and end.isascii()):
                what, text = ("start", start) if not (start.isdigit() and start.isascii()) else ("end", end)
                raise ToolError(f"{path}: line {_line_at(path, first + begin):,}: {what} '{text}' is not a whole "
                                "number")
            yield first + begin, chromosome, kind, int(start), int(end), strand, ""


def _bed_rows(path: str, columns: int) -> Iterator[tuple[int, str, str, int, int, str, str]]:
    """(line, chromosome, "", start + 1, end, strand, name) of every line of a BED file: 1-based, closed."""
    what = "BED6" if columns == 6 else "replication BED"
    layout = ("chromosome, start, end, name, score, strand" if columns == 6 else "chromosome, start, end, name")
    number = 0
    for _, chunk in _lines(path):
        for line in chunk.split(b"\n")[:-1]:
            number += 1
            if not line.strip() or line.startswith((b"#", b"track", b"browser")):
                continue
            fields = _text(path, number, line).rstrip("\r").split("\t")
            if len(fields) < columns:
                raise ToolError(f"{path}: line {number:,}: a {what} line has {columns} tab-separated columns "
                                f"({layout}); this one has {len(fields)}")
            start = _whole(path, number, fields[1], "start")
            end = _whole(path, number, fields[2], "end")
            yield number, fields[0], "", start + 1, end, fields[5] if columns == 6 else "", fields[3]


# ------------------------------------------------------------------------------------------------
# Gathering

class _Gatherer:
    """Collects features per reference chromosome, matching names as the engine does."""

    def __init__(self, path: str, kind: str, reference: Collection[str],
                 locate: Callable[[int], int] | None = None) -> None:
        self.intervals = Intervals(path, kind)
        self.locate = locate or (lambda number: number)  # a row's line number from what the rows give
        self._reference = reference
        self._names: dict[str, str | None] = {}
        self._rows: dict[str, tuple[list[int], list[int], list[int]]] = {}

    def _name(self, chromosome: str) -> str | None:
        """The reference's name of a chromosome as read, or None when the reference lacks it."""
        name = self._names.get(chromosome, "")
        if name == "":
            name = next((candidate for candidate in chromosome_candidates(chromosome)
                         if candidate in self._reference), None)
            self._names[chromosome] = name
            if name is not None and name != chromosome:
                self.intervals.renamed[chromosome] = name
        return name

    def add(self, number: int, chromosome: str, start: int, end: int, value: int) -> None:
        if end < start:
            path = self.intervals.path
            raise ToolError(f"{path}: line {self.locate(number):,}: the feature ends ({end:,}) before it starts "
                            f"({start:,})")
        name = self._name(chromosome)
        if name is None:
            self.intervals.missing[chromosome] = self.intervals.missing.get(chromosome, 0) + 1
            return
        starts, ends, values = self._rows.setdefault(name, ([], [], []))
        starts.append(start)
        ends.append(end)
        values.append(value)
        self.intervals.features += 1

    def add_columns(self, chromosomes: list[str], starts: npt.NDArray[np.int64], ends: npt.NDArray[np.int64],
                    values: npt.NDArray[np.int8]) -> None:
        """`add` of many sound features (ends not before starts) at once, in file order."""
        # Features of one reference chromosome keep their file order, whatever names they were read by.
        named = {chromosome: self._name(chromosome) for chromosome in dict.fromkeys(chromosomes)}
        for chromosome, name in named.items():
            if name is None:
                self.intervals.missing[chromosome] = self.intervals.missing.get(chromosome, 0) + \
                    chromosomes.count(chromosome)
        names = [named[chromosome] for chromosome in chromosomes]
        code_of = {name: code for code, name in enumerate(dict.fromkeys(names))}
        codes = np.array([code_of[name] for name in names], dtype=np.int64)
        for name, code in code_of.items():
            if name is None:
                continue
            rows = codes == code
            held = self._rows.setdefault(name, ([], [], []))
            held[0].extend(starts[rows].tolist())
            held[1].extend(ends[rows].tolist())
            held[2].extend(values[rows].tolist())
            self.intervals.features += int(rows.sum())

    def done(self) -> Intervals:
        for name, (starts, ends, values) in self._rows.items():
            start = np.asarray(starts, dtype=np.int64)
            order = np.argsort(start, kind="stable")
            self.intervals.starts[name] = start[order]
            self.intervals.ends[name] = np.asarray(ends, dtype=np.int64)[order]
            self.intervals.values[name] = np.asarray(values, dtype=np.int8)[order]
        return self.intervals


def _strand(gatherer: _Gatherer, number: int, text: str) -> int:
    if text == "+":
        return 1
    if text == "-":
        return -1
    raise ToolError(f"{gatherer.intervals.path}: line {gatherer.locate(number):,}: strand '{text}' is not + or -")


def _gff_genes(path: str, reference: Collection[str], chunks: Iterable[tuple[int, bytes]]) -> Intervals:
    """The genes of a GTF or GFF3 file, from chunks of its lines (see `_feature_rows`)."""
    gatherer = _Gatherer(path, "genes", reference, lambda offset: _line_at(path, offset))
    # Transcript lines are held back until it is known that the file has no gene line.
    transcripts: list[tuple[int, str, int, int, int]] = []
    genes = 0
    for number, chromosome, kind, start, end, strand, _ in _feature_rows(path, chunks):
        if kind in GENE_TYPES:
            gatherer.add(number, chromosome, start, end, _strand(gatherer, number, strand))
            genes += 1
        elif not genes:
            transcripts.append((number, chromosome, start, end, _strand(gatherer, number, strand)))
    if not genes:
        for row in transcripts:
            gatherer.add(*row)
    return gatherer.done()


def _whole_numbers(text: npt.NDArray[np.uint8], begins: npt.NDArray[np.int64],
                   ends: npt.NDArray[np.int64]) -> npt.NDArray[np.int64] | None:
    """The whole numbers written in text[begins[i]:ends[i]], or None when one is not 1 to 18 ASCII digits."""
    lengths = ends - begins
    if len(lengths) == 0 or int(np.min(lengths)) < 1 or int(np.max(lengths)) > 18:
        return None
    firsts = np.cumsum(lengths) - lengths
    at = np.repeat(begins - firsts, lengths) + np.arange(int(lengths.sum()))  # every digit's place in text
    digits = text[at].astype(np.int64) - ord("0")
    if bool(np.any((digits < 0) | (digits > 9))):
        return None
    numbers: npt.NDArray[np.int64] = np.add.reduceat(digits * 10 ** (np.repeat(ends, lengths) - 1 - at), firsts)
    return numbers


def _plain_genes(path: str, reference: Collection[str], marked: bytes) -> Intervals | None:
    """The genes of the lines the engine picked (see `read_genes`) when they are as most files' are
    (no comment, every line of 8 columns or more, UTF-8 chromosomes, starts and ends of 1 to 18
    digits, strands + or -, at least one gene line, no gene that ends before it starts), read by
    whole columns of bytes; None for any other lines, which `_gff_genes` then reads one by one."""
    text = np.frombuffer(marked, dtype=np.uint8)
    feeds = np.flatnonzero(text == ord("\n"))  # every picked line ends with one
    if len(feeds) == 0:
        return None
    begins = np.concatenate([np.zeros(1, dtype=np.int64), feeds[:-1] + 1])
    tabs = np.flatnonzero(text == ord("\t"))
    first_tab = np.searchsorted(tabs, begins)
    if int(np.min(np.searchsorted(tabs, feeds) - first_tab)) < 7 or bool(np.any(text[begins] == ord("#"))):
        return None
    cuts = tabs[first_tab[:, None] + np.arange(7)]  # per line, its first seven tabs: the columns' ends
    strands = text[cuts[:, 5] + 1]
    if bool(np.any(cuts[:, 6] - cuts[:, 5] != 2)) or bool(np.any((strands != ord("+")) & (strands != ord("-")))):
        return None
    gene = np.fromiter((marked[start:end] in GENE_TYPES_BYTES for start, end in
                        zip((cuts[:, 1] + 1).tolist(), cuts[:, 2].tolist())), dtype=bool, count=len(begins))
    if not gene.any():
        return None
    starts = _whole_numbers(text, cuts[:, 2] + 1, cuts[:, 3])
    ends = _whole_numbers(text, cuts[:, 3] + 1, cuts[:, 4])
    if starts is None or ends is None:
        return None
    starts, ends = starts[gene], ends[gene]
    if bool(np.any(ends < starts)):
        return None
    written = [marked[start:end] for start, end in zip(begins[gene].tolist(), cuts[gene, 0].tolist())]
    try:
        names = {name: name.decode() for name in dict.fromkeys(written)}
    except UnicodeDecodeError:
        return None
    values = np.where(strands[gene] == ord("+"), 1, -1).astype(np.int8)
    gatherer = _Gatherer(path, "genes", reference)
    gatherer.add_columns([names[name] for name in written], starts, ends, values)
    return gatherer.done()


def read_genes(path: str, reference: Collection[str]) -> Intervals:
    """The genes of a GTF, GFF3 or BED6 file on the chromosomes named in `reference`."""
    gff = _is_gff(path)
    if gff:
        # The engine picks out the lines that may be genes, and those that may be transcripts before
        # the first gene line (inflating a gzip file with libdeflate, several times faster than
        # zlib); they are read as the whole file would be. Their offsets are not the file's: on any
        # fault the whole file is read again here, which names its line. A file the engine cannot
        # read or inflate is left to this reader.
        marked = _engine.marked_lines(path, (GENE_MARK,), TRANSCRIPT_MARKS,
                                      tuple(kind.encode() for kind in sorted(GENE_TYPES)))
        if marked is not None:
            try:
                return _plain_genes(path, reference, marked) or _gff_genes(path, reference, [(0, marked)])
            except ToolError:
                pass
        return _gff_genes(path, reference, _lines(path))
    gatherer = _Gatherer(path, "genes", reference)
    for number, chromosome, _, start, end, strand, _ in _bed_rows(path, 6):
        gatherer.add(number, chromosome, start, end, _strand(gatherer, number, strand))
    return gatherer.done()


def read_replication(path: str, reference: Collection[str]) -> Intervals:
    """The replication regions of a BED file whose name column is `left` or `right`."""
    gatherer = _Gatherer(path, "replication", reference)
    for number, chromosome, _, start, end, _, name in _bed_rows(path, 4):
        if name not in DIRECTIONS:
            raise ToolError(f"{path}: line {number:,}: the name column holds '{name}', not left or right (the "
                            "direction of the replication fork)")
        gatherer.add(number, chromosome, start, end, DIRECTIONS.index(name))
    return gatherer.done()


# ------------------------------------------------------------------------------------------------
# The strand of variants

# Segment codes: a variant in a segment of code 0 or 1 has the state `code`, when its reference base
# is a pyrimidine (C or T), and `1 - code` otherwise; code 2 is B (genes on both strands, several
# regions). A gene on the + strand is code 1 (U for C or T), on the - strand code 0 (T for C or T);
# a left region is code 0 (L for C or T), a right one code 1 (R).
SEGMENT_BOTH = 2


def segments(intervals: Intervals, chromosome: str) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                                                             npt.NDArray[np.int8]]:
    """The chromosome cut into disjoint segments of one code (1-based, closed, sorted), where any
    feature lies: the state of a variant in each follows from its code and its reference base."""
    empty = (np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int8))
    if chromosome not in intervals.starts:
        return empty
    starts, ends, values = intervals.starts[chromosome], intervals.ends[chromosome], intervals.values[chromosome]
    breaks = np.unique(np.concatenate([starts, ends + 1]))

    def covering(chosen: npt.NDArray[np.bool_]) -> npt.NDArray[np.int64]:
        # Features that start at or before each segment's start, less those that ended before it.
        opened = np.searchsorted(np.sort(starts[chosen]), breaks, side="right")
        closed = np.searchsorted(np.sort(ends[chosen] + 1), breaks, side="right")
        result: npt.NDArray[np.int64] = (opened - closed).astype(np.int64)
        return result

    if intervals.kind == "genes":
        plus, minus = covering(values > 0), covering(values < 0)
        codes = np.where((plus > 0) & (minus > 0), SEGMENT_BOTH, np.where(plus > 0, 1, 0))
        held = (plus > 0) | (minus > 0)
    else:
        every, right = covering(np.ones(len(values), dtype=bool)), covering(values == 1)
        codes = np.where(every > 1, SEGMENT_BOTH, np.where(right > 0, 1, 0))
        held = every > 0
    # Neighbouring segments of one code are one.
    held = held[:-1]
    codes = codes[:-1]
    first = held & np.concatenate([[True], ~held[:-1] | (codes[1:] != codes[:-1])])
    last = held & np.concatenate([~held[1:] | (codes[1:] != codes[:-1]), [True]])
    if not first.any():
        return empty
    return breaks[:-1][first], breaks[1:][last] - 1, codes[first].astype(np.int8)


PYRIMIDINES = frozenset("CTct")


def strand_states(intervals: Intervals, chromosome: str, positions: npt.NDArray[np.int64],
                  pyrimidine: npt.NDArray[np.bool_]) -> npt.NDArray[np.int8]:
    """The state of each variant (0 T or L, 1 U or R, 2 B, 3 N) on a chromosome (the reference's
    name), from its position and whether its reference base is a pyrimidine (C or T)."""
    positions = np.asarray(positions, dtype=np.int64)
    starts, ends, codes = segments(intervals, chromosome)
    states = np.full(len(positions), NEITHER, dtype=np.int8)
    if len(starts) == 0:
        return states
    index = np.searchsorted(starts, positions, side="right") - 1
    inside = (index >= 0) & (ends[np.maximum(index, 0)] >= positions)
    code = codes[index[inside]]
    states[inside] = np.where(code == SEGMENT_BOTH, BOTH, np.where(pyrimidine[inside], code, 1 - code))
    return states


# ------------------------------------------------------------------------------------------------
# A stranded catalogue

@dataclass(frozen=True)
class Stranding:
    """What a stranded catalogue counts: the strand of genes or of replication regions, and whether
    its rows include the B and N states (`all_states`) or only T and U (L and R)."""

    intervals: Intervals
    all_states: bool = False

    @property
    def states(self) -> tuple[str, ...]:
        every = TRANSCRIPTION_STATES if self.intervals.kind == "genes" else REPLICATION_STATES
        return every if self.all_states else every[:2]

    def classes(self, classes: list[str]) -> list[str]:
        """The stranded rows of `classes`: each class's states in turn (T:A[C>A]A, U:A[C>A]A, ...)."""
        return [f"{state}:{label}" for label in classes for state in self.states]

    def argument(self) -> tuple[int, dict[str, tuple[bytes, bytes, bytes]]]:
        """The engine's `strand` argument: rows per class, and per chromosome its segments, 0-based
        and half-open, as the bytes of uint64, uint64 and uint8 arrays."""
        chromosomes = {}
        for name in self.intervals.starts:
            starts, ends, codes = segments(self.intervals, name)
            chromosomes[name] = ((starts - 1).astype("<u8").tobytes(), ends.astype("<u8").tobytes(),
                                 codes.astype(np.uint8).tobytes())
        return len(self.states), chromosomes

    def notes(self, summary: RunSummary) -> list[str]:
        """What the summary line says of the variants outside the rows, and of features left out."""
        return self.counted_notes(summary.statistic("strand_both"), summary.statistic("strand_none"))

    def counted_notes(self, both: int, none: int) -> list[str]:
        """The notes of `notes`, from the counts of variants in B and N."""
        if self.intervals.kind == "genes":
            text = f"{none:,} outside genes, {both:,} in genes on both strands"
        else:
            text = f"{none:,} outside replication regions, {both:,} in several regions"
        if not self.all_states:
            text += " (not in the catalogue's rows; --strand-all adds B and N rows)"
        return [text, *filter(None, [self.intervals.note()])]


def annotation_states(annotation: Annotation, intervals: Intervals) -> npt.NDArray[np.int8]:
    """The strand state (0 T or L, 1 U or R, 2 B, 3 N) of every row of an annotation, from its
    chromosome (as the engine matched it to the reference), position and reference allele."""
    renamed = {chromosome: name[:-4] for _, chromosome, name, _ in annotation.summary.mappings}
    pyrimidine_texts = np.array([text.upper() in ("C", "T") for text in annotation.references], dtype=bool)
    pyrimidine = pyrimidine_texts[annotation.reference_codes] if len(annotation) else np.zeros(0, dtype=bool)
    states = np.full(len(annotation), NEITHER, dtype=np.int8)
    order = np.argsort(annotation.chromosome_codes, kind="stable")
    bounds = np.searchsorted(annotation.chromosome_codes[order], np.arange(len(annotation.chromosomes) + 1))
    for code, chromosome in enumerate(annotation.chromosomes):
        rows = order[bounds[code]:bounds[code + 1]]
        if len(rows):
            states[rows] = strand_states(intervals, renamed.get(chromosome, chromosome), annotation.positions[rows],
                                         pyrimidine[rows])
    return states

"""Looks at the head of each variant file and plans how the engine reads it.

Three formats are read: VCF 4.x, MAF and the project's tab-separated text layout, each plain,
gzip- or bgzip-compressed. The format comes from the content (the first line of a VCF is
`##fileformat=VCF...`; the first line of a MAF that is not a `#` comment names its columns; the
text layout has lines of at least 10 tab-separated columns with a whole number in column 6), unless
`--input-format` says it. Compression comes from the first bytes, never from the name.

For a VCF the plan says which sample each kept record belongs to:

- no sample column, or one: every kept record counts for that file's one key, and GT is not read;
- two sample columns are a tumour/normal pair: every kept record counts for the tumour, found from
  a `##tumor_sample=` line (Mutect2), from columns named TUMOR and NORMAL (Strelka, VarScan,
  SomaticSniper), or from `--sample NAME`, which also overrides what the header says;
- more than two, or two with `--samples`: a multi-sample call set, where a record counts for each
  sample whose GT carries its ALT; `--samples A,B` keeps those (each must be a column of the file).

The key of a VCF's records is its sample name, unless a name is generic (TUMOR, NORMAL, SAMPLE, or
a file without sample columns) or two files give the same name: then every VCF of the run is keyed
by its file name without extensions (`file::sample` for the samples of a multi-sample call set), so
that distinct tumours are never merged by accident. `--key sample|file` makes the choice instead.

The genome build of a VCF comes from `--build` or from the header (`##reference=`, then
`##contig=<...,assembly=...>`) through BUILD_ALIASES; a MAF names it per row in NCBI_Build; the
text layout in column 3 of each line.
"""

from __future__ import annotations

import functools
import gzip
import io
import itertools
import os
import re
import stat
import zlib
from collections import Counter
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field, replace

from . import _engine
from .errors import ToolError, advice_error, describe_os_error
from .machine import look_up_threads

FORMATS = ("vcf", "maf", "text")
COMPRESSIONS = ("plain", "gzip", "bgzip")

BUILD_ALIASES: dict[str, str] = {
    "hg19": "GRCh37",
    "grch37": "GRCh37",
    "b37": "GRCh37",
    "hs37": "GRCh37",
    "hs37d5": "GRCh37",
    "37": "GRCh37",
    "v37": "GRCh37",  # human_g1k_v37.fasta of the 1000 Genomes Project
    "assembly19": "GRCh37",  # the Broad's Homo_sapiens_assembly19.fasta, which is b37
    "grch37lite": "GRCh37",
    "hg38": "GRCh38",
    "grch38": "GRCh38",
    "hs38": "GRCh38",
    "hs38dh": "GRCh38",
    "38": "GRCh38",
    "assembly38": "GRCh38",  # Homo_sapiens_assembly38.fasta
}

# The build source of a file that names none, read on the one build of its reference.
ONLY_BUILD = "the reference's only build"

# Default FILTER names kept from a VCF, as `bcftools view -f PASS,.` keeps them.
DEFAULT_FILTERS = ("PASS", ".")

# Sample names that say nothing about which tumour a file holds.
GENERIC_SAMPLE_NAMES = frozenset({"TUMOR", "TUMOUR", "NORMAL", "SAMPLE", ""})

# MAF columns in FilePlan.maf_columns order. Those of MAF_REQUIRED must be present, and NCBI_Build
# unless --build is given; Tumor_Seq_Allele1 is only read where Allele2 equals the reference.
MAF_COLUMNS = ("Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
               "Tumor_Sample_Barcode", "Variant_Type", "NCBI_Build")
MAF_REQUIRED = ("Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele2", "Tumor_Sample_Barcode",
                "Variant_Type")
MAF_BUILD_COLUMN = MAF_COLUMNS.index("NCBI_Build")

# Extensions file_stem removes, as many as the name ends with.
STEM_EXTENSIONS = (".vcf", ".maf", ".tsv", ".txt", ".gz", ".bgz", ".bgzf", ".gzip", ".csv", ".tab", ".bcf")

# The head is read in steps until it holds what detection and the header need: the VCF's #CHROM
# line, or HEAD_LINES lines that are not '#' comments, or the whole file. The first step is small,
# as most headers are (inflating a whole 64 KiB bgzip block for a header of a kilobyte was most of
# the planning of a cohort of small files); each step doubles up to HEAD_STEP.
HEAD_FIRST_STEP = 4 * 1024
HEAD_STEP = 64 * 1024
HEAD_LINES = 20
# A head whose non-comment part grows beyond this without HEAD_LINES lines is not a variant file
# of any of the formats (a binary file without line feeds). Comment headers have no limit: a
# #CHROM line of a large call set takes megabytes, and some pipelines write huge ## lines.
HEAD_DATA_LIMIT = 1024 * 1024

# The first steps of the heads of this many files are read ahead at a time, on a few threads of the
# engine: one file after another, their system calls were most of the planning of a cohort of
# small files (29 of 40 ms for 5,000 files).
HEADS_AHEAD = 512

# Shown of a first line that is in none of the formats.
SHOWN_LINE = 60

UTF8_BOM = b"\xef\xbb\xbf"
GZIP_MAGIC = b"\x1f\x8b"
# Compressions that are recognised only to say that they are not read.
OTHER_COMPRESSIONS = ((b"BZh", "bzip2"), (b"\xfd7zXZ\x00", "xz"), (b"\x28\xb5\x2f\xfd", "zstd"))
# The first bytes of every file that is not plain text, for one test of the common case.
_NOT_PLAIN = (GZIP_MAGIC, *(magic for magic, _ in OTHER_COMPRESSIONS))

_TEXT_POSITION = re.compile(rb"\+?[0-9]+")
_DATA_LINE = re.compile(rb"^[^#\r\n][^\n]*", re.MULTILINE)
# Searched in a text that starts with a line feed, so that each pattern starts with a literal
# (which the regular expression engine finds at the speed of a byte search).
_CONTIG_ASSEMBLY = re.compile(rb"\n##contig=<[^\n]*?[<,]assembly=(\"[^\"\n]*\"|[^,>\r\n]*)")
_DATA_LINE_START = re.compile(rb"\n[^#\r\n]")
# An empty line; the expression's search takes a third of the time of `in` on a head of short lines.
_EMPTY_LINE = re.compile(rb"\n\n")
_BUILD_TOKEN = re.compile(r"[^0-9a-z]+")
_REFERENCE_EXTENSIONS = (".gz", ".bgz", ".fa", ".fasta", ".fna", ".fas", ".2bit", ".fai", ".dict", ".txt")


@dataclass(frozen=True)
class InputOptions:
    input_format: str | None = None  # "vcf" | "maf" | "text" | None (detect)
    build: str | None = None  # --build
    all_filters: bool = False
    filters: tuple[str, ...] = ()  # --filter NAME...; empty: DEFAULT_FILTERS
    sample: str | None = None  # --sample NAME (tumour of a pair)
    samples: tuple[str, ...] = ()  # --samples A,B
    key: str | None = None  # "sample" | "file" | None (automatic)


@dataclass(frozen=True)
class FilePlan:
    path: str  # as given; "-" is standard input
    format: str  # "vcf" | "maf" | "text"
    compression: str  # "plain" | "gzip" | "bgzip"
    # The reference build directory for every record, or None: the text layout's column 3 of each
    # line, a MAF's NCBI_Build of each row through BUILD_ALIASES.
    build: str | None
    build_source: str
    # VCF: one key per entry of sample_columns, or exactly one key when sample_columns is empty.
    keys: tuple[str, ...]
    # VCF: 0-based columns (9 = first sample) whose GT decides; empty: every kept record counts
    # for keys[0].
    sample_columns: tuple[int, ...]
    key_source: str
    filters: tuple[str, ...] | None  # VCF: FILTER names kept; None: every record
    # MAF: 0-based columns of MAF_COLUMNS, -1 for an absent one.
    maf_columns: tuple[int, ...] = ()
    header_line: str | None = None  # MAF: the column header line, without line end or byte-order mark
    # MAF: (lower-case NCBI_Build value, build) for the values of the file's first rows that name a
    # build only through resolve_build ('GRCh38.p14'); the engine matches rows by BUILD_ALIASES and these.
    build_spellings: tuple[tuple[str, str], ...] = ()
    prefix: bytes = b""  # standard input or `stream`: the raw bytes already read from it
    # A file given by name that is not a regular file (a pipe of <(...), a FIFO, a device): kept
    # open from the head's read, so that the run reads on from there, as from standard input.
    stream: io.FileIO | None = field(default=None, compare=False, repr=False)
    # bgzip: the file does not end with the end-of-file block (so it may be truncated)
    bgzf_end_missing: bool = False
    # A regular file: (device, inode, size, modification and status-change times in ns) when its
    # head was read, which the end of the run compares with (engine.FileState).
    state: tuple[int, int, int, int, int] | None = field(default=None, compare=False, repr=False)


@dataclass(frozen=True)
class InputPlan:
    files: tuple[FilePlan, ...]
    notes: tuple[str, ...]


def file_stem(path: str) -> str:
    """The file name without its extensions: 'a/P1.somatic.vcf.gz' -> 'P1.somatic'; '-' -> 'stdin'."""
    if path == "-":
        return "stdin"
    name = os.path.basename(path.rstrip("/")) or path
    while True:
        lowered = name.lower()
        extension = next((end for end in STEM_EXTENSIONS if lowered.endswith(end) and len(name) > len(end)), None)
        if extension is None:
            return name
        name = name[:-len(extension)]


def resolve_build(text: str) -> str | None:
    """The build a header or column value names through BUILD_ALIASES, or None.

    The value may be a build name in any case ('hg19', 'GRCh38.p14'), or a path or URL of a FASTA
    file, known by its base name: 'file:///refs/Homo_sapiens_assembly38.fasta', 'hs37d5.fa.gz',
    'GCA_000001405.15_GRCh38_no_alt_analysis_set.fna'. A name whose words point at two builds
    gives None.
    """
    value = text.strip().strip("\"'<>").strip()
    direct = BUILD_ALIASES.get(value.lower())
    if direct is not None:
        return direct
    name = value.replace("\\", "/").rstrip("/").rsplit("/", 1)[-1].lower()
    while True:
        extension = next((end for end in _REFERENCE_EXTENSIONS if name.endswith(end) and len(name) > len(end)), None)
        if extension is None:
            break
        name = name[:-len(extension)]
    direct = BUILD_ALIASES.get(name)
    if direct is not None:
        return direct
    found = {BUILD_ALIASES[word] for word in _BUILD_TOKEN.split(name) if word in BUILD_ALIASES}
    return found.pop() if len(found) == 1 else None


# The empty block that ends every file bgzip writes; a file without it was most likely cut short.
BGZF_EOF_BLOCK = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
BGZF_END_MISSING = "does not end with bgzip's end-of-file block: it may be cut short (an interrupted copy?)"


def compression_of(first_bytes: bytes) -> str:
    """'gzip', 'bgzip' (a gzip member whose extra field holds the BGZF subfield BC) or 'plain'."""
    if not first_bytes.startswith(GZIP_MAGIC):
        return "plain"
    flags = first_bytes[3] if len(first_bytes) > 3 else 0
    if not flags & 0x04 or len(first_bytes) < 12:
        return "gzip"
    extra_length = int.from_bytes(first_bytes[10:12], "little")
    extra = first_bytes[12:12 + extra_length]
    while len(extra) >= 4:
        size = int.from_bytes(extra[2:4], "little")
        if extra[:2] == b"BC" and size == 2:
            return "bgzip"
        extra = extra[4 + size:]
    return "gzip"


def _without_bom(head: bytes) -> bytes:
    return head[len(UTF8_BOM):] if head.startswith(UTF8_BOM) else head


def _first_line(head: bytes) -> bytes:
    return _without_bom(head).split(b"\n", 1)[0].removesuffix(b"\r")


def _line_starting(data: bytes, prefix: bytes) -> int:
    """Where the first line that starts with `prefix` starts, or -1."""
    if data.startswith(prefix):
        return 0
    found = data.find(b"\n" + prefix)
    return found + 1 if found >= 0 else -1


def _each_data_line(head: bytes) -> Iterator[bytes]:
    """The lines of a head that are neither '#' comments nor blank, without line ends, as they are
    wanted (detection mostly decides on the first). The last one may be cut short by the end of
    the head."""
    for found in _DATA_LINE.finditer(_without_bom(head)):
        line = found.group().removesuffix(b"\r")
        if line.strip():
            yield line


def _data_lines(head: bytes, limit: int | None = None) -> list[bytes]:
    """The first `limit` lines of `_each_data_line`."""
    return list(itertools.islice(_each_data_line(head), limit))


def _is_maf_header(line: bytes) -> bool:
    lowered = line.lower()
    if lowered.startswith(b"hugo_symbol\t"):
        return True
    if b"start_position" not in lowered or b"chromosome" not in lowered:  # as for most lines, at once
        return False
    return {b"chromosome", b"start_position"} <= {name.strip() for name in lowered.split(b"\t")}


def _is_text_record(line: bytes) -> bool:
    """Ten or more tab-separated columns with a position, or with a variant type of the layout (so a
    file whose positions are broken is read as the layout, and its lines are named)."""
    columns = line.split(b"\t", 10)
    return len(columns) >= 10 and (_TEXT_POSITION.fullmatch(columns[6]) is not None
                                   or columns[4] in (b"SNP", b"SNV"))


def detect(head: bytes) -> str | None:
    """The format of the (decompressed) head of a variant file: 'vcf', 'maf', 'text' or None."""
    text = _without_bom(head)
    if text.startswith(b"##fileformat=VCF"):
        return "vcf"
    # Most heads start with their first data line: it is cut out directly (the lines after it are
    # wanted only when it is no record of the text layout).
    first: bytes | None = None
    if text[:1] not in (b"", b"#", b"\r", b"\n"):
        end = text.find(b"\n")
        first = (text if end < 0 else text[:end]).removesuffix(b"\r")
    data = None
    if first is None or not first.strip():
        data = itertools.islice(_each_data_line(head), HEAD_LINES)
        first = next(data, None)
    if first is not None and _is_maf_header(first):
        return "maf"
    if head.startswith(b"#CHROM\tPOS") or b"\n#CHROM\tPOS" in head:  # _line_starting(head, ...) >= 0
        return "vcf"
    if first is None:
        return None
    if _is_text_record(first):
        return "text"
    rest = data if data is not None else itertools.islice(_each_data_line(head), 1, HEAD_LINES)
    return "text" if any(_is_text_record(line) for line in rest) else None


def _display(path: str) -> str:
    return "standard input" if path == "-" else path


def _shorten(text: str, limit: int = SHOWN_LINE) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."


class _Source(io.RawIOBase):
    """A raw byte stream over a read function that can look at its first bytes before they are read.

    With `keep` set, every byte taken from the read function is kept in `taken` (standard input,
    whose bytes cannot be read twice).
    """

    def __init__(self, read: Callable[[int], bytes], keep: bool) -> None:
        super().__init__()
        self._read = read
        self._keep = keep
        self._pending = b""
        self.taken = bytearray()

    def _take(self, size: int) -> bytes:
        data = self._read(size)
        if self._keep:
            self.taken += data
        return data

    def unread(self, data: bytes) -> None:
        """Puts bytes read from the read function past this stream back before its next bytes."""
        self._pending = data + self._pending

    def peek_start(self, size: int) -> bytes:
        while len(self._pending) < size:
            data = self._take(size - len(self._pending))
            if not data:
                break
            self._pending += data
        return self._pending[:size]

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: memoryview) -> int:  # type: ignore[override]
        if self._pending:
            data, self._pending = self._pending[:len(buffer)], self._pending[len(buffer):]
        else:
            data = self._take(len(buffer))
        buffer[:len(data)] = data
        return len(data)


@dataclass
class _Head:
    compression: str
    data: bytes  # decompressed
    complete: bool  # the whole file is in `data`
    prefix: bytes  # standard input or a stream: the raw bytes read
    bgzf_end_missing: bool = False  # a bgzip file (not standard input) without its end-of-file block
    stream: io.FileIO | None = None  # a file given by name that cannot be read twice, left open
    state: tuple[int, int, int, int, int] | None = None  # a regular file's FilePlan.state


def _head_is_enough(head: bytes | bytearray, start: int, lines: int, added: int) -> tuple[bool, int, int]:
    """(enough, next line start, non-comment lines so far) after the complete lines from `start`,
    the last `added` bytes of `head` being new: only they are searched for a line end, so a long
    line costs time in proportion to its length."""
    end = head.rfind(b"\n", max(start, len(head) - added)) + 1
    if end > start:
        block = bytes(head[start:end])
        if b"#" not in block and b"\r" not in block and block[:1] != b"\n" and _EMPTY_LINE.search(block) is None:
            # No comment, blank or CR-led line (as in most heads of data): each line counts.
            lines += block.count(b"\n")
        elif _line_starting(block, b"#CHROM") >= 0:
            return True, end, lines
        else:
            # Lines of blanks count here too: they only make the head a little shorter.
            lines += len(_DATA_LINE_START.findall(b"\n" + block))
        start = end
        if lines >= HEAD_LINES:
            return True, start, lines
    tail_is_data = start < len(head) and head[start:start + 1] != b"#"
    return tail_is_data and len(head) - start > HEAD_DATA_LIMIT, start, lines


def _heads_ahead(paths: list[str]) -> Iterator[_engine.Head | int | None]:
    """For each path, in order, the engine's first step of its head (read_file_heads): its status
    and bytes for a regular file, the errno of the call that failed, or None for standard input and
    what is not a regular file (not opened: _read_head opens it as before)."""
    named = [path for path in paths if path != "-"]
    threads = look_up_threads()
    looks: list[_engine.Head | int | None] = []
    done = taken = 0
    for path in paths:
        if path == "-":
            yield None
            continue
        if taken == len(looks):
            looks = _engine.read_file_heads(named[done:done + HEADS_AHEAD], HEAD_FIRST_STEP, threads)
            done, taken = done + len(looks), 0
        yield looks[taken]
        taken += 1


def _head_ahead(path: str, ahead: _engine.Head | int) -> _Head | None:
    """The head of a regular file from its first step read ahead, or None where it takes more reads
    (_read_head then reads it anew, its state that of its own descriptor)."""
    if isinstance(ahead, int):
        # The open is the check (as paths.check_input_file words it).
        raise ToolError(describe_os_error(path, OSError(ahead, os.strerror(ahead), path)))
    device, inode, _, size, mtime_ns, ctime_ns, first, ended = ahead
    if first.startswith(_NOT_PLAIN) or first.startswith((b"BCF\x01", b"BCF\x02")):
        return None
    state = (device, inode, size, mtime_ns, ctime_ns)
    # As _read_head's plain text whose first step is enough, or whose next read finds its end.
    enough, _, _ = _head_is_enough(first, 0, 0, len(first))
    if enough or not first:
        return _Head("plain", first, not first, b"", False, None, state)
    if ended:
        return _Head("plain", first, True, b"", False, None, state)
    return None


def _read_head(path: str, ahead: _engine.Head | int | None = None) -> _Head:
    if ahead is not None:
        found = _head_ahead(path, ahead)
        if found is not None:
            return found
    name = _display(path)
    # A regular file is read through its descriptor alone, closed here; what is not one is kept
    # open in a FileIO for the run (a FileIO costs a look of its own, times a cohort's thousands of files).
    descriptor = -1
    opened: io.FileIO | None = None
    regular = False
    size = 0
    state = None
    if path == "-":
        source = _Source(lambda size: os.read(0, size), keep=True)
    else:
        try:  # one open, which is the check too (as paths.check_input_file words it)
            descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            status = os.fstat(descriptor)
        except OSError as error:
            if descriptor >= 0:
                os.close(descriptor)
            raise ToolError(describe_os_error(path, error)) from None
        if stat.S_ISDIR(status.st_mode):
            os.close(descriptor)
            raise ToolError(f"{path}: is a directory")
        regular, size = stat.S_ISREG(status.st_mode), status.st_size
        if regular:
            state = (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)
        else:
            # What is not a regular file is read once: its head is kept for the run, which reads
            # on from this descriptor.
            opened = io.FileIO(descriptor, "rb", closefd=True)
            source = _Source(opened.read, keep=True)
    finished = False
    try:
        # A regular file's first step is read whole at once: for the many small files of a cohort
        # it is often the whole file, and a plain one then needs no other read.
        first = os.read(descriptor, HEAD_FIRST_STEP) if regular else source.peek_start(64)
        if regular:
            if not first.startswith(_NOT_PLAIN) and not first.startswith((b"BCF\x01", b"BCF\x02")):
                # Plain text whose first step is enough (most of a cohort's small files): as below,
                # without the steps that would find nothing more to do.
                enough, start, lines = _head_is_enough(first, 0, 0, len(first))
                if enough or not first:
                    finished = True
                    return _Head("plain", first, not first, b"", False, None, state)
            source = _Source(functools.partial(os.read, descriptor), keep=False)
        for magic, kind in OTHER_COMPRESSIONS:
            if first.startswith(magic):
                raise ToolError(f"{name}: the file is compressed with {kind}; only plain, gzip and bgzip "
                                "files are read")
        compression = compression_of(first)
        end_missing = False
        if compression == "bgzip" and regular:
            end_missing = os.pread(descriptor, len(BGZF_EOF_BLOCK), max(size - len(BGZF_EOF_BLOCK), 0)) \
                != BGZF_EOF_BLOCK
        head = bytearray()
        start = lines = 0
        complete = False
        step = HEAD_FIRST_STEP
        if regular and compression == "plain":
            read: Callable[[int], bytes | None] = functools.partial(os.read, descriptor)
            head += first
            enough, start, lines = _head_is_enough(head, start, lines, len(first))
            complete = not first
            step = 2 * step
        else:
            if regular:
                source.unread(first)
            stream: io.RawIOBase | gzip.GzipFile = source if compression == "plain" else gzip.GzipFile(
                fileobj=source, mode="rb")
            read = stream.read
            enough = False
        while not (enough or complete):
            data = read(step)
            step = min(2 * step, HEAD_STEP)
            if not data:
                complete = True
                break
            head += data
            enough, start, lines = _head_is_enough(head, start, lines, len(data))
        finished = True
    except (gzip.BadGzipFile, zlib.error) as error:
        reason = str(error).split("while decompressing data: ")[-1]
        raise ToolError(f"{name}: the gzip data is damaged: {reason}") from None
    except EOFError:
        raise ToolError(f"{name}: the gzip data ends early: the file is cut short (an interrupted download or "
                        "copy?): download it again, or compress it again from the original") from None
    except OSError as error:
        raise ToolError(describe_os_error(name, error)) from None
    finally:
        if regular:
            os.close(descriptor)
        elif opened is not None and not finished:
            opened.close()
    kept = opened
    if bytes(head[:4]) in (b"BCF\x01", b"BCF\x02"):
        if kept is not None:
            kept.close()
        raise ToolError(f"{name}: a BCF file (binary VCF), which is not read; convert it: bcftools view -Oz -o "
                        "CALLS.vcf.gz CALLS.bcf")
    return _Head(compression, bytes(head), complete, bytes(source.taken), end_missing, kept, state)


@dataclass
class _VcfHeader:
    samples: list[str]
    tumor_sample: str | None
    reference: str | None
    assemblies: list[str]  # assembly= values of ##contig lines, in order, each once


def _meta_value(header: bytes, key: bytes) -> str | None:
    start = _line_starting(header, b"##" + key + b"=")
    if start < 0:
        return None
    line = header[start + len(key) + 3:].split(b"\n", 1)[0]
    return line.decode("utf-8", errors="replace").strip()


def _vcf_header(name: str, head: bytes) -> _VcfHeader:
    head = _without_bom(head)
    chrom = _line_starting(head, b"#CHROM")
    header = b"\n" + head[:max(chrom, 0)]
    region = header if chrom >= 0 else b"\n" + head
    stray = _DATA_LINE_START.search(region)
    if stray is not None:
        number = region.count(b"\n", 0, stray.start() + 1)
        raise ToolError(f"{name}: line {number} does not start with '#', and no #CHROM line came before it: a VCF "
                        "header is '##' lines, then the #CHROM line")
    if chrom < 0:
        raise ToolError(f"{name}: the VCF header has no #CHROM line")
    chrom_line = head[chrom:].split(b"\n", 1)[0].removesuffix(b"\r")
    columns = chrom_line.decode("utf-8", errors="replace").split("\t")
    if len(columns) < 8:
        raise ToolError(f"{name}: the #CHROM line has {len(columns)} tab-separated columns, "
                        "not the 8 of a VCF or more")
    samples = columns[9:]
    repeated = [sample for sample, count in Counter(samples).items() if count > 1]
    if repeated:
        raise ToolError(f"{name}: the #CHROM line names sample {repeated[0]!r} twice")
    found = dict.fromkeys(match.group(1) for match in _CONTIG_ASSEMBLY.finditer(header))
    assemblies = [text.decode("utf-8", errors="replace").strip('"').strip() for text in found]
    return _VcfHeader(samples, _meta_value(header, b"tumor_sample"), _meta_value(header, b"reference"),
                      [assembly for assembly in dict.fromkeys(assemblies) if assembly])


def _vcf_build(name: str, header: _VcfHeader, options: InputOptions,
               reference_builds: tuple[str, ...]) -> tuple[str, str]:
    """(build, where it came from) of a VCF; a header that names none takes the reference's build
    when the reference has only one."""
    if options.build is not None:
        return options.build, "--build"
    if header.reference is None and not header.assemblies and len(reference_builds) == 1:
        return reference_builds[0], ONLY_BUILD
    from_reference = resolve_build(header.reference) if header.reference is not None else None
    from_contigs = {assembly: resolve_build(assembly) for assembly in header.assemblies}
    contig_builds = {build for build in from_contigs.values() if build is not None}
    if from_reference is not None:
        others = contig_builds - {from_reference}
        if others:
            assembly = next(text for text, build in from_contigs.items() if build in others)
            raise advice_error(f"{name}: ##reference={_shorten(header.reference or '')} is {from_reference} but a "
                               f"##contig line says assembly={assembly}; {{build}}")
        return from_reference, f"header ##reference={_shorten(header.reference or '')}"
    if len(contig_builds) == 1:
        assembly = next(text for text, build in from_contigs.items() if build is not None)
        return contig_builds.pop(), f"header ##contig assembly={assembly}"
    if len(contig_builds) > 1:
        raise advice_error(f"{name}: the ##contig lines name assemblies of several builds "
                           f"({', '.join(header.assemblies[:3])}); {{build}}")
    if header.reference is not None:
        raise advice_error(f"{name}: ##reference={_shorten(header.reference)}: unknown genome build; {{build}}")
    if header.assemblies:
        raise advice_error(f"{name}: ##contig assembly={_shorten(header.assemblies[0])}: unknown genome build; "
                           "{build}")
    builds = f" and the reference has {len(reference_builds)} builds" if len(reference_builds) > 1 else ""
    raise advice_error(f"{name}: the header names no genome build (no ##reference= line nor ##contig "
                       f"assembly=){builds}; {{build}}")


@dataclass
class _VcfSamples:
    """Which sample columns of a VCF decide, before the run's key rule is applied."""

    names: list[str | None]  # one per key: the sample's name, None for a file without samples
    columns: tuple[int, ...]
    chosen: str  # how, for check and the summary
    call_set: bool  # a multi-sample call set, keyed file::sample when keyed by file


def _vcf_samples(name: str, header: _VcfHeader, options: InputOptions) -> _VcfSamples:
    samples = header.samples
    # A name the file does not have is refused whatever the number of columns, so a typo shows.
    named = [("--samples", sample) for sample in options.samples] + (
        [("--sample", options.sample)] if options.sample is not None else [])
    for option, sample in named:
        if sample not in samples:
            has = f"the file has {_listing(samples)}" if samples else "the file has no sample columns"
            raise ToolError(f"{name}: {option} {sample}: no such sample column ({has})")
    if not samples:
        return _VcfSamples([None], (), "no sample column", False)
    if len(samples) == 1:
        return _VcfSamples([samples[0]], (), f"the one sample column {samples[0]!r}", False)
    if options.samples:
        # In the order given: the catalogue's columns follow it.
        chosen = [samples.index(sample) for sample in dict.fromkeys(options.samples)]
        return _VcfSamples([samples[index] for index in chosen], tuple(9 + index for index in chosen),
                           f"{len(chosen)} of {len(samples)} sample columns by genotype (--samples)", True)
    if len(samples) > 2:
        if options.sample is not None:
            raise advice_error(f"{name}: the tumour of a tumour/normal pair is named, and the file has "
                               f"{len(samples)} sample columns; {{samples}} to choose among them")
        return _VcfSamples(list(samples), tuple(range(9, 9 + len(samples))),
                           f"{len(samples)} sample columns by genotype", True)
    if options.sample is not None:
        return _VcfSamples([options.sample], (), f"tumour column {options.sample!r} (--sample)", False)
    if header.tumor_sample is not None and header.tumor_sample in samples:
        return _VcfSamples([header.tumor_sample], (),
                           f"tumour column {header.tumor_sample!r} (##tumor_sample=)", False)
    upper = [sample.upper() for sample in samples]
    for tumour in ("TUMOR", "TUMOUR"):
        if tumour in upper and "NORMAL" in upper:
            column = samples[upper.index(tumour)]
            return _VcfSamples([column], (), f"tumour column {column!r} (columns named {column} and "
                               f"{samples[upper.index('NORMAL')]})", False)
    said = (f"; ##tumor_sample={header.tumor_sample} names neither" if header.tumor_sample is not None else "")
    raise advice_error(f"{name}: two sample columns ({_listing(samples)}) and no tumour named by the header{said}: "
                       "{sample}, {or_samples} to count each sample by its genotype")


def _listing(names: list[str], limit: int = 5) -> str:
    shown = ", ".join(names[:limit])
    return shown if len(names) <= limit else f"{shown}, ... ({len(names)} columns)"


def _vcf_filters(options: InputOptions) -> tuple[str, ...] | None:
    if options.all_filters:
        return None
    return tuple(dict.fromkeys(options.filters)) if options.filters else DEFAULT_FILTERS


def _maf_plan(path: str, head: _Head, options: InputOptions, reference_builds: tuple[str, ...]) -> FilePlan:
    name = _display(path)
    rows = _data_lines(head.data)
    if not rows:
        raise ToolError(f"{name}: no MAF column header line after the '#' comment lines")
    header_line = rows[0].decode("utf-8", errors="replace")
    names = [column.strip().lower() for column in header_line.split("\t")]
    for column in MAF_COLUMNS:
        places = [str(index + 1) for index, found in enumerate(names) if found == column.lower()]
        if len(places) > 1:
            raise ToolError(f"{name}: the MAF header names the {column} column {len(places)} times (columns "
                            f"{', '.join(places)}): which one to read is unclear; keep one")
    columns = tuple(names.index(column.lower()) if column.lower() in names else -1 for column in MAF_COLUMNS)
    for column, index in zip(MAF_COLUMNS, columns):
        if index < 0 and column in MAF_REQUIRED:
            raise ToolError(f"{name}: the MAF header has no {column} column")
    spellings: set[tuple[str, str]] = set()
    file_build = options.build
    if options.build is not None:
        build_source = "--build"
    elif columns[MAF_BUILD_COLUMN] < 0 and len(reference_builds) == 1:
        file_build, build_source = reference_builds[0], ONLY_BUILD
    else:
        build_column = columns[MAF_BUILD_COLUMN]
        if build_column < 0:
            builds = f" and the reference has {len(reference_builds)} builds" if len(reference_builds) > 1 else ""
            raise advice_error(f"{name}: the MAF header has no NCBI_Build column{builds}; {{build}}")
        # Rows cut short by the end of the head are not judged. A row of an unknown build is left
        # out by the run, as it would be further down; a head of none but such rows is refused.
        complete_rows = rows[1:] if head.complete else rows[1:-1]
        unknown: list[str] = []
        for row in complete_rows:
            fields = row.decode("utf-8", errors="replace").split("\t")
            cell = fields[build_column] if build_column < len(fields) else ""
            build = resolve_build(cell.strip())
            if build is None:
                unknown.append(cell.strip())
            elif cell.lower() not in BUILD_ALIASES:
                spellings.add((cell.lower(), build))
        if unknown and len(unknown) == len(complete_rows):
            raise advice_error(f"{name}: NCBI_Build {_shorten(unknown[0])!r}: unknown genome build; {{build}}")
        build_source = "NCBI_Build column"
    return FilePlan(path=path, format="maf", compression=head.compression, build=file_build,
                    build_source=build_source, keys=(), sample_columns=(),
                    key_source="Tumor_Sample_Barcode column", filters=None, maf_columns=columns,
                    header_line=header_line, prefix=head.prefix, build_spellings=tuple(sorted(spellings)),
                    stream=head.stream, state=head.state)


def _not_a_variant_file(name: str, head: _Head) -> ToolError:
    compressed = "" if head.compression == "plain" else f" ({head.compression}-compressed)"
    first = _shorten(_first_line(head.data).decode("utf-8", errors="backslashreplace"))
    return ToolError(f"{name}{compressed}: not a VCF, a MAF or the tab-separated text layout; "
                     f"the first line is {first!r}")


def _format_of(path: str, head: _Head, options: InputOptions) -> str:
    if options.input_format is not None:
        return options.input_format
    found = detect(head.data)
    if found is not None:
        return found
    if head.complete and not _data_lines(head.data, 1):
        # An empty file, or one of comment lines only, holds no records in any format.
        return "text"
    raise _not_a_variant_file(_display(path), head)


def _check_options(options: InputOptions) -> None:
    if options.input_format is not None and options.input_format not in FORMATS:
        # The console's --input-format takes these choices only: this is said to API callers.
        raise ToolError(f"InputOptions(input_format={options.input_format!r}): give one of {', '.join(FORMATS)}")
    if options.key not in (None, "sample", "file"):
        raise ToolError(f"--key {options.key}: give sample or file")
    if options.all_filters and options.filters:
        raise ToolError("--all-filters keeps every record; it cannot be used with --filter")


def _file_keys(paths: list[str]) -> list[str]:
    """File names without extensions as keys; paths without extensions where two names are alike."""
    stems = [file_stem(path) for path in paths]
    counts = Counter(stems)
    keys = []
    for path, stem in zip(paths, stems):
        if counts[stem] > 1 and path != "-":
            directory = os.path.dirname(os.path.normpath(path))
            keys.append(os.path.join(directory, stem) if directory else stem)
        else:
            keys.append(stem)
    return keys


def _file_key_reasons(names: list[tuple[str, _VcfSamples]]) -> list[str]:
    """Why the automatic key rule keys the run's VCFs by file name; empty when it does not."""
    reasons = []
    generic: dict[str, list[str]] = {}
    for path, samples in names:
        for sample in samples.names:
            if sample is None:
                generic.setdefault("", []).append(path)
            elif sample.upper() in GENERIC_SAMPLE_NAMES:
                generic.setdefault(sample, []).append(path)
    for sample, paths in generic.items():
        shown = [os.path.basename(_display(path)) for path in paths]
        if not sample:
            reasons.append(f"{shown[0]} has no sample column" if len(paths) == 1
                           else f"{len(paths)} files have no sample column")
        else:
            reasons.append(f"{shown[0]} names its sample {sample}" if len(paths) == 1
                           else f"{len(paths)} files name their sample {sample}")
    owners: dict[str, set[str]] = {}
    for path, samples in names:
        for sample in samples.names:
            if sample is not None and sample.upper() not in GENERIC_SAMPLE_NAMES:
                owners.setdefault(sample, set()).add(path)
    shared = [sample for sample, paths in owners.items() if len(paths) > 1]
    if shared:
        reasons.append(f"sample {shared[0]} is in {len(owners[shared[0]])} files" if len(shared) == 1
                       else f"{len(shared)} sample names are in several files, such as {shared[0]}")
    return reasons


@dataclass
class _PendingVcf:
    """A VCF whose keys wait for the run's key rule."""

    index: int
    path: str
    samples: _VcfSamples
    build: str
    build_source: str
    head: _Head


def _vcf_plans(vcfs: list[_PendingVcf], options: InputOptions) -> tuple[dict[int, FilePlan], list[str]]:
    notes: list[str] = []
    if options.key == "file":
        reasons = ["--key file"]
    elif options.key == "sample":
        reasons = []
    else:
        reasons = _file_key_reasons([(vcf.path, vcf.samples) for vcf in vcfs])
    by_file = bool(reasons)
    if by_file and vcfs:
        notes.append(f"file names used as keys: {'; '.join(reasons)}")
    filters = _vcf_filters(options)
    plans = {}
    for vcf, file_key in zip(vcfs, _file_keys([vcf.path for vcf in vcfs])):
        samples = vcf.samples
        if by_file:
            keys = tuple(f"{file_key}::{name}" for name in samples.names) if samples.call_set else (file_key,)
        else:
            keys = tuple(name if name is not None else file_key for name in samples.names)
        from_file = by_file or samples.names == [None]
        plans[vcf.index] = FilePlan(
            path=vcf.path, format="vcf", compression=vcf.head.compression, build=vcf.build,
            build_source=vcf.build_source, keys=keys, sample_columns=samples.columns,
            key_source=f"{samples.chosen}; key from the file name" if from_file else samples.chosen,
            filters=filters, prefix=vcf.head.prefix, stream=vcf.head.stream, state=vcf.head.state)
    if options.key == "sample":
        files_per_key = Counter(key for plan in plans.values() for key in set(plan.keys))
        several = [key for key, count in files_per_key.items() if count > 1]
        if several:
            more = f" and {len(several) - 3} more" if len(several) > 3 else ""
            notes.append(f"files of one sample merged (--key sample): {', '.join(several[:3])}{more}")
    return plans, notes


def plan_inputs(paths: list[str], options: InputOptions, reference_builds: tuple[str, ...] = ()) -> InputPlan:
    """One FilePlan per path, in order, and the notes the summary shows; ToolError on a bad input.

    `reference_builds`: the build folders of the reference; a VCF or MAF that names no build takes
    the one build of a reference that has only one, and a note says so.
    """
    _check_options(options)
    if paths.count("-") > 1:
        raise ToolError("standard input ('-') can be read only once")
    plans: dict[int, FilePlan] = {}
    vcfs: list[_PendingVcf] = []
    cut_short: list[int] = []
    text_build_source = "--build" if options.build is not None else "the build column of each line"
    for (index, path), ahead in zip(enumerate(paths), _heads_ahead(paths)):
        head = _read_head(path, ahead)
        if head.bgzf_end_missing:
            cut_short.append(index)
        kind = _format_of(path, head, options)
        if kind == "maf":
            plans[index] = _maf_plan(path, head, options, reference_builds)
        elif kind == "text":
            plans[index] = FilePlan(
                path=path, format="text", compression=head.compression, build=options.build,
                build_source=text_build_source, keys=(), sample_columns=(),
                key_source="columns 0 and 1 of each line", filters=None, prefix=head.prefix, stream=head.stream,
                state=head.state)
        else:
            name = _display(path)
            header = _vcf_header(name, head.data)
            samples = _vcf_samples(name, header, options)
            build, build_source = _vcf_build(name, header, options, reference_builds)
            vcfs.append(_PendingVcf(index, path, samples, build, build_source, head))
    vcf_plans, notes = _vcf_plans(vcfs, options)
    plans.update(vcf_plans)
    guessed = [_display(paths[index]) for index in sorted(plans) if plans[index].build_source == ONLY_BUILD]
    if guessed:
        more = f" and {len(guessed) - 2} more" if len(guessed) > 2 else ""
        notes.append(f"{', '.join(guessed[:2])}{more} name{'s' if len(guessed) == 1 else ''} no genome build: "
                     f"the reference's one build {reference_builds[0]} is used")
    for index in cut_short:
        plans[index] = replace(plans[index], bgzf_end_missing=True)
        notes.append(f"warning: {_display(paths[index])} {BGZF_END_MISSING}")
    return InputPlan(tuple(plans[index] for index in range(len(paths))), tuple(notes))

"""Builds a reference directory (one byte per base, one file per chromosome) from FASTA files."""

from __future__ import annotations

import gzip
import io
import os
import shutil
import stat
import sys
import zlib
from dataclasses import dataclass, field
from typing import Protocol

from .manifest import MANIFEST_NAME, ManifestEntry, chromosome_file_names, file_entry, read_manifest, write_manifest
from .errors import ToolError, describe_os_error
from .outputs import (make_temporary, make_temporary_folder, release_temporary, release_temporary_folder,
                      remove_temporary, remove_temporary_folder)

# Longest build name in bytes: the longest file name most file systems take.
BUILD_NAME_LIMIT = 255

# Bytes read from the FASTA (or out of the gzip stream) per step, into one reused buffer. Steps
# this small stay in the processor's cache and below the C allocator's threshold for mapping new
# pages, so the buffers that translate and replace make are reused instead of faulted in afresh:
# about half again as fast as steps of a few megabytes. Memory stays a few times this size.
CHUNK_SIZE = 64 * 1024

# Longest header line kept; the name is its first word, the rest is ignored.
HEADER_LIMIT = 64 * 1024

GZIP_MAGIC = b"\x1f\x8b"

# Code of every byte in a sequence line: A C G T in either case -> 0 1 2 3, whitespace -> 255
# (removed after the translation), anything else -> 16, which the module reads as N.
_REMOVED = 255
_table = bytearray([16]) * 256
for _code, _letters in enumerate((b"Aa", b"Cc", b"Gg", b"Tt")):
    for _letter in _letters:
        _table[_letter] = _code
for _space in b" \t\r\n\v\f":
    _table[_space] = _REMOVED
BASE_CODE_TABLE = bytes(_table)
_REMOVED_BYTE = bytes([_REMOVED])


def encode_sequence(text: bytes | bytearray) -> bytes | bytearray:
    """The byte codes of FASTA sequence text, with line ends and other whitespace left out."""
    return text.translate(BASE_CODE_TABLE).replace(_REMOVED_BYTE, b"")


def chromosome_name(header: bytes, source: str, strip_chr: bool) -> str:
    """The file name stem for a header line (without its '>'): its first word, maybe without 'chr'."""
    words = header.split(None, 1)
    raw = words[0] if words else b""
    try:
        name = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{source}: header '>{header.decode('utf-8', 'replace').rstrip()}' is not valid UTF-8") from None
    if strip_chr and name.startswith("chr"):
        name = name[3:]
    if not name:
        raise ToolError(f"{source}: header line '>{header.decode('utf-8', 'replace').rstrip()}' has no "
                        "chromosome name")
    if "/" in name or "\0" in name:
        raise ToolError(f"{source}: chromosome name '{name}' cannot be a file name (it holds '/' or NUL)")
    return name


def check_build_name(build: str) -> None:
    """Fails with a ToolError unless `build` can be the name of a folder of its own.

    Any such name will do (GRCh38, mm10, T2T-CHM13, ...): not empty, not '.' or '..', without
    '/' or NUL, not starting with '-' (it would read as an option), printable, at most 255 bytes.
    """
    shown = repr(build)[1:-1]
    if not build:
        raise ToolError("the build name is empty: give one such as --build GRCh38")
    if build in (".", ".."):
        raise ToolError(f"build name '{build}' cannot be a folder name of its own")
    if "/" in build or "\0" in build:
        raise ToolError(f"build name '{shown}' cannot be a folder name (it holds '/' or NUL)")
    if build.startswith("-"):
        raise ToolError(f"build name '{shown}' cannot start with '-'")
    if not build.isprintable():
        raise ToolError(f"build name '{shown}' holds a character that is not printable")
    size = len(build.encode("utf-8"))
    if size > BUILD_NAME_LIMIT:
        raise ToolError(f"build name of {size} bytes is too long: at most {BUILD_NAME_LIMIT}")


class _Progress(Protocol):
    def set_postfix_str(self, s: str = ..., refresh: bool = ...) -> None: ...

    def update(self, n: float | None = ...) -> bool | None: ...


@dataclass
class BuildSummary:
    chromosomes: list[tuple[str, int]] = field(default_factory=list)  # name, bases
    # Manifest entries of the chromosome files written, by file name.
    entries: dict[str, ManifestEntry] = field(default_factory=dict)


class _ChromosomeWriter:
    """Writes one chromosome to a temporary file beside its final path; renames it when complete."""

    def __init__(self, directory: str, name: str, shown_directory: str | None = None) -> None:
        self.name = name
        self.final_path = os.path.join(directory, f"{name}.txt")
        # Errors name the file where the build will put it, not the hidden folder it is made in.
        self.shown_path = os.path.join(shown_directory or directory, f"{name}.txt")
        self.bases = 0
        self.crc32 = 0  # of the bytes written so far
        self.entry: ManifestEntry | None = None  # set by finish()
        # Made with the first chromosome, so that input refused early leaves nothing behind.
        try:
            os.makedirs(directory, exist_ok=True)
        except OSError as error:
            raise ToolError(describe_os_error(directory, error, "cannot create the directory")) from None
        fd, self.temporary_path = make_temporary(self.final_path, self.shown_path)
        self._file = os.fdopen(fd, "wb", buffering=0)

    @property
    def file_name(self) -> str:
        return os.path.basename(self.final_path)

    def write(self, codes: bytes | bytearray) -> None:
        view = memoryview(codes)
        try:
            while view:
                written = self._file.write(view)
                view = view[written:]
        except OSError as error:
            raise ToolError(describe_os_error(self.shown_path, error, "cannot write")) from None
        self.crc32 = zlib.crc32(codes, self.crc32)
        self.bases += len(codes)

    def finish(self) -> None:
        try:
            # The status of the finished file: a rename changes neither its size nor its time.
            status = os.fstat(self._file.fileno())
            self._file.close()
            os.replace(self.temporary_path, self.final_path)
        except OSError as error:
            raise ToolError(describe_os_error(self.shown_path, error, "cannot write")) from None
        release_temporary(self.temporary_path)
        self.entry = ManifestEntry(status.st_size, status.st_mtime_ns, self.crc32)

    def abandon(self) -> None:
        self._file.close()
        remove_temporary(self.temporary_path)


def _open_fasta(path: str) -> tuple[io.FileIO, io.FileIO | gzip.GzipFile]:
    """(raw file, stream of FASTA text): gzip input is recognised by its first two bytes."""
    raw = open(path, "rb", buffering=0)
    try:
        magic = raw.read(2)
        raw.seek(0)
    except OSError:
        raw.close()
        raise
    if magic == GZIP_MAGIC:
        return raw, gzip.GzipFile(fileobj=raw, mode="rb")
    return raw, raw


class _FastaConverter:
    """Turns FASTA text, fed in chunks of any size, into chromosome files in one directory."""

    def __init__(self, directory: str, source: str, strip_chr: bool, seen: dict[str, str],
                 summary: BuildSummary, shown_directory: str | None = None) -> None:
        self.directory = directory
        self.shown_directory = shown_directory
        self.source = source
        self.strip_chr = strip_chr
        self.seen = seen  # chromosome name -> the FASTA file it came from, across all inputs
        self.summary = summary
        self.writer: _ChromosomeWriter | None = None
        self.header: bytearray | None = None  # the header line being read, while in one
        self.at_line_start = True
        self.offset = 0  # bytes of FASTA text handled before the current chunk
        self.chromosome_count = 0

    def feed(self, data: bytearray) -> None:
        """Handles the next piece of FASTA text; keeps no reference to `data` after it returns."""
        position, size = 0, len(data)
        while position < size:
            if self.header is not None:
                line_end = data.find(b"\n", position)
                stop = size if line_end < 0 else line_end
                if len(self.header) < HEADER_LIMIT:
                    self.header += data[position:min(stop, position + HEADER_LIMIT - len(self.header))]
                if line_end < 0:
                    position = size
                    break
                self._start_chromosome(bytes(self.header))
                self.header = None
                position = line_end + 1
                self.at_line_start = True
                continue
            marker = data.find(b">", position)
            stop = size if marker < 0 else marker
            if stop > position:
                # A slice of a bytearray is a copy: take the whole chunk as it is when possible.
                self._sequence(data if position == 0 and stop == size else data[position:stop])
                self.at_line_start = data[stop - 1] == 0x0A
            if marker < 0:
                break
            if not self.at_line_start:
                raise ToolError(f"{self.source}: '>' inside a sequence line at byte {self.offset + marker + 1}")
            self._finish_chromosome()
            self.header = bytearray()
            position = marker + 1
        self.offset += size

    def close(self) -> None:
        if self.header is not None:
            self._start_chromosome(bytes(self.header))
            self.header = None
        if self.chromosome_count == 0:
            raise ToolError(f"{self.source}: no FASTA header line ('>name') found")
        self._finish_chromosome()

    def abandon(self) -> None:
        if self.writer is not None:
            self.writer.abandon()
            self.writer = None

    def _sequence(self, text: bytearray) -> None:
        codes = encode_sequence(text)
        if not codes:
            return
        if self.writer is None:
            raise ToolError(f"{self.source}: sequence before the first header line ('>name'); "
                            "is this a FASTA file?")
        self.writer.write(codes)

    def _start_chromosome(self, header: bytes) -> None:
        name = chromosome_name(header, self.source, self.strip_chr)
        if name in self.seen:
            first = self.seen[name]
            where = "earlier in this file" if first == self.source else f"in {first}"
            raise ToolError(f"{self.source}: chromosome '{name}' appears twice (also {where})")
        self.seen[name] = self.source
        self.chromosome_count += 1
        self.writer = _ChromosomeWriter(self.directory, name, self.shown_directory)

    def _finish_chromosome(self) -> None:
        if self.writer is not None:
            self.writer.finish()
            self.summary.chromosomes.append((self.writer.name, self.writer.bases))
            assert self.writer.entry is not None
            self.summary.entries[self.writer.file_name] = self.writer.entry
            self.writer = None


def build_reference(fasta_files: list[str], build: str, out: str, strip_chr: bool = False,
                    progress: bool | None = None) -> BuildSummary:
    """Writes out/<build>/<name>.txt for every sequence of the FASTA files, in order.

    The build is made in a hidden folder beside out/<build> and renamed into place only when it is
    complete: its chromosome files, its manifest.json (see manifest.py) and trinucleotides.tsv, the
    genome's trinucleotide counts. A folder there before keeps its other chromosome files (and any
    other file) in the new one, so a build can be made one FASTA at a time. On any failure (or an
    interrupt) the hidden folder goes and out/<build> is as it was; a fresh build leaves nothing.
    `progress` None shows the bar only when standard error is a terminal.
    """
    check_build_name(build)
    sizes = []
    for path in fasta_files:
        if os.path.isdir(path):
            raise ToolError(f"{path}: is a directory")
        try:
            with open(path, "rb") as handle:
                sizes.append(os.fstat(handle.fileno()).st_size)
        except OSError as error:
            raise ToolError(describe_os_error(path, error)) from None
    directory = os.path.join(out, build)
    made_out = not os.path.lexists(out)
    if made_out:
        try:
            os.makedirs(out)
        except OSError as error:
            raise ToolError(describe_os_error(directory, error, "cannot create the directory")) from None
    building: str | None = None

    from tqdm import tqdm

    summary = BuildSummary()
    seen: dict[str, str] = {}
    try:
        building = make_temporary_folder(directory, "building")
        with tqdm(total=sum(sizes), unit="B", unit_scale=True, unit_divisor=1024, file=sys.stderr,
                  disable=(None if progress is None else not progress), desc="reference") as bar:
            for path in fasta_files:
                _convert_file(path, building, strip_chr, seen, summary, bar, directory)
        old = directory if os.path.isdir(directory) else None
        if old is not None:
            _carry_over(old, building, summary.entries)
        _update_manifest(building, summary.entries, read_manifest(old) if old is not None else None)
        _write_genome_opportunity(out, os.path.basename(building))
        _put_in_place(building, directory)
    except BaseException:
        if building is not None:
            remove_temporary_folder(building)
        if made_out:
            try:
                os.rmdir(out)
            except OSError:
                pass
        raise
    return summary


# Written afresh by every build: never carried over from the folder it replaces.
_REBUILT_NAMES = (MANIFEST_NAME, "trinucleotides.tsv")


def _carry_over(old: str, new: str, written: dict[str, ManifestEntry]) -> None:
    """Links into `new` every entry of the build folder `old` that this build did not write: its
    other chromosome files, and anything else kept there. The old folder is left as it is."""
    try:
        entries = list(os.scandir(old))
    except OSError as error:
        raise ToolError(describe_os_error(old, error, "cannot read")) from None
    for entry in entries:
        if entry.name in written or entry.name in _REBUILT_NAMES or entry.name.endswith(".part"):
            continue
        target = os.path.join(new, entry.name)
        try:
            if entry.is_dir(follow_symlinks=False):
                shutil.copytree(entry.path, target, symlinks=True)
            elif entry.is_symlink():
                os.symlink(os.readlink(entry.path), target)
            else:
                try:
                    os.link(entry.path, target)  # the same inode: its size and time stay the manifest's
                except OSError:
                    shutil.copy2(entry.path, target)
        except OSError as error:
            raise ToolError(describe_os_error(entry.path, error, "cannot keep it in the new build")) from None


def _put_in_place(building: str, directory: str) -> None:
    """Renames the finished folder to `directory`, replacing the folder there (whose mode it takes)."""
    try:
        if os.path.isdir(directory):
            os.chmod(building, stat.S_IMODE(os.stat(directory).st_mode))
            retired = make_temporary_folder(directory, "old")
            os.rename(directory, retired)  # onto the empty folder just made
            try:
                os.rename(building, directory)
            except BaseException:
                os.rename(retired, directory)
                raise
            release_temporary_folder(building)
            remove_temporary_folder(retired)
        else:
            mask = os.umask(0o022)
            os.umask(mask)
            os.chmod(building, 0o777 & ~mask)
            os.rename(building, directory)
            release_temporary_folder(building)
    except OSError as error:
        raise ToolError(describe_os_error(directory, error, "cannot put the new build in place")) from None


def _update_manifest(directory: str, written: dict[str, ManifestEntry],
                     old: dict[str, ManifestEntry] | None = None) -> None:
    """Writes the folder's manifest: the files just written, and every other chromosome file in
    it, kept from the old manifest where size and time still match, hashed again otherwise."""
    if old is None:
        old = read_manifest(directory) or {}
    entries = dict(written)
    try:
        for name in chromosome_file_names(directory):
            if name in entries:
                continue
            path = os.path.join(directory, name)
            known = old.get(name)
            if known is not None:
                status = os.stat(path)
                if (status.st_size, status.st_mtime_ns) == (known.size, known.mtime_ns):
                    entries[name] = known
                    continue
            entries[name] = file_entry(path)
    except OSError as error:
        raise ToolError(describe_os_error(directory, error, "cannot read")) from None
    write_manifest(directory, entries)


def _write_genome_opportunity(out: str, build: str) -> None:
    """Writes out/<build>/trinucleotides.tsv: the trinucleotide counts of the whole genome."""
    from .opportunity import GENOME_OPPORTUNITY_NAME, count_trinucleotides, write_opportunity

    # Counted from the chromosome files just written, so it describes exactly this build.
    write_opportunity(os.path.join(out, build, GENOME_OPPORTUNITY_NAME), count_trinucleotides(out, build))


def _convert_file(path: str, directory: str, strip_chr: bool, seen: dict[str, str], summary: BuildSummary,
                  bar: _Progress, shown_directory: str) -> None:
    converter = _FastaConverter(directory, path, strip_chr, seen, summary, shown_directory)
    try:
        raw, stream = _open_fasta(path)
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    consumed = 0
    try:
        with raw, stream:
            bar.set_postfix_str(os.path.basename(path), refresh=False)
            buffer = bytearray(CHUNK_SIZE)
            while True:
                try:
                    count = stream.readinto(buffer)
                except (OSError, EOFError, zlib.error) as error:
                    # gzip.BadGzipFile is an OSError; a truncated stream ends in EOFError.
                    reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
                    raise ToolError(f"{path}: cannot read: {reason or type(error).__name__}") from None
                if not count:
                    break
                converter.feed(buffer if count == len(buffer) else buffer[:count])
                position = raw.tell()
                bar.update(position - consumed)
                consumed = position
            converter.close()
    except BaseException:
        converter.abandon()
        raise

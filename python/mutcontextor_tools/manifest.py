"""The manifest of a build folder: size, modification time and CRC-32 of each chromosome file.

`mutcontextor reference` writes BUILD/manifest.json beside the chromosome files:

    {"format": 1, "files": {"1.txt": {"size": 248956422, "mtime_ns": ..., "crc32": ...}, ...}}

A reader checks a chromosome file against it before trusting its bytes: the same size and
modification time count as a match at once; a different size is a mismatch at once; otherwise
the CRC-32 of the content decides.
"""

from __future__ import annotations

import json
import os
import stat
import threading
import zlib
from dataclasses import dataclass

from .errors import ToolError
from .outputs import make_temporary, release_temporary, remove_temporary

MANIFEST_NAME = "manifest.json"
MANIFEST_FORMAT = 1
CHROMOSOME_SUFFIX = ".txt"

# Bytes hashed per read when a file's CRC-32 is computed from its content.
HASH_STEP = 1 << 20


@dataclass(frozen=True)
class ManifestEntry:
    size: int
    mtime_ns: int
    crc32: int


def _shown(path: str) -> str:
    """BUILD/NAME for a chromosome path, the way messages name it."""
    directory, name = os.path.split(os.path.normpath(path))
    return os.path.join(os.path.basename(directory), name) if directory else name


def _reason(error: OSError) -> str:
    return error.strerror or str(error) or type(error).__name__


def write_manifest(build_dir: str, entries: dict[str, ManifestEntry]) -> None:
    """Writes BUILD/manifest.json in one step (a temporary file renamed over it)."""
    document = {"format": MANIFEST_FORMAT,
                "files": {name: {"size": entry.size, "mtime_ns": entry.mtime_ns, "crc32": entry.crc32}
                          for name, entry in sorted(entries.items())}}
    target = os.path.join(build_dir, MANIFEST_NAME)
    fd, temporary = make_temporary(target)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            json.dump(document, handle, indent=1)
            handle.write("\n")
        os.replace(temporary, target)
    except OSError as error:
        remove_temporary(temporary)
        raise ToolError(f"{target}: cannot write: {_reason(error)}") from None
    except BaseException:
        remove_temporary(temporary)
        raise
    release_temporary(temporary)


def _whole_number(value: object) -> int | None:
    """`value` when it is a JSON whole number of at least 0 (not true or false), else None."""
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    return None


def read_manifest(build_dir: str) -> dict[str, ManifestEntry] | None:
    """The entries of BUILD/manifest.json; None when there is none; a ToolError when it is unusable."""
    path = os.path.join(build_dir, MANIFEST_NAME)
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return None
    except OSError as error:
        raise ToolError(f"{path}: cannot read: {_reason(error)}") from None

    def malformed(why: str) -> ToolError:
        return ToolError(f"{path}: not a valid manifest ({why}); "
                         f"rebuild it with 'mutcontextor reference --manifest-only'")

    try:
        document = json.loads(data)
    except (UnicodeDecodeError, ValueError) as error:
        raise malformed(f"not JSON: {error}") from None
    except RecursionError:
        raise malformed("not JSON of a manifest: nested too deeply") from None
    if not isinstance(document, dict):
        raise malformed("not a JSON object")
    version = document.get("format")
    if version != MANIFEST_FORMAT:
        newer = _whole_number(version)
        if newer is not None and newer > MANIFEST_FORMAT:
            raise ToolError(f"{path}: manifest format {newer} is newer than this version reads "
                            f"({MANIFEST_FORMAT}); update mutcontextor")
        raise malformed(f"format {json.dumps(version)}, expected {MANIFEST_FORMAT}")
    files = document.get("files")
    if not isinstance(files, dict):
        raise malformed("no 'files' object")
    entries: dict[str, ManifestEntry] = {}
    for name, fields in files.items():
        if not name or "/" in name or "\0" in name:
            raise malformed(f"file name {json.dumps(name)}")
        if not isinstance(fields, dict):
            raise malformed(f"the entry of {name} is not an object")
        size, mtime_ns, crc32 = (_whole_number(fields.get(key)) for key in ("size", "mtime_ns", "crc32"))
        if size is None or mtime_ns is None or crc32 is None or crc32 > 0xFFFFFFFF:
            raise malformed(f"the entry of {name} needs whole numbers size, mtime_ns and crc32")
        entries[name] = ManifestEntry(size, mtime_ns, crc32)
    return entries


def _stat_key(path: str, status: os.stat_result) -> tuple[str, int, int, int, int]:
    return (os.path.abspath(path), status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


# CRC-32 of files whose content was hashed, by path and identity as it was then: a worker that
# checks the same chromosome for every task hashes it once. A file written since has another
# size or modification time, so another key.
_hashed: dict[tuple[str, int, int, int, int], int] = {}
_hashed_lock = threading.Lock()
_HASHED_LIMIT = 4096


def _content_crc32(path: str) -> tuple[os.stat_result, int]:
    """(status, CRC-32) of the file's bytes, read in steps of HASH_STEP; cached (see _hashed)."""
    with open(path, "rb", buffering=0) as handle:
        before = os.fstat(handle.fileno())
        key = _stat_key(path, before)
        with _hashed_lock:
            known = _hashed.get(key)
        if known is not None:
            return before, known
        crc = 0
        buffer = bytearray(HASH_STEP)
        view = memoryview(buffer)
        while True:
            count = handle.readinto(buffer)
            if not count:
                break
            crc = zlib.crc32(view[:count], crc)
        after = os.fstat(handle.fileno())
    if _stat_key(path, after) == key:  # not changed while it was read
        with _hashed_lock:
            if len(_hashed) >= _HASHED_LIMIT:
                _hashed.clear()
            _hashed[key] = crc
    return after, crc


def file_entry(path: str) -> ManifestEntry:
    """The manifest entry of a file as it is now, its CRC-32 computed from its content."""
    try:
        status, crc = _content_crc32(path)
    except OSError as error:
        raise ToolError(f"{path}: cannot read: {_reason(error)}") from None
    return ManifestEntry(status.st_size, status.st_mtime_ns, crc)


def chromosome_file_names(build_dir: str) -> list[str]:
    """The names of the regular *.txt files in a folder, sorted."""
    with os.scandir(build_dir) as listing:
        return sorted(entry.name for entry in listing
                      if entry.name.endswith(CHROMOSOME_SUFFIX) and entry.is_file())


def build_manifest(build_dir: str) -> dict[str, ManifestEntry]:
    """Entries for every chromosome file (*.txt) of a build folder, read and hashed now."""
    try:
        names = chromosome_file_names(build_dir)
    except OSError as error:
        raise ToolError(f"{build_dir}: cannot read: {_reason(error)}") from None
    return {name: file_entry(os.path.join(build_dir, name)) for name in names}


def verify_file(path: str, entry: ManifestEntry) -> str | None:
    """None when the file matches its manifest entry; otherwise the one-line reason it does not."""
    shown = _shown(path)
    try:
        status = os.stat(path)
    except OSError as error:
        return f"{shown}: cannot check against the manifest: {_reason(error)}"
    if not stat.S_ISREG(status.st_mode):
        return f"{shown}: not a regular file, as the manifest has it"
    if status.st_size != entry.size:
        return f"{shown}: size {status.st_size} differs from the manifest's {entry.size}"
    if status.st_mtime_ns == entry.mtime_ns:
        return None
    try:
        _, crc = _content_crc32(path)
    except OSError as error:
        return f"{shown}: cannot check against the manifest: {_reason(error)}"
    if crc != entry.crc32:
        return (f"{shown}: content differs from the manifest's (CRC-32 {crc:08x}, manifest {entry.crc32:08x}); "
                "was it changed after 'mutcontextor reference' wrote it?")
    return None


def _build_folders(directory: str) -> list[str]:
    """Sub-folders of `directory` holding chromosome files, or `directory` itself if it holds them."""
    try:
        with os.scandir(directory) as listing:
            folders = sorted(entry.path for entry in listing if entry.is_dir() and not entry.name.startswith("."))
        own = chromosome_file_names(directory)
    except OSError as error:
        raise ToolError(f"{directory}: cannot read: {_reason(error)}") from None
    found = [directory] if own else []
    for folder in folders:
        try:
            if chromosome_file_names(folder):
                found.append(folder)
        except OSError as error:
            raise ToolError(f"{folder}: cannot read: {_reason(error)}") from None
    return found


def add_manifests(directory: str) -> list[str]:
    """Writes a manifest into every build folder of `directory` (or `directory` itself when it is
    one), hashing every chromosome file; returns the build folders written."""
    if not os.path.isdir(directory):
        if os.path.exists(directory):
            raise ToolError(f"{directory}: not a directory")
        raise ToolError(f"{directory}: no such reference directory")
    builds = _build_folders(directory)
    if not builds:
        raise ToolError(f"{directory}: no build folder with chromosome files (*{CHROMOSOME_SUFFIX}) in it")
    for build in builds:
        write_manifest(build, build_manifest(build))
    return builds

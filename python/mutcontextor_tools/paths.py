"""Checks of the files and folders a command reads, made before any work starts.

Each check fails with a ToolError whose text names the path and what is wrong with it.
"""

from __future__ import annotations

import os
import stat

from .errors import ToolError, describe_os_error


def check_input_file(path: str, opened: bool = True) -> os.stat_result:
    """Fails with a ToolError unless `path` is a file that can be opened for reading; returns its
    status (for its identity, without a second look-up).

    Only a regular file is opened: a FIFO or a pipe (`<(...)`) is opened once, by its reader, since
    opening and closing it here could end its writer (SIGPIPE) or take what it wrote. With `opened`
    false it is only looked up (missing, a folder), for a caller whose next step opens it and words
    a failure as this does.
    """
    try:
        status = os.stat(path)
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    if stat.S_ISDIR(status.st_mode):
        raise ToolError(f"{path}: is a directory")
    if not opened or not stat.S_ISREG(status.st_mode):
        return status
    try:
        os.close(os.open(path, os.O_RDONLY | os.O_CLOEXEC))
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None
    return status


def same_file(first: str, second: str) -> bool:
    """True when the two paths name one file (or, where either cannot be examined, one path)."""
    return same_identity((first, file_identity(first)), (second, file_identity(second)))


def file_identity(path: str) -> tuple[int, int] | None:
    """(device, inode) of the file `path` names, or None where it cannot be examined."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def same_identity(first: tuple[str, tuple[int, int] | None], second: tuple[str, tuple[int, int] | None]) -> bool:
    """same_file of two (path, file_identity(path)) pairs, each path looked up once for many
    comparisons."""
    if first[1] is not None and second[1] is not None:
        return first[1] == second[1]
    return os.path.abspath(first[0]) == os.path.abspath(second[0])


def _holds_chromosome_files(entries: list[os.DirEntry[str]]) -> bool:
    for entry in entries:
        try:
            if entry.name.endswith(".txt") and entry.is_file():
                return True
        except OSError:
            continue
    return False


def _holds_build_folders(entries: list[os.DirEntry[str]]) -> bool:
    for entry in entries:
        try:
            if not entry.is_dir():
                continue
            with os.scandir(entry.path) as inner:
                if _holds_chromosome_files(list(inner)):
                    return True
        except PermissionError:
            return True  # an unreadable folder may well be a build: give no hint
        except OSError:
            continue
    return False


def _parent_for_hint(path: str) -> str:
    normal = os.path.normpath(path)
    if os.path.basename(normal) in (".", ".."):
        return os.path.normpath(os.path.join(normal, ".."))
    return os.path.dirname(normal) or "."


def check_reference_directory(path: str) -> None:
    """Fails with a ToolError unless `path` can serve as the reference directory.

    The module needs search permission only, so a folder that cannot be listed but can be
    searched passes. A folder of chromosome files without build folders of its own is a build
    folder given in place of the reference directory: the error says which folder to give.
    """
    try:
        status = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        raise ToolError(f"{path}: no such reference directory") from None
    except OSError as error:
        raise ToolError(describe_os_error(path, error, "cannot read")) from None
    if not stat.S_ISDIR(status.st_mode):
        raise ToolError(f"{path}: not a directory")
    try:
        # Looking up '.' inside the folder needs exactly the search permission the module needs.
        os.stat(os.path.join(path, "."))
    except OSError as error:
        raise ToolError(describe_os_error(path, error, "cannot read")) from None
    try:
        with os.scandir(path) as listing:
            entries = list(listing)
    except PermissionError:
        return  # searchable but not listable: the module can still open the files it is given
    except OSError as error:
        raise ToolError(describe_os_error(path, error, "cannot read")) from None
    if _holds_chromosome_files(entries) and not _holds_build_folders(entries):
        raise ToolError(f"{path}: this is a build folder; give its parent, e.g. --reference {_parent_for_hint(path)}")


def check_build_directory(reference_dir: str, build: str) -> None:
    """Fails with a ToolError when the build folder is there but cannot be searched.

    A missing build folder passes: the caller reports the chromosomes it lacks in its own terms.
    """
    path = os.path.join(reference_dir, build)
    try:
        os.stat(os.path.join(path, "."))
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError as error:
        raise ToolError(describe_os_error(path, error, "cannot read")) from None

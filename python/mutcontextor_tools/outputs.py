"""User-facing failures and output files that appear only once they are complete."""

from __future__ import annotations

import os
import tempfile


class ToolError(Exception):
    """A failure caused by the user's input or environment; its text is the one line to print."""


def describe_os_error(path: str, error: OSError) -> str:
    """'path: reason' for an OSError, without the error number or a repeat of the path."""
    reason = error.strerror or str(error) or type(error).__name__
    return f"{path}: {reason}"


def check_input_file(path: str) -> None:
    """Fails with a ToolError unless `path` is a regular file that can be opened for reading."""
    if os.path.isdir(path):
        raise ToolError(f"{path}: is a directory")
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise ToolError(describe_os_error(path, error)) from None


def check_reference_directory(path: str) -> None:
    if not os.path.exists(path):
        raise ToolError(f"{path}: no such reference directory")
    if not os.path.isdir(path):
        raise ToolError(f"{path}: not a directory")


def _file_mode() -> int:
    """The mode a new file gets from open(): 0o666 less the process's umask."""
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def make_temporary(target: str) -> tuple[int, str]:
    """(descriptor, path) of a new file beside `target`, hidden, with the usual permissions.

    The target directory is where the final rename happens, so the rename stays within one file
    system and the finished file appears in one step.
    """
    directory, name = os.path.split(os.path.abspath(target))
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=f".{name}.", suffix=".part")
    except OSError as error:
        raise ToolError(f"{target}: cannot write: {error.strerror or error}") from None
    os.fchmod(fd, _file_mode())
    return fd, temporary


class OutputFiles:
    """A set of output files written under temporary names and renamed into place together.

    `path_for(target)` hands out a temporary path beside the target; `commit()` renames them all
    into place; leaving the `with` block without a commit (an error, an interrupt) removes every
    temporary file.
    """

    def __init__(self) -> None:
        self._pending: list[tuple[str, str]] = []

    def __enter__(self) -> OutputFiles:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.discard()

    def path_for(self, target: str) -> str:
        if os.path.isdir(target):
            raise ToolError(f"{target}: is a directory")
        fd, temporary = make_temporary(target)
        os.close(fd)
        self._pending.append((temporary, target))
        return temporary

    def commit(self) -> None:
        while self._pending:
            temporary, target = self._pending[0]
            try:
                os.replace(temporary, target)
            except OSError as error:
                raise ToolError(f"{target}: cannot write: {error.strerror or error}") from None
            self._pending.pop(0)

    def discard(self) -> None:
        for temporary, _ in self._pending:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
        self._pending.clear()

"""Output files that appear only once they are complete.

An output target is one of three kinds:

- a regular file (or a name not there yet, or a symlink to either): written under a hidden
  temporary name in the folder of the file it finally names, and renamed over it when the command
  commits, so the file appears complete or not at all and a symlink stays a symlink;
- a node that is not a regular file (a character device such as /dev/null, a FIFO, a terminal,
  /dev/stdout when that is a pipe): written directly, since it cannot be replaced by a rename;
- `-`: standard output, file descriptor 1.

SIGTERM and SIGHUP (once `install_signal_cleanup()` ran) remove every temporary file of the
process and raise `Terminated`, which the command turns into exit status 128 + the signal number.
"""

from __future__ import annotations

import errno
import io
import os
import signal
import stat
import sys
import threading
import zlib
from typing import TYPE_CHECKING, BinaryIO

from .errors import Terminated, ToolError, describe_os_error
from .paths import file_identity, same_file, same_identity

if TYPE_CHECKING:
    from collections.abc import Mapping
    from types import FrameType

    from _typeshed import ReadableBuffer

STANDARD_OUTPUT = "-"
STANDARD_OUTPUT_NAME = "standard output"
# The path handed out for `-` by path_for, for writers that need a name rather than a stream.
STANDARD_OUTPUT_PATH = "/dev/stdout"

# Bytes gathered by an output stream before each write to the file.
STREAM_BUFFER_SIZE = 1 << 20

CLEANUP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


def refuse_overwriting(inputs: list[str], outputs: list[tuple[str, str | None]],
                       identities: Mapping[str, tuple[int, int]] | None = None) -> None:
    """Refuses an output that names an input file or another output.

    `outputs` holds (option, path or None) pairs. An output replaces its file only when the command
    commits, after every input was read, so a clash would lose the input without a failure.
    Standard output (`-`) may take one output; nodes that are not regular files never clash.
    `identities`: the (device, inode) of inputs the caller looked up already (check_variant_inputs).
    """
    streamed = [option for option, path in outputs if path == STANDARD_OUTPUT]
    if len(streamed) > 1:
        raise ToolError(f"{streamed[0]} and {streamed[1]} both write to standard output (-): give a file for one")
    named = [(option, path) for option, path in outputs if path is not None and path != STANDARD_OUTPUT
             and _final_path(path) is not None]
    if not named:
        return
    # Each path looked up once (or not again): a cohort gives thousands of inputs.
    known = identities or {}
    sources = [(source, known[source] if source in known else file_identity(source)) for source in inputs
               if source != STANDARD_OUTPUT]
    for position, (option, path) in enumerate(named):
        target = (path, file_identity(path))
        # An output that cannot be looked up (not there yet, as usual) is no input that can be: only
        # those that could not be either are compared with it, by path (as same_identity does).
        for source in sources if target[1] is not None else [source for source in sources if source[1] is None]:
            if same_identity(source, target):
                raise ToolError(f"{option} {path} would replace the input file {source[0]}: give another name")
        for other_option, other in named[:position]:
            if same_file(other, path):
                raise ToolError(f"{other_option} and {option} name the same file, {path}: give two names")


# Temporary files of this process not yet renamed into place or removed; the signal handlers
# remove them. Changed only from the main thread's code or under blocked cleanup signals.
_live_temporaries: set[str] = set()
# Folders built beside their final place (a reference build), removed whole on a cleanup signal.
_live_folders: set[str] = set()
# A forked child (a worker process, say) does not own its parent's temporary files.
os.register_at_fork(after_in_child=_live_temporaries.clear)
os.register_at_fork(after_in_child=_live_folders.clear)
_handlers_installed = False
_install_lock = threading.Lock()


def _remove_live_temporaries() -> None:
    for path in list(_live_temporaries):
        try:
            os.unlink(path)
        except OSError:
            pass
        _live_temporaries.discard(path)
    if _live_folders:
        # Imported already by make_temporary_folder (through tempfile): no import runs here.
        import shutil

        for path in list(_live_folders):
            shutil.rmtree(path, ignore_errors=True)
            _live_folders.discard(path)


# The cleanup signals received. The handler's exception can be lost: Python may run a handler
# inside a callback or finalizer (an import's module-lock callback, say), whose exceptions are
# printed and dropped. The places that must not go on after one check this (raise_if_terminated).
_received: list[int] = []


def _on_cleanup_signal(number: int, frame: FrameType | None) -> None:
    _received.append(number)
    _remove_live_temporaries()
    raise Terminated(number)


def termination() -> Terminated | None:
    """The `Terminated` of the cleanup signal that came, if one did."""
    return Terminated(_received[0]) if _received else None


def raise_if_terminated() -> None:
    """Raises `Terminated` again when a cleanup signal came, in case its first exception was lost."""
    if (stop := termination()) is not None:
        raise stop


def install_signal_cleanup() -> None:
    """Makes SIGTERM and SIGHUP remove the temporary files and raise `Terminated`.

    Python runs the handler in the main thread between bytecodes, and also inside a C call that
    waits with the interpreter lock released and polls for signals (PyErr_CheckSignals): the
    call then fails with `Terminated`. A signal the process was started ignoring (as under
    nohup) stays ignored. Calling this again does nothing; outside the main thread it does
    nothing either, since only the main thread may set handlers.
    """
    global _handlers_installed
    with _install_lock:
        if _handlers_installed or threading.current_thread() is not threading.main_thread():
            return
        for number in CLEANUP_SIGNALS:
            if signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, _on_cleanup_signal)
        _handlers_installed = True


# The machine a temporary file's process runs on, in its name beside the process id: a leftover
# is removed only by a process of the same machine that finds its maker gone.
_OWNER = f"{zlib.crc32(os.uname().nodename.encode()) & 0xFFFF:04x}" if hasattr(os, "uname") else "0000"


def _remove_leftovers(directory: str, name: str) -> None:
    """Removes the temporary files of `name` that a process of this machine, killed before it could
    clean up (SIGKILL, a crash, the OOM killer), left in `directory`: they can be hundreds of MB."""
    prefix = f".{name}.{_OWNER}."
    try:
        entries = [entry for entry in os.listdir(directory) if entry.startswith(prefix) and entry.endswith(".part")]
    except OSError:
        return
    for entry in entries:
        pid_text = entry[len(prefix):].split(".", 1)[0]
        if not pid_text.isdigit() or int(pid_text) == os.getpid():
            continue
        try:
            os.kill(int(pid_text), 0)
            continue  # its maker still runs
        except ProcessLookupError:
            pass
        except OSError:
            continue  # another user's process, alive
        try:
            os.unlink(os.path.join(directory, entry))
        except OSError:
            pass


def make_temporary(target: str, shown: str | None = None) -> tuple[int, str]:
    """(descriptor, path) of a new file beside `target`, hidden, with the usual permissions.

    The target directory is where the final rename happens, so the rename stays within one file
    system and the finished file appears in one step. The file counts as live until
    `release_temporary` or `remove_temporary`: the cleanup signals remove it. `shown` is the
    name errors give (the target by default).
    """
    raise_if_terminated()
    directory, name = os.path.split(os.path.abspath(target))
    _remove_leftovers(directory, name)
    while True:
        # os.urandom(6).hex() is secrets.token_hex(6), without the import of secrets (and its hashlib).
        temporary = os.path.join(directory, f".{name}.{_OWNER}.{os.getpid()}.{os.urandom(6).hex()}.part")
        # Recorded before it is made: a signal between the two finds nothing to remove, where
        # the other order could leave a file that nothing removes.
        _live_temporaries.add(temporary)
        try:
            # The mode open() gives a new file; the umask applies as usual.
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            _live_temporaries.discard(temporary)
            continue
        except BaseException as error:
            _live_temporaries.discard(temporary)
            if isinstance(error, OSError):
                raise ToolError(describe_os_error(shown or target, error, "cannot write")) from None
            raise
        return fd, temporary


def make_temporary_folder(target: str, role: str = "part") -> str:
    """A new hidden folder beside `target` (mode 0700), live until released or removed: the
    cleanup signals remove it with everything in it."""
    import tempfile

    raise_if_terminated()
    directory, name = os.path.split(os.path.abspath(target))
    try:
        # The name shortened so that the folder's name stays within the 255 bytes of a file name.
        made = tempfile.mkdtemp(prefix=f".{name[:100]}.", suffix=f".{role}", dir=directory)
    except OSError as error:
        raise ToolError(describe_os_error(target, error, "cannot create the directory")) from None
    _live_folders.add(made)
    return made


def release_temporary_folder(folder: str) -> None:
    """Forgets a temporary folder that has been renamed into place."""
    _live_folders.discard(folder)


def remove_temporary_folder(folder: str) -> None:
    """Removes a temporary folder with what it holds (if still there) and forgets it."""
    import shutil

    shutil.rmtree(folder, ignore_errors=True)
    _live_folders.discard(folder)


def release_temporary(temporary: str) -> None:
    """Forgets a temporary file that has been renamed into place."""
    _live_temporaries.discard(temporary)


def remove_temporary(temporary: str) -> None:
    """Removes a temporary file (if still there) and forgets it."""
    try:
        os.unlink(temporary)
    except FileNotFoundError:
        pass
    _live_temporaries.discard(temporary)


# True once hold_closed_standard_descriptors() put the null device on a closed descriptor 1.
_standard_output_held = False


def hold_closed_standard_descriptors() -> None:
    """Puts the null device on descriptors 0, 1 and 2 where they are closed (as after `>&-`).

    Otherwise the next file the process opens takes the lowest free number, 1 say, and whatever
    writes to standard output (the module's progress line, a stray print) writes into that
    file. `-` as an output stays refused: standard output is still taken as closed.
    """
    global _standard_output_held
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
            continue
        except OSError as error:
            if error.errno != errno.EBADF:
                continue
        opened = os.open(os.devnull, os.O_RDWR)
        if opened != fd:
            os.dup2(opened, fd)
            os.close(opened)
        if fd == 1:
            _standard_output_held = True


def standard_output_is_closed() -> bool:
    """True when descriptor 1 is not open, or was not open when the interpreter started.

    In the second case Python set sys.stdout to None, and descriptor 1 may since have been
    taken by a file this process opened (or by the null device, see
    hold_closed_standard_descriptors): writing to it would not reach standard output.
    """
    if sys.__stdout__ is None or _standard_output_held:
        return True
    try:
        os.fstat(1)
    except OSError as error:
        return error.errno == errno.EBADF
    return False


def _check_standard_output() -> None:
    if standard_output_is_closed():
        raise ToolError(f"{STANDARD_OUTPUT_NAME} is closed")


def write_error(shown: str, error: OSError) -> ToolError:
    """The one-line ToolError for a failed write to the output called `shown`."""
    if shown == STANDARD_OUTPUT_NAME and error.errno == errno.EBADF and standard_output_is_closed():
        return ToolError(f"{STANDARD_OUTPUT_NAME} is closed")
    return ToolError(describe_os_error(shown, error, "cannot write"))


class _OutputStream(io.BufferedWriter):
    """A buffered binary output whose write failures are one-line ToolErrors naming the target."""

    def __init__(self, raw: io.FileIO, shown: str) -> None:
        super().__init__(raw, buffer_size=STREAM_BUFFER_SIZE)
        self.shown = shown

    def write(self, buffer: ReadableBuffer, /) -> int:
        try:
            return super().write(buffer)
        except OSError as error:
            raise write_error(self.shown, error) from None

    def flush(self) -> None:
        try:
            super().flush()
        except OSError as error:
            raise write_error(self.shown, error) from None

    def close(self) -> None:
        try:
            super().close()
        except OSError as error:
            raise write_error(self.shown, error) from None


def _standard_descriptor(status: os.stat_result) -> int | None:
    """1 or 2 when `status` is the regular file that standard output or standard error writes to."""
    if not stat.S_ISREG(status.st_mode):
        return None
    for fd in (1, 2):
        try:
            other = os.fstat(fd)
        except OSError:
            continue
        if (other.st_dev, other.st_ino) == (status.st_dev, status.st_ino):
            return fd
    return None


# Symlinks followed on the way to an output, at most (the kernel's own limit).
SYMLINK_HOPS = 40


def _refuse_foreign_symlinks(target: str) -> None:
    """Refuses a symlink on the way to `target` that sits in a sticky world-writable folder (such
    as /tmp) and belongs neither to this user nor to the folder's owner, as the kernel's
    fs.protected_symlinks does: another user could point it at any file this user may write."""
    path = os.path.abspath(target)
    for _ in range(SYMLINK_HOPS):
        try:
            link = os.lstat(path)
        except OSError:
            return  # not there (yet): nothing is followed
        if not stat.S_ISLNK(link.st_mode):
            return
        folder = os.path.dirname(path)
        try:
            shared = os.stat(folder)
        except OSError:
            return
        sticky_and_open = shared.st_mode & stat.S_ISVTX and shared.st_mode & stat.S_IWOTH
        if sticky_and_open and link.st_uid not in (os.geteuid(), shared.st_uid):
            raise ToolError(f"{target}: a symlink in the shared folder {folder} that belongs to another user; it is "
                            "not followed for writing (give the file it points to, if that is meant)")
        try:
            path = os.path.join(folder, os.readlink(path))
        except OSError:
            return


def _final_path(target: str) -> str | None:
    """The file a rename must replace for `target`, or None when `target` is written directly."""
    _refuse_foreign_symlinks(target)
    try:
        status = os.stat(target)  # follows symlinks: the node that would be written
    except FileNotFoundError:
        # A new file, or a symlink whose target is not there yet: the rename makes it.
        return os.path.realpath(target)
    except OSError as error:
        raise ToolError(describe_os_error(target, error, "cannot write")) from None
    if stat.S_ISDIR(status.st_mode):
        raise ToolError(f"{target}: is a directory")
    if not stat.S_ISREG(status.st_mode) or _standard_descriptor(status) is not None:
        # A device, FIFO or socket cannot be replaced by a rename; nor should the very file
        # standard output was sent to (`--output /dev/stdout > file`).
        return None
    return os.path.realpath(target)


class OutputFiles:
    """A set of outputs, regular files among them written under temporary names and renamed into
    place together.

        with OutputFiles() as outputs:
            path = outputs.path_for(target)        # or: stream = outputs.open_binary(target)
            ...write path...
            outputs.commit()

    `path_for(target)` hands out the path to write: a temporary path beside a regular target, the
    target itself for a node written directly, and /dev/stdout for `-`. `open_binary(target)`
    opens that for writing (`-` on descriptor 1 itself, so that `>>` appends) as a buffered
    stream whose write failures are ToolErrors. `commit()` closes the streams and renames every
    temporary into place; leaving the `with` block without a commit (an error, an interrupt, a
    cleanup signal) removes every temporary file.
    """

    def __init__(self) -> None:
        self._pending: list[tuple[str, str, str]] = []  # temporary, final path, target as given
        self._streams: list[_OutputStream] = []

    def __enter__(self) -> OutputFiles:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.discard()

    def path_for(self, target: str) -> str:
        if target == STANDARD_OUTPUT:
            _check_standard_output()
            return STANDARD_OUTPUT_PATH
        final = _final_path(target)
        if final is None:
            return target
        fd, temporary = make_temporary(final, shown=target)
        try:
            # The file keeps the mode of the one it replaces (a 0600 file is not made 0644).
            os.fchmod(fd, stat.S_IMODE(os.stat(final).st_mode))
        except FileNotFoundError:
            pass  # a new file: the umask's mode
        except OSError as error:
            os.close(fd)
            remove_temporary(temporary)
            raise ToolError(describe_os_error(target, error, "cannot write")) from None
        os.close(fd)
        self._pending.append((temporary, final, target))
        return temporary

    def open_binary(self, target: str) -> BinaryIO:
        """A binary stream that writes `target` (see the class); closed by `commit()` at the latest."""
        if target == STANDARD_OUTPUT:
            _check_standard_output()
            if sys.stdout is not None:
                sys.stdout.flush()  # what was printed before goes first
            raw = io.FileIO(1, "w", closefd=False)
            shown = STANDARD_OUTPUT_NAME
        else:
            path = self.path_for(target)
            try:
                # The file standard output or error was sent to is written through that very
                # descriptor, so that `>>` still appends and the shell's offset is shared.
                descriptor = _standard_descriptor(os.stat(path)) if path == target else None
                raw = io.FileIO(path, "w") if descriptor is None else io.FileIO(descriptor, "w", closefd=False)
            except OSError as error:
                raise write_error(target, error) from None
            shown = target
        stream = _OutputStream(raw, shown)
        self._streams.append(stream)
        return stream

    def commit(self) -> None:
        raise_if_terminated()  # the temporaries are gone: nothing may be renamed into place
        while self._streams:
            self._streams[0].close()
            self._streams.pop(0)
        while self._pending:
            temporary, final, target = self._pending[0]
            try:
                os.replace(temporary, final)
            except OSError as error:
                raise ToolError(describe_os_error(target, error, "cannot write")) from None
            release_temporary(temporary)
            self._pending.pop(0)

    def discard(self) -> None:
        for stream in self._streams:
            try:
                stream.close()
            except (ToolError, OSError):
                pass  # the failure that brought us here is the one to report
        self._streams.clear()
        for temporary, _, _ in self._pending:
            remove_temporary(temporary)
        self._pending.clear()

"""The engine's look-ups and first reads of many files (look_up_files, read_file_heads) against
os.stat and os.read, on seeded random sets of files, and what the toolkit says of each through them."""

import os
import random
import stat
import threading

import pytest

from mutcontextor_tools import _engine, engine, inputs
from mutcontextor_tools.errors import ToolError

# An unreadable file is refused only where the process is not root (test_messages refuses root too).
KINDS = ("regular", "empty", "large", "unreadable", "missing", "directory", "dangling link", "link", "under a file",
         "fifo", "zero character")


def make_files(folder, generator, count):
    """`count` paths of random kinds (a few names twice), and the kinds made."""
    paths = []
    for number in range(count):
        kind = generator.choice(KINDS)
        path = folder / f"f{number}"
        if kind == "regular":
            path.write_bytes(generator.randbytes(generator.randint(1, 6000)))
        elif kind == "empty":
            path.write_bytes(b"")
        elif kind == "large":
            path.write_bytes(generator.randbytes(70_000))
        elif kind == "unreadable":
            path.write_bytes(b"x\n")
            path.chmod(0)
        elif kind == "directory":
            path.mkdir()
        elif kind == "dangling link":
            path.symlink_to(folder / "nowhere")
        elif kind == "link":
            (folder / f"t{number}").write_bytes(b"linked\n")
            path.symlink_to(folder / f"t{number}")
        elif kind == "under a file":
            path.write_bytes(b"x")
            path = path / "child"
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "zero character":
            path = folder / f"f{number}\0x"
        paths.append(str(path))
    paths += generator.sample(paths, min(3, len(paths)))
    return paths


def status_of(given):
    return (given.st_dev, given.st_ino, given.st_mode, given.st_size, given.st_mtime_ns, given.st_ctime_ns)


def expected_look(path):
    try:
        return status_of(os.stat(path))
    except OSError as error:
        return error.errno
    except ValueError:  # a zero character: left to the caller
        return None


def expected_head(path, size):
    try:
        given = os.stat(path)
    except OSError as error:
        return error.errno
    except ValueError:
        return None
    if not stat.S_ISREG(given.st_mode):
        return None  # not opened
    try:
        descriptor = os.open(path, os.O_RDONLY)
    except OSError as error:
        return error.errno
    try:
        own = os.fstat(descriptor)
        data = os.read(descriptor, size)
        ended = 0 < len(data) < size and own.st_size <= len(data) and os.read(descriptor, 1) == b""
    finally:
        os.close(descriptor)
    return (*status_of(own), data, ended)


@pytest.mark.parametrize("seed, count, size, threads", [
    (1, 40, 4096, 8),  # fewer paths than take a second thread
    (2, 400, 4096, 8),
    (3, 400, 1, 3),
    (4, 300, 5000, 1),
    (5, 0, 4096, 8),
])
def test_looks_and_heads_are_those_of_os_stat_and_os_read(tmp_path, seed, count, size, threads):
    generator = random.Random(seed)
    paths = make_files(tmp_path, generator, count)
    heads = _engine.read_file_heads(paths, size, threads)
    looks = _engine.look_up_files(paths, threads)
    assert looks == [expected_look(path) for path in paths]
    assert heads == [expected_head(path, size) for path in paths]
    if count:
        kinds = {type(head).__name__ for head in heads}
        assert kinds == {"tuple", "int", "NoneType"}
        # A head of one byte is never known to be the whole file; a short file's is.
        assert any(head[7] for head in heads if isinstance(head, tuple)) == (size > 1)


def test_a_fifo_is_looked_up_and_not_opened(tmp_path):
    # Opened, the FIFO would let the writer's open return; it stays blocked until the reader below.
    fifo = tmp_path / "calls.fifo"
    os.mkfifo(fifo)
    written = []
    writer = threading.Thread(target=lambda: written.append(fifo.write_bytes(b"data\n")))
    writer.start()
    try:
        assert _engine.read_file_heads([str(fifo)], 4096, 4) == [None]
        assert _engine.look_up_files([str(fifo)], 4)[0] == status_of(os.stat(fifo))
        writer.join(0.2)
        assert writer.is_alive() and not written
    finally:
        assert fifo.read_bytes() == b"data\n"
        writer.join()
    assert written == [5]


@pytest.mark.parametrize("kind", ["missing", "dangling link", "under a file", "directory"])
def test_a_failure_is_worded_as_the_open_words_it(tmp_path, kind):
    path = tmp_path / "calls.tsv"
    if kind == "dangling link":
        path.symlink_to(tmp_path / "nowhere")
    elif kind == "under a file":
        path.write_bytes(b"x")
        path = path / "child"
    elif kind == "directory":
        path.mkdir()
    paths = [str(path)]
    with pytest.raises(ToolError) as own:
        inputs._read_head(paths[0])
    with pytest.raises(ToolError) as through_engine:
        inputs.plan_inputs(paths, inputs.InputOptions())
    assert str(through_engine.value) == str(own.value)
    assert str(own.value).startswith(f"{path}: ")


def test_the_states_of_files_are_those_of_os_stat(tmp_path):
    generator = random.Random(6)
    paths = make_files(tmp_path, generator, 200)
    statuses = engine._statuses([path for path in paths if "\0" not in path])
    for path, status in zip([path for path in paths if "\0" not in path], statuses):
        expected = expected_look(path)
        assert status == (None if isinstance(expected, int) else expected)

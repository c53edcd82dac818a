"""The engine under faults: every way a run ends leaks no memory, descriptor or thread, and an
interrupt stops a run that is waiting for input."""

import ctypes
import os
import signal
import threading
import time

import pytest
from helpers import bgzf_block, open_descriptors, vcf_line
from meters import leaks, needs_a_meter
from mutcontextor_tools import _engine, engine
from mutcontextor_tools.errors import ToolError

pytestmark = pytest.mark.slow


def threads_of_process():
    return len(os.listdir("/proc/self/task"))


def settled(before):
    """The descriptors and threads of the process once they match `before`, or after 5 s.

    A joined thread can stay listed in /proc for a moment while the kernel finishes its exit.
    """
    deadline = time.monotonic() + 5
    while (now := (open_descriptors(), threads_of_process())) != before and time.monotonic() < deadline:
        time.sleep(0.05)
    return now


@pytest.fixture
def cases(tmp_path, write_vcf, make_reference):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50, "2": "CCGGTTAA" * 10}})
    (tmp_path / "folder.tsv").mkdir()
    (tmp_path / "reference" / "GRCh38" / "3.txt").mkdir()
    good = write_vcf([vcf_line(reference="G", alternate="A", position=str(p)) for p in (3, 7, 11)] +
                     [vcf_line(chromosome="2", reference="C", alternate="T", position="2")])

    def source(path, **extra):
        return {"path": path, "format": "text", **extra}

    return reference, {
        "catalogue": ([source(good)], "catalogue"),
        "annotate": ([source(good)], "annotate"),
        "check": ([source(good)], "check"),
        "missing-chromosome": ([source(write_vcf([vcf_line(chromosome="9")]))], "catalogue"),
        "unreadable-line": ([source(write_vcf(b"P\tS\tx\tGRCh38\tSNP\t1\t3\tx\tG\tA\n\xff\n"))], "catalogue"),
        "missing-file": ([source(good), source(str(tmp_path / "none.tsv"))], "catalogue"),
        "folder": ([source(str(tmp_path / "folder.tsv"))], "annotate"),
        "chromosome-folder": ([source(write_vcf([vcf_line(chromosome="3")]))], "annotate"),
        "damaged-gzip": ([source(write_vcf(b"\x1f\x8b\x08\x00garbage"), compression="gzip")], "catalogue"),
    }


def run(reference, sources, mode):
    return _engine.run(sources, reference, ["GRCh38"], 3, mode, 2)


@needs_a_meter
@pytest.mark.parametrize("case", ["catalogue", "annotate", "check", "missing-chromosome", "unreadable-line",
                                  "missing-file", "folder", "chromosome-folder", "damaged-gzip"])
def test_runs_leak_nothing(cases, case):
    reference, table = cases
    sources, mode = table[case]
    before = open_descriptors(), threads_of_process()

    def call():
        try:
            run(reference, sources, mode)
        except (OSError, _engine.FileError):
            pass

    assert leaks(call) == {}
    assert settled(before) == before


def test_failures_are_os_errors_or_reference_errors(cases):
    reference, table = cases
    with pytest.raises(FileNotFoundError) as missing:
        run(reference, *table["missing-file"])
    assert missing.value.filename.endswith("none.tsv")
    with pytest.raises(IsADirectoryError):
        run(reference, *table["folder"])
    with pytest.raises(_engine.FileError) as folder:
        run(reference, *table["chromosome-folder"])
    assert folder.value.args == (os.path.join(reference, "GRCh38", "3.txt"),
                                 "not a regular file (a chromosome file must be one)")
    with pytest.raises(_engine.FileError, match="compressed data"):
        run(reference, *table["damaged-gzip"])


@pytest.mark.parametrize("damage", [None, "trailing", "cut", "crc"])
def test_damaged_bgzf_blocks_fail_the_run(tmp_path, make_reference, damage):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    lines = "".join(vcf_line(position=str(p)) + "\n" for p in (3, 7, 11)).encode()
    path = tmp_path / "calls.tsv.gz"
    path.write_bytes(bgzf_block(lines[:40]) + bgzf_block(lines[40:], damage) + bgzf_block(b""))
    sources = [{"path": str(path), "format": "text", "compression": "bgzip"}]
    if damage is None:  # the blocks as made here are sound
        assert run(reference, sources, "catalogue")["counts"].sum() == 3
        return
    # zlib and libdeflate builds say what is wrong in their own words.
    with pytest.raises(_engine.FileError, match="the compressed data (is damaged|ends in the middle of a block)"):
        run(reference, sources, "catalogue")


def test_an_interrupt_stops_a_run_waiting_for_input(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    fifo = tmp_path / "slow.tsv"
    os.mkfifo(fifo)
    # The writer sends one line and then nothing; it closes only after a long while, so a run that
    # returns before then was stopped by the interrupt.
    writer_done = threading.Event()

    def writer():
        with open(fifo, "w") as pipe:
            pipe.write(vcf_line(position="3") + "\n")
            pipe.flush()
            writer_done.wait(30)

    before = open_descriptors(), threads_of_process()
    # Ctrl-C as an interactive interpreter has it, whatever the process inherited.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    feeding = threading.Thread(target=writer)
    feeding.start()
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            _engine.run([{"path": str(fifo), "format": "text"}], reference, ["GRCh38"], 3, "catalogue", 2)
            pytest.fail(f"the run ended by itself after {time.monotonic() - started:.1f} s")
        stopped = time.monotonic() - started
    finally:
        writer_done.set()
        feeding.join()
        timer.join()
        signal.signal(signal.SIGINT, handler)
    assert stopped < 25  # not the writer closing the pipe
    assert settled(before) == before


_LIBC = ctypes.CDLL(None, use_errno=True)


@pytest.mark.skipif(not hasattr(_LIBC, "tgkill"), reason="needs tgkill to signal one thread")
def test_a_signal_to_a_run_thread_interrupts_nothing(tmp_path, make_reference):
    """A run's own threads keep the process's signals blocked: signals sent to them while one
    waits in the open of a FIFO for its writer do not fail the open."""
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    fifo = tmp_path / "late.tsv"
    os.mkfifo(fifo)
    handler = signal.signal(signal.SIGUSR1, lambda number, frame: None)
    before = set(os.listdir("/proc/self/task"))
    outcome = {}

    def call():
        outcome["thread"] = str(threading.get_native_id())
        try:
            outcome["result"] = _engine.run([{"path": str(fifo), "format": "text"}], reference, ["GRCh38"], 3,
                                            "catalogue", 1)
        except Exception as error:  # reported below
            outcome["error"] = error

    caller = threading.Thread(target=call)
    caller.start()
    try:
        deadline = time.monotonic() + 10
        while len(set(os.listdir("/proc/self/task")) - before) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        run_threads = set(os.listdir("/proc/self/task")) - before - {outcome["thread"]}
        assert run_threads
        for _ in range(30):  # for 0.3 s, whatever the run's thread is doing meanwhile
            for tid in run_threads:
                _LIBC.tgkill(os.getpid(), int(tid), signal.SIGUSR1)
            time.sleep(0.01)
        # The writer comes only while the run still waits for it.
        while caller.is_alive() and time.monotonic() < deadline:
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                time.sleep(0.01)
                continue
            os.write(writer, (vcf_line(position="3") + "\n").encode())
            os.close(writer)
            break
    finally:
        caller.join(10)
        signal.signal(signal.SIGUSR1, handler)
    assert not caller.is_alive()
    assert "error" not in outcome, outcome.get("error")
    assert outcome["result"]["counts"].sum() == 1


def test_unreadable_lines_name_the_file_and_line(tmp_path, write_vcf, make_reference):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    path = write_vcf([vcf_line(position="3"), vcf_line(position="x7"), vcf_line(position="0")])
    with pytest.raises(ToolError) as excinfo:
        engine.catalogue([path], reference, progress=False)
    assert str(excinfo.value) == f"{path}: line 2: position 'x7' is not a whole number from 1"


@pytest.mark.parametrize("lines, message", [
    ([vcf_line(chromosome="9", position="3")], "line 1: chromosome 9: the reference has no file for this chromosome"),
    ([vcf_line(position="3"), vcf_line(position="4", reference="G")],
     "line 2: chromosome 1: the reference allele differs from the reference base"),
    ([vcf_line(position="200", reference="T")], "line 1: chromosome 1: the context runs past the end of the chromosome"),
], ids=["missing-chromosome", "reference-mismatch", "past-end"])
def test_strict_makes_each_skip_an_error(tmp_path, write_vcf, make_reference, lines, message):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    path = write_vcf(lines)
    skipped = engine.catalogue([path], reference, progress=False, max_mismatch=1)  # one of one: kept as is
    assert skipped.summary.kept == len(lines) - 1
    with pytest.raises(ToolError) as excinfo:
        engine.catalogue([path], reference, strict=True, progress=False)
    assert str(excinfo.value) == f"{path}: {message} (--strict)"

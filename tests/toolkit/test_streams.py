"""Streams given by name are streams: a pipe of `<(...)`, a named FIFO with one writer and a slow
writer are read once, their head handed on to the run as standard input's is, plain or gzip.
Each case runs the command through bash and must count what the plain file counts."""

import gzip
import os
import re
import random
import shlex
import signal
import subprocess

import pytest
from helpers import CONSOLE, encode_bases, vcf_line

LENGTH = 5_000
# Writes the file named by argv[1] to the FIFO argv[2] in small pieces, with pauses between them.
SLOW_WRITER = """
import sys, time
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb", buffering=0) as fifo:
    for start in range(0, len(data), 7_000):
        fifo.write(data[start:start + 7_000])
        time.sleep(0.02)
"""


@pytest.fixture
def calls(tmp_path):
    """A reference and a text-layout file larger than a head read (64 KiB and 20 lines), plain and gzip."""
    rng = random.Random(5)
    sequence = "".join(rng.choice("ACGT") for _ in range(LENGTH))
    (tmp_path / "ref" / "GRCh38").mkdir(parents=True)
    (tmp_path / "ref" / "GRCh38" / "1.txt").write_bytes(encode_bases(sequence))
    lines = []
    for number in range(3_000):
        position = rng.randint(2, LENGTH - 1)
        reference = sequence[position - 1]
        lines.append(vcf_line(first=f"S{number % 3}", position=str(position), reference=reference,
                              alternate=rng.choice([base for base in "ACGT" if base != reference])))
    data = "".join(line + "\n" for line in lines).encode()
    (tmp_path / "calls.tsv").write_bytes(data)
    (tmp_path / "calls.tsv.gz").write_bytes(gzip.compress(data))
    (tmp_path / "small.tsv").write_bytes(data[:data.index(b"\n") + 1])
    return tmp_path


def catalogue(directory, source, output, setup=""):
    """Runs `catalogue SOURCE` in bash (after `setup`); (status, standard error)."""
    command = " ".join(shlex.quote(word) for word in [*CONSOLE, "catalogue"]) + f" {source} --reference ref " \
              f"--output {output}"
    # In a session of its own, so that a hang ends with every process of the case.
    process = subprocess.Popen(["bash", "-c", f"{setup}{command}"], cwd=directory, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        _, stderr = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode, stderr


CASES = {
    "process-substitution": ("calls.tsv", "<(cat calls.tsv)", ""),
    "process-substitution-small": ("small.tsv", "<(cat small.tsv)", ""),
    "process-substitution-gzip": ("calls.tsv", "<(cat calls.tsv.gz)", ""),
    "fifo-one-writer": ("calls.tsv", "fifo", "mkfifo fifo; cat calls.tsv > fifo & "),
    "fifo-gzip-one-writer": ("calls.tsv", "fifo", "mkfifo fifo; cat calls.tsv.gz > fifo & "),
    "fifo-slow-writer": ("calls.tsv", "fifo", "mkfifo fifo; {python} -c {writer} calls.tsv fifo & "),
}


@pytest.mark.parametrize("case", CASES)
def test_a_stream_counts_what_the_plain_file_counts(calls, case):
    plain, source, setup = CASES[case]
    setup = setup.format(python=shlex.quote(CONSOLE[0]), writer=shlex.quote(SLOW_WRITER))
    expected = catalogue(calls, plain, "plain.tsv")
    assert expected[0] == 0 and expected[1].count("\n") == 1

    found = catalogue(calls, source, "streamed.tsv", setup)

    # The summary names the file that held later copies of a variant: the stream's name, not the file's.
    status, line = found
    assert (status, re.sub(r"copies in [^)]*\)", "copies in calls.tsv)", line)) == expected
    assert (calls / "streamed.tsv").read_bytes() == (calls / "plain.tsv").read_bytes()
    left = sorted(name for name in os.listdir(calls) if name.endswith(".tsv") or name.endswith(".part"))
    assert left == ["calls.tsv", "plain.tsv", "small.tsv", "streamed.tsv"]

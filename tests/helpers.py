"""Small builders for test inputs (variant lines, chromosome bytes, descriptor lists) and the console runner."""

import os
import subprocess
import sys

# The `mutcontextor` command as the console entry point runs it, in a fresh interpreter.
CONSOLE = [sys.executable, "-m", "mutcontextor_tools"]

# Byte codes of a chromosome sequence file for the letters used in tests.
BASE_CODES = {"A": 0, "C": 1, "G": 2, "T": 3, "N": 16}


def encode_bases(text):
    """Turns a text of A, C, G, T and N into the bytes of a chromosome sequence file."""
    return bytes(BASE_CODES[letter] for letter in text)


def vcf_line(first="P1", second="S1", build="GRCh38", kind="SNP", chromosome="1", position="100",
             reference="G", alternate="A", extra=()):
    """One tab-separated variant line with the ten columns the reader looks at, plus `extra`."""
    columns = [first, second, "x", build, kind, chromosome, str(position), "x", reference, alternate, *extra]
    return "\t".join(columns)


def open_descriptors():
    """The numbers of this process's open file descriptors."""
    return sorted(int(fd) for fd in os.listdir("/proc/self/fd"))


def run_console(*arguments, cwd=None, input=None):
    """Runs `mutcontextor ARGUMENTS...` in `cwd`; returns the finished process, its output as text."""
    return subprocess.run([*CONSOLE, *map(str, arguments)], cwd=cwd, input=input, capture_output=True, text=True,
                          timeout=300, check=False)

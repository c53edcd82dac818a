"""Small builders for test inputs (variant lines, chromosome bytes, BGZF blocks, descriptor lists), the console
runner, and child processes that are signalled and always reaped."""

import contextlib
import os
import re
import signal
import struct
import subprocess
import sys
import zlib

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


def bgzf_block(data, damage=None):
    """One BGZF block holding `data`: a gzip member whose BC extra field gives the block's size.

    damage: "trailing" puts four bytes after the member (the data's size again, so that the
    block still ends as a member does), "cut" drops the second half of the deflated data, "crc"
    spoils the member's checksum.
    """
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    deflated = packer.compress(data) + packer.flush()
    crc = zlib.crc32(data)
    after = b""
    if damage == "trailing":
        after = struct.pack("<I", len(data))
    elif damage == "cut":
        deflated = deflated[:len(deflated) // 2]
    elif damage == "crc":
        crc ^= 1
    member_end = deflated + struct.pack("<II", crc, len(data)) + after
    size = 18 + len(member_end)
    return b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC" + struct.pack("<HH", 2, size - 1) + member_end


def _default_signal_actions():
    # A suite run under nohup, or as a background job of a script, inherits SIGHUP or SIGINT
    # ignored, and an ignored signal stays ignored across exec: the children that tests signal
    # start with the default actions, as from a terminal.
    for number in (signal.SIGHUP, signal.SIGINT):
        signal.signal(number, signal.SIG_DFL)


@contextlib.contextmanager
def child_process(command, *, group=False, **options):
    """A child started with subprocess.Popen(command, **options), killed and reaped however the block
    ends; `group` starts it in a session of its own and kills the whole group."""
    process = subprocess.Popen(command, start_new_session=group, preexec_fn=_default_signal_actions, **options)
    try:
        yield process
    finally:
        if process.poll() is None:
            if group:
                os.killpg(process.pid, signal.SIGKILL)
            else:
                process.kill()
            process.wait()


def stop_with(process, number, group=False, timeout=60):
    """Sends signal `number` to the child (to its process group with `group`) and waits for it to end;
    returns its (stdout, stderr)."""
    if group:
        os.killpg(process.pid, number)
    else:
        process.send_signal(number)
    return process.communicate(timeout=timeout)


def pdf_pages(path):
    """The number of pages of a PDF file, from its page objects (matplotlib writes them uncompressed)."""
    with open(path, "rb") as document:
        return len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", document.read()))


# A command's prefix that runs it as root without root's file permission overrides, so that file
# modes refuse it as they refuse any other user.
DROP_FILE_OVERRIDES = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                       "--bounding-set=-dac_override,-dac_read_search"]

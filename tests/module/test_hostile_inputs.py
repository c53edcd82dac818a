"""Hostile and awkward inputs: huge lines, bytes split by the reader's 64 KiB reads, NUL bytes,
odd positions, pipes, permissions and a standard output that cannot be written. Each case must
give its stated result, never a crash or a hang; the risky ones run in a child process with a
timeout."""

import errno
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import mutcontextor
from helpers import vcf_line

READ_SIZE = 64 * 1024
# Chromosome 1 as ACGT repeated: the default line (G>A at 100, context 3) reads GTA at 98..100.
SEQUENCE = "ACGT" * 50
DEFAULT_LABEL = "T[C>T]C"
READ_ERROR = "Error reading line from the VCF file"


@pytest.fixture
def reference(make_reference):
    return make_reference({"GRCh38": {"1": SEQUENCE}})


@pytest.fixture
def parse(write_vcf, reference):
    """parse(content bytes) -> the result rows as lists, with context 3."""

    def run(content):
        return mutcontextor.parse_vcf_files([write_vcf(content)], reference, 3).tolist()

    return run


def run_child(script, *args, timeout=60, **kwargs):
    """Runs a Python script in a child process and returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                          capture_output=True, timeout=timeout, check=False, **kwargs)


def child_result(process):
    """The JSON value on the last line of a child's output, printed after a line feed of its own
    because a failed call leaves its progress line open."""
    assert process.returncode == 0, process.stderr.decode()
    return json.loads(process.stdout.split(b"\n")[-2])


def straddling(before, after, boundary=READ_SIZE):
    """A comment line that puts `before` just ahead of the boundary and `after` just behind it."""
    head = b"#" + b"x" * (boundary - 1 - len(before)) + before
    assert len(head) == boundary
    return head + after


def test_line_of_several_megabytes_between_short_lines(parse):
    # The key holds 3 MB and an ignored column 2 MB more, far beyond the 64 KiB reads.
    key_text = "k" * 3_000_000
    long_line = vcf_line(first=key_text, extra=("e" * 2_000_000,))
    before = vcf_line(first="before")
    after = vcf_line(first="after", reference="C", alternate="T", position="11")
    rows = parse(("\n".join([before, long_line, after]) + "\n").encode())
    assert [len(key) for key, _ in rows] == [len("before::S1"), len(key_text) + 4, len("after::S1")]
    assert rows[1] == [key_text + "::S1", DEFAULT_LABEL]
    assert rows[2] == ["after::S1", "C[C>T]T"]


@pytest.mark.parametrize("split", [1, 2, 3], ids=["1+3", "2+2", "3+1"])
def test_four_byte_character_split_by_a_read(parse, split):
    character = "\U0001F9EC".encode()
    content = straddling(character[:split], character[split:]) + b"\n"
    content += vcf_line(first="\U0001F9EC").encode() + b"\n"
    assert parse(content) == [["\U0001F9EC::S1", DEFAULT_LABEL]]


def test_carriage_return_and_line_feed_split_by_a_read(parse):
    # The record itself ends in the CR before the boundary; its LF comes first in the next read.
    record = vcf_line().encode()
    head = b"#" + b"x" * (READ_SIZE - len(record) - 3) + b"\n" + record + b"\r"
    assert len(head) == READ_SIZE
    assert parse(head + b"\n" + vcf_line(first="P2").encode() + b"\n") == [
        ["P1::S1", DEFAULT_LABEL], ["P2::S1", DEFAULT_LABEL]]


@pytest.mark.parametrize("before, after", [
    (b"\xc3", b"x"),
    (b"x", b"\x80"),
    (b"\xe2\x82", b"x"),
    (b"\xed", b"\xa0\x80"),
    (b"\xf0\x9f", b"\xa7"),
], ids=["truncated-two-byte", "lone-continuation", "truncated-three-byte", "surrogate", "truncated-four-byte"])
def test_invalid_bytes_split_by_a_read(parse, before, after):
    content = straddling(before, after) + b"\n" + vcf_line().encode() + b"\n"
    with pytest.raises(OSError) as excinfo:
        parse(content)
    assert type(excinfo.value) is OSError
    assert str(excinfo.value) == READ_ERROR


@pytest.mark.parametrize("line, rows", [
    (vcf_line(first="P\x001"), [["P\x001::S1", DEFAULT_LABEL]]),
    (vcf_line(extra=("\x00",)).replace("\tx\t", "\t\x00\x00\t", 1), [["P1::S1", DEFAULT_LABEL]]),
    (vcf_line(build="GRCh38\x00"), []),
    (vcf_line(alternate="A\x00"), []),
    ("\x00" * 9, []),
], ids=["in-key", "in-ignored-columns", "after-build", "after-alternate", "nul-only-line"])
def test_nul_bytes_inside_lines(parse, line, rows):
    assert parse((line + "\n" + "\x00\n").encode()) == rows


def test_nul_byte_in_position_is_an_invalid_digit(parse, capfd):
    with pytest.raises(BaseException) as excinfo:
        parse((vcf_line(position="10\x000") + "\n").encode())
    assert type(excinfo.value).__name__ == "InternalError"
    assert excinfo.value.args == ("Failed to convert the position text to an integer: invalid digit found in string",)
    capfd.readouterr()


def test_nul_byte_in_chromosome_fails_to_open_the_bytes_file(parse):
    with pytest.raises(OSError) as excinfo:
        parse((vcf_line(chromosome="1\x00") + "\n").encode())
    assert str(excinfo.value) == "Failed to open the bytes file"


@pytest.mark.parametrize("position", ["0" * 30 + "100", "+" + "0" * 30 + "100"], ids=["zeros", "plus-zeros"])
def test_position_with_thirty_leading_zeros(parse, position):
    assert parse((vcf_line(position=position) + "\n").encode()) == [["P1::S1", DEFAULT_LABEL]]


def test_position_of_thirty_zeros_is_zero(parse):
    with pytest.raises(OSError) as excinfo:
        parse((vcf_line(position="0" * 30) + "\n").encode())
    assert str(excinfo.value) == "Error seeking to the specified position"


def test_variant_file_that_is_a_directory(tmp_path, reference):
    with pytest.raises(OSError) as excinfo:
        mutcontextor.parse_vcf_files([str(tmp_path)], reference, 3)
    assert type(excinfo.value) is OSError
    assert excinfo.value.args == (READ_ERROR,)


VARIANTS_PIPE_SCRIPT = """
    import json, os, subprocess, sys
    import mutcontextor
    fifo, reference, content = sys.argv[1:4]
    os.mkfifo(fifo)
    # A separate writer process: this one holds the interpreter lock for the whole call.
    writer = subprocess.Popen([sys.executable, "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])",
                               fifo, content])
    try:
        print("\\n" + json.dumps(mutcontextor.parse_vcf_files([fifo], reference, 3).tolist()))
    finally:
        writer.wait(30)
"""


def test_variant_file_that_is_a_pipe_is_read_to_its_end(tmp_path, reference):
    content = vcf_line() + "\n" + vcf_line(first="P2", reference="C", alternate="T", position="11")
    process = run_child(VARIANTS_PIPE_SCRIPT, tmp_path / "variants.fifo", reference, content)
    assert child_result(process) == [["P1::S1", DEFAULT_LABEL], ["P2::S1", "C[C>T]T"]]


CHROMOSOME_FIFO_SCRIPT = """
    import json, os, sys
    import mutcontextor
    kind, vcf, reference = sys.argv[1:4]
    fifo = os.path.join(reference, "GRCh38", "1.txt")
    os.mkfifo(fifo)
    waiting = b""
    if kind == "with-data":
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(fifo, os.O_WRONLY)
        os.write(writer, bytes(200))
    try:
        mutcontextor.parse_vcf_files([vcf], reference, 3)
        outcome = None
    except OSError as error:
        outcome = str(error)
    if kind == "with-data":
        waiting = os.read(reader, 1000)
    print("\\n" + json.dumps([outcome, len(waiting)]))
"""


@pytest.mark.parametrize("kind, unread", [("no-writer", 0), ("with-data", 200)], ids=["no-writer", "with-data"])
def test_chromosome_file_that_is_a_fifo_cannot_be_positioned(make_reference, write_vcf, kind, unread):
    # Neither open nor read may wait for a writer, and data in the pipe stays where it is.
    reference = make_reference({"GRCh38": {}})
    process = run_child(CHROMOSOME_FIFO_SCRIPT, kind, write_vcf([vcf_line()]), reference, timeout=30)
    assert child_result(process) == ["Error seeking to the specified position", unread]


# Dropping CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH makes even root obey the permission bits.
PERMISSION_SCRIPT = """
    import ctypes, json, os, sys
    import mutcontextor
    vcf, reference, scratch = sys.argv[1:4]

    def drop_file_permission_overrides():
        class Header(ctypes.Structure):
            _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
        class Data(ctypes.Structure):
            _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                        ("inheritable", ctypes.c_uint32)]
        libc = ctypes.CDLL(None, use_errno=True)
        header, data = Header(0x20080522, 0), (Data * 2)()
        if libc.capget(ctypes.byref(header), data) != 0:
            return
        keep = ~((1 << 1) | (1 << 2)) & 0xFFFFFFFF
        for field in ("effective", "permitted", "inheritable"):
            setattr(data[0], field, getattr(data[0], field) & keep)
        libc.capset(ctypes.byref(header), data)

    drop_file_permission_overrides()
    # A directory without any permission bits must refuse to be listed.
    probe = os.path.join(scratch, "probe")
    os.mkdir(probe, 0)
    try:
        os.listdir(probe)
        print("\\n" + json.dumps({"skip": "the permission bits are not enforced for this process"}))
        sys.exit(0)
    except PermissionError:
        pass
    finally:
        os.rmdir(probe)
    try:
        outcome = {"rows": mutcontextor.parse_vcf_files([vcf], reference, 3).tolist()}
    except OSError as error:
        outcome = {"error": str(error)}
    print("\\n" + json.dumps(outcome))
"""


@pytest.mark.parametrize("target, mode, outcome", [
    ("reference", 0o111, {"rows": [["P1::S1", DEFAULT_LABEL]]}),
    ("build", 0o111, {"rows": [["P1::S1", DEFAULT_LABEL]]}),
    ("reference", 0o600, {"error": "Failed to open the bytes file"}),
    ("build", 0o600, {"error": "Failed to open the bytes file"}),
    ("chromosome", 0o000, {"error": "Failed to open the bytes file"}),
    ("variants-directory", 0o111, {"rows": [["P1::S1", DEFAULT_LABEL]]}),
    ("variants-directory", 0o600, {"error": "Failed to open the VCF file"}),
    ("variants", 0o000, {"error": "Failed to open the VCF file"}),
], ids=["reference-search-only", "build-search-only", "reference-no-search", "build-no-search",
        "chromosome-unreadable", "variants-directory-search-only", "variants-directory-no-search",
        "variants-unreadable"])
def test_permissions(tmp_path, make_reference, target, mode, outcome):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    (tmp_path / "variants").mkdir()
    vcf = tmp_path / "variants" / "v.vcf"
    vcf.write_text(vcf_line() + "\n")
    path = {"reference": reference, "build": os.path.join(reference, "GRCh38"),
            "chromosome": os.path.join(reference, "GRCh38", "1.txt"),
            "variants-directory": str(tmp_path / "variants"), "variants": str(vcf)}[target]
    old_mode = stat.S_IMODE(os.stat(path).st_mode)
    os.chmod(path, mode)
    try:
        process = run_child(PERMISSION_SCRIPT, vcf, reference, tmp_path)
    finally:
        os.chmod(path, old_mode)
    result = child_result(process)
    if "skip" in result:
        pytest.skip(result["skip"])
    assert result == outcome


STDOUT_SCRIPT = """
    import json, os, sys
    import mutcontextor
    kind, vcf, reference, report = sys.argv[1:5]
    if kind == "closed":
        os.close(1)
    else:
        # A pipe whose reading end is gone; Python ignores SIGPIPE, so the write gets EPIPE.
        read_end, write_end = os.pipe()
        os.dup2(write_end, 1)
        os.close(write_end)
        os.close(read_end)
    outcome = {}
    try:
        mutcontextor.parse_vcf_files([vcf], reference, 3)
    except BaseException as error:
        outcome["first"] = [type(error).__name__, type(error).__module__, isinstance(error, Exception),
                            list(error.args)]
    # The same process can go on once standard output works again.
    out = os.open(report + ".out", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    if out != 1:
        os.dup2(out, 1)
        os.close(out)
    outcome["second"] = mutcontextor.parse_vcf_files([vcf], reference, 3).tolist()
    with open(report, "w") as f:
        json.dump(outcome, f)
"""


@pytest.mark.parametrize("kind, error", [("closed", errno.EBADF), ("broken-pipe", errno.EPIPE)],
                         ids=["closed", "broken-pipe"])
def test_unwritable_standard_output_is_an_internal_error(tmp_path, reference, write_vcf, kind, error):
    vcf = write_vcf([vcf_line()])
    report = tmp_path / "report.json"
    process = run_child(STDOUT_SCRIPT, kind, vcf, reference, report)
    assert process.returncode == 0, process.stderr.decode()
    message = "failed to write the progress line to standard output: " + os.strerror(error)
    assert json.loads(report.read_text()) == {
        "first": ["InternalError", "mutcontextor", False, [message]],
        "second": [["P1::S1", DEFAULT_LABEL]],
    }
    assert process.stderr.decode().startswith(f"mutcontextor: internal error: {message} (")
    assert (tmp_path / "report.json.out").read_bytes() == b"\rProcessed: 100% (1/1)\n"

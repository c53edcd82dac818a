"""The progress line on file descriptor 1: when it is written, its percentages, and its line feed."""

import contextlib
import errno
import io
import json
import os
import subprocess
import sys
import textwrap

import pytest

import mutcontextor
from helpers import vcf_line

parse_vcf_files = mutcontextor.parse_vcf_files

# Position 2 with context 3 reads offsets 0..2 of the four-byte chromosome; position 100 runs past its end.
GOOD = (vcf_line(chromosome="1", position="2", reference="C", alternate="T") + "\n").encode()
BAD = (vcf_line(chromosome="1", position="100", reference="C", alternate="T") + "\n").encode()


@pytest.fixture
def reference(make_reference):
    return make_reference({"GRCh37": {"1": "ACGT"}, "GRCh38": {"1": "ACGT"}})


@pytest.fixture
def records(write_vcf):
    """records(count, failing=None) -> a variant file of `count` records on one chromosome, the record
    numbered `failing` (counted from 1) having a window past the end of the chromosome."""

    def make(count, failing=None):
        if failing is None:
            return write_vcf(GOOD * count)
        return write_vcf(GOOD * (failing - 1) + BAD + GOOD * (count - failing))

    return make


def lines(*entries):
    return "".join(f"\rProcessed: {percent}% ({done}/{total})" for percent, done, total in entries)


@pytest.mark.parametrize("count, expected", [
    (1, lines((100, 1, 1))),
    (999, lines((100, 999, 999))),
    (1000, lines((100, 1000, 1000))),
    (1001, lines((100, 1000, 1001), (100, 1001, 1001))),
    (2500, lines((40, 1000, 2500), (80, 2000, 2500), (100, 2500, 2500))),
    (8000, lines((13, 1000, 8000), (25, 2000, 8000), (38, 3000, 8000), (50, 4000, 8000),
                 (63, 5000, 8000), (75, 6000, 8000), (88, 7000, 8000), (100, 8000, 8000))),
], ids=["1", "999", "1000", "1001", "2500", "8000"])
def test_progress_lines_and_closing_line_feed(records, reference, capfd, count, expected):
    result = parse_vcf_files([records(count)], reference, 3)
    assert result.shape == (count, 2)
    assert capfd.readouterr().out == expected + "\n"


@pytest.mark.parametrize("file_count", [0, 2], ids=["no-files", "no-records"])
def test_without_records_only_the_line_feed_is_written(write_vcf, reference, capfd, file_count):
    vcf_files = [write_vcf(["#header", vcf_line(build="hg19")]) for _ in range(file_count)]
    parse_vcf_files(vcf_files, reference, 3)
    assert capfd.readouterr().out == "\n"


def test_total_counts_every_build_chromosome_and_file(write_vcf, make_reference, capfd):
    reference = make_reference({build: {name: "ACGT" for name in ("1", "2")} for build in ("GRCh37", "GRCh38")})
    files = [write_vcf([vcf_line(build=build, chromosome=name, position="2") for _ in range(150)
                        for build in ("GRCh37", "GRCh38") for name in ("1", "2")]) for _ in range(2)]
    parse_vcf_files(files, reference, 3)
    assert capfd.readouterr().out == lines((83, 1000, 1200), (100, 1200, 1200)) + "\n"


@pytest.mark.parametrize("count, failing, expected", [
    (3000, 1500, lines((33, 1000, 3000))),
    (3000, 2000, lines((33, 1000, 3000), (67, 2000, 3000))),
    (3000, 1000, lines((33, 1000, 3000))),
    (3000, 1, ""),
    (3000, 3000, lines((33, 1000, 3000), (67, 2000, 3000), (100, 3000, 3000))),
    (200000, 1001, lines((1, 1000, 200000))),
], ids=["at-1500", "at-2000", "at-1000", "first", "last", "half-a-percent-rounds-up"])
def test_failing_window_leaves_the_lines_so_far_without_line_feed(records, reference, capfd, count, failing,
                                                                  expected):
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([records(count, failing)], reference, 3)
    assert str(excinfo.value) == "Error reading data from the file"
    assert capfd.readouterr().out == expected


def test_percentage_uses_double_division_then_rounds_half_away(records, reference, capfd):
    # 23000 / 40000 * 100.0 is 57.49999999999999 in double precision.
    with pytest.raises(OSError):
        parse_vcf_files([records(40000, 23001)], reference, 3)
    written = capfd.readouterr().out.split("\r")
    assert written[0] == "" and len(written) == 24
    assert written[1] == "Processed: 3% (1000/40000)"
    assert written[23] == "Processed: 57% (23000/40000)"


def test_redirecting_sys_stdout_does_not_capture_the_line(records, reference, capfd):
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        parse_vcf_files([records(1)], reference, 3)
    assert redirected.getvalue() == ""
    assert capfd.readouterr().out == lines((100, 1, 1)) + "\n"


WRITE_FAILURE_SCRIPT = """
    import json, sys
    import mutcontextor
    vcf_files, reference, report = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    try:
        mutcontextor.parse_vcf_files(vcf_files, reference, 3)
        outcome = {"raised": None}
    except BaseException as error:
        outcome = {"raised": type(error).__name__, "is Exception": isinstance(error, Exception),
                   "args": list(error.args)}
    with open(report, "w") as f:
        json.dump(outcome, f)
"""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full to make writes fail")
@pytest.mark.parametrize("count", [0, 1], ids=["line-feed-fails", "progress-line-fails"])
def test_failed_write_to_standard_output_is_an_internal_error(records, reference, tmp_path, count):
    vcf_files = [records(count)] if count else []
    report = tmp_path / "report.json"
    with open("/dev/full", "wb") as full:
        process = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(WRITE_FAILURE_SCRIPT), json.dumps(vcf_files), reference,
             str(report)],
            stdout=full, stderr=subprocess.PIPE, timeout=60, check=False)
    assert process.returncode == 0, process.stderr.decode()
    message = "failed to write the progress line to standard output: " + os.strerror(errno.ENOSPC)
    assert json.loads(report.read_text()) == {"raised": "InternalError", "is Exception": False, "args": [message]}
    assert process.stderr.decode().startswith(f"mutcontextor: internal error: {message} (")

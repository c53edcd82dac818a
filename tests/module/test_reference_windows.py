"""Chromosome sequence files: which file and bytes a window reads, byte decoding, and the three read errors."""

import os

import pytest

import mutcontextor
from helpers import open_descriptors, vcf_line

parse_vcf_files = mutcontextor.parse_vcf_files


def c_to_t(position, chromosome="1", build="GRCh38", first="P1"):
    return vcf_line(first=first, build=build, chromosome=chromosome, position=str(position),
                    reference="C", alternate="T")


@pytest.fixture
def call(write_vcf):
    """call(lines, reference, context) -> rows of parse_vcf_files."""

    def run(lines, reference, context):
        return parse_vcf_files([write_vcf(lines)], reference, context).tolist()

    return run


@pytest.fixture
def fails_with(call):
    """fails_with(lines, reference, context) -> the message of the OSError the call raises."""

    def run(lines, reference, context):
        with pytest.raises(OSError) as excinfo:
            call(lines, reference, context)
        assert type(excinfo.value) is OSError and len(excinfo.value.args) == 1
        return str(excinfo.value)

    return run


@pytest.mark.parametrize("content, position, context, label", [
    (bytes(range(21)), 11, 20, "ACGTACGTAC[C>T]TACGTNNNN "),
    (bytes([0, 5, 10, 15, 16]), 3, 4, "AC[C>T]TN"),
    (bytes([65, 20, 2, 19, 128]), 3, 4, "  [C>T]N "),
    (bytes([4, 9, 14, 255, 7, 17, 13]), 4, 6, "ACG[C>T]TNC"),
], ids=["bytes-0-to-20", "one-of-each-base", "letters-are-not-bases", "higher-groups"])
def test_bytes_decode_through_the_table(make_reference, call, content, position, context, label):
    reference = make_reference({"GRCh38": {"1": content}})
    assert call([c_to_t(position)], reference, context) == [["P1::S1", label]]


def test_flipped_window_of_every_byte_value_group(make_reference, call):
    reference = make_reference({"GRCh38": {"1": bytes(range(21))}})
    line = vcf_line(position="11", reference="G", alternate="A")
    assert call([line], reference, 20) == [["P1::S1", " NNNNACGTA[C>T]GTACGTACGT"]]


def test_each_record_reads_the_file_of_its_own_build_and_chromosome(make_reference, call):
    reference = make_reference({
        "GRCh37": {"1": "AACAA", "X": "CCCCC"},
        "GRCh38": {"1": "GGCGG", "chr1": "TTCTT", "X": "ACCCA", "x": "NNCNN"},
    })
    lines = [c_to_t(3, chromosome, build, first=f"{build}-{chromosome}")
             for build, chromosome in [("GRCh37", "1"), ("GRCh37", "X"), ("GRCh38", "1"),
                                       ("GRCh38", "chr1"), ("GRCh38", "X"), ("GRCh38", "x")]]
    assert call(lines, reference, 5) == [
        ["GRCh37-1::S1", "AA[C>T]AA"], ["GRCh37-X::S1", "CC[C>T]CC"], ["GRCh38-1::S1", "GG[C>T]GG"],
        ["GRCh38-chr1::S1", "TT[C>T]TT"], ["GRCh38-X::S1", "AC[C>T]CA"], ["GRCh38-x::S1", "NN[C>T]NN"],
    ]


@pytest.mark.parametrize("suffix", ["/", "//", "/./"], ids=["slash", "two-slashes", "dot"])
def test_reference_path_is_joined_as_given(make_reference, call, suffix):
    reference = make_reference({"GRCh38": {"1": "GACTA"}})
    assert call([c_to_t(3)], reference + suffix, 3) == [["P1::S1", "A[C>T]T"]]


@pytest.fixture
def thousand_bytes(make_reference):
    """A reference whose GRCh38 chromosome 1 is 1000 bytes long, ending in ...ACGT."""
    return make_reference({"GRCh38": {"1": "ACGT" * 250}})


@pytest.mark.parametrize("position, context, label", [
    (999, 3, "C[C>T]T"),
    (1000, 0, "[C>T]"),
    (1000, 1, "[C>T]"),
    (1, 0, "[C>T]"),
    (1, 1999, "[C>T]" + ("ACGT" * 250)[1:]),
], ids=["last-full-window", "last-byte-alone", "last-byte-context-1", "first-byte-alone", "whole-file-from-start"])
def test_windows_inside_the_file(thousand_bytes, call, position, context, label):
    assert call([c_to_t(position)], thousand_bytes, context) == [["P1::S1", label]]


@pytest.mark.parametrize("position, context, message", [
    (1000, 3, "Error reading data from the file"),
    (1000, 2, "Error reading data from the file"),
    (1, 2000, "Error reading data from the file"),
    (5000, 3, "Error reading data from the file"),
    (1001, 0, "Error reading data from the file"),
    (0, 3, "Error seeking to the specified position"),
    (0, 0, "Error seeking to the specified position"),
    (2**63, 0, "Error reading data from the file"),
    (2**63 + 1, 0, "Error seeking to the specified position"),
    (2**63 + 1, 2, "Error reading data from the file"),
    (2**64 - 1, 3, "Error seeking to the specified position"),
    (100, 2**64 - 1, "Error reading data from the file"),
    (2**63 + 1, 2**64 - 1, "Error reading data from the file"),
    (2**63, 2**64 - 1, "Error reading data from the file"),
], ids=["one-past-the-end", "one-past-even-context", "longer-than-file", "start-past-the-end",
        "offset-1000", "position-zero", "position-zero-context-0", "largest-offset", "above-largest-offset",
        "window-start-at-largest-offset", "largest-position", "huge-context",
        "end-overflows", "end-at-largest-value"])
def test_window_errors(thousand_bytes, fails_with, position, context, message):
    assert fails_with([c_to_t(position)], thousand_bytes, context) == message


@pytest.mark.parametrize("lines, where", [
    ([c_to_t(3, chromosome="2")], "reference"),
    ([c_to_t(3, build="GRCh37")], "reference"),
    ([c_to_t(3)], "no-such-reference"),
    ([c_to_t(0, chromosome="2")], "reference"),
    ([c_to_t(3, chromosome="1 ")], "reference"),
    ([c_to_t(3, chromosome="")], "reference"),
    ([c_to_t(3), c_to_t(4), c_to_t(5, chromosome="2")], "reference"),
    ([c_to_t(3)], "reference-with-nul"),
    ([c_to_t(3)], "a-chromosome-file"),
], ids=["chromosome-missing", "build-missing", "reference-missing", "position-zero-on-a-missing-chromosome",
        "trailing-space", "empty-chromosome", "after-good-records", "nul-in-reference", "reference-is-a-file"])
def test_missing_files_fail_to_open_before_any_positioning(tmp_path, make_reference, fails_with, lines, where):
    reference = make_reference({"GRCh38": {"1": "ACGTACGT"}})
    root = {"reference": reference, "no-such-reference": str(tmp_path / "no-such-reference"),
            "reference-with-nul": reference + "\0",
            "a-chromosome-file": os.path.join(reference, "GRCh38", "1.txt")}[where]
    assert fails_with(lines, root, 3) == "Failed to open the bytes file"


@pytest.mark.parametrize("chromosome", ["../outside", "sub/1", "/abs/1", "1/", "1\0"],
                         ids=["parent", "subdirectory", "absolute", "trailing-slash", "nul"])
def test_chromosome_names_with_a_separator_or_nul_never_open_a_file(tmp_path, make_reference, fails_with,
                                                                    chromosome):
    reference = make_reference({"GRCh38": {"1": "ACGTACGT"}})
    # Files that a plain path join would reach.
    (tmp_path / "reference" / "outside.txt").write_bytes(b"\0" * 8)
    (tmp_path / "reference" / "GRCh38" / "sub").mkdir()
    (tmp_path / "reference" / "GRCh38" / "sub" / "1.txt").write_bytes(b"\0" * 8)
    (tmp_path / "reference" / "GRCh38" / "1").mkdir()
    (tmp_path / "reference" / "GRCh38" / "1" / ".txt").write_bytes(b"\0" * 8)
    (tmp_path / "abs").mkdir()
    (tmp_path / "abs" / "1.txt").write_bytes(b"\0" * 8)
    if chromosome == "/abs/1":
        chromosome = str(tmp_path / "abs" / "1")
    assert fails_with([c_to_t(3, chromosome=chromosome)], reference, 3) == "Failed to open the bytes file"


@pytest.mark.parametrize("kind, message", [
    ("fifo", "Error seeking to the specified position"),
    ("directory", "Error reading data from the file"),
    ("empty", "Error reading data from the file"),
], ids=["fifo", "directory", "empty-file"])
def test_special_chromosome_files(make_reference, fails_with, kind, message):
    reference = make_reference({"GRCh38": {}})
    path = os.path.join(reference, "GRCh38", "1.txt")
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        open(path, "wb").close()
    assert fails_with([c_to_t(1)], reference, 0) == message


def test_symlinked_chromosome_file_and_build_directory_are_followed(tmp_path, make_reference, call):
    target = make_reference({"GRCh38": {"1": "GACTA"}}, name="target")
    reference = tmp_path / "linked"
    (reference / "GRCh37").mkdir(parents=True)
    (reference / "GRCh38").symlink_to(os.path.join(target, "GRCh38"))
    (reference / "GRCh37" / "1.txt").symlink_to(os.path.join(target, "GRCh38", "1.txt"))
    lines = [c_to_t(3), c_to_t(3, build="GRCh37")]
    assert call(lines, str(reference), 3) == [["P1::S1", "A[C>T]T"], ["P1::S1", "A[C>T]T"]]


@pytest.mark.parametrize("lines", [
    [c_to_t(3), c_to_t(0)],
    [c_to_t(3), c_to_t(3, chromosome="4")],
    [c_to_t(1001)],
    [c_to_t(3, chromosome="2")],
    [c_to_t(3, chromosome="3")],
], ids=["seek", "missing-chromosome", "past-the-end", "empty-file", "directory"])
def test_reference_failures_close_every_file(make_reference, write_vcf, lines):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 250, "2": ""}})
    os.mkdir(os.path.join(reference, "GRCh38", "3.txt"))
    vcf = write_vcf(lines)
    before = open_descriptors()
    with pytest.raises(OSError):
        parse_vcf_files([vcf], reference, 3)
    assert open_descriptors() == before

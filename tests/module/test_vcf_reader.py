"""Reading variant files: which lines become rows, allele normalisation, line ends, UTF-8 and file errors."""

import os

import pytest

import mutcontextor
from helpers import open_descriptors, vcf_line

parse_vcf_files = mutcontextor.parse_vcf_files

# Both builds hold "ACGT" * 30: offsets 98, 99, 100 (the window of position 100 with context 3)
# decode to GTA, so an unflipped X>Y there is labelled G[X>Y]A and a flipped one T[X'>Y']C.
REFERENCE = {"GRCh37": {"1": "ACGT" * 30}, "GRCh38": {"1": "ACGT" * 30}}
DEFAULT_ROW = ["P1::S1", "T[C>T]C"]


@pytest.fixture
def reference(make_reference):
    return make_reference(REFERENCE)


@pytest.fixture
def parse(write_vcf, reference):
    """parse(lines or bytes) -> the rows of parse_vcf_files on one variant file, context 3."""

    def run(content):
        return parse_vcf_files([write_vcf(content)], reference, 3).tolist()

    return run


def internal_error_of(call):
    """Runs `call`, which must raise the module's internal error; returns the exception."""
    with pytest.raises(BaseException) as excinfo:
        call()
    error = excinfo.value
    assert type(error).__name__ == "InternalError" and not isinstance(error, Exception)
    return error


def first_columns(count):
    return "\t".join(vcf_line().split("\t")[:count])


@pytest.mark.parametrize("line, rows", [
    (vcf_line(), [DEFAULT_ROW]),
    (vcf_line(build="GRCh37"), [DEFAULT_ROW]),
    (vcf_line(kind="SNV"), [DEFAULT_ROW]),
    (vcf_line(extra=("x", "y")), [DEFAULT_ROW]),
    (vcf_line() + "\t", [DEFAULT_ROW]),
    (first_columns(9), []),
    (first_columns(9) + "\t", []),
    ("", []),
    ("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE", []),
    ("\t" * 12, []),
    (vcf_line(build="grch37"), []),
    (vcf_line(build="hg19"), []),
    (vcf_line(build="GRCh38.p13"), []),
    (vcf_line(build=" GRCh38"), []),
    (vcf_line(build="GRCh36"), []),
    (vcf_line(kind="snp"), []),
    (vcf_line(kind="DNP"), []),
    (vcf_line(kind="INDEL"), []),
    (vcf_line(kind="SNP "), []),
    (vcf_line(alternate="a"), []),
    (vcf_line(alternate="AC"), []),
    (vcf_line(alternate="N"), []),
    (vcf_line(alternate="."), []),
    (vcf_line(alternate=""), []),
    (vcf_line(alternate="-"), []),
    (vcf_line(alternate=" T"), []),
    (vcf_line(reference="C", alternate="C"), []),
    (vcf_line(reference="A", alternate="A"), []),
    (vcf_line(reference="G", alternate="G"), []),
    (vcf_line(reference="T", alternate="T"), []),
    (vcf_line(first="", second=""), [["::", "T[C>T]C"]]),
    (vcf_line(first="a::b", second=" c "), [["a::b:: c ", "T[C>T]C"]]),
    (vcf_line(position="+100"), [DEFAULT_ROW]),
    (vcf_line(position="00100"), [DEFAULT_ROW]),
    (vcf_line(position="0" * 30 + "100"), [DEFAULT_ROW]),
    # A malformed position is never looked at on a line that is dropped for another reason.
    (vcf_line(kind="INDEL", position="abc"), []),
    (vcf_line(build="hg19", position=""), []),
    (vcf_line(alternate="N", position="-1"), []),
    (vcf_line(reference="A", alternate="A", position="1e6"), []),
    (first_columns(6) + "\tabc", []),
], ids=[
    "kept", "grch37", "snv", "twelve-columns", "trailing-empty-column", "nine-columns",
    "nine-columns-and-tab", "empty-line", "header-line", "only-tabs", "build-lowercase", "build-hg19",
    "build-patch-suffix", "build-leading-space", "build-unknown", "type-lowercase", "type-dnp",
    "type-indel", "type-trailing-space", "alt-lowercase", "alt-two-letters", "alt-n", "alt-dot",
    "alt-empty", "alt-dash", "alt-leading-space", "equal-c", "equal-a", "equal-g", "equal-t",
    "empty-identifiers", "identifiers-unescaped", "position-plus", "position-leading-zeros",
    "position-many-zeros", "indel-bad-position", "build-bad-position", "alt-bad-position",
    "equal-bad-position", "seven-columns-bad-position",
])
def test_column_rules(parse, line, rows):
    assert parse([line]) == rows


@pytest.mark.parametrize("reference_allele, alternate, label", [
    ("C", "A", "G[C>A]A"), ("C", "G", "G[C>G]A"), ("C", "T", "G[C>T]A"),
    ("T", "A", "G[T>A]A"), ("T", "C", "G[T>C]A"), ("T", "G", "G[T>G]A"),
    ("G", "T", "T[C>A]C"), ("G", "C", "T[C>G]C"), ("G", "A", "T[C>T]C"),
    ("A", "T", "T[T>A]C"), ("A", "G", "T[T>C]C"), ("A", "C", "T[T>G]C"),
    ("N", "A", "G[N>A]A"),
    ("CA", "T", "G[CT>T]A"),
    ("AG", "T", "G[TC>T]A"),
    ("AA", "T", "G[TT>T]A"),
    ("g", "A", "G[g>A]A"),
    ("a", "T", "G[a>T]A"),
    ("", "A", "G[>A]A"),
], ids=lambda value: value or "empty")
def test_normalisation_to_the_pyrimidine_strand(parse, reference_allele, alternate, label):
    assert parse([vcf_line(reference=reference_allele, alternate=alternate)]) == [["P1::S1", label]]


@pytest.mark.parametrize("position, message", [
    ("", "cannot parse integer from empty string"),
    (" 100", "invalid digit found in string"),
    ("100 ", "invalid digit found in string"),
    ("-100", "invalid digit found in string"),
    ("-0", "invalid digit found in string"),
    ("1e6", "invalid digit found in string"),
    ("1,000", "invalid digit found in string"),
    ("1_000", "invalid digit found in string"),
    ("0x64", "invalid digit found in string"),
    ("+", "invalid digit found in string"),
    ("++100", "invalid digit found in string"),
    ("\u0661\u0660\u0660", "invalid digit found in string"),
    (str(2**64), "number too large to fit in target type"),
    ("9" * 30, "number too large to fit in target type"),
], ids=["empty", "space-before", "space-after", "negative", "minus-zero", "exponent", "thousands-comma",
        "underscore", "hex", "plus-only", "two-plus", "arabic-digits", "two-to-64", "thirty-nines"])
def test_bad_position_on_a_kept_line_is_an_internal_error(write_vcf, reference, capfd, position, message):
    vcf = write_vcf([vcf_line(first="P0"), vcf_line(position=position)])
    error = internal_error_of(lambda: parse_vcf_files([vcf], reference, 3))
    full = "Failed to convert the position text to an integer: " + message
    assert error.args == (full,)
    captured = capfd.readouterr()
    assert captured.out == ""
    assert captured.err.startswith(f"mutcontextor: internal error: {full} (")
    assert captured.err.endswith(")\n") and captured.err.count("\n") == 1


@pytest.mark.parametrize("position", ["0", str(2**64 - 1)], ids=["zero", "largest"])
def test_positions_that_wrap_or_exceed_file_offsets_fail_at_the_seek(write_vcf, reference, position):
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([write_vcf([vcf_line(position=position)])], reference, 3)
    assert str(excinfo.value) == "Error seeking to the specified position"


LINES = [vcf_line(first="A"), "#comment", vcf_line(first="B", reference="C", alternate="T", position="11")]
LINES_ROWS = [["A::S1", "T[C>T]C"], ["B::S1", "C[C>T]T"]]


@pytest.mark.parametrize("content, rows", [
    ("\n".join(LINES).encode() + b"\n", LINES_ROWS),
    ("\r\n".join(LINES).encode() + b"\r\n", LINES_ROWS),
    ("\n".join(LINES).encode(), LINES_ROWS),
    ("\r\n".join(LINES).encode(), LINES_ROWS),
    ("\n".join(LINES).encode() + b"\r", LINES_ROWS[:1]),
    ("\n".join(LINES).encode() + b"\tx\r", LINES_ROWS),
    ("\r\n".join(LINES).encode() + b"\r\r\n", LINES_ROWS[:1]),
    ("\r".join(LINES).encode() + b"\r", []),
    (b"\n\n\r\n" + vcf_line().encode() + b"\n\n", [DEFAULT_ROW]),
    (b"", []),
    (b"\xef\xbb\xbf" + vcf_line().encode() + b"\n", [["\ufeffP1::S1", "T[C>T]C"]]),
], ids=["lf", "crlf", "no-final-lf", "crlf-no-final-lf", "final-cr-kept", "final-cr-in-extra-column",
        "only-one-cr-removed", "cr-alone-is-no-line-end", "blank-lines", "empty-file", "bom-kept"])
def test_line_ends(parse, content, rows):
    assert parse(content) == rows


def test_lines_across_read_boundaries(parse):
    # Many short records, a very long line, and records after it: the reader's buffer moves and grows.
    records = [vcf_line(first=f"R{i}", position=str(11 + i % 2), reference="C", alternate="T")
               for i in range(5000)]
    content = "\n".join(records[:2500] + ["#" + "x" * 300_000] + records[2500:]) + "\n"
    labels = ["C[C>T]T", "G[C>T]A"]
    assert parse(content.encode()) == [[f"R{i}::S1", labels[i % 2]] for i in range(5000)]


@pytest.mark.parametrize("boundary", [8192, 65536, 131072], ids=["8k", "64k", "128k"])
def test_carriage_return_and_multibyte_character_split_by_a_boundary(parse, boundary):
    record = vcf_line().encode()
    # The CR of the record's CRLF is the last byte before the boundary, the LF the first after it.
    padding = b"#" + b"x" * (boundary - 1 - len(record) - 2) + b"\n"
    crlf_split = padding + record + b"\r\n"
    assert crlf_split[boundary - 1:boundary + 1] == b"\r\n"
    # A three-byte character whose first byte is the last before the boundary.
    euro_split = b"#" + b"x" * (boundary - 2) + "€".encode() + b"\n" + record + b"\n"
    assert euro_split[boundary - 1:boundary] == b"\xe2"
    assert parse(crlf_split) == [DEFAULT_ROW]
    assert parse(euro_split) == [DEFAULT_ROW]


@pytest.mark.parametrize("sequence, valid", [
    (b"\xe2\x82\xac", True),
    (b"\xc2\x80", True),
    (b"\xed\x9f\xbf", True),
    (b"\xee\x80\x80", True),
    (b"\xf0\x9f\xa7\xac", True),
    (b"\xf4\x8f\xbf\xbf", True),
    (b"\x00\x7f", True),
    (b"\xff", False),
    (b"\xfe", False),
    (b"\x80", False),
    (b"\xc0\xaf", False),
    (b"\xc1\xbf", False),
    (b"\xe0\x80\x80", False),
    (b"\xe0\x9f\xbf", False),
    (b"\xed\xa0\x80", False),
    (b"\xf0\x80\x80\x80", False),
    (b"\xf0\x8f\xbf\xbf", False),
    (b"\xf4\x90\x80\x80", False),
    (b"\xf5\x80\x80\x80", False),
    (b"\xe2\x82", False),
    (b"\xe2\x82x", False),
    (b"\xf0\x9f\xa7", False),
    (b"\xc3", False),
], ids=[
    "euro", "u0080", "ud7ff", "ue000", "four-byte", "u10ffff", "nul-and-del", "ff", "fe",
    "lone-continuation", "overlong-two", "overlong-two-c1", "overlong-three", "overlong-three-edge",
    "surrogate", "overlong-four", "overlong-four-edge", "above-10ffff", "f5-lead", "truncated-three",
    "three-with-ascii", "truncated-four", "truncated-two",
])
@pytest.mark.parametrize("place", ["comment", "key", "end-of-file"])
def test_utf8_validation_of_every_line(parse, sequence, valid, place):
    record = vcf_line().encode() + b"\n"
    if place == "comment":
        content, rows = b"#" + sequence + b"\n" + record, [DEFAULT_ROW]
    elif place == "key":
        content = b"P" + sequence + record[1:]
        rows = [["P" + sequence.decode("utf-8", "replace") + "1::S1", "T[C>T]C"]]
    else:
        content, rows = record + b"#" + sequence, [DEFAULT_ROW]
    if valid:
        assert parse(content) == rows
    else:
        with pytest.raises(OSError) as excinfo:
            parse(content)
        assert type(excinfo.value) is OSError
        assert str(excinfo.value) == "Error reading line from the VCF file"


@pytest.mark.parametrize("sequence", [b"\xff", b"\xc3", b"\xed\xa0\x80"], ids=["ff", "truncated", "surrogate"])
@pytest.mark.parametrize("offset", range(20))  # every place inside and between eight-byte blocks
def test_invalid_byte_at_every_offset_of_a_long_line(parse, sequence, offset):
    content = b"#" + b"a" * offset + sequence + b"a" * 20 + b"\n" + vcf_line().encode() + b"\n"
    with pytest.raises(OSError) as excinfo:
        parse(content)
    assert str(excinfo.value) == "Error reading line from the VCF file"


def test_files_are_read_in_list_order_and_repeated_files_twice(write_vcf, reference):
    first = write_vcf([vcf_line(first="F1a"), vcf_line(first="F1b", reference="C", alternate="T", position="11")])
    second = write_vcf([vcf_line(first="F2a", build="GRCh37")])
    rows = parse_vcf_files([second, first, second, first], reference, 3).tolist()
    assert rows == [["F2a::S1", "T[C>T]C"], ["F1a::S1", "T[C>T]C"], ["F1b::S1", "C[C>T]T"],
                    ["F2a::S1", "T[C>T]C"], ["F1a::S1", "T[C>T]C"], ["F1b::S1", "C[C>T]T"]]


def test_relative_paths_are_resolved_against_the_working_directory(write_vcf, reference, tmp_path, monkeypatch):
    write_vcf([vcf_line()], name="relative.vcf")
    monkeypatch.chdir(tmp_path)
    assert parse_vcf_files(["relative.vcf"], os.path.basename(reference), 3).tolist() == [DEFAULT_ROW]


VCF_FAILURES = [
    # (id, the files by name, message); "good" and "broken" are written, the others are not files.
    ("missing", ["missing"], "Failed to open the VCF file"),
    ("empty-path", [""], "Failed to open the VCF file"),
    ("nul-in-path", ["good\0"], "Failed to open the VCF file"),
    ("directory", ["directory"], "Error reading line from the VCF file"),
    ("second-missing", ["good", "missing"], "Failed to open the VCF file"),
    ("second-broken", ["good", "broken", "missing"], "Error reading line from the VCF file"),
    ("broken-then-missing", ["broken", "missing"], "Error reading line from the VCF file"),
]


@pytest.mark.parametrize("names, message", [case[1:] for case in VCF_FAILURES], ids=[case[0] for case in VCF_FAILURES])
def test_file_errors_end_the_call_before_any_output(tmp_path, write_vcf, reference, capfd, names, message):
    directory = tmp_path / "a-directory.vcf"
    directory.mkdir()
    good = write_vcf([vcf_line()])
    paths = {"good": good, "good\0": good + "\0", "": "", "directory": str(directory),
             "missing": str(tmp_path / "missing.vcf"), "broken": write_vcf(vcf_line().encode() + b"\n#\xc3\x28\n")}
    before = open_descriptors()
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([paths[name] for name in names], reference, 3)
    assert (type(excinfo.value), excinfo.value.args) == (OSError, (message,))
    assert open_descriptors() == before
    assert capfd.readouterr().out == ""


def test_internal_error_closes_the_file(write_vcf, reference):
    vcf = write_vcf([vcf_line(), vcf_line(position="x")])
    before = open_descriptors()
    internal_error_of(lambda: parse_vcf_files([vcf], reference, 3))
    assert open_descriptors() == before

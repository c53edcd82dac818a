"""Context labels: strand orientation, flank cut for every context size, and rows in reading order."""

import pytest

import mutcontextor
from helpers import vcf_line

parse_vcf_files = mutcontextor.parse_vcf_files

# Offsets 0..14; position 8 (offset 7) is the G in the middle.
SEQUENCE = "GATTACAGCTCGAAT"


@pytest.fixture
def labels(write_vcf, make_reference):
    """labels(lines, context, sequence=SEQUENCE) -> the label column for variant lines on GRCh38 chromosome 1."""

    def run(lines, context, sequence=SEQUENCE):
        reference = make_reference({"GRCh38": {"1": sequence}})
        return [label for _, label in parse_vcf_files([write_vcf(lines)], reference, context).tolist()]

    return run


def test_worked_example_flipped_window_is_reverse_complemented(labels):
    # Offsets 98, 99, 100 decode to AGT; G>A is reported as C>T on the reverse strand: ACT.
    sequence = "C" * 98 + "AGT" + "C" * 10
    assert labels([vcf_line(position="100", reference="G", alternate="A")], 3, sequence) == ["A[C>T]T"]


def test_middle_base_of_the_window_is_not_compared_with_the_reference(labels):
    sequence = "C" * 98 + "AGT" + "C" * 10
    assert labels([vcf_line(position="100", reference="C", alternate="T")], 3, sequence) == ["A[C>T]T"]


# Unflipped C>T and flipped G>A (also C>T after normalisation) at VCF position 8.
@pytest.mark.parametrize("context, forward, reverse", [
    (0, "[C>T]", "[C>T]"),
    (1, "[C>T]", "[C>T]"),
    (2, "A[C>T]C", "G[C>T]T"),
    (3, "A[C>T]C", "G[C>T]T"),
    (4, "CA[C>T]CT", "AG[C>T]TG"),
    (5, "CA[C>T]CT", "AG[C>T]TG"),
    (10, "TTACA[C>T]CTCGA", "TCGAG[C>T]TGTAA"),
    (11, "TTACA[C>T]CTCGA", "TCGAG[C>T]TGTAA"),
    (14, "GATTACA[C>T]CTCGAAT", "ATTCGAG[C>T]TGTAATC"),
    (15, "GATTACA[C>T]CTCGAAT", "ATTCGAG[C>T]TGTAATC"),
], ids=[f"context-{context}" for context in (0, 1, 2, 3, 4, 5, 10, 11, 14, 15)])
def test_flanks_for_each_context_on_both_strands(labels, context, forward, reverse):
    lines = [vcf_line(position="8", reference="C", alternate="T"),
             vcf_line(position="8", reference="G", alternate="A")]
    assert labels(lines, context) == [forward, reverse]


# Windows cut at the start of the chromosome: the left flank holds the bases before the variant,
# the right flank those after it, on both strands.
@pytest.mark.parametrize("position, context, forward, reverse", [
    ("3", 11, "GA[C>T]TACAG", "CTGTA[C>T]TC"),
    ("1", 11, "[C>T]ATTAC", "GTAAT[C>T]"),
    ("1", 2, "[C>T]A", "T[C>T]"),
    ("2", 4, "G[C>T]TT", "AA[C>T]C"),
    ("5", 11, "GATT[C>T]CAGCT", "AGCTG[C>T]AATC"),
    ("6", 11, "GATTA[C>T]AGCTC", "GAGCT[C>T]TAATC"),
    ("1", 0, "[C>T]", "[C>T]"),
], ids=["p2-h5", "p0-h5", "p0-h1", "p1-h2", "p4-h5", "p5-h5-full", "p0-h0"])
def test_windows_cut_at_the_chromosome_start(labels, position, context, forward, reverse):
    lines = [vcf_line(position=position, reference="C", alternate="T"),
             vcf_line(position=position, reference="G", alternate="A")]
    assert labels(lines, context) == [forward, reverse]


@pytest.mark.parametrize("sequence, position, reference_allele, alternate, context, label", [
    ("GCAA", "2", "C", "T", 3, "G[C>T]A"),
    ("ACGTNA", "3", "A", "G", 4, "NA[T>C]GT"),
    ("ACGTNA", "3", "G", "T", 5, "NA[C>A]GT"),
    ("GCAA", "2", "CA", "T", 3, "G[CT>T]A"),
    ("NNCNN", "3", "C", "A", 5, "NN[C>A]NN"),
    ("NNCNN", "3", "G", "A", 5, "NN[C>T]NN"),
], ids=["forward", "flipped-four", "flipped-five", "several-letter-reference", "n-forward", "n-flipped"])
def test_labels(labels, sequence, position, reference_allele, alternate, context, label):
    line = vcf_line(position=position, reference=reference_allele, alternate=alternate)
    assert labels([line], context, sequence) == [label]


def test_undecodable_bytes_and_n_keep_their_place_on_both_strands(write_vcf, make_reference):
    # Offsets 0..4: N, byte 65 (no base), C, T, byte 255 (no base); the variant is at offset 2.
    reference = make_reference({"GRCh38": {"1": bytes([16, 65, 1, 3, 255])}})
    vcf = write_vcf([vcf_line(position="3", reference="C", alternate="T"),
                     vcf_line(position="3", reference="G", alternate="A")])
    rows = parse_vcf_files([vcf], reference, 5).tolist()
    assert [label for _, label in rows] == ["N [C>T]T ", " A[C>T] N"]


def test_two_records_at_one_site_each_get_their_row(write_vcf, make_reference):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    first = write_vcf([vcf_line(first="A", position="8", reference="C", alternate="T"),
                       vcf_line(first="B", position="8", reference="C", alternate="T")])
    second = write_vcf([vcf_line(first="C", position="8", reference="G", alternate="A")])
    rows = parse_vcf_files([first, second], reference, 3).tolist()
    assert rows == [["A::S1", "A[C>T]C"], ["B::S1", "A[C>T]C"], ["C::S1", "G[C>T]T"]]


CHROMOSOMES = [str(n) for n in range(1, 23)] + ["X", "Y", "MT", "chr1", "x"]


def chromosome_sequences():
    """Five bases per chromosome whose flanks around offset 2 (context 5) differ between chromosomes."""
    bases = "ACGT"
    return {name: bases[i % 4] + bases[i // 4 % 4] + "C" + bases[i // 16 % 4] + "A"
            for i, name in enumerate(CHROMOSOMES)}


def label_of(sequence):
    return f"{sequence[:2]}[C>T]{sequence[3:]}"


def test_rows_follow_reading_order_whatever_order_the_scan_takes(write_vcf, make_reference):
    sequences = chromosome_sequences()
    reference = make_reference({"GRCh37": sequences, "GRCh38": sequences})
    forward = [vcf_line(first=f"F{name}", build=build, chromosome=name, position="3", reference="C", alternate="T")
               for name in CHROMOSOMES for build in ("GRCh38", "GRCh37")]
    backward = [vcf_line(first=f"B{name}", chromosome=name, position="3", reference="C", alternate="T")
                for name in reversed(CHROMOSOMES)]
    rows = parse_vcf_files([write_vcf(forward), write_vcf(backward)], reference, 5).tolist()
    expected = ([[f"F{name}::S1", label_of(sequences[name])] for name in CHROMOSOMES for _ in range(2)] +
                [[f"B{name}::S1", label_of(sequences[name])] for name in reversed(CHROMOSOMES)])
    assert rows == expected


def test_one_missing_chromosome_fails_the_whole_call(write_vcf, make_reference, capfd):
    sequences = chromosome_sequences()
    reference = make_reference({"GRCh38": sequences})
    lines = [vcf_line(chromosome=name, position="2") for name in CHROMOSOMES]
    lines.insert(len(lines) // 2, vcf_line(chromosome="22_missing", position="2"))
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([write_vcf(lines)], reference, 3)
    assert excinfo.value.args == ("Failed to open the bytes file",)
    assert not capfd.readouterr().out.endswith("\n")

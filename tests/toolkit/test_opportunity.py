"""Trinucleotide counts of a reference build or of BED regions, and the opportunity file."""

import argparse
import collections
import gzip
import random

import pytest

from helpers import encode_bases
from mutcontextor_tools import opportunity
from mutcontextor_tools.commands import opportunity as opportunity_command
from mutcontextor_tools.opportunity import (GENOME_OPPORTUNITY_NAME, TRINUCLEOTIDES, count_trinucleotides,
                                            read_opportunity, write_opportunity)
from mutcontextor_tools.errors import ToolError

COMPLEMENT = str.maketrans("ACGT", "TGCA")


def expected_counts(sequences, regions=None):
    """Counted by hand: every position with both neighbours, no N, on the pyrimidine strand."""
    counts = collections.Counter({word: 0 for word in TRINUCLEOTIDES})
    for name, sequence in sequences.items():
        positions = set()
        if regions is None:
            positions = set(range(len(sequence)))
        else:
            for chromosome, start, end in regions:
                if chromosome == name:
                    positions.update(range(start, end))
        for position in positions:
            if position == 0 or position == len(sequence) - 1:
                continue
            word = sequence[position - 1:position + 2]
            if "N" in word:
                continue
            counts[word if word[1] in "CT" else word.translate(COMPLEMENT)[::-1]] += 1
    return dict(counts)


@pytest.fixture
def genome(make_reference):
    rng = random.Random(3)
    sequences = {}
    for name, length in (("1", 3001), ("2", 1500), ("X", 40)):
        letters = [rng.choice("ACGT") for _ in range(length)]
        for _ in range(length // 50):
            letters[rng.randrange(length)] = "N"
        sequences[name] = "".join(letters)
    return make_reference({"GRCh38": sequences}), sequences


@pytest.mark.parametrize("chunk", [8 * 1024 * 1024, 7, 3])
def test_whole_build_counts_match_a_count_by_hand(monkeypatch, genome, chunk):
    monkeypatch.setattr(opportunity, "CHUNK_BASES", chunk)
    reference, sequences = genome

    assert count_trinucleotides(reference, "GRCh38") == expected_counts(sequences)


def test_every_byte_code_of_a_base_and_of_n(make_reference):
    # Codes 4..15 are the bases by value % 4, as 0..3; 16..19 are N.
    reference = make_reference({"GRCh38": {"1": bytes([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]),
                                           "2": bytes([16, 1, 17, 2, 18, 3, 19])}})

    counts = count_trinucleotides(reference, "GRCh38")

    by_hand = expected_counts({"1": "ACGTACGTACGTACGT"})
    assert counts == by_hand
    assert sum(counts.values()) == 14


def test_purine_centred_windows_are_folded(make_reference):
    reference = make_reference({"GRCh37": {"1": "AGTTCA"}})

    counts = count_trinucleotides(reference, "GRCh37")

    # AGT is counted as ACT; GTT, TTC and TCA have a pyrimidine in the middle already.
    assert {word: value for word, value in counts.items() if value} == {"ACT": 1, "GTT": 1, "TTC": 1, "TCA": 1}


@pytest.mark.parametrize("compressed", [False, True])
def test_regions_count_each_position_once(tmp_path, genome, compressed):
    reference, sequences = genome
    regions = [("1", 0, 100), ("1", 50, 400), ("1", 2990, 3001), ("2", 700, 701), ("2", 10, 20), ("1", 1000, 1000)]
    text = "track name=test\n# a comment\n" + "".join(f"{c}\t{s}\t{e}\tname\n" for c, s, e in regions)
    path = tmp_path / ("regions.bed.gz" if compressed else "regions.bed")
    path.write_bytes(gzip.compress(text.encode()) if compressed else text.encode())

    assert count_trinucleotides(reference, "GRCh38", str(path)) == expected_counts(sequences, regions)


@pytest.mark.parametrize("content, message", [
    ("3\t0\t10\n", "chromosome '3' has no file"),
    ("1\t10\t5\n", "line 1: the region 10-5 is not a range"),
    ("1\tten\t20\n", "line 1: start and end must be whole numbers"),
    ("1\t0\n", "line 1: a region needs chromosome, start and end"),
    ("2\t0\t1501\n", "goes past the end of 2"),
])
def test_bad_regions(tmp_path, genome, content, message):
    reference, _ = genome
    (tmp_path / "bad.bed").write_text(content)

    with pytest.raises(ToolError, match=message):
        count_trinucleotides(reference, "GRCh38", str(tmp_path / "bad.bed"))


def test_bad_reference(make_reference, tmp_path):
    reference = make_reference({"GRCh38": {"1": bytes([0, 1, 2, 20, 3])}})
    with pytest.raises(ToolError, match="byte 3 has the value 20, which is no base"):
        count_trinucleotides(reference, "GRCh38")
    with pytest.raises(ToolError, match="no build GRCh37"):
        count_trinucleotides(reference, "GRCh37")
    with pytest.raises(ToolError, match="no such reference directory"):
        count_trinucleotides(str(tmp_path / "absent"), "GRCh38")


def test_file_round_trip_and_purine_lines(tmp_path):
    counts = {word: index * 1000 for index, word in enumerate(TRINUCLEOTIDES)}
    path = tmp_path / GENOME_OPPORTUNITY_NAME

    write_opportunity(str(path), counts)

    lines = path.read_text().splitlines()
    assert lines[0] == "Trinucleotide\tCount" and len(lines) == 33
    assert read_opportunity(str(path)) == counts
    # A table of all 64 trinucleotides is folded onto the 32.
    full = "".join(f"{word}\t1\n{word.translate(COMPLEMENT)[::-1]}\t2\n" for word in TRINUCLEOTIDES)
    (tmp_path / "64.tsv").write_text(full)
    assert read_opportunity(str(tmp_path / "64.tsv")) == {word: 3 for word in TRINUCLEOTIDES}
    # As a spreadsheet saves it: with a byte-order mark.
    (tmp_path / "marked.tsv").write_text("\ufeff" + path.read_text())
    assert read_opportunity(str(tmp_path / "marked.tsv")) == counts


@pytest.mark.parametrize("content, message", [
    ("Trinucleotide\tCount\nACA\t-1\n", "the count -1 is negative"),
    ("Trinucleotide\tCount\nACA\tmany\n", "is not a whole number"),
    ("Trinucleotide\tCount\nACAX\t1\n", "expected a trinucleotide and its count"),
    ("Trinucleotide\tCount\nACA\t1\n", "no count for trinucleotide ACC"),
    ("ACA\t1\nACA\t2\n", "trinucleotide ACA appears twice"),
    ("".join(f"{word}\t1\n{word.translate(COMPLEMENT)[::-1]}\t2\n" for word in TRINUCLEOTIDES).replace("TGT\t2\n", ""),
     "no count for trinucleotide TGT"),
    ("".join(f"{word}\t0\n" for word in TRINUCLEOTIDES), "every count is 0"),
])
def test_bad_opportunity_files(tmp_path, content, message):
    (tmp_path / "bad.tsv").write_text(content)
    with pytest.raises(ToolError, match=message):
        read_opportunity(str(tmp_path / "bad.tsv"))


def test_command_writes_the_counts(tmp_path, genome, capfd):
    reference, sequences = genome
    parser = argparse.ArgumentParser()
    opportunity_command.add_arguments(parser)

    assert opportunity_command.main(parser.parse_args(["--reference", reference, "--build", "GRCh38",
                                                      "--output", str(tmp_path / "counts.tsv")])) == 0
    assert opportunity_command.main(parser.parse_args(["--reference", reference, "--build", "GRCh38"])) == 0

    assert read_opportunity(str(tmp_path / "counts.tsv")) == expected_counts(sequences)
    assert capfd.readouterr().out == (tmp_path / "counts.tsv").read_text()

"""The DBS-78 and ID-83 classifiers, one case per class boundary, and the placement of an indel
in its repeat not changing its class.

Each indel case is a small chromosome, a VCF record on it (1-based position of REF's first base,
REF, ALT) and the class COSMIC's definition gives it, with the conventions of docs/catalogue.md.
"""

from __future__ import annotations

import random

import pytest

from kind_cohorts import genome, indels, rightmost
from mutcontextor_tools import _engine, kinds

COMPLEMENT = str.maketrans("ACGT", "TGCA")

INDEL_CASES = [
    # 1-bp deletions: the run holding the deleted base, less one.
    ("homopolymer of 1", "TTGACAGTT", 4, "AC", "A", "1:Del:C:0"),
    ("homopolymer of 5", "TTGA" + "C" * 5 + "AGTT", 4, "AC", "A", "1:Del:C:4"),
    ("homopolymer of 6", "TTGA" + "C" * 6 + "AGTT", 4, "AC", "A", "1:Del:C:5"),
    ("homopolymer of 7", "TTGA" + "C" * 7 + "AGTT", 4, "AC", "A", "1:Del:C:5"),
    ("a G is named C", "TTAGGGATT", 3, "AG", "A", "1:Del:C:2"),
    ("an A is named T", "CCGAAAAGC", 3, "GA", "G", "1:Del:T:3"),
    ("written at the run's end", "TTGA" + "C" * 5 + "AGTT", 8, "CC", "C", "1:Del:C:4"),
    ("a run up to the chromosome's end", "GATCCC", 4, "CC", "C", "1:Del:C:2"),
    # 1-bp insertions: the equal bases beside the insertion point.
    ("insertion beside nothing equal", "TTGATT", 3, "G", "GC", "1:Ins:C:0"),
    ("a T next to TTT", "CCGTTTGCC", 3, "G", "GT", "1:Ins:T:3"),
    ("an A next to AAA, written inside", "CCGAAAGCC", 5, "A", "AA", "1:Ins:T:3"),
    ("insertion beside 5", "TTGA" + "C" * 5 + "AG", 4, "A", "AC", "1:Ins:C:5"),
    ("insertion beside 7", "TTGA" + "C" * 7 + "AG", 4, "A", "AC", "1:Ins:C:5"),
    ("insertion at the chromosome's end", "GATCC", 5, "C", "CC", "1:Ins:C:2"),
    # Longer indels: the whole sequence is the unit; copies 3' of it.
    ("2-base unit 5 times", "GC" + "AT" * 5 + "GC", 2, "CAT", "C", "2:Del:R:4"),
    ("2-base unit 6 times", "GC" + "AT" * 6 + "GC", 2, "CAT", "C", "2:Del:R:5"),
    ("2-base unit 7 times", "GC" + "AT" * 7 + "GC", 2, "CAT", "C", "2:Del:R:5"),
    ("CC of CCCCCC is 3 units", "GA" + "C" * 6 + "AG", 2, "ACC", "A", "2:Del:R:2"),
    ("ATAT of (AT)x6", "GC" + "AT" * 6 + "GC", 2, "CATAT", "C", "4:Del:R:2"),
    ("a partial copy is no unit", "GC" + "ATG" + "AT" + "CC", 2, "CATG", "C", "3:Del:M:2"),
    ("5-bp deletion in a repeat", "GG" + "ACGTT" * 3 + "GG", 2, "GACGTT", "G", "5:Del:R:2"),
    ("12-bp deletion in a repeat", "TT" + "ACGTTGCAACGG" * 2 + "TT", 2, "TACGTTGCAACGG", "T", "5:Del:R:1"),
    ("insertion of a 2-base unit into 4", "GC" + "AT" * 4 + "GC", 2, "C", "CAT", "2:Ins:R:4"),
    ("insertion of a 2-base unit into 5", "GC" + "AT" * 5 + "GC", 2, "C", "CAT", "2:Ins:R:5"),
    ("insertion of 3 beside nothing", "GGTTTCC", 3, "T", "TACG", "3:Ins:R:0"),
    ("insertion of 6 beside one copy", "GC" + "ACGTCA" + "GG", 2, "C", "CACGTCA", "5:Ins:R:1"),
    # Microhomology, for deletions of 2 or more bases with no further copy.
    ("microhomology 1 at 3'", "TTGACAGTT", 3, "GAC", "G", "2:Del:M:1"),
    ("microhomology 1 at 5'", "TTCACGG", 3, "CAC", "C", "2:Del:M:1"),
    ("microhomology L-1 of 3", "TTACGACTT", 2, "TACG", "T", "3:Del:M:2"),
    ("microhomology L-1 of 4", "GGACGTACGAGG", 2, "GACGT", "G", "4:Del:M:3"),
    ("microhomology 5 of 6", "TTACGTCAACGTCGTT", 2, "TACGTCA", "T", "5:Del:M:5"),
    ("microhomology 6 of 7 is 5", "TTACGTCAGACGTCAT", 2, "TACGTCAG", "T", "5:Del:M:5"),
    ("no microhomology", "TTACGTTT", 2, "TAC", "T", "2:Del:R:0"),
    ("the repeat beats microhomology", "TTACGACGATT", 2, "TACG", "T", "3:Del:R:1"),
    ("microhomology up to the chromosome's end", "TTGACA", 3, "GAC", "G", "2:Del:M:1"),
]

LEFT_OUT_CASES = [
    ("non-anchored indel", "TTGACAGTT", 4, "A", "GT", "complex"),
    ("complex after trimming", "TTGACAGTT", 3, "GAC", "GTTT", "complex"),
    ("REF equals ALT", "TTGACAGTT", 3, "GA", "GA", "equal"),
    ("deletion past the end", "GATC", 3, "TCAA", "T", "past_end"),
    ("REF differs from the reference", "GATCCA", 2, "AG", "A", "reference_mismatch"),
    ("an N in the inserted bases", "GATCCA", 2, "A", "AN", "not_base"),
]


@pytest.mark.parametrize("name, sequence, position, reference, alternate, expected",
                         INDEL_CASES + LEFT_OUT_CASES, ids=[case[0] for case in INDEL_CASES + LEFT_OUT_CASES])
def test_indel_class_boundaries(name, sequence, position, reference, alternate, expected):
    (verdict,) = _engine.classify("id", sequence, [(position - 1, reference, alternate)])
    assert (kinds.INDEL_CLASSES[verdict] if isinstance(verdict, int) else verdict) == expected


@pytest.mark.parametrize("sequence, length, expected", [
    ("GA" + "C" * 6 + "AG", 1, "1:Del:C:5"), ("GA" + "C" * 6 + "AG", 2, "2:Del:R:2"),
    ("GC" + "AT" * 6 + "GC", 2, "2:Del:R:5"), ("GC" + "AT" * 6 + "GC", 4, "4:Del:R:2"),
    ("GG" + "ACGTT" * 3 + "GG", 5, "5:Del:R:2"),
])
def test_the_same_deletion_at_each_place_of_its_repeat(sequence, length, expected):
    """Every place whose deletion leaves the same sequence is one event: one class."""
    first = 2  # the repeat's first base, each deletion anchored on the base before it
    result = sequence[:first] + sequence[first + length:]
    places = [(at - 1, sequence[at - 1:at + length], sequence[at - 1]) for at in range(1, len(sequence) - length + 1)
              if sequence[:at] + sequence[at + length:] == result]
    assert len(places) >= 3
    verdicts = _engine.classify("id", sequence, places)
    assert [kinds.INDEL_CLASSES[verdict] for verdict in verdicts] == [expected] * len(places)


def test_every_placement_of_a_seeded_cohort_gives_one_class():
    """Every indel of a repeat-rich cohort, written at each of its equivalent places, anchored or
    with a shared base after it, has the class of its leftmost form."""
    sequences = genome(31, {"1": 20_000})
    sequence = sequences["1"]
    rng = random.Random(31)
    for variant in indels(31, sequences, 400, ("T1",)):
        deleted, inserted = variant.reference[1:], variant.alternate[1:]
        left, unit = variant.position, deleted or inserted
        right, _ = rightmost(sequence, left, deleted, inserted)
        forms = []
        for at in range(left, right + 1):
            turn = (at - left) % len(unit)
            here = sequence[at:at + len(unit)] if deleted else unit[turn:] + unit[:turn]
            anchor = sequence[at - 1]
            forms.append((at - 1, anchor + here, anchor) if deleted else (at - 1, anchor, anchor + here))
            end = at + (len(here) if deleted else 0)
            if end < len(sequence) and rng.random() < 0.5:  # a base shared after, as some callers write
                forms.append((at - 1, forms[-1][1] + sequence[end], forms[-1][2] + sequence[end]))
        classes = _engine.classify("id", sequence, forms)
        assert len(set(classes)) == 1 and isinstance(classes[0], int), (variant, forms, classes)


def reverse_complement(text: str) -> str:
    return text.translate(COMPLEMENT)[::-1]


@pytest.mark.parametrize("name", kinds.DBS_CLASSES)
def test_every_doublet_on_both_strands(name):
    reference, alternate = name.split(">")
    records = [(1, reference, alternate), (1, reference.lower(), alternate.lower())]
    on_other_strand = [(1, reverse_complement(reference), reverse_complement(alternate))]
    assert _engine.classify("dbs", "A" + reference + "A", records) == [kinds.DBS_CLASSES.index(name)] * 2
    assert _engine.classify("dbs", "A" + reverse_complement(reference) + "A", on_other_strand) == \
        [kinds.DBS_CLASSES.index(name)]


@pytest.mark.parametrize("sequence, reference, alternate, expected", [
    ("AT", "AT", "TG", "AT>CA"), ("CG", "CG", "AA", "CG>TT"), ("GC", "GC", "TT", "GC>AA"), ("TA", "TA", "CC", "TA>GG"),
    ("GT", "GT", "CA", "AC>TG"),
    ("AC", "AC", "AT", "not_doublet"), ("AC", "AC", "CAT", "not_doublet"), ("AC", "AN", "CA", "not_base"),
    ("AC", "AG", "CA", "reference_mismatch"), ("A", "AC", "CA", "past_end"),
])
def test_doublet_names_and_reasons(sequence, reference, alternate, expected):
    (verdict,) = _engine.classify("dbs", sequence, [(0, reference, alternate)])
    assert (kinds.DBS_CLASSES[verdict] if isinstance(verdict, int) else verdict) == expected


def test_the_engine_and_the_toolkit_list_the_same_classes():
    assert _engine.dbs_classes() == list(kinds.DBS_CLASSES)
    assert _engine.indel_classes() == list(kinds.INDEL_CLASSES)

"""The array that parse_vcf_files returns: type, shape, dtype, element order, base and writeability."""

import tracemalloc

import numpy
import pytest

import mutcontextor
from helpers import vcf_line

# Offsets 98..100 decode to GTA (T[C>T]C for G>A), offsets 9..11 to CGT (C[C>T]T for C>T at 11).
REFERENCE = {"GRCh38": {"1": "ACGT" * 30}}


@pytest.fixture
def parse(write_vcf, make_reference):
    """parse(lines, context=3) runs parse_vcf_files on one variant file against REFERENCE."""
    reference = make_reference(REFERENCE)

    def run(lines, context=3):
        return mutcontextor.parse_vcf_files([write_vcf(lines)], reference, context)

    return run


@pytest.mark.parametrize("lines", [[], ["#CHROM\tPOS", vcf_line(build="hg19")]], ids=["empty-file", "no-line-kept"])
def test_no_rows_gives_a_zero_by_zero_object_array(parse, lines):
    result = parse(lines)
    assert type(result) is numpy.ndarray
    assert result.shape == (0, 0)
    assert result.dtype == numpy.dtype(object)


def test_one_row(parse):
    result = parse([vcf_line(reference="C", alternate="T", position="11")])
    assert type(result) is numpy.ndarray
    assert result.shape == (1, 2)
    assert result.dtype == numpy.dtype(object)
    assert result[0, 0] == "P1::S1" and type(result[0, 0]) is str
    assert result[0, 1] == "C[C>T]T" and type(result[0, 1]) is str


def test_rows_are_flattened_row_major_and_the_base_holds_them_in_that_order(parse):
    result = parse([
        vcf_line(first="K0"),
        vcf_line(first="K1", reference="C", alternate="T", position="11"),
        vcf_line(first="K2", reference="T", alternate="G", position="12"),
    ])
    flat = ["K0::S1", "T[C>T]C", "K1::S1", "C[C>T]T", "K2::S1", "G[T>G]A"]
    assert result.shape == (3, 2)
    assert result.ravel().tolist() == flat
    assert all(type(cell) is str for cell in result.ravel())
    assert not result.flags.owndata
    base = result.base
    assert isinstance(base, numpy.ndarray)
    assert (base.ndim, base.shape, base.dtype) == (1, (6,), numpy.dtype(object))
    assert base.tolist() == flat
    assert numpy.shares_memory(result, base)


def test_result_is_writeable(parse):
    result = parse([vcf_line(), vcf_line(first="P2")])
    assert result.flags.writeable
    result[1, 1] = "changed"
    result[0] = ["a", "b"]
    assert result.tolist() == [["a", "b"], ["P2::S1", "changed"]]


def test_non_ascii_texts_come_back_as_the_same_str(parse):
    result = parse([vcf_line(first="Prøbe-μ", second="样本\U0001F9EC"), vcf_line(first="Prøbe-μ", second="")])
    assert result.tolist() == [["Prøbe-μ::样本\U0001F9EC", "T[C>T]C"], ["Prøbe-μ::", "T[C>T]C"]]


def test_many_repeated_rows_keep_their_values(parse):
    lines = [vcf_line(first=f"P{i % 3}", position=str(11 + i % 2), reference="C", alternate="T")
             for i in range(2000)]
    labels = ["C[C>T]T", "G[C>T]A"]
    result = parse(lines)
    assert result.tolist() == [[f"P{i % 3}::S1", labels[i % 2]] for i in range(2000)]


def test_repeated_calls_do_not_accumulate_python_objects(write_vcf, make_reference):
    reference = make_reference(REFERENCE)
    vcf = write_vcf([vcf_line(first=f"P{i}", position=str(11 + i % 50)) for i in range(500)])
    missing_chromosome = write_vcf([vcf_line(first=f"Q{i}") for i in range(50)] + [vcf_line(chromosome="2")])

    def calls():
        result = mutcontextor.parse_vcf_files([vcf], reference, 3)
        assert result.shape == (500, 2)
        for vcf_files, context in [([missing_chromosome], 3), ([vcf], 3.5), ([vcf, 7], 3)]:
            with pytest.raises((OSError, TypeError)):
                mutcontextor.parse_vcf_files(vcf_files, reference, context)

    calls()
    tracemalloc.start()
    try:
        calls()
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(20):
            calls()
        growth = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    # Twenty calls that each kept their 1000 strings would hold well over a megabyte.
    assert growth < 100_000

"""Reference, memory and descriptor leaks: every way a call can end is repeated in rounds and must
not make Python's allocated blocks or the C heap grow round after round, and a failing call must
leave the process with the descriptors it had."""

import ctypes

import pytest

import mutcontextor
from helpers import open_descriptors, vcf_line
from meters import C_HEAP, PYTHON_BLOCKS, leaks, needs_a_meter, quietly

pytestmark = pytest.mark.slow


@pytest.fixture
def inputs(tmp_path, write_vcf, make_reference):
    """Paths for every way a call can end."""
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    (tmp_path / "directory.vcf").mkdir()
    return {
        "reference": reference,
        "good": write_vcf([vcf_line(), vcf_line(first="P2", reference="C", alternate="T", position="11")]),
        "missing": str(tmp_path / "missing.vcf"),
        "directory": str(tmp_path / "directory.vcf"),
        "invalid_utf8": write_vcf(vcf_line().encode() + b"\n\xff\n"),
        "other_chromosome": write_vcf([vcf_line(chromosome="2")]),
        "position_zero": write_vcf([vcf_line(position="0")]),
        "past_end": write_vcf([vcf_line(position="200")]),
        "bad_position": write_vcf([vcf_line(position="12a")]),
        "huge_position": write_vcf([vcf_line(position="18446744073709551616")]),
    }


# Each case: the arguments of parse_vcf_files, built from the inputs, and the exception it raises.
FAILURES = {
    "missing-arguments": (lambda p: ((), {}), TypeError),
    "unexpected-keyword": (lambda p: (([], p["reference"]), {"ctx": 3}), TypeError),
    "multiple-values": (lambda p: (([], p["reference"], 3), {"context": 3}), TypeError),
    "vcf-files-not-a-list": (lambda p: ((p["good"], p["reference"], 3), {}), TypeError),
    "reference-not-a-str": (lambda p: (([], b"ref", 3), {}), TypeError),
    "reference-lone-surrogate": (lambda p: (([], "\udc80", 3), {}), UnicodeEncodeError),
    "context-float": (lambda p: (([], p["reference"], 3.0), {}), TypeError),
    "context-negative": (lambda p: (([], p["reference"], -1), {}), OverflowError),
    "context-too-large": (lambda p: (([], p["reference"], 2**64), {}), OverflowError),
    "item-not-a-str-after-a-file": (lambda p: (([p["good"], 7], p["reference"], 3), {}), TypeError),
    "item-lone-surrogate": (lambda p: (([p["good"], "\udc80"], p["reference"], 3), {}), UnicodeEncodeError),
    "vcf-open": (lambda p: (([p["good"], p["missing"]], p["reference"], 3), {}), OSError),
    "vcf-read-directory": (lambda p: (([p["directory"]], p["reference"], 3), {}), OSError),
    "vcf-read-invalid-utf8": (lambda p: (([p["invalid_utf8"]], p["reference"], 3), {}), OSError),
    "bytes-open": (lambda p: (([p["good"], p["other_chromosome"]], p["reference"], 3), {}), OSError),
    "bytes-seek": (lambda p: (([p["position_zero"]], p["reference"], 3), {}), OSError),
    "bytes-read": (lambda p: (([p["past_end"]], p["reference"], 3), {}), OSError),
    "bytes-read-huge-context": (lambda p: (([p["good"]], p["reference"], 2**64 - 1), {}), OSError),
    "internal-error-bad-digit": (lambda p: (([p["good"], p["bad_position"]], p["reference"], 3), {}), None),
    "internal-error-too-large": (lambda p: (([p["huge_position"]], p["reference"], 3), {}), None),
}


def expect_failure(args, kwargs, expected):
    with pytest.raises(BaseException) as excinfo:
        mutcontextor.parse_vcf_files(*args, **kwargs)
    if expected is None:
        assert type(excinfo.value).__name__ == "InternalError"
    else:
        assert type(excinfo.value) is expected


@needs_a_meter
@pytest.mark.parametrize("case", FAILURES, ids=list(FAILURES))
def test_failing_calls_leak_nothing(inputs, capfd, case):
    build, expected = FAILURES[case]
    args, kwargs = build(inputs)
    expect_failure(args, kwargs, expected)
    assert leaks(quietly(mutcontextor.parse_vcf_files, *args, **kwargs)) == {}
    capfd.readouterr()


@pytest.mark.parametrize("case", FAILURES, ids=list(FAILURES))
def test_failing_calls_close_every_descriptor(inputs, capfd, case):
    build, expected = FAILURES[case]
    args, kwargs = build(inputs)
    before = open_descriptors()
    expect_failure(args, kwargs, expected)
    assert open_descriptors() == before
    capfd.readouterr()


@needs_a_meter
def test_successful_calls_leak_nothing(inputs, capfd):
    vcf_files = [inputs["good"], inputs["good"]]
    result = mutcontextor.parse_vcf_files(vcf_files, inputs["reference"], 3)
    assert result.tolist() == [["P1::S1", "T[C>T]C"], ["P2::S1", "C[C>T]T"]] * 2
    before = open_descriptors()
    assert leaks(lambda: mutcontextor.parse_vcf_files(vcf_files, inputs["reference"], 3)) == {}
    assert open_descriptors() == before
    capfd.readouterr()


class _Leaky:
    kept = []


@pytest.mark.parametrize("meter", ["python blocks", "c heap bytes"])
def test_the_leak_check_sees_a_leak_of_one_allocation_per_call(meter):
    if meter == "python blocks":
        if PYTHON_BLOCKS is None:
            pytest.skip("Python's allocator is not in use")
        call = lambda: _Leaky.kept.append(object())  # noqa: E731
    else:
        if C_HEAP is None:
            pytest.skip("glibc's heap statistics do not see this process's allocations")
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        call = lambda: _Leaky.kept.append(libc.malloc(24))  # noqa: E731
    try:
        assert set(leaks(call)) >= {meter}
    finally:
        _Leaky.kept.clear()

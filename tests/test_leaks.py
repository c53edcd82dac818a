"""Reference, memory and descriptor leaks: every way a call can end is repeated in rounds and must
not make Python's allocated blocks or the C heap grow round after round, and a failing call must
leave the process with the descriptors it had."""

import ctypes
import gc
import sys

import pytest

import mutcontextor
from helpers import open_descriptors, vcf_line

pytestmark = pytest.mark.slow

ROUNDS = 5
CALLS_PER_ROUND = 100
# A leak of one block (or one heap chunk of at least 32 bytes) per call grows every round by about
# CALLS_PER_ROUND blocks (bytes * 32); the thresholds sit well below that and well above the
# jitter of the interpreter's own caches.
BLOCKS_PER_ROUND = CALLS_PER_ROUND // 2
HEAP_BYTES_PER_ROUND = CALLS_PER_ROUND * 16


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _c_heap_meter():
    """A function giving the bytes in use on glibc's heap, or None when that cannot be measured
    (no mallinfo2, or another allocator, such as a sanitizer's, serves malloc)."""
    try:
        libc = ctypes.CDLL(None)
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    before = in_use()
    probe = libc.malloc(1 << 16)
    grew = in_use() - before
    libc.free(probe)
    return in_use if grew >= 1 << 16 else None


def _python_block_meter():
    """sys.getallocatedblocks, or None when Python's allocator is not in use (PYTHONMALLOC=malloc)."""
    return sys.getallocatedblocks if sys.getallocatedblocks() > 0 else None


C_HEAP = _c_heap_meter()
PYTHON_BLOCKS = _python_block_meter()


def leaks(call):
    """Runs `call` for one warm-up round and ROUNDS measured rounds; returns the meters that grew
    by more than their threshold in every measured round, with each round's growth."""
    meters = [(name, meter, threshold) for name, meter, threshold in
              (("python blocks", PYTHON_BLOCKS, BLOCKS_PER_ROUND), ("c heap bytes", C_HEAP, HEAP_BYTES_PER_ROUND))
              if meter is not None]
    for _ in range(CALLS_PER_ROUND):
        call()
    readings = []
    for round_number in range(ROUNDS + 1):
        gc.collect()
        readings.append([meter() for _, meter, _ in meters])
        if round_number < ROUNDS:
            for _ in range(CALLS_PER_ROUND):
                call()
    found = {}
    for index, (name, _, threshold) in enumerate(meters):
        growth = [after[index] - before[index] for before, after in zip(readings, readings[1:])]
        if all(step > threshold for step in growth):
            found[name] = growth
    return found


def quietly(function, *args, **kwargs):
    """A callable that makes the call and swallows whatever it raises (InternalError included)."""

    def call():
        try:
            function(*args, **kwargs)
        except BaseException:
            pass

    return call


needs_a_meter = pytest.mark.skipif(PYTHON_BLOCKS is None and C_HEAP is None,
                                   reason="neither Python's block count nor glibc's heap statistics are available")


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

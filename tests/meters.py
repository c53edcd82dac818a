"""Leak meters shared by the module's and the engine's leak tests: Python's allocated blocks and glibc's heap."""

import ctypes
import gc
import sys

import pytest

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

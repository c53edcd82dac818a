"""What this machine gives the process: the CPUs it may run on, the descriptors and address space it
may take, and the threads NumPy's BLAS starts."""

from __future__ import annotations

import os
import sys

# The variables by which OpenBLAS, OpenMP and MKL builds of NumPy take their number of threads.
BLAS_THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity mask)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


# Threads that look up and open many files at once: a few keep the file system busy, and more only
# queue on its locks.
LOOK_UP_THREADS = 8


def look_up_threads() -> int:
    """The threads of the engine's look_up_files and read_file_heads."""
    return min(LOOK_UP_THREADS, available_cpus())


def one_blas_thread() -> None:
    """Lets NumPy's BLAS start one thread: for a command that does no linear algebra, or whose
    products are small beside the work its own threads or processes share.

    OpenBLAS starts its pool of threads when NumPy is imported (about 0.1 s of a run here), and
    its threads wait for work by spinning, so this acts only before that import; a value the user
    set is kept.
    """
    if "numpy" in sys.modules:
        return
    for name in BLAS_THREAD_VARIABLES:
        os.environ.setdefault(name, "1")


# The address space each thread of OpenBLAS takes: its buffer (32 MiB) and its stack (8 MiB) were
# 40 MiB measured, with room for what the thread's work allocates.
BLAS_THREAD_ADDRESS_SPACE = 64 << 20


def blas_threads_within_address_space() -> None:
    """Under an address-space cap (`ulimit -v`), lets NumPy's BLAS start no more threads than a
    quarter of the cap holds.

    OpenBLAS that cannot allocate its threads' buffers prints "Memory allocation still failed"
    and ends the process (under 400 MB with 15 CPUs): no one-line message could follow. Without a
    cap nothing changes; a value the user set is kept; it acts only before NumPy is imported.
    """
    if "numpy" in sys.modules:
        return
    try:
        import resource

        cap = resource.getrlimit(resource.RLIMIT_AS)[0]
    except (ImportError, OSError, ValueError):
        return
    if cap == resource.RLIM_INFINITY:
        return
    threads = max(1, min(available_cpus(), cap // 4 // BLAS_THREAD_ADDRESS_SPACE))
    for name in BLAS_THREAD_VARIABLES:
        os.environ.setdefault(name, str(threads))


# Descriptors a thread of the engine may hold at once (a variant file and a chromosome file), and
# those left for everything else (the interpreter's, the outputs', a cluster's sockets).
DESCRIPTORS_PER_THREAD = 2
DESCRIPTORS_KEPT = 32


def threads_within_descriptor_limit(threads: int) -> tuple[int, str | None]:
    """`threads`, or fewer when `ulimit -n` would not let that many hold their files, with a note
    that says so (None when the count stands)."""
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError, ValueError):
        return threads, None
    if limit == resource.RLIM_INFINITY:
        return threads, None
    try:
        open_now = len(os.listdir("/proc/self/fd"))
    except OSError:
        open_now = DESCRIPTORS_KEPT
    allowed = max(1, (limit - open_now - DESCRIPTORS_KEPT) // DESCRIPTORS_PER_THREAD)
    if threads <= allowed:
        return threads, None
    return allowed, f"{threads} threads reduced to {allowed}: the limit of open files (ulimit -n) is {limit}"

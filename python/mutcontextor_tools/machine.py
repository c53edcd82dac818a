"""What this machine gives the process: the CPUs it may run on, the descriptors it may open, and the
threads NumPy's BLAS starts."""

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


def one_blas_thread() -> None:
    """Lets NumPy's BLAS start one thread, for a command that does no linear algebra.

    OpenBLAS starts its pool of threads when NumPy is imported (about 0.1 s of a run here), so
    this acts only before that import; a value the user set is kept.
    """
    if "numpy" in sys.modules:
        return
    for name in BLAS_THREAD_VARIABLES:
        os.environ.setdefault(name, "1")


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

"""What this machine gives the process: the CPUs it may run on, and the threads NumPy's BLAS starts."""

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

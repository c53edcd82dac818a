"""Runs parse_vcf_files for the commands, and writes its rows as tab-separated text."""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
from collections.abc import Iterator
from typing import BinaryIO

import numpy as np

from .failures import explain_failure
from .outputs import ToolError, check_input_file, check_reference_directory

# Rows formatted and written per step.
WRITE_BATCH = 100_000


@contextlib.contextmanager
def _module_output_kept_aside() -> Iterator[None]:
    """Keeps what the module writes on descriptors 1 and 2 away from the command's own output.

    The module writes its progress line straight to descriptor 1, which may be where the rows
    go: during the call descriptor 1 points at standard error when that is a terminal, and at
    the null device otherwise. Descriptor 2 goes to a temporary file that takes the module's
    report of an internal error, which the command replaces with a message of its own.
    """
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    saved_output, saved_error = os.dup(1), os.dup(2)
    try:
        progress = os.dup(2) if os.isatty(2) else os.open(os.devnull, os.O_WRONLY)
        with tempfile.TemporaryFile() as report:
            try:
                os.dup2(progress, 1)
                os.dup2(report.fileno(), 2)
                yield
            finally:
                os.dup2(saved_output, 1)
                os.dup2(saved_error, 2)
                os.close(progress)
    finally:
        os.close(saved_output)
        os.close(saved_error)


def read_rows(variant_files: list[str], reference_dir: str, context: int) -> np.ndarray:
    """The (n, 2) rows of parse_vcf_files, or a ToolError that names the file and the problem."""
    check_reference_directory(reference_dir)
    for path in variant_files:
        check_input_file(path)
    import mutcontextor

    with _module_output_kept_aside():
        try:
            return mutcontextor.parse_vcf_files(list(variant_files), reference_dir, context)
        except BaseException as error:
            explained = explain_failure(error, variant_files, reference_dir, context)
            if explained is None:
                raise
    raise explained


def write_rows(rows: np.ndarray, output: BinaryIO) -> None:
    """Writes one 'key<TAB>label' line per row, in UTF-8."""
    if rows.size == 0:
        return
    keys = rows[:, 0]
    labels = rows[:, 1]
    for start in range(0, len(rows), WRITE_BATCH):
        stop = start + WRITE_BATCH
        text = "".join(f"{key}\t{label}\n" for key, label in zip(keys[start:stop].tolist(),
                                                                   labels[start:stop].tolist()))
        output.write(text.encode("utf-8"))

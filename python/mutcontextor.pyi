"""Annotates single-base substitutions from variant files with their reference sequence context."""

from typing import SupportsIndex

import numpy
import numpy.typing

__version__: str
__all__: list[str]

def parse_vcf_files(
    vcf_files: list[str], ref_genome_path: str, context: SupportsIndex
) -> numpy.typing.NDArray[numpy.object_]:
    """Parses VCF files and generates a NumPy array containing the parsed data.

    Returns an array of shape (rows, 2), or (0, 0) when no line is kept, whose elements are str:
    the record key "column0::column1" and the context label, such as A[C>T]G. Raises OSError
    when a variant file or a chromosome sequence file cannot be opened or read.
    """

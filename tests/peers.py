"""Running MutationalPatterns (Debian's r-bioc-mutationalpatterns) beside the toolkit, for agreement tests.

`run_r(script, folder)` runs an R script with `GENOME_R` loaded first: its `forge_genome(fasta)` makes an
in-memory BSgenome of a FASTA file (through a 2bit file, so no package needs installing), which every
MutationalPatterns function takes where it asks for `ref_genome`. Tests that need R are marked
`needs_mutational_patterns`, and are skipped with the reason when R or the package is not installed.
"""

from __future__ import annotations

import functools
import shutil
import subprocess
from pathlib import Path

import pytest

GENOME_R = r"""
suppressPackageStartupMessages({
  library(BSgenome); library(Biostrings); library(rtracklayer); library(MutationalPatterns)
})
forge_genome <- function(fasta) {
  sequences <- readDNAStringSet(fasta)
  names(sequences) <- sub(" .*", "", names(sequences))
  folder <- tempfile("genome")
  dir.create(folder)
  export(sequences, file.path(folder, "single_sequences.2bit"), format = "2bit")
  BSgenome(organism = "Homo sapiens", common_name = "Test", provider = "test", provider_version = "1",
           release_date = "2026", release_name = "test", source_url = "none", seqnames = names(sequences),
           circ_seqs = character(0), mseqnames = NULL, seqs_pkgname = "BSgenome.Test", seqs_dirpath = folder)
}
"""


@functools.cache
def mutational_patterns_missing() -> str | None:
    """Why MutationalPatterns cannot be run here, or None when it can."""
    if shutil.which("Rscript") is None:
        return "Rscript is not installed (Debian: r-bioc-mutationalpatterns)"
    probe = subprocess.run(["Rscript", "-e", "library(MutationalPatterns); library(rtracklayer)"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "R has no MutationalPatterns or rtracklayer (Debian: r-bioc-mutationalpatterns, r-bioc-rtracklayer)"
    return None


needs_mutational_patterns = pytest.mark.skipif(mutational_patterns_missing() is not None,
                                               reason=str(mutational_patterns_missing()))


def run_r(script: str, folder: Path) -> str:
    """Runs `script` after GENOME_R in `folder`; returns its standard output, or fails the test with R's errors."""
    path = folder / "peer.R"
    path.write_text(GENOME_R + script)
    done = subprocess.run(["Rscript", str(path)], capture_output=True, text=True, cwd=folder)
    if done.returncode != 0:
        pytest.fail(f"R failed ({done.returncode}):\n{done.stderr[-4000:]}")
    return done.stdout

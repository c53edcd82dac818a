"""Running the toolkit's peers beside it: MutationalPatterns (Debian's r-bioc-mutationalpatterns), for agreement
tests, and a real browser (Debian's chromium and chromium-driver, through selenium), for the report page.

`run_r(script, folder)` runs an R script with `GENOME_R` loaded first: its `forge_genome(fasta)` makes an
in-memory BSgenome of a FASTA file (through a 2bit file, so no package needs installing), which every
MutationalPatterns function takes where it asks for `ref_genome`. Tests that need R are marked
`needs_mutational_patterns`, those that need the browser `needs_browser`; both are skipped with the reason when
what they need is not installed, or when MUTCONTEXTOR_SKIP_PEERS is set (CI runs the peers once, with the primary
Python, not with every version).
"""

from __future__ import annotations

import functools
import os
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


SKIP_VARIABLE = "MUTCONTEXTOR_SKIP_PEERS"


@functools.cache
def mutational_patterns_missing() -> str | None:
    """Why MutationalPatterns cannot be run here, or None when it can."""
    if os.environ.get(SKIP_VARIABLE):
        return f"{SKIP_VARIABLE} is set"
    if shutil.which("Rscript") is None:
        return "Rscript is not installed (Debian: r-bioc-mutationalpatterns)"
    probe = subprocess.run(["Rscript", "-e", "library(MutationalPatterns); library(rtracklayer)"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return "R has no MutationalPatterns or rtracklayer (Debian: r-bioc-mutationalpatterns, r-bioc-rtracklayer)"
    return None


needs_mutational_patterns = pytest.mark.skipif(mutational_patterns_missing() is not None,
                                               reason=str(mutational_patterns_missing()))


@functools.cache
def browser_missing() -> str | None:
    """Why the report page cannot be opened in headless Chromium here, or None when it can."""
    if os.environ.get(SKIP_VARIABLE):
        return f"{SKIP_VARIABLE} is set"
    if shutil.which("chromium") is None or shutil.which("chromedriver") is None:
        return "no chromium and chromedriver (Debian: chromium, chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (the [test] extra)"
    return None


needs_browser = pytest.mark.skipif(browser_missing() is not None, reason=str(browser_missing()))


def run_r(script: str, folder: Path) -> str:
    """Runs `script` after GENOME_R in `folder`; returns its standard output, or fails the test with R's errors."""
    path = folder / "peer.R"
    path.write_text(GENOME_R + script)
    done = subprocess.run(["Rscript", str(path)], capture_output=True, text=True, cwd=folder)
    if done.returncode != 0:
        pytest.fail(f"R failed ({done.returncode}):\n{done.stderr[-4000:]}")
    return done.stdout

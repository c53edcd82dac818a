"""Quick start: from a FASTA file and the variant files users have to a catalogue and its answer.

Runs the `mutcontextor` command on the bundled example files (examples/data, all made up), and
keeps what it writes in a folder to open afterwards (`quickstart-output` in the current folder,
or the folder given: `python examples/quickstart.py FOLDER`):

1. `reference` builds the reference directory from a FASTA file;
2. `check` says what a run will make of a bgzip VCF and a MAF;
3. `catalogue` counts both into one 96-class matrix and draws the spectra;
4. `fit` finds which of three (made-up) signatures are active in each tumour;
5. `report` puts all of it, with the doublets, indels and kataegis foci, on one page to open in a
   browser (report.html);

and then calls the `mutcontextor` module itself, `parse_vcf_files`, on a file of its text layout.
"""

from __future__ import annotations

import importlib.util
import pathlib
import subprocess
import sys

DATA = pathlib.Path(__file__).resolve().parent / "data"


def command(*arguments: str, cwd: pathlib.Path) -> None:
    """Runs one command of the toolkit, showing the command line and what it prints."""
    print("$ mutcontextor " + " ".join(arguments))
    done = subprocess.run([sys.executable, "-m", "mutcontextor_tools", *arguments], cwd=cwd, text=True,
                          capture_output=True)
    for line in (done.stdout + done.stderr).splitlines():
        print("  " + line)
    if done.returncode != 0:
        sys.exit(f"mutcontextor {arguments[0]} failed with status {done.returncode}")


def output_folder() -> pathlib.Path:
    """The folder the outputs go to: new, or empty, so that nothing of the user's is overwritten."""
    folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "quickstart-output").resolve()
    if folder.exists() and (not folder.is_dir() or any(folder.iterdir())):
        sys.exit(f"{folder} exists and is not an empty folder: remove it, or give another folder")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def main() -> None:
    vcf, maf = str(DATA / "tumour.vcf.gz"), str(DATA / "cohort.maf")
    here = output_folder()
    command("reference", str(DATA / "genome.fa"), "--build", "GRCh38", "--out", "ref", cwd=here)
    command("check", vcf, maf, "--reference", "ref", cwd=here)
    # The picture needs matplotlib, the [plot] extra: pip install ".[plot]".
    drawing = ["--plot", "spectra.png"] if importlib.util.find_spec("matplotlib") else []
    command("catalogue", vcf, maf, "--reference", "ref", "--output", "catalogue.tsv", *drawing, cwd=here)
    if not drawing:
        print("  (no spectra.png: matplotlib is not installed; pip install '.[plot]' draws them)")
    print("  catalogue.tsv begins:")
    for line in (here / "catalogue.tsv").read_text().splitlines()[:4]:
        print("    " + line)
    command("fit", "catalogue.tsv", "--signatures", str(DATA / "signatures.tsv"), "--output", "exposures.tsv",
            "--summary", "fit-summary.tsv", cwd=here)
    print("  exposures.tsv (mutations attributed to each signature):")
    for line in (here / "exposures.tsv").read_text().splitlines():
        print("    " + line)
    command("report", vcf, maf, "--reference", "ref", "--signatures", str(DATA / "signatures.tsv"), "--clusters",
            "--output", "report.html", cwd=here)

    import mutcontextor

    print("$ python -c 'mutcontextor.parse_vcf_files([\"variants.tsv\"], \"ref\", 3)'")
    sys.stdout.flush()
    rows = mutcontextor.parse_vcf_files([str(DATA / "variants.tsv")], str(here / "ref"), 3)
    print(f"  {rows.shape[0]} rows of (key, label), dtype {rows.dtype}; the first: {rows[0].tolist()}")
    written = ", ".join(sorted(path.name for path in here.iterdir()))
    print(f"the outputs are in {here}: {written}")


if __name__ == "__main__":
    main()

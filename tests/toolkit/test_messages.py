"""Smaller messages: a file cut short says what to do, to_pandas() without pandas says what to install."""

import gzip
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from helpers import DROP_FILE_OVERRIDES, bgzf_block, vcf_line
from mutcontextor_tools import cli, engine
from mutcontextor_tools.errors import ToolError

ADVICE = ("the file is cut short (an interrupted download or copy?): download it again, or compress it again from "
          "the original")


def lines(count):
    return "".join(vcf_line(position=str(2 + position % 50), reference="ACGT"[(1 + position % 50) % 4], alternate="A"
                            if "ACGT"[(1 + position % 50) % 4] != "A" else "C") + "\n" for position in range(count))


@pytest.mark.parametrize("where", ["head", "body"])
def test_a_compressed_file_cut_short_says_so_and_what_to_do(tmp_path, make_reference, capfd, where):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 20}})
    path = tmp_path / "calls.tsv.gz"
    if where == "head":  # cut inside the part read to find the format
        data = gzip.compress(lines(30).encode())
        path.write_bytes(data[:len(data) // 2])
    else:  # the head is whole; a later block is cut
        last = bgzf_block(lines(40).encode())
        path.write_bytes(bgzf_block(lines(30).encode()) + last[:len(last) // 2])

    status = cli.main(["catalogue", str(path), "--reference", reference, "--output", str(tmp_path / "m.tsv")])

    err = capfd.readouterr().err
    assert status == 1 and err.startswith(f"mutcontextor catalogue: {path}: ") and err.count("\n") == 1
    assert err.endswith(f"{ADVICE}\n")


@pytest.mark.parametrize("command, options", [
    ("catalogue", ["--output", "out.tsv"]),
    ("catalogue", ["--output", "out.tsv", "--indels", "id.tsv"]),
    ("annotate", ["--output", "out.tsv"]),
    ("check", []),
    ("clusters", ["--output", "out.tsv"]),
    ("report", ["--output", "page.html", "--signatures",
                str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "signatures.tsv")]),
], ids=["catalogue", "catalogue-kinds", "annotate", "check", "clusters", "report"])
def test_a_variant_file_that_cannot_be_opened_is_one_line_and_no_output(tmp_path, make_reference, command, options):
    # A file of mode 000, refused to root too once its file permission overrides are dropped. In
    # one process, the reading's own open is the check (report opens each file first).
    reference = make_reference({"GRCh38": {"1": "ACGT" * 20}})
    (tmp_path / "good.tsv").write_text(lines(10))
    (tmp_path / "bad.tsv").write_text(lines(10))
    os.chmod(tmp_path / "bad.tsv", 0)
    before = sorted(os.listdir(tmp_path))
    run = [sys.executable, "-c", "import sys; from mutcontextor_tools import cli; sys.exit(cli.main(sys.argv[1:]))",
           command, "good.tsv", "bad.tsv", "--reference", reference, *options]
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv is needed to drop root's file permission overrides")
        run = DROP_FILE_OVERRIDES + run

    done = subprocess.run(run, cwd=tmp_path, capture_output=True, text=True, timeout=120)

    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"mutcontextor {command}: bad.tsv: Permission denied\n")
    assert sorted(os.listdir(tmp_path)) == before


def test_to_pandas_without_pandas_says_what_to_install(make_reference, write_vcf, monkeypatch):
    reference = make_reference({"GRCh38": {"1": "ACGT" * 20}})
    annotation = engine.annotate([write_vcf([vcf_line(position="2", reference="C", alternate="T")])], reference,
                                 progress=False)
    monkeypatch.setitem(sys.modules, "pandas", None)  # makes `import pandas` fail

    with pytest.raises(ToolError, match=r"^Annotation.to_pandas\(\) needs pandas, which is not installed: pip install "
                                        r"pandas; column\(name\) gives each column as a NumPy array without it$"):
        annotation.to_pandas()

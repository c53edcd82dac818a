"""The manifest is the truth: a chromosome file it lists that is not there (deleted, a dangling
link) or not of its size fails the run with one line naming the file, never a skip of its
variants as "missing from the reference". The engine refuses it as well, for a file that goes
between the check and the run."""

import os

import pytest
from helpers import encode_bases, vcf_line
from mutcontextor_tools import _engine, cli, engine

SEQUENCE = "ACGTACGTAC" * 20


@pytest.fixture
def run(tmp_path):
    for name in ("1", "2"):
        (tmp_path / "ref" / "GRCh38").mkdir(parents=True, exist_ok=True)
        (tmp_path / "ref" / "GRCh38" / f"{name}.txt").write_bytes(encode_bases(SEQUENCE))
    assert cli.main(["reference", "--manifest-only", str(tmp_path / "ref")]) == 0
    lines = [vcf_line(chromosome=chromosome, position="12", reference="C", alternate="T") for chromosome in "12"]
    (tmp_path / "calls.tsv").write_text("".join(line + "\n" for line in lines))
    return tmp_path


def deleted(path):
    os.unlink(path)


def dangling(path):
    os.unlink(path)
    os.symlink(path.with_name("gone.txt"), path)


def shorter(path):
    os.truncate(path, 100)


@pytest.mark.parametrize("command", ["annotate", "catalogue", "check"])
@pytest.mark.parametrize("change, message", [
    (deleted, "{path}: listed in the reference's manifest, but not there"),
    (dangling, "{path}: listed in the reference's manifest, but not there"),
    (shorter, "{path}: its size (100 bytes) differs from the reference's manifest (200 bytes)"),
], ids=["deleted", "dangling-link", "shorter"])
def test_a_listed_chromosome_file_that_is_not_there_fails_the_run(run, capfd, command, change, message):
    path = run / "ref" / "GRCh38" / "2.txt"
    change(path)
    capfd.readouterr()
    output = ["--output", str(run / "out.tsv")] if command != "check" else []

    status = cli.main([command, str(run / "calls.tsv"), "--reference", str(run / "ref"), *output])

    assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor {command}: {message.format(path=path)}\n"))
    assert not (run / "out.tsv").exists()


def test_the_engine_refuses_a_listed_file_that_is_not_there(run):
    # The engine alone, as when the file goes after the command's check.
    reference = engine.open_reference(str(run / "ref"))
    os.unlink(run / "ref" / "GRCh38" / "2.txt")
    source = {"path": str(run / "calls.tsv"), "format": "text", "compression": "plain"}

    with pytest.raises(_engine.FileError) as raised:
        _engine.run([source], reference.root, list(reference.builds), 3, "catalogue", 1, None,
                    list(reference.manifest))

    assert raised.value.args == (str(run / "ref" / "GRCh38" / "2.txt"), "listed in the reference's manifest, but not there")

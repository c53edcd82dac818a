"""`mutcontextor catalogue --output SBS.tsv --dbs DBS.tsv --indels ID.tsv`: every matrix from one
pass, in COSMIC's rows, with the pictures of each kind; the refusals."""

from __future__ import annotations

import pytest

from helpers import run_console
from kind_cohorts import doublets, genome, indels
from mutcontextor_tools import engine, kinds
from mutcontextor_tools.inputs import InputOptions

HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"


@pytest.fixture
def cohort(tmp_path, make_reference):
    sequences = genome(7, {"1": 12_000})
    reference = make_reference({"GRCh38": sequences})
    variants = sorted(indels(7, sequences, 200, ("T1",)) + doublets(8, sequences, 60, ("T1",)),
                      key=lambda v: v.position)
    path = tmp_path / "calls.vcf"
    path.write_text(HEADER + "".join(f"1\t{v.position}\t.\t{v.reference}\t{v.alternate}\t.\tPASS\t.\n"
                                     for v in variants))
    return tmp_path, str(path), reference


def read_matrix(path):
    lines = path.read_text().splitlines()
    return [line.split("\t")[0] for line in lines[1:]], [int(line.split("\t")[1]) for line in lines[1:]]


def test_every_matrix_and_picture_from_one_pass(cohort):
    folder, calls, reference = cohort
    done = run_console("catalogue", calls, "--reference", reference, "--build", "GRCh38", "--output",
                       str(folder / "sbs.tsv"), "--dbs", str(folder / "dbs.tsv"), "--indels", str(folder / "id.tsv"),
                       "--plot", str(folder / "spectrum.svg"))
    assert done.returncode == 0, done.stderr
    made = engine.catalogue([calls], reference, kinds=("sbs", "dbs", "id"), options=InputOptions(build="GRCh38"))
    for kind, name in (("dbs", "dbs.tsv"), ("id", "id.tsv")):
        classes, counts = read_matrix(folder / name)
        assert classes == list(kinds.classes_of(kind))
        assert counts == made[kind].counts[:, 0].tolist()
    assert sum(read_matrix(folder / "dbs.tsv")[1]) == 60 and sum(read_matrix(folder / "id.tsv")[1]) == 200
    for picture in ("spectrum.svg", "spectrum.dbs.svg", "spectrum.id.svg"):
        assert (folder / picture).read_bytes().startswith(b"<?xml")


@pytest.mark.parametrize("extra, message", [
    ([], "give at least one matrix"),
    (["--dbs", "-", "--indels", "-"], "only one matrix can go to standard output"),
])
def test_refusals(cohort, extra, message):
    folder, calls, reference = cohort
    done = run_console("catalogue", calls, "--reference", reference, "--build", "GRCh38", *extra, cwd=folder)
    assert done.returncode == 2 and message in done.stderr
    assert not (folder / "id.tsv").exists()


def test_check_reports_each_kind_as_the_catalogue_counts_it(cohort):
    folder, calls, reference = cohort
    done = run_console("check", calls, "--reference", reference, "--build", "GRCh38", "--kinds", "sbs,dbs,id")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "DBS-78: would count 60 doublets; left out 0 (multi-base substitutions)" in lines
    assert any(line.startswith("ID-83: would count 200 indels; left out 0") for line in lines)
    alone = run_console("check", calls, "--reference", reference, "--build", "GRCh38")
    assert not any(line.startswith(("DBS-78", "ID-83")) for line in alone.stdout.splitlines())
    assert "indels 200" in alone.stdout


@pytest.mark.parametrize("keep", [False, True], ids=["copies-counted-once", "keep-duplicates"])
def test_a_vcf_and_the_maf_of_its_calls_count_once_unless_kept(tmp_path, make_reference, capfd, keep):
    from kind_cohorts import cohort_with_substitutions, write_variant_files
    from mutcontextor_tools import cli

    sequences, variants = cohort_with_substitutions(3)
    reference = make_reference({"GRCh38": sequences})
    calls = [v for v in variants if v.sample == "T1"]
    files = write_variant_files(tmp_path, "calls", [("vcf", "T1", calls, {}), ("maf", None, calls, {"1": "chr1"})])
    outputs = {name: tmp_path / f"{name}.tsv" for name in ("sbs", "dbs", "id")}

    assert cli.main(["catalogue", *files, "--reference", reference, "--output", str(outputs["sbs"]), "--dbs",
                     str(outputs["dbs"]), "--indels", str(outputs["id"]), *(["--keep-duplicates"] * keep)]) == 0
    error = capfd.readouterr().err
    total = sum(sum(read_matrix(path)[1]) for path in outputs.values())
    assert total == len(calls) * (2 if keep else 1)
    assert (f"{len(calls)} variants met more than once, counted once (the later copies in {files[1]})" in error) \
        == (not keep)

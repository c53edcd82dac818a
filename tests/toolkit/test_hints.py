"""Every message that suggests an option or a step is followed: the advice leads to a correct run.

Each mistake is run through `catalogue` and through `check`: both exit with 1 and the same one
line; the line names the advice, and taking it gives a run that keeps every variant.
"""

import random

import numpy as np
import pytest

from mutcontextor_tools import cli

SEQUENCE = "".join(random.Random(23).choice("ACGT") for _ in range(300))
POSITIONS = list(range(5, 290, 7))


def alternate(base):
    return "A" if base != "A" else "G"


def vcf(meta=(), samples=(), genotypes=None):
    lines = ["##fileformat=VCFv4.2", *meta, "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"]
                                                     + (["FORMAT", *samples] if samples else []))]
    for position in POSITIONS:
        base = SEQUENCE[position - 1]
        cells = ["1", str(position), ".", base, alternate(base), ".", "PASS", "."]
        if samples:
            cells += ["GT", *(genotypes or ["0/1"] * len(samples))]
        lines.append("\t".join(cells))
    return "\n".join(lines) + "\n"


def maf(build=None):
    header = ["Hugo_Symbol", "Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1",
              "Tumor_Seq_Allele2", "Tumor_Sample_Barcode", "Variant_Type"] + (["NCBI_Build"] if build else [])
    rows = [["G", "1", str(position), SEQUENCE[position - 1], SEQUENCE[position - 1],
             alternate(SEQUENCE[position - 1]), "TCGA-01", "SNP"] + ([build] if build else [])
            for position in POSITIONS]
    return "\n".join("\t".join(row) for row in [header, *rows]) + "\n"


# name: (variant file text, file name, reference builds, options, the line's words, the advice taken)
MISTAKES = {
    "vcf-without-build-two-builds": (vcf(), "t.vcf", ("GRCh37", "GRCh38"), [],
                                     "t.vcf: the header names no genome build (no ##reference= line nor ##contig "
                                     "assembly=) and the reference has 2 builds; give --build NAME",
                                     ["--build", "GRCh38"]),
    "maf-without-build-two-builds": (maf(), "c.maf", ("GRCh37", "GRCh38"), [],
                                     "c.maf: the MAF header has no NCBI_Build column and the reference has 2 builds; "
                                     "give --build NAME", ["--build", "GRCh38"]),
    "maf-of-an-unknown-build": (maf("mm10"), "c.maf", ("GRCh38",), [],
                                "c.maf: NCBI_Build 'mm10': unknown genome build; give --build NAME",
                                ["--build", "GRCh38"]),
    "two-builds-in-one-header": (vcf(["##reference=hg19.fa", "##contig=<ID=1,assembly=GRCh38>"]), "t.vcf",
                                 ("GRCh38",), [], "t.vcf: ##reference=hg19.fa is GRCh37 but a ##contig line says "
                                 "assembly=GRCh38; give --build NAME", ["--build", "GRCh38"]),
    "pair-without-tumour": (vcf(samples=("N1", "T1")), "p.vcf", ("GRCh38",), [],
                            "p.vcf: two sample columns (N1, T1) and no tumour named by the header: give --sample NAME "
                            "for the tumour, or --samples A,B to count each sample by its genotype",
                            ["--sample", "T1"]),
    "sample-of-a-call-set": (vcf(samples=("A", "B", "C")), "s.vcf", ("GRCh38",), ["--sample", "A"],
                             "s.vcf: the tumour of a tumour/normal pair is named, and the file has 3 sample columns; "
                             "give --samples A,B to choose among them", ["--samples", "A,B"]),
    "no-such-sample": (vcf(samples=("N1", "T1")), "p.vcf", ("GRCh38",), ["--sample", "T2"],
                       "p.vcf: --sample T2: no such sample column (the file has N1, T1)", ["--sample", "T1"]),
}


def without(options, dropped):
    """`options` without the option `dropped` and its value."""
    kept, skip = [], False
    for word in options:
        if skip:
            skip = False
        elif word == dropped:
            skip = True
        else:
            kept.append(word)
    return kept


def run(command, tmp_path, name, options, capfd, output):
    words = [command, str(tmp_path / name), "--reference", str(tmp_path / "ref"), *options]
    if command == "catalogue":
        words += ["--output", str(output)]
    status = cli.main(words)
    return status, capfd.readouterr()


@pytest.mark.parametrize("text, name, builds, options, line, advice", MISTAKES.values(), ids=MISTAKES.keys())
def test_the_advice_of_each_message_leads_to_a_correct_run(tmp_path, make_reference, capfd, text, name, builds,
                                                           options, line, advice):
    make_reference({build: {"1": SEQUENCE} for build in builds}, name="ref")
    (tmp_path / name).write_text(text)
    matrix = tmp_path / "m.tsv"

    for command in ("catalogue", "check"):
        status, captured = run(command, tmp_path, name, options, capfd, matrix)
        assert (status, captured.out, captured.err) == (1, "", f"mutcontextor {command}: {tmp_path / line}\n")
    assert advice[0] in line and not matrix.exists()

    # The advice taken: the option named in the line, in place of the one it replaces.
    fixed = without(options, "--sample") + advice if advice[0] in ("--sample", "--samples") else options + advice
    status, captured = run("catalogue", tmp_path, name, fixed, capfd, matrix)
    assert status == 0, captured.err
    rows = [line.split("\t") for line in matrix.read_text().splitlines()]
    counts = np.array([[int(cell) for cell in row[1:]] for row in rows[1:]])
    # Every variant kept, once per sample counted.
    assert (counts.sum(axis=0) == len(POSITIONS)).all() and counts.shape[1] >= 1
    status, captured = run("check", tmp_path, name, fixed, capfd, matrix)
    assert status == 0, captured.out


def test_a_grch37_file_against_a_grch38_reference_asks_for_a_grch37_reference(tmp_path, make_reference, capfd):
    # The GRCh37 positions of the calls hold other bases in GRCh38: another build's folder is no fix.
    grch37 = SEQUENCE
    make_reference({"GRCh38": {"1": SEQUENCE[::-1]}}, name="ref")
    (tmp_path / "hg19.vcf").write_text(vcf(["##reference=file:///refs/hg19.fa"]))
    matrix = tmp_path / "m.tsv"

    for command in ("catalogue", "check"):
        status, captured = run(command, tmp_path, "hg19.vcf", [], capfd, matrix)
        assert status == 1
        assert captured.err == (
            f"mutcontextor {command}: {tmp_path / 'hg19.vcf'} is a GRCh37 file (header "
            f"##reference=file:///refs/hg19.fa), and {tmp_path / 'ref'} has only GRCh38: the reference must be built "
            f"for GRCh37 too ('mutcontextor reference FASTA --build GRCh37 --out {tmp_path / 'ref'}' with a GRCh37 "
            "FASTA)\n")
        assert "--build GRCh38" not in captured.err

    (tmp_path / "grch37.fa").write_text(">1\n" + grch37 + "\n")
    assert cli.main(["reference", str(tmp_path / "grch37.fa"), "--build", "GRCh37", "--out", str(tmp_path / "ref")]) == 0
    capfd.readouterr()
    status, captured = run("catalogue", tmp_path, "hg19.vcf", [], capfd, matrix)
    assert status == 0, captured.err
    assert captured.err.startswith(f"mutcontextor: kept {len(POSITIONS)} variants from")


@pytest.mark.parametrize("text, name", [(vcf(), "t.vcf"), (maf(), "c.maf")], ids=["vcf", "maf"])
def test_a_file_naming_no_build_takes_the_one_build_of_its_reference(tmp_path, make_reference, capfd, text, name):
    make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    (tmp_path / name).write_text(text)

    status, captured = run("catalogue", tmp_path, name, [], capfd, tmp_path / "m.tsv")

    assert status == 0
    assert captured.err.endswith(f"; {tmp_path / name} names no genome build: the reference's one build GRCh38 is "
                                 "used\n")
    assert f"kept {len(POSITIONS)} variants" in captured.err
    status, captured = run("check", tmp_path, name, [], capfd, None)
    assert status == 0 and "GRCh38 (the reference's only build)" in captured.out

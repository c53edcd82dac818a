"""Readers under awkward heads and keys: a long VCF header is read however long it is, a MAF
column named twice and a key with a control character are refused by name, and a manifest
nested too deeply is one line naming its file. Each case runs the command and checks its exit
status, its one line on standard error and the files it leaves."""

import os

import pytest
from helpers import encode_bases
from mutcontextor_tools import cli, inputs

SEQUENCE = "ACGTACGTAC" * 20
VCF_HEAD = "##fileformat=VCFv4.2\n##reference=GRCh38\n"
VCF_RECORDS = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t12\t.\tC\tT\t.\tPASS\t.\n"
MAF_COLUMNS = ["NCBI_Build", "Chromosome", "Start_Position", "Variant_Type", "Reference_Allele",
               "Tumor_Seq_Allele1", "Tumor_Seq_Allele2", "Tumor_Sample_Barcode"]


def maf(rows, columns=MAF_COLUMNS):
    return "\t".join(columns) + "\n" + "".join("\t".join(row) + "\n" for row in rows)


def maf_row(barcode="TCGA-01", position="12"):
    return ["GRCh38", "1", position, "SNP", "C", "C", "T", barcode]


CASES = {
    # (file name, content, command, status, message with {input} and {reference})
    "long-comment-header": (
        "calls.vcf", VCF_HEAD + "".join(f"##note{n}={'x' * 100_000}\n" for n in range(30)) + VCF_RECORDS,
        "catalogue", 0, "kept 1 variant from 34 lines of 1 file; file names used as keys: calls.vcf has no sample "
                        "column"),
    "one-long-comment-line": (
        "calls.vcf", VCF_HEAD + "##long=" + "y" * 3_000_000 + "\n" + VCF_RECORDS,
        "catalogue", 0, "kept 1 variant from 5 lines of 1 file; file names used as keys: calls.vcf has no sample "
                        "column"),
    "maf-column-twice": (
        "cohort.maf", maf([maf_row() + ["TCGA-02"]], MAF_COLUMNS + ["Tumor_Sample_Barcode"]),
        "catalogue", 1, "{input}: the MAF header names the Tumor_Sample_Barcode column 2 times (columns 8, 9): "
                        "which one to read is unclear; keep one"),
    "maf-column-twice-in-another-case": (
        "cohort.maf", maf([maf_row() + ["1"]], MAF_COLUMNS + ["chromosome "]),
        "check", 1, "{input}: the MAF header names the Chromosome column 2 times (columns 2, 9): "
                    "which one to read is unclear; keep one"),
    "carriage-return-in-a-barcode-catalogue": (
        "cohort.maf", maf([maf_row("TCGA\r01")]),
        "catalogue", 1, "sample key 'TCGA\\r01' holds a control character (U+000D), which a tab-separated table "
                        "cannot hold: mend the input"),
    "carriage-return-in-a-barcode-annotate": (
        "cohort.maf", maf([maf_row("TCGA-01"), maf_row("TCGA\r02", "13")]),
        "annotate", 1, "sample key 'TCGA\\r02' holds a control character (U+000D), which a tab-separated table "
                       "cannot hold: mend the input"),
    "escape-in-a-barcode": (
        "cohort.maf", maf([maf_row("TCGA\x1b[31m")]),
        "catalogue", 1, "sample key 'TCGA\\x1b[31m' holds a control character (U+001B), which a tab-separated "
                        "table cannot hold: mend the input"),
    "nested-manifest": (
        "calls.vcf", VCF_HEAD + VCF_RECORDS,
        "catalogue", 1, "{reference}/GRCh38/manifest.json: not a valid manifest (not JSON of a manifest: nested "
                        "too deeply); rebuild it with 'mutcontextor reference --manifest-only'"),
}


@pytest.mark.parametrize("case", CASES)
def test_awkward_heads_and_keys(tmp_path, capfd, monkeypatch, case):
    name, content, command, status, message = CASES[case]
    # A head used to be cut at a fixed size, and a long comment header then had no #CHROM line;
    # a smaller cap makes that show without writing hundreds of megabytes.
    monkeypatch.setattr(inputs, "HEAD_LIMIT", 1 << 20, raising=False)
    reference = tmp_path / "ref"
    (reference / "GRCh38").mkdir(parents=True)
    (reference / "GRCh38" / "1.txt").write_bytes(encode_bases(SEQUENCE))
    if case == "nested-manifest":
        (reference / "GRCh38" / "manifest.json").write_text("[" * 100_000 + "]" * 100_000)
    variants = tmp_path / name
    variants.write_bytes(content.encode())
    output = tmp_path / "out.tsv"
    before = sorted(os.listdir(tmp_path))

    # Every reference allele is taken as it is: these cases are about the files' texts.
    result = cli.main([command, str(variants), "--reference", str(reference), "--max-mismatch", "1",
                       *(["--output", str(output)] if command != "check" else [])])

    captured = capfd.readouterr()
    expected = message.format(input=variants, reference=reference)
    assert result == status
    lines = captured.err.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"mutcontextor {command}: " if status else "mutcontextor: ")
    assert lines[0].endswith(expected)
    left = sorted(os.listdir(tmp_path))
    assert left == (sorted([*before, "out.tsv"]) if status == 0 else before)  # no output, no temporary file

"""Catalogue columns come in the order of the files, and within a multi-sample VCF in its header's
order (or that of --samples), whatever order the calls first meet the samples in."""

import random

import numpy as np
import pytest

from mutcontextor_tools import engine
from mutcontextor_tools.inputs import InputOptions

SAMPLES = ["T001", "T002", "T003", "T004", "T005"]
rng = random.Random(8)
SEQUENCE = "".join(rng.choice("ACGT") for _ in range(400))


def call_set(path, samples, first_carriers):
    """A multi-sample VCF whose records are carried first by `first_carriers`, one record each."""
    lines = ["##fileformat=VCFv4.2", "##reference=GRCh38",
             "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", *samples])]
    for number, carrier in enumerate(first_carriers):
        position = 5 + 7 * number
        base = SEQUENCE[position - 1]
        genotypes = ["0/1" if sample == carrier else "0/0" for sample in samples]
        lines.append("\t".join(["1", str(position), ".", base, "A" if base != "A" else "G", ".", "PASS", ".", "GT",
                                *genotypes]))
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def maf(path, barcodes):
    header = ["Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
              "Tumor_Sample_Barcode", "Variant_Type", "NCBI_Build"]
    rows = []
    for number, barcode in enumerate(barcodes):
        position = 200 + 5 * number
        base = SEQUENCE[position - 1]
        rows.append(["1", str(position), base, base, "A" if base != "A" else "G", barcode, "SNP", "GRCh38"])
    path.write_text("\n".join("\t".join(row) for row in [header, *rows]) + "\n")
    return str(path)


@pytest.mark.parametrize("threads", [1, 4])
def test_columns_follow_the_header_not_the_first_calls(tmp_path, make_reference, threads):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    path = call_set(tmp_path / "cohort.vcf", SAMPLES, ["T005", "T002", "T003", "T001", "T004", "T005"])

    catalogue = engine.catalogue([path], reference, threads=threads, progress=False)

    assert catalogue.keys == SAMPLES
    assert catalogue.counts.sum(axis=0).tolist() == [1, 1, 1, 1, 2]


def test_samples_come_in_the_order_given(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    path = call_set(tmp_path / "cohort.vcf", SAMPLES, ["T001", "T003", "T003"])

    catalogue = engine.catalogue([path], reference, options=InputOptions(samples=("T003", "T001")), progress=False)

    assert catalogue.keys == ["T003", "T001"]
    assert catalogue.counts.sum(axis=0).tolist() == [2, 1]


def test_files_in_the_order_given_and_line_keys_where_their_file_stands(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    second = call_set(tmp_path / "b.vcf", ["B1", "B2", "B3"], ["B3", "B2", "B1"])
    first = call_set(tmp_path / "a.vcf", ["A1", "A2", "A3"], ["A3", "A1", "A2"])
    barcodes = maf(tmp_path / "c.maf", ["M2", "M1", "M2"])

    catalogue = engine.catalogue([second, barcodes, first], reference, progress=False)

    assert catalogue.keys == ["B1", "B2", "B3", "M2", "M1", "A1", "A2", "A3"]
    # The counts moved with their columns.
    assert catalogue.counts.sum(axis=0).tolist() == [1, 1, 1, 2, 1, 1, 1, 1]
    by_key = dict(zip(catalogue.keys, catalogue.counts.T.tolist()))
    alone = engine.catalogue([first], reference, progress=False)
    assert all(by_key[key] == column for key, column in zip(alone.keys, alone.counts.T.tolist()))
    assert np.array_equal(catalogue.counts.sum(axis=1), sum(engine.catalogue([path], reference, progress=False)
                                                            .counts.sum(axis=1) for path in (first, second, barcodes)))

"""A variant (key, chromosome, position, REF, ALT) met more than once in one run counts once."""

import random

import numpy as np
import pytest

from mutcontextor_tools import cli, engine

rng = random.Random(31)
SEQUENCE = "".join(rng.choice("ACGT") for _ in range(500))
POSITIONS = list(range(5, 480, 9))


def alternate(base):
    return "T" if base != "T" else "C"


def vcf_text(sample, positions):
    lines = ["##fileformat=VCFv4.2", "##reference=GRCh38",
             "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", sample])]
    lines += ["\t".join(["1", str(p), ".", SEQUENCE[p - 1], alternate(SEQUENCE[p - 1]), ".", "PASS", ".", "GT", "0/1"])
              for p in positions]
    return "\n".join(lines) + "\n"


def maf_text(barcode, positions):
    header = ["Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
              "Tumor_Sample_Barcode", "Variant_Type", "NCBI_Build"]
    rows = [["1", str(p), SEQUENCE[p - 1], SEQUENCE[p - 1], alternate(SEQUENCE[p - 1]), barcode, "SNP", "GRCh38"]
            for p in positions]
    return "\n".join("\t".join(row) for row in [header, *rows]) + "\n"


@pytest.fixture
def reference(make_reference):
    return make_reference({"GRCh38": {"1": SEQUENCE}})


def counts_of(paths, reference, **options):
    catalogue = engine.catalogue([str(path) for path in paths], reference, progress=False, **options)
    return dict(zip(catalogue.keys, catalogue.counts.sum(axis=0).tolist())), catalogue


# name: (files as (name, text), the counts per key, the duplicates)
CASES = {
    "within-a-file": ([("t.vcf", vcf_text("T1", POSITIONS + POSITIONS[:5]))], {"T1": len(POSITIONS)}, 5),
    # Two MAFs of one barcode (VCFs of one sample name are keyed by file unless --key sample).
    "across-two-files": ([("a.maf", maf_text("T1", POSITIONS[:30])), ("b.maf", maf_text("T1", POSITIONS[20:]))],
                         {"T1": len(POSITIONS)}, 10),
    "a-vcf-and-a-maf-of-the-same-calls": ([("t.vcf", vcf_text("T1", POSITIONS)), ("t.maf", maf_text("T1", POSITIONS))],
                                          {"T1": len(POSITIONS)}, len(POSITIONS)),
    "the-same-variant-in-two-samples": ([("t.vcf", vcf_text("T1", POSITIONS)), ("u.vcf", vcf_text("T2", POSITIONS))],
                                        {"T1": len(POSITIONS), "T2": len(POSITIONS)}, 0),
}


@pytest.mark.parametrize("files, expected, duplicates", CASES.values(), ids=CASES.keys())
def test_duplicates_count_once(tmp_path, reference, files, expected, duplicates):
    paths = []
    for name, text in files:
        (tmp_path / name).write_text(text)
        paths.append(tmp_path / name)

    found = [counts_of(paths, reference, threads=threads) for threads in (1, 4)]

    for counts, catalogue in found:
        assert counts == expected
        assert catalogue.summary.count("duplicate") == duplicates
    assert np.array_equal(found[0][1].counts, found[1][1].counts)
    # --keep-duplicates counts every copy, as before.
    counts, catalogue = counts_of(paths, reference, keep_duplicates=True)
    assert sum(counts.values()) == sum(expected.values()) + duplicates
    assert catalogue.summary.count("duplicate") == 0
    # The one copy kept is the first met: the annotation keeps the first file's line.
    annotation = engine.annotate([str(path) for path in paths], reference, progress=False)
    assert len(annotation) == sum(expected.values())
    if duplicates:
        line = found[0][1].summary.line()
        later = sorted({str(paths[index]) for index in range(len(paths))
                        if found[0][1].summary.count("duplicate", index)})
        assert f"; {duplicates} variant{'s' if duplicates > 1 else ''} met more than once, counted once (the later " \
               f"copies in {', '.join(later)})" in line


def test_check_reports_duplicates_and_the_console_keeps_them_on_request(tmp_path, reference, capfd):
    (tmp_path / "t.vcf").write_text(vcf_text("T1", POSITIONS))
    (tmp_path / "t.maf").write_text(maf_text("T1", POSITIONS[:4]))
    paths = [str(tmp_path / "t.vcf"), str(tmp_path / "t.maf")]

    assert cli.main(["check", *paths, "--reference", reference]) == 0
    out = capfd.readouterr().out
    assert (f"hint: {paths[1]}: 4 variants met before in this run (the same sample, chromosome, position and alleles; "
            "first at line 2, chromosome 1): a run counts each once (--keep-duplicates counts every copy)") in out

    matrix = tmp_path / "m.tsv"
    for options, total in (([], len(POSITIONS)), (["--keep-duplicates"], len(POSITIONS) + 4)):
        assert cli.main(["catalogue", *paths, "--reference", reference, "--output", str(matrix), *options]) == 0
        capfd.readouterr()
        rows = [line.split("\t") for line in matrix.read_text().splitlines()[1:]]
        assert sum(int(row[1]) for row in rows) == total


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_dropping_copies_from_rows_agrees_with_the_scan(tmp_path, reference, seed):
    # The rows of a cluster's tasks are merged with every copy, then dropped as the scan drops them.
    from mutcontextor_tools.merge import drop_duplicates

    generator = random.Random(seed)
    paths = []
    for number in range(3):
        picked = [generator.choice(POSITIONS[:12]) for _ in range(60)]
        keys = [generator.choice(["T1", "T2"]) for _ in picked]
        rows = [["1", str(p), SEQUENCE[p - 1].lower() if generator.random() < 0.2 else SEQUENCE[p - 1],
                 SEQUENCE[p - 1], alternate(SEQUENCE[p - 1]), key, "SNP", "GRCh38"] for p, key in zip(picked, keys)]
        header = ["Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
                  "Tumor_Sample_Barcode", "Variant_Type", "NCBI_Build"]
        path = tmp_path / f"part{number}.maf"
        path.write_text("\n".join("\t".join(row) for row in [header, *rows]) + "\n")
        paths.append(str(path))

    scanned = engine.annotate(paths, reference, progress=False)
    dropped = drop_duplicates(engine.annotate(paths, reference, progress=False, keep_duplicates=True))

    assert scanned.summary.count("duplicate") > 0
    for name in engine.ANNOTATION_COLUMNS:
        assert (dropped.column(name) == scanned.column(name)).all(), name
    assert (dropped.sources == scanned.sources).all() and (dropped.lines == scanned.lines).all()
    assert (dropped.summary.reasons == scanned.summary.reasons).all()
    assert dropped.summary.first == scanned.summary.first

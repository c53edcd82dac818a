"""A variant (key, chromosome, position, REF, ALT) met more than once in one run counts once."""

import random

import numpy as np
import pytest

from kind_cohorts import cohort_with_substitutions as cohort, write_variant_files as write_files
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
    assert (dropped.summary.statistics == scanned.summary.statistics).all()
    assert dropped.summary.first == scanned.summary.first


# ------------------------------------------------------------------------------------------------
# Doublets, indels and another name of the chromosome

def kind_counts(paths, reference, **options):
    catalogues = engine.catalogue(paths, reference, kinds=("sbs", "dbs", "id"), progress=False, **options)
    summary = catalogues["sbs"].summary
    return {kind: {key: catalogue.counts[:, column].tolist() for column, key in enumerate(catalogue.keys)}
            for kind, catalogue in catalogues.items()}, summary


@pytest.mark.parametrize("seed", [5, 6, 7])
def test_doublets_indels_and_renamed_chromosomes_count_once(tmp_path, make_reference, seed):
    # A cohort given with copies (a VCF and the MAF of some of its calls, a file under "chr" names,
    # records twice in one file) counts as the same cohort given once.
    generator = random.Random(seed)
    sequences, variants = cohort(seed)
    reference = make_reference({"GRCh38": sequences})
    of = {sample: [v for v in variants if v.sample == sample] for sample in ("T1", "T2")}
    chr_names = {"1": "chr1", "2": "chr2"}
    copies = {sample: generator.sample(found, len(found) // 3) for sample, found in of.items()}
    parts = [("vcf", "T1", sorted(of["T1"] + copies["T1"][:10], key=lambda v: (v.chromosome, v.position)), {}),
             ("maf", None, copies["T1"] + copies["T2"], {}),
             ("vcf", "T2", of["T2"], chr_names),
             ("maf", None, copies["T2"], {"1": "chr1"})]
    given = write_files(tmp_path, "given", parts)
    once = write_files(tmp_path, "once", [("maf", None, variants, {})])
    copied = 10 + len(copies["T1"]) + 2 * len(copies["T2"])

    expected, summary_once = kind_counts(once, reference)
    for threads in (1, 3):
        found, summary = kind_counts(given, reference, threads=threads)
        assert found == expected
        assert summary.count("duplicate") == copied
        assert summary.count("kept") == summary_once.count("kept")
    assert sum(sum(sum(c) for c in by_key.values()) for by_key in expected.values()) == len(variants)

    # Every copy counts with --keep-duplicates; the annotation drops the same rows.
    kept, summary = kind_counts(given, reference, keep_duplicates=True)
    assert sum(sum(sum(c) for c in by_key.values()) for by_key in kept.values()) == len(variants) + copied
    assert summary.count("duplicate") == 0
    rows = engine.annotate(given, reference, kinds=("sbs", "dbs", "id"), progress=False)
    assert len(rows) == len(variants)


@pytest.mark.parametrize("names", [("1", "chr1"), ("chr1", "1"), ("chrM", "MT")])
def test_a_variant_under_two_names_of_its_chromosome_is_one(tmp_path, make_reference, names):
    sequence = SEQUENCE
    reference = make_reference({"GRCh38": {names[0].replace("chr", "") if names[0] != "chrM" else "MT": sequence}})
    (tmp_path / "a.vcf").write_text(vcf_text("T1", POSITIONS).replace("\n1\t", f"\n{names[0]}\t"))
    (tmp_path / "b.maf").write_text(maf_text("T1", POSITIONS[:7]).replace("\n1\t", f"\n{names[1]}\t"))
    paths = [tmp_path / "a.vcf", tmp_path / "b.maf"]

    for threads in (1, 2):
        counts, catalogue = counts_of(paths, reference, threads=threads)
        assert counts == {"T1": len(POSITIONS)}
        assert catalogue.summary.count("duplicate", 1) == 7
    counts, _ = counts_of(paths, reference, keep_duplicates=True)
    assert counts == {"T1": len(POSITIONS) + 7}


@pytest.mark.parametrize("seed, context", [(8, 3), (9, 5)])
def test_dropping_kind_and_renamed_copies_from_rows_agrees_with_the_scan(tmp_path, make_reference, seed, context):
    # As a cluster merges its tasks' rows: doublets, indels (a VCF's and a MAF's) and chromosomes
    # under two names, with the statistics of the copies' checks taken back.
    from mutcontextor_tools.merge import drop_duplicates

    generator = random.Random(seed)
    sequences, variants = cohort(seed)
    reference = make_reference({"GRCh38": sequences})
    copies = generator.sample(variants, len(variants) // 2)
    # Records that disagree with the reference, so that the statistics count mismatches too.
    wrong = [v for v in variants if len(v.reference) == 1][:6]
    wrong = [type(v)(v.sample, v.chromosome, v.position, {"A": "C", "C": "G", "G": "T", "T": "A"}[v.reference],
                     "A" if v.reference != "A" else "G") for v in wrong]
    paths = write_files(tmp_path, "given", [("maf", None, variants + wrong, {}),
                                            ("maf", None, copies, {"1": "chr1"}),
                                            ("vcf", "T1", [v for v in copies if v.sample == "T1"], {"2": "chr2"})])
    kinds = ("sbs", "dbs", "id")

    scanned = engine.annotate(paths, reference, context, kinds=kinds, progress=False, max_mismatch=1)
    dropped = drop_duplicates(engine.annotate(paths, reference, context, kinds=kinds, progress=False,
                                              keep_duplicates=True, max_mismatch=1))

    assert scanned.summary.count("duplicate") == len(copies) + sum(v.sample == "T1" for v in copies)
    assert scanned.summary.statistic("mismatched") > 0
    for name in dropped.names:
        assert (dropped.column(name) == scanned.column(name)).all(), name
    assert (dropped.sources == scanned.sources).all() and (dropped.lines == scanned.lines).all()
    assert (dropped.summary.reasons == scanned.summary.reasons).all()
    assert (dropped.summary.statistics == scanned.summary.statistics).all()
    assert dropped.summary.first == scanned.summary.first

"""Planning variant inputs: format, compression, samples, keys and build from each file's head."""

import dataclasses
import gzip
import os
import random
import re
import subprocess
import sys

import pytest

import callers
from callers import Call
from mutcontextor_tools.errors import ToolError, console_text
from mutcontextor_tools import inputs
from mutcontextor_tools.inputs import (BUILD_ALIASES, FORMATS, HEAD_STEP, InputOptions, compression_of, detect,
                                       file_stem, plan_inputs, resolve_build)

CONTIGS_38 = {"chr1": 248956422, "chr2": 242193529, "chrM": 16569}
CONTIGS_37 = {"1": 249250621, "2": 243199373, "MT": 16569}
CALLS = [Call("chr1", 1000, "C", "T"), Call("chr1", 2000, "G", "A,T", "weak_evidence"),
         Call("chr2", 3000, "A", "AT", genotypes=("0/1", "0/0", "1/1"))]
SITES_37 = [Call("1", 1000, "C", "T", genotypes=("0/1", "0/0", "1/1"))]
TEXT_LINE = "P1\tS1\tx\tGRCh38\tSNP\t1\t100\tx\tG\tA"


def write(tmp_path, name, text, **how):
    return callers.save(tmp_path / name, text, **how)


def mutect2(tmp_path, name="P1.mutect2.vcf", tumour="P1-T", normal="P1-N", **how):
    return write(tmp_path, name, callers.mutect2(CALLS, CONTIGS_38, tumour=tumour, normal=normal), **how)


def strelka(tmp_path, name="P2.strelka.somatic.snvs.vcf", **how):
    return write(tmp_path, name, callers.strelka(SITES_37, CONTIGS_37), **how)


def single(tmp_path, name="P3.vcf", sample="P3-T", **how):
    return write(tmp_path, name, callers.single_sample(CALLS, CONTIGS_38, sample=sample), **how)


def sites(tmp_path, name="panel.sites.vcf", **how):
    return write(tmp_path, name, callers.sites_only(SITES_37, CONTIGS_37), **how)


def cohort(tmp_path, name="cohort.vcf", samples=("A", "B", "C"), **how):
    return write(tmp_path, name, callers.call_set(CALLS, CONTIGS_38, samples), **how)


def maf(tmp_path, name="cohort.maf", **how):
    rows = callers.maf_rows(CALLS, "TCGA-AB-2801-01A") + callers.maf_rows(SITES_37, "TCGA-AB-2802-01A", "GRCh37")
    return write(tmp_path, name, callers.maf(rows), **how)


def text(tmp_path, name="legacy.tsv", **how):
    return write(tmp_path, name, "#sample\tspecimen\tproject\tbuild\n" + TEXT_LINE + "\n", **how)


def plan_one(path, **options):
    plan = plan_inputs([path], InputOptions(**options))
    assert len(plan.files) == 1
    return plan.files[0], plan.notes


# writer, format, keys, sample_columns, key_source, build, build_source, note
CALLER_FILES = [
    (mutect2, "vcf", ("P1-T",), (), "tumour column 'P1-T' (##tumor_sample=)", "GRCh38",
     "header ##reference=file:///references/Homo_sapiens_assembly38.fasta", ()),
    (strelka, "vcf", ("P2.strelka.somatic.snvs",), (),
     "tumour column 'TUMOR' (columns named TUMOR and NORMAL); key from the file name", "GRCh37",
     "header ##reference=file:///data/ref/hs37d5.fa",
     ("file names used as keys: P2.strelka.somatic.snvs.vcf names its sample TUMOR",)),
    (single, "vcf", ("P3-T",), (), "the one sample column 'P3-T'", "GRCh38",
     "header ##reference=/genomes/GRCh38_full_analysis_set_plus_decoy_hla.fa", ()),
    (sites, "vcf", ("panel.sites",), (), "no sample column; key from the file name", "GRCh37",
     "header ##contig assembly=b37", ("file names used as keys: panel.sites.vcf has no sample column",)),
    (cohort, "vcf", ("A", "B", "C"), (9, 10, 11), "3 sample columns by genotype", "GRCh38",
     "header ##reference=hg38.fa", ()),
    (maf, "maf", (), (), "Tumor_Sample_Barcode column", None, "NCBI_Build column", ()),
    (text, "text", (), (), "columns 0 and 1 of each line", None, "the build column of each line", ()),
]


@pytest.mark.parametrize("how", [{}, {"compression": "gzip"}, {"compression": "bgzip"}, {"line_end": "\r\n"},
                                 {"compression": "bgzip", "line_end": "\r\n"}], ids=str)
@pytest.mark.parametrize("writer, kind, keys, columns, key_source, build, build_source, notes", CALLER_FILES,
                         ids=[row[0].__name__ for row in CALLER_FILES])
def test_caller_files_are_planned(tmp_path, how, writer, kind, keys, columns, key_source, build, build_source,
                                  notes):
    path = writer(tmp_path, **how)
    plan, found_notes = plan_one(path)
    assert (plan.path, plan.format, plan.compression) == (path, kind, how.get("compression", "plain"))
    assert (plan.keys, plan.sample_columns, plan.key_source) == (keys, columns, key_source)
    assert (plan.build, plan.build_source, found_notes) == (build, build_source, notes)
    assert plan.filters == (("PASS", ".") if kind == "vcf" else None)
    assert plan.prefix == b""


def test_maf_columns_are_found_by_name(tmp_path):
    shuffled = list(callers.MAF_HEADER)
    random.Random(3).shuffle(shuffled)
    rows = callers.maf_rows(CALLS, "TCGA-AB-2801-01A")
    path = write(tmp_path, "shuffled.maf", callers.maf(rows, columns=shuffled), line_end="\r\n")

    plan, _ = plan_one(path)

    names = ["Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
             "Tumor_Sample_Barcode", "Variant_Type", "NCBI_Build"]
    assert plan.maf_columns == tuple(shuffled.index(name) for name in names)
    assert plan.header_line == "\t".join(shuffled)


def test_maf_without_optional_columns(tmp_path):
    columns = [name for name in callers.MAF_HEADER if name not in ("Tumor_Seq_Allele1", "NCBI_Build")]
    path = write(tmp_path, "lean.maf", callers.maf(callers.maf_rows(CALLS, "X-01A"), comments=(), columns=columns))

    plan, _ = plan_one(path, build="GRCh38")

    assert plan.maf_columns[3] == plan.maf_columns[7] == -1
    assert (plan.build, plan.build_source) == ("GRCh38", "--build")


@pytest.mark.parametrize("options, filters", [
    ({}, ("PASS", ".")),
    ({"filters": ("weak_evidence",)}, ("weak_evidence",)),
    ({"filters": ("PASS", "weak_evidence", "PASS")}, ("PASS", "weak_evidence")),
    ({"all_filters": True}, None),
])
def test_filter_choice(tmp_path, options, filters):
    assert plan_one(mutect2(tmp_path), **options)[0].filters == filters


@pytest.mark.parametrize("options, keys, columns, key_source", [
    ({"sample": "P1-N"}, ("P1-N",), (), "tumour column 'P1-N' (--sample)"),
    ({"samples": ("P1-T",)}, ("P1-T",), (10,), "1 of 2 sample columns by genotype (--samples)"),
    # In the order given: the catalogue's columns follow it.
    ({"samples": ("P1-T", "P1-N")}, ("P1-T", "P1-N"), (10, 9), "2 of 2 sample columns by genotype (--samples)"),
])
def test_sample_options_on_a_pair(tmp_path, options, keys, columns, key_source):
    plan, _ = plan_one(mutect2(tmp_path), **options)
    assert (plan.keys, plan.sample_columns, plan.key_source) == (keys, columns, key_source)


def test_samples_restrict_a_call_set(tmp_path):
    plan, _ = plan_one(cohort(tmp_path, samples=("A", "B", "C", "D")), samples=("D", "B"))
    assert (plan.keys, plan.sample_columns) == (("D", "B"), (12, 10))


def test_pair_named_only_by_sample_option(tmp_path):
    text = callers.mutect2(CALLS, CONTIGS_38, tumour="T1", normal="N1").replace("##tumor_sample=T1\n", "")
    plan, _ = plan_one(write(tmp_path, "pair.vcf", text), sample="T1")
    assert (plan.keys, plan.sample_columns, plan.key_source) == (("T1",), (), "tumour column 'T1' (--sample)")


def test_two_files_of_one_sample_are_keyed_by_file(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first = mutect2(tmp_path, "a/P1.chr1.vcf")
    second = mutect2(tmp_path, "b/P1.chr2.vcf.gz", compression="bgzip")
    other = single(tmp_path)

    automatic = plan_inputs([first, second, other], InputOptions())
    by_sample = plan_inputs([first, second, other], InputOptions(key="sample"))

    assert [plan.keys for plan in automatic.files] == [("P1.chr1",), ("P1.chr2",), ("P3",)]
    assert automatic.notes == ("file names used as keys: sample P1-T is in 2 files",)
    assert all(plan.key_source.endswith("; key from the file name") for plan in automatic.files)
    assert [plan.keys for plan in by_sample.files] == [("P1-T",), ("P1-T",), ("P3-T",)]
    assert by_sample.notes == ("files of one sample merged (--key sample): P1-T",)


def test_generic_names_key_every_file_of_the_run_by_file(tmp_path):
    paths = [strelka(tmp_path, "P7.snvs.vcf.gz", compression="gzip"), strelka(tmp_path, "P8.snvs.vcf"),
             mutect2(tmp_path), cohort(tmp_path), write(tmp_path, "legacy.tsv", TEXT_LINE + "\n")]

    plan = plan_inputs(paths, InputOptions())

    assert [file.keys for file in plan.files] == [("P7.snvs",), ("P8.snvs",), ("P1.mutect2",),
                                                  ("cohort::A", "cohort::B", "cohort::C"), ()]
    assert plan.notes == ("file names used as keys: 2 files name their sample TUMOR",)
    assert [file.format for file in plan.files] == ["vcf"] * 4 + ["text"]


def test_equal_file_names_in_two_folders_keep_their_folders(tmp_path):
    (tmp_path / "run1").mkdir()
    (tmp_path / "run2").mkdir()
    paths = [strelka(tmp_path, "run1/somatic.snvs.vcf.gz", compression="bgzip"),
             strelka(tmp_path, "run2/somatic.snvs.vcf.gz", compression="bgzip")]

    plan = plan_inputs(paths, InputOptions())

    assert [file.keys for file in plan.files] == [(str(tmp_path / "run1" / "somatic.snvs"),),
                                                  (str(tmp_path / "run2" / "somatic.snvs"),)]


@pytest.mark.parametrize("key, keys, notes", [
    ("file", [("P1.mutect2",), ("cohort::A", "cohort::B", "cohort::C")], ("file names used as keys: --key file",)),
    ("sample", [("P1-T",), ("A", "B", "C")], ()),
    (None, [("P1-T",), ("A", "B", "C")], ()),
])
def test_key_option(tmp_path, key, keys, notes):
    plan = plan_inputs([mutect2(tmp_path), cohort(tmp_path)], InputOptions(key=key))
    assert ([file.keys for file in plan.files], plan.notes) == (keys, notes)


def test_key_sample_keeps_generic_names(tmp_path):
    plan = plan_inputs([strelka(tmp_path, "x.vcf"), sites(tmp_path)], InputOptions(key="sample"))
    assert [file.keys for file in plan.files] == [("TUMOR",), ("panel.sites",)]


@pytest.mark.parametrize("text, build", [
    ("hg19", "GRCh37"), ("GRCh37", "GRCh37"), ("b37", "GRCh37"), ("hs37d5", "GRCh37"), ("37", "GRCh37"),
    ("hg38", "GRCh38"), ("GRCH38", "GRCh38"), ("38", "GRCh38"), ("GRCh37.p13", "GRCh37"), ("GRCh38.p14", "GRCh38"),
    ("file:///refs/Homo_sapiens_assembly38.fasta", "GRCh38"), ("hs37d5.fa.gz", "GRCh37"),
    ("/data/human_g1k_v37.fasta", "GRCh37"), ("file:///gatk/Homo_sapiens_assembly19.fasta", "GRCh37"),
    ("GCA_000001405.15_GRCh38_no_alt_analysis_set.fna", "GRCh38"), ("/ref/ucsc.hg19.fasta", "GRCh37"),
    ("GRCh38.d1.vd1.fa", "GRCh38"), ("Homo_sapiens.GRCh37.75.dna.primary_assembly.fa", "GRCh37"),
    ("hs38DH.fa", "GRCh38"), ('"hg38"', "GRCh38"), ("C:\\refs\\hg38.fa", "GRCh38"),
    ("genome.fa", None), ("mm10", None), ("Mus_musculus.GRCm38.dna.toplevel.fa", None), ("T2T-CHM13v2.0", None),
    ("hg19_to_hg38.fa", None), ("", None), ("hg18", None),
])
def test_build_aliases(text, build):
    assert resolve_build(text) == build


def test_alias_table_keys_are_lower_case_and_name_two_builds():
    assert all(key == key.lower() for key in BUILD_ALIASES)
    assert set(BUILD_ALIASES.values()) == {"GRCh37", "GRCh38"}
    assert FORMATS == ("vcf", "maf", "text")


def vcf_with_header(tmp_path, *meta, name="h.vcf"):
    lines = ["##fileformat=VCFv4.2", *meta, "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP9",
             "1\t10\t.\tC\tT\t.\tPASS\t.\tGT\t0/1"]
    return write(tmp_path, name, "".join(line + "\n" for line in lines))


@pytest.mark.parametrize("meta, options, build, source", [
    (["##reference=hg19.fa"], {}, "GRCh37", "header ##reference=hg19.fa"),
    (["##reference=genome.fa", "##contig=<ID=1,length=9,assembly=GRCh38>"], {}, "GRCh38",
     "header ##contig assembly=GRCh38"),
    (['##contig=<ID=1,assembly="b37",length=9>', "##contig=<ID=2,assembly=b37>"], {}, "GRCh37",
     "header ##contig assembly=b37"),
    (["##reference=hs37d5.fa", "##contig=<ID=1,length=9,assembly=b37>"], {}, "GRCh37",
     "header ##reference=hs37d5.fa"),
    (["##reference=hg19.fa"], {"build": "mm10"}, "mm10", "--build"),
    ([], {"build": "T2T-CHM13"}, "T2T-CHM13", "--build"),
])
def test_build_from_the_vcf_header(tmp_path, meta, options, build, source):
    plan, _ = plan_one(vcf_with_header(tmp_path, *meta), **options)
    assert (plan.build, plan.build_source) == (build, source)


def plan_error(paths, **options):
    """The console's line of a plan's failure; Python callers' wording names no command-line option."""
    with pytest.raises(ToolError) as failure:
        plan_inputs(paths, InputOptions(**options))
    api, console = str(failure.value), console_text(failure.value)
    assert "give --" not in api and "or --" not in api
    if api != console:
        assert "InputOptions(" in api and "InputOptions(" not in console
    return console


@pytest.mark.parametrize("meta, message", [
    (["##reference=foo.fa"], "h.vcf: ##reference=foo.fa: unknown genome build; give --build NAME"),
    (["##contig=<ID=1,assembly=mm10>"], "h.vcf: ##contig assembly=mm10: unknown genome build; give --build NAME"),
    ([], "h.vcf: the header names no genome build (no ##reference= line nor ##contig assembly=); "
         "give --build NAME"),
    (["##reference=hg19.fa", "##contig=<ID=1,assembly=GRCh38>"],
     "h.vcf: ##reference=hg19.fa is GRCh37 but a ##contig line says assembly=GRCh38; give --build NAME"),
    (["##contig=<ID=1,assembly=hg19>", "##contig=<ID=2,assembly=hg38>"],
     "h.vcf: the ##contig lines name assemblies of several builds (hg19, hg38); give --build NAME"),
])
def test_unknown_build_asks_for_the_option(tmp_path, monkeypatch, meta, message):
    monkeypatch.chdir(tmp_path)
    vcf_with_header(tmp_path, *meta)
    assert plan_error(["h.vcf"]) == message


def damaged_gzip(tmp_path):
    data = bytearray(gzip.compress(b"##fileformat=VCFv4.2\n" * 200))
    data[20:30] = b"\xff" * 10
    return write_bytes(tmp_path, "damaged.vcf.gz", bytes(data))


def write_bytes(tmp_path, name, data):
    (tmp_path / name).write_bytes(data)
    return name


ERRORS = [
    (lambda tmp: "missing.vcf", {}, "missing.vcf: No such file or directory"),
    (lambda tmp: (tmp / "folder").mkdir() or "folder", {}, "folder: is a directory"),
    (lambda tmp: write_bytes(tmp, "notes.txt", b"Dear colleague,\nthe calls are attached.\n"), {},
     "notes.txt: not a VCF, a MAF or the tab-separated text layout; the first line is 'Dear colleague,'"),
    (lambda tmp: write_bytes(tmp, "wide.txt", ("x" * 100 + "\n").encode()), {},
     "wide.txt: not a VCF, a MAF or the tab-separated text layout; the first line is '" + "x" * 57 + "...'"),
    (lambda tmp: write_bytes(tmp, "short.tsv.gz", gzip.compress(b"a\tb\tc\n1\t2\t3\n")), {},
     "short.tsv.gz (gzip-compressed): not a VCF, a MAF or the tab-separated text layout; "
     "the first line is 'a\\tb\\tc'"),
    (lambda tmp: write_bytes(tmp, "image.png", b"\x89PNG\r\n\x1a\n\x00\x00"), {},
     "image.png: not a VCF, a MAF or the tab-separated text layout; the first line is '\\\\x89PNG'"),
    (lambda tmp: write_bytes(tmp, "calls.vcf.bz2", b"BZh91AY&SY" + bytes(20)), {},
     "calls.vcf.bz2: the file is compressed with bzip2; only plain, gzip and bgzip files are read"),
    (lambda tmp: write_bytes(tmp, "calls.bcf", b"BCF\x02\x02" + bytes(40)), {},
     "calls.bcf: a BCF file (binary VCF), which is not read; convert it: bcftools view -Oz -o CALLS.vcf.gz "
     "CALLS.bcf"),
    (damaged_gzip, {}, re.compile(r"damaged\.vcf\.gz: the gzip data is damaged: invalid [a-z ]+")),
    (lambda tmp: write_bytes(tmp, "cut.vcf.gz", gzip.compress(b"##fileformat=VCFv4.2\n" * 500)[:40]), {},
     "cut.vcf.gz: the gzip data ends early: the file is cut short (an interrupted download or copy?): download it "
     "again, or compress it again from the original"),
    (lambda tmp: write_bytes(tmp, "nochrom.vcf", b"##fileformat=VCFv4.2\n1\t10\t.\tC\tT\t.\tPASS\t.\n"), {},
     "nochrom.vcf: line 2 does not start with '#', and no #CHROM line came before it: a VCF header is '##' lines, "
     "then the #CHROM line"),
    (lambda tmp: write_bytes(tmp, "stray.vcf", b"##fileformat=VCFv4.2\n##reference=hg38\nnote: filtered\n"
                             b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"), {},
     "stray.vcf: line 3 does not start with '#', and no #CHROM line came before it: a VCF header is '##' lines, "
     "then the #CHROM line"),
    (lambda tmp: write_bytes(tmp, "headless.vcf", b"##fileformat=VCFv4.2\n##reference=hg38\n"), {},
     "headless.vcf: the VCF header has no #CHROM line"),
    (lambda tmp: write_bytes(tmp, "narrow.vcf", b"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n"), {},
     "narrow.vcf: the #CHROM line has 3 tab-separated columns, not the 8 of a VCF or more"),
    (lambda tmp: write_bytes(tmp, "twice.vcf", b"##fileformat=VCFv4.2\n##reference=hg38\n"
                             b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tA\n"), {},
     "twice.vcf: the #CHROM line names sample 'A' twice"),
    (lambda tmp: os.path.basename(write(tmp, "pair.vcf", callers.call_set(CALLS, CONTIGS_38, ("N1", "T1")))), {},
     "pair.vcf: two sample columns (N1, T1) and no tumour named by the header: give --sample NAME for the "
     "tumour, or --samples A,B to count each sample by its genotype"),
    (lambda tmp: os.path.basename(write(tmp, "pair.vcf", callers.mutect2(CALLS, CONTIGS_38).replace(
        "##tumor_sample=TCGA-AB-2801-01A", "##tumor_sample=renamed"))), {},
     "pair.vcf: two sample columns (TCGA-AB-2801-01A, TCGA-AB-2801-11A) and no tumour named by the header; "
     "##tumor_sample=renamed names neither: give --sample NAME for the tumour, or --samples A,B to count each "
     "sample by its genotype"),
    (lambda tmp: os.path.basename(mutect2(tmp)), {"sample": "P1"},
     "P1.mutect2.vcf: --sample P1: no such sample column (the file has P1-N, P1-T)"),
    (lambda tmp: os.path.basename(cohort(tmp)), {"sample": "A"},
     "cohort.vcf: the tumour of a tumour/normal pair is named, and the file has 3 sample columns; "
     "give --samples A,B to choose among them"),
    (lambda tmp: os.path.basename(cohort(tmp)), {"samples": ("A", "Z")},
     "cohort.vcf: --samples Z: no such sample column (the file has A, B, C)"),
    (lambda tmp: os.path.basename(single(tmp)), {"samples": ("P3-T", "FOO")},
     "P3.vcf: --samples FOO: no such sample column (the file has P3-T)"),
    (lambda tmp: os.path.basename(sites(tmp)), {"sample": "FOO"},
     "panel.sites.vcf: --sample FOO: no such sample column (the file has no sample columns)"),
    (lambda tmp: os.path.basename(write(tmp, "nobarcode.maf", callers.maf(
        [], columns=[c for c in callers.MAF_HEADER if c != "Tumor_Sample_Barcode"]))), {},
     "nobarcode.maf: the MAF header has no Tumor_Sample_Barcode column"),
    (lambda tmp: os.path.basename(write(tmp, "nobuild.maf", callers.maf(
        [], columns=[c for c in callers.MAF_HEADER if c != "NCBI_Build"]))), {},
     "nobuild.maf: the MAF header has no NCBI_Build column; give --build NAME"),
    (lambda tmp: os.path.basename(write(tmp, "mouse.maf", callers.maf(callers.maf_rows(CALLS, "M-01A", "mm10"))))
     , {}, "mouse.maf: NCBI_Build 'mm10': unknown genome build; give --build NAME"),
    (lambda tmp: os.path.basename(text(tmp)), {"input_format": "bed"},
     "InputOptions(input_format='bed'): give one of vcf, maf, text"),
    (lambda tmp: os.path.basename(text(tmp)), {"key": "barcode"}, "--key barcode: give sample or file"),
    (lambda tmp: os.path.basename(text(tmp)), {"all_filters": True, "filters": ("PASS",)},
     "--all-filters keeps every record; it cannot be used with --filter"),
]


@pytest.mark.parametrize("make, options, message", ERRORS, ids=[str(message).split(":")[0] + str(index)
                                                              for index, (_, _, message) in enumerate(ERRORS)])
def test_error_messages(tmp_path, monkeypatch, make, options, message):
    monkeypatch.chdir(tmp_path)
    name = make(tmp_path)
    found = plan_error([name], **options)
    # zlib's words for damaged data differ between its versions.
    assert message.fullmatch(found) if isinstance(message, re.Pattern) else found == message


def test_the_first_bad_file_stops_the_plan_and_standard_input_counts_once(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mutect2(tmp_path)
    assert plan_error(["P1.mutect2.vcf", "missing.maf"]) == "missing.maf: No such file or directory"
    assert plan_error(["-", "P1.mutect2.vcf", "-"]) == "standard input ('-') can be read only once"


@pytest.mark.parametrize("head, kind", [
    (b"##fileformat=VCFv4.2\n##source=x\n", "vcf"),
    (b"\xef\xbb\xbf##fileformat=VCFv4.3\r\n", "vcf"),
    (b"##fileformat=VCFv4.1", "vcf"),
    (b"#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n1\t5\t.\tA\tC\t.\t.\t.\n", "vcf"),
    (b"#version 2.4\nHugo_Symbol\tEntrez_Gene_Id\tCenter\n", "maf"),
    (b"Chromosome\tStart_Position\tReference_Allele\n", "maf"),
    (b"#version 2.4\n#x\nHugo_Symbol\tChromosome\tStart_Position\nTP53\t17\t7675088\n", "maf"),
    (TEXT_LINE.encode() + b"\n", "text"),
    (b"#sample\tspecimen\n\n" + TEXT_LINE.encode() + b"\r\n", "text"),
    (TEXT_LINE.replace("\t100\t", "\t+100\t").encode(), "text"),
    (b"sample\tspecimen\tproject\tbuild\ttype\tchromosome\tposition\tid\treference\talternate\n"
     + TEXT_LINE.encode() + b"\n", "text"),
    (b"\t".join([b"x"] * 9) + b"\n" + TEXT_LINE.encode() + b"\n", "text"),
    # A broken position: still the layout (its type column says so), so the run can name the line.
    (TEXT_LINE.replace("\t100\t", "\t1e3\t").encode() + b"\n", "text"),
    (TEXT_LINE.replace("\t100\t", "\t1e3\t").replace("\tSNP\t", "\tINS\t").encode() + b"\n", None),
    (b"\t".join([b"x"] * 9) + b"\n", None),
    (b"##fileformat=VCF" [:10], None),
    (b"", None),
    (b"#only comments\n", None),
    (b"\x1f\x8b\x08\x00", None),
])
def test_detect(head, kind):
    assert detect(head) == kind


def random_head(generator, count):
    """Lines of every kind detection meets, in random order: records, headers, comments, blank
    lines, lines of spaces, CR-LF ends, a long line now and then, and no end at the end at times."""
    pool = [TEXT_LINE, TEXT_LINE.replace("\t100\t", "\t1e3\t"), TEXT_LINE.replace("SNP", "INS"),
            "Hugo_Symbol\tChromosome\tStart_Position", "chromosome\tstart_position\tx", "#CHROM\tPOS\tID",
            "#comment", "", "  \t ", "x\ty", "\t".join(["x"] * 9), "y" * 3000]
    lines = [generator.choice(pool) + generator.choice(["\n", "\r\n"]) for _ in range(count)]
    text = "".join(lines).encode()
    return text if generator.random() < 0.8 else text.rstrip(b"\r\n")


def test_detect_of_a_head_that_starts_with_a_data_line_is_that_of_the_lines_found_one_by_one():
    # An empty line first makes detection find the first data line by its search of lines.
    generator = random.Random(22)
    found = set()
    for _ in range(3000):
        head = random_head(generator, generator.randint(0, 25))
        if head.startswith(b"##fileformat=VCF"):
            continue
        found.add(detect(head))
        assert detect(head) == detect(b"\n" + head), head
    assert found == {"maf", "vcf", "text", None}


def test_head_of_a_plain_file_read_at_once_is_the_head_read_in_steps(tmp_path, monkeypatch):
    # The first step of a plain file that is enough is returned as it is; a head whose first
    # bytes no plain file has (an empty marker matches any) goes the way of every other head.
    generator = random.Random(22)
    paths = []
    for number in range(300):
        path = tmp_path / f"head{number}.tsv"
        path.write_bytes(random_head(generator, generator.choice([0, 1, 5, 19, 20, 21, 40, 200])))
        paths.append(str(path))
    for number in range(20):  # and compressed heads, which the read ahead leaves to the steps
        path = tmp_path / f"head{number}.tsv.gz"
        path.write_bytes(gzip.compress(random_head(generator, generator.choice([1, 20, 200]))))
        paths.append(str(path))
    at_once = [inputs._read_head(path) for path in paths]
    # The engine's first steps, read ahead on threads (plan_inputs' way), give the same heads.
    ahead = list(inputs._heads_ahead(paths))
    assert [inputs._read_head(path, found) for path, found in zip(paths, ahead)] == at_once
    taken = [inputs._head_ahead(path, found) is not None for path, found in zip(paths, ahead)]
    assert any(taken[:300]) and not any(taken[300:])
    assert {head.complete for head, used in zip(at_once, taken) if used} == {True, False}
    monkeypatch.setattr(inputs, "_NOT_PLAIN", (b"",))
    in_steps = [inputs._read_head(path) for path in paths]
    assert at_once == in_steps
    assert {head.complete for head in at_once} == {True, False}


@pytest.mark.parametrize("data, compression", [
    (b"", "plain"),
    (b"##fileformat=VCFv4.2\n", "plain"),
    (b"\x1f", "plain"),
    (gzip.compress(b"x"), "gzip"),
    (b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00\x1b\x00", "bgzip"),
    (b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x0a\x00XY\x02\x00\x00\x00BC\x02\x00\x1b\x00", "bgzip"),
    (b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00XY\x02\x00\x1b\x00", "gzip"),
    (b"\x1f\x8b\x08\x04\x00\x00", "gzip"),
])
def test_compression_of(data, compression):
    assert compression_of(data) == compression


def test_compression_of_files_written_by_bgzip_and_gzip(tmp_path):
    bgzipped = tmp_path / callers.save(tmp_path / "a.vcf.gz", "x\n" * 10, compression="bgzip")
    gzipped = tmp_path / callers.save(tmp_path / "b.vcf.gz", "x\n" * 10, compression="gzip")
    assert compression_of(bgzipped.read_bytes()[:64]) == "bgzip"
    assert compression_of(gzipped.read_bytes()[:64]) == "gzip"


@pytest.mark.parametrize("path, stem", [
    ("P1.vcf", "P1"), ("dir/P1.somatic.vcf.gz", "P1.somatic"), ("P1.VCF.GZ", "P1"), ("cohort.maf.txt", "cohort"),
    ("x.tsv.bgz", "x"), ("x.bcf", "x"), ("-", "stdin"), ("/data/sample", "sample"), (".vcf", ".vcf"),
    ("P1.filtered.vcf", "P1.filtered"),
])
def test_file_stem(path, stem):
    assert file_stem(path) == stem


def test_empty_and_comment_only_files_are_text(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_bytes(tmp_path, "empty.tsv", b"")
    write_bytes(tmp_path, "header.tsv.gz", gzip.compress(b"#sample\tspecimen\n"))
    plan = plan_inputs(["empty.tsv", "header.tsv.gz"], InputOptions())
    assert [(file.format, file.compression) for file in plan.files] == [("text", "plain"), ("text", "gzip")]


def test_input_format_overrides_detection(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    headerless = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tP5\n1\t10\t.\tC\tT\t.\tPASS\t.\tGT\t0/1\n"
    write_bytes(tmp_path, "no-fileformat.vcf", b"#x=y\n" + headerless.encode())
    write_bytes(tmp_path, "odd.tsv", b"a\tb\n")

    vcf, = plan_inputs(["no-fileformat.vcf"], InputOptions(input_format="vcf", build="GRCh37")).files
    odd, = plan_inputs(["odd.tsv"], InputOptions(input_format="text")).files

    assert (vcf.format, vcf.keys) == ("vcf", ("P5",))
    assert odd.format == "text"
    assert plan_error(["odd.tsv"], input_format="maf") == "odd.tsv: the MAF header has no Chromosome column"


def test_long_headers_are_read_to_the_chrom_line(tmp_path):
    contigs = {f"HLA-A*01:{index:05d}": 3000 for index in range(10000)}
    samples = [f"sample-{index:06d}" for index in range(30000)]
    calls = [Call("1", 10, "C", "T", genotypes=("0/1",) * len(samples))]
    text = callers.call_set(calls, contigs, samples)
    path = write(tmp_path, "big.vcf.gz", text, compression="bgzip")

    plan, _ = plan_one(path)

    assert plan.keys == tuple(samples)
    assert plan.sample_columns == tuple(range(9, 9 + len(samples)))
    assert text.index("\n#CHROM") > 4 * HEAD_STEP and len(text.splitlines()[-2]) > 4 * HEAD_STEP


def test_long_comment_blocks_before_a_maf_header(tmp_path):
    comments = [f"#note {index}: " + "x" * 60 for index in range(5000)]
    rows = callers.maf_rows(CALLS, "TCGA-AB-2801-01A")
    path = write(tmp_path, "noted.maf.gz", callers.maf(rows, comments=comments), compression="gzip")

    plan, _ = plan_one(path)

    assert (plan.format, plan.header_line) == ("maf", "\t".join(callers.MAF_HEADER))
    assert len("".join(comments)) > 4 * HEAD_STEP


STDIN_SCRIPT = """
import dataclasses, os, sys
from mutcontextor_tools.inputs import InputOptions, plan_inputs
plan, = plan_inputs(["-"], InputOptions()).files
rest = b""
while chunk := os.read(0, 1 << 16):
    rest += chunk
print(repr(dataclasses.replace(plan, path="in", prefix=b"")), len(plan.prefix), sep="\\n", flush=True)
sys.stdout.buffer.write(plan.prefix + rest)
"""


@pytest.mark.parametrize("compression", ["plain", "gzip", "bgzip"])
def test_standard_input_is_planned_as_a_file_and_keeps_the_bytes_it_read(tmp_path, compression):
    calls = callers.random_calls(random.Random(5), {"1": callers.random_sequence(random.Random(6), 100000)}, 30000)
    path = write(tmp_path, "in.vcf", callers.mutect2(calls, CONTIGS_38), compression=compression)
    data = open(path, "rb").read()

    with open(path, "rb") as stdin:
        done = subprocess.run([sys.executable, "-c", STDIN_SCRIPT], stdin=stdin, capture_output=True, check=True)

    from_stdin, taken, echoed = done.stdout.split(b"\n", 2)
    from_file, = plan_inputs([path], InputOptions()).files
    assert (from_file.format, from_file.compression, from_file.keys) == ("vcf", compression, ("TCGA-AB-2801-01A",))
    assert from_stdin.decode() == repr(dataclasses.replace(from_file, path="in"))
    assert 0 < int(taken) < len(data)
    assert echoed == data

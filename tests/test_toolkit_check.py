"""`mutcontextor check`: the module's line rules counted per reason, and reference mismatches explained."""

import random
import subprocess
import sys

import pytest

import mutcontextor
from helpers import vcf_line
from mutcontextor_tools import cli

# 1-based positions:  12345678901234567890
CHROMOSOME_1 = "ACGTACGTACGTACGTACGT"

# Lines of one file, each with the rule that decides it; positions are valid on CHROMOSOME_1.
LINES = [
    ("columns", "#sample\tspecimen\tproject\tbuild\ttype\tchromosome\tposition\tid\treference"),
    ("columns", ""),
    ("columns", "\t".join(vcf_line().split("\t")[:9])),
    ("build", vcf_line(build="grch38")),
    ("build", vcf_line(build="hg19", kind="INDEL", alternate="N")),  # the build rule comes first
    ("type", vcf_line(kind="snp")),
    ("type", vcf_line(kind="INDEL", position="abc")),  # dropped before the position is read
    ("alternate", vcf_line(alternate="a")),
    ("alternate", vcf_line(alternate="AC")),
    ("alternate", vcf_line(alternate="")),
    ("equal", vcf_line(reference="A", alternate="A")),
    ("equal", vcf_line(reference="C", alternate="C")),
    ("kept", vcf_line(position="2", reference="C", alternate="T")),
    ("kept", vcf_line(position="3", reference="G", alternate="A", extra=("x", "y"))),
    ("kept", vcf_line(position="+4", reference="T", alternate="C") + "\r"),  # CRLF line end
    ("kept", vcf_line(position="5", reference="N", alternate="A")),
    ("kept", vcf_line(position="6", reference="CA", alternate="T")),
    ("kept", vcf_line(position="7", reference="g", alternate="A")),
    ("kept", vcf_line(position="0008", reference="T", alternate="G", build="GRCh37")),
]


def run_console(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", "mutcontextor_tools", *arguments], cwd=cwd,
                          capture_output=True, text=True)


def test_kept_and_dropped_lines_follow_the_module(tmp_path, write_vcf, make_reference):
    variants = write_vcf([line for _, line in LINES], name="variants.tsv")
    reference = make_reference({"GRCh37": {"1": CHROMOSOME_1}, "GRCh38": {"1": CHROMOSOME_1}})

    done = run_console("check", "variants.tsv", "--reference", "reference", cwd=tmp_path)

    kept = len(mutcontextor.parse_vcf_files([variants], reference, 3))
    assert kept == sum(rule == "kept" for rule, _ in LINES)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [
        "variants.tsv",
        f"  lines read: {len(LINES)}",
        f"  kept: {kept}",
        "  dropped, fewer than 10 columns: 3",
        "  dropped, build not GRCh37 or GRCh38: 2",
        "  dropped, variant type not SNP or SNV: 2",
        "  dropped, alternate not one of A, C, G, T: 3",
        "  dropped, reference equals alternate: 2",
        # The one-letter alleles C, G, T and T match; N, CA and g are not compared.
        "  reference alleles that differ from the reference base: 0 of 4 one-letter alleles (0.0%)",
        "hint: 2 lines name a genome build other than GRCh37 or GRCh38 ('grch38', 'hg19'): only those two "
        "exact texts are read",
        "hint: some lines give the variant type in another case (e.g. 'snp'): only SNP and SNV are read",
        f"annotate would keep {kept} variants",
    ]


@pytest.mark.parametrize("rule", sorted({rule for rule, _ in LINES}))
def test_each_rule_alone_matches_the_module(tmp_path, write_vcf, make_reference, capfd, rule):
    lines = [line for line_rule, line in LINES if line_rule == rule]
    variants = write_vcf(lines)
    reference = make_reference({"GRCh37": {"1": CHROMOSOME_1}, "GRCh38": {"1": CHROMOSOME_1}})

    rows = mutcontextor.parse_vcf_files([variants], reference, 3)
    capfd.readouterr()
    assert cli.main(["check", variants, "--reference", reference]) == 0

    report = capfd.readouterr().out.splitlines()
    assert report[2] == f"  kept: {len(rows)}"
    assert len(rows) == (len(lines) if rule == "kept" else 0)


def test_problems_that_stop_the_module_are_reported(tmp_path, write_vcf, make_reference, capfd):
    lines = [
        vcf_line(position="2", reference="C", alternate="T"),
        vcf_line(position="12x"),
        vcf_line(position="0"),
        vcf_line(chromosome="chr1", position="2"),
        vcf_line(chromosome="chr1", position="3"),
        vcf_line(position="20", reference="T", alternate="C"),  # its window needs a 21st base
        vcf_line(position="21", reference="T", alternate="C"),
    ]
    variants = write_vcf(("\n".join(lines) + "\ncaf\xe9\n").encode("latin-1"))
    reference = make_reference({"GRCh38": {"1": CHROMOSOME_1}})

    assert cli.main(["check", variants, "--reference", reference]) == 1

    report = capfd.readouterr().out.splitlines()
    assert report[1:3] == ["  lines read: 8", "  kept: 7"]
    assert report[8:] == [
        "  reference alleles that differ from the reference base: 0 of 2 one-letter alleles (0.0%)",
        "  lines that are not valid UTF-8 (the module stops at them): 1, first at line 8",
        "  kept lines whose position is not a number (the module stops at them): 1: line 2: '12x' "
        "(invalid digit found in string)",
        "  kept lines with position 0 (positions count from 1): 1, first at line 3",
        f"  chromosomes without a sequence file in {reference}: GRCh38/chr1 (2 variants)",
        "  positions past a chromosome's end (context 3): 2: line 6: GRCh38/1 position 20 of 20 bases; "
        "line 7: GRCh38/1 position 21 of 20 bases",
        f"hint: the variants name chromosomes like 'chr1' but {reference}/GRCh38 has '1.txt': build the reference "
        "without --strip-chr, or remove the 'chr' prefix from the variant files",
        f"annotate would stop: problems in {variants}",
    ]


def mismatching_variants(sequence, positions, shift):
    """Lines whose reference allele is the base `shift` places from their position."""
    return [vcf_line(position=str(position), reference=sequence[position - 1 + shift],
                     alternate="A" if sequence[position - 1 + shift] != "A" else "C") for position in positions]


@pytest.mark.parametrize("shift, hint", [
    (0, None),
    (None, "hint: {share} of the reference alleles differ from the reference base at their position (about 75% "
           "would by chance): the variants may be on another build than the reference, or the reference was made "
           "from another FASTA"),
    (1, "hint: {share} of the reference alleles differ from the reference, but they match the base next to their "
        "position: the positions look one too low (0-based?)"),
], ids=["matching", "another-build", "off-by-one"])
def test_reference_allele_mismatches(write_vcf, make_reference, capfd, shift, hint):
    rng = random.Random(3)
    sequence = "".join(rng.choice("ACGT") for _ in range(300))
    positions = range(2, 290, 7)
    if shift is None:  # alleles from an unrelated sequence
        other = "".join(rng.choice("ACGT") for _ in range(300))
        lines = mismatching_variants(other, positions, 0)
    else:
        lines = mismatching_variants(sequence, positions, shift)
    variants = write_vcf(lines)
    reference = make_reference({"GRCh38": {"1": sequence}})

    assert cli.main(["check", variants, "--reference", reference]) == 0

    report = capfd.readouterr().out.splitlines()
    mismatched = sum(line.split("\t")[8] != sequence[int(line.split("\t")[6]) - 1] for line in lines)
    assert report[8] == (f"  reference alleles that differ from the reference base: {mismatched} of {len(lines)} "
                         f"one-letter alleles ({mismatched / len(lines):.1%})")
    hints = [line for line in report if line.startswith("hint:")]
    assert hints == ([] if hint is None else [hint.format(share=f"{mismatched / len(lines):.0%}")])


@pytest.mark.parametrize("builds, chromosome, hint", [
    ({"GRCh38": {"chr1": "ACGT"}}, "1", "the variants name chromosomes like '1' but {reference}/GRCh38 has "
                                        "'chr1.txt': build the reference with --strip-chr"),
    ({"GRCh38": {"X": "ACGT"}}, "x", "the variants name a chromosome 'x' but {reference}/GRCh38 has 'X.txt': "
                                     "chromosome names are compared case-sensitively"),
    ({"GRCh37": {"1": "ACGT"}}, "1", "the variants are on GRCh38 but {reference} has only GRCh37: are the variant "
                                     "files on another build, or was the reference built with the wrong --build?"),
], ids=["reference-has-chr", "case", "other-build"])
def test_naming_hints(write_vcf, make_reference, capfd, builds, chromosome, hint):
    variants = write_vcf([vcf_line(chromosome=chromosome, position="2", reference="C", alternate="T")])
    reference = make_reference(builds)

    assert cli.main(["check", variants, "--reference", reference]) == 1

    assert f"hint: {hint.format(reference=reference)}" in capfd.readouterr().out.splitlines()


def test_hint_for_a_file_not_separated_by_tabs(write_vcf, make_reference, capfd):
    variants = write_vcf([vcf_line(position=str(position)).replace("\t", ",") for position in (2, 3, 4)])
    reference = make_reference({"GRCh38": {"1": "ACGT"}})

    assert cli.main(["check", variants, "--reference", reference]) == 0

    report = capfd.readouterr().out.splitlines()
    assert report[2:4] == ["  kept: 0", "  dropped, fewer than 10 columns: 3"]
    assert report[-2:] == ["hint: almost no line has 10 tab-separated columns: is the file separated by tabs?",
                           "annotate would keep 0 variants"]


def test_missing_variant_file_is_one_line(tmp_path, make_reference, capfd):
    reference = make_reference({"GRCh38": {"1": "ACGT"}})

    assert cli.main(["check", str(tmp_path / "missing.tsv"), "--reference", reference]) == 1

    assert capfd.readouterr() == ("", f"mutcontextor check: {tmp_path / 'missing.tsv'}: No such file or directory\n")

"""`mutcontextor check`: the engine's counts per reason as a cohort report, problems that change results, hints."""

import random
import subprocess
import sys

import pytest

import mutcontextor
from helpers import bgzf_block, vcf_line
from mutcontextor_tools import check, cli, engine
from mutcontextor_tools.inputs import InputOptions
from mutcontextor_tools.manifest import add_manifests

# 1-based positions:  12345678901234567890
CHROMOSOME_1 = "ACGTACGTACGTACGTACGT"

# Lines of one file, each with the rule that decides it; positions are valid on CHROMOSOME_1.
LINES = [
    ("header", "#sample\tspecimen\tproject\tbuild\ttype\tchromosome\tposition\tid\treference"),
    ("columns", ""),
    ("columns", "\t".join(vcf_line().split("\t")[:9])),
    ("build", vcf_line(build="grch38")),
    ("build", vcf_line(build="hg19", kind="INDEL", alternate="N")),  # the build rule comes first
    ("type", vcf_line(kind="snp")),
    ("type", vcf_line(kind="INDEL", position="abc")),  # left out before the position is read
    ("alternate", vcf_line(alternate="a")),
    ("alternate", vcf_line(alternate="AC")),
    ("alternate", vcf_line(alternate="")),
    ("equal", vcf_line(reference="A", alternate="A")),
    ("equal", vcf_line(reference="C", alternate="C")),
    ("kept", vcf_line(position="2", reference="C", alternate="T")),
    ("kept", vcf_line(position="3", reference="G", alternate="A", extra=("x", "y"))),
    ("kept", vcf_line(position="+4", reference="T", alternate="C") + "\r"),  # CRLF line end
    ("mismatch", vcf_line(position="5", reference="N", alternate="A")),  # position 5 is A
    ("mismatch", vcf_line(position="6", reference="CA", alternate="T")),
    ("kept", vcf_line(position="7", reference="g", alternate="A")),
    ("kept", vcf_line(position="0008", reference="T", alternate="G", build="GRCh37")),
]

NO_MANIFEST = ("hint: {reference}/{build} has no manifest, so a changed chromosome file cannot be noticed: add one "
               "with 'mutcontextor reference --manifest-only {reference}'")


def run_console(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", "mutcontextor_tools", *arguments], cwd=cwd,
                          capture_output=True, text=True)


@pytest.fixture
def make_checked_reference(make_reference):
    """make_reference with a manifest in every build folder, so that check gives no hint about it."""

    def make(builds, name="reference"):
        root = make_reference(builds, name)
        add_manifests(root)
        return root

    return make


def test_kept_and_left_out_lines_follow_a_run(tmp_path, write_vcf, make_reference):
    variants = write_vcf([line for _, line in LINES], name="variants.tsv")
    reference = make_reference({"GRCh37": {"1": CHROMOSOME_1}, "GRCh38": {"1": CHROMOSOME_1}})

    done = run_console("check", "variants.tsv", "--reference", "reference", cwd=tmp_path)

    kept = [number for number, (rule, _) in enumerate(LINES, 1) if rule == "kept"]
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout.splitlines() == [
        f"1 file (1 text layout): {len(LINES)} lines, would keep {len(kept)} variants of 1 sample",
        f"text layout: {len(LINES)} lines, kept {len(kept)}; left out: header lines 1; too few columns 2; build not "
        "in the reference 2; variant type not SNP 2; alternate allele not A, C, G or T 3; reference equals "
        "alternate 2",
        "  samples: P1::S1 (columns 0 and 1 of each line)",
        "  build: per line (the build column of each line)",
        "skipped against the reference: reference allele differs from the reference 2",
        # The one-letter alleles C, G, T, g and T match; N and CA are skipped without being compared.
        "reference alleles that differ from the reference base: 0 of 5 (0.0%)",
        "problem: variants.tsv: 2 lines name a build the reference does not have ('grch38', first at line 4): "
        "'grch38' is GRCh38: write GRCh38, or give --build GRCh38",
        # The lower-case reference allele g: its label is not a class.
        "hint: variants.tsv: 1 variant whose label is not one of the catalogue's classes (an N or undecodable base "
        "in the context, a flank cut short at a chromosome's start, a lower-case allele of the text layout, or a "
        "reference of several letters): annotate labels them, catalogue leaves them out",
        "hint: variants.tsv: 2 lines with too few tab-separated columns: line 2 has 1, the text layout needs 10",
        "hint: variants.tsv: alternate alleles in lower case ('a', line 8): the text layout reads A, C, G and T in "
        "upper case only",
        NO_MANIFEST.format(reference="reference", build="GRCh37"),
        NO_MANIFEST.format(reference="reference", build="GRCh38"),
        f"1 problem that changes results; a run would keep {len(kept)} variants",
    ]
    # A run keeps those lines, with the module's labels.
    annotation = engine.annotate([variants], reference, 3)
    assert annotation.lines.tolist() == kept
    kept_file = write_vcf([LINES[number - 1][1] for number in kept], name="kept.tsv")
    rows = mutcontextor.parse_vcf_files([kept_file], reference, 3)
    assert annotation.column("context").tolist() == rows[:, 1].tolist()


@pytest.mark.parametrize("rule, left_out", [
    ("header", "header lines 1"),
    ("columns", "too few columns 2"),
    ("build", "build not in the reference 2"),
    ("type", "variant type not SNP 2"),
    ("alternate", "alternate allele not A, C, G or T 3"),
    ("equal", "reference equals alternate 2"),
    ("mismatch", "nothing"),
    ("kept", "nothing"),
])
def test_each_rule_alone_agrees_with_a_run(tmp_path, write_vcf, make_checked_reference, capfd, rule, left_out):
    lines = [line for line_rule, line in LINES if line_rule == rule]
    variants = write_vcf(lines)
    reference = make_checked_reference({"GRCh37": {"1": CHROMOSOME_1}, "GRCh38": {"1": CHROMOSOME_1}})
    # A file of short lines alone is not known as the text layout: the format is given.
    options = InputOptions(input_format="text")

    kept = len(engine.annotate([variants], reference, 3, options=options))
    status = cli.main(["check", variants, "--reference", reference, "--input-format", "text"])

    report = capfd.readouterr().out.splitlines()
    assert kept == (len(lines) if rule == "kept" else 0)
    assert status == (0 if rule == "kept" else 1)
    shown = f"{len(lines)} line{'s' if len(lines) > 1 else ''}"
    assert report[1] == f"text layout: {shown}, kept {kept}; left out: {left_out}"
    assert report[-1] == ("a run would keep no variant" if kept == 0 else f"a run would keep {kept} variants")
    assert ("skipped against the reference: reference allele differs from the reference 2" in report) == (
        rule == "mismatch")


def test_problems_that_change_results_are_reported(tmp_path, write_vcf, make_reference):
    lines = [
        vcf_line(position="2", reference="C", alternate="T"),
        vcf_line(position="12x"),
        vcf_line(position="0"),
        # (Not C>T: the first line's variant under another name of the chromosome is a copy of it.)
        vcf_line(chromosome="chr1", position="2", reference="C", alternate="G"),
        vcf_line(chromosome="chr1", position="3"),
        vcf_line(position="20", reference="T", alternate="C"),  # its window needs a 21st base
        vcf_line(position="21", reference="T", alternate="C"),
        vcf_line(chromosome="2", position="3"),
        vcf_line(position="5", reference="C", alternate="T"),  # position 5 is A
    ]
    variants = write_vcf(("\n".join(lines) + "\ncaf\xe9\n").encode("latin-1"))
    reference = make_reference({"GRCh38": {"1": CHROMOSOME_1}})
    report = []

    assert check.run_check([variants], reference, 3, report.append) == 1

    assert report == [
        "1 file (1 text layout): 10 lines, would keep 3 variants of 1 sample",
        "text layout: 10 lines, kept 3; left out: nothing",
        "  samples: P1::S1 (columns 0 and 1 of each line)",
        "  build: per line (the build column of each line)",
        "skipped against the reference: on chromosomes missing from the reference 1; reference allele differs from "
        "the reference 1; context runs past the chromosome's end 1; position past the chromosome's end 1",
        # Lines 1, 4, 5, 6 and 9 are compared: those at position 21 and on chromosome 2 have no base.
        "reference alleles that differ from the reference base: 1 of 5 (20.0%)",
        "chromosomes matched by another name: GRCh38/chr1 as 1.txt (2 variants)",
        f"problem: {variants}: 1 line a run cannot read: not valid UTF-8 (first at line 10: '')",
        f"problem: {variants}: 2 lines a run cannot read: position not a whole number from 1 (first at line 2: '12x')",
        f"problem: {variants}: 1 variant on chromosomes missing from the reference (first at line 8, chromosome 2)",
        # Above the 1% a run takes.
        f"problem: {variants}: 20.0% of the reference alleles differ from the reference base: the positions lie past "
        "the chromosomes' ends: another build, or another species?",
        f"hint: {variants}: 1 variant whose position lies past the end of chromosome 1 (first at line 7): another "
        "build?",
        f"hint: {variants}: 1 variant whose context runs past the end of chromosome 1 (first at line 6): another "
        "build?",
        NO_MANIFEST.format(reference=reference, build="GRCh38"),
        f"4 problems that change results; a run would fail: {variants}: line 2: position '12x' is not a whole "
        "number from 1",
    ]


def mismatching_variants(sequence, positions, shift):
    """Lines whose reference allele is the base `shift` places from their position."""
    return [vcf_line(position=str(position), reference=sequence[position - 1 + shift],
                     alternate="A" if sequence[position - 1 + shift] != "A" else "C") for position in positions]


@pytest.mark.parametrize("shift, problem", [
    (0, None),
    (None, "{share} of the reference alleles differ from the reference base (about 75% would by chance): another "
           "build, or a reference made from another FASTA?"),
    (1, "{share} of the reference alleles differ from the reference base, but they match the base after their "
        "position: the positions look one too low (0-based?)"),
    (-1, "{share} of the reference alleles differ from the reference base, but they match the base before their "
         "position: the positions look one too high"),
], ids=["matching", "another-build", "one-too-low", "one-too-high"])
def test_reference_allele_mismatches(write_vcf, make_checked_reference, capfd, shift, problem):
    # What the failing run's line adds to check's diagnosis: what to do.
    advice = {None: " or species? Build the reference from the FASTA the calls were made on",
              1: "; add 1 to them", -1: "; subtract 1 from them"}
    rng = random.Random(3)
    sequence = "".join(rng.choice("ACGT") for _ in range(300))
    positions = range(2, 290, 7)
    if shift is None:  # alleles from an unrelated sequence
        other = "".join(rng.choice("ACGT") for _ in range(300))
        lines = mismatching_variants(other, positions, 0)
    else:
        lines = mismatching_variants(sequence, positions, shift)
    variants = write_vcf(lines)
    reference = make_checked_reference({"GRCh38": {"1": sequence}})

    status = cli.main(["check", variants, "--reference", reference])

    report = capfd.readouterr().out.splitlines()
    mismatched = sum(line.split("\t")[8] != sequence[int(line.split("\t")[6]) - 1] for line in lines)
    assert (mismatched == 0) == (shift == 0)
    share = f"{mismatched / len(lines):.1%}"
    assert report[4:] == [
        *([f"skipped against the reference: reference allele differs from the reference {mismatched}"]
          if mismatched else []),
        f"reference alleles that differ from the reference base: {mismatched} of {len(lines)} ({share})",
        *([] if problem is None else [f"problem: {variants}: {problem.format(share=share)}"]),
        f"a run would keep {len(lines) - mismatched} variants" if problem is None else
        f"1 problem that changes results; a run would fail: {variants}: {share} of {len(lines)} checked variants "
        f"disagree with the reference base or lie past a chromosome's end (the bar is 1.0%)"
        f"{problem.format(share='').split('base', 1)[1].removesuffix('?')}{advice[shift]} (--max-mismatch 1 accepts "
        "such a run)",
    ]
    assert status == (0 if problem is None else 1)


@pytest.mark.parametrize("mismatched, bar, problem", [
    (1, None, False),  # 1.0% is not above the default bar of 1%
    (2, None, True),
    (5, "0.05", False),
    (6, "0.05", True),
    (0, "0", False),
    (1, "0", True),
], ids=["at-the-default-bar", "above-it", "at-a-given-bar", "above-it-too", "none-at-zero", "one-at-zero"])
def test_check_finds_a_mismatch_problem_exactly_where_the_run_fails(write_vcf, make_checked_reference, capfd,
                                                                    mismatched, bar, problem):
    count = 100
    sequence = "".join(random.Random(mismatched).choice("ACGT") for _ in range(320))
    lines = []
    for number in range(count):
        position = 2 + 3 * number
        base = sequence[position - 1]
        # The complement disagrees with the base at the position and, in this sequence, at its neighbours too.
        reference = {"A": "T", "C": "G", "G": "C", "T": "A"}[base] if number < mismatched else base
        lines.append(vcf_line(position=str(position), reference=reference, alternate="A" if reference != "A" else "C"))
    variants = write_vcf(lines)
    reference_dir = make_checked_reference({"GRCh38": {"1": sequence}})
    option = ["--max-mismatch", bar] if bar is not None else []

    status = cli.main(["check", variants, "--reference", reference_dir, *option])
    report = capfd.readouterr().out.splitlines()
    run = cli.main(["catalogue", variants, "--reference", reference_dir, "--output", variants + ".matrix", *option])
    capfd.readouterr()

    share = f"{mismatched / count:.1%}"
    assert f"reference alleles that differ from the reference base: {mismatched} of {count} ({share})" in report
    problems = [line for line in report if line.startswith("problem:")]
    assert problems == ([f"problem: {variants}: {share} of the reference alleles differ from the reference base "
                         "(about 75% would by chance): another build, or a reference made from another FASTA?"]
                        if problem else [])
    assert (status, run) == ((1, 1) if problem else (0, 0))
    assert report[-1].startswith("1 problem that changes results; a run would fail: " if problem else
                                 "a run would keep ")


@pytest.mark.parametrize("builds, build, chromosome, options, status, report", [
    ({"GRCh38": {"chr1": "ACGT"}}, "GRCh38", "1", [], 0, [
        "1 file (1 text layout): 1 line, would keep 1 variant of 1 sample",
        "text layout: 1 line, kept 1; left out: nothing",
        "  samples: P1::S1 (columns 0 and 1 of each line)",
        "  build: per line (the build column of each line)",
        "reference alleles that differ from the reference base: 0 of 1 (0.0%)",
        "chromosomes matched by another name: GRCh38/1 as chr1.txt (1 variant)",
        "a run would keep 1 variant"]),
    ({"GRCh38": {"X": "ACGT"}}, "GRCh38", "x", [], 1, [
        "1 file (1 text layout): 1 line, would keep 0 variants of 1 sample",
        "text layout: 1 line, kept 0; left out: nothing",
        "  samples: P1::S1 (columns 0 and 1 of each line)",
        "  build: per line (the build column of each line)",
        "skipped against the reference: on chromosomes missing from the reference 1",
        "reference alleles that differ from the reference base: 0 of 0 (n/a)",
        "problem: {variants}: 1 variant on chromosomes missing from the reference (first at line 1, chromosome x)",
        "1 problem that changes results; a run would fail: {variants}: 1 variant on chromosome x, which the "
        "reference's GRCh38 folder lacks: a main chromosome is missing, so the reference is incomplete or of another "
        "species; build it from the whole FASTA of the file's genome (--max-mismatch 1 accepts such a run)"]),
    ({"GRCh37": {"1": "ACGT"}}, "GRCh38", "1", [], 1, [
        "1 file (1 text layout): 1 line, would keep 0 variants of 0 samples",
        "text layout: 1 line, kept 0; left out: build not in the reference 1",
        "  samples: none (columns 0 and 1 of each line)",
        "  build: per line (the build column of each line)",
        "reference alleles that differ from the reference base: 0 of 0 (n/a)",
        "problem: {variants}: 1 line names a build the reference does not have ('GRCh38', first at line 1); the "
        "reference has GRCh37: give --build NAME",
        "a run would keep no variant"]),
    ({"GRCh37": {"1": "ACGT"}}, "hg19", "1", [], 1, [
        "1 file (1 text layout): 1 line, would keep 0 variants of 0 samples",
        "text layout: 1 line, kept 0; left out: build not in the reference 1",
        "  samples: none (columns 0 and 1 of each line)",
        "  build: per line (the build column of each line)",
        "reference alleles that differ from the reference base: 0 of 0 (n/a)",
        "problem: {variants}: 1 line names a build the reference does not have ('hg19', first at line 1): 'hg19' is "
        "GRCh37: write GRCh37, or give --build GRCh37",
        "a run would keep no variant"]),
    ({"GRCh37": {"1": "ACGT"}}, "hg19", "1", ["--build", "GRCh37"], 0, [
        "1 file (1 text layout): 1 line, would keep 1 variant of 1 sample",
        "text layout: 1 line, kept 1; left out: nothing",
        "  samples: P1::S1 (columns 0 and 1 of each line)",
        "  build: GRCh37 (--build)",
        "reference alleles that differ from the reference base: 0 of 1 (0.0%)",
        "a run would keep 1 variant"]),
], ids=["reference-has-chr", "case", "other-build", "build-alias", "build-option"])
def test_chromosome_and_build_names(write_vcf, make_checked_reference, capfd, builds, build, chromosome, options,
                                    status, report):
    variants = write_vcf([vcf_line(build=build, chromosome=chromosome, position="2", reference="C", alternate="T")])
    reference = make_checked_reference(builds)

    assert cli.main(["check", variants, "--reference", reference, *options]) == status

    assert capfd.readouterr().out.splitlines() == [line.format(variants=variants) for line in report]


def test_a_file_not_separated_by_tabs(write_vcf, make_checked_reference, capfd):
    variants = write_vcf([vcf_line(position=str(position)).replace("\t", ",") for position in (2, 3, 4)])
    reference = make_checked_reference({"GRCh38": {"1": "ACGT"}})

    assert cli.main(["check", variants, "--reference", reference]) == 1

    assert capfd.readouterr() == ("", f"mutcontextor check: {variants}: not a VCF, a MAF or the tab-separated text "
                                      "layout; the first line is 'P1,S1,x,GRCh38,SNP,1,2,x,G,A'\n")

    assert cli.main(["check", variants, "--reference", reference, "--input-format", "text"]) == 1

    report = capfd.readouterr().out.splitlines()
    assert report[1] == "text layout: 3 lines, kept 0; left out: too few columns 3"
    assert report[-2:] == [f"hint: {variants}: 3 lines with too few tab-separated columns: line 1 has 1, the text "
                           "layout needs 10", "a run would keep no variant"]


def test_missing_variant_file_is_one_line(tmp_path, make_reference, capfd):
    reference = make_reference({"GRCh38": {"1": "ACGT"}})

    assert cli.main(["check", str(tmp_path / "missing.tsv"), "--reference", reference]) == 1

    assert capfd.readouterr() == ("", f"mutcontextor check: {tmp_path / 'missing.tsv'}: No such file or directory\n")


@pytest.mark.parametrize("end_block", [True, False], ids=["whole", "cut-short"])
def test_a_bgzip_file_without_its_end_block_is_a_problem(tmp_path, make_checked_reference, capfd, end_block):
    # Cut at a block boundary the data inflates cleanly: only the missing last block tells.
    lines = "".join(vcf_line(position=str(p), reference="ACGT"[(p - 1) % 4], alternate="A" if p % 4 != 1 else "C")
                    + "\n" for p in (2, 3, 4))
    path = tmp_path / "calls.tsv.gz"
    path.write_bytes(bgzf_block(lines.encode()) + (bgzf_block(b"") if end_block else b""))
    reference = make_checked_reference({"GRCh38": {"1": "ACGTACGT"}})
    problem = f"problem: {path} does not end with bgzip's end-of-file block: it may be cut short (an interrupted copy?)"

    assert cli.main(["check", str(path), "--reference", reference]) == (0 if end_block else 1)
    assert (problem in capfd.readouterr().out.splitlines()) == (not end_block)

    summary = engine.catalogue([str(path)], reference, progress=False).summary
    assert summary.kept == 3
    assert summary.line().endswith(problem.removeprefix("problem: ")) == (not end_block)


@pytest.mark.parametrize("option", [[], ["--strict"], ["--max-mismatch", "0.5"], ["--max-mismatch", "0.49"]],
                         ids=["default", "strict", "bar-at-the-share", "bar-below-the-share"])
def test_check_judges_the_run_with_the_same_strictness(write_vcf, make_checked_reference, capfd, option):
    # The second variant's window runs past the chromosome's end: one of two checked variants, which
    # fails a run (the bar is 1%) unless --max-mismatch allows half; with --strict it is an error.
    variants = write_vcf([vcf_line(position="2", reference="C", alternate="T"),
                          vcf_line(position="8", reference="T", alternate="C")])
    reference = make_checked_reference({"GRCh38": {"1": "ACGTACGT"}})

    status = cli.main(["check", variants, "--reference", reference, *option])
    verdict = capfd.readouterr().out.splitlines()[-1]
    run = cli.main(["catalogue", variants, "--reference", reference, "--output", variants + ".matrix", *option])
    error = capfd.readouterr().err.splitlines()[-1]

    fails = option != ["--max-mismatch", "0.5"]
    assert (status, run) == ((1, 1) if fails else (0, 0))
    if option == ["--strict"]:
        assert verdict == f"a run would fail: {variants}: line 2: chromosome 1: the context runs past the end of " \
                          "the chromosome (--strict)"
    elif fails:
        bar = "1.0%" if not option else "49.0%"
        assert verdict == (f"a run would fail: {variants}: 50.0% of 2 checked variants disagree with the reference "
                           f"base or lie past a chromosome's end (the bar is {bar}): the positions lie past the "
                           "chromosomes' ends: another build, or another species? Build the reference from the FASTA "
                           "the calls were made on (--max-mismatch 1 accepts such a run)")
    else:
        assert verdict == "a run would keep 1 variant"
        assert error.startswith("mutcontextor: kept 1 variant from 2 lines of 1 file; skipped 1 (context runs past the "
                                "chromosome's end); 50.00% of the checked variants")
    if fails:
        assert error == f"mutcontextor catalogue: {verdict.removeprefix('a run would fail: ')}"


def test_the_column_hint_counts_the_sample_columns_read(tmp_path, make_checked_reference, capfd):
    header = "##fileformat=VCFv4.2\n##reference=GRCh38\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n"
    records = ["1\t2\t.\tC\tT\t.\tPASS\t.\tGT\t0/1\t0/0\t0/1", "1\t3\t.\tG\tA\t.\tPASS\t.\tGT\t0/1\t0/0"]
    path = tmp_path / "cohort.vcf"
    path.write_text(header + "\n".join(records) + "\n")
    reference = make_checked_reference({"GRCh38": {"1": "ACGTACGT"}})

    cli.main(["check", str(path), "--reference", reference])

    assert f"hint: {path}: 1 line with too few tab-separated columns: line 5 has 11, the VCF needs 12 (the " \
           "genotypes of its sample columns are read)" in capfd.readouterr().out.splitlines()


@pytest.mark.parametrize("chromosome, status", [
    ("chrUn_KI270742v1", 0), ("chr1_KI270706v1_random", 0), ("chr6_GL000250v2_alt", 0), ("HLA-A*01:01:01:01", 0),
    ("chrEBV", 0), ("hs37d5", 0), ("GL000220.1", 0), ("chr3", 1), ("X", 1),
])
def test_variants_on_side_contigs_are_a_hint_and_on_main_chromosomes_a_problem(write_vcf, make_checked_reference,
                                                                               capfd, chromosome, status):
    variants = write_vcf([vcf_line(position="2", reference="C", alternate="T"),
                          vcf_line(chromosome=chromosome, position="5", reference="A", alternate="G")])
    reference = make_checked_reference({"GRCh38": {"1": "ACGTACGT"}})
    found = f"{variants}: 1 variant on chromosomes missing from the reference (first at line 2, chromosome {chromosome})"

    assert cli.main(["check", variants, "--reference", reference]) == status

    report = capfd.readouterr().out.splitlines()
    expected = f"problem: {found}" if status else f"hint: {found}: unplaced, alternate or viral contigs only, which " \
                                                  "a run skips"
    assert expected in report

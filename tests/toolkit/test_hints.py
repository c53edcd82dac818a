"""Every message that suggests an option or a step is followed: the advice leads to a correct run.

Each mistake is run through `catalogue` and through `check`: both exit with 1 and the same one
line; the line names the advice, and taking it gives a run that keeps every variant.
"""

import random

import numpy as np
import pytest

from mutcontextor_tools import cli, engine
from mutcontextor_tools.errors import ToolError
from mutcontextor_tools.inputs import InputOptions

def random_sequence(seed, length=300):
    rng = random.Random(seed)
    return "".join(rng.choice("ACGT") for _ in range(length))


SEQUENCE = random_sequence(23)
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

# The option an advised one replaces, when not itself.
REPLACES = {"--samples": "--sample"}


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
    fixed = without(options, REPLACES.get(advice[0], advice[0])) + advice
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


def shifted_vcf(shift, chromosome="1", sequence=SEQUENCE):
    """The calls with their reference allele read `shift` places from their position."""
    lines = ["##fileformat=VCFv4.2", "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"])]
    for position in POSITIONS:
        base = sequence[position - 1 + shift]
        lines.append("\t".join([chromosome, str(position), ".", base, alternate(base), ".", "PASS", "."]))
    return "\n".join(lines) + "\n"


OTHER_BUILD = random_sequence(5)

# A run that is probably wrong: (file, reference chromosomes, the failing line's words, and the
# advice taken: "shift" the positions, or the sequence of the calls' genome to build chromosome 1 from).
WRONG_RUNS = {
    "another-build": (shifted_vcf(0, sequence=OTHER_BUILD), {"1": SEQUENCE},
                      "checked variants disagree with the reference base or lie past a chromosome's end (the bar is "
                      "1.0%) (about 75% would by chance): another build, or a reference made from another FASTA or "
                      "species? Build the reference from the FASTA the calls were made on (--max-mismatch 1 accepts "
                      "such a run)", OTHER_BUILD),
    "0-based-positions": (shifted_vcf(1), {"1": SEQUENCE},
                          "but they match the base after their position: the positions look one too low (0-based?); "
                          "add 1 to them (--max-mismatch 1 accepts such a run)", "shift"),
    "main-chromosome-missing": (shifted_vcf(0), {"2": SEQUENCE},
                                f"{len(POSITIONS)} variants on chromosome 1, which the reference's GRCh38 folder lacks: "
                                "a main chromosome is missing, so the reference is incomplete or of another species; "
                                "build it from the whole FASTA of the file's genome (--max-mismatch 1 accepts such a "
                                "run)", SEQUENCE),
}


@pytest.mark.parametrize("text, chromosomes, words, fixed", WRONG_RUNS.values(), ids=WRONG_RUNS.keys())
def test_a_run_that_is_probably_wrong_fails_with_checks_diagnosis(tmp_path, make_reference, capfd, text, chromosomes,
                                                                   words, fixed):
    make_reference({"GRCh38": chromosomes}, name="ref")
    (tmp_path / "t.vcf").write_text(text)
    matrix = tmp_path / "m.tsv"
    options = ["--build", "GRCh38"]

    for command in ("catalogue", "check"):
        status, captured = run(command, tmp_path, "t.vcf", options, capfd, matrix)
        shown = captured.err if command == "catalogue" else captured.out.splitlines()[-1]
        assert status == 1 and words in shown and shown.count("\n") <= 1, shown
    assert not matrix.exists()
    # Today's behaviour on request: the run stands, its variants skipped and counted.
    status, captured = run("catalogue", tmp_path, "t.vcf", options + ["--max-mismatch", "1"], capfd, matrix)
    assert "skipped" in captured.err
    if "main chromosome" in words:  # every variant skipped: nothing kept, which fails anyway
        assert status == 1 and "no variant was kept" in captured.err
    else:
        assert status == 0
        matrix.unlink()

    if fixed == "shift":  # the advice taken: 1 added to every position
        lines = [line.split("\t") for line in text.splitlines()]
        text = "\n".join("\t".join(cells[:1] + [str(int(cells[1]) + 1)] + cells[2:]) if not cells[0].startswith("#")
                         else "\t".join(cells) for cells in lines) + "\n"
    else:  # the advice taken: the reference built from the calls' own genome
        make_reference({"GRCh38": {"1": fixed}}, name="ref")
    (tmp_path / "t.vcf").write_text(text)
    status, captured = run("catalogue", tmp_path, "t.vcf", options, capfd, matrix)
    assert status == 0, captured.err
    assert captured.err.startswith(f"mutcontextor: kept {len(POSITIONS)} variants")
    assert "skipped" not in captured.err


@pytest.mark.parametrize("contig", ["chrUn_KI270742v1", "chr1_KI270706v1_random", "chrEBV", "HLA-A*01:01:01:01",
                                    "GL000220.1"])
def test_side_contigs_missing_from_the_reference_are_skipped_and_counted(tmp_path, make_reference, capfd, contig):
    make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    text = vcf(["##reference=GRCh38"])
    (tmp_path / "t.vcf").write_text(text + "\t".join([contig, "10", ".", "A", "C", ".", "PASS", "."]) + "\n")

    status, captured = run("catalogue", tmp_path, "t.vcf", [], capfd, tmp_path / "m.tsv")

    assert status == 0
    assert captured.err.startswith(f"mutcontextor: kept {len(POSITIONS)} variants from {len(POSITIONS) + 4} lines of "
                                   "1 file; skipped 1 (on chromosomes missing from the reference); ")


@pytest.mark.parametrize("bar, status", [("0", 1), ("0.03", 0), ("0.01", 1), ("1", 0)])
def test_max_mismatch_sets_the_bar(tmp_path, make_reference, capfd, bar, status):
    # One mismatch in the calls: 1 of 41 is 2.4%.
    make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    lines = vcf(["##reference=GRCh38"]).splitlines()
    cells = lines[-1].split("\t")
    cells[3] = {"A": "C", "C": "G", "G": "T", "T": "A"}[cells[3]]
    cells[4] = alternate(cells[3]) if alternate(cells[3]) != cells[3] else "T"
    (tmp_path / "t.vcf").write_text("\n".join(lines[:-1] + ["\t".join(cells)]) + "\n")

    found, captured = run("catalogue", tmp_path, "t.vcf", ["--max-mismatch", bar], capfd, tmp_path / "m.tsv")

    assert found == status, captured.err
    if status == 0:
        assert (f"; {1 / len(POSITIONS):.2%} of the checked variants disagree with the reference or lie past a "
                f"chromosome's end, within the {float(bar):.1%} a run takes: skipped") in captured.err or bar == "1"


@pytest.mark.parametrize("command", ["catalogue", "annotate"])
def test_an_empty_result_is_written_with_allow_empty(tmp_path, make_reference, capfd, command):
    # Every record filtered out: nothing kept fails the run, check shows why, --allow-empty writes
    # the empty result.
    make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    (tmp_path / "t.vcf").write_text(vcf(["##reference=GRCh38"]).replace("\tPASS\t", "\tLowQual\t"))
    output = tmp_path / "out.tsv"
    words = [command, str(tmp_path / "t.vcf"), "--reference", str(tmp_path / "ref"), "--output", str(output)]

    assert cli.main(words) == 1
    error = capfd.readouterr().err
    assert error.startswith(f"mutcontextor {command}: no variant was kept from {tmp_path / 't.vcf'} (kept 0 variants")
    assert error.endswith("; 'mutcontextor check' shows why (--allow-empty accepts an empty result)\n")
    assert not output.exists()
    status, captured = run("check", tmp_path, "t.vcf", [], capfd, None)
    assert status == 1 and f"; FILTER not kept {len(POSITIONS)}" in captured.out.splitlines()[1]
    assert captured.out.endswith("\na run would keep no variant\n")

    assert cli.main([*words, "--allow-empty"]) == 0
    capfd.readouterr()
    rows = [line.split("\t") for line in output.read_text().splitlines()]
    if command == "catalogue":  # the classes, and no count
        assert len(rows) == 97 and all(cell == "0" for row in rows[1:] for cell in row[1:])
    else:  # the header alone
        assert rows == [["sample", "chromosome", "position", "reference", "alternate", "context"]]


def test_the_manifest_advice_writes_a_manifest_that_notices_a_changed_file(tmp_path, make_reference, capfd):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    (tmp_path / "t.vcf").write_text(vcf(["##reference=GRCh38"]))
    matrix = tmp_path / "m.tsv"
    advice = f"add one with 'mutcontextor reference --manifest-only {reference}'"

    status, captured = run("check", tmp_path, "t.vcf", [], capfd, matrix)
    assert status == 0 and f"hint: {reference}/GRCh38 has no manifest, so a changed chromosome file cannot be " \
                           f"noticed: {advice}" in captured.out.splitlines()

    assert cli.main(advice.split("'")[1].split()[1:]) == 0
    capfd.readouterr()
    status, captured = run("check", tmp_path, "t.vcf", [], capfd, matrix)
    assert status == 0 and "manifest" not in captured.out
    assert run("catalogue", tmp_path, "t.vcf", [], capfd, matrix)[0] == 0
    # What the manifest is for: a chromosome file changed since is noticed.
    chromosome = tmp_path / "ref" / "GRCh38" / "1.txt"
    chromosome.write_bytes(chromosome.read_bytes() + b"\0")
    status, captured = run("catalogue", tmp_path, "t.vcf", ["--allow-empty"], capfd, matrix)
    assert status == 1 and captured.err == (f"mutcontextor catalogue: {chromosome}: its size ({len(SEQUENCE) + 1} "
                                            f"bytes) differs from the reference's manifest ({len(SEQUENCE)} bytes)\n")


def test_a_malformed_manifest_is_rebuilt_as_its_message_says(tmp_path, make_reference, capfd):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    (tmp_path / "ref" / "GRCh38" / "manifest.json").write_text("{")
    (tmp_path / "t.vcf").write_text(vcf(["##reference=GRCh38"]))
    matrix = tmp_path / "m.tsv"

    for command in ("catalogue", "check"):
        status, captured = run(command, tmp_path, "t.vcf", [], capfd, matrix)
        assert status == 1 and captured.err.startswith(
            f"mutcontextor {command}: {reference}/GRCh38/manifest.json: not a valid manifest (not JSON")
        assert captured.err.endswith("; rebuild it with 'mutcontextor reference --manifest-only'\n")

    assert cli.main(["reference", "--manifest-only", reference]) == 0
    capfd.readouterr()
    status, captured = run("catalogue", tmp_path, "t.vcf", [], capfd, matrix)
    assert status == 0 and captured.err.startswith(f"mutcontextor: kept {len(POSITIONS)} variants")


def test_an_unknown_input_format_names_the_formats_to_give(tmp_path, make_reference, capfd):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    (tmp_path / "c.maf").write_text(maf("GRCh38"))
    matrix = tmp_path / "m.tsv"

    for command in ("catalogue", "check"):
        status, captured = run(command, tmp_path, "c.maf", ["--input-format", "MAF"], capfd, matrix)
        assert status == 2 and captured.err.startswith(
            f"mutcontextor {command}: argument --input-format: invalid choice: 'MAF' (choose from ")
        assert "maf" in captured.err.split("choose from")[1]
    with pytest.raises(ToolError) as raised:
        engine.catalogue([str(tmp_path / "c.maf")], reference, options=InputOptions(input_format="MAF"),
                         progress=False)
    assert str(raised.value) == "InputOptions(input_format='MAF'): give one of vcf, maf, text"

    # The advice taken, on the console and through the API.
    status, captured = run("catalogue", tmp_path, "c.maf", ["--input-format", "maf"], capfd, matrix)
    assert status == 0 and captured.err.startswith(f"mutcontextor: kept {len(POSITIONS)} variants")
    assert engine.catalogue([str(tmp_path / "c.maf")], reference, options=InputOptions(input_format="maf"),
                            progress=False).total == len(POSITIONS)

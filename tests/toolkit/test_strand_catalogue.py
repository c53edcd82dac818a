"""Stranded catalogues: the engine's state of hand-made cases, its 192 rows against MutationalPatterns'
mut_matrix_stranded (transcription and replication) on a seeded cohort, against the annotation's strand column,
and --clustered splitting a catalogue in two."""

import numpy as np
import pytest

from helpers import run_console, vcf_line
from peers import needs_mutational_patterns, run_r
from test_genes import CASES, GENES

LENGTHS = {"1": 20_000, "2": 12_000}


def read_matrix(path):
    lines = [line.split("\t") for line in path.read_text().splitlines()]
    return lines[0][1:], {row[0]: [int(value) for value in row[1:]] for row in lines[1:]}


@pytest.fixture
def hand_made(tmp_path, make_reference, write_vcf):
    """CASES on chromosomes 1 and 2 (a case's second reference base at a position goes on 2), one sample each."""
    generator = np.random.default_rng(2)
    genome = {name: list(generator.choice(list("ACGT"), size=1000)) for name in ("1", "2")}
    lines, expected, used = [], [], set()
    for number, (position, base, state) in enumerate(CASES):
        chromosome = "2" if ("1", position) in used else "1"
        used.add((chromosome, position))
        genome[chromosome][position - 1] = base
        alternate = "A" if base != "A" else "G"
        lines.append(vcf_line(first=f"V{number}", chromosome=chromosome, position=position, reference=base,
                              alternate=alternate))
        expected.append(state)
    make_reference({"GRCh38": {name: "".join(bases) for name, bases in genome.items()}})
    genes = tmp_path / "genes.gtf"
    genes.write_text("".join(f'chr{chromosome}\tt\tgene\t{first}\t{last}\t.\t{strand}\t.\tgene_id "{name}";\n'
                             for chromosome in ("1", "2") for name, strand, first, last in GENES))
    return write_vcf(lines, name="cases.tsv"), str(genes), expected


def test_each_case_in_the_annotation_and_the_catalogue(hand_made, tmp_path):
    variants, genes, expected = hand_made
    reference = tmp_path / "reference"
    done = run_console("annotate", variants, "--reference", reference, "--genes", genes, "--output",
                       tmp_path / "a.tsv")
    assert done.returncode == 0, done.stderr
    rows = [line.split("\t") for line in (tmp_path / "a.tsv").read_text().splitlines()]
    assert rows[0][-1] == "strand"
    assert [row[-1] for row in rows[1:]] == expected
    done = run_console("catalogue", variants, "--reference", reference, "--genes", genes, "--strand-all",
                       "--output", tmp_path / "m.tsv")
    assert done.returncode == 0, done.stderr
    keys, matrix = read_matrix(tmp_path / "m.tsv")
    assert len(matrix) == 384
    for row in rows[1:]:
        column = keys.index(row[0])
        assert [name for name, counts in matrix.items() if counts[column]] == [f"{row[-1]}:{row[5]}"]
    done = run_console("catalogue", variants, "--reference", reference, "--genes", genes, "--output",
                       tmp_path / "m192.tsv")
    assert done.returncode == 0, done.stderr
    none, both = expected.count("N"), expected.count("B")
    assert f"{none} outside genes, {both} in genes on both strands (not in the catalogue's rows" in done.stderr
    _, matrix = read_matrix(tmp_path / "m192.tsv")
    assert list(matrix)[:4] == ["T:A[C>A]A", "U:A[C>A]A", "T:A[C>A]C", "U:A[C>A]C"] and len(matrix) == 192
    assert sum(map(sum, matrix.values())) == len(expected) - none - both


@pytest.fixture
def cohort(tmp_path, make_reference, write_vcf):
    generator = np.random.default_rng(19)
    genome = {name: "".join(generator.choice(list("ACGT"), size=length)) for name, length in LENGTHS.items()}
    make_reference({"GRCh38": genome})
    (tmp_path / "genome.fa").write_text("".join(f">{name}\n{text}\n" for name, text in genome.items()))
    lines, table = [], []
    for sample in ("S1", "S2", "S3"):
        for _ in range(600):
            chromosome = str(generator.choice(list(LENGTHS)))
            position = int(generator.integers(2, LENGTHS[chromosome]))
            reference = genome[chromosome][position - 1]
            alternate = str(generator.choice([base for base in "ACGT" if base != reference]))
            lines.append(vcf_line(first=sample, second="", chromosome=chromosome, position=position,
                                  reference=reference, alternate=alternate))
            table.append(f"{sample}\t{chromosome}\t{position}\t{reference}\t{alternate}")
    for position in range(2, 18_000, 1500):  # a sample without foci
        reference = genome["1"][position - 1]
        alternate = "A" if reference != "A" else "T"
        lines.append(vcf_line(first="S4", second="", position=position, reference=reference, alternate=alternate))
        table.append(f"S4\t1\t{position}\t{reference}\t{alternate}")
    (tmp_path / "variants.txt").write_text("\n".join(table) + "\n")
    genes = []
    for number in range(16):
        chromosome = str(generator.choice(list(LENGTHS)))
        first = int(generator.integers(1, LENGTHS[chromosome] - 3000))
        genes.append((chromosome, first, first + int(generator.integers(100, 3000)), str(generator.choice(["+", "-"]))))
    (tmp_path / "genes.bed").write_text("".join(f"chr{c}\t{first - 1}\t{last}\tG\t0\t{strand}\n"
                                                for c, first, last, strand in genes))
    regions, start = [], 1
    for chromosome, length in LENGTHS.items():
        start = 1
        while start < length:
            end = min(length, start + int(generator.integers(200, 2500)))
            regions.append((chromosome, start, end, str(generator.choice(["left", "right"]))))
            start = end + 1 if generator.random() < 0.8 else max(start + 1, end - 150)  # some overlap
    (tmp_path / "replication.bed").write_text("".join(f"{c}\t{first - 1}\t{last}\t{name}\n"
                                                      for c, first, last, name in regions))
    return write_vcf(lines, name="cohort.tsv")


MUTATIONAL_PATTERNS = r"""
genome <- forge_genome("genome.fa")
table <- read.table("variants.txt", sep = "\t", col.names = c("sample", "chromosome", "position", "ref", "alt"),
                    colClasses = "character")
samples <- lapply(split(table, factor(table$sample, levels = unique(table$sample))), function(part) {
  gr <- GRanges(part$chromosome, IRanges(as.integer(part$position), width = 1))
  gr$REF <- DNAStringSet(part$ref)
  gr$ALT <- DNAStringSetList(as.list(part$alt))
  seqlevels(gr) <- seqnames(genome)
  genome(gr) <- genome(genome)
  gr
})
MODE
write.table(counts, sep = "\t", quote = FALSE, col.names = NA)
"""
TRANSCRIPTION = r"""
bed <- read.table("genes.bed", sep = "\t", colClasses = "character")
genes <- GRanges(sub("^chr", "", bed$V1), IRanges(as.integer(bed$V2) + 1, as.integer(bed$V3)), strand = bed$V6)
seqlevels(genes) <- seqnames(genome)
counts <- mut_matrix_stranded(GRangesList(samples), genome, genes, mode = "transcription")
"""
# MutationalPatterns relabels the levels of strand_info by their order of first appearance, so the
# factor is made with its levels in that order (the convention docs/catalogue.md describes).
REPLICATION = r"""
bed <- read.table("replication.bed", sep = "\t", colClasses = "character")
regions <- GRanges(bed$V1, IRanges(as.integer(bed$V2) + 1, as.integer(bed$V3)))
regions$strand_info <- factor(bed$V4, levels = unique(bed$V4))
seqlevels(regions) <- seqnames(genome)
counts <- suppressWarnings(mut_matrix_stranded(GRangesList(samples), genome, regions, mode = "replication"))
"""
THEIR_STATES = {"T": "transcribed", "U": "untranscribed", "L": "left", "R": "right"}


@needs_mutational_patterns
@pytest.mark.parametrize("mode, option, script", [("transcription", "--genes", TRANSCRIPTION),
                                                   ("replication", "--replication", REPLICATION)])
def test_192_rows_agree_with_mutational_patterns(cohort, tmp_path, mode, option, script):
    file = "genes.bed" if mode == "transcription" else "replication.bed"
    # MutationalPatterns counts every record it is given: so do we, here (the cohort repeats some).
    done = run_console("catalogue", cohort, "--reference", tmp_path / "reference", option, tmp_path / file,
                       "--strand", mode, "--output", tmp_path / "m.tsv", "--keep-duplicates")
    assert done.returncode == 0, done.stderr
    keys, ours = read_matrix(tmp_path / "m.tsv")
    found = [line.split("\t") for line in run_r(MUTATIONAL_PATTERNS.replace("MODE", script), tmp_path).splitlines()]
    assert [key.removesuffix("::") for key in keys] == found[0][1:]
    theirs = {row[0]: [int(value) for value in row[1:]] for row in found[1:]}
    assert {f"{label}-{THEIR_STATES[name[0]]}": counts for name, counts in ours.items()
            for label in [name[2:]]} == theirs
    assert sum(map(sum, ours.values())) > 500


def test_engine_rows_agree_with_the_annotation_path(cohort, tmp_path):
    """The scan's states, and the annotation's that --clustered counts by: the two parts sum to the whole."""
    reference = tmp_path / "reference"
    for option, file in (("--genes", "genes.bed"), ("--replication", "replication.bed")):
        common = ["catalogue", cohort, "--reference", reference, option, tmp_path / file, "--strand-all"]
        done = run_console(*common, "--output", tmp_path / "whole.tsv")
        assert done.returncode == 0, done.stderr
        # 600 substitutions of a sample in 32 kb lie in foci, S4's 12 do not.
        done = run_console(*common, "--output", tmp_path / "rest.tsv", "--clustered", tmp_path / "foci.tsv")
        assert done.returncode == 0, done.stderr
        keys, whole = read_matrix(tmp_path / "whole.tsv")
        parts = [read_matrix(tmp_path / name) for name in ("rest.tsv", "foci.tsv")]
        assert all(part[0] == keys and list(part[1]) == list(whole) for part in parts)
        assert {name: [a + b for a, b in zip(parts[0][1][name], parts[1][1][name])] for name in whole} == whole
        assert [sum(map(sum, part[1].values())) > 0 for part in parts] == [True, True]


def test_clustered_splits_the_catalogue(tmp_path, make_reference, write_vcf):
    genome = "".join(np.random.default_rng(4).choice(list("ACGT"), size=100_000))
    make_reference({"GRCh38": {"1": genome}})
    # Eight substitutions 100 bp apart among others 4,999 bp apart.
    positions = [p for p in range(1000, 99_000, 4999) if abs(p - 50_400) > 12_000] + list(range(50_000, 50_800, 100))
    lines = [vcf_line(position=p, reference=genome[p - 1], alternate="A" if genome[p - 1] != "A" else "C")
             for p in positions]
    variants = write_vcf(lines, name="v.tsv")
    reference = tmp_path / "reference"
    assert run_console("catalogue", variants, "--reference", reference, "--output", tmp_path / "all.tsv").returncode == 0
    done = run_console("catalogue", variants, "--reference", reference, "--output", tmp_path / "rest.tsv",
                       "--clustered", tmp_path / "foci.tsv")
    assert done.returncode == 0, done.stderr
    assert "8 substitutions in 1 focus counted in --clustered" in done.stderr
    _, whole = read_matrix(tmp_path / "all.tsv")
    _, rest = read_matrix(tmp_path / "rest.tsv")
    _, inside = read_matrix(tmp_path / "foci.tsv")
    assert sum(map(sum, inside.values())) == 8
    assert {name: rest[name][0] + inside[name][0] for name in whole} == {name: whole[name][0] for name in whole}


@pytest.mark.parametrize("arguments, message", [
    (["--strand-all"], "--strand-all needs --genes or --replication"),
    (["--strand", "replication", "--genes", "GENES"], "--strand replication needs --replication FILE"),
    (["--genes", "GENES", "--workers", "2"], "a strand is counted in this process only"),
    (["--genes", "missing.gtf"], "missing.gtf"),
    (["--genes", "bad.gtf"], "bad.gtf: line 2: strand '.' is not + or -"),  # read while the variants are
])
def test_bad_strand_options_are_one_line(hand_made, tmp_path, arguments, message):
    variants, genes, _ = hand_made
    (tmp_path / "bad.gtf").write_text('1\tt\tgene\t1\t9\t.\t+\t.\tx\n1\tt\tgene\t5\t9\t.\t.\t.\tx\n')
    arguments = [genes if word == "GENES" else word for word in arguments]
    done = run_console("catalogue", variants, "--reference", tmp_path / "reference", "--output", tmp_path / "m.tsv",
                       *arguments, cwd=tmp_path)
    assert done.returncode != 0 and message in done.stderr and len(done.stderr.splitlines()) == 1
    assert not (tmp_path / "m.tsv").exists()


def test_check_reports_genes(hand_made, tmp_path):
    variants, genes, expected = hand_made
    done = run_console("check", variants, "--reference", tmp_path / "reference", "--genes", genes)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (f"genes: 10 from {genes}; {expected.count('N')} outside genes, {expected.count('B')} in genes on both "
            "strands") in done.stdout


@pytest.mark.parametrize("all_states", [False, True])
def test_a_strand_read_after_the_scan_counts_as_one_read_before(cohort, tmp_path, all_states):
    """The scan of a site that starts before the genes are read keeps its variants and counts them at
    the end: a strand made ready only a second into the run against the same strand given read."""
    import threading
    from concurrent.futures import Future

    from mutcontextor_tools import engine
    from mutcontextor_tools.genes import Stranding, read_genes, read_replication, reference_chromosomes

    reference = str(tmp_path / "reference")
    names = reference_chromosomes(reference)

    def run_late(run, stranding):
        late: Future[Stranding] = Future()
        late.set_running_or_notify_cancel()
        timer = threading.Timer(1.0, late.set_result, [stranding])
        timer.start()
        try:
            return run(late)
        finally:
            timer.join()

    for read, file in ((read_genes, "genes.bed"), (read_replication, "replication.bed")):
        stranding = Stranding(read(str(tmp_path / file), names), all_states)
        given = engine.catalogue([cohort], reference, strand=stranding, threads=3)
        waited = run_late(lambda strand: engine.catalogue([cohort], reference, strand=strand, threads=3), stranding)
        assert given.classes == waited.classes and len(given.classes) == 96 * (4 if all_states else 2)
        assert np.array_equal(given.counts, waited.counts) and int(given.counts.sum()) > 500
        checked = [engine.check([cohort], reference, strand=stranding)[0],
                   run_late(lambda strand: engine.check([cohort], reference, strand=strand)[0], stranding)]
        for summary in (given.summary, waited.summary, *checked):
            states = [summary.statistic(name) for name in ("strand_both", "strand_none")]
            assert states == [given.summary.statistic(name) for name in ("strand_both", "strand_none")]
            assert sum(states) > 0

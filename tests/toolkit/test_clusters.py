"""Kataegis: foci of planted clusters on a seeded genome against a short loop written from the rule,
the foci table's counts, the rainfall plot's pages, and the command's options."""

import numpy as np
import pytest

from helpers import pdf_pages, run_console, vcf_line
from mutcontextor_tools import engine
from mutcontextor_tools.clusters import FOCI_COLUMNS, find_clusters, find_foci, group_order

LENGTH = 2_000_000
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def rule_foci(positions, least, distance):
    """The rule as a plain loop over one sample's chromosome: (first, last) index of each focus."""
    foci, i = [], 0
    while i + least <= len(positions):
        if positions[i + least - 1] - positions[i] <= distance * (least - 1):
            j = i + least - 1
            while j + 1 < len(positions) and positions[j + 1] - positions[i] <= distance * (j + 1 - i):
                j += 1
            foci.append((i, j))
            i = j + 1
        else:
            i += 1
    return foci


def test_foci_agree_with_the_rule_on_seeded_random_positions():
    generator = np.random.default_rng(7)
    groups, positions, expected = [], [], []
    offset = 0
    for group in range(300):
        count = int(generator.integers(0, 60))
        # Gaps mostly near the limit, so that runs start, stretch and break often.
        gaps = generator.choice([0, 1, 400, 900, 1000, 1001, 1100, 3000, 50_000], size=count)
        found = np.cumsum(gaps) + 1
        groups += [group] * count
        positions += found.tolist()
        expected += [(offset + first, offset + last) for first, last in rule_foci(found.tolist(), 6, 1000)]
        offset += count
    firsts, lasts = find_foci(np.array(groups), np.array(positions), 6, 1000)
    assert list(zip(firsts.tolist(), lasts.tolist())) == expected
    assert len(expected) > 50


@pytest.mark.parametrize(("least", "distance"), [(2, 0), (3, 1), (6, 1000), (4, 10**18)])
def test_foci_agree_with_the_rule_at_any_bound(least, distance):
    # Positions up to 2^62 with bounds from 0 to 10^18: the engine's test of the rule cannot overflow.
    generator = np.random.default_rng(least)
    gaps = np.minimum(generator.choice([0, 1, 2, distance, distance + 1, 1 << 50], size=400), 1 << 53)
    positions = np.cumsum(gaps) + 1
    firsts, lasts = find_foci(np.zeros(len(positions), dtype=np.int64), positions, least, distance)
    expected = rule_foci(positions.tolist(), least, distance)
    assert list(zip(firsts.tolist(), lasts.tolist())) == expected and expected


def test_group_order_agrees_with_a_sort():
    generator = np.random.default_rng(5)
    runs = [(group, np.sort(generator.integers(1, 50, size=int(generator.integers(1, 9))))) for group in range(40)]

    def rows(chosen):
        return (np.concatenate([np.full(len(found), group) for group, found in chosen]),
                np.concatenate([found for _, found in chosen]))

    in_order = rows(runs)
    shuffled_runs = rows([runs[index] for index in generator.permutation(len(runs))])
    split = rows(runs[:10] + runs[10:][::-1] + [(3, np.array([1, 60]))])  # group 3 in two runs
    mixed = generator.permutation(len(in_order[0]))
    for groups, positions, numbers in [(*in_order, None), (*shuffled_runs, None), (*split, None),
                                       (in_order[0][mixed], in_order[1][mixed], mixed.astype(np.uint32))]:
        ties = np.arange(len(groups)) if numbers is None else numbers
        expected = np.lexsort((ties, positions, groups))
        order = group_order(groups, positions, numbers)
        assert (np.arange(len(groups)) if order is None else order).tolist() == expected.tolist()
    assert group_order(*in_order) is None


def test_foci_never_join_two_groups():
    # Twelve rows 10 bp apart in two groups of six: two foci, not one of twelve.
    firsts, lasts = find_foci(np.repeat([0, 1], 6), np.arange(12) * 10, 6, 1000)
    assert (firsts.tolist(), lasts.tolist()) == ([0, 6], [5, 11])


# Planted clusters: (sample, chromosome, first position, size, gap); equal gaps make the mean the gap.
PLANTS = [
    ("P1", "1", 100_000, 5, 999),     # too few
    ("P1", "1", 300_000, 6, 1000),    # the limit: a focus
    ("P1", "1", 500_000, 6, 1001),    # just over: none
    ("P1", "1", 700_000, 20, 999),    # a focus of 20
    ("P1", "2", LENGTH - 1 - 19 * 50, 20, 50),  # at the chromosome's end (the last base has no context)
    ("P2", "1", 300_000, 6, 1000),    # another sample at the same place
    ("P2", "2", 2, 7, 10),            # at the chromosome's start
]
EXPECTED = {("P1", "1", 300_000, 6), ("P1", "1", 700_000, 20), ("P1", "2", LENGTH - 1 - 19 * 50, 20),
            ("P2", "1", 300_000, 6), ("P2", "2", 2, 7)}


def label(genome, chromosome, position, alternate):
    """The pyrimidine-strand substitution and its flanks, from the genome."""
    left, reference, right = genome[chromosome][position - 2:position + 1] if position > 1 else \
        ("N" + genome[chromosome][:2])
    if reference in "GA":
        left, reference, right = (right.translate(COMPLEMENT), reference.translate(COMPLEMENT),
                                  left.translate(COMPLEMENT))
        alternate = alternate.translate(COMPLEMENT)
    return left, f"{reference}>{alternate}", right


@pytest.fixture
def cohort(tmp_path, make_reference, write_vcf):
    generator = np.random.default_rng(11)
    genome = {name: "".join(generator.choice(list("ACGT"), size=LENGTH)) for name in ("1", "2")}
    make_reference({"GRCh38": genome})
    rows = []
    for sample, chromosome, first, size, gap in PLANTS:
        rows += [(sample, chromosome, first + index * gap) for index in range(size)]
    for sample in ("P1", "P2"):
        for chromosome in ("1", "2"):
            # Dispersed background, at least 20 kb from every plant.
            for position in generator.integers(1, LENGTH, size=40).tolist():
                if all(abs(position - first) > 20_000 + size * gap for s, c, first, size, gap in PLANTS
                       if c == chromosome):
                    rows.append((sample, chromosome, position))
    lines = []
    for sample, chromosome, position in rows:
        reference = genome[chromosome][position - 1]
        alternate = "ACGT"[("ACGT".index(reference) + int(generator.integers(1, 4))) % 4]
        # chr2 in one sample's lines: one chromosome with 2 once names are matched.
        shown = "chr2" if chromosome == "2" and sample == "P2" else chromosome
        lines.append(vcf_line(first=sample, chromosome=shown, position=position, reference=reference,
                              alternate=alternate))
    generator.shuffle(lines)
    return write_vcf(lines, name="cohort.tsv"), genome, rows, lines


def read_table(path):
    lines = path.read_text().splitlines()
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:]]


def test_planted_foci_and_their_counts(cohort, tmp_path):
    variants, genome, _, lines = cohort
    done = run_console("clusters", variants, "--reference", tmp_path / "reference", "--output", tmp_path / "foci.tsv")
    assert done.returncode == 0, done.stderr
    assert "found 5 foci of 59 substitutions in 2 samples" in done.stderr
    header, table = read_table(tmp_path / "foci.tsv")
    assert tuple(header) == FOCI_COLUMNS
    assert {(row[0].split("::")[0], row[1], int(row[2]), int(row[4])) for row in table} == EXPECTED
    alternates = {(line.split("\t")[0], line.split("\t")[5].removeprefix("chr"), int(line.split("\t")[6])):
                  line.split("\t")[9] for line in lines}
    for row in table:
        sample, chromosome, start, end = row[0].split("::")[0], row[1].removeprefix("chr"), int(row[2]), int(row[3])
        inside = [(position, alternate) for (s, c, position), alternate in alternates.items()
                  if s == sample and c == chromosome and start <= position <= end]
        labels = [label(genome, chromosome, position, alternate) for position, alternate in inside]
        types = [sum(substitution == name for _, substitution, _ in labels) for name in FOCI_COLUMNS[6:12]]
        motif = sum(left == "T" and substitution in ("C>T", "C>G") and right in "AT"
                    for left, substitution, right in labels)
        assert [int(value) for value in row[6:12]] == types
        assert float(row[12]) == pytest.approx(motif / len(inside), abs=5e-4)
        assert float(row[5]) == pytest.approx((end - start) / (len(inside) - 1), abs=0.05)


def test_options_change_the_rule(cohort, tmp_path):
    variants = cohort[0]
    done = run_console("clusters", variants, "--reference", tmp_path / "reference", "--output",
                       tmp_path / "foci.tsv", "--min-mutations", "5", "--max-mean-distance", "1001")
    assert done.returncode == 0, done.stderr
    _, table = read_table(tmp_path / "foci.tsv")
    assert {(row[0].split("::")[0], int(row[2]), int(row[4])) for row in table if row[1] == "1"} == {
        ("P1", 100_000, 5), ("P1", 300_000, 6), ("P1", 500_000, 6), ("P1", 700_000, 20), ("P2", 300_000, 6)}


def test_sites_are_the_annotation_rows_and_give_its_foci(cohort, tmp_path, write_vcf):
    """The engine's lean rows (Sites) against the annotation on the same files, among them a sample
    whose chromosome 1 is also chr1, between the positions of 1, so that its rows are sorted again."""
    import io

    variants, genome, _, lines = cohort
    extra = [vcf_line(first="P3", chromosome=chromosome, position=position, reference=genome["1"][position - 1],
                      alternate="ACGT"[("ACGT".index(genome["1"][position - 1]) + 1) % 4])
             for chromosome, first in (("1", 300_000), ("chr1", 300_025)) for position in range(first, first + 500, 50)]
    files = [variants, write_vcf(extra[10:] + lines[:40] + extra[:10], name="more.tsv")]
    reference = str(tmp_path / "reference")
    annotation, sites = engine.annotate(files, reference), engine.sites(files, reference)
    assert (sites.keys, sites.chromosomes) == (annotation.keys, annotation.chromosomes)
    # By key, then chromosome file (one per chromosome code here), then position, then input order.
    assert np.lexsort((sites.numbers, sites.positions, sites.chromosome_codes, sites.key_codes)).tolist() == \
        list(range(len(sites)))
    back = np.argsort(sites.numbers)
    for ours, theirs, codes in [(sites.key_codes, annotation.key_codes, None),
                                (sites.chromosome_codes, annotation.chromosome_codes, None),
                                (sites.positions, annotation.positions, None),
                                (sites.label_codes, annotation.label_codes, (sites.labels, annotation.labels))]:
        if codes is None:
            assert ours[back].tolist() == theirs.tolist()
        else:
            assert [codes[0][code] for code in ours[back]] == [codes[1][code] for code in theirs]
    tables = []
    for rows in (annotation, sites):
        written = io.BytesIO()
        found = find_clusters(rows)
        found.write_tsv(written)
        tables.append((written.getvalue(), found.sorted_positions.tolist(), found.distances.tolist(),
                       found.types.tolist()))
    assert tables[0] == tables[1]
    assert b"P3::S1\t1\t300000\t300475\t20\t25.0\t" in tables[0][0]


def test_in_foci_marks_the_rows_of_the_foci(cohort, tmp_path):
    from mutcontextor_tools.clusters import find_clusters

    annotation = engine.annotate([cohort[0]], str(tmp_path / "reference"))
    inside = find_clusters(annotation).in_foci()
    keys = np.array([annotation.keys[code].split("::")[0] for code in annotation.key_codes])
    chromosomes = np.array([annotation.chromosomes[code].removeprefix("chr") for code in annotation.chromosome_codes])
    expected = np.zeros(len(annotation), dtype=bool)
    for sample, chromosome, first, size, gap in PLANTS:
        if (sample, chromosome, first, size) in EXPECTED:
            expected |= ((keys == sample) & (chromosomes == chromosome) & (annotation.positions >= first)
                         & (annotation.positions <= first + (size - 1) * gap))
    assert (inside == expected).all()


@pytest.mark.parametrize("extension", ["png", "pdf", "svg"])
def test_rainfall_plot_pages(tmp_path, make_reference, write_vcf, extension):
    pytest.importorskip("matplotlib")
    make_reference({"GRCh38": {"1": "ACGT" * 5000}})
    lines = [vcf_line(first=f"S{sample}", position=position, reference="ACGT"[(position - 1) % 4],
                      alternate="ACGT"[position % 4]) for sample in range(8) for position in range(1, 20_000, 997)]
    variants = write_vcf(lines, name="samples.tsv")
    done = run_console("clusters", variants, "--reference", tmp_path / "reference", "--output", tmp_path / "foci.tsv",
                       "--plot", tmp_path / f"rain.{extension}")
    assert done.returncode == 0, done.stderr
    # A PDF holds both pages; PNG and SVG are a file per page.
    names = [f"rain.{extension}"] + ([] if extension == "pdf" else [f"rain-2.{extension}"])
    shown = f" to {tmp_path / names[0]}" if extension == "pdf" else ": " + ", ".join(str(tmp_path / n) for n in names)
    assert f"wrote 2 plot pages{shown}" in done.stderr
    magic = {"png": b"\x89PNG", "pdf": b"%PDF", "svg": b"<?xml"}[extension]
    for name in names:
        assert (tmp_path / name).read_bytes().startswith(magic)
    if extension == "pdf":
        assert pdf_pages(tmp_path / names[0]) == 2


@pytest.mark.parametrize("option, value, message", [
    ("--min-mutations", "1", "invalid number of mutations '1': give at least 2"),
    ("--max-mean-distance", "-3", "invalid distance '-3': it cannot be negative"),
    ("--plot", "rain.gif", "the picture's format comes from its extension"),
])
def test_bad_options_are_one_line(cohort, tmp_path, option, value, message):
    done = run_console("clusters", cohort[0], "--reference", tmp_path / "reference", "--output",
                       tmp_path / "foci.tsv", option, value)
    assert done.returncode != 0 and message in done.stderr and len(done.stderr.splitlines()) == 1
    assert not (tmp_path / "foci.tsv").exists()

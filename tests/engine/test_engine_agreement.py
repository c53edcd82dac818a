"""The engine against parse_vcf_files on seeded random inputs: the same labels, row for row,
wherever the module succeeds and the engine's policies skip nothing; and the same result for
every thread count."""

import os
import random

import mutcontextor
import numpy as np
import pytest
from mutcontextor_tools import _engine, engine
from mutcontextor_tools.catalogue import count_classes

BUILDS = ("GRCh37", "GRCh38")
CHROMOSOMES = {"1": 900, "2": 400, "X": 60}


def random_reference(generator, root):
    """Chromosome files of both builds: bases, N and bytes that decode to nothing."""
    sequences = {}
    for build in BUILDS:
        (root / build).mkdir(parents=True)
        for name, length in CHROMOSOMES.items():
            data = bytes(generator.choice([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 23, 200])
                         for _ in range(length))
            (root / build / f"{name}.txt").write_bytes(data)
            sequences[(build, name)] = data
    return sequences


def random_lines(generator, sequences, count, half_width):
    """Lines of every kind: kept on both strands, at a chromosome's start, and each dropped kind."""
    letters = "ACGT"
    lines = ["#donor\tspecimen\tx\tbuild\ttype\tchromosome\tposition\tx\treference\talternate"]
    for index in range(count):
        build = generator.choice(BUILDS)
        chromosome = generator.choice(list(CHROMOSOMES))
        data = sequences[(build, chromosome)]
        # The module fails on a window past the end: keep every window inside.
        position = generator.randint(1, len(data) - half_width - 1)
        byte = data[position - 1]
        reference = "ACGT"[byte % 4] if byte < 16 else generator.choice(letters)
        if generator.random() < 0.1:
            reference = generator.choice(letters)  # disagrees now and then
        alternate = generator.choice([base for base in letters if base != reference])
        kind = generator.random()
        columns = [f"D{index % 7}", f"S{index % 3}", "x", build, generator.choice(("SNP", "SNV")), chromosome,
                   str(position), "x", reference, alternate]
        if kind < 0.03:
            columns = columns[:9]
        elif kind < 0.06:
            columns[3] = "hg19"
        elif kind < 0.09:
            columns[4] = "INS"
        elif kind < 0.12:
            columns[9] = generator.choice(("N", "a", "AC", "."))
        elif kind < 0.15:
            columns[9] = {"A": "T", "G": "C"}.get(reference, reference)  # equal on the pyrimidine strand
        elif kind < 0.18:
            columns[8] = reference.lower()
        elif kind < 0.20:
            columns[8] = reference + generator.choice(letters)
        elif kind < 0.25:
            columns[6] = str(generator.randint(1, max(1, half_width)))  # a short window at the start
        if generator.random() < 0.05:
            columns.append("extra")
        lines.append("\t".join(columns))
    return lines


# The last case puts over a thousand records in random order, with many on one position, on each
# chromosome: the scan then sorts them by buckets instead of one plain sort.
@pytest.mark.parametrize("seed, context, count", [(1, 0, 400), (2, 1, 400), (3, 3, 400), (4, 4, 400), (5, 5, 400),
                                                  (6, 9, 400), (7, 13, 400), (8, 21, 400), (9, 3, 3000)])
def test_labels_equal_the_modules(tmp_path, seed, context, count):
    generator = random.Random(seed)
    sequences = random_reference(generator, tmp_path / "ref")
    paths = []
    for number in range(3):
        lines = random_lines(generator, sequences, count, context // 2)
        path = tmp_path / f"variants{number}.tsv"
        ending = "\r\n" if number == 1 else "\n"
        path.write_text(ending.join(lines) + ending)
        paths.append(str(path))
    reference = str(tmp_path / "ref")

    rows = mutcontextor.parse_vcf_files(paths, reference, context)
    # Random lines disagree with the reference often: the run is kept whatever the share.
    annotations = [engine.annotate(paths, reference, context, threads=threads, progress=False, max_mismatch=1,
                                   keep_duplicates=True)
                   for threads in (1, 3)]
    first = annotations[0]
    for other in annotations[1:]:
        for name in engine.ANNOTATION_COLUMNS:
            assert (first.column(name) == other.column(name)).all(), name

    # The module's rows in order are the kept lines of each file; the engine's are a subset.
    kept_lines = []
    for index, path in enumerate(paths):
        kept_lines += [(index, number) for number, line in enumerate(open(path, newline="").read().splitlines(), 1)
                       if _module_keeps(line)]
    assert len(kept_lines) == len(rows)
    row_of = {where: row for row, where in enumerate(kept_lines)}
    picked = np.array([row_of[(int(source), int(line))] for source, line in zip(first.sources, first.lines)])
    assert len(picked) > 0.6 * len(rows)
    assert (first.column("context") == rows[picked, 1]).all()
    assert (first.column("sample") == rows[picked, 0]).all()
    summary = first.summary
    assert summary.kept == len(first)
    assert summary.kept + sum(summary.count(reason) for reason in engine.SCAN_SKIPS) == len(rows)
    assert summary.count("missing_chromosome") == summary.count("past_end") == 0

    if context // 2 <= 4:
        expected = count_classes(rows[picked], context)
        counted = engine.catalogue(paths, reference, context, threads=2, progress=False, max_mismatch=1,
                                   keep_duplicates=True)
        # The engine's keys are those of every line it read, in first-seen order.
        assert counted.keys == list(dict.fromkeys(first.keys))
        columns = [counted.keys.index(key) for key in expected.keys]
        by_label = dict(zip(counted.classes, counted.counts))
        for label, counts in zip(expected.classes, expected.counts):
            assert (by_label[label][columns] == counts).all(), label
        assert counted.counts.sum() == expected.counts.sum()
        assert counted.left_out == expected.left_out


def _module_keeps(line):
    columns = line.split("\t")
    if len(columns) < 10:
        return False
    build, kind, reference, alternate = columns[3], columns[4], columns[8], columns[9]
    if build not in BUILDS or kind not in ("SNP", "SNV") or alternate not in ("A", "C", "G", "T"):
        return False
    flipped = reference in ("A", "G")
    complement = {"A": "T", "C": "G", "G": "C", "T": "A"}
    normalised = reference.translate(str.maketrans("AG", "TC"))
    return normalised != (complement[alternate] if flipped else alternate)


@pytest.mark.parametrize("seed", [1, 2])
def test_plain_files_planned_from_a_given_size_read_as_files_the_engine_looks_at(tmp_path, seed):
    # A file's size taken when its head was read spares the engine a look at it: the result of
    # many small files, and of one over the 4 MiB of a range (cut in two), must be the same.
    generator = random.Random(seed)
    sequences = random_reference(generator, tmp_path / "ref")
    paths = []
    for number in range(40):
        path = tmp_path / f"small{number}.tsv"
        path.write_text("\n".join(random_lines(generator, sequences, generator.randint(0, 30), 1)) + "\n")
        paths.append(str(path))
    lines = random_lines(generator, sequences, 2000, 1)
    big = tmp_path / "big.tsv"
    big.write_text("\n".join(lines * (4_500_000 // len("\n".join(lines)) + 1)) + "\n")
    paths.append(str(big))
    assert big.stat().st_size > 4 << 20

    def counted(sized):
        sources = [{"path": path, "format": "text", **({"size": os.path.getsize(path)} if sized else {})}
                   for path in paths]
        return _engine.run(sources, str(tmp_path / "ref"), list(BUILDS), 3, "catalogue", 3, keep_duplicates=True)

    looked, given = counted(False), counted(True)
    assert looked["keys"] == given["keys"] and len(given["keys"]) > 10
    for name in ("counts", "reasons", "statistics"):
        assert (looked[name] == given[name]).all(), name
    assert given["counts"].sum() > 30_000  # every copy of the big file's lines counted

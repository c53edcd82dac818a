"""`mutcontextor strand-bias`: counts per strand, log2 ratios, binomial p-values and BH q-values, against
MutationalPatterns' strand_bias_test on a seeded matrix; the plot; bad tables in one line."""

import math

import numpy as np
import pytest

from helpers import run_console
from mutcontextor_tools.catalogue import SUBSTITUTIONS, mutation_classes
from peers import needs_mutational_patterns, run_r

CLASSES = mutation_classes(3)


def write_matrix(path, counts, samples, name=lambda state, label: f"{state}:{label}", states=("T", "U")):
    """A stranded catalogue of counts (96 x 2 x samples): each class's rows in `states` order."""
    lines = ["\t".join(["Type", *samples])]
    for row, label in enumerate(CLASSES):
        for strand, state in enumerate(states):
            lines.append("\t".join([name(state, label), *map(str, counts[row, strand].tolist())]))
    path.write_text("\n".join(lines) + "\n")


def read_bias(path):
    lines = path.read_text().splitlines()
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:]]


@pytest.fixture
def seeded(tmp_path):
    generator = np.random.default_rng(5)
    counts = generator.poisson(generator.uniform(0, 6, size=(96, 2, 4))).astype(np.int64)
    counts[CLASSES.index("A[C>T]A"):CLASSES.index("A[C>T]A") + 16, 0, 1] *= 4  # a strong bias in one sample
    counts[CLASSES.index("A[T>A]A"):CLASSES.index("A[T>A]A") + 16, :, 2] = 0  # no T>A at all in another
    return counts, ["S1", "S2", "S3", "S4"]


def test_counts_ratios_and_tests(tmp_path, seeded):
    from scipy.stats import binomtest

    counts, samples = seeded
    write_matrix(tmp_path / "m.tsv", counts, samples)
    done = run_console("strand-bias", tmp_path / "m.tsv", "--output", tmp_path / "bias.tsv")
    assert done.returncode == 0, done.stderr
    header, rows = read_bias(tmp_path / "bias.tsv")
    assert header == ["sample", "type", "T", "U", "log2_ratio", "p_value", "q_value", "significance"]
    assert [(row[0], row[1]) for row in rows] == [(sample, kind) for sample in samples for kind in SUBSTITUTIONS]
    p_values = []
    for row in rows:
        column, group = samples.index(row[0]), SUBSTITUTIONS.index(row[1])
        first, second = counts[16 * group:16 * (group + 1), :, column].sum(axis=0).tolist()
        assert (int(row[2]), int(row[3])) == (first, second)
        if first + second:
            p_values.append(binomtest(first, first + second).pvalue)
            assert float(row[5]) == pytest.approx(p_values[-1], rel=1e-5)
            assert row[4] == ("Inf" if second == 0 else "-Inf" if first == 0 else row[4])
            if first and second:
                assert float(row[4]) == pytest.approx(math.log2(first / second), rel=1e-5)
        else:
            p_values.append(1.0)
            assert (row[4], row[5]) == ("NA", "1")
    # Benjamini-Hochberg by its definition: the least of m p(k) / k over the ranks from each one up.
    order = np.argsort(p_values)
    ranked = np.array(p_values)[order] * len(p_values) / np.arange(1, len(p_values) + 1)
    expected = np.empty(len(p_values))
    expected[order] = np.minimum(np.minimum.accumulate(ranked[::-1])[::-1], 1)
    assert [float(row[6]) for row in rows] == pytest.approx(expected.tolist(), rel=1e-5)
    assert rows[SUBSTITUTIONS.index("C>T") + 6][7] == "***"


@needs_mutational_patterns
def test_agrees_with_mutational_patterns(tmp_path, seeded):
    counts, samples = seeded
    counts = counts[:, :, [0, 1, 3]]  # MutationalPatterns' test fails on a type with no mutations
    samples = ["S1", "S2", "S4"]
    write_matrix(tmp_path / "ours.tsv", counts, samples)
    write_matrix(tmp_path / "theirs.tsv", counts, samples, name=lambda state, label: label + "-" + {
        "T": "transcribed", "U": "untranscribed"}[state])
    done = run_console("strand-bias", tmp_path / "ours.tsv", "--output", tmp_path / "bias.tsv")
    assert done.returncode == 0, done.stderr
    found = run_r(r"""
m <- as.matrix(read.table("theirs.tsv", header = TRUE, row.names = 1, sep = "\t", check.names = FALSE))
occurrences <- strand_occurrences(m, by = colnames(m))
tested <- strand_bias_test(occurrences)
write.table(data.frame(tested$group, tested$type, tested$transcribed, tested$untranscribed, tested$p_poisson,
                       tested$fdr), sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
""", tmp_path)
    theirs = {(row[0], row[1]): (int(row[2]), int(row[3]), float(row[4]), float(row[5]))
              for row in (line.split("\t") for line in found.splitlines())}
    _, rows = read_bias(tmp_path / "bias.tsv")
    ours = {(row[0], row[1]): (int(row[2]), int(row[3]), float(row[5]), float(row[6])) for row in rows}
    assert ours.keys() == theirs.keys()
    for key, (first, second, p_value, q_value) in ours.items():
        assert (first, second) == theirs[key][:2]
        assert (p_value, q_value) == pytest.approx(theirs[key][2:], rel=1e-5)


def test_replication_rows_and_mutational_patterns_names(tmp_path, seeded):
    counts, samples = seeded
    write_matrix(tmp_path / "ours.tsv", counts, samples, states=("L", "R"))
    write_matrix(tmp_path / "theirs.tsv", counts, samples, states=("left", "right"),
                 name=lambda state, label: f"{label}-{state}")
    outputs = []
    for name in ("ours", "theirs"):
        done = run_console("strand-bias", tmp_path / f"{name}.tsv", "--output", tmp_path / f"{name}-bias.tsv")
        assert done.returncode == 0, done.stderr
        outputs.append((tmp_path / f"{name}-bias.tsv").read_text())
    assert outputs[0] == outputs[1] and outputs[0].startswith("sample\ttype\tL\tR\t")


@pytest.mark.parametrize("extension", ["png", "svg"])
def test_plot_pages(tmp_path, extension):
    pytest.importorskip("matplotlib")
    counts = np.random.default_rng(3).poisson(4, size=(96, 2, 7))
    write_matrix(tmp_path / "m.tsv", counts, [f"S{index}" for index in range(7)])
    done = run_console("strand-bias", tmp_path / "m.tsv", "--output", tmp_path / "bias.tsv", "--plot",
                       tmp_path / f"bias.{extension}")
    assert done.returncode == 0, done.stderr
    for name in (f"bias.{extension}", f"bias-2.{extension}"):
        assert (tmp_path / name).stat().st_size > 1000


@pytest.mark.parametrize("rows, message", [
    (["Type\tS1", "A[C>A]A\t3"], "class A[C>A]A has no strand"),
    (["Type\tS1", "X:A[C>A]A\t3"], "its rows' strands are X"),
    (["Type\tS1", "T:A[C>A]A\t3", "L:A[C>A]A\t3"], "its rows' strands are L, T"),
    (["Type\tS1", "T:A[C>A]A\t2.5"], "holds counts that are not whole numbers"),
])
def test_bad_tables_are_one_line(tmp_path, rows, message):
    (tmp_path / "m.tsv").write_text("\n".join(rows) + "\n")
    done = run_console("strand-bias", tmp_path / "m.tsv", "--output", tmp_path / "bias.tsv")
    assert done.returncode == 1 and message in done.stderr and len(done.stderr.splitlines()) == 1
    assert not (tmp_path / "bias.tsv").exists()

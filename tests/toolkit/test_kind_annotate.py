"""`mutcontextor annotate --kinds sbs,dbs,id`: doublets and indels get rows with their class and a
column "kind", classed as the catalogue classes them; without --kinds the table is as before."""

from __future__ import annotations

import collections
import random

import pytest

from helpers import run_console
from kind_cohorts import doublets, genome, indels
from mutcontextor_tools import engine, kinds
from mutcontextor_tools.inputs import InputOptions

HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
# 1-based:  1234567890123456789012345678901234567890
SEQUENCE = "ACGTTCCCCAGTACGATCGATGCATGCAAAAAAGTCAGTCAGGATCCATGACGTAGCT" * 2


def write_vcf(path, records):
    path.write_text(HEADER + "".join(f"1\t{p}\t.\t{r}\t{a}\t.\tPASS\t.\n" for p, r, a in records))
    return str(path)


@pytest.mark.parametrize("records, extra, rows", [
    # A 1-bp deletion in a run of four Cs, an insertion of a T beside TT, a 2-bp deletion.
    ([(5, "TC", "T")], [], [("5", "TC", "T", "1:Del:C:3", "ID")]),
    ([(4, "T", "TT")], [], [("4", "T", "TT", "1:Ins:T:2", "ID")]),
    ([(33, "AGT", "A")], [], [("33", "AGT", "A", "2:Del:R:0", "ID")]),
    # A doublet as one record, on the strand COSMIC names, and as its reverse complement.
    ([(16, "AT", "GC")], [], [("16", "AT", "GC", "AT>GC", "DBS")]),
    ([(10, "AG", "TT")], [], [("10", "AG", "TT", "CT>AA", "DBS")]),
    # Two adjacent substitutions: one row at the first base, both bases as REF and ALT ...
    ([(12, "T", "G"), (13, "A", "C")], [], [("12", "TA", "GC", "TA>GC", "DBS")]),
    # ... or two SBS when kept apart.
    ([(12, "T", "G"), (13, "A", "C")], ["--doublets", "separate"],
     [("12", "T", "G", "G[T>G]A", "SBS"), ("13", "A", "C", "G[T>G]A", "SBS")]),
    # Three adjacent substitutions and an MNV of three are neither: no rows.
    ([(12, "T", "G"), (13, "A", "C"), (14, "C", "A")], [], []),
    ([(12, "TAC", "GCA")], [], []),
    # An indel beside a substitution: each its own row, in input order.
    ([(2, "C", "A"), (5, "TC", "T")], [], [("2", "C", "A", "A[C>A]G", "SBS"), ("5", "TC", "T", "1:Del:C:3", "ID")]),
])
def test_rows_of_each_kind(tmp_path, make_reference, records, extra, rows):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    calls = write_vcf(tmp_path / "c.vcf", records)
    done = run_console("annotate", calls, "--reference", reference, "--build", "GRCh38", "--kinds", "sbs,dbs,id",
                       "--allow-empty", *extra)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "sample\tchromosome\tposition\treference\talternate\tcontext\tkind"
    assert [tuple(line.split("\t")[2:]) for line in lines[1:]] == rows


def test_adjacent_substitutions_of_two_samples_stay_apart(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    first = write_vcf(tmp_path / "a.vcf", [(12, "T", "G")])
    second = write_vcf(tmp_path / "b.vcf", [(13, "A", "C")])
    made = engine.annotate([first, second], reference, kinds=("sbs", "dbs"), options=InputOptions(build="GRCh38"))
    assert made.column("kind").tolist() == ["SBS", "SBS"]
    assert made.column("context").tolist() == ["G[T>G]A", "G[T>G]A"]


def test_without_kinds_the_table_is_as_before(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    calls = write_vcf(tmp_path / "c.vcf", [(2, "C", "A"), (5, "TC", "T"), (20, "A", "G"), (12, "T", "G")])
    plain = run_console("annotate", calls, "--reference", reference, "--build", "GRCh38")
    sbs = run_console("annotate", calls, "--reference", reference, "--build", "GRCh38", "--kinds", "sbs")
    assert plain.returncode == sbs.returncode == 0, plain.stderr + sbs.stderr
    assert "kind" not in plain.stdout.splitlines()[0]
    # SBS alone asked for: the same rows, each with the column "kind" added.
    assert [line + "\tSBS" for line in plain.stdout.splitlines()[1:]] == sbs.stdout.splitlines()[1:]
    assert sbs.stdout.splitlines()[0] == plain.stdout.splitlines()[0] + "\tkind"


def test_kinds_are_refused_on_a_cluster(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": SEQUENCE}})
    calls = write_vcf(tmp_path / "c.vcf", [(2, "C", "A")])
    done = run_console("annotate", calls, "--reference", reference, "--build", "GRCh38", "--kinds", "sbs,id",
                       "--workers", "2")
    assert done.returncode == 2 and "--kinds is read in one process only" in done.stderr


def seeded_calls(folder, sequences, seed):
    """Per sample, a file of indels, doublets, substitutions and adjacent pairs of substitutions,
    in position order."""
    rng = random.Random(seed)
    sequence = sequences["1"]
    paths = []
    for sample in ("S1", "S2"):
        records = [(v.position, v.reference, v.alternate)
                   for v in indels(seed, sequences, 150, (sample,)) + doublets(seed + 1, sequences, 40, (sample,))]
        for _ in range(300):
            at = rng.randint(2, len(sequence) - 3)
            records.append((at + 1, sequence[at], rng.choice("ACGT".replace(sequence[at], ""))))
        for _ in range(40):  # a doublet written as two records
            at = rng.randint(2, len(sequence) - 4)
            for offset in (0, 1):
                base = sequence[at + offset]
                records.append((at + 1 + offset, base, rng.choice("ACGT".replace(base, ""))))
        paths.append(write_vcf(folder / f"{sample}.vcf", sorted(records)))
        seed += 2
    return paths


@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize("doublets_choice", ["pair", "separate"])
def test_classes_of_the_rows_are_the_catalogues(tmp_path, make_reference, seed, doublets_choice):
    sequences = genome(seed, {"1": 20_000})
    reference = make_reference({"GRCh38": sequences})
    paths = seeded_calls(tmp_path, sequences, seed)
    options = InputOptions(build="GRCh38")
    asked = ("sbs", "dbs", "id")
    made = engine.annotate(paths, reference, kinds=asked, options=options, doublets=doublets_choice)
    counted = engine.catalogue(paths, reference, kinds=asked, options=options, doublets=doublets_choice)
    rows = collections.Counter(zip(made.column("kind").tolist(), made.column("context").tolist(),
                                   made.column("sample").tolist()))
    for kind, name in (("sbs", "SBS"), ("dbs", "DBS"), ("id", "ID")):
        catalogue = counted[kind]
        found = [[rows[(name, label, key)] for key in catalogue.keys] for label in catalogue.classes]
        assert found == catalogue.counts.tolist(), kind
        assert sum(count for (row_kind, _, _), count in rows.items() if row_kind == name) == catalogue.counts.sum()
    assert counted["dbs"].counts.sum() > 0 and counted["id"].counts.sum() > 0

"""The DBS and ID catalogues on a Dask cluster: the same counts as one process, file cut in many
tasks; adjacent substitutions paired in tasks of whole files, refused when a sample spans two."""

from __future__ import annotations

import random

import numpy as np
import pytest

from helpers import vcf_line
from kind_cohorts import doublets, genome, indels
from mutcontextor_tools import engine
from mutcontextor_tools.inputs import InputOptions, plan_inputs
from mutcontextor_tools.errors import ToolError

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.slow

HEADER = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local, \
            distributed.Client(local) as connected:
        yield connected


def test_the_cluster_counts_as_one_process(tmp_path, make_reference, client):
    from mutcontextor_tools import cluster

    sequences = genome(51, {"1": 30_000, "2": 10_000})
    reference = make_reference({"GRCh38": sequences})
    files = []
    for number in range(3):
        variants = indels(60 + number, sequences, 400, ("T1",), anywhere=True) + \
            doublets(70 + number, sequences, 100, ("T1",))
        variants.sort(key=lambda v: (v.chromosome, v.position))
        path = tmp_path / f"sample{number}.vcf"
        path.write_text(HEADER + "".join(f"{v.chromosome}\t{v.position}\t.\t{v.reference}\t{v.alternate}\t.\tPASS\t.\n"
                                         for v in variants))
        files.append(str(path))
    options = InputOptions(build="GRCh38")
    kinds = ("sbs", "dbs", "id")
    here = engine.catalogue(files, reference, kinds=kinds, doublets="separate", options=options)
    # Small tasks: each file is cut in several byte ranges.
    there = cluster.catalogue_kinds(client, files, reference, kinds, options=options, doublets="separate",
                                    bytes_per_task=2_000)
    for kind in kinds:
        assert there[kind].keys == here[kind].keys and there[kind].classes == here[kind].classes
        np.testing.assert_array_equal(there[kind].counts, here[kind].counts)
    assert here["id"].counts.sum() == 1200 and here["dbs"].counts.sum() == 300


def test_doublets_pair_on_the_cluster_as_in_one_process(tmp_path, make_reference, client):
    # Seeded: many small one-sample VCFs and a big one, doublets written as two records, runs of
    # three, lone substitutions; grouped whole files must pair as one process does.
    from mutcontextor_tools import cluster

    rng = random.Random(88)
    sequences = genome(52, {"1": 20_000, "2": 8_000})
    reference = make_reference({"GRCh38": sequences})
    files = []
    for number in range(40):
        records = []
        for doublet in doublets(200 + number, sequences, 400 if number == 17 else rng.choice([0, 2, 6]), ("x",)):
            records += [(doublet.chromosome, doublet.position + i, doublet.reference[i], doublet.alternate[i])
                        for i in range(2)]
        for _ in range(4_000 if number == 17 else rng.choice([1, 10, 30])):
            chromosome = rng.choice("12")
            at = rng.randint(1, len(sequences[chromosome]) - 3)
            run = 3 if rng.random() < 0.05 else 1
            records += [(chromosome, at + i, sequences[chromosome][at + i - 1],
                         rng.choice([b for b in "ACGT" if b != sequences[chromosome][at + i - 1]])) for i in range(run)]
        records.sort(key=lambda r: (r[0], r[1]))
        path = tmp_path / f"s{number:02}.vcf"
        path.write_text(HEADER.replace("INFO\n", f"INFO\tFORMAT\tT{number}\n") +
                        "".join(f"{c}\t{p}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t0/1\n" for c, p, r, a in records))
        files.append(str(path))
    options = InputOptions(build="GRCh38")
    kinds = ("sbs", "dbs", "id")
    here = engine.catalogue(files, reference, kinds=kinds, options=options)
    tasks = cluster.plan_tasks(plan_inputs(files, options), 3_000, whole=True)
    assert any(len(task.files) > 3 for task in tasks) and all(task.end is None for task in tasks)
    there = cluster.catalogue_kinds(client, files, reference, kinds, options=options, bytes_per_task=3_000)
    for kind in kinds:
        assert there[kind].keys == here[kind].keys
        np.testing.assert_array_equal(there[kind].counts, here[kind].counts)
    assert here["dbs"].counts.sum() > 400  # the big file's doublets paired, read whole by one task
    assert there["sbs"].summary.line() == here["sbs"].summary.line()
    # One sample in the rows of two text files read by two tasks: one process pairs its adjacent
    # substitutions across the files, a task cannot, so the run is refused.
    halves = []
    for number, at in enumerate((1_000, 1_001)):
        base = sequences["1"][at - 1]
        path = tmp_path / f"half{number}.tsv"
        path.write_text(vcf_line("P1", "S1", position=at, reference=base, alternate="A" if base != "A" else "C")
                        + "\n" + "".join(vcf_line("P9", "S9", position=p, reference=sequences["1"][p - 1],
                                                   alternate="G" if sequences["1"][p - 1] != "G" else "T") + "\n"
                                          for p in range(3_000, 3_000 + 200 * 7, 7)))
        halves.append(str(path))
    assert engine.catalogue(halves, reference, kinds=("dbs",), options=options)["dbs"].counts.sum() == 1
    with pytest.raises(ToolError, match="sample P1::S1 is in .*half0.tsv and .*half1.tsv"):
        cluster.catalogue_kinds(client, halves, reference, ("dbs",), options=options, bytes_per_task=3_000)


@pytest.mark.parametrize("keep_duplicates", [False, True], ids=["copies-dropped", "copies-kept"])
def test_copies_in_two_tasks_count_as_in_one_process(tmp_path, make_reference, client, keep_duplicates):
    # Seeded: a cohort given with copies of its calls (a MAF of some, a VCF under "chr" names),
    # files cut in small tasks so that copies fall in other tasks than their originals.
    from kind_cohorts import cohort_with_substitutions, write_variant_files
    from mutcontextor_tools import cluster

    generator = random.Random(12)
    sequences, variants = cohort_with_substitutions(12)
    reference = make_reference({"GRCh38": sequences})
    copies = generator.sample(variants, len(variants) // 2)
    files = write_variant_files(tmp_path, "given", [
        ("maf", None, variants, {}), ("maf", None, copies, {"1": "chr1"}),
        ("vcf", "T2", [v for v in copies if v.sample == "T2"], {"1": "chr1", "2": "chr2"})])
    kinds = ("sbs", "dbs", "id")
    options = dict(doublets="separate", keep_duplicates=keep_duplicates)

    here = engine.catalogue(files, reference, kinds=kinds, progress=False, **options)
    there = cluster.catalogue_kinds(client, files, reference, kinds, bytes_per_task=2_000, **options)
    assert len(cluster.plan_tasks(plan_inputs(files, InputOptions()), 2_000)) > 6
    for kind in kinds:
        assert there[kind].keys == here[kind].keys
        np.testing.assert_array_equal(there[kind].counts, here[kind].counts)
    for found in (here, there):
        total = sum(int(found[kind].counts.sum()) for kind in kinds)
        assert total == len(variants) + (len(copies) + sum(v.sample == "T2" for v in copies)) * keep_duplicates
    # The summaries too: reasons, and the statistics of the checks (the copies dropped are not checked).
    assert there["sbs"].summary.line() == here["sbs"].summary.line()
    np.testing.assert_array_equal(there["sbs"].summary.reasons, here["sbs"].summary.reasons)
    np.testing.assert_array_equal(there["sbs"].summary.statistics, here["sbs"].summary.statistics)
    # The SBS catalogue of the cluster drops the same copies.
    sbs_here = engine.catalogue(files, reference, progress=False, keep_duplicates=keep_duplicates)
    sbs_there = cluster.catalogue(client, files, reference, bytes_per_task=2_000, keep_duplicates=keep_duplicates)
    np.testing.assert_array_equal(sbs_there.counts, sbs_here.counts)
    np.testing.assert_array_equal(sbs_there.summary.statistics, sbs_here.summary.statistics)
    assert sbs_there.summary.line() == sbs_here.summary.line()

"""The DBS and ID catalogues on a Dask cluster: the same counts as one process, file cut in many
tasks; pairing of adjacent substitutions refused there."""

from __future__ import annotations

import numpy as np
import pytest

from kind_cohorts import doublets, genome, indels
from mutcontextor_tools import engine
from mutcontextor_tools.inputs import InputOptions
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
    with pytest.raises(ToolError, match="cannot be paired"):
        cluster.catalogue_kinds(client, files, reference, ("dbs",), options=options)

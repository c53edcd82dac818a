"""The 2,780-file PCAWG-shaped cohort of kinds_bench.py over a LocalCluster of 4 workers x 3 threads
against one process of 12 threads, SBS + DBS (--doublets separate) + ID: the time in the tasks and
in merging. Make the cohort first: python benchmarks/kinds_bench.py --cohort 2780 --records 30000000."""

import glob
import time
from pathlib import Path
from mutcontextor_tools import engine, cluster
from mutcontextor_tools.inputs import InputOptions, plan_inputs

DATA = Path(__file__).resolve().parent / "data"

def main():
    from distributed import Client, LocalCluster
    files = sorted(glob.glob(str(DATA / "vcf" / "cohort_2780_30000000" / "*.vcf.gz")))
    o = InputOptions(build="GRCh38"); ref = str(DATA / "ref"); kinds = ("sbs", "dbs", "id")
    s = time.perf_counter(); plan = plan_inputs(files, o); tasks = cluster.plan_tasks(plan)
    print(f"plan + tasks {time.perf_counter()-s:.2f} s, {len(tasks)} tasks", flush=True)
    timing = {}
    orig_results, orig_merge = cluster._results, cluster.merge_counts
    def results(*a, **k):
        s = time.perf_counter(); out = list(orig_results(*a, **k)); timing["tasks"] = time.perf_counter() - s; return iter(out)
    def merge(*a, **k):
        s = time.perf_counter(); out = orig_merge(*a, **k); timing["merge"] = timing.get("merge", 0) + time.perf_counter() - s; return out
    cluster._results, cluster.merge_counts = results, merge
    with LocalCluster(n_workers=4, threads_per_worker=3, processes=True, dashboard_address=":0") as lc, Client(lc) as client:
        for _ in range(2):
            timing.clear()
            s = time.perf_counter(); a = engine.catalogue(files, ref, options=o, progress=False, kinds=kinds, doublets="separate", threads=12); one = time.perf_counter() - s
            s = time.perf_counter(); b = cluster.catalogue_kinds(client, files, ref, kinds, options=o, doublets="separate"); many = time.perf_counter() - s
            assert all((a[k].counts == b[k].counts).all() for k in kinds)
            print(f"one process 12 threads {one:.2f} s; cluster 4x3 {many:.2f} s ({many/one:.2f}x); in tasks {timing['tasks']:.2f} s, merging counts {timing['merge']:.2f} s", flush=True)

if __name__ == "__main__":
    main()

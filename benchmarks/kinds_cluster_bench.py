"""The 2,780-file PCAWG-shaped cohort of kinds_bench.py over a LocalCluster of 4 workers x 3 threads
against one process of 12 threads, SBS + DBS (--doublets separate) + ID: the time in the tasks and
in merging, with small files grouped whole into tasks (now) and with one task per file (before),
alternated on one cluster; then SBS + DBS (--doublets pair, files read whole) + ID both ways;
medians of the rounds at the end.
Make the cohort first: python benchmarks/kinds_bench.py --cohort 2780 --records 30000000."""

import glob
import statistics
import sys
import time
from pathlib import Path
from mutcontextor_tools import engine, cluster
from mutcontextor_tools.inputs import InputOptions, plan_inputs

DATA = Path(__file__).resolve().parent / "data"


def per_file(plan, bytes_per_task=cluster.DEFAULT_BYTES_PER_TASK, whole=False):
    """The planning before grouping: one task per whole file, as many as ranges for a big one."""
    return [cluster.Task((file,), task.begin, task.end, 0) for task in grouped(plan, bytes_per_task, whole=whole)
            for file in task.files]


grouped = cluster.plan_tasks


def main():
    from distributed import Client, LocalCluster
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    files = sorted(glob.glob(str(DATA / "vcf" / "cohort_2780_30000000" / "*.vcf.gz")))
    o = InputOptions(build="GRCh38"); ref = str(DATA / "ref"); kinds = ("sbs", "dbs", "id")
    s = time.perf_counter(); plan = plan_inputs(files, o); tasks = grouped(plan)
    print(f"plan + tasks {time.perf_counter()-s:.2f} s, {len(tasks)} tasks grouped, {len(per_file(plan))} per file",
          flush=True)
    timing = {}
    orig_results, orig_merge = cluster._results, cluster.merge_counts
    def results(*a, **k):
        s = time.perf_counter(); out = list(orig_results(*a, **k)); timing["tasks"] = time.perf_counter() - s; return iter(out)
    def merge(*a, **k):
        s = time.perf_counter(); out = orig_merge(*a, **k); timing["merge"] = timing.get("merge", 0) + time.perf_counter() - s; return out
    cluster._results, cluster.merge_counts = results, merge
    figures = {"one": [], "per file": [], "grouped": [], "one, paired": [], "grouped, paired": []}
    with LocalCluster(n_workers=4, threads_per_worker=3, processes=True, dashboard_address=":0") as lc, Client(lc) as client:
        for _ in range(rounds):
            s = time.perf_counter(); a = engine.catalogue(files, ref, options=o, progress=False, kinds=kinds, doublets="separate", threads=12); one = time.perf_counter() - s
            figures["one"].append(one)
            for name, planner in (("per file", per_file), ("grouped", grouped)):
                timing.clear()
                cluster.plan_tasks = planner
                s = time.perf_counter(); b = cluster.catalogue_kinds(client, files, ref, kinds, options=o, doublets="separate"); many = time.perf_counter() - s
                figures[name].append(many)
                assert all(a[k].keys == b[k].keys and (a[k].counts == b[k].counts).all() for k in kinds)
                print(f"one process 12 threads {one:.2f} s; cluster 4x3 {name} {many:.2f} s ({many/one:.2f}x); "
                      f"in tasks {timing['tasks']:.2f} s, merging counts {timing['merge']:.2f} s", flush=True)
            cluster.plan_tasks = grouped
            s = time.perf_counter(); a = engine.catalogue(files, ref, options=o, progress=False, kinds=kinds, threads=12); one = time.perf_counter() - s
            s = time.perf_counter(); b = cluster.catalogue_kinds(client, files, ref, kinds, options=o); many = time.perf_counter() - s
            assert all(a[k].keys == b[k].keys and (a[k].counts == b[k].counts).all() for k in kinds)
            figures["one, paired"].append(one); figures["grouped, paired"].append(many)
            print(f"doublets paired: one process 12 threads {one:.2f} s; cluster 4x3 grouped {many:.2f} s "
                  f"({many/one:.2f}x)", flush=True)
    print("medians: " + ", ".join(f"{name} {statistics.median(values):.2f} s" for name, values in figures.items()))


if __name__ == "__main__":
    main()

"""The cohort API and commands on a local Dask cluster: byte-range tasks merged in input order give
what one process gives, a killed worker is survived, and the faults of a cluster end a run with
one line instead of a hang."""

import gzip
import os
import random
import re
import signal
import socket
import threading
import time

import distributed
import numpy as np
import pytest
from helpers import encode_bases, vcf_line
from mutcontextor_tools import _engine, cluster, engine
from mutcontextor_tools.cli import main
from mutcontextor_tools.inputs import InputOptions, plan_inputs
from mutcontextor_tools.errors import ToolError

pytestmark = pytest.mark.slow

BASES = "ACGT"
CHROMOSOME_LENGTH = 2_000


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local, \
            distributed.Client(local) as connected:
        yield connected


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """A reference of chromosomes 1 and 2 (with a run of N in 1), and variant files of the text
    layout, plain and gzip, and a VCF.

    Keys come back in later files (S1 in files 0, 2 and 5), so the first-seen key order of the
    merged catalogue is not that of any one task; file 3 keeps no line, file 4 is empty.
    """
    root = tmp_path_factory.mktemp("cohort")
    generator = random.Random(7)
    (root / "reference" / "GRCh38").mkdir(parents=True)
    sequences = {}
    for name in ("1", "2"):
        bases = [generator.choice(BASES) for _ in range(CHROMOSOME_LENGTH)]
        if name == "1":
            bases[500:520] = "N" * 20
        sequences[name] = "".join(bases)
        (root / "reference" / "GRCh38" / f"{name}.txt").write_bytes(encode_bases(sequences[name]))

    def variants(count):
        out = []
        for _ in range(count):
            chromosome = generator.choice("12")
            position = generator.randint(2, CHROMOSOME_LENGTH - 1)
            reference = sequences[chromosome][position - 1]
            if reference == "N":
                reference = "C"
            alternate = generator.choice([base for base in BASES if base != reference])
            out.append((chromosome, position, reference, alternate))
        return out

    def lines(sample, count):
        return [vcf_line(first=sample, second=f"T{sample}", chromosome=c, position=p, reference=r, alternate=a)
                for c, p, r, a in variants(count)]

    contents = [
        lines("S1", 400) + [vcf_line("S1", "TS1", chromosome="1", position=510, reference="C", alternate="T")],
        lines("S2", 250),
        lines("S3", 100) + lines("S1", 100),
        [vcf_line("S9", "TS9", build="hg19"), vcf_line("S9", "TS9", kind="INS")],
        [],
        lines("S4", 300) + lines("S1", 50),
    ]
    files = []
    for number, content in enumerate(contents):
        path = root / f"sample{number}.tsv"
        path.write_text("".join(line + "\n" for line in content))
        files.append(str(path))
    packed = root / "packed.tsv.gz"
    packed.write_bytes(gzip.compress("".join(line + "\n" for line in lines("S6", 200)).encode()))
    files.append(str(packed))
    vcf = root / "tumour.vcf"
    records = sorted(variants(300), key=lambda v: (v[0], v[1]))
    vcf.write_text("##fileformat=VCFv4.2\n##reference=GRCh38\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tPD7\n"
                   + "".join(f"{c}\t{p}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t0/1\n" for c, p, r, a in records))
    files.append(str(vcf))
    return files, str(root / "reference")


def written(annotation):
    import io

    out = io.BytesIO()
    annotation.write_tsv(out)
    return out.getvalue()


@pytest.mark.parametrize("bytes_per_task", [400, 5_000, 1 << 30], ids=["small", "medium", "whole-files"])
@pytest.mark.parametrize("context", [3, 5])
def test_cluster_runs_equal_one_process(client, cohort, bytes_per_task, context):
    files, reference = cohort
    local = engine.annotate(files, reference, context, progress=False)
    merged = cluster.annotate(client, files, reference, context, bytes_per_task=bytes_per_task)
    assert written(merged) == written(local)
    assert (merged.sources == local.sources).all() and (merged.lines == local.lines).all()
    assert merged.summary.line() == local.summary.line()
    assert (merged.summary.reasons == local.summary.reasons).all()
    assert merged.summary.first == local.summary.first

    counted = engine.catalogue(files, reference, context, progress=False)
    spread = cluster.catalogue(client, files, reference, context, bytes_per_task=bytes_per_task)
    assert spread.keys == counted.keys == ["S1::TS1", "S2::TS2", "S3::TS3", "S4::TS4", "S6::TS6", "PD7"]
    assert spread.counts.dtype == np.int64
    assert np.array_equal(spread.counts, counted.counts)
    assert (spread.left_out, spread.total) == (counted.left_out, counted.total)
    assert spread.summary.count("reference_mismatch") >= 1  # the substitution inside the run of N


@pytest.mark.parametrize("bytes_per_task", [500, 20_000])
def test_tasks_cover_each_file_in_order(cohort, bytes_per_task):
    files, _ = cohort
    plan = plan_inputs(files, InputOptions())
    tasks = cluster.plan_tasks(plan, bytes_per_task=bytes_per_task)
    order = [file for task in tasks for file in task.files]
    assert order == sorted(order) and set(order) == set(range(len(files)))
    for task in tasks:
        if len(task.files) > 1:  # whole small files, grouped up to the task size
            assert (task.begin, task.end) == (0, None) and task.size <= bytes_per_task
            assert task.size == sum(os.path.getsize(files[index]) for index in task.files)
    for index, path in enumerate(files):
        mine = [task for task in tasks if index in task.files]
        if path.endswith(".gz"):
            assert [(task.begin, task.end) for task in mine] == [(0, None)]
            continue
        if len(mine) == 1 and mine[0].end is None and mine[0].begin == 0:
            continue  # read whole
        assert mine[0].begin == 0 and sum(task.size for task in mine) == os.path.getsize(path)
        assert all(a.end == b.begin for a, b in zip(mine, mine[1:]))
    # A group closes before it would outgrow the task size.
    groups = [task for task in tasks if task.end is None and task.begin == 0]
    sizes = [os.path.getsize(path) for path in files]
    for a, b in zip(groups, groups[1:]):
        if b.files[0] == a.files[-1] + 1:
            assert a.size + sizes[b.files[0]] > bytes_per_task


def test_many_small_files_and_a_big_one_equal_one_process(client, tmp_path, make_reference):
    # Seeded: a hundred small files, some sharing samples, some empty, with a big file among them
    # that is cut into ranges; grouped whole files and ranges merged must give one process's result.
    generator = random.Random(2024)
    sequence = "".join(generator.choice(BASES) for _ in range(20_000))
    reference = make_reference({"GRCh38": {"1": sequence}})
    # Each position once: copies of a variant across tasks are merge.drop_duplicates's, tested apart.
    places = generator.sample(range(2, len(sequence)), 8_000)

    def line(sample):
        position = places.pop()
        base = sequence[position - 1]
        alternate = generator.choice([other for other in BASES if other != base])
        if generator.random() < 0.05:  # a mismatch, skipped and counted with its first line
            base = alternate
        return vcf_line(first=sample, second=f"T{sample}", position=position, reference=base,
                        alternate=alternate) + "\n"

    files = []
    for number in range(100):
        count = 2_000 if number == 57 else generator.choice([0, 1, 5, 20, 60])
        samples = [f"S{generator.randint(1, 30)}" for _ in range(2)]
        path = tmp_path / f"f{number:03}.tsv"
        path.write_text("".join(line(generator.choice(samples)) for _ in range(count)))
        files.append(str(path))
    tasks = cluster.plan_tasks(plan_inputs(files, InputOptions()), bytes_per_task=20_000)
    assert any(len(task.files) > 10 for task in tasks) and any(task.end is not None for task in tasks)
    local = engine.annotate(files, reference, progress=False)
    merged = cluster.annotate(client, files, reference, bytes_per_task=20_000)
    assert written(merged) == written(local)
    assert (merged.sources == local.sources).all() and (merged.lines == local.lines).all()
    assert (merged.summary.reasons == local.summary.reasons).all()
    assert (merged.summary.statistics == local.summary.statistics).all()
    assert merged.summary.first == local.summary.first
    counted = engine.catalogue(files, reference, progress=False)
    spread = cluster.catalogue(client, files, reference, bytes_per_task=20_000)
    assert spread.keys == counted.keys and np.array_equal(spread.counts, counted.counts)
    assert spread.summary.line() == counted.summary.line()


def test_a_worker_killed_mid_run_is_survived(cohort):
    files, reference = cohort
    expected = engine.catalogue(files, reference, progress=False)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as local, distributed.Client(local) as connected:
        pids = list(connected.run(os.getpid).values())
        killed = []

        def kill_once(_):
            if not killed:
                killed.append(pids[0])
                os.kill(pids[0], signal.SIGKILL)

        merged = cluster.catalogue(connected, files, reference, bytes_per_task=200, progress=kill_once)
    assert killed
    assert merged.keys == expected.keys and np.array_equal(merged.counts, expected.counts)


def test_a_long_task_keeps_its_worker_alive(tmp_path, make_reference):
    # The engine lets go of the interpreter lock while it works, so the worker answers its
    # heartbeats: a task much longer than the worker's time to live finishes.
    reference = make_reference({"GRCh38": {"1": "ACGT" * 50}})
    fifo = tmp_path / "slow.tsv"
    os.mkfifo(fifo)

    def writer():
        with open(fifo, "w") as pipe:
            for position in range(3, 9):
                base = "GTACGT"[position - 3]
                pipe.write(vcf_line(position=str(position), reference=base, alternate="C" if base == "A" else "A")
                           + "\n")
                pipe.flush()
                time.sleep(0.5)

    import dask

    with dask.config.set({"distributed.scheduler.worker-ttl": "1s"}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                     dashboard_address=":0") as local, distributed.Client(local) as connected:
        feeding = threading.Thread(target=writer)
        feeding.start()
        future = connected.submit(_engine.run, [{"path": str(fifo), "format": "text"}], reference, ["GRCh38"], 3,
                                  "check", 1, pure=False)
        raw = future.result(timeout=60)
        feeding.join()
    assert raw["reasons"][0][engine.REASONS.index("kept")] == 6


def test_a_worker_that_sees_another_reference_fails_the_run(client, cohort, tmp_path):
    from mutcontextor_tools.manifest import build_manifest, write_manifest

    files, reference = cohort
    copy = tmp_path / "reference"
    (copy / "GRCh38").mkdir(parents=True)
    for name in ("1", "2"):
        (copy / "GRCh38" / f"{name}.txt").write_bytes((open(os.path.join(reference, "GRCh38", f"{name}.txt"), "rb").read()))
    write_manifest(str(copy / "GRCh38"), build_manifest(str(copy / "GRCh38")))
    # The same size, another base: what a worker with a stale copy would read.
    target = copy / "GRCh38" / "2.txt"
    data = bytearray(target.read_bytes())
    data[100] = (data[100] + 1) % 4
    target.write_bytes(bytes(data))
    os.utime(target, ns=(0, 0))
    with pytest.raises(ToolError) as excinfo:
        cluster.catalogue(client, files[:1], str(copy))
    message = str(excinfo.value)
    assert message.startswith("worker tcp://") and message.endswith(
        f"{target}: its contents differ from the reference's manifest (checksum)")


def test_a_scheduler_that_never_answers_fails_within_the_timeout():
    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(8)
        address = f"tcp://127.0.0.1:{listening.getsockname()[1]}"
        started = time.monotonic()
        with pytest.raises(ToolError) as excinfo:
            with cluster.open_client(scheduler=address, timeout=2):
                pass
        assert time.monotonic() - started < 30
    assert str(excinfo.value).startswith(f"cannot connect to the scheduler at {address} within 2 s")


def test_a_cluster_whose_workers_are_all_gone_ends_the_run(cohort):
    files, reference = cohort
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as local, distributed.Client(local) as connected:
        local.scale(0)
        while connected.nthreads():
            time.sleep(0.1)
        with pytest.raises(ToolError) as excinfo:
            cluster.catalogue(connected, files, reference, no_workers_timeout=2)
    assert str(excinfo.value) == "the cluster has had no workers for 2 s: the run cannot go on"


def run_command(capfd, *arguments):
    status = main(list(arguments))
    out, err = capfd.readouterr()
    return status, out, err


@pytest.mark.parametrize("command, output", [("annotate", "rows.tsv"), ("catalogue", "matrix.tsv")])
def test_commands_on_a_scheduler_write_what_they_write_in_one_process(client, cohort, tmp_path, capfd,
                                                                       command, output):
    files, reference = cohort
    one, many = tmp_path / "one", tmp_path / "many"
    one.mkdir(), many.mkdir()
    local = run_command(capfd, command, *files, "--reference", reference, "--output", str(one / output))
    remote = run_command(capfd, command, *files, "--reference", reference, "--output", str(many / output),
                         "--scheduler", client.scheduler.address)
    assert remote == local
    assert (many / output).read_bytes() == (one / output).read_bytes()
    assert sorted(path.name for path in many.iterdir()) == [output]


def test_annotate_on_local_workers_writes_only_the_rows(cohort, capfd):
    files, reference = cohort
    local = run_command(capfd, "annotate", *files, "--reference", reference)
    remote = run_command(capfd, "annotate", *files, "--reference", reference, "--workers", "2")
    assert remote == local
    assert local[1].count("\n") == len(engine.annotate(files, reference, progress=False)) + 1


def test_command_error_on_a_scheduler_is_the_one_process_message(client, cohort, tmp_path, capfd):
    good, reference = cohort
    bad = tmp_path / "bad_position.tsv"
    bad.write_text(vcf_line("B1", "TB1", position="12x") + "\n")
    files = [good[0], str(bad), good[1]]
    arguments = ["catalogue", *files, "--reference", reference, "--output", str(tmp_path / "matrix.tsv")]
    local = run_command(capfd, *arguments)
    remote = run_command(capfd, *arguments, "--scheduler", client.scheduler.address)
    assert remote == local == (1, "", f"mutcontextor catalogue: {bad}: line 1: position '12x' is not a whole number "
                                      "from 1\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["bad_position.tsv"]


KILL_A_WORKER_UNDER_A_COMMAND = """
import os, signal, sys
from mutcontextor_tools import cluster
from mutcontextor_tools.cli import main
real_catalogue = cluster.catalogue
killed = []

def catalogue_losing_a_worker(client, *arguments, **keywords):
    pids = list(client.run(os.getpid).values())

    def kill_once(_):
        if not killed:
            killed.append(pids[0])
            os.kill(pids[0], signal.SIGKILL)

    return real_catalogue(client, *arguments, **{**keywords, "bytes_per_task": 200, "progress": kill_once})

cluster.catalogue = catalogue_losing_a_worker
status = main(sys.argv[1:])
assert killed
sys.exit(status)
"""


def test_a_worker_killed_under_a_command_leaves_only_its_summary_on_stderr(cohort, tmp_path, capfd):
    # In a process of its own, whose stderr (its loggers' too) is the test's to read.
    import subprocess
    import sys

    files, reference = cohort
    local = run_command(capfd, "catalogue", *files, "--reference", reference, "--output", str(tmp_path / "one.tsv"))
    done = subprocess.run([sys.executable, "-c", KILL_A_WORKER_UNDER_A_COMMAND, "catalogue", *files, "--reference",
                           reference, "--output", str(tmp_path / "many.tsv"), "--workers", "2"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout, done.stderr) == local
    assert local[2].count("\n") == 1
    assert (tmp_path / "many.tsv").read_bytes() == (tmp_path / "one.tsv").read_bytes()


LOG_AFTER_A_RUN = """
import logging, sys
from mutcontextor_tools.cli import main
status = main(sys.argv[1:])
names = [name for name in logging.root.manager.loggerDict
         if name.split(".", 1)[0] in ("distributed", "dask", "tornado", "bokeh")]
assert "distributed.client" in names
for name in names:
    logging.getLogger(name).warning("Couldn't gather 1 keys, rescheduling ('task-1',)")
    logging.getLogger(name).error("Worker stream died")
    logging.getLogger(name).critical("Closed comm <BatchedSend: closed> while trying to write")
sys.exit(status)
"""


def test_no_logger_of_dask_writes_to_stderr_after_a_command_on_workers(cohort, tmp_path):
    # What a lost worker, a slow heartbeat or a closing comm make Dask log, through every logger it
    # has made by the end of a run, in a process of its own (whose stderr is the test's to read).
    import subprocess
    import sys

    files, reference = cohort
    done = subprocess.run([sys.executable, "-c", LOG_AFTER_A_RUN, "catalogue", *files, "--reference", reference,
                           "--output", str(tmp_path / "matrix.tsv"), "--workers", "1"],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr.startswith("mutcontextor: kept ") and done.stderr.count("\n") == 1, done.stderr


ONE_WORKER_ELSEWHERE = """
import os, sys
from mutcontextor_tools import cluster
from mutcontextor_tools.cli import main
real_catalogue = cluster.catalogue

def catalogue_with_a_worker_elsewhere(client, *arguments, **keywords):
    # /proc/self/cwd is each process's own folder: this worker sees the other copy of the reference.
    first = sorted(client.scheduler_info()["workers"])[0]
    client.run(os.chdir, sys.argv[1], workers=[first])
    return real_catalogue(client, *arguments, **{**keywords, "bytes_per_task": 200})

cluster.catalogue = catalogue_with_a_worker_elsewhere
sys.exit(main(sys.argv[2:]))
"""


def test_a_chromosome_file_missing_on_one_worker_fails_the_run(cohort, tmp_path):
    # The manifest is the truth on every worker: a listed file that one worker lacks is an error
    # naming it and the worker, never variants skipped as "missing from the reference".
    import shutil
    import subprocess
    import sys

    files, reference = cohort
    shutil.copytree(reference, tmp_path / "ref")
    shutil.copytree(reference, tmp_path / "elsewhere" / "ref")
    cli_ok = main(["reference", "--manifest-only", str(tmp_path / "ref")]) == 0
    shutil.copy(tmp_path / "ref" / "GRCh38" / "manifest.json", tmp_path / "elsewhere" / "ref" / "GRCh38")
    os.remove(tmp_path / "elsewhere" / "ref" / "GRCh38" / "2.txt")
    done = subprocess.run([sys.executable, "-c", ONE_WORKER_ELSEWHERE, str(tmp_path / "elsewhere"), "catalogue",
                           *files, "--reference", "/proc/self/cwd/ref", "--output", str(tmp_path / "matrix.tsv"),
                           "--workers", "2"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert cli_ok and (done.returncode, done.stdout) == (1, ""), done.stderr
    assert re.fullmatch(r"mutcontextor catalogue: worker tcp://127\.0\.0\.1:[0-9]+: /proc/self/cwd/ref/GRCh38/2\.txt: "
                        r"listed in the reference's manifest, but not there \(the workers must see the files at the "
                        r"same paths as the client\)\n", done.stderr), done.stderr
    assert not (tmp_path / "matrix.tsv").exists()

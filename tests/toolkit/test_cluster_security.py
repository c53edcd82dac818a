"""A local Dask cluster exposes nothing: no dashboard unless asked for, every socket on the loopback
address, and its scratch space in a private folder of the run instead of a fixed path under /tmp
that any local user could have made first (a plain file there, or a symlink)."""

import os
import subprocess
import sys

import pytest
from helpers import CONSOLE, vcf_line

pytestmark = pytest.mark.slow

# Prints the address of every TCP socket this process listens on while a local cluster is open,
# then the HTTP status of the scheduler's page of workers (with their logs).
LISTENING = """
import os, sys, urllib.error, urllib.request
from mutcontextor_tools import cluster

def listening():
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = []
    for table, width in (("/proc/self/net/tcp", 8), ("/proc/self/net/tcp6", 32)):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    found.append(fields[1].split(":")[0])
    return sorted(set(found))

with cluster.open_client(1, dashboard=sys.argv[1] or None) as client:
    print(" ".join(listening()))
    port = client.scheduler_info()["services"]["dashboard"]
    try:
        print(urllib.request.urlopen(f"http://127.0.0.1:{port}/info/main/workers.html", timeout=30).status)
    except urllib.error.HTTPError as error:
        print(error.code)
"""

LOOPBACK = "0100007F"  # 127.0.0.1 as /proc/net/tcp writes it


@pytest.mark.parametrize("dashboard, served", [("", "404"), ("127.0.0.1:0", "200")], ids=["default", "asked-for"])
def test_the_local_cluster_listens_on_the_loopback_address_only(tmp_path, dashboard, served):
    done = subprocess.run([sys.executable, "-c", LISTENING, dashboard], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)

    assert done.returncode == 0, done.stderr
    addresses, status = done.stdout.splitlines()
    assert addresses.split() == [LOOPBACK]
    assert status == served


@pytest.fixture
def small_run(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": "ACGTACGTAC" * 20}})
    variants = tmp_path / "calls.tsv"
    variants.write_text(vcf_line(position="12", reference="C", alternate="T") + "\n")
    return str(variants), reference


@pytest.mark.parametrize("planted", ["nothing", "file", "symlink"])
def test_dask_scratch_space_is_private_and_removed(tmp_path, small_run, planted):
    variants, reference = small_run
    shared = tmp_path / "shared-tmp"  # the run's TMPDIR, as /tmp is everyone's
    shared.mkdir()
    victim = tmp_path / "victim"
    victim.mkdir()
    if planted == "file":
        (shared / "dask-scratch-space").write_text("another user's file\n")
    elif planted == "symlink":
        (shared / "dask-scratch-space").symlink_to(victim)
    before = sorted(os.listdir(shared))
    output = tmp_path / "matrix.tsv"

    done = subprocess.run([*CONSOLE, "catalogue", variants, "--reference", reference, "--output", str(output),
                           "--workers", "1"], capture_output=True, text=True, timeout=180,
                          env={**os.environ, "TMPDIR": str(shared)})

    assert (done.returncode, done.stderr.count("\n")) == (0, 1), done.stderr
    assert done.stderr.startswith("mutcontextor: kept 1 variant from 1 line of 1 file")
    assert output.exists()
    assert sorted(os.listdir(shared)) == before  # the run's private folder is gone, what was there stays
    assert os.listdir(victim) == []
    if planted == "file":
        assert (shared / "dask-scratch-space").read_text() == "another user's file\n"

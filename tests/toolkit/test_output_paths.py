"""Outputs: every path a command writes, plot pages included, is checked against the inputs and
the other outputs before the run; a replaced file keeps its mode; a symlink another user left in
a shared sticky folder is not followed for writing. Each case runs the command and checks the
exit status, the one line on standard error and the files left."""

import os
import stat

import pytest
from helpers import encode_bases, vcf_line
from mutcontextor_tools import cli

pytest.importorskip("matplotlib")


@pytest.fixture
def run(tmp_path):
    (tmp_path / "ref" / "GRCh38").mkdir(parents=True)
    (tmp_path / "ref" / "GRCh38" / "1.txt").write_bytes(encode_bases("ACGTACGTAC" * 20))
    (tmp_path / "calls.tsv").write_text(vcf_line(position="12", reference="C", alternate="T") + "\n")
    return tmp_path


def listing(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("case, arguments, message", [
    ("output-named-as-page-2", ["catalogue", "calls.tsv", "--output", "sp-2.png", "--plot", "sp.png"],
     "--output sp-2.png has the name of page 2 of --plot sp.png, which would replace it when there are that many "
     "keys: give another name"),
    ("input-named-as-page-2", ["catalogue", "sq-2.png", "--output", "m.tsv", "--plot", "sq.png"],
     "the input sq-2.png has the name of page 2 of --plot sq.png, which would replace it when there are that "
     "many keys: give another name"),
    ("output-named-as-page-14", ["catalogue", "calls.tsv", "--output", "./sp-14.pdf", "--plot", "sp.pdf"],
     "--output ./sp-14.pdf has the name of page 14 of --plot sp.pdf, which would replace it when there are that "
     "many keys: give another name"),
])
def test_a_plot_page_never_replaces_an_input_or_an_output(run, capfd, monkeypatch, case, arguments, message):
    monkeypatch.chdir(run)
    if "sq-2.png" in arguments:
        (run / "sq-2.png").write_bytes((run / "calls.tsv").read_bytes())
    before = listing(run)

    status = cli.main([*arguments, "--reference", "ref"])

    assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor catalogue: {message}\n"))
    assert listing(run) == before


def test_names_that_are_not_pages_are_written(run, capfd, monkeypatch):
    # sp-1.png, sp-2.svg and other-2.png are no page of --plot sp.png.
    monkeypatch.chdir(run)
    for output in ("sp-1.png", "sp-2.svg", "other-2.png"):
        assert cli.main(["catalogue", "calls.tsv", "--reference", "ref", "--output", output, "--plot", "sp.png"]) == 0
    capfd.readouterr()


@pytest.mark.parametrize("command", ["annotate", "catalogue"])
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604])
def test_a_replaced_output_keeps_its_mode(run, capfd, command, mode):
    output = run / "out.tsv"
    output.write_text("old\n")
    os.chmod(output, mode)

    assert cli.main([command, str(run / "calls.tsv"), "--reference", str(run / "ref"), "--output", str(output)]) == 0

    assert stat.S_IMODE(os.stat(output).st_mode) == mode
    assert output.read_text() != "old\n"
    assert capfd.readouterr().err.count("\n") == 1


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a symlink to another user needs root")
@pytest.mark.parametrize("owner, followed", [("other", False), ("self", True)])
def test_a_symlink_of_another_user_in_a_sticky_folder_is_not_followed(run, capfd, owner, followed):
    shared = run / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    victim = run / "victim.txt"
    victim.write_text("precious\n")
    link = shared / "out.tsv"
    link.symlink_to(victim)
    if owner == "other":
        os.lchown(link, 12345, 12345)

    status = cli.main(["annotate", str(run / "calls.tsv"), "--reference", str(run / "ref"), "--output", str(link)])

    err = capfd.readouterr().err
    if followed:
        assert status == 0 and victim.read_text().startswith("sample\t")
    else:
        assert (status, err) == (1, f"mutcontextor annotate: {link}: a symlink in the shared folder {shared} that "
                                    "belongs to another user; it is not followed for writing (give the file it "
                                    "points to, if that is meant)\n")
        assert victim.read_text() == "precious\n"
    assert listing(shared) == ["out.tsv"] and os.path.islink(link)


def test_the_leftover_of_a_killed_run_is_removed_by_the_next(run):
    # SIGKILL leaves the hidden temporary file of its output; the next run of the same output on
    # this machine removes it, and keeps one whose maker still runs.
    from helpers import CONSOLE
    from mutcontextor_tools import outputs
    import subprocess
    import sys

    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    dead = run / f".out.tsv.{outputs._OWNER}.{gone.pid}.0123456789ab.part"
    alive = run / f".out.tsv.{outputs._OWNER}.{os.getpid()}.0123456789ab.part"
    other = run / f".other.tsv.{outputs._OWNER}.{gone.pid}.0123456789ab.part"
    for leftover in (dead, alive, other):
        leftover.write_bytes(b"x" * 1000)

    done = subprocess.run([*CONSOLE, "annotate", "calls.tsv", "--reference", "ref", "--output", "out.tsv"], cwd=run,
                          capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    assert not dead.exists() and alive.exists() and other.exists()
    assert sorted(name for name in os.listdir(run) if name.endswith(".part")) == sorted([alive.name, other.name])

"""Files that change under a run: a variant file cut short or appended to, a chromosome file
rewritten in place with the same size (its modification time kept or not), or replaced, end the run with one line naming the file,
and no output is left; --strict refuses a bgzip file cut at a block boundary, as check --strict
does. The change is made while the engine runs (right after its reading, through a wrapper of
the engine's run), which is when the command itself cannot see it."""

import gzip
import os

import pytest
from helpers import bgzf_block, encode_bases, vcf_line
from mutcontextor_tools import _engine, cli, engine
from mutcontextor_tools.inputs import BGZF_EOF_BLOCK

SEQUENCE = "ACGTACGTAC" * 20


@pytest.fixture
def run(tmp_path):
    (tmp_path / "ref" / "GRCh38").mkdir(parents=True)
    (tmp_path / "ref" / "GRCh38" / "1.txt").write_bytes(encode_bases(SEQUENCE))
    assert cli.main(["reference", "--manifest-only", str(tmp_path / "ref")]) == 0
    lines = [vcf_line(position=str(position), reference=SEQUENCE[position - 1],
                      alternate="A" if SEQUENCE[position - 1] != "A" else "C") for position in range(2, 60)]
    (tmp_path / "calls.tsv").write_text("".join(line + "\n" for line in lines))
    return tmp_path


def truncate(run):
    path = run / "calls.tsv"
    os.truncate(path, os.path.getsize(path) // 2)


def append(run):
    with open(run / "calls.tsv", "a") as calls:
        calls.write(vcf_line(position="70", reference="A", alternate="C") + "\n")


def rewrite_chromosome(run):
    # The same size, other bases, written in place: only the time tells.
    path = run / "ref" / "GRCh38" / "1.txt"
    with open(path, "r+b") as chromosome:
        chromosome.write(encode_bases("T" * len(SEQUENCE)))


def rewrite_chromosome_keeping_its_time(run):
    # As `rsync --inplace --times` does: the same size, other bases, the old modification time.
    path = run / "ref" / "GRCh38" / "1.txt"
    stamp = os.stat(path)
    rewrite_chromosome(run)
    os.utime(path, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))


def replace_chromosome(run):
    path = run / "ref" / "GRCh38" / "1.txt"
    data = path.read_bytes()
    stamp = os.stat(path)
    copy = path.with_name("copy")
    copy.write_bytes(data)
    os.utime(copy, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))  # even the time as it was
    os.replace(copy, path)


CASES = {
    "variants-cut-short": (truncate, "{run}/calls.tsv: changed while the run read it (its size went from 1,732 to "
                                     "866 bytes)"),
    "variants-appended-to": (append, "{run}/calls.tsv: changed while the run read it (its size went from 1,732 to "
                                     "1,762 bytes)"),
    "chromosome-rewritten-in-place": (rewrite_chromosome, "{run}/ref/GRCh38/1.txt: changed while the run read it "
                                                          "(it was written to)"),
    "chromosome-rewritten-keeping-its-time": (rewrite_chromosome_keeping_its_time,
                                              "{run}/ref/GRCh38/1.txt: changed while the run read it (its status "
                                              "changed: written to with its time set back, or its mode or owner "
                                              "changed)"),
    "chromosome-replaced": (replace_chromosome, "{run}/ref/GRCh38/1.txt: changed while the run read it (it was "
                                                "replaced by another file)"),
}


@pytest.mark.parametrize("command", ["annotate", "catalogue"])
@pytest.mark.parametrize("case", CASES)
def test_a_file_changed_during_the_run_is_an_error(run, capfd, monkeypatch, command, case):
    change, message = CASES[case]
    real_run = _engine.run

    def run_then_change(*arguments, **keywords):
        result = real_run(*arguments, **keywords)
        change(run)
        return result

    monkeypatch.setattr(_engine, "run", run_then_change)
    before = sorted(os.listdir(run))

    status = cli.main([command, str(run / "calls.tsv"), "--reference", str(run / "ref"),
                       "--output", str(run / "out.tsv")])

    assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor {command}: {message.format(run=run)}: the results "
                                                "would mix two versions of it; run again on files that stay put\n"))
    assert sorted(os.listdir(run)) == before


@pytest.mark.parametrize("command", ["annotate", "catalogue"])
@pytest.mark.parametrize("case", ["variants-cut-short", "variants-appended-to"])
def test_a_variant_file_changed_between_its_head_and_the_engine_is_an_error(run, capfd, monkeypatch, command, case):
    # The engine plans a plain file from the size its head's read saw, without looking at it again.
    change, message = CASES[case]
    real_run = _engine.run

    def change_then_run(*arguments, **keywords):
        change(run)
        return real_run(*arguments, **keywords)

    monkeypatch.setattr(_engine, "run", change_then_run)
    before = sorted(os.listdir(run))

    status = cli.main([command, str(run / "calls.tsv"), "--reference", str(run / "ref"),
                       "--output", str(run / "out.tsv")])

    assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor {command}: {message.format(run=run)}: the results "
                                                "would mix two versions of it; run again on files that stay put\n"))
    assert sorted(os.listdir(run)) == before


def test_an_unchanged_run_passes_the_check(run, capfd):
    # The check must not fire on files that only were read (their access time may move).
    assert cli.main(["catalogue", str(run / "calls.tsv"), "--reference", str(run / "ref"), "--output",
                     str(run / "out.tsv")]) == 0
    assert capfd.readouterr().err.startswith("mutcontextor: kept 58 variants")


@pytest.mark.parametrize("command", ["annotate", "catalogue"])
def test_strict_refuses_a_bgzip_file_cut_at_a_block_boundary(run, capfd, command):
    data = (run / "calls.tsv").read_bytes()
    cut = run / "calls.tsv.gz"
    cut.write_bytes(bgzf_block(data[:1000]) + bgzf_block(data[1000:]))  # no end-of-file block
    assert not cut.read_bytes().endswith(BGZF_EOF_BLOCK)
    arguments = [str(cut), "--reference", str(run / "ref")]

    checked = cli.main(["check", *arguments, "--strict"])
    check_report = "".join(capfd.readouterr())
    status = cli.main([command, *arguments, "--output", str(run / "out.tsv"), "--strict"])

    assert checked == 1 and "does not end with bgzip's end-of-file block" in check_report
    assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor {command}: {cut} does not end with bgzip's "
                                                "end-of-file block: it may be cut short (an interrupted copy?) "
                                                "(--strict)\n"))
    assert not (run / "out.tsv").exists()
    # Without --strict the run goes on, with a warning in its summary.
    assert cli.main([command, *arguments, "--output", str(run / "out.tsv")]) == 0
    assert "warning:" in capfd.readouterr().err
    assert gzip.decompress(cut.read_bytes()) == data

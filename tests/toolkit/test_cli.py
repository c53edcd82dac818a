"""The `mutcontextor` command as users meet it: options, checks before any work, one-line failures."""

import argparse
import errno
import importlib.metadata
import os
import signal
import subprocess

import pytest

from helpers import CONSOLE, run_console, vcf_line
from mutcontextor_tools import check, cli
from mutcontextor_tools.errors import Terminated
from mutcontextor_tools.commands import common
from mutcontextor_tools.errors import Terminated, ToolError
from mutcontextor_tools.failures import internal_error_class

VARIANT_COMMANDS = ("annotate", "catalogue", "check")


# The header line of an annotation table, and the summary of a run over `inputs`' variants.tsv.
HEADER = "sample\tchromosome\tposition\treference\talternate\tcontext\n"
SUMMARY = "mutcontextor: kept 2 variants from 2 lines of 1 file\n"


@pytest.fixture
def inputs(tmp_path, write_vcf, make_reference, monkeypatch):
    """A working folder with reference/ (GRCh38 chromosome 1) and variants.tsv of two kept lines."""
    make_reference({"GRCh38": {"1": "ACGTACGTAC"}})
    write_vcf([vcf_line(position="2", reference="C", alternate="T"),
               vcf_line(first="P2", position="3", reference="G", alternate="A")], name="variants.tsv")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def parse(*arguments):
    return cli.make_parser(cli.commands()).parse_args(list(arguments))


def outcome(capfd, *arguments):
    status = cli.main(list(arguments))
    out, err = capfd.readouterr()
    return status, out, err


def test_version_is_the_installed_distributions():
    done = run_console("--version")

    assert (done.returncode, done.stdout, done.stderr) == (
        0, f"mutcontextor {importlib.metadata.version('mutcontextor')}\n", "")


@pytest.mark.parametrize("command", VARIANT_COMMANDS)
def test_reading_options_reach_the_namespace(command):
    extra = ["--output", "m.tsv"] if command == "catalogue" else []
    given = parse(command, "a.vcf", "b.maf", "--reference", "ref", *extra, "--input-format", "maf",
                  "--build", "hg19", "--all-filters", "--filter", "PASS", "--filter", "LowQual", "--sample", "T1",
                  "--samples", "T1,T2", "--key", "file", "--strict", "--allow-empty", "--allow-duplicates",
                  "--threads", "3", "--debug", "--context", "5")
    defaults = parse(command, "a.vcf", "--reference", "ref", *extra)

    chosen = {"variants": ["a.vcf", "b.maf"], "reference": "ref", "context": 5, "input_format": "maf",
              "build": "hg19", "all_filters": True, "filters": ["PASS", "LowQual"], "sample": "T1",
              "samples": ("T1", "T2"), "key": "file", "strict": True, "allow_empty": True, "allow_duplicates": True,
              "threads": 3, "debug": True}
    assert {name: getattr(given, name) for name in chosen} == chosen
    assert {name: getattr(defaults, name) for name in chosen} == {
        "variants": ["a.vcf"], "reference": "ref", "context": 3, "input_format": None, "build": None,
        "all_filters": False, "filters": [], "sample": None, "samples": (), "key": None, "strict": False,
        "allow_empty": False, "allow_duplicates": False, "threads": len(os.sched_getaffinity(0)), "debug": False}


def test_input_options_are_built_from_the_namespace():
    from mutcontextor_tools.inputs import InputOptions

    arguments = parse("annotate", "a.vcf", "--reference", "ref", "--input-format", "vcf", "--filter", "PASS",
                      "--samples", "A,B", "--key", "sample")

    assert common.input_options(arguments) == InputOptions(input_format="vcf", filters=("PASS",), samples=("A", "B"),
                                                        key="sample")


@pytest.mark.parametrize("arguments, message", [
    (["annotate", "v", "--reference", "r", "--context", "x"],
     "argument --context: invalid context 'x': give a whole number"),
    (["annotate", "v", "--reference", "r", "--context", "-1"],
     "argument --context: invalid context '-1': it cannot be negative"),
    (["check", "v", "--reference", "r", "--threads", "0"],
     "argument --threads: invalid number of threads '0': give at least 1"),
    (["catalogue", "v", "--reference", "r", "--output", "m", "--workers", "2.5"],
     "argument --workers: invalid number of workers '2.5': give a whole number"),
    (["annotate", "v", "--reference", "r", "--samples", "A,,B"],
     "argument --samples: invalid list of names 'A,,B': give names separated by commas"),
], ids=["context-not-a-number", "context-negative", "threads-zero", "workers-fraction", "empty-sample-name"])
def test_usage_errors_are_one_line_with_status_2(capfd, arguments, message):
    status, out, err = outcome(capfd, *arguments)

    command = arguments[0]
    assert (status, out, err) == (2, "", f"mutcontextor {command}: {message} (see mutcontextor {command} --help)\n")


@pytest.mark.parametrize("command", VARIANT_COMMANDS)
def test_help_of_a_variant_command_describes_the_input_formats(command):
    done = run_console(command, "--help")

    # argparse wraps the paragraph at spaces and after hyphens.
    text = "".join(done.stdout.split())
    assert done.returncode == 0
    for words in ("VCF 4.x", "MAF", "tab-separated text layout", "plain, gzip- or bgzip-compressed",
                  "detected from the content", "--input-format sets the format"):
        assert "".join(words.split()) in text


@pytest.mark.parametrize("command", ["fit", "opportunity"])
def test_commands_of_other_modules_are_registered(command):
    module = __import__(f"mutcontextor_tools.commands.{command}", fromlist=["main"])
    table = {entry.name: entry for entry in cli.commands()}

    assert table[command].main is module.main
    assert table[command].add_arguments is module.add_arguments
    assert command in run_console("--help").stdout.split()
    assert run_console(command, "--help").stdout.startswith(f"usage: mutcontextor {command} [-h] [--debug] ")


def test_other_commands_do_not_import_the_modules_of_fit_and_opportunity():
    done = subprocess.run([*CONSOLE[:1], "-c", "import sys; from mutcontextor_tools import cli; "
                           "cli.make_parser(cli.commands('annotate')); "
                           "print(sorted(name for name in sys.modules if name.endswith(('.fit', '.opportunity'))))"],
                          capture_output=True, text=True, check=False)

    assert (done.returncode, done.stdout) == (0, "[]\n")


@pytest.mark.parametrize("context, note, labels", [
    ("0", "--context 0 takes 0 bases on each side, as --context 1 does", ("[C>T]", "[C>T]")),
    ("2", "--context 2 takes 1 base on each side, as --context 3 does", ("A[C>T]G", "A[C>T]G")),
    # Position 2 has one base on its left: its flank is cut short at the chromosome's start.
    ("4", "--context 4 takes 2 bases on each side, as --context 5 does", ("A[C>T]GT", "TA[C>T]GT")),
    ("3", None, ("A[C>T]G", "A[C>T]G")),
], ids=["zero", "two", "four", "odd"])
def test_an_even_context_says_which_width_it_means(inputs, capfd, context, note, labels):
    status, out, err = outcome(capfd, "annotate", "variants.tsv", "--reference", "reference", "--context", context)

    assert (status, out) == (0, f"{HEADER}P1::S1\t1\t2\tC\tT\t{labels[0]}\nP2::S1\t1\t3\tG\tA\t{labels[1]}\n")
    assert err == (f"mutcontextor: {note}\n" if note else "") + SUMMARY


@pytest.mark.parametrize("command", VARIANT_COMMANDS)
@pytest.mark.parametrize("second", ["variants.tsv", "./variants.tsv", "link.tsv"], ids=["same-text", "other-path",
                                                                                      "symlink"])
def test_a_variant_file_given_twice_is_refused(inputs, capfd, command, second):
    os.symlink("variants.tsv", "link.tsv")
    extra = ["--output", "matrix.tsv"] if command == "catalogue" else []

    status, out, err = outcome(capfd, command, "variants.tsv", second, "--reference", "reference", *extra)

    shown = "variants.tsv" if second == "variants.tsv" else f"variants.tsv and {second}"
    assert (status, out) == (1, "")
    assert err == (f"mutcontextor {command}: {shown}: the same variant file is given twice (--allow-duplicates reads "
                   "it as often as it is given, its variants counted once; with --keep-duplicates as often as they "
                   "are read)\n")
    assert not os.path.exists("matrix.tsv")


def test_allow_duplicates_reads_a_file_as_often_as_given(inputs, capfd):
    once = outcome(capfd, "annotate", "variants.tsv", "--reference", "reference")
    twice = outcome(capfd, "annotate", "variants.tsv", "variants.tsv", "--reference", "reference",
                    "--allow-duplicates")

    kept_twice = outcome(capfd, "annotate", "variants.tsv", "variants.tsv", "--reference", "reference",
                         "--allow-duplicates", "--keep-duplicates")

    rows = once[1].removeprefix(HEADER)
    assert once == (0, HEADER + rows, SUMMARY)
    # Read twice, its variants count once: the second copies are duplicates.
    assert twice == (0, HEADER + rows, "mutcontextor: kept 2 variants from 4 lines of 2 files; 2 variants met more "
                                       "than once, counted once (the later copies in variants.tsv)\n")
    assert kept_twice == (0, HEADER + rows * 2, "mutcontextor: kept 4 variants from 4 lines of 2 files\n")


@pytest.mark.parametrize("options, status", [([], 1), (["--allow-empty"], 0)], ids=["refused", "allowed"])
@pytest.mark.parametrize("output", [None, "rows.tsv"], ids=["standard-output", "file"])
def test_annotate_with_nothing_kept(inputs, write_vcf, capfd, options, status, output):
    write_vcf(["#a header only", vcf_line(kind="INDEL")], name="none.tsv")
    where = ["--output", output] if output else []

    result = outcome(capfd, "annotate", "none.tsv", "--reference", "reference", *where, *options)

    summary = "kept 0 variants from 2 lines of 1 file; left out 1 (variant type not SNP)"
    if status == 0:
        assert result == (0, "" if output else HEADER, f"mutcontextor: {summary}\n")
    else:
        assert result == (1, "", f"mutcontextor annotate: no variant was kept from none.tsv ({summary}); "
                                 "'mutcontextor check' shows why (--allow-empty accepts an empty result)\n")
    assert os.path.exists("rows.tsv") == (output is not None and status == 0)
    if os.path.exists("rows.tsv"):
        assert (inputs / "rows.tsv").read_text() == HEADER


@pytest.mark.parametrize("count, note", [
    (1, "mutcontextor: wrote 1 chromosome (5 bases) to ref/GRCh38\n"),
    (2, "mutcontextor: wrote 2 chromosomes (10 bases) to ref/GRCh38\n"),
], ids=["one", "two"])
def test_reference_counts_in_words(tmp_path, monkeypatch, capfd, count, note):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "genome.fa").write_text("".join(f">c{number}\nACGTA\n" for number in range(count)))

    assert outcome(capfd, "reference", "genome.fa", "--build", "GRCh38", "--out", "ref") == (0, "", note)


@pytest.fixture
def failing_check(monkeypatch):
    """failing_check(error) makes the work of `check` raise `error`."""

    def fail_with(error):
        def run_check(paths, reference_dir, context, write, *, options=None, threads=None, strict=False,
                      max_mismatch=0.01, keep_duplicates=False):
            raise error

        monkeypatch.setattr(check, "run_check", run_check)

    return fail_with


@pytest.mark.parametrize("error, status, line", [
    (ToolError("variants.tsv: something is wrong"), 1, "variants.tsv: something is wrong"),
    (OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), "matrix.tsv"), 1, "matrix.tsv: No space left on device"),
    (OSError(errno.EACCES, os.strerror(errno.EACCES)), 1, "Permission denied"),
    (MemoryError(), 1, "out of memory"),
    (RuntimeError("the scheduler went away\nwhile sending"), 1, "RuntimeError: the scheduler went away while sending"),
    (KeyboardInterrupt(), 130, "interrupted"),
    (Terminated(signal.SIGTERM), 143, "terminated by SIGTERM"),
    (Terminated(signal.SIGHUP), 129, "terminated by SIGHUP"),
    ("internal", 1, "internal error: Failed to convert the position text to an integer: invalid digit found in string"),
], ids=["tool-error", "no-space", "permission", "memory", "other-exception", "interrupt", "sigterm", "sighup",
        "internal-error"])
def test_every_failure_is_one_line_without_a_traceback(inputs, failing_check, capfd, error, status, line):
    if error == "internal":
        error = internal_error_class()("Failed to convert the position text to an integer: invalid digit found "
                                       "in string")
    failing_check(error)

    assert outcome(capfd, "check", "variants.tsv", "--reference", "reference") == (
        status, "", f"mutcontextor check: {line}\n")


def test_debug_shows_the_traceback_then_the_line(inputs, failing_check, capfd):
    failing_check(RuntimeError("boom"))

    status, out, err = outcome(capfd, "check", "variants.tsv", "--reference", "reference", "--debug")

    assert (status, out) == (1, "")
    assert err.startswith("Traceback (most recent call last):\n")
    assert err.endswith("RuntimeError: boom\nmutcontextor check: RuntimeError: boom\n")


def test_system_exit_is_left_alone(inputs, failing_check):
    failing_check(SystemExit(7))

    with pytest.raises(SystemExit):
        cli.main(["check", "variants.tsv", "--reference", "reference"])


@pytest.mark.parametrize("arguments", [
    ["annotate", "variants.tsv", "--reference", "reference"],
    ["annotate", "variants.tsv", "--reference", "reference", "--output", "-"],
    ["check", "variants.tsv", "--reference", "reference"],
], ids=["annotate", "annotate-dash", "check"])
def test_closed_standard_output_is_one_line(inputs, arguments):
    done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *CONSOLE, *arguments], capture_output=True,
                          text=True, check=False)

    hint = ": give --output FILE" if arguments[0] == "annotate" else ""
    assert (done.returncode, done.stderr) == (1, f"mutcontextor {arguments[0]}: standard output is closed{hint}\n")


def test_closed_standard_output_does_not_stop_a_run_into_a_file(inputs):
    done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *CONSOLE, "annotate", "variants.tsv", "--reference",
                           "reference", "--output", "rows.tsv"], capture_output=True, text=True, check=False)

    assert (done.returncode, done.stderr) == (0, SUMMARY)
    assert (inputs / "rows.tsv").read_text() == f"{HEADER}P1::S1\t1\t2\tC\tT\tA[C>T]G\nP2::S1\t1\t3\tG\tA\tA[C>T]G\n"


@pytest.mark.parametrize("options, message", [
    (["--plot", "spectrum.jpg"], "--plot spectrum.jpg: the picture's format comes from its extension, which must be "
                                 "one of .png, .pdf, .svg ('.jpg' given)"),
    (["--plot", "spectrum"], "--plot spectrum: the picture's format comes from its extension, which must be one of "
                             ".png, .pdf, .svg (no extension given)"),
    (["--plot", "matrix.tsv"], "--plot matrix.tsv: the picture's format comes from its extension, which must be "
                               "one of .png, .pdf, .svg ('.tsv' given)"),
    (["--plot-scale", "percent"], "--plot-scale needs --plot FILE"),
], ids=["jpeg", "no-extension", "the-matrix", "scale-without-plot"])
def test_plot_options_are_refused_before_any_work(inputs, capfd, monkeypatch, options, message):
    def no_reading(*arguments, **options):
        raise AssertionError("the variant files were read")

    monkeypatch.setattr("mutcontextor_tools.engine.plan_inputs", no_reading)
    monkeypatch.setattr("mutcontextor_tools.engine.run_plan", no_reading)

    status, out, err = outcome(capfd, "catalogue", "variants.tsv", "--reference", "reference", "--output",
                               "matrix.tsv", *options)

    assert (status, out, err) == (1, "", f"mutcontextor catalogue: {message}\n")
    assert sorted(os.listdir(inputs)) == ["reference", "variants.tsv"]


@pytest.mark.parametrize("output, plot", [("same.png", "same.png"), ("same.png", "./same.png"),
                                          ("link.png", "same.png")], ids=["same-text", "other-path", "symlink"])
def test_output_and_plot_naming_one_file_are_refused(inputs, capfd, output, plot):
    pytest.importorskip("matplotlib")
    if output == "link.png":
        (inputs / "same.png").write_bytes(b"old")
        os.symlink("same.png", "link.png")

    status, out, err = outcome(capfd, "catalogue", "variants.tsv", "--reference", "reference", "--output", output,
                               "--plot", plot)

    assert (status, out) == (1, "")
    assert err == f"mutcontextor catalogue: --output and --plot name the same file, {plot}: give two names\n"


@pytest.mark.parametrize("arguments, message", [
    (["annotate", "variants.tsv", "--reference", "reference", "--output", "variants.tsv"],
     "--output variants.tsv would replace the input file variants.tsv: give another name"),
    (["catalogue", "variants.tsv", "--reference", "reference", "--output", "./variants.tsv"],
     "--output ./variants.tsv would replace the input file variants.tsv: give another name"),
    (["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--output", "catalogue.tsv"],
     "--output catalogue.tsv would replace the input file catalogue.tsv: give another name"),
    (["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--output", "e.tsv", "--summary", "signatures.tsv"],
     "--summary signatures.tsv would replace the input file signatures.tsv: give another name"),
    (["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--output", "e.tsv", "--summary", "e.tsv"],
     "--output and --summary name the same file, e.tsv: give two names"),
    (["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--output", "-", "--summary", "-"],
     "--output and --summary both write to standard output (-): give a file for one"),
    (["opportunity", "--reference", "reference", "--build", "GRCh38", "--regions", "regions.bed",
      "--output", "regions.bed"], "--output regions.bed would replace the input file regions.bed: give another name"),
], ids=["annotate", "catalogue", "fit-output", "fit-summary", "fit-two-outputs", "fit-two-streams", "opportunity"])
def test_an_output_that_names_an_input_is_refused(inputs, capfd, arguments, message):
    for name in ("catalogue.tsv", "signatures.tsv", "regions.bed"):
        (inputs / name).write_text(f"{name} as it was\n")
    before = {path.name: path.read_bytes() for path in inputs.iterdir() if path.is_file()}

    status, out, err = outcome(capfd, *arguments)

    assert (status, out) == (1, "")
    assert err == f"mutcontextor {arguments[0]}: {message}\n"
    assert {path.name: path.read_bytes() for path in inputs.iterdir() if path.is_file()} == before


@pytest.mark.slow
@pytest.mark.parametrize("command, output", [("catalogue", "matrix.tsv"), ("annotate", "rows.tsv")])
def test_a_cluster_run_prints_no_log_line(inputs, command, output):
    pytest.importorskip("distributed")

    local = run_console(command, "variants.tsv", "--reference", "reference", "--output", "local.tsv",
                        cwd=inputs)
    done = run_console(command, "variants.tsv", "--reference", "reference", "--output", output, "--workers", "1",
                       cwd=inputs)

    assert (local.returncode, local.stderr) == (0, SUMMARY)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", SUMMARY)
    assert (inputs / output).read_text() == (inputs / "local.tsv").read_text()


def test_quiet_dask_silences_its_loggers(monkeypatch):
    import logging

    import distributed  # noqa: F401  (which gives distributed.client a level of its own)

    monkeypatch.delenv("DASK_LOGGING__DISTRIBUTED", raising=False)
    for name in ["distributed", "dask", "tornado", "bokeh", *logging.root.manager.loggerDict]:
        monkeypatch.setattr(logging.getLogger(name), "level", logging.getLogger(name).level)

    common.quiet_dask(debug=False)
    # Above CRITICAL, which the scheduler uses for a closed comm at the end of a failed run.
    assert os.environ["DASK_LOGGING__DISTRIBUTED"] == str(logging.CRITICAL + 10)
    for name in ("distributed.worker", "distributed.client", "distributed.scheduler", "tornado.application"):
        assert logging.getLogger(name).getEffectiveLevel() > logging.CRITICAL, name
    common.quiet_dask(debug=True)
    assert logging.getLogger("distributed.worker").getEffectiveLevel() == logging.DEBUG
    assert logging.getLogger("distributed.client").getEffectiveLevel() == logging.DEBUG


def test_whole_number_is_the_one_integer_converter():
    convert = common.whole_number("number of widgets", 2)

    assert convert("12") == 12
    with pytest.raises(argparse.ArgumentTypeError, match="give at least 2"):
        convert("1")


def test_a_reader_gone_away_is_one_line(inputs):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        done = subprocess.run([*CONSOLE, "check", "variants.tsv", "--reference", "reference"], stdout=write_end,
                              stderr=subprocess.PIPE, text=True, timeout=120, check=False)
    finally:
        os.close(write_end)

    assert (done.returncode, done.stderr) == (1, "mutcontextor check: standard output: cannot write: Broken pipe\n")


def test_reference_manifest_only(tmp_path, monkeypatch, capfd):
    from mutcontextor_tools.manifest import MANIFEST_NAME

    monkeypatch.chdir(tmp_path)
    (tmp_path / "genome.fa").write_text(">1\nACGTA\n")
    assert outcome(capfd, "reference", "genome.fa", "--build", "GRCh38", "--out", "ref")[0] == 0
    (tmp_path / "ref" / "GRCh38" / MANIFEST_NAME).unlink()

    assert outcome(capfd, "reference", "--manifest-only", "ref") == (
        0, "", f"mutcontextor: wrote the manifest of 1 build folder: {os.path.join('ref', 'GRCh38')}\n")
    assert (tmp_path / "ref" / "GRCh38" / MANIFEST_NAME).is_file()
    assert outcome(capfd, "reference", "genome.fa", "--manifest-only", "ref") == (
        1, "", "mutcontextor reference: --manifest-only DIR takes no FASTA files, --build or --out\n")


@pytest.mark.parametrize("raised, status, line", [
    (Terminated(signal.SIGTERM), 143, "mutcontextor: terminated by SIGTERM"),
    (Terminated(signal.SIGHUP), 129, "mutcontextor: terminated by SIGHUP"),
    (KeyboardInterrupt(), 130, "mutcontextor: interrupted"),
], ids=["SIGTERM", "SIGHUP", "Ctrl-C"])
def test_a_signal_while_the_command_is_chosen_is_one_line(monkeypatch, capsys, raised, status, line):
    # As when the signal comes while a command's module is still being imported.
    def interrupted(*_):
        raise raised

    monkeypatch.setattr(cli, "make_parser", interrupted)
    assert cli.main(["annotate", "--help"]) == status
    assert capsys.readouterr().err.splitlines() == [line]

"""`mutcontextor annotate`: the module's rows as text, clean standard output, named failures."""

import ast
import importlib.util
import inspect
import os
import pathlib
import pty
import subprocess

import pytest

import mutcontextor
from helpers import CONSOLE, run_console, vcf_line
from mutcontextor_tools import cli

# 1-based positions:  1234567890
CHROMOSOME_1 = "ACGTACGTAC"


@pytest.fixture
def inputs(tmp_path, write_vcf, make_reference):
    """A reference with chromosome 1 and a variant file of three keys on both strands."""
    make_reference({"GRCh38": {"1": CHROMOSOME_1}})
    write_vcf([
        "#header\tline",
        vcf_line(first="P2", position="3", reference="G", alternate="A"),
        vcf_line(first="P1", position="2", reference="C", alternate="T"),
        vcf_line(first="P1", second="", position="6", reference="C", alternate="G"),
    ], name="variants.tsv")
    return tmp_path


EXPECTED_ROWS = "P2::S1\tA[C>T]G\nP1::S1\tA[C>T]G\nP1::\tA[C>G]G\n"


def test_rows_on_standard_output_through_the_console_entry(inputs):
    done = run_console("annotate", "variants.tsv", "--reference", "reference", cwd=inputs)

    assert (done.returncode, done.stdout, done.stderr) == (0, EXPECTED_ROWS, "")
    rows = mutcontextor.parse_vcf_files([str(inputs / "variants.tsv")], str(inputs / "reference"), 3)
    assert done.stdout == "".join(f"{key}\t{label}\n" for key, label in rows.tolist())


def test_progress_goes_to_a_terminal_on_standard_error_not_into_the_rows(inputs):
    controller, terminal = pty.openpty()
    try:
        done = subprocess.run([*CONSOLE, "annotate", "variants.tsv", "--reference", "reference"], cwd=inputs,
                              stdout=subprocess.PIPE, stderr=terminal, timeout=300, check=False)
        os.close(terminal)
        terminal = None
        shown = b""
        while True:
            try:
                piece = os.read(controller, 4096)
            except OSError:  # the terminal is closed once everything has been read
                break
            if not piece:
                break
            shown += piece
    finally:
        os.close(controller)
        if terminal is not None:
            os.close(terminal)

    assert done.returncode == 0
    assert done.stdout.decode() == EXPECTED_ROWS
    assert shown.replace(b"\r\n", b"\n") == b"\rProcessed: 100% (3/3)\n"


def test_output_file_and_context(inputs, capfd):
    output = inputs / "rows.tsv"

    status = cli.main(["annotate", str(inputs / "variants.tsv"), "--reference", str(inputs / "reference"),
                       "--context", "5", "--output", str(output)])

    assert status == 0
    assert capfd.readouterr() == ("", "")
    assert output.read_text() == "P2::S1\tTA[C>T]GT\nP1::S1\tA[C>T]GT\nP1::\tTA[C>G]GT\n"
    assert sorted(os.listdir(inputs)) == ["reference", "rows.tsv", "variants.tsv"]


@pytest.mark.parametrize("lines, chromosomes, message", [
    ([vcf_line(position="2"), vcf_line(position="abc")], {"1": CHROMOSOME_1},
     "{variants}: line 2: position 'abc' is not a whole number"),
    ([vcf_line(position="")], {"1": CHROMOSOME_1},
     "{variants}: line 1: position '' is not a whole number"),
    ([vcf_line(chromosome="chr1", position="2")], {"1": CHROMOSOME_1},
     "{reference}/GRCh38/chr1.txt: no sequence file for chromosome 'chr1' (1 variant in {variants}); the variants "
     "name chromosomes like 'chr1' but {reference}/GRCh38 has '1.txt': build the reference without --strip-chr, "
     "or remove the 'chr' prefix from the variant files"),
    ([vcf_line(chromosome="2", position="2")], {"1": CHROMOSOME_1},
     "{reference}/GRCh38/2.txt: no sequence file for chromosome '2' (1 variant in {variants})"),
    ([vcf_line(position="2"), vcf_line(position="10")], {"1": CHROMOSOME_1},
     "{variants}: line 2: position 10 on GRCh38 chromosome 1: its context runs past the end of "
     "{reference}/GRCh38/1.txt (10 bases)"),
    ([vcf_line(position="0")], {"1": CHROMOSOME_1}, "{variants}: line 1: position 0 (positions count from 1)"),
    ([vcf_line(position="2"), "caf\xe9"], {"1": CHROMOSOME_1}, None),
], ids=["position-not-a-number", "position-empty", "chr-prefix", "chromosome-missing", "past-the-end",
        "position-zero", "not-utf8"])
def test_module_failures_are_named(tmp_path, write_vcf, make_reference, capfd, lines, chromosomes, message):
    reference = make_reference({"GRCh38": chromosomes})
    if message is None:  # a line in Latin-1, not UTF-8
        variants = write_vcf("".join(line + "\n" for line in lines).encode("latin-1"))
        message = "{variants}: line 2 is not valid UTF-8"
    else:
        variants = write_vcf(lines)
    output = tmp_path / "rows.tsv"

    status = cli.main(["annotate", variants, "--reference", reference, "--output", str(output)])

    captured = capfd.readouterr()
    expected = f"mutcontextor annotate: {message.format(variants=variants, reference=reference)}\n"
    assert (status, captured.out, captured.err) == (1, "", expected)
    assert not output.exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".part")]


@pytest.mark.parametrize("arguments, message", [
    (["missing.tsv", "--reference", "reference"], "missing.tsv: No such file or directory"),
    (["reference", "--reference", "reference"], "reference: is a directory"),
    (["variants.tsv", "--reference", "nowhere"], "nowhere: no such reference directory"),
    (["variants.tsv", "--reference", "variants.tsv"], "variants.tsv: not a directory"),
    (["variants.tsv", "--reference", "reference", "--output", "no/such/rows.tsv"],
     "no/such/rows.tsv: cannot write: No such file or directory"),
    (["variants.tsv", "--reference", "reference", "--output", "reference"], "reference: is a directory"),
], ids=["missing-variants", "variants-directory", "missing-reference", "reference-not-a-directory",
        "output-directory-missing", "output-is-a-directory"])
def test_bad_arguments_give_one_line(inputs, monkeypatch, capfd, arguments, message):
    monkeypatch.chdir(inputs)

    assert cli.main(["annotate", *arguments]) == 1

    assert capfd.readouterr() == ("", f"mutcontextor annotate: {message}\n")


def test_missing_file_through_the_console_entry(inputs):
    done = run_console("annotate", "variants.tsv", "missing.tsv", "--reference", "reference", cwd=inputs)

    assert (done.returncode, done.stdout, done.stderr) == (1, "", "mutcontextor annotate: missing.tsv: "
                                                                  "No such file or directory\n")


def installed_stub():
    """The type stub installed beside the module."""
    spec = importlib.util.find_spec("mutcontextor")
    assert spec is not None and spec.origin is not None
    return pathlib.Path(spec.origin).with_name("mutcontextor.pyi")


def test_type_stub_matches_the_module():
    tree = ast.parse(installed_stub().read_text())
    names = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}

    assert names | set(functions) == {"__version__", "__all__", *mutcontextor.__all__}
    stub_parameters = [argument.arg for argument in functions["parse_vcf_files"].args.args]
    assert stub_parameters == list(inspect.signature(mutcontextor.parse_vcf_files).parameters)
    assert ast.unparse(functions["parse_vcf_files"].returns) == "numpy.typing.NDArray[numpy.object_]"

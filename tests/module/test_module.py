"""The module object: attributes, docstrings, re-import, sub-interpreters and the lazy NumPy load."""

import importlib
import importlib.metadata
import inspect
import json
import subprocess
import sys
import textwrap

import pytest

import mutcontextor
from helpers import vcf_line

FUNCTION_DOC = "\n".join([
    "Parses VCF files and generates a NumPy array containing the parsed data.",
    "",
    "# Arguments",
    "",
    "* `py` - A Python interpreter session.",
    "* `vcf_files` - A list of paths to VCF files.",
    "* `ref_genome_path` - A string indicating the reference genome.",
    "* `context` - An integer specifying the context size.",
    "",
    "# Returns",
    "",
    "A NumPy array containing the parsed data.",
    "",
    "# Errors",
    "",
    "Returns a Python error if there is an issue reading or parsing the VCF files.",
])


def run_python(script, *args):
    """Runs `script` in a fresh interpreter; returns the finished process (stdout and stderr as bytes)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                          capture_output=True, timeout=60, check=False)


def test_exported_attributes():
    assert mutcontextor.__version__ == importlib.metadata.version("mutcontextor")
    assert mutcontextor.__all__ == ["__version__", "parse_vcf_files"]
    assert mutcontextor.__name__ == "mutcontextor"
    public = {name for name in vars(mutcontextor) if not name.startswith("__")}
    assert public == {"parse_vcf_files"}


def test_module_docstring_has_one_sentence_then_the_exposes_paragraph():
    first, second = mutcontextor.__doc__.split("\n\n")
    assert second == "Exposes the `parse_vcf_files` function to Python."
    assert "\n" not in first
    assert "mutcontextor" in first
    # One sentence: a single full stop, at the end.
    assert first.endswith(".") and first.count(". ") == 0


def test_function_object():
    function = mutcontextor.parse_vcf_files
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == "parse_vcf_files"
    assert function.__qualname__ == "parse_vcf_files"
    assert function.__module__ == "mutcontextor"
    assert function.__self__ is mutcontextor
    assert function.__text_signature__ == "(vcf_files, ref_genome_path, context)"
    assert function.__doc__ == FUNCTION_DOC


def test_signature_has_three_required_positional_or_keyword_parameters():
    parameters = list(inspect.signature(mutcontextor.parse_vcf_files).parameters.values())
    assert [p.name for p in parameters] == ["vcf_files", "ref_genome_path", "context"]
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert {p.default for p in parameters} == {inspect.Parameter.empty}


def test_reimport_returns_the_same_object_with_its_attributes():
    original = sys.modules.pop("mutcontextor")
    original.marker_set_by_test = "kept"
    try:
        again = importlib.import_module("mutcontextor")
        assert again is original
        assert again.marker_set_by_test == "kept"
        assert again.__all__ == ["__version__", "parse_vcf_files"]
    finally:
        del original.marker_set_by_test
        sys.modules["mutcontextor"] = original


SUBINTERPRETER_SCRIPT = r"""
import json, os, sys, tempfile

def run_in_subinterpreter(code):
    try:
        import _testcapi
        return _testcapi.run_in_subinterp(code)
    except (ImportError, AttributeError):
        pass
    try:
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create(isolated=False)
    except (ImportError, TypeError, AttributeError):
        sys.exit(77)
    try:
        interpreters.run_string(interpreter, code)
    finally:
        interpreters.destroy(interpreter)

def import_in_main():
    try:
        import mutcontextor
        return "imported"
    except BaseException as error:
        return type(error).__name__ + ": " + str(error)

def import_in_subinterpreter():
    fd, path = tempfile.mkstemp()
    os.close(fd)
    run_in_subinterpreter(
        "try:\n"
        "    import mutcontextor\n"
        "    outcome = 'imported'\n"
        "except BaseException as error:\n"
        "    outcome = type(error).__name__ + ': ' + str(error)\n"
        f"with open({path!r}, 'w') as f:\n"
        "    f.write(outcome)\n")
    with open(path) as f:
        outcome = f.read()
    os.unlink(path)
    return outcome

if sys.argv[1] == "main first":
    outcomes = {"main": import_in_main(), "subinterpreter": import_in_subinterpreter()}
else:
    outcomes = {"subinterpreter": import_in_subinterpreter(), "main": import_in_main()}
print(json.dumps(outcomes))
"""


# From 3.13 on, CPython runs the initialiser of a single-phase module that a sub-interpreter imports
# in the main interpreter first, so the main interpreter owns the module either way.
SUBINTERPRETER_OWNS = sys.version_info < (3, 13)


@pytest.mark.parametrize("order, owner, refused", [
    ("main first", "main", "subinterpreter"),
    ("subinterpreter first", *(("subinterpreter", "main") if SUBINTERPRETER_OWNS else ("main", "subinterpreter"))),
], ids=["main-first", "subinterpreter-first"])
def test_only_the_first_interpreter_can_import(order, owner, refused):
    process = run_python(SUBINTERPRETER_SCRIPT, order)
    if process.returncode == 77:
        pytest.skip("this interpreter offers no way to run code in a sub-interpreter")
    assert process.returncode == 0, process.stderr.decode()
    outcomes = json.loads(process.stdout)
    assert outcomes[owner] == "imported"
    kind, _, message = outcomes[refused].partition(": ")
    assert kind == "ImportError"
    assert "sub-interpreters" in message


def test_import_and_failed_calls_do_not_load_numpy():
    process = run_python("""
        import sys
        import mutcontextor
        after_import = "numpy" in sys.modules
        for args in ([], "ref", "three"), (["missing.vcf"], "ref", 3):
            try:
                mutcontextor.parse_vcf_files(*args)
            except Exception:
                pass
        print(after_import, "numpy" in sys.modules)
    """)
    assert process.returncode == 0, process.stderr.decode()
    assert process.stdout == b"False False\n"


NUMPY_BLOCKED_SCRIPT = """
    import json, sys
    import mutcontextor
    vcf, reference, report = sys.argv[1:]
    sys.modules["numpy"] = None
    failures = []
    for _ in range(2):
        try:
            mutcontextor.parse_vcf_files([vcf], reference, 3)
        except BaseException as error:
            failures.append(error)
    del sys.modules["numpy"]
    rows = mutcontextor.parse_vcf_files([vcf], reference, 3).tolist()
    kind = type(failures[0])
    with open(report, "w") as f:
        json.dump({
            "count": len(failures),
            "same class": type(failures[1]) is kind,
            "name": kind.__name__,
            "module": kind.__module__,
            "bases": [base.__name__ for base in kind.__bases__],
            "is Exception": issubclass(kind, Exception),
            "exported": hasattr(mutcontextor, kind.__name__),
            "args": [list(error.args) for error in failures],
            "rows": rows,
        }, f)
"""


def test_call_without_numpy_fails_after_the_scan_and_recovers(tmp_path, write_vcf, make_reference):
    vcf = write_vcf([vcf_line()])
    reference = make_reference({"GRCh38": {"1": "ACGT" * 30}})
    report = tmp_path / "report.json"
    process = run_python(NUMPY_BLOCKED_SCRIPT, vcf, reference, str(report))
    assert process.returncode == 0, process.stderr.decode()
    # Each call, the two failing ones included, ran its scan and closed the progress line.
    assert process.stdout == b"\rProcessed: 100% (1/1)\n" * 3
    outcome = json.loads(report.read_text())
    assert outcome["count"] == 2
    assert outcome["same class"]
    assert (outcome["name"], outcome["module"], outcome["bases"]) == ("InternalError", "mutcontextor",
                                                                      ["BaseException"])
    assert not outcome["is Exception"]
    assert not outcome["exported"]
    prefix = "Failed to access NumPy array API capsule: "
    for args in outcome["args"]:
        assert len(args) == 1 and args[0].startswith(prefix)
    # Offsets 98, 99, 100 decode to GTA; G>A is reported as C>T on the other strand.
    assert outcome["rows"] == [["P1::S1", "T[C>T]C"]]
    reports = process.stderr.decode().splitlines()
    assert len(reports) == 2
    assert all(line.startswith("mutcontextor: internal error: " + prefix) for line in reports)

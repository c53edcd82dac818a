"""failures.py: its lists of the extension's messages agree with the C++ sources and with what the
module raises, each failure has its stage, and no other toolkit module spells a message out."""

import pathlib
import re

import pytest

import mutcontextor
from helpers import vcf_line
from mutcontextor_tools import _engine, failures
from mutcontextor_tools.failures import Stage

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ROOT / "src"
PYTHON = ROOT / "python"

needs_sources = pytest.mark.skipif(not (SOURCES / "core" / "errors.hpp").is_file(),
                                   reason="the C++ sources are not here")

STRING = r'"((?:[^"\\]|\\.)*)"'


def module_sources():
    """module.cpp and every source it includes, directly or not, with the .cpp beside each header."""
    pending, found = [SOURCES / "module" / "module.cpp"], []
    while pending:
        path = pending.pop()
        if path in found or not path.is_file():
            continue
        found.append(path)
        for name in re.findall(r'#include "([^"]+)"', path.read_text()):
            header = SOURCES / name
            pending += [header, header.with_suffix(".cpp")]
    return found


def internal_error_literals():
    """(prefixes, whole messages) of the internal errors the module's sources raise."""
    prefixes, messages = set(), set()
    for path in module_sources():
        text = path.read_text()
        for literal in re.findall(r"InternalError\(\s*(?:std::string\(\s*)?" + STRING, text) + \
                re.findall(r"raise_internal(?:_error)?\(\s*(?:std::string_view\(\s*)?" + STRING, text):
            if literal.endswith(": "):
                prefixes.add(literal[:-2])
            else:
                messages.add(literal)
    return prefixes, messages


def test_stage_failure_messages_are_those_the_core_writes():
    # The engine exports the core's own list, which the module's stages raise.
    assert len(_engine.STAGE_MESSAGES) == 5
    assert sorted(_engine.STAGE_MESSAGES) == sorted(failures.STAGE_FAILURES)


@needs_sources
def test_internal_error_texts_are_those_of_the_sources():
    prefixes, messages = internal_error_literals()

    assert failures.POSITION_NOT_A_NUMBER in prefixes  # the parsing found the throws at all
    assert prefixes == set(failures.INTERNAL_ERROR_PREFIXES)
    assert messages == set(failures.INTERNAL_ERROR_MESSAGES)


def extension_texts():
    return [*failures.STAGE_FAILURES, *failures.INTERNAL_ERROR_PREFIXES, *failures.INTERNAL_ERROR_MESSAGES]


@pytest.mark.parametrize("text", extension_texts())
def test_no_other_python_file_spells_a_message_out(text):
    files = [*PYTHON.rglob("*.py"), *PYTHON.rglob("*.pyi")]
    holders = sorted(str(path.relative_to(PYTHON)) for path in files if text in path.read_text())

    assert holders == ["mutcontextor_tools/failures.py"]


@pytest.fixture
def reference(make_reference):
    return make_reference({"GRCh38": {"1": "ACGT" * 30}})


def raised(write_vcf, reference, lines, capfd):
    """The exception parse_vcf_files raises for one variant file of `lines`."""
    with pytest.raises(BaseException) as excinfo:
        mutcontextor.parse_vcf_files([write_vcf(lines)], reference, 3)
    capfd.readouterr()  # the progress line and the module's report of an internal error
    return excinfo.value


@pytest.mark.parametrize("lines, message, stage", [
    (b"#\xff\n", failures.VCF_READ, Stage.READING),
    ([vcf_line(chromosome="2")], failures.BYTES_OPEN, Stage.ANNOTATING),
    ([vcf_line(position="0")], failures.BYTES_SEEK, Stage.ANNOTATING),
    ([vcf_line(position="200")], failures.BYTES_READ, Stage.ANNOTATING),
], ids=["vcf-read", "bytes-open", "bytes-seek", "bytes-read"])
def test_each_stage_failure_of_the_module_is_known_with_its_stage(write_vcf, reference, capfd, lines, message,
                                                                 stage):
    error = raised(write_vcf, reference, lines, capfd)

    assert type(error) is OSError and str(error) == message
    assert failures.stage_of(error) is stage
    assert not failures.is_internal_error(error)


def test_a_missing_variant_file_fails_while_reading(tmp_path, reference):
    with pytest.raises(OSError) as excinfo:
        mutcontextor.parse_vcf_files([str(tmp_path / "missing.tsv")], reference, 3)

    assert str(excinfo.value) == failures.VCF_OPEN
    assert failures.stage_of(excinfo.value) is Stage.READING


def test_the_internal_error_class_is_the_one_the_module_raises(write_vcf, reference, capfd):
    error = raised(write_vcf, reference, [vcf_line(position="12x")], capfd)

    assert failures.is_internal_error(error)
    assert type(error) is failures.internal_error_class()
    assert not issubclass(failures.internal_error_class(), Exception)
    assert failures.internal_error_message(error).startswith(failures.POSITION_NOT_A_NUMBER + ": ")
    assert failures.stage_of(error) is Stage.READING


@pytest.mark.parametrize("message, stage", [
    (failures.POSITION_NOT_A_NUMBER + ": invalid digit found in string", Stage.READING),
    (failures.PROGRESS_NOT_WRITTEN + ": No space left on device", Stage.ANNOTATING),
    (failures.NUMPY_NOT_AVAILABLE + ": ImportError: no numpy", Stage.CONVERTING),
    (failures.RESULT_NOT_RESHAPED + ": MemoryError", Stage.CONVERTING),
    (failures.UNKNOWN_EXCEPTION, Stage.READING),
], ids=["position", "progress", "numpy", "reshape", "unknown"])
def test_internal_error_stages(message, stage):
    error = failures.internal_error_class()(message)

    assert failures.stage_of(error) is stage
    assert failures.internal_error_stage(message) is stage


@pytest.mark.parametrize("error", [TypeError("'bytes' object cannot be converted to 'PyString'"),
                                   FileNotFoundError(2, "No such file"), KeyboardInterrupt()],
                         ids=["type-error", "os-error-subclass", "interrupt"])
def test_errors_not_raised_by_the_module_are_not_explained(tmp_path, error):
    assert failures.explain_failure(error, [], str(tmp_path), 3) is None


def test_an_unexplained_failure_still_names_the_inputs(write_vcf, reference):
    variants = write_vcf([vcf_line()])
    explained = failures.explain_failure(OSError(failures.BYTES_OPEN), [variants], reference, 3)

    assert str(explained) == (f"annotating {variants} with the reference {reference} failed: "
                              f"{failures.BYTES_OPEN}")

"""Binding and conversion of the three arguments of parse_vcf_files, and the exact errors they raise."""

import pathlib
import sys

import numpy
import pytest

import mutcontextor
from helpers import vcf_line

parse_vcf_files = mutcontextor.parse_vcf_files

# Offsets 98, 99 and 100 of "ACGT" * 30 decode to GTA, so the default G>A line at position 100 is
# reported as C>T on the other strand: T[C>T]C with context 2 or 3, [C>T] with context 0 or 1.
REFERENCE = {"GRCh38": {"1": "ACGT" * 30}}


@pytest.fixture
def inputs(write_vcf, make_reference):
    """A readable one-line variant file and a reference that covers it."""
    return write_vcf([vcf_line()]), make_reference(REFERENCE)


def parse_vcf_files_with_placeholders(vcf, reference, *args, **kwargs):
    """Calls parse_vcf_files with "VCF" and "REF" in args and keyword values replaced by real inputs."""
    real = {"VCF": [vcf], "REF": reference}
    args = [real.get(a, a) if isinstance(a, str) else a for a in args]
    kwargs = {k: real.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    return parse_vcf_files(*args, **kwargs)


MISSING_3 = "parse_vcf_files() missing 3 required positional arguments: 'vcf_files', 'ref_genome_path', and 'context'"


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, MISSING_3),
    (("VCF",), {}, "parse_vcf_files() missing 2 required positional arguments: 'ref_genome_path' and 'context'"),
    (("VCF", "REF"), {}, "parse_vcf_files() missing 1 required positional argument: 'context'"),
    ((), {"context": 3},
     "parse_vcf_files() missing 2 required positional arguments: 'vcf_files' and 'ref_genome_path'"),
    ((), {"ref_genome_path": "REF"},
     "parse_vcf_files() missing 2 required positional arguments: 'vcf_files' and 'context'"),
    (("VCF",), {"context": 3}, "parse_vcf_files() missing 1 required positional argument: 'ref_genome_path'"),
    ((), {"ref_genome_path": "REF", "context": 3},
     "parse_vcf_files() missing 1 required positional argument: 'vcf_files'"),
    (("VCF", "REF", 3, 4), {}, "parse_vcf_files() takes 3 positional arguments but 4 were given"),
    (("VCF", "REF", 3, 4), {"context": 3}, "parse_vcf_files() takes 3 positional arguments but 4 were given"),
    (("VCF", "REF", 3, 4, 5), {"ctx": 3}, "parse_vcf_files() takes 3 positional arguments but 5 were given"),
    (("VCF", "REF", 3), {"context": 3}, "parse_vcf_files() got multiple values for argument 'context'"),
    (("VCF",), {"vcf_files": "VCF", "ref_genome_path": "REF", "context": 3},
     "parse_vcf_files() got multiple values for argument 'vcf_files'"),
    (("VCF", "REF"), {"ctx": 3}, "parse_vcf_files() got an unexpected keyword argument 'ctx'"),
    ((), {"ctx": 3}, "parse_vcf_files() got an unexpected keyword argument 'ctx'"),
    (("VCF",), {"ctx": 3, "vcf_files": "VCF"}, "parse_vcf_files() got an unexpected keyword argument 'ctx'"),
    (("VCF",), {"vcf_files": "VCF", "ctx": 3}, "parse_vcf_files() got multiple values for argument 'vcf_files'"),
    (("VCF", "REF"), {"Context": 3}, "parse_vcf_files() got an unexpected keyword argument 'Context'"),
    (("VCF", "REF"), {"not a name": 3}, "parse_vcf_files() got an unexpected keyword argument 'not a name'"),
], ids=[
    "no-arguments", "one-positional", "two-positional", "context-keyword-only", "ref-keyword-only",
    "ref-missing-between", "vcf-files-missing", "four-positional", "four-positional-and-keyword",
    "five-positional-and-unknown-keyword", "context-twice", "vcf-files-twice", "unknown-keyword",
    "unknown-keyword-before-missing", "unknown-keyword-first-decides", "repeated-keyword-first-decides",
    "keyword-case-differs", "keyword-not-an-identifier",
])
def test_binding_errors(inputs, capfd, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        parse_vcf_files_with_placeholders(*inputs, *args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert str(excinfo.value) == message
    assert capfd.readouterr().out == ""


class StrSubclass(str):
    pass


class ListSubclass(list):
    pass


@pytest.mark.parametrize("args, kwargs", [
    (("VCF", "REF", 3), {}),
    ((), {"vcf_files": "VCF", "ref_genome_path": "REF", "context": 3}),
    ((), {"context": 3, "ref_genome_path": "REF", "vcf_files": "VCF"}),
    (("VCF",), {"context": 3, "ref_genome_path": "REF"}),
    (("VCF", "REF"), {"context": 3}),
    (("VCF", "REF"), {"".join(["con", "text"]): 3}),
    (("VCF", "REF"), {StrSubclass("context"): 3}),
], ids=["positional", "keywords", "keywords-reordered", "one-positional", "two-positional",
        "keyword-not-interned", "keyword-str-subclass"])
def test_every_way_of_binding_gives_the_same_rows(inputs, capfd, args, kwargs):
    result = parse_vcf_files_with_placeholders(*inputs, *args, **kwargs)
    assert result.tolist() == [["P1::S1", "T[C>T]C"]]
    assert capfd.readouterr().out == "\rProcessed: 100% (1/1)\n"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("context, label", [
    (True, "[C>T]"),
    (False, "[C>T]"),
    (numpy.int64(3), "T[C>T]C"),
    (numpy.uint8(2), "T[C>T]C"),
    (Index(3), "T[C>T]C"),
    (2**64 - 1, None),
], ids=["true", "false", "numpy-int64", "numpy-uint8", "custom-index", "largest"])
def test_context_accepts_anything_with_index(inputs, context, label):
    vcf, reference = inputs
    if label is None:
        # Accepted as a number: the call goes on to the window read, which the huge window fails.
        with pytest.raises(OSError) as excinfo:
            parse_vcf_files([vcf], reference, context)
        assert str(excinfo.value) == "Error reading data from the file"
    else:
        assert parse_vcf_files([vcf], reference, context).tolist() == [["P1::S1", label]]


def test_subclasses_of_list_and_str_are_accepted_and_list_storage_is_read(inputs, write_vcf):
    vcf, reference = inputs
    decoy = write_vcf([vcf_line(first="DECOY")])

    class Sneaky(list):
        def __getitem__(self, index):
            return decoy

        def __iter__(self):
            raise AssertionError("the list must not be iterated through Python")

        def __len__(self):
            return 5

    class Disguised(str):
        def __str__(self):
            return "elsewhere"

        def __fspath__(self):
            return "elsewhere"

    result = parse_vcf_files(Sneaky([Disguised(vcf)]), Disguised(reference), 3)
    assert result.tolist() == [["P1::S1", "T[C>T]C"]]


def failing_index(error):
    class Failing:
        def __index__(self):
            raise error

    return Failing()


def typeerror_with_cause():
    cause = KeyError("root cause")
    error = TypeError("no index here")
    error.__cause__ = cause
    return error, cause


class TypeErrorSubclass(TypeError):
    pass


@pytest.mark.parametrize("args, kind, message", [
    (("a.vcf", "REF", 3), TypeError, "argument 'vcf_files': 'str' object cannot be converted to 'PyList'"),
    ((("a.vcf",), "REF", 3), TypeError, "argument 'vcf_files': 'tuple' object cannot be converted to 'PyList'"),
    ((None, "REF", 3), TypeError, "argument 'vcf_files': 'NoneType' object cannot be converted to 'PyList'"),
    ((iter([]), "REF", 3), TypeError, "argument 'vcf_files': 'list_iterator' object cannot be converted to 'PyList'"),
    (([], pathlib.Path("ref"), 3), TypeError,
     "argument 'ref_genome_path': 'PosixPath' object cannot be converted to 'PyString'"),
    (([], b"ref", 3), TypeError, "argument 'ref_genome_path': 'bytes' object cannot be converted to 'PyString'"),
    (([], "REF", 3.0), TypeError, "argument 'context': 'float' object cannot be interpreted as an integer"),
    (([], "REF", "3"), TypeError, "argument 'context': 'str' object cannot be interpreted as an integer"),
    (([], "REF", None), TypeError, "argument 'context': 'NoneType' object cannot be interpreted as an integer"),
    (([], "REF", Index("3")), TypeError, "argument 'context': __index__ returned non-int (type str)"),
    (([], "REF", failing_index(TypeErrorSubclass("own"))), TypeErrorSubclass, "own"),
    (([], "REF", failing_index(ValueError("bad value"))), ValueError, "bad value"),
    ((ListSubclass, "REF", 3), TypeError, "argument 'vcf_files': 'type' object cannot be converted to 'PyList'"),
    # The first argument that fails decides.
    (("a.vcf", b"ref", 3.0), TypeError, "argument 'vcf_files': 'str' object cannot be converted to 'PyList'"),
    (([], b"ref", 3.0), TypeError, "argument 'ref_genome_path': 'bytes' object cannot be converted to 'PyString'"),
    (([], "\udcff", -1), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed"),
], ids=[
    "vcf-files-str", "vcf-files-tuple", "vcf-files-none", "vcf-files-iterator", "ref-path", "ref-bytes",
    "context-float", "context-str", "context-none", "index-returns-str", "index-raises-typeerror-subclass",
    "index-raises-valueerror", "vcf-files-a-class", "vcf-files-before-ref", "ref-before-context",
    "ref-lone-surrogate",
])
def test_conversion_errors(inputs, capfd, args, kind, message):
    with pytest.raises(BaseException) as excinfo:
        parse_vcf_files_with_placeholders(*inputs, *args)
    assert type(excinfo.value) is kind
    assert str(excinfo.value) == message
    assert capfd.readouterr().out == ""


def test_qualname_of_a_nested_class_names_the_type(capfd):
    class Paths:
        pass

    with pytest.raises(TypeError) as excinfo:
        parse_vcf_files(Paths(), "ref", 3)
    qualname = "test_qualname_of_a_nested_class_names_the_type.<locals>.Paths"
    assert str(excinfo.value) == f"argument 'vcf_files': '{qualname}' object cannot be converted to 'PyList'"


@pytest.mark.parametrize("context", [-1, -(2**70), 2**64, 2**100, Index(-5)],
                         ids=["minus-one", "very-negative", "two-to-64", "two-to-100", "index-negative"])
def test_context_out_of_range_raises_the_interpreters_overflow_error(inputs, capfd, context):
    vcf, reference = inputs
    with pytest.raises(OverflowError) as excinfo:
        parse_vcf_files([vcf], reference, context)
    assert type(excinfo.value) is OverflowError
    assert not str(excinfo.value).startswith("argument")
    assert str(excinfo.value) != ""
    assert capfd.readouterr().out == ""


def test_typeerror_from_index_gets_the_prefix_and_keeps_its_cause(inputs):
    vcf, reference = inputs
    error, cause = typeerror_with_cause()
    with pytest.raises(TypeError) as excinfo:
        parse_vcf_files([vcf], reference, failing_index(error))
    assert type(excinfo.value) is TypeError
    assert excinfo.value is not error
    assert str(excinfo.value) == "argument 'context': no index here"
    assert excinfo.value.__cause__ is cause


@pytest.mark.parametrize("item, kind, message", [
    (7, TypeError, "'int' object cannot be converted to 'PyString'"),
    (None, TypeError, "'NoneType' object cannot be converted to 'PyString'"),
    (b"a.vcf", TypeError, "'bytes' object cannot be converted to 'PyString'"),
    (pathlib.Path("a.vcf"), TypeError, "'PosixPath' object cannot be converted to 'PyString'"),
    ("\udcff.vcf", UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed"),
], ids=["int", "none", "bytes", "path", "lone-surrogate"])
def test_bad_item_is_reported_after_the_earlier_files_were_read(inputs, write_vcf, capfd, item, kind, message):
    vcf, reference = inputs
    with pytest.raises(BaseException) as excinfo:
        parse_vcf_files([vcf, item], reference, 3)
    assert type(excinfo.value) is kind
    assert str(excinfo.value) == message
    # The earlier file is read to its end first: a fault on its last line wins over the bad item.
    broken = write_vcf(vcf_line().encode() + b"\n#\xff")
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([broken, item], reference, 3)
    assert str(excinfo.value) == "Error reading line from the VCF file"
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([str(pathlib.Path(vcf).with_name("missing.vcf")), item], reference, 3)
    assert str(excinfo.value) == "Failed to open the VCF file"
    assert capfd.readouterr().out == ""


def test_missing_vcf_file_raises_exactly_oserror(make_reference, tmp_path):
    with pytest.raises(OSError) as excinfo:
        parse_vcf_files([str(tmp_path / "missing.vcf")], make_reference(REFERENCE), 3)
    error = excinfo.value
    assert type(error) is OSError
    assert not isinstance(error, FileNotFoundError)
    assert error.args == ("Failed to open the VCF file",)
    assert (error.errno, error.strerror, error.filename, error.filename2) == (None, None, None, None)


def test_empty_list_reads_nothing_and_writes_only_the_line_feed(tmp_path, capfd):
    result = parse_vcf_files([], str(tmp_path / "no such directory"), 3)
    assert (result.shape, result.dtype) == ((0, 0), numpy.dtype(object))
    assert capfd.readouterr().out == "\n"


def test_calls_leave_the_reference_counts_of_their_arguments_unchanged(inputs, tmp_path):
    vcf, reference = inputs
    vcf = (vcf + "?")[:-1]
    reference = (reference + "?")[:-1]
    missing = str(tmp_path / "missing.vcf")
    context = Index(3)
    bad_context = Index("3")
    objects = [vcf, reference, missing, context, bad_context]
    argument_lists = [[vcf], [missing], [vcf, context], [vcf, vcf]]
    calls = [
        (argument_lists[0], reference, context),
        (argument_lists[1], reference, context),
        (argument_lists[2], reference, context),
        (argument_lists[3], reference, bad_context),
        (argument_lists[0], reference + "/nowhere", context),
    ]
    counts = [sys.getrefcount(o) for o in objects + argument_lists]
    for args in calls:
        try:
            parse_vcf_files(*args)
        except (OSError, TypeError):
            pass
    assert [sys.getrefcount(o) for o in objects + argument_lists] == counts

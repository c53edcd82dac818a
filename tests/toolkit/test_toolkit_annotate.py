"""`mutcontextor annotate`: a table of the kept variants with the module's labels, clean standard output,
skipped variants counted, named failures."""

import ast
import fcntl
import importlib.util
import inspect
import os
import pathlib
import pty
import struct
import subprocess
import termios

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


HEADER = "sample\tchromosome\tposition\treference\talternate\tcontext\n"
EXPECTED_TABLE = HEADER + "P2::S1\t1\t3\tG\tA\tA[C>T]G\nP1::S1\t1\t2\tC\tT\tA[C>T]G\nP1::\t1\t6\tC\tG\tA[C>G]G\n"
# The header line of variants.tsv is read and left out.
SUMMARY = "mutcontextor: kept 3 variants from 4 lines of 1 file\n"


def test_table_on_standard_output_through_the_console_entry(inputs):
    done = run_console("annotate", "variants.tsv", "--reference", "reference", cwd=inputs)

    assert (done.returncode, done.stdout, done.stderr) == (0, EXPECTED_TABLE, SUMMARY)
    rows = mutcontextor.parse_vcf_files([str(inputs / "variants.tsv")], str(inputs / "reference"), 3)
    table = [line.split("\t") for line in done.stdout.splitlines()[1:]]
    assert [[line[0], line[5]] for line in table] == rows.tolist()


def test_progress_goes_to_a_terminal_on_standard_error_not_into_the_rows(inputs):
    controller, terminal = pty.openpty()
    # A new pseudo-terminal is 0 columns wide, where a bar has no room.
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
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
    assert done.stdout.decode() == EXPECTED_TABLE
    # The bar's figures depend on timing: it is drawn from 0%, wiped when done, and the summary follows.
    pieces = shown.replace(b"\r\n", b"\n").split(b"\r")
    assert pieces[0] == b""
    assert pieces[1].startswith(b"reading:   0%|")
    assert all(piece.startswith((b"reading: ", b"scanning: ")) or not piece.strip(b" ") for piece in pieces[1:-2])
    assert (pieces[-2].strip(b" "), pieces[-1]) == (b"", SUMMARY.encode())


def test_output_file_and_context(inputs, capfd):
    output = inputs / "rows.tsv"

    status = cli.main(["annotate", str(inputs / "variants.tsv"), "--reference", str(inputs / "reference"),
                       "--context", "5", "--output", str(output)])

    assert status == 0
    assert capfd.readouterr() == ("", SUMMARY)
    assert output.read_text() == (HEADER + "P2::S1\t1\t3\tG\tA\tTA[C>T]GT\nP1::S1\t1\t2\tC\tT\tA[C>T]GT\n"
                                  "P1::\t1\t6\tC\tG\tTA[C>G]GT\n")
    assert sorted(os.listdir(inputs)) == ["reference", "rows.tsv", "variants.tsv"]


@pytest.mark.parametrize("lines, message", [
    ([vcf_line(position="2"), vcf_line(position="abc")],
     "{variants}: line 2: position 'abc' is not a whole number from 1"),
    # A first line with a number in the position column makes the file the text layout.
    ([vcf_line(position="2"), vcf_line(position="")], "{variants}: line 2: position '' is not a whole number from 1"),
    ([vcf_line(position="0")], "{variants}: line 1: position '0' is not a whole number from 1"),
    ([vcf_line(position="2"), "caf\xe9"], None),
], ids=["position-not-a-number", "position-empty", "position-zero", "not-utf8"])
@pytest.mark.parametrize("strict", [False, True], ids=["default", "strict"])
def test_lines_the_engine_cannot_read_end_the_run(tmp_path, write_vcf, make_reference, capfd, lines, message, strict):
    reference = make_reference({"GRCh38": {"1": CHROMOSOME_1}})
    if message is None:  # a line in Latin-1, not UTF-8
        variants = write_vcf("".join(line + "\n" for line in lines).encode("latin-1"))
        message = "{variants}: line 2 is not valid UTF-8"
    else:
        variants = write_vcf(lines)
    output = tmp_path / "rows.tsv"

    status = cli.main(["annotate", variants, "--reference", reference, "--output", str(output),
                       *(["--strict"] if strict else [])])

    captured = capfd.readouterr()
    expected = f"mutcontextor annotate: {message.format(variants=variants)}\n"
    assert (status, captured.out, captured.err) == (1, "", expected)
    assert not output.exists()
    assert not [name for name in os.listdir(tmp_path) if name.endswith(".part")]


KEPT_LINE = vcf_line(position="2", reference="C", alternate="T")


@pytest.mark.parametrize("line, skipped, strict", [
    (vcf_line(chromosome="2", position="2", reference="C", alternate="T"), "on chromosomes missing from the reference",
     "chromosome 2: the reference has no file for this chromosome"),
    (vcf_line(position="3", reference="C", alternate="T"), "reference allele differs from the reference",
     "chromosome 1: the reference allele differs from the reference base"),
    (vcf_line(position="5", reference="N", alternate="T"), "reference allele differs from the reference",
     "chromosome 1: the reference allele differs from the reference base"),
    # The window of position 10 needs an 11th base; position 50 lies beyond the chromosome.
    (vcf_line(position="10", reference="C", alternate="T"), "context runs past the chromosome's end",
     "chromosome 1: the context runs past the end of the chromosome"),
    (vcf_line(position="50", reference="C", alternate="T"), "position past the chromosome's end",
     "chromosome 1: the position lies past the end of the chromosome"),
], ids=["chromosome-missing", "reference-mismatch", "reference-n", "past-the-end", "beyond-the-end"])
def test_variants_the_reference_cannot_label_are_skipped_or_with_strict_fail(tmp_path, write_vcf, make_reference,
                                                                            capfd, line, skipped, strict):
    reference = make_reference({"GRCh38": {"1": CHROMOSOME_1}})
    variants = write_vcf([KEPT_LINE, line])
    output = tmp_path / "rows.tsv"

    # One variant of two is a run the default bar fails; --max-mismatch 1 keeps it. A reference
    # allele N is compared with nothing, so it weighs on neither side.
    compared = "reference=\"N\"" not in repr(line) and "\tN\t" not in line
    assert cli.main(["annotate", variants, "--reference", reference, "--output", str(output)]) == int(compared)
    assert capfd.readouterr().err.startswith(f"mutcontextor annotate: {variants}: " if compared else "mutcontextor: ")
    assert cli.main(["annotate", variants, "--reference", reference, "--output", str(output), "--max-mismatch",
                     "1"]) == 0

    assert capfd.readouterr() == ("", f"mutcontextor: kept 1 variant from 2 lines of 1 file; skipped 1 ({skipped})\n")
    assert output.read_text() == HEADER + "P1::S1\t1\t2\tC\tT\tA[C>T]G\n"
    output.unlink()

    assert cli.main(["annotate", variants, "--reference", reference, "--output", str(output), "--strict"]) == 1

    assert capfd.readouterr() == ("", f"mutcontextor annotate: {variants}: line 2: {strict} (--strict)\n")
    assert not output.exists()


@pytest.mark.parametrize("file_name, variant_name", [("1", "chr1"), ("chr1", "1"), ("chrM", "MT"), ("M", "chrM"),
                                                     ("MT", "M"), ("chrM", "M")])
def test_chromosome_names_are_matched_with_and_without_chr(tmp_path, write_vcf, make_reference, capfd, file_name,
                                                          variant_name):
    reference = make_reference({"GRCh38": {file_name: CHROMOSOME_1}})
    variants = write_vcf([vcf_line(chromosome=variant_name, position="3", reference="G", alternate="A"),
                          vcf_line(chromosome=variant_name, position="6", reference="C", alternate="G")])
    output = tmp_path / "rows.tsv"

    assert cli.main(["annotate", variants, "--reference", reference, "--output", str(output)]) == 0

    assert capfd.readouterr() == ("", f"mutcontextor: kept 2 variants from 2 lines of 1 file; chromosomes matched by "
                                      f"another name: {variant_name} as {file_name}\n")
    assert output.read_text() == (f"{HEADER}P1::S1\t{variant_name}\t3\tG\tA\tA[C>T]G\n"
                                  f"P1::S1\t{variant_name}\t6\tC\tG\tA[C>G]G\n")
    # The labels are the module's on a reference whose file has the variants' name.
    named = make_reference({"GRCh38": {variant_name: CHROMOSOME_1}}, name="named")
    rows = mutcontextor.parse_vcf_files([variants], named, 3)
    assert [line.split("\t")[5] for line in output.read_text().splitlines()[1:]] == rows[:, 1].tolist()
    capfd.readouterr()


@pytest.mark.parametrize("folders, build, options, kept", [
    (["hg19"], "hg19", [], True),  # a folder of any name is a build
    (["GRCh37", "GRCh38"], "GRCh37", [], True),
    (["GRCh38"], "GRCh37", [], False),
    (["GRCh38"], "GRCh37", ["--build", "GRCh38"], True),
    (["GRCh38"], "hg38", [], False),  # the build column names a folder exactly
    (["GRCh38"], "no build", ["--build", "GRCh38"], True),
], ids=["any-name", "one-of-two", "other-build", "build-option", "alias-not-a-folder", "build-option-any-text"])
def test_the_build_column_names_a_build_folder(tmp_path, write_vcf, make_reference, capfd, folders, build, options,
                                               kept):
    reference = make_reference({folder: {"1": CHROMOSOME_1} for folder in folders})
    variants = write_vcf([vcf_line(build=build, position="2", reference="C", alternate="T")])

    status = cli.main(["annotate", variants, "--reference", reference, *options])

    if kept:
        assert (status, capfd.readouterr()) == (0, (HEADER + "P1::S1\t1\t2\tC\tT\tA[C>T]G\n",
                                                    "mutcontextor: kept 1 variant from 1 line of 1 file\n"))
    else:
        assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor annotate: no variant was kept from {variants} "
                                                        "(kept 0 variants from 1 line of 1 file; left out 1 (build not "
                                                        "in the reference)); 'mutcontextor check' shows why "
                                                        "(--allow-empty accepts an empty result)\n"))


@pytest.mark.parametrize("arguments, message", [
    (["missing.tsv", "--reference", "reference"], "missing.tsv: No such file or directory"),
    (["reference", "--reference", "reference"], "reference: is a directory"),
    (["variants.tsv", "--reference", "nowhere"], "nowhere: no such reference directory"),
    (["variants.tsv", "--reference", "variants.tsv"], "variants.tsv: not a directory"),
    (["variants.tsv", "--reference", "empty"], "empty: holds no build folder (such as GRCh38/): make one with "
                                               "'mutcontextor reference'"),
    (["variants.tsv", "--reference", "reference", "--output", "no/such/rows.tsv"],
     "no/such/rows.tsv: cannot write: No such file or directory"),
    (["variants.tsv", "--reference", "reference", "--output", "reference"], "reference: is a directory"),
], ids=["missing-variants", "variants-directory", "missing-reference", "reference-not-a-directory",
        "reference-without-builds", "output-directory-missing", "output-is-a-directory"])
def test_bad_arguments_give_one_line(inputs, monkeypatch, capfd, arguments, message):
    monkeypatch.chdir(inputs)
    (inputs / "empty").mkdir()

    assert cli.main(["annotate", *arguments]) == 1

    assert capfd.readouterr() == ("", f"mutcontextor annotate: {message}\n")


def test_missing_file_through_the_console_entry(inputs):
    done = run_console("annotate", "variants.tsv", "missing.tsv", "--reference", "reference", cwd=inputs)

    assert (done.returncode, done.stdout, done.stderr) == (1, "", "mutcontextor annotate: missing.tsv: "
                                                                  "No such file or directory\n")


def installed_stub():
    """The type stub installed beside the module."""
    found = importlib.util.find_spec("mutcontextor")
    assert found is not None and found.origin is not None
    return pathlib.Path(found.origin).with_name("mutcontextor.pyi")


def test_type_stub_matches_the_module():
    tree = ast.parse(installed_stub().read_text())
    names = {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}

    assert names | set(functions) == {"__version__", "__all__", *mutcontextor.__all__}
    stub_parameters = [argument.arg for argument in functions["parse_vcf_files"].args.args]
    assert stub_parameters == list(inspect.signature(mutcontextor.parse_vcf_files).parameters)
    assert ast.unparse(functions["parse_vcf_files"].returns) == "numpy.typing.NDArray[numpy.object_]"


def test_a_padded_single_base_substitution_counts_at_its_base(tmp_path, make_reference):
    from mutcontextor_tools import engine

    reference = make_reference({"GRCh38": {"1": "ACGTACGTACGT"}})
    vcf = tmp_path / "calls.vcf"
    vcf.write_text("##fileformat=VCFv4.2\n##reference=GRCh38\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                   "1\t2\t.\tCGT\tC,TGT\t.\tPASS\t.\n"  # a deletion, and C>T at 2 padded to its length
                   "1\t5\t.\tACG\tAAG\t.\tPASS\t.\n"    # C>A at 6
                   "1\t3\t.\tGT\tAC\t.\tPASS\t.\n"      # two bases change: a multi-base substitution
                   "1\t3\t.\tGT\tgt\t.\tPASS\t.\n")     # none does
    annotation = engine.annotate([str(vcf)], reference, 3, progress=False)

    rows = list(zip(annotation.column("position").tolist(), annotation.column("reference").tolist(),
                    annotation.column("alternate").tolist(), annotation.column("context").tolist()))
    assert rows == [(2, "C", "T", "A[C>T]G"), (6, "C", "A", "A[C>A]G")]
    summary = annotation.summary
    assert [summary.count(reason) for reason in ("indel", "mnv", "equal")] == [1, 1, 1]

"""Bounds: a context is refused above what the engine takes, never wrapped modulo 2^64, and a
negative one or one path in place of a list is an error of its own kind; tables are read in a
stream within bars their classes and samples explain, so `fit /dev/zero`, a huge line or endless
lines are refused at once with one line. The table cases run the command with its address space
capped, so a reader that reads all fails too."""

import os
import re
import resource
import subprocess

import pytest
from helpers import CONSOLE, encode_bases, vcf_line
from mutcontextor_tools import _engine, cli, engine

# Far below what reading /dev/zero whole would take, well above what the command needs.
ADDRESS_SPACE = 3 << 30
CLASSES = ["A[C>A]A", "A[C>A]C", "A[C>T]G"]


def capped():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


# AddressSanitizer reserves terabytes of shadow memory at start, which no such cap leaves room for.
uncapped_sanitizer = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                        reason="AddressSanitizer's shadow memory cannot fit under an address-space cap")


def table(columns, rows):
    return "".join("\t".join(line) + "\n" for line in [["Type", *columns], *rows])


@pytest.fixture
def tables(tmp_path):
    (tmp_path / "catalogue.tsv").write_text(table(["S1"], [[label, "3"] for label in CLASSES]))
    (tmp_path / "signatures.tsv").write_text(table(["SBS1"], [[label, f"{1 / 3:.6f}"] for label in CLASSES]))
    (tmp_path / "long-line.tsv").write_text(table(["S1"], [["A[C>A]A", "1" * 10_000_000]]))
    with open(tmp_path / "many-lines.tsv", "w") as lines:
        lines.write("Type\tS1\n" + "A[C>A]A\t1\n" * 800_000)
    (tmp_path / "long-opportunity.tsv").write_text("ACA\t" + "1" * 100_000 + "\n")
    return tmp_path


CASES = {
    "catalogue-dev-zero": (["fit", "/dev/zero", "--signatures", "signatures.tsv"],
                           "/dev/zero: the header line is longer than 67,108,864 bytes, more than a table of any "
                           "number of columns has: is it a catalogue?"),
    "signatures-dev-zero": (["fit", "catalogue.tsv", "--signatures", "/dev/zero"],
                            "/dev/zero: the header line is longer than 67,108,864 bytes, more than a table of any "
                            "number of columns has: is it a catalogue?"),
    "catalogue-long-line": (["fit", "long-line.tsv", "--signatures", "signatures.tsv"],
                            "long-line.tsv: line 2 is longer than 4,224 bytes, more than a table of 2 columns has: "
                            "is it a catalogue?"),
    "catalogue-many-lines": (["fit", "many-lines.tsv", "--signatures", "signatures.tsv"],
                             "many-lines.tsv: more than 786,433 lines, more than a table of classes has (the "
                             "widest catalogue has 393,216): is it a catalogue?"),
    "opportunity-dev-zero": (["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--opportunity",
                              "/dev/zero", "--signature-opportunity", "/dev/zero"],
                             "/dev/zero: line 1 is longer than 4,096 characters: is it the right file?"),
    "opportunity-long-line": (["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--opportunity",
                               "long-opportunity.tsv", "--signature-opportunity", "long-opportunity.tsv"],
                              "long-opportunity.tsv: line 1 is longer than 4,096 characters: is it the right file?"),
}


@uncapped_sanitizer
@pytest.mark.parametrize("case", CASES)
def test_a_table_larger_than_its_classes_explain_is_refused_at_once(tables, case):
    arguments, message = CASES[case]
    before = sorted(os.listdir(tables))

    done = subprocess.run([*CONSOLE, *arguments, "--output", "exposures.tsv"], cwd=tables, capture_output=True,
                          text=True, timeout=120, preexec_fn=capped, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})

    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"mutcontextor fit: {message}\n")
    assert sorted(os.listdir(tables)) == before


@uncapped_sanitizer
def test_regions_are_read_once_and_within_a_line_bar(tmp_path):
    # The BED file was opened twice (a probe for gzip, then the read), which loses a pipe's first
    # bytes; and a line had no bar.
    from mutcontextor_tools import opportunity

    reference = tmp_path / "ref"
    (reference / "GRCh38").mkdir(parents=True)
    (reference / "GRCh38" / "1.txt").write_bytes(bytes([0, 1, 2, 3] * 10))
    read, write = os.pipe()
    os.write(write, b"1\t0\t40\n")
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        piped = opportunity.count_trinucleotides(str(reference), "GRCh38", f"/dev/fd/{pipe.fileno()}")
    (tmp_path / "regions.bed").write_bytes(b"1\t0\t40\n")
    assert piped == opportunity.count_trinucleotides(str(reference), "GRCh38", str(tmp_path / "regions.bed"))
    done = subprocess.run([*CONSOLE, "opportunity", "--reference", str(reference), "--build", "GRCh38",
                           "--regions", "/dev/zero"], capture_output=True, text=True, timeout=120,
                          preexec_fn=capped, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "mutcontextor opportunity: /dev/zero: line 1 is longer than 1,048,576 characters: is it the right "
               "file?\n")


@pytest.fixture
def small_run(tmp_path):
    (tmp_path / "ref" / "GRCh38").mkdir(parents=True)
    (tmp_path / "ref" / "GRCh38" / "1.txt").write_bytes(encode_bases("ACGTACGTAC" * 20))
    (tmp_path / "calls.tsv").write_text(vcf_line(position="12", reference="C", alternate="T") + "\n")
    return str(tmp_path / "calls.tsv"), str(tmp_path / "ref")


@pytest.mark.parametrize("command", ["annotate", "catalogue", "check"])
@pytest.mark.parametrize("context, reason", [
    ("18446744073709551619", "give at most 9223372036854775807"),  # 3 modulo 2^64
    ("9223372036854775808", "give at most 9223372036854775807"),  # -2^63 as a signed 64-bit number
    ("-1", "it cannot be negative"),
])
def test_a_context_out_of_range_is_a_usage_error(small_run, tmp_path, capfd, command, context, reason):
    variants, reference = small_run
    output = ["--output", str(tmp_path / "out.tsv")] if command != "check" else []
    before = sorted(os.listdir(tmp_path))

    status = cli.main([command, variants, "--reference", reference, "--context", context, *output])

    assert (status, capfd.readouterr()) == (2, ("", f"mutcontextor {command}: argument --context: invalid context "
                                                f"'{context}': {reason} (see mutcontextor {command} --help)\n"))
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("function", ["annotate", "catalogue", "check"])
@pytest.mark.parametrize("paths, context, error, message", [
    (None, -1, ValueError, "context must be at least 0, not -1"),
    (None, 2 ** 64 + 3, ValueError, "context 18446744073709551619 is above the largest the engine takes, "
                                    "9223372036854775807"),
    (None, "3", TypeError, "context must be an int, not str"),
    (None, 3.0, TypeError, "context must be an int, not float"),
    ("one", 3, TypeError, "paths must be a list of paths, not one str: give ['{variants}']"),
    ("bytes", 3, TypeError, "paths must be a list of paths, not one bytes: give [b'{variants}']"),
    ("item", 3, TypeError, "each path must be a str, not int"),
], ids=["negative", "wraps-to-3", "str-context", "float-context", "str-paths", "bytes-paths", "int-item"])
def test_the_api_refuses_what_it_cannot_take(small_run, function, paths, context, error, message):
    variants, reference = small_run
    given = {None: [variants], "one": variants, "bytes": variants.encode(), "item": [variants, 7]}[paths]

    with pytest.raises(error) as raised:
        getattr(engine, function)(given, reference, context, progress=False)

    assert str(raised.value) == message.format(variants=variants)


@pytest.mark.parametrize("context, error", [(-1, ValueError), (2 ** 64 + 3, OverflowError), (2 ** 63, OverflowError)])
def test_the_engine_itself_never_wraps_a_context(small_run, context, error):
    variants, reference = small_run
    source = {"path": variants, "format": "text", "compression": "plain"}
    with pytest.raises(error):
        _engine.run([source], reference, ["GRCh38"], context, "annotate", 1)


def test_threads_beyond_the_open_files_limit_are_reduced_with_a_note(small_run, tmp_path):
    variants, reference = small_run

    def limited():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    done = subprocess.run([*CONSOLE, "catalogue", variants, "--reference", reference, "--output",
                           str(tmp_path / "m.tsv"), "--threads", "64"], capture_output=True, text=True, timeout=120,
                          preexec_fn=limited)

    assert done.returncode == 0, done.stderr
    line, = done.stderr.splitlines()
    assert re.fullmatch(r"mutcontextor: kept 1 variant from 1 line of 1 file; 64 threads reduced to [1-9][0-9]?: "
                        r"the limit of open files \(ulimit -n\) is 64", line)


# The address space of `ulimit -v 400000`, under which OpenBLAS, starting a thread per CPU, could not
# allocate its threads' buffers and ended the process with its own message.
SMALL_ADDRESS_SPACE = 400_000 << 10


@uncapped_sanitizer
@pytest.mark.parametrize("threads", [None, "64"])
def test_commands_under_a_small_address_space_run_as_without_it(small_run, tables, threads):
    variants, reference = small_run

    def small():
        resource.setrlimit(resource.RLIMIT_AS, (SMALL_ADDRESS_SPACE, SMALL_ADDRESS_SPACE))

    environment = {name: value for name, value in os.environ.items()
                   if name not in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    # Fit with more signatures than classes and samples, so that its linear algebra runs.
    (tables / "signatures.tsv").write_text(table(["SBS1", "SBS2"], [[label, f"{weight:.6f}", f"{1 / 3:.6f}"]
                                                                    for label, weight in zip(CLASSES, (.5, .3, .2))]))
    runs = {
        "fit": ["fit", "catalogue.tsv", "--signatures", "signatures.tsv", "--output", "{}.tsv"],
        "annotate": ["annotate", variants, "--reference", reference, "--output", "{}.tsv"],
    }
    for name, arguments in runs.items():
        if threads is not None and name == "annotate":
            arguments = [*arguments, "--threads", threads]
        free = subprocess.run([*CONSOLE, *[word.format(f"{name}-free") for word in arguments]], cwd=tables,
                              capture_output=True, text=True, timeout=120, env=environment)
        before = sorted(os.listdir(tables))
        done = subprocess.run([*CONSOLE, *[word.format(f"{name}-capped") for word in arguments]], cwd=tables,
                              capture_output=True, text=True, timeout=120, env=environment, preexec_fn=small)
        if done.returncode == 0:
            assert (done.stdout, done.stderr) == (free.stdout, free.stderr.replace("free", "capped"))
            assert (tables / f"{name}-capped.tsv").read_bytes() == (tables / f"{name}-free.tsv").read_bytes()
        else:
            # Out of memory or of threads: one line naming the step, and nothing left behind.
            assert done.returncode == 1 and re.fullmatch(rf"mutcontextor {name}: (out of memory|cannot start) [^\n]*"
                                                         r"give fewer --threads, or the run more memory\n", done.stderr)
            assert sorted(os.listdir(tables)) == before

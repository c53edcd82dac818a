"""`mutcontextor reference`: FASTA files in, one byte per base out, complete files only."""

import gzip
import os
import random
import subprocess
import sys

import pytest

import mutcontextor
from helpers import vcf_line
from mutcontextor_tools import cli, reference

# Two chromosomes: wrapped at different widths, soft-masked (lower case), with N and an IUPAC code,
# CRLF line ends in the second, a description after the name, and a blank line.
FASTA = (
    b">chr1 first chromosome\n"
    b"ACGTA\n"
    b"cgtNR\n"
    b"\n"
    b"GGCCA\n"
    b">chr2\r\n"
    b"TTTGCA\r\n"
    b"acg\r\n"
)
# The same sequences as text, for building expectations.
SEQUENCES = {"1": "ACGTACGTNNGGCCA", "2": "TTTGCAACG"}
CODES = {"A": 0, "C": 1, "G": 2, "T": 3, "N": 16}


def expected_bytes(text):
    return bytes(CODES[base] for base in text)


def run_console(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", "mutcontextor_tools", *arguments], cwd=cwd,
                          capture_output=True, text=True)


def listing(directory):
    return sorted(os.listdir(directory))


def test_round_trip_through_the_console_entry(tmp_path, write_vcf):
    (tmp_path / "genome.fa").write_bytes(FASTA)

    done = run_console("reference", "genome.fa", "--build", "GRCh38", "--out", "ref", "--strip-chr", cwd=tmp_path)

    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == "mutcontextor: wrote 2 chromosomes (24 bases) to ref/GRCh38\n"
    assert listing(tmp_path / "ref" / "GRCh38") == ["1.txt", "2.txt"]
    for name, text in SEQUENCES.items():
        assert (tmp_path / "ref" / "GRCh38" / f"{name}.txt").read_bytes() == expected_bytes(text)

    # Labels read back through the module match the FASTA text around each position.
    variants = write_vcf([
        vcf_line(chromosome="1", position="2", reference="C", alternate="T"),   # A C G
        vcf_line(chromosome="1", position="11", reference="G", alternate="A"),  # N G G, flipped
        vcf_line(chromosome="2", position="5", reference="C", alternate="A"),   # G C A
        vcf_line(chromosome="2", position="8", reference="C", alternate="G"),   # a c g
    ])
    rows = mutcontextor.parse_vcf_files([variants], str(tmp_path / "ref"), 3)
    assert rows[:, 1].tolist() == ["A[C>T]G", "C[C>T]N", "G[C>A]A", "A[C>G]G"]


def test_gzip_input_is_recognised_by_its_content(tmp_path):
    (tmp_path / "plain.fa").write_bytes(FASTA)
    (tmp_path / "packed.fa").write_bytes(gzip.compress(FASTA))  # no .gz suffix to go by

    assert cli.main(["reference", str(tmp_path / "plain.fa"), "--build", "GRCh37", "--out", str(tmp_path / "a")]) == 0
    assert cli.main(["reference", str(tmp_path / "packed.fa"), "--build", "GRCh37", "--out", str(tmp_path / "b")]) == 0

    for name in ("chr1.txt", "chr2.txt"):
        assert (tmp_path / "b" / "GRCh37" / name).read_bytes() == (tmp_path / "a" / "GRCh37" / name).read_bytes()


@pytest.mark.parametrize("strip_chr, names", [(False, ["chr1.txt", "chr2.txt"]), (True, ["1.txt", "2.txt"])],
                         ids=["names-kept", "strip-chr"])
def test_one_fasta_per_chromosome(tmp_path, strip_chr, names):
    first, second = FASTA.split(b">chr2")
    (tmp_path / "a.fa").write_bytes(first)
    (tmp_path / "b.fa").write_bytes(b">chr2" + second)
    arguments = ["reference", str(tmp_path / "a.fa"), str(tmp_path / "b.fa"), "--build", "GRCh38",
                 "--out", str(tmp_path / "ref")] + (["--strip-chr"] if strip_chr else [])

    assert cli.main(arguments) == 0

    assert listing(tmp_path / "ref" / "GRCh38") == names
    assert (tmp_path / "ref" / "GRCh38" / names[0]).read_bytes() == expected_bytes(SEQUENCES["1"])


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 7, 64])
def test_chunk_boundaries_do_not_change_the_result(tmp_path, monkeypatch, chunk_size):
    # Headers, '>' markers and line ends then fall across the reads in every possible way.
    monkeypatch.setattr(reference, "CHUNK_SIZE", chunk_size)
    (tmp_path / "genome.fa").write_bytes(FASTA)

    assert cli.main(["reference", str(tmp_path / "genome.fa"), "--build", "GRCh38", "--out", str(tmp_path),
                     "--strip-chr"]) == 0

    for name, text in SEQUENCES.items():
        assert (tmp_path / "GRCh38" / f"{name}.txt").read_bytes() == expected_bytes(text)


def interrupt_second_chromosome(monkeypatch):
    finish = reference._ChromosomeWriter.write

    def write(self, codes):
        if self.name == "chr2":
            raise KeyboardInterrupt
        finish(self, codes)

    monkeypatch.setattr(reference._ChromosomeWriter, "write", write)


@pytest.mark.parametrize("failure, status, message", [
    ("truncated-gzip", 1, "mutcontextor reference: {fasta}: cannot read: Compressed file ended before the "
                          "end-of-stream marker was reached"),
    ("interrupt", 130, "mutcontextor reference: interrupted"),
    ("bad-second-name", 1, "mutcontextor reference: {fasta}: chromosome 'chr1' appears twice "
                           "(also earlier in this file)"),
], ids=["truncated-gzip", "interrupt", "duplicate-name"])
def test_a_failed_build_leaves_only_complete_chromosomes(tmp_path, monkeypatch, capfd, failure, status, message):
    fasta = tmp_path / "genome.fa"
    # Random bases, so that the compressed stream is long enough to cut inside chromosome 2.
    chromosome_2 = b">chr2\n" + "".join(random.Random(1).choices("ACGT", k=200_000)).encode() + b"\n"
    if failure == "truncated-gzip":
        packed = gzip.compress(FASTA.split(b">chr2")[0] + chromosome_2)
        fasta.write_bytes(packed[: len(packed) - 1000])
    elif failure == "interrupt":
        interrupt_second_chromosome(monkeypatch)
        fasta.write_bytes(FASTA)
    else:
        fasta.write_bytes(FASTA + b">chr1\nACGT\n")

    assert cli.main(["reference", str(fasta), "--build", "GRCh38", "--out", str(tmp_path / "ref")]) == status

    assert capfd.readouterr().err == message.format(fasta=fasta) + "\n"
    built = tmp_path / "ref" / "GRCh38"
    expected = ["chr1.txt", "chr2.txt"] if failure == "bad-second-name" else ["chr1.txt"]
    assert listing(built) == expected  # no temporary file, no truncated chromosome
    assert (built / "chr1.txt").read_bytes() == expected_bytes(SEQUENCES["1"])


@pytest.mark.parametrize("content, options, message", [
    (None, [], "{fasta}: No such file or directory"),
    (b"ACGT\n>chr1\nACGT\n", [], "{fasta}: sequence before the first header line ('>name'); is this a FASTA file?"),
    (b"", [], "{fasta}: no FASTA header line ('>name') found"),
    (b"\n\n", [], "{fasta}: no FASTA header line ('>name') found"),
    (FASTA, ["--build", "hg19"], "unknown genome build 'hg19': use GRCh37 or GRCh38"),
    (FASTA, ["--out", "{fasta}"], "{fasta}/GRCh38: cannot create the directory: Not a directory"),
    (b">chr/1\nACGT\n", [], "{fasta}: chromosome name 'chr/1' cannot be a file name (it holds '/' or NUL)"),
    (b">  \nACGT\n", [], "{fasta}: header line '>' has no chromosome name"),
    (b">chr description\nACGT\n", ["--strip-chr"], "{fasta}: header line '>chr description' has no chromosome name"),
    (b">\xff\nACGT\n", [], "{fasta}: header '>\ufffd' is not valid UTF-8"),
    (b">chr1\nAC>GT\n", [], "{fasta}: '>' inside a sequence line at byte 9"),
], ids=["missing-file", "no-header-first", "empty-file", "blank-lines-only", "unknown-build", "unwritable-output",
        "slash-in-name", "empty-name", "empty-after-strip-chr", "name-not-utf8", "marker-inside-a-line"])
def test_bad_input_gives_one_line_and_leaves_nothing(tmp_path, capfd, content, options, message):
    fasta = tmp_path / "genome.fa"
    if content is not None:
        fasta.write_bytes(content)
    # Later options win in argparse, so the case's own options override these.
    defaults = ["--build", "GRCh38", "--out", str(tmp_path / "ref")]

    status = cli.main(["reference", str(fasta), *defaults, *[option.format(fasta=fasta) for option in options]])

    captured = capfd.readouterr()
    assert (status, captured.out, captured.err) == (1, "", f"mutcontextor reference: {message.format(fasta=fasta)}\n")
    assert not (tmp_path / "ref").exists()


def test_usage_error_through_the_console_entry(tmp_path):
    done = run_console("reference", "genome.fa", "--out", "ref", cwd=tmp_path)

    assert done.returncode == 2
    assert done.stderr == ("mutcontextor reference: the following arguments are required: --build "
                           "(see mutcontextor reference --help)\n")

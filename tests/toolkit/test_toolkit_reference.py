"""`mutcontextor reference`: FASTA files in, one byte per base out, complete files only."""

import collections
import gzip
import os
import random
import subprocess
import sys

import pytest

import mutcontextor
from helpers import child_process, stop_with, vcf_line
from mutcontextor_tools import cli, opportunity, reference
from mutcontextor_tools.manifest import MANIFEST_NAME, build_manifest, read_manifest
from mutcontextor_tools.errors import ToolError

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


def chromosome_files(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".txt"))


# What a finished build holds besides its chromosome files.
BUILD_EXTRAS = [MANIFEST_NAME, opportunity.GENOME_OPPORTUNITY_NAME]


def test_round_trip_through_the_console_entry(tmp_path, write_vcf):
    (tmp_path / "genome.fa").write_bytes(FASTA)

    done = run_console("reference", "genome.fa", "--build", "GRCh38", "--out", "ref", "--strip-chr", cwd=tmp_path)

    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == "mutcontextor: wrote 2 chromosomes (24 bases) to ref/GRCh38\n"
    assert listing(tmp_path / "ref" / "GRCh38") == sorted(["1.txt", "2.txt", *BUILD_EXTRAS])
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

    assert chromosome_files(tmp_path / "ref" / "GRCh38") == names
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


def snapshot(directory):
    """Every entry below `directory` (hidden ones too) with its bytes, inode and time."""
    found = {}
    for root, folders, files in os.walk(directory):
        for name in folders + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            content = open(path, "rb").read() if os.path.isfile(path) else None
            found[os.path.relpath(path, directory)] = (content, status.st_ino, status.st_mtime_ns)
    return found


@pytest.mark.parametrize("existing", [False, True], ids=["fresh", "rebuild"])
@pytest.mark.parametrize("failure, status, message", [
    ("truncated-gzip", 1, "mutcontextor reference: {fasta}: cannot read: Compressed file ended before the "
                          "end-of-stream marker was reached"),
    ("interrupt", 130, "mutcontextor reference: interrupted"),
    ("bad-second-name", 1, "mutcontextor reference: {fasta}: chromosome 'chr1' appears twice "
                           "(also earlier in this file)"),
], ids=["truncated-gzip", "interrupt", "duplicate-name"])
def test_a_failed_build_leaves_the_reference_as_it_was(tmp_path, monkeypatch, capfd, failure, status, message,
                                                       existing):
    # A rebuild that fails must not leave a new chr1 beside the old chr2 under a manifest that
    # blesses the mix; a fresh one must leave no folder at all.
    if existing:
        (tmp_path / "old.fa").write_bytes(b">chr1\nTTTT\n>chr2\nGGGG\n>chrX\nCCCC\n")
        assert cli.main(["reference", str(tmp_path / "old.fa"), "--build", "GRCh38", "--out",
                         str(tmp_path / "ref")]) == 0
        capfd.readouterr()
    before = snapshot(tmp_path / "ref") if existing else None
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
    if existing:
        assert snapshot(tmp_path / "ref") == before  # no new folder, no temporary file, nothing changed
    else:
        assert not (tmp_path / "ref").exists()


def test_a_rebuild_replaces_the_build_in_one_step_and_keeps_what_it_did_not_write(tmp_path):
    (tmp_path / "old.fa").write_bytes(b">chr1\nTTTT\n>chr2\nGGGG\n")
    reference.build_reference([str(tmp_path / "old.fa")], "GRCh38", str(tmp_path / "ref"), False, False)
    build = tmp_path / "ref" / "GRCh38"
    (build / "notes.md").write_text("mine\n")
    os.chmod(build, 0o750)
    (tmp_path / "new.fa").write_bytes(b">chr1\nACGTACGT\n")

    reference.build_reference([str(tmp_path / "new.fa")], "GRCh38", str(tmp_path / "ref"), False, False)

    assert listing(tmp_path / "ref") == ["GRCh38"]  # no hidden folder left beside it
    assert listing(build) == sorted(["chr1.txt", "chr2.txt", "notes.md", *BUILD_EXTRAS])
    assert (build / "chr1.txt").read_bytes() == expected_bytes("ACGTACGT")
    assert (build / "chr2.txt").read_bytes() == expected_bytes("GGGG")
    assert (build / "notes.md").read_text() == "mine\n"
    assert read_manifest(str(build)) == build_manifest(str(build))
    assert os.stat(build).st_mode & 0o777 == 0o750


def test_a_leftover_build_folder_is_not_a_build(tmp_path, write_vcf):
    # What a killed `reference` leaves (a hidden folder beside the build) is never read as a build.
    (tmp_path / "genome.fa").write_bytes(FASTA)
    reference.build_reference([str(tmp_path / "genome.fa")], "GRCh38", str(tmp_path / "ref"), True, False)
    leftover = tmp_path / "ref" / ".GRCh38.x1y2.building"
    leftover.mkdir()
    (leftover / "1.txt").write_bytes(expected_bytes("A"))
    from mutcontextor_tools import engine

    assert engine.open_reference(str(tmp_path / "ref")).builds == ("GRCh38",)


@pytest.mark.parametrize("content, options, message", [
    (None, [], "{fasta}: No such file or directory"),
    (b"ACGT\n>chr1\nACGT\n", [], "{fasta}: sequence before the first header line ('>name'); is this a FASTA file?"),
    (b"", [], "{fasta}: no FASTA header line ('>name') found"),
    (b"\n\n", [], "{fasta}: no FASTA header line ('>name') found"),
    (FASTA, ["--out", "{fasta}"], "{fasta}/GRCh38: cannot create the directory: Not a directory"),
    (b">chr/1\nACGT\n", [], "{fasta}: chromosome name 'chr/1' cannot be a file name (it holds '/' or NUL)"),
    (b">  \nACGT\n", [], "{fasta}: header line '>' has no chromosome name"),
    (b">chr description\nACGT\n", ["--strip-chr"], "{fasta}: header line '>chr description' has no chromosome name"),
    (b">\xff\nACGT\n", [], "{fasta}: header '>\ufffd' is not valid UTF-8"),
    (b">chr1\nAC>GT\n", [], "{fasta}: '>' inside a sequence line at byte 9"),
], ids=["missing-file", "no-header-first", "empty-file", "blank-lines-only", "unwritable-output",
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


@pytest.mark.parametrize("build", ["mm10", "T2T-CHM13", "hg19", "GRCh38.p14", "my build", "é" * 127],
                         ids=["mm10", "t2t", "hg19", "patch-level", "space", "254-bytes"])
def test_any_build_name_that_is_a_folder_name(tmp_path, build):
    (tmp_path / "genome.fa").write_bytes(FASTA)

    assert cli.main(["reference", str(tmp_path / "genome.fa"), "--build", build, "--out", str(tmp_path / "ref"),
                     "--strip-chr"]) == 0

    assert listing(tmp_path / "ref") == [build]
    assert (tmp_path / "ref" / build / "2.txt").read_bytes() == expected_bytes(SEQUENCES["2"])


@pytest.mark.parametrize("build, message", [
    ("", "the build name is empty: give one such as --build GRCh38"),
    (".", "build name '.' cannot be a folder name of its own"),
    ("..", "build name '..' cannot be a folder name of its own"),
    ("GRCh38/1", "build name 'GRCh38/1' cannot be a folder name (it holds '/' or NUL)"),
    ("GRC\0h38", "build name 'GRC\\x00h38' cannot be a folder name (it holds '/' or NUL)"),
    ("-GRCh38", "build name '-GRCh38' cannot start with '-'"),
    ("GRCh\t38", "build name 'GRCh\\t38' holds a character that is not printable"),
    ("mm\x7f10", "build name 'mm\\x7f10' holds a character that is not printable"),
    ("é" * 128, "build name of 256 bytes is too long: at most 255"),
], ids=["empty", "dot", "dot-dot", "slash", "nul", "leading-dash", "tab", "delete", "256-bytes"])
def test_unsafe_build_names_are_refused(tmp_path, capfd, build, message):
    (tmp_path / "genome.fa").write_bytes(FASTA)

    status = cli.main(["reference", str(tmp_path / "genome.fa"), f"--build={build}", "--out", str(tmp_path / "ref")])

    assert (status, capfd.readouterr().err) == (1, f"mutcontextor reference: {message}\n")
    assert not (tmp_path / "ref").exists()


def random_fasta(rng, names, longest):
    """FASTA text of random chromosomes (with N runs and lower case), wrapped at random widths."""
    parts = []
    for name in names:
        sequence = "".join(rng.choices("ACGTacgtN", weights=[8, 8, 8, 8, 1, 1, 1, 1, 1], k=rng.randrange(1, longest)))
        width = rng.randrange(10, 90)
        parts.append(f">{name} random\n" + "".join(sequence[i:i + width] + "\n" for i in range(0, len(sequence), width)))
    return "".join(parts).encode()


@pytest.mark.parametrize("seed", range(4))
def test_manifest_written_while_converting_matches_the_files_read_back(tmp_path, monkeypatch, seed):
    # The CRC-32 taken of the codes as they are written, in chunks of any size, must be that of
    # the finished file read again in 1 MiB steps, with the size and time the file has.
    rng = random.Random(seed)
    monkeypatch.setattr(reference, "CHUNK_SIZE", rng.choice([7, 1000, 65536]))
    (tmp_path / "genome.fa").write_bytes(random_fasta(rng, [f"chr{n}" for n in range(1, 6)], 30_000))

    summary = reference.build_reference([str(tmp_path / "genome.fa")], "mm39", str(tmp_path / "ref"), True, False)

    build = str(tmp_path / "ref" / "mm39")
    written = read_manifest(build)
    assert sorted(written) == [f"{n}.txt" for n in range(1, 6)]
    assert written == build_manifest(build)
    assert {name[:-4]: entry.size for name, entry in written.items()} == dict(summary.chromosomes)


def test_a_second_run_into_the_same_build_keeps_the_manifest_whole(tmp_path):
    first, second = FASTA.split(b">chr2")
    (tmp_path / "a.fa").write_bytes(first)
    (tmp_path / "b.fa").write_bytes(b">chr2" + second)
    build = str(tmp_path / "ref" / "GRCh38")

    reference.build_reference([str(tmp_path / "a.fa")], "GRCh38", str(tmp_path / "ref"), True, False)
    after_first = read_manifest(build)
    reference.build_reference([str(tmp_path / "b.fa")], "GRCh38", str(tmp_path / "ref"), True, False)

    manifest = read_manifest(build)
    assert sorted(manifest) == ["1.txt", "2.txt"]
    assert manifest["1.txt"] == after_first["1.txt"]
    assert manifest == build_manifest(build)


def test_a_failed_rebuild_keeps_the_old_build_and_its_manifest(tmp_path, monkeypatch):
    (tmp_path / "old.fa").write_bytes(b">chr1\nTTTT\n>chr2\nGGGG\n")
    reference.build_reference([str(tmp_path / "old.fa")], "GRCh38", str(tmp_path / "ref"), False, False)
    build = str(tmp_path / "ref" / "GRCh38")
    assert listing(build) == sorted(["chr1.txt", "chr2.txt", *BUILD_EXTRAS])
    manifest = read_manifest(build)
    interrupt_second_chromosome(monkeypatch)
    (tmp_path / "genome.fa").write_bytes(FASTA)

    with pytest.raises(KeyboardInterrupt):
        reference.build_reference([str(tmp_path / "genome.fa")], "GRCh38", str(tmp_path / "ref"), False, False)

    assert (tmp_path / "ref" / "GRCh38" / "chr1.txt").read_bytes() == expected_bytes("TTTT")
    assert read_manifest(build) == manifest == build_manifest(build)
    assert listing(build) == sorted(["chr1.txt", "chr2.txt", *BUILD_EXTRAS])
    assert listing(tmp_path / "ref") == ["GRCh38"]


def test_refused_input_leaves_no_folder(tmp_path):
    (tmp_path / "genome.fa").write_bytes(FASTA + b">chr1\nACGT\n")

    with pytest.raises(ToolError):
        reference.build_reference([str(tmp_path / "genome.fa")], "GRCh38", str(tmp_path / "ref"), False, False)

    assert not (tmp_path / "ref").exists()


def test_the_genome_trinucleotide_counts_come_with_the_build(tmp_path):
    (tmp_path / "genome.fa").write_bytes(FASTA)

    assert cli.main(["reference", str(tmp_path / "genome.fa"), "--build", "T2T-CHM13", "--out",
                     str(tmp_path / "ref"), "--strip-chr"]) == 0

    # Counted by hand from the FASTA text: every window of three known bases, on the pyrimidine strand.
    complement = {"A": "T", "C": "G", "G": "C", "T": "A"}
    expected = collections.Counter()
    for text in SEQUENCES.values():
        for start in range(len(text) - 2):
            word = text[start:start + 3]
            if "N" not in word:
                expected[word if word[1] in "CT" else "".join(complement[base] for base in reversed(word))] += 1
    written = opportunity.read_opportunity(str(tmp_path / "ref" / "T2T-CHM13" / opportunity.GENOME_OPPORTUNITY_NAME))
    assert {word: count for word, count in written.items() if count} == dict(expected)


# A build that stops inside its second chromosome until a signal comes, with the cleanup the
# command installs; it reports Terminated as the command line does.
SIGNALLED_BUILD = """
import sys, time
from mutcontextor_tools import reference
from mutcontextor_tools.errors import Terminated
from mutcontextor_tools.outputs import install_signal_cleanup

write = reference._ChromosomeWriter.write

def slow_write(self, codes):
    write(self, codes)
    if self.name == "chr2":
        print("writing chr2", flush=True)
        time.sleep(120)

reference._ChromosomeWriter.write = slow_write
install_signal_cleanup()
try:
    reference.build_reference([sys.argv[1]], "GRCh38", sys.argv[2], False, False)
except Terminated as stop:
    print(f"mutcontextor reference: {stop}", file=sys.stderr)
    sys.exit(stop.exit_status)
"""


@pytest.mark.parametrize("signal_number, status", [(15, 143), (1, 129)], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_during_a_build_removes_the_build_being_made(tmp_path, signal_number, status):
    (tmp_path / "genome.fa").write_bytes(FASTA)
    with child_process([sys.executable, "-c", SIGNALLED_BUILD, str(tmp_path / "genome.fa"), str(tmp_path / "ref")],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
        assert process.stdout.readline() == "writing chr2\n"
        building = [name for name in listing(tmp_path / "ref") if name.endswith(".building")]
        assert len(building) == 1
        assert [name for name in listing(tmp_path / "ref" / building[0]) if name.endswith(".part")]  # chr2
        _, stderr = stop_with(process, signal_number)

    assert process.returncode == status
    assert stderr.count("\n") == 1 and "Traceback" not in stderr
    assert not (tmp_path / "ref").exists()  # the build being made is removed whole

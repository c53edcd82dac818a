"""The cohort API on a local Dask cluster: the rows, catalogue and first error of one single call."""

import random

import mutcontextor
import numpy as np
import pytest
from helpers import encode_bases, vcf_line
from mutcontextor_tools import cluster
from mutcontextor_tools.catalogue import count_classes
from mutcontextor_tools.cli import main

distributed = pytest.importorskip("distributed")

pytestmark = pytest.mark.slow

BASES = "ACGT"
CHROMOSOME_LENGTH = 2_000


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local, \
            distributed.Client(local) as connected:
        yield connected


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    """A reference of chromosomes 1 and 2 (with a run of N in 1), and seven variant files.

    Keys come back in later files (S1 in files 0, 2 and 5), so the first-seen key order of the
    merged catalogue is not that of any one task; file 3 keeps no line, file 4 is empty.
    """
    root = tmp_path_factory.mktemp("cohort")
    generator = random.Random(7)
    (root / "reference" / "GRCh38").mkdir(parents=True)
    sequences = {}
    for name in ("1", "2"):
        bases = [generator.choice(BASES) for _ in range(CHROMOSOME_LENGTH)]
        if name == "1":
            bases[500:520] = "N" * 20
        sequences[name] = "".join(bases)
        (root / "reference" / "GRCh38" / f"{name}.txt").write_bytes(encode_bases(sequences[name]))

    def lines(sample, count):
        out = []
        for _ in range(count):
            chromosome = generator.choice("12")
            position = generator.randint(1, CHROMOSOME_LENGTH)
            reference = sequences[chromosome][position - 1]
            if reference == "N":
                reference = "C"
            alternate = generator.choice([base for base in BASES if base != reference])
            out.append(vcf_line(first=sample, second=f"T{sample}", chromosome=chromosome, position=position,
                                reference=reference, alternate=alternate))
        return out

    contents = [
        lines("S1", 40) + [vcf_line("S1", "TS1", chromosome="1", position=510, reference="C", alternate="T")],
        lines("S2", 25),
        lines("S3", 10) + lines("S1", 10),
        [vcf_line("S9", "TS9", build="hg19"), vcf_line("S9", "TS9", kind="INS")],
        [],
        lines("S4", 30) + lines("S1", 5),
        lines("S5", 15),
    ]
    files = []
    for number, content in enumerate(contents):
        path = root / f"sample{number}.tsv"
        path.write_text("".join(line + "\n" for line in content))
        files.append(str(path))
    return files, str(root / "reference")


def single_call(files, reference, context=3):
    return mutcontextor.parse_vcf_files(files, reference, context)


GROUPINGS = [
    pytest.param({"files_per_task": 1}, id="one-file-per-task"),
    pytest.param({"files_per_task": 3}, id="three-files-per-task"),
    pytest.param({"bytes_per_task": 1}, id="tiny-byte-target"),
    pytest.param({}, id="one-task"),
]


@pytest.mark.parametrize("grouping", GROUPINGS)
@pytest.mark.parametrize("context", [3, 5])
def test_rows_and_catalogue_equal_those_of_one_call(client, cohort, grouping, context):
    files, reference = cohort
    expected = single_call(files, reference, context)
    rows = cluster.annotate_rows(client, files, reference, context, **grouping)
    assert rows.shape == expected.shape and rows.dtype == object
    assert rows.tolist() == expected.tolist()

    local = count_classes(expected, context)
    merged = cluster.catalogue(client, files, reference, context, **grouping)
    assert merged.classes == local.classes
    assert merged.keys == local.keys == ["S1::TS1", "S2::TS2", "S3::TS3", "S4::TS4", "S5::TS5"]
    assert merged.counts.dtype == np.int64
    assert np.array_equal(merged.counts, local.counts)
    assert (merged.left_out, merged.total) == (local.left_out, local.total)
    assert merged.left_out >= 1  # the substitution inside the run of N


@pytest.mark.parametrize("picks", [[3, 4], []], ids=["nothing-kept", "no-files"])
def test_no_rows_at_all(client, cohort, picks):
    all_files, reference = cohort
    files = [all_files[pick] for pick in picks]
    rows = cluster.annotate_rows(client, files, reference, 3, files_per_task=1)
    assert rows.shape == (0, 0) == single_call(files, reference).shape
    merged = cluster.catalogue(client, files, reference, 3, files_per_task=1)
    assert (merged.keys, merged.counts.shape, merged.total) == ([], (96, 0), 0)


def test_iter_rows_yields_each_task_in_file_order(client, cohort):
    files, reference = cohort
    parts = list(cluster.iter_rows(client, files, reference, 3, files_per_task=2))
    assert [part.tolist() for part in parts] == [single_call(files[i:i + 2], reference).tolist()
                                                 for i in range(0, len(files), 2)]


@pytest.fixture(scope="module")
def broken(cohort, tmp_path_factory):
    """Files that fail in each stage of a call."""
    root = tmp_path_factory.mktemp("broken")
    bad_position = root / "bad_position.tsv"
    bad_position.write_text(vcf_line("B1", "TB1", position="12x") + "\n")
    no_sequence = root / "no_sequence.tsv"
    no_sequence.write_text(vcf_line("B2", "TB2", chromosome="7") + "\n")
    not_utf8 = root / "not_utf8.tsv"
    not_utf8.write_bytes(vcf_line("B3", "TB3").encode() + b"\xff\n")
    return {"missing": str(root / "missing.tsv"), "bad position": str(bad_position),
            "no sequence": str(no_sequence), "not utf-8": str(not_utf8)}


ERROR_CASES = [
    # (files around the cohort's first three and last two, by name; the message one call gives)
    pytest.param(["missing"], "Failed to open the VCF file", id="missing-file-in-the-middle"),
    pytest.param(["not utf-8", "missing"], "Error reading line from the VCF file", id="earlier-file-wins"),
    pytest.param(["missing", "not utf-8"], "Failed to open the VCF file", id="earlier-file-wins-reversed"),
    pytest.param(["no sequence", "missing"], "Failed to open the VCF file",
                 id="reading-a-later-file-comes-before-the-reference"),
    pytest.param(["no sequence"], "Failed to open the bytes file", id="reference-failure"),
    pytest.param(["bad position", "missing"],
                 "Failed to convert the position text to an integer: invalid digit found in string",
                 id="internal-error-before-a-later-missing-file"),
    pytest.param(["missing", 7], "Failed to open the VCF file", id="missing-file-before-an-item-not-a-str"),
    pytest.param([7, "missing"], "'int' object cannot be converted to 'PyString'", id="item-not-a-str"),
]


@pytest.mark.parametrize("grouping", [{"files_per_task": 1}, {"files_per_task": 2}], ids=["1", "2"])
@pytest.mark.parametrize("inserted, message", ERROR_CASES)
def test_the_error_of_one_call(client, cohort, broken, inserted, message, grouping):
    good, reference = cohort
    files = good[:3] + [broken.get(name, name) for name in inserted] + good[-2:]
    with pytest.raises(BaseException) as local:
        single_call(files, reference)
    assert str(local.value) == message
    for run in (cluster.annotate_rows, cluster.catalogue):
        with pytest.raises(BaseException) as remote:
            run(client, files, reference, 3, **grouping)
        assert type(remote.value) is type(local.value)
        assert remote.value.args == local.value.args
        if type(local.value) is OSError:
            assert remote.value.errno is None


def test_the_internal_error_and_its_report_as_a_local_call_gives_them(client, cohort, broken, capfd):
    # Caught as the module's callers catch it: not an Exception, recognised by its class.
    good, reference = cohort
    files = [good[0], broken["bad position"]]
    with pytest.raises(BaseException) as local:
        single_call(files, reference)
    local_report = capfd.readouterr().err
    assert local_report.startswith("mutcontextor: internal error: Failed to convert the position text")

    with pytest.raises(BaseException) as remote:
        cluster.annotate_rows(client, files, reference, 3)
    assert not isinstance(remote.value, Exception)
    assert (type(remote.value).__module__, type(remote.value).__name__) == ("mutcontextor", "InternalError")
    assert type(remote.value) is type(local.value)
    assert capfd.readouterr() == ("", local_report)

    with pytest.raises(BaseException) as quiet:
        cluster.catalogue(client, files, reference, 3, report=False)
    assert quiet.value.args == local.value.args
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("sizes, grouping, expected", [
    ([5, 5, 5], {"bytes_per_task": 10}, [[0, 1], [2]]),
    ([20, 1, 1], {"bytes_per_task": 10}, [[0], [1, 2]]),
    ([0, 0, 0], {"bytes_per_task": 1}, [[0, 1, 2]]),
    ([5, 5, 5, 5, 5], {"files_per_task": 2}, [[0, 1], [2, 3], [4]]),
], ids=["fill-to-target", "large-file-alone", "empty-files-share", "by-count"])
def test_plan_tasks_keeps_file_order(tmp_path, sizes, grouping, expected):
    files = []
    for number, size in enumerate(sizes):
        path = tmp_path / f"f{number}"
        path.write_bytes(b"x" * size)
        files.append(str(path))
    assert cluster.plan_tasks(files, **grouping) == [[files[i] for i in task] for task in expected]


def run_command(capfd, *arguments):
    status = main(list(arguments))
    out, err = capfd.readouterr()
    return status, out, err


@pytest.mark.parametrize("command, output", [("annotate", "rows.tsv"), ("catalogue", "matrix.tsv")])
def test_commands_on_a_scheduler_write_what_they_write_in_one_process(client, cohort, tmp_path, capfd,
                                                                       command, output):
    files, reference = cohort
    one, many = tmp_path / "one", tmp_path / "many"
    one.mkdir(), many.mkdir()
    local = run_command(capfd, command, *files, "--reference", reference, "--output", str(one / output))
    remote = run_command(capfd, command, *files, "--reference", reference, "--output", str(many / output),
                         "--scheduler", client.scheduler.address)
    assert remote == local
    assert (many / output).read_bytes() == (one / output).read_bytes()
    assert sorted(path.name for path in many.iterdir()) == [output]


def test_annotate_on_local_workers_writes_only_the_rows(cohort, capfd):
    # The command's own local cluster: its workers share this process's descriptor 1, the rows'.
    files, reference = cohort
    local = run_command(capfd, "annotate", *files, "--reference", reference)
    remote = run_command(capfd, "annotate", *files, "--reference", reference, "--workers", "2")
    assert remote == local
    assert local[1].count("\n") == len(single_call(files, reference))


def test_command_error_on_a_scheduler_is_the_one_process_message(client, cohort, broken, tmp_path, capfd):
    good, reference = cohort
    files = [good[0], broken["bad position"], good[1]]
    arguments = ["catalogue", *files, "--reference", reference, "--output", str(tmp_path / "matrix.tsv")]
    local = run_command(capfd, *arguments)
    remote = run_command(capfd, *arguments, "--scheduler", client.scheduler.address)
    assert remote == local == (1, "", f"mutcontextor catalogue: {files[1]}: line 1: position '12x' is not a whole number\n")
    assert list(tmp_path.iterdir()) == []

"""The engine's Python face refuses arguments it cannot honour with a Python exception, never by
reading out of bounds or by ending the process."""

import numpy as np
import pytest
from mutcontextor_tools import _engine


def texts_column(codes, texts):
    return (np.asarray(codes, dtype=np.int32), texts)


@pytest.mark.parametrize(("start", "stop"), [
    (-3, 1),   # before the first row
    (-1, 0),
    (2, 1),    # start after stop
    (0, 4),    # past the end of the column
    (4, 4),
])
def test_format_rows_refuses_rows_outside_every_column(start, stop):
    with pytest.raises(ValueError, match="rows"):
        _engine.format_rows([np.arange(3)], start, stop)


def test_format_rows_checks_the_shortest_column():
    columns = [np.arange(5), texts_column([0, 1, 0], ["a", "b"])]
    with pytest.raises(ValueError, match="rows"):
        _engine.format_rows(columns, 2, 4)
    assert _engine.format_rows(columns, 1, 3) == b"1\tb\n2\ta\n"


@pytest.mark.parametrize(("start", "stop", "expected"), [
    (0, 3, b"0\n1\n2\n"),
    (1, 3, b"1\n2\n"),
    (3, 3, b""),
    (0, 0, b""),
])
def test_format_rows_writes_the_rows_asked_for(start, stop, expected):
    assert _engine.format_rows([np.arange(3)], start, stop) == expected


@pytest.mark.parametrize("code", [-1, 2])
def test_format_rows_refuses_a_code_without_text(code):
    with pytest.raises(ValueError, match="code"):
        _engine.format_rows([texts_column([0, code], ["a", "b"])], 0, 2)


def test_plan_ranges_of_a_plain_file_cover_it(tmp_path):
    path = tmp_path / "lines.txt"
    path.write_bytes(b"x" * 10)
    assert _engine.plan_ranges(str(path), "plain", 4) == [(0, 4), (4, 8), (8, 10)]


@pytest.mark.parametrize(("compression", "target", "message"), [
    ("plain", 0, "target"),
    ("plain", -5, "target"),
    ("zip", 4, "compression"),
])
def test_plan_ranges_refuses_bad_arguments(tmp_path, compression, target, message):
    path = tmp_path / "lines.txt"
    path.write_bytes(b"x" * 10)
    with pytest.raises(ValueError, match=message):
        _engine.plan_ranges(str(path), compression, target)


def test_plan_ranges_of_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        _engine.plan_ranges(str(tmp_path / "absent"), "plain", 4)


def run_with(tmp_path, *, source=None, context=3, threads=1, mode="catalogue"):
    path = tmp_path / "calls.txt"
    path.write_text("")
    (tmp_path / "ref" / "GRCh38").mkdir(parents=True, exist_ok=True)
    return _engine.run([{"path": str(path), "format": "text", **(source or {})}], str(tmp_path / "ref"),
                       ["GRCh38"], context, mode, threads)


def test_run_of_an_empty_file_counts_nothing(tmp_path):
    result = run_with(tmp_path)
    assert result["keys"] == [] and result["counts"].shape == (96, 0)


@pytest.mark.parametrize(("arguments", "error", "message"), [
    ({"context": -1}, (ValueError, OverflowError), "context"),
    ({"context": 11}, ValueError, "at most 9"),
    ({"threads": 0}, ValueError, "threads"),
    ({"threads": -2}, (ValueError, OverflowError), "threads"),
    ({"mode": "count"}, ValueError, "mode"),
    ({"source": {"begin": -1}}, ValueError, "begin"),
    ({"source": {"end": -1}}, ValueError, "end"),
    ({"source": {"begin": 8, "end": 4}}, ValueError, "begin"),
    ({"source": {"size": -1}}, (ValueError, OverflowError), "size"),
    ({"source": {"format": "bed"}}, ValueError, "format"),
    ({"source": {"compression": "zip"}}, ValueError, "compression"),
    ({"source": {"maf_columns": list(range(9))}}, ValueError, "maf_columns"),
])
def test_run_refuses_bad_arguments(tmp_path, arguments, error, message):
    with pytest.raises(error, match=message):
        run_with(tmp_path, **arguments)


def test_sites_mode_rows_substitutions_alone(tmp_path):
    (tmp_path / "ref" / "GRCh38").mkdir(parents=True)
    (tmp_path / "calls.txt").write_text("")
    with pytest.raises(ValueError, match="substitutions alone"):
        _engine.run([{"path": str(tmp_path / "calls.txt")}], str(tmp_path / "ref"), ["GRCh38"], 3, "sites", 1,
                    kinds=["sbs", "id"])
    empty = run_with(tmp_path, mode="sites")
    assert empty["numbers"].dtype == np.uint32 and len(empty["positions"]) == 0 and empty["labels"] == []


@pytest.mark.parametrize(("groups", "positions", "least", "distance", "message"), [
    (np.zeros(3, dtype=np.int64), np.arange(2), 2, 10, "one length"),
    (np.zeros((2, 2), dtype=np.int64), np.zeros((2, 2), dtype=np.int64), 2, 10, "one-dimensional"),
    (np.zeros(3, dtype=np.int64), np.arange(3), 1, 10, "min_mutations"),
    (np.zeros(3, dtype=np.int64), np.arange(3), 2, -1, "max_mean_distance"),
])
def test_find_foci_refuses_bad_arguments(groups, positions, least, distance, message):
    with pytest.raises(ValueError, match=message):
        _engine.find_foci(groups, positions, least, distance)


@pytest.mark.parametrize("context", [-1, 10])
def test_mutation_classes_refuses_contexts_outside_the_catalogues(context):
    with pytest.raises((ValueError, OverflowError)):
        _engine.mutation_classes(context)

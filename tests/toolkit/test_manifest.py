"""The build folder's manifest: written, read back, refused when malformed, and files checked against it."""

import json
import os
import random
import zlib

import pytest

from mutcontextor_tools import manifest
from mutcontextor_tools.manifest import (MANIFEST_NAME, ManifestEntry, add_manifests, build_manifest,
                                         read_manifest, verify_file, write_manifest)
from mutcontextor_tools.errors import ToolError


def make_build(directory, chromosomes):
    """Writes {name: bytes} as NAME.txt files into `directory`; returns its path as a str."""
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in chromosomes.items():
        (directory / f"{name}.txt").write_bytes(data)
    return str(directory)


def random_bytes(rng, size):
    return bytes(rng.choices(range(20), k=size))


@pytest.mark.parametrize("seed", range(3))
def test_build_manifest_agrees_with_whole_file_checksums(tmp_path, monkeypatch, seed):
    # Hashing in steps must give the CRC-32 of the whole file; a small step puts step edges
    # everywhere, including at the file's end.
    rng = random.Random(seed)
    monkeypatch.setattr(manifest, "HASH_STEP", rng.choice([1, 7, 4096]))
    data = {str(n): random_bytes(rng, rng.randrange(0, 20_000)) for n in range(1, 5)}
    build = make_build(tmp_path / "GRCh38", data)

    entries = build_manifest(build)

    assert entries == {f"{name}.txt": ManifestEntry(len(content), os.stat(os.path.join(build, f"{name}.txt")).st_mtime_ns,
                                                    zlib.crc32(content))
                       for name, content in data.items()}


def test_write_then_read_gives_the_same_entries_and_the_documented_layout(tmp_path):
    build = make_build(tmp_path / "mm10", {"1": b"\0\1\2\3", "X": b"\3" * 10})
    entries = build_manifest(build)

    write_manifest(build, entries)

    assert read_manifest(build) == entries
    document = json.loads((tmp_path / "mm10" / MANIFEST_NAME).read_text())
    assert document["format"] == 1
    assert document["files"]["X.txt"] == {"size": 10, "mtime_ns": entries["X.txt"].mtime_ns,
                                          "crc32": zlib.crc32(b"\3" * 10)}
    assert sorted(os.listdir(build)) == ["1.txt", "X.txt", MANIFEST_NAME]  # no temporary left


def test_no_manifest_reads_as_none(tmp_path):
    assert read_manifest(make_build(tmp_path / "GRCh38", {"1": b"\0"})) is None


GOOD_ENTRY = {"size": 1, "mtime_ns": 5, "crc32": 7}


@pytest.mark.parametrize("content, reason", [
    (b"{", "not JSON"),
    (b"\xff\xfe", "not JSON"),
    (b"[]", "not a JSON object"),
    (json.dumps({"files": {}}).encode(), "format null, expected 1"),
    (json.dumps({"format": "1", "files": {}}).encode(), 'format "1", expected 1'),
    (json.dumps({"format": 1}).encode(), "no 'files' object"),
    (json.dumps({"format": 1, "files": {"a/1.txt": GOOD_ENTRY}}).encode(), 'file name "a/1.txt"'),
    (json.dumps({"format": 1, "files": {"1.txt": [1, 5, 7]}}).encode(), "the entry of 1.txt is not an object"),
    (json.dumps({"format": 1, "files": {"1.txt": {**GOOD_ENTRY, "size": -1}}}).encode(), "the entry of 1.txt needs"),
    (json.dumps({"format": 1, "files": {"1.txt": {**GOOD_ENTRY, "crc32": True}}}).encode(), "the entry of 1.txt needs"),
    (json.dumps({"format": 1, "files": {"1.txt": {**GOOD_ENTRY, "crc32": 2**32}}}).encode(), "the entry of 1.txt needs"),
    (json.dumps({"format": 1, "files": {"1.txt": {"size": 1, "crc32": 7}}}).encode(), "the entry of 1.txt needs"),
], ids=["truncated", "not-utf8", "array", "no-format", "format-as-text", "no-files", "slash-in-name",
        "entry-not-object", "negative-size", "boolean-crc", "crc-too-large", "missing-mtime"])
def test_a_malformed_manifest_is_one_line_naming_it(tmp_path, content, reason):
    build = make_build(tmp_path / "GRCh38", {"1": b"\0"})
    (tmp_path / "GRCh38" / MANIFEST_NAME).write_bytes(content)

    with pytest.raises(ToolError) as raised:
        read_manifest(build)

    message = str(raised.value)
    assert message.startswith(f"{build}/{MANIFEST_NAME}: not a valid manifest (")
    assert reason in message
    assert "\n" not in message


def test_a_newer_manifest_format_asks_for_an_update(tmp_path):
    build = make_build(tmp_path / "GRCh38", {})
    (tmp_path / "GRCh38" / MANIFEST_NAME).write_text(json.dumps({"format": 2, "files": {}}))

    with pytest.raises(ToolError, match=r"manifest format 2 is newer than this version reads \(1\); update"):
        read_manifest(build)


def set_time(path, mtime_ns):
    os.utime(path, ns=(mtime_ns, mtime_ns))


@pytest.mark.parametrize("change, reason", [
    ("none", None),
    ("touched", None),
    ("appended", "GRCh38/1.txt: size 9 differs from the manifest's 8"),
    ("byte-changed-and-touched", "GRCh38/1.txt: content differs from the manifest's (CRC-32 {crc:08x}, manifest "
                                 "{old:08x}); was it changed after 'mutcontextor reference' wrote it?"),
    ("byte-changed-same-time", None),  # the cheap check trusts an unchanged size and time
    ("removed", "GRCh38/1.txt: cannot check against the manifest: No such file or directory"),
    ("directory", "GRCh38/1.txt: not a regular file, as the manifest has it"),
], ids=["unchanged", "touched", "appended", "byte-changed-and-touched", "byte-changed-same-time", "removed",
        "directory"])
def test_verify_file(tmp_path, change, reason):
    original = bytes([0, 1, 2, 3, 0, 1, 2, 3])
    build = make_build(tmp_path / "GRCh38", {"1": original})
    path = os.path.join(build, "1.txt")
    set_time(path, 1_600_000_000_000_000_000)
    entry = build_manifest(build)["1.txt"]
    changed = original
    if change == "touched":
        set_time(path, entry.mtime_ns + 1)
    elif change == "appended":
        changed = original + b"\0"
        (tmp_path / "GRCh38" / "1.txt").write_bytes(changed)
    elif change.startswith("byte-changed"):
        changed = original[:3] + b"\x10" + original[4:]
        (tmp_path / "GRCh38" / "1.txt").write_bytes(changed)
        set_time(path, entry.mtime_ns + (5 if change.endswith("touched") else 0))
    elif change == "removed":
        os.unlink(path)
    elif change == "directory":
        os.unlink(path)
        os.mkdir(path)

    found = verify_file(path, entry)

    expected = reason.format(crc=zlib.crc32(changed), old=entry.crc32) if reason else None
    assert found == expected


def test_verified_checksums_are_kept_per_file_state(tmp_path, monkeypatch):
    build = make_build(tmp_path / "GRCh38", {"1": b"\1" * 1000})
    path = os.path.join(build, "1.txt")
    entry = build_manifest(build)["1.txt"]
    set_time(path, entry.mtime_ns + 10)  # forces the content check
    hashed = []
    real_crc32 = zlib.crc32
    monkeypatch.setattr(manifest.zlib, "crc32", lambda data, value=0: hashed.append(len(data)) or real_crc32(data, value))

    results = [verify_file(path, entry) for _ in range(5)]
    hashed_once = len(hashed)
    (tmp_path / "GRCh38" / "1.txt").write_bytes(b"\2" * 1000)  # a new state: hashed again, and caught
    set_time(path, entry.mtime_ns + 20)
    after_change = verify_file(path, entry)

    assert results == [None] * 5
    assert hashed_once == 1
    assert len(hashed) == 2
    assert after_change.startswith("GRCh38/1.txt: content differs from the manifest's")


def test_add_manifests_writes_every_build_folder(tmp_path):
    rng = random.Random(3)
    reference = tmp_path / "ref"
    make_build(reference / "GRCh38", {"1": random_bytes(rng, 300), "2": random_bytes(rng, 10)})
    make_build(reference / "mm10", {"chr1": random_bytes(rng, 50)})
    (reference / "notes").mkdir()  # no chromosome files: not a build
    (reference / "notes" / "readme.md").write_text("x")

    written = add_manifests(str(reference))

    assert written == [str(reference / "GRCh38"), str(reference / "mm10")]
    for build in written:
        assert read_manifest(build) == build_manifest(build)
    assert not (reference / "notes" / MANIFEST_NAME).exists()


def test_add_manifests_on_a_build_folder_itself(tmp_path):
    build = make_build(tmp_path / "GRCh37", {"1": b"\0\1"})

    assert add_manifests(build) == [build]
    assert sorted(read_manifest(build)) == ["1.txt"]


@pytest.mark.parametrize("setup, message", [
    ("missing", "{path}: no such reference directory"),
    ("file", "{path}: not a directory"),
    ("empty", "{path}: no build folder with chromosome files (*.txt) in it"),
], ids=["missing", "file", "empty"])
def test_add_manifests_refuses_what_holds_no_build(tmp_path, setup, message):
    path = tmp_path / "ref"
    if setup == "file":
        path.write_text("x")
    elif setup == "empty":
        (path / "GRCh38").mkdir(parents=True)

    with pytest.raises(ToolError) as raised:
        add_manifests(str(path))

    assert str(raised.value) == message.format(path=path)

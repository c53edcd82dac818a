"""Fixture builders shared by the test modules: variant files and reference directories in tmp_path."""

import itertools

import pytest

from helpers import encode_bases


@pytest.fixture
def write_vcf(tmp_path):
    """write_vcf(lines, name=...) writes a variant file and returns its path as a str.

    `lines` is a list of str lines (each written with a line feed) or the whole content as bytes.
    """
    counter = itertools.count()

    def write(lines, name=None):
        path = tmp_path / (name or f"variants{next(counter)}.vcf")
        data = lines if isinstance(lines, bytes) else "".join(line + "\n" for line in lines).encode()
        path.write_bytes(data)
        return str(path)

    return write


@pytest.fixture
def make_reference(tmp_path):
    """make_reference({"GRCh38": {"1": bytes or str}}) writes a reference tree; returns its root.

    A str value is encoded with `encode_bases`; bytes are written as they are.
    """

    def make(builds, name="reference"):
        root = tmp_path / name
        for build, chromosomes in builds.items():
            (root / build).mkdir(parents=True, exist_ok=True)
            for chromosome, content in chromosomes.items():
                data = encode_bases(content) if isinstance(content, str) else content
                (root / build / f"{chromosome}.txt").write_bytes(data)
        root.mkdir(parents=True, exist_ok=True)
        return str(root)

    return make

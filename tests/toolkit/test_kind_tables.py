"""The DBS-78 and ID-83 class lists against COSMIC's own tables (those MutationalPatterns bundles),
and `fit` on DBS and ID catalogues with them, rows matched by name."""

from __future__ import annotations

import argparse
import subprocess

import numpy as np
import pytest

from mutcontextor_tools import kinds
from mutcontextor_tools.commands import fit
from peers import needs_mutational_patterns

TABLES = {"dbs": "dbs_COSMIC_v3.2_reference_GRCh37.txt", "id": "indel_COSMIC_v3.2_reference_GRCh37.txt"}


def cosmic_table(kind: str) -> str:
    folder = subprocess.run(["Rscript", "-e", 'cat(system.file("extdata/signatures", package="MutationalPatterns"))'],
                            capture_output=True, text=True, check=True).stdout
    return f"{folder}/{TABLES[kind]}"


def read_table(path):
    lines = open(path).read().splitlines()
    header = lines[0].split("\t")
    classes = [line.split("\t")[0] for line in lines[1:]]
    values = np.array([[float(cell) for cell in line.split("\t")[1:]] for line in lines[1:]])
    return header[1:], classes, values


@needs_mutational_patterns
@pytest.mark.parametrize("kind", ["dbs", "id"])
def test_the_classes_are_cosmics_in_cosmics_order(kind):
    _, classes, _ = read_table(cosmic_table(kind))
    assert classes == list(kinds.classes_of(kind))


@needs_mutational_patterns
@pytest.mark.parametrize("kind, planted", [("dbs", ("DBS2", "DBS5")), ("id", ("ID1", "ID6"))])
def test_fit_finds_planted_signatures_in_a_catalogue_of_another_row_order(tmp_path, kind, planted):
    table = cosmic_table(kind)
    names, classes, values = read_table(table)
    rng = np.random.default_rng(5)
    columns = [names.index(name) for name in planted]
    profile = values[:, columns] @ np.array([0.6, 0.4])
    counts = rng.multinomial(4000, profile / profile.sum())
    order = rng.permutation(len(classes))
    catalogue = tmp_path / f"{kind}.tsv"
    catalogue.write_text("Type\tS1\n" + "".join(f"{classes[row]}\t{counts[row]}\n" for row in order))
    output = tmp_path / "exposures.tsv"
    parser = argparse.ArgumentParser()
    fit.add_arguments(parser)
    assert fit.main(parser.parse_args([str(catalogue), "--signatures", table, "--output", str(output)])) == 0
    lines = output.read_text().splitlines()
    exposures = {line.split("\t")[0]: float(line.split("\t")[1]) for line in lines[1:]}
    found = sum(exposures.get(name, 0.0) for name in planted)
    assert found >= 0.9 * 4000, exposures

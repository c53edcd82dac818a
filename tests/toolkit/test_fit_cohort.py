"""Fitting cohorts: per-signature thresholds, the cohort prior, the residual test, bootstrap
coverage, and doublet and indel tables.

Every signature table here is made up in the test from a seeded generator.
"""

import argparse
import itertools

import numpy as np
import pytest

from mutcontextor_tools import fitting as fit
from mutcontextor_tools.commands import fit as fit_command
from mutcontextor_tools.fitting import resampling
from mutcontextor_tools.errors import ToolError


def profiles(count, seed, classes=96, concentration=0.3):
    rng = np.random.default_rng(seed)
    return rng.dirichlet(np.full(classes, concentration), size=count).T


def cohort(signatures, samples, mutations, common, per_sample, seed, outside=None, outside_share=0.0):
    """Counts (C, n) and the true active sets (K, n): each sample mixes `per_sample` of the `common`
    signatures (flat Dirichlet shares), plus `outside_share` of its mutations from `outside`."""
    rng = np.random.default_rng(seed)
    counts = np.zeros((signatures.shape[0], samples))
    truth = np.zeros((signatures.shape[1], samples), dtype=bool)
    for sample in range(samples):
        chosen = rng.choice(common, size=per_sample, replace=False)
        truth[chosen, sample] = True
        profile = signatures[:, chosen] @ rng.dirichlet(np.ones(per_sample))
        if outside is not None:
            profile = (1 - outside_share) * profile + outside_share * outside
        counts[:, sample] = rng.multinomial(mutations, profile)
    return counts, truth


def f1(called, truth):
    hits = (called & truth).sum(axis=0)
    return float(np.mean(2 * hits / (called.sum(axis=0) + truth.sum(axis=0))))


def test_thresholds_per_signature_and_sample_agree_with_one_number_and_rule_signatures_out():
    signatures = profiles(20, seed=3)
    counts, _ = cohort(signatures, 12, 1500, np.arange(20), 3, seed=4)

    scalar = fit.fit_catalogue(signatures, counts, "sparse", 4.0)
    np.testing.assert_allclose(fit.fit_catalogue(signatures, counts, "sparse", np.full(20, 4.0)), scalar)
    np.testing.assert_allclose(fit.fit_catalogue(signatures, counts, "sparse", np.full((20, 12), 4.0)), scalar)
    # An unreachable threshold keeps a signature out of every sample, even where it was active.
    used = int(np.argmax((scalar > 0).sum(axis=1)))
    barred = np.full(20, 4.0)
    barred[used] = np.inf
    assert not (fit.fit_catalogue(signatures, counts, "sparse", barred)[used] > 0).any()


def test_cohort_prior_recovers_a_planted_sparse_cohort_better_at_low_counts():
    signatures = profiles(60, seed=5)
    common = np.arange(6)
    counts, truth = cohort(signatures, 60, 100, common, 3, seed=6)

    alone = fit.fit_catalogue(signatures, counts, "sparse", fit.sparse_thresholds(signatures, counts, prior=False))
    prior = fit.fit_catalogue(signatures, counts, "sparse", fit.sparse_thresholds(signatures, counts))

    assert f1(prior > 0, truth) > f1(alone > 0, truth) + 0.04
    assert f1(prior > 0, truth) > 0.8
    # Signatures the cohort never shows are held back.
    assert (prior[6:] > 0).sum() < (alone[6:] > 0).sum() / 2
    np.testing.assert_allclose(prior.sum(axis=0), counts.sum(axis=0))


def test_small_catalogues_are_fitted_without_the_prior():
    signatures = profiles(10, seed=7)
    counts, _ = cohort(signatures, fit.PRIOR_SAMPLES - 1, 500, np.arange(10), 2, seed=8)
    assert fit.sparse_thresholds(signatures, counts) == fit.DEFAULT_THRESHOLD


@pytest.mark.parametrize("mutations", [200, 3000])
def test_residual_test_flags_few_samples_of_the_reference_and_many_with_an_outside_signature(mutations):
    signatures = profiles(25, seed=9)
    outside = profiles(1, seed=10)[:, 0]
    clean, _ = cohort(signatures, 80, mutations, np.arange(25), 3, seed=11)
    mixed, _ = cohort(signatures, 80, mutations, np.arange(25), 3, seed=12, outside=outside, outside_share=0.3)

    flagged = []
    for counts in (clean, mixed):
        exposures = fit.fit_catalogue(signatures, counts, "sparse", fit.sparse_thresholds(signatures, counts))
        flagged.append(float((fit.residual_p_values(signatures, counts, exposures, seed=1) < 0.05).mean()))
    # Calibrated at 5% for one fixed set, conservative after the search: a generous bound.
    assert flagged[0] <= 0.12
    assert flagged[1] >= 0.6


def test_residual_p_values_are_reproducible_and_one_for_empty_samples():
    signatures = profiles(8, seed=13)
    counts, _ = cohort(signatures, 5, 400, np.arange(8), 2, seed=14)
    counts[:, 2] = 0
    exposures = fit.fit_catalogue(signatures, counts)
    first = fit.residual_p_values(signatures, counts, exposures, seed=5, draws=50)
    np.testing.assert_array_equal(first, fit.residual_p_values(signatures, counts, exposures, seed=5, draws=50))
    assert first[2] == 1.0 and ((first >= 1 / 51) & (first <= 1)).all()


@pytest.mark.parametrize("change", ["itself", "one absent added", "one active dropped"])
def test_a_search_started_from_a_fit_reaches_the_search_from_one_signature(change):
    signatures = profiles(30, seed=21)
    counts, _ = cohort(signatures, 20, 3000, np.arange(8), 3, seed=22)
    cold = fit.fit_sparse_many(signatures, counts)
    start = cold.copy()
    for sample in range(counts.shape[1]):
        active = np.flatnonzero(cold[:, sample] > 0)
        if change == "one absent added":
            start[np.setdiff1d(np.arange(30), active)[sample % 20], sample] = 0.05 * counts[:, sample].sum()
        elif change == "one active dropped" and len(active) > 1:
            start[active[0], sample] = 0.0

    warm = fit.fit_sparse_many(signatures, counts, start=start)

    np.testing.assert_array_equal(warm > 0, cold > 0)
    np.testing.assert_allclose(warm, cold, rtol=1e-4, atol=1e-3)


def test_bootstrap_splits_each_sample_own_mutations_with_the_fit_as_mean():
    signatures = profiles(10, seed=23)
    counts, _ = cohort(signatures, 1, 800, np.arange(4), 3, seed=24)
    exposures = fit.fit_sparse_many(signatures, counts)
    rng = np.random.default_rng(25)
    replicates = np.repeat(exposures, 4000, axis=1)
    replicates[:, ::2] *= rng.uniform(0.5, 1.5, size=(10, 1))  # other exposures for half the draws

    split = resampling.attributed(signatures, counts[:, 0], replicates, rng)

    assert split.dtype == np.float64 and (split == np.round(split)).all()
    np.testing.assert_array_equal(split.sum(axis=0), np.full(4000, counts.sum()))
    assert (split[exposures[:, 0] == 0] == 0).all()
    # At the maximum of the likelihood the split's mean is the fit: within 4 standard errors.
    at_fit = split[:, 1::2]
    error = at_fit.std(axis=1) / np.sqrt(at_fit.shape[1]) + 1e-9
    assert (np.abs(at_fit.mean(axis=1) - exposures[:, 0]) < 4 * error + 1e-6).all()
    assert (at_fit.std(axis=1)[exposures[:, 0] > 0] > 0).all()


@pytest.mark.slow
def test_bootstrap_intervals_cover_true_exposures():
    signatures = profiles(20, seed=15)
    rng = np.random.default_rng(16)
    samples, mutations = 40, 2000
    truth = np.zeros((20, samples))
    counts = np.zeros((96, samples))
    for sample in range(samples):
        chosen = rng.choice(6, size=3, replace=False)
        truth[chosen, sample] = rng.dirichlet(np.ones(3)) * mutations
        counts[:, sample] = rng.multinomial(mutations, signatures @ truth[:, sample] / mutations)
    threshold = fit.sparse_thresholds(signatures, counts)
    result = fit.bootstrap(signatures, counts, 200, seed=3, threshold=threshold)
    active = truth > 0
    covered = (result.lower <= truth) & (truth <= result.upper)
    assert 0.85 <= covered[active].mean() <= 1.0
    assert (result.upper[~active] == 0).mean() > 0.8


# COSMIC's names of the 78 doublet and 83 indel classes.
def doublet_classes():
    complement = str.maketrans("ACGT", "TGCA")
    classes = []
    for reference in ("AC", "AT", "CC", "CG", "CT", "GC", "TA", "TC", "TG", "TT"):
        seen = set()
        for first, second in itertools.product("ACGT", repeat=2):
            if first == reference[0] or second == reference[1]:
                continue
            alternate = first + second
            if reference == reference.translate(complement)[::-1]:
                twin = alternate.translate(complement)[::-1]
                if twin in seen:
                    continue
            seen.add(alternate)
            classes.append(f"{reference}>{alternate}")
    return classes


def indel_classes():
    classes = [f"1:{kind}:{base}:{length}" for kind in ("Del", "Ins") for base in ("C", "T") for length in range(6)]
    classes += [f"{size}:{kind}:R:{length}" for kind in ("Del", "Ins") for size in range(2, 6) for length in range(6)]
    classes += [f"{size}:Del:M:{length}" for size in range(2, 6) for length in range(1, size if size < 5 else 6)]
    return classes


def write_table(path, classes, names, values, order):
    with open(path, "w") as table:
        table.write("\t".join(["Type", *names]) + "\n")
        for row in order:
            table.write("\t".join([classes[row], *(repr(float(value)) for value in values[row])]) + "\n")
    return str(path)


def run_fit(*argv):
    parser = argparse.ArgumentParser()
    fit_command.add_arguments(parser)
    return fit_command.main(parser.parse_args([str(argument) for argument in argv]))


@pytest.mark.parametrize("classes, prefix", [(doublet_classes(), "DBS"), (indel_classes(), "ID")])
def test_doublet_and_indel_tables_are_fitted_by_class_name(tmp_path, classes, prefix):
    assert len(classes) == (78 if prefix == "DBS" else 83) and len(set(classes)) == len(classes)
    signatures = profiles(10, seed=17, classes=len(classes))
    names = [f"{prefix}{index + 1}" for index in range(10)]
    rng = np.random.default_rng(18)
    truth = np.zeros((10, 4))
    truth[[0, 3], 0], truth[[1, 2], 1], truth[[4, 7], 2], truth[[5, 6], 3] = 600, 400, 700, 900
    counts = np.stack([sum((rng.multinomial(int(n), signatures[:, k]) for k, n in enumerate(truth[:, s]) if n),
                           np.zeros(len(classes))) for s in range(4)], axis=1)
    table = write_table(tmp_path / "signatures.tsv", classes, names, signatures, range(len(classes)))
    catalogue = write_table(tmp_path / "catalogue.tsv", classes, [f"S{s}" for s in range(4)], counts,
                            rng.permutation(len(classes)))
    output = tmp_path / "exposures.tsv"

    assert run_fit(catalogue, "--signatures", table, "--output", output) == 0

    lines = [line.split("\t") for line in output.read_text().splitlines()]
    assert [line[0] for line in lines[1:]] == names
    values = np.array([[float(cell) for cell in line[1:]] for line in lines[1:]])
    np.testing.assert_array_equal(values > 0, truth > 0)


def test_a_table_of_another_kind_of_class_is_refused_by_name(tmp_path):
    doublets, indels = doublet_classes(), indel_classes()
    table = write_table(tmp_path / "signatures.tsv", indels, ["ID1"], profiles(1, 19, len(indels)), range(83))
    catalogue = write_table(tmp_path / "catalogue.tsv", doublets, ["S"], np.ones((78, 1)), range(78))
    with pytest.raises(ToolError, match="holds doublet .* indel"):
        run_fit(catalogue, "--signatures", table, "--output", tmp_path / "exposures.tsv")

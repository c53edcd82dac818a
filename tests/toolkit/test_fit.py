"""`mutcontextor fit`: reading the tables, the fitting methods, bootstrap and the output files.

Every signature table here is made up in the test from a seeded generator.
"""

import argparse
import os
import pathlib
import signal
import subprocess
import time

import numpy as np
import pytest

from helpers import CONSOLE, child_process, stop_with
from mutcontextor_tools import fitting
from mutcontextor_tools.fitting import resampling, residual
from mutcontextor_tools.commands import fit as fit_command
from mutcontextor_tools.catalogue import mutation_classes
from mutcontextor_tools.errors import ToolError
from mutcontextor_tools.signatures import normalised, read_catalogue, read_signatures

CLASSES = mutation_classes(3)


def make_signatures(count, seed, concentration=0.3, classes=96):
    """(classes, count) random profiles, each column summing to 1."""
    rng = np.random.default_rng(seed)
    return rng.dirichlet(np.full(classes, concentration), size=count).T


def mixture(signatures, exposures, rng):
    """Multinomial counts (C,) with exposures[k] mutations drawn from signature k."""
    counts = np.zeros(signatures.shape[0], dtype=np.int64)
    for column, mutations in enumerate(exposures):
        if mutations:
            counts += rng.multinomial(int(mutations), signatures[:, column])
    return counts


def write_signature_table(path, signatures, names, classes=CLASSES, layout="label", order=None):
    order = range(len(classes)) if order is None else order
    with open(path, "w") as table:
        if layout == "label":
            table.write("\t".join(["Type", *names]) + "\n")
        else:
            table.write("\t".join(["Type", "Subtype", *names]) + "\n")
        for row in order:
            label = classes[row]
            cells = [label] if layout == "label" else [label[2:5], label[0] + label[2] + label[6]]
            table.write("\t".join([*cells, *(repr(float(value)) for value in signatures[row])]) + "\n")
    return str(path)


def write_catalogue(path, counts, samples, classes=CLASSES, first="Type", order=None):
    order = range(len(classes)) if order is None else order
    with open(path, "w") as table:
        table.write("\t".join([first, *samples]) + "\n")
        for row in order:
            table.write("\t".join([classes[row], *(str(value) for value in counts[row])]) + "\n")
    return str(path)


def run_fit(*argv):
    parser = argparse.ArgumentParser()
    fit_command.add_arguments(parser)
    return fit_command.main(parser.parse_args([str(argument) for argument in argv]))


def read_exposures(path):
    lines = path.read_text().splitlines()
    header = lines[0].split("\t")
    names = [line.split("\t")[0] for line in lines[1:]]
    values = np.array([[float(cell) for cell in line.split("\t")[1:]] for line in lines[1:]])
    return header, names, values


@pytest.fixture
def cohort(tmp_path):
    """Twelve signatures, eight samples of two or three of them, the tables on disk."""
    rng = np.random.default_rng(11)
    signatures = make_signatures(12, seed=1)
    names = [f"Sig{index}" for index in range(12)]
    truth = np.zeros((12, 8))
    for sample in range(8):
        chosen = rng.choice(12, size=2 + sample % 2, replace=False)
        truth[chosen, sample] = rng.integers(800, 3000, size=len(chosen))
    counts = np.stack([mixture(signatures, truth[:, sample], rng) for sample in range(8)], axis=1)
    samples = [f"S{index}" for index in range(8)]
    return {
        "signatures": signatures, "names": names, "truth": truth, "counts": counts, "samples": samples,
        "signature_path": write_signature_table(tmp_path / "signatures.tsv", signatures, names),
        "catalogue_path": write_catalogue(tmp_path / "catalogue.tsv", counts, samples),
    }


@pytest.mark.parametrize("method", ["nnls", "sparse"])
def test_exact_mixtures_are_recovered(method):
    signatures = make_signatures(10, seed=2)
    rng = np.random.default_rng(3)
    truth = np.zeros((10, 6))
    for sample in range(6):
        truth[rng.choice(10, size=3, replace=False), sample] = rng.uniform(50, 5000, size=3)
    counts = signatures @ truth

    exposures = fitting.fit_catalogue(signatures, counts, method)

    np.testing.assert_allclose(exposures, truth, rtol=1e-5, atol=1e-3)


def test_sparse_finds_the_active_sets_of_seeded_mixtures():
    signatures = make_signatures(30, seed=4)
    rng = np.random.default_rng(5)
    truth = np.zeros((30, 20))
    for sample in range(20):
        truth[rng.choice(30, size=1 + sample % 4, replace=False), sample] = rng.integers(500, 4000, size=1 + sample % 4)
    counts = np.stack([mixture(signatures, truth[:, sample], rng) for sample in range(20)], axis=1)

    # At the default threshold a sample now and then takes a spurious signature by chance (the
    # precision is about 0.93 on the benchmark); well above it, every active set here is exact.
    sparse = fitting.fit_catalogue(signatures, counts, "sparse", threshold=10.0)
    nnls = fitting.fit_catalogue(signatures, counts, "nnls")

    np.testing.assert_array_equal(sparse > 0, truth > 0)
    # Exposures nearer the truth than those of NNLS, and every mutation attributed.
    def error(exposures):
        return (np.abs(exposures - truth).sum(axis=0) / counts.sum(axis=0)).mean()

    assert error(sparse) < min(0.05, error(nnls))
    np.testing.assert_allclose(sparse.sum(axis=0), counts.sum(axis=0), rtol=1e-6)
    # NNLS over all signatures spreads small exposures over inactive ones.
    assert ((nnls > 0) & (truth == 0)).any()


def test_batched_and_one_sample_searches_agree():
    signatures = make_signatures(25, seed=6, concentration=1.0)
    rng = np.random.default_rng(7)
    counts = np.stack([mixture(signatures, rng.integers(0, 400, size=25) * (rng.random(25) < 0.2), rng)
                       for _ in range(15)], axis=1)

    together = fitting.fit_sparse_many(signatures, counts.astype(float))
    alone = np.stack([fitting.fit_sparse(signatures, counts[:, sample].astype(float)) for sample in range(15)], axis=1)

    np.testing.assert_allclose(together, alone, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("threads, threshold, started", [(2, 4.0, False), (3, "per sample", False),
                                                      (16, 2.0, True)])
def test_sparse_on_threads_gives_the_bytes_of_one_thread(threads, threshold, started):
    signatures = make_signatures(20, seed=30, concentration=0.8)
    rng = np.random.default_rng(31)
    counts = np.stack([mixture(signatures, rng.integers(0, 500, size=20) * (rng.random(20) < 0.3), rng)
                       for _ in range(40)], axis=1).astype(float)
    counts[:, 5] = 0.0
    if threshold == "per sample":
        threshold = rng.uniform(1.0, 8.0, size=(20, 40))
    start = fitting.fit_nnls(signatures, counts[:, 0])[:, None] * np.ones(40) if started else None
    one = fitting.fit_sparse_many(signatures, counts, threshold, start)
    # The forward steps' hundreds of fits are cut between the threads.
    many = fitting.fit_sparse_many(signatures, counts, threshold, start, threads=threads)

    assert many.tobytes() == one.tobytes()
    assert (one[:, 5] == 0).all() and (one > 0).sum() > 40


def test_sparse_ends_where_no_single_step_passes_the_threshold():
    # Ten signatures: every inactive one is among the candidates worked out exactly.
    signatures = make_signatures(10, seed=20, concentration=1.0)
    rng = np.random.default_rng(21)
    counts = np.stack([mixture(signatures, rng.integers(20, 600, size=10) * (rng.random(10) < 0.4), rng)
                       for _ in range(12)], axis=1).astype(float)
    threshold = 3.0

    exposures = fitting.fit_catalogue(signatures, counts, "sparse", threshold)

    def best_likelihood(sample, members):
        start = np.full((1, len(members)), counts[:, sample].sum() / len(members))
        return fitting.poisson_fit(signatures[:, members][None], counts[:, sample][None], start)[1][0]

    for sample in range(12):
        members = np.flatnonzero(exposures[:, sample]).tolist()
        here = best_likelihood(sample, members)
        for k in set(range(10)) - set(members):
            assert best_likelihood(sample, members + [k]) - here < threshold
        for position in range(len(members) if len(members) > 1 else 0):
            assert here - best_likelihood(sample, members[:position] + members[position + 1:]) >= threshold


def test_classes_no_signature_explains_neither_add_a_signature_nor_lose_mutations():
    signatures = make_signatures(10, seed=30, concentration=1.0)
    # Class 0: a trace in the first signature, nothing in the others. Classes 1 to 10: traces in
    # all, far below the fit's floor.
    signatures[0] = 0.0
    signatures[0, 0] = 1e-16
    signatures[1:11] = 1e-13
    signatures /= signatures.sum(axis=0)
    rng = np.random.default_rng(31)
    stray = np.stack([rng.multinomial(600, signatures[:, 0]) for _ in range(6)], axis=1).astype(float)
    stray[0] += 1  # one mutation in class 0 in each sample
    traces = np.stack([mixture(signatures, [600, 400] + [0] * 8, rng) for _ in range(3)], axis=1).astype(float)
    traces[1:11] += 8  # and mutations in the classes of traces

    exposures = fitting.fit_catalogue(signatures, np.concatenate([stray, traces], axis=1), "sparse")

    # The stray mutation is no reason for a second signature.
    assert (np.round(exposures[:, :6], 2) > 0).sum(axis=0).tolist() == [1] * 6
    assert (np.round(exposures[:, 6:], 2) > 0).sum(axis=0).tolist() == [2] * 3
    # The exposures share out every mutation of each sample.
    np.testing.assert_allclose(exposures.sum(axis=0), np.concatenate([stray, traces], axis=1).sum(axis=0),
                               rtol=1e-9)


def test_maximum_likelihood_fit_meets_the_optimality_conditions():
    signatures = make_signatures(6, seed=8, concentration=2.0)
    rng = np.random.default_rng(9)
    counts = np.stack([rng.multinomial(300, signatures @ rng.dirichlet(np.ones(6))) for _ in range(10)]).astype(float)
    batch = np.broadcast_to(signatures, (10, *signatures.shape)).copy()

    exposures, likelihood = fitting.poisson_fit(batch, counts, np.full((10, 6), 50.0))

    reconstruction = np.einsum("bca,ba->bc", batch, exposures)
    gradient = np.einsum("bca,bc->ba", batch, counts / reconstruction) - 1.0
    positive = exposures > 1e-6
    assert np.abs(gradient[positive]).max() < 1e-5
    assert gradient[~positive].max(initial=-1.0) < 1e-5
    np.testing.assert_allclose(exposures.sum(axis=1), counts.sum(axis=1), rtol=1e-8)
    np.testing.assert_allclose(likelihood, (counts * np.log(reconstruction)).sum(axis=1) - exposures.sum(axis=1))


def poisson_problems(seed):
    """Seeded fits of every shape the search gives: padding columns, classes without mutations or
    without any signature, nearly collinear signatures, a single mutation, starts at 0."""
    rng = np.random.default_rng(seed)
    batch, counts, starts = [], [], []
    for index in range(60):
        width = int(rng.integers(1, 9))
        used = int(rng.integers(1, width + 1))
        signatures = make_signatures(width, seed=seed * 100 + index, concentration=float(rng.choice([0.1, 1.0])))
        signatures[:, used:] = 0.0
        if index % 5 == 1 and used > 1:  # two signatures a few percent apart
            signatures[:, 1] = 0.97 * signatures[:, 0] + 0.03 * signatures[:, 1]
        if index % 7 == 2:  # a class no signature has
            signatures[3] = 0.0
            signatures[:, :used] /= signatures[:, :used].sum(axis=0)
        mutations = int(rng.choice([1, 40, 3000, 200_000]))
        weights = rng.dirichlet(np.ones(used))
        row = rng.multinomial(mutations, signatures[:, :used] @ weights).astype(float)
        if index % 7 == 2:
            row[3] += 2
        start = np.zeros(width)
        start[:used] = rng.uniform(0.0, 1.0, used) * mutations + (index % 3) * mutations
        batch.append(signatures)
        counts.append(row)
        starts.append(start)
    return batch, counts, starts


def test_maximum_likelihood_fits_reach_an_independent_optimisers_optimum():
    from scipy.optimize import minimize

    batch, counts, starts = poisson_problems(seed=3)
    for signatures, row, start in zip(batch, counts, starts):
        (exposures,), (found,) = fitting.poisson_fit(signatures[None], row[None], start[None])
        floor = max(row.sum(), 1.0) * 1e-12

        def negative(h):
            return -((row * np.log(np.maximum(signatures @ h, floor))).sum() - h.sum())

        def slope(h):
            return -(signatures.T @ (row / np.maximum(signatures @ h, floor)) - 1.0)

        best = minimize(negative, np.maximum(start, 1.0), jac=slope, method="L-BFGS-B",
                        bounds=[(0, None)] * len(start), options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 10_000})
        assert found >= -best.fun - 1e-6 * max(1.0, abs(best.fun))
        assert found == pytest.approx(-negative(exposures), rel=1e-12, abs=1e-9)
        assert (exposures >= 0).all() and (exposures[signatures.sum(axis=0) == 0] == 0).all()


def test_maximum_likelihood_fits_do_not_depend_on_their_batch_or_threads():
    from mutcontextor_tools import _engine

    batch, counts, starts = poisson_problems(seed=4)
    width = max(signatures.shape[1] for signatures in batch)
    padded = np.zeros((len(batch), 96, width))
    start = np.zeros((len(batch), width))
    for index, signatures in enumerate(batch):
        padded[index, :, :signatures.shape[1]] = signatures
        start[index, :signatures.shape[1]] = starts[index]
    row = np.stack(counts)
    # 1,000 fits: more than one thread's share.
    many = np.repeat(padded, 17, axis=0)[:1000], np.repeat(row, 17, axis=0)[:1000], np.repeat(start, 17, axis=0)[:1000]
    one = fitting.poisson_fit(*many)
    for threads in (2, 3, 16):
        assert all(a.tobytes() == b.tobytes() for a, b in zip(fitting.poisson_fit(*many, threads=threads), one))
    order = np.random.default_rng(5).permutation(1000)
    shuffled = fitting.poisson_fit(many[0][order], many[1][order], many[2][order], threads=4)
    assert shuffled[0].tobytes() == one[0][order].tobytes() and shuffled[1].tobytes() == one[1][order].tobytes()
    # The 17 copies of each problem, wherever they fall in the threads' shares, and a problem fitted alone.
    assert all(np.unique(one[0][first:first + 17], axis=0).shape[0] == 1 for first in range(0, 1000, 17))
    alone = fitting.poisson_fit(padded[7:8], row[7:8], start[7:8])
    assert alone[0].tobytes() == one[0][7 * 17].tobytes() and alone[1][0] == one[1][7 * 17]
    with pytest.raises(ValueError, match="counts is problems x classes"):
        fitting.poisson_fit(padded, row[:, :90], start)
    with pytest.raises(ValueError, match="threads is 1 or more"):
        _engine.poisson_fit(padded, row, start, [1.0], 1e-12, 60, 1e-9, 0)


def test_fits_of_sets_of_one_table_are_the_fits_of_the_gathered_signatures():
    from mutcontextor_tools import _engine
    from mutcontextor_tools.fitting import likelihood

    signatures = make_signatures(12, seed=40, concentration=0.5)
    rng = np.random.default_rng(41)
    counts = np.stack([mixture(signatures, rng.integers(0, 300, size=12) * (rng.random(12) < 0.4), rng)
                       for _ in range(30)]).astype(float)  # (N, C)
    members = np.full((500, 5), -1, dtype=np.int64)
    for row in range(500):
        chosen = rng.choice(12, size=int(rng.integers(1, 6)), replace=False)
        members[row, :len(chosen)] = chosen
    owners = rng.integers(0, 30, size=500).astype(np.int64)
    start = np.where(members >= 0, rng.uniform(1.0, 200.0, size=members.shape), 0.0)
    gathered = np.concatenate([signatures, np.zeros((96, 1))], axis=1)[:, members].transpose(1, 0, 2)

    for threads in (1, 4):
        by_sets = likelihood.poisson_fit_sets(np.ascontiguousarray(signatures.T), members, counts, owners, start,
                                              threads)
        by_batch = fitting.poisson_fit(gathered, counts[owners], start)
        assert by_sets[0].tobytes() == by_batch[0].tobytes() and by_sets[1].tobytes() == by_batch[1].tobytes()
    fractions = likelihood._STEP_FRACTIONS
    for bad_members, bad_owners, message in ((members + 12, owners, "members are -1 or rows"),
                                             (members - 1, owners, "members are -1 or rows"),
                                             (members, owners + 30, "owners are rows of counts"),
                                             (members, owners[:-1], "owners one per fit")):
        with pytest.raises(ValueError, match=message):
            _engine.poisson_fit_sets(signatures.T, bad_members, counts, bad_owners, start, fractions, 1e-12, 60, 1e-9)


def test_threshold_trades_signatures_for_likelihood():
    signatures = make_signatures(20, seed=10)
    rng = np.random.default_rng(12)
    counts = mixture(signatures, np.array([3000, 30] + [0] * 18), rng).astype(float)

    low = fitting.fit_sparse(signatures, counts, threshold=0.5)
    high = fitting.fit_sparse(signatures, counts, threshold=1e6)

    assert np.count_nonzero(high) == 1 and high[0] == counts.sum()
    assert np.count_nonzero(low) >= 2


def test_cosine_baseline_drops_what_does_not_move_the_similarity():
    signatures = make_signatures(20, seed=13)
    rng = np.random.default_rng(14)
    counts = mixture(signatures, np.array([2000, 1500, 0, 0, 800] + [0] * 15), rng).astype(float)

    baseline = fitting.fit_cosine(signatures, counts)

    assert set(np.flatnonzero(baseline)) <= set(np.flatnonzero(fitting.fit_nnls(signatures, counts)))
    assert {0, 1, 4} <= set(np.flatnonzero(baseline))


def test_command_writes_exposures_and_summary(tmp_path, cohort):
    output, summary = tmp_path / "exposures.tsv", tmp_path / "summary.tsv"

    assert run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", output,
                   "--summary", summary) == 0

    header, names, values = read_exposures(output)
    assert header == ["Signature", *cohort["samples"]]
    assert names == cohort["names"]
    assert all(len(cell.split(".")[1]) == 2 for line in output.read_text().splitlines()[1:]
               for cell in line.split("\t")[1:])
    np.testing.assert_array_equal(values > 0, cohort["truth"] > 0)
    expected = normalised(cohort["signatures"]) @ values
    lines = [line.split("\t") for line in summary.read_text().splitlines()]
    assert lines[0] == ["Sample", "Mutations", "CosineSimilarity", "RelativeError", "ActiveSignatures", "ResidualP",
                        "Unexplained"]
    for column, cells in enumerate(lines[1:]):
        observed = cohort["counts"][:, column]
        cosine = observed @ expected[:, column] / np.linalg.norm(observed) / np.linalg.norm(expected[:, column])
        error = np.linalg.norm(observed - expected[:, column]) / np.linalg.norm(observed)
        assert cells[0] == cohort["samples"][column]
        assert int(cells[1]) == observed.sum()
        assert float(cells[2]) == pytest.approx(cosine, abs=2e-4)
        assert float(cells[3]) == pytest.approx(error, abs=2e-4)
        assert int(cells[4]) == np.count_nonzero(cohort["truth"][:, column])
        # Mixtures of the signatures fitted: nothing left unexplained.
        assert 0 < float(cells[5]) <= 1 and cells[6] == ("yes" if float(cells[5]) < fitting.RESIDUAL_LEVEL else "no")


def test_layouts_and_row_orders_give_the_same_exposures(tmp_path, cohort):
    shuffled = np.random.default_rng(15).permutation(96)
    two_columns = write_signature_table(tmp_path / "two.tsv", cohort["signatures"], cohort["names"],
                                        layout="subtype", order=shuffled)
    old_header = write_catalogue(tmp_path / "old.tsv", cohort["counts"], cohort["samples"], first="MutationType",
                                 order=shuffled[::-1])
    run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "a.tsv")
    run_fit(old_header, "--signatures", two_columns, "--output", tmp_path / "b.tsv")

    assert (tmp_path / "a.tsv").read_text() == (tmp_path / "b.tsv").read_text()


def test_other_widths_work_with_shared_class_names(tmp_path):
    classes = mutation_classes(5)
    signatures = make_signatures(4, seed=16, classes=len(classes))
    counts = mixture(signatures, np.array([5000, 0, 3000, 0]), np.random.default_rng(17))[:, None]
    table = write_signature_table(tmp_path / "wide.tsv", signatures, ["A", "B", "C", "D"], classes=classes)
    catalogue = write_catalogue(tmp_path / "cat.tsv", counts, ["only"], classes=classes)

    run_fit(catalogue, "--signatures", table, "--output", tmp_path / "out.tsv")

    _, _, values = read_exposures(tmp_path / "out.tsv")
    assert list(values[:, 0] > 0) == [True, False, True, False]


def test_bootstrap_is_reproducible_and_independent_of_workers(tmp_path, monkeypatch, cohort):
    # Groups of two samples, so that three workers share four groups (bootstrap and residual test).
    monkeypatch.setattr(resampling, "BOOTSTRAP_GROUP_COLUMNS", 50)
    monkeypatch.setattr(residual, "RESIDUAL_GROUP_DRAWS", 100)

    def bootstrap(name, seed, workers):
        summary = tmp_path / f"{name}.tsv"
        run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / f"{name}.e.tsv",
                "--summary", summary, "--bootstrap", 25, "--seed", seed, "--workers", workers,
                "--residual-draws", 50)
        return tuple((tmp_path / f"{name}{suffix}").read_text() for suffix in (".bootstrap.tsv", ".tsv", ".e.tsv"))

    first, again, spread, other = bootstrap("a", 3, 1), bootstrap("b", 3, 1), bootstrap("c", 3, 3), bootstrap("d", 4, 2)

    assert first == again == spread
    assert other[0] != first[0]
    assert "ResidualP" in first[1]
    first, exposures_path = first[0], tmp_path / "a.e.tsv"
    lines = [line.split("\t") for line in first.splitlines()]
    assert lines[0] == ["Sample", "Signature", "Exposure", "Lower2.5", "Upper97.5", "ActiveShare"]
    assert len(lines) == 1 + 8 * 12
    _, _, exposures = read_exposures(exposures_path)
    for sample, signature, exposure, lower, upper, share in lines[1:]:
        truth = cohort["truth"][cohort["names"].index(signature), cohort["samples"].index(sample)]
        assert float(lower) <= float(upper)
        assert 0 <= float(share) <= 1
        if truth > 0:
            assert float(share) > 0.9 and float(lower) < float(exposure) < float(upper)


def workers_of(pid):
    """The multiprocessing workers among the children of process `pid` (not its resource tracker)."""
    with open(f"/proc/{pid}/task/{pid}/children") as listing:
        children = listing.read().split()
    return [child for child in children if "spawn_main" in command_line(child)]


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as line:
            return line.read().decode(errors="replace")
    except OSError:  # gone
        return ""


@pytest.mark.slow
@pytest.mark.parametrize("number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["ctrl-c", "sigterm"])
def test_a_signal_stops_a_bootstrap_on_several_workers(tmp_path, cohort, number, status):
    # Minutes of work on two workers: the run must stop well before it is done.
    with child_process([*CONSOLE, "fit", cohort["catalogue_path"], "--signatures", cohort["signature_path"],
                        "--output", tmp_path / "e.tsv", "--summary", tmp_path / "s.tsv", "--bootstrap", "50000",
                        "--seed", "1", "--workers", "2"], group=True, stderr=subprocess.PIPE, text=True) as process:
        deadline = time.monotonic() + 60
        while len(workers_of(process.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        workers = workers_of(process.pid)
        assert len(workers) == 2
        time.sleep(1.0)  # into their first groups
        # Ctrl-C reaches the whole process group; SIGTERM, as `kill` sends it, the command alone.
        _, error = stop_with(process, number, group=number == signal.SIGINT)
    assert process.returncode == status, error
    assert sorted(os.listdir(tmp_path)) == ["catalogue.tsv", "signatures.tsv"]
    # The workers were terminated, not left to finish: they go once the command has gone.
    deadline = time.monotonic() + 10
    while any("spawn_main" in command_line(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any("spawn_main" in command_line(pid) for pid in workers)


def test_bootstrap_function_resamples_each_sample():
    signatures = make_signatures(5, seed=18)
    counts = signatures @ np.array([[600.0, 0.0], [0.0, 200.0], [400.0, 0.0], [0.0, 0.0], [0.0, 100.0]])
    counts = np.round(counts)

    result = fitting.bootstrap(signatures, counts, 40, seed=2, method="nnls")

    assert result.lower.shape == result.upper.shape == result.active.shape == (5, 2)
    assert (result.upper[[0, 2], 0] > result.lower[[0, 2], 0]).all()
    assert (result.active[[0, 2], 0] == 1).all()


def write_text(path, text):
    path.write_text(text)
    return str(path)


def edit(text, label, cell=None, value=None, rename=None, drop=False, repeat=False):
    """The table `text` with its line of class `label` changed: one cell, the label, dropped or repeated."""
    lines = []
    for line in text.splitlines():
        cells = line.split("\t")
        if cells[0] == label:
            if drop:
                continue
            if repeat:
                lines.append(line)
            if cell is not None:
                cells[cell] = value
            if rename is not None:
                cells[0] = rename
        lines.append("\t".join(cells))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("table, change, message", [
    ("signatures", dict(label="A[C>A]A", rename="A[C>A]X"), "class A[C>A]A is in the catalogue"),
    ("catalogue", dict(label="T[T>G]T", rename="T[T>G]X"), "class T[T>G]X is in the catalogue"),
    ("catalogue", dict(label="C[C>T]G", drop=True), "class C[C>T]G is in the signature table"),
    ("signatures", dict(label="G[C>A]A", drop=True), "class G[C>A]A is in the catalogue"),
    ("catalogue", dict(label="A[C>A]A", repeat=True), "class A[C>A]A appears twice"),
    ("catalogue", dict(label="A[C>G]T", cell=1, value="-3"), "class A[C>G]T, sample S0: -3 is not a number of at least"),
    ("signatures", dict(label="G[T>A]C", cell=2, value="-0.001"), "class G[T>A]C, signature Sig1: -0.001 is not"),
    ("signatures", dict(label="G[T>A]C", cell=1, value="abc"), "class G[T>A]C, signature Sig0: 'abc' is not a number"),
    ("catalogue", dict(label="T[C>T]A", cell=8, value="nan"), "class T[C>T]A, sample S7: nan is not a number"),
    ("catalogue", dict(label="T[C>T]A", cell=3, value=""), "class T[C>T]A, sample S2: '' is not a number"),
    ("signatures", dict(label="Type", cell=1, value="Sig1"), "signature 'Sig1' appears twice"),
], ids=["missing-in-signatures", "missing-in-catalogue", "row-missing-in-catalogue", "row-missing-in-signatures",
        "repeated-class", "negative-count", "negative-probability", "not-a-number", "nan", "empty-cell",
        "repeated-signature"])
def test_input_errors_name_the_culprit(tmp_path, cohort, table, change, message):
    paths = {"signatures": cohort["signature_path"], "catalogue": cohort["catalogue_path"]}
    paths[table] = write_text(tmp_path / "edited.tsv", edit(open(paths[table]).read(), **change))

    with pytest.raises(ToolError) as error:
        run_fit(paths["catalogue"], "--signatures", paths["signatures"], "--output", tmp_path / "out.tsv")

    assert message in str(error.value)
    assert not (tmp_path / "out.tsv").exists()


def test_blank_lines_and_trailing_tabs_of_a_spreadsheet_export(tmp_path, cohort):
    lines = pathlib.Path(cohort["catalogue_path"]).read_text().splitlines()
    exported = tmp_path / "exported.tsv"
    exported.write_text("\n".join([lines[0] + "\t\t", "", *(line + "\t" for line in lines[1:]), ""]) + "\n")
    run_fit(exported, "--signatures", cohort["signature_path"], "--output", tmp_path / "a.tsv")
    run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "b.tsv")
    assert (tmp_path / "a.tsv").read_text() == (tmp_path / "b.tsv").read_text()

    # Errors give the line's own number, blank lines counted.
    short = tmp_path / "short.tsv"
    short.write_text("\n".join([lines[0], "", "", *lines[1:5], lines[5].rsplit("\t", 1)[0], *lines[6:]]) + "\n")
    with pytest.raises(ToolError, match=r"short.tsv: line 8 has 8 cells, the header 9"):
        run_fit(short, "--signatures", cohort["signature_path"], "--output", tmp_path / "c.tsv")


@pytest.mark.parametrize("scale, outcome", [(1.005, "quiet"), (1.05, "warning"), (0.85, "refused"), (1.2, "refused")])
def test_signature_sums(tmp_path, capsys, cohort, scale, outcome):
    signatures = cohort["signatures"].copy()
    signatures[:, 3] *= scale
    path = write_signature_table(tmp_path / "scaled.tsv", signatures, cohort["names"])
    arguments = (cohort["catalogue_path"], "--signatures", path, "--output", tmp_path / "out.tsv")

    if outcome == "refused":
        with pytest.raises(ToolError, match=f"signature Sig3 sums to {scale:.4g}, not 1"):
            run_fit(*arguments)
        return
    assert run_fit(*arguments) == 0
    warned = capsys.readouterr().err
    assert ("signature Sig3 sums to" in warned) == (outcome == "warning")
    run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "plain.tsv")
    # A column is rescaled to sum to 1 before fitting.
    np.testing.assert_allclose(read_exposures(tmp_path / "out.tsv")[2], read_exposures(tmp_path / "plain.tsv")[2],
                               atol=0.011)


def _written(layout, counts, samples):
    """A catalogue as the tools of the field write it, the classes in a shuffled order."""
    order = np.random.default_rng(4).permutation(len(CLASSES))
    labels = [CLASSES[row] for row in order]
    values = [[str(value) for value in counts[row]] for row in order]
    quoted = [f'"{label}"' for label in labels]
    if layout == "csv":  # the toolkit's layout with commas
        return "\n".join([",".join(["Type", *samples])] + [",".join([label, *row]) for label, row in
                                                            zip(labels, values)])
    if layout in ("r-table", "r-table-saved-by-a-spreadsheet"):
        # R's write.table: quoted, the header without a cell over the row names; saved again by a
        # spreadsheet, with a byte-order mark and CRLF line ends.
        lines = ["\t".join(f'"{name}"' for name in samples)] + ["\t".join([label, *row]) for label, row in
                                                                zip(quoted, values)]
        return "\n".join(lines) if layout == "r-table" else "\ufeff" + "\r\n".join(lines)
    if layout == "r-csv":  # R's write.csv: quoted, "" over the row names
        return "\n".join([",".join(['""', *(f'"{name}"' for name in samples)])]
                         + [",".join([label, *row]) for label, row in zip(quoted, values)])
    if layout == "pcawg":  # the PCAWG catalogues: Mutation type, Trinucleotide
        return "\n".join([",".join(["Mutation type", "Trinucleotide", *samples])]
                         + [",".join([label[2:5], label[0] + label[2] + label[6], *row]) for label, row in
                            zip(labels, values)])
    columns = list(zip(*values))  # a line per sample: maftools, sigminer, deconstructSigs
    if layout == "turned-r":
        return "\n".join(["\t".join(quoted)] + ["\t".join([f'"{name}"', *column]) for name, column in
                                                zip(samples, columns)])
    assert layout == "turned-csv"
    return "\n".join([",".join(["sample", *labels])] + [",".join([name, *column]) for name, column in
                                                         zip(samples, columns)])


@pytest.mark.parametrize("layout", ["csv", "r-table", "r-table-saved-by-a-spreadsheet", "r-csv", "pcawg", "turned-r",
                                    "turned-csv"])
def test_catalogues_in_the_layouts_of_other_tools_read_as_the_same_table(tmp_path, layout):
    counts = np.random.default_rng(8).integers(0, 50, size=(96, 3))
    samples = ["PD1", "PD2", "TCGA-A1"]
    path = write_text(tmp_path / "catalogue.txt", _written(layout, counts, samples) + "\n")
    table = read_catalogue(path)
    assert table.columns == samples
    assert sorted(table.classes) == sorted(CLASSES)
    rows = [CLASSES.index(label) for label in table.classes]
    np.testing.assert_array_equal(table.values, counts[rows])


@pytest.mark.parametrize("text, message", [
    ('"Type","S1"\n"A[C>A]A,1\n', "line 2"),  # a quote left open
    ("s\tA[C>A]A\tA[C>G]A\nx\t1\t2\ny\t1\n", "line 3 has 2 cells, the header 3"),  # a turned table, a cell short
    ("s\tA[C>A]A\tA[C>A]A\nx\t1\t2\n", r"class A\[C>A\]A appears twice \(columns 2 and 3\)"),
], ids=["quote", "turned-cells", "turned-twice"])
def test_malformed_tables_of_other_layouts(tmp_path, text, message):
    with pytest.raises(ToolError, match=message):
        read_catalogue(write_text(tmp_path / "bad.csv", text))


@pytest.mark.parametrize("text, message", [
    ("Type\tSubtype\tA\nC>A\tAGA\t1\n", "subtype 'AGA' does not have the reference base of C>A"),
    ("Type\tSig\nA[C>A]A\t0.5\t0.5\n", "line 2 has 3 cells, the header 2"),
    ("Type\n", "no signature columns"),
    ("", "empty file"),
], ids=["subtype-middle", "cells", "no-columns", "empty"])
def test_malformed_signature_tables(tmp_path, text, message):
    with pytest.raises(ToolError, match=message):
        read_signatures(write_text(tmp_path / "bad.tsv", text))


def test_catalogue_without_samples_gives_a_header_only(tmp_path, cohort):
    catalogue = write_catalogue(tmp_path / "empty.tsv", np.zeros((96, 0), dtype=int), [])
    assert read_catalogue(catalogue).values.shape == (96, 0)

    run_fit(catalogue, "--signatures", cohort["signature_path"], "--output", tmp_path / "out.tsv")

    lines = (tmp_path / "out.tsv").read_text().splitlines()
    assert lines == ["Signature"] + cohort["names"]


@pytest.mark.parametrize("extra, message", [
    (["--bootstrap", "5"], "give --summary FILE"),
    (["--bootstrap", "5", "--summary", "-"], "give --summary FILE"),
    (["--plot", "picture.jpg"], "must be one of .png, .pdf, .svg"),
    (["--opportunity", "x.tsv"], "go together"),
    (["--summary", "missing/summary.tsv"], "missing/summary.tsv"),
])
def test_option_errors(tmp_path, monkeypatch, cohort, extra, message):
    # Each is refused before any fitting.
    monkeypatch.setattr(fitting, "fit_catalogue", lambda *arguments: pytest.fail("the fit ran"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ToolError, match=message):
        run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "o.tsv",
                *extra)
    assert not (tmp_path / "o.tsv").exists()


def test_standard_output_appends_where_the_shell_appends(tmp_path, cohort):
    target = tmp_path / "log.txt"
    target.write_text("earlier line\n")
    with open(target, "ab") as output:  # as `>> log.txt` opens it
        subprocess.run([*CONSOLE, "fit", cohort["catalogue_path"], "--signatures", cohort["signature_path"],
                        "--output", "-"], stdout=output, check=True)
    lines = target.read_text().splitlines()
    assert lines[:2] == ["earlier line", "\t".join(["Signature", *cohort["samples"]])]
    assert len(lines) == 2 + len(cohort["names"])


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".pdf", b"%PDF"), (".svg", b"<?xml")])
def test_plot_formats(tmp_path, cohort, suffix, magic):
    pytest.importorskip("matplotlib")
    picture = tmp_path / f"fit{suffix}"

    run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "e.tsv",
            "--plot", picture)

    assert picture.read_bytes().startswith(magic)


def test_plot_titles_carry_the_cosine_similarity_of_every_sample_on_pages(tmp_path, cohort, capsys):
    pytest.importorskip("matplotlib")
    picture, summary = tmp_path / "fit.svg", tmp_path / "summary.tsv"

    run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "e.tsv",
            "--plot", picture, "--summary", summary)

    # The exposures, then six spectra a page: eight samples take three pages.
    pages = [picture, tmp_path / "fit-2.svg", tmp_path / "fit-3.svg"]
    assert sorted(path.name for path in tmp_path.glob("*.svg")) == sorted(path.name for path in pages)
    assert f"wrote 3 plot pages: {pages[0]}, {pages[1]}, {pages[2]}" in capsys.readouterr().err
    texts = [page.read_text() for page in pages]
    for line in summary.read_text().splitlines()[1:]:
        sample, mutations, cosine = line.split("\t")[:3]
        title = f"{sample}: {int(mutations):,} mutations, cosine similarity {float(cosine):.3f}"
        assert [title in text for text in texts] == [False, int(sample[1:]) < 6, int(sample[1:]) >= 6]


def test_names_with_dollar_signs_are_drawn_as_they_are(tmp_path, cohort):
    pytest.importorskip("matplotlib")
    samples = ["cost$5_and_$\\frac", "$x$", *cohort["samples"][2:]]
    catalogue = write_catalogue(tmp_path / "named.tsv", cohort["counts"], samples)
    picture = tmp_path / "fit.svg"

    run_fit(catalogue, "--signatures", cohort["signature_path"], "--output", tmp_path / "e.tsv", "--plot", picture)

    text = (tmp_path / "fit-2.svg").read_text()  # the spectra, after the exposures
    assert "cost$5_and_$\\frac: " in text and "$x$: " in text


def write_opportunity(path, counts):
    from mutcontextor_tools.opportunity import write_opportunity as write

    write(str(path), counts)
    return str(path)


def test_opportunity_rescaling_recovers_exposures_on_another_territory(tmp_path, cohort):
    from mutcontextor_tools.opportunity import TRINUCLEOTIDES

    rng = np.random.default_rng(19)
    genome = {word: int(value) for word, value in zip(TRINUCLEOTIDES, rng.integers(10**6, 10**7, size=32))}
    exome = {word: int(value) for word, value in zip(TRINUCLEOTIDES, rng.integers(10**3, 10**5, size=32))}
    weight = np.array([(exome[label[0] + label[2] + label[6]] / sum(exome.values()))
                       / (genome[label[0] + label[2] + label[6]] / sum(genome.values())) for label in CLASSES])
    on_exome = normalised(cohort["signatures"] * weight[:, None])
    truth = np.zeros((12, 3))
    truth[[0, 5], 0], truth[[2, 7, 9], 1], truth[[11], 2] = [4000, 2500], [3000, 2000, 1500], [5000]
    counts = on_exome @ truth
    catalogue = write_catalogue(tmp_path / "exome.tsv", np.round(counts, 6), ["E0", "E1", "E2"])
    arguments = (catalogue, "--signatures", cohort["signature_path"], "--method", "nnls")

    run_fit(*arguments, "--output", tmp_path / "rescaled.tsv", "--opportunity",
            write_opportunity(tmp_path / "exome_counts.tsv", exome), "--signature-opportunity",
            write_opportunity(tmp_path / "genome_counts.tsv", genome))
    run_fit(*arguments, "--output", tmp_path / "as_is.tsv")

    np.testing.assert_allclose(read_exposures(tmp_path / "rescaled.tsv")[2], truth, atol=0.02)
    assert np.abs(read_exposures(tmp_path / "as_is.tsv")[2] - truth).max() > 10


def test_opportunity_needs_trinucleotide_classes():
    with pytest.raises(ToolError, match="context 3 only"):
        fitting.rescale_to_opportunity(np.ones((1, 1)), ["AA[C>A]AA"], {"ACA": 1}, {"ACA": 1})


def test_mutations_where_the_territory_has_no_trinucleotide_are_an_error(tmp_path, cohort):
    from mutcontextor_tools.opportunity import TRINUCLEOTIDES

    genome = {word: 1000 for word in TRINUCLEOTIDES}
    exome = {**genome, "ACA": 0}
    counts = cohort["counts"].copy()
    counts[CLASSES.index("A[C>A]A")] = [0, 3, 0, 0, 0, 0, 0, 0]
    catalogue = write_catalogue(tmp_path / "exome.tsv", counts, cohort["samples"])

    with pytest.raises(ToolError, match=r"trinucleotide ACA has no count in the territory of --opportunity, yet the "
                                        r"catalogue has 3 mutations of class A\[C>A\]A"):
        run_fit(catalogue, "--signatures", cohort["signature_path"], "--output", tmp_path / "e.tsv", "--opportunity",
                write_opportunity(tmp_path / "exome_counts.tsv", exome), "--signature-opportunity",
                write_opportunity(tmp_path / "genome_counts.tsv", genome))
    assert not (tmp_path / "e.tsv").exists()


def dbs_classes():
    pairs = ["AC", "AT", "CC", "CG", "CT", "GC", "TA", "TC", "TG", "TT"]
    return [f"{pair}>{a}{b}" for pair in pairs for a in "ACGT" for b in "ACGT"
            if a != pair[0] and b != pair[1]][:78]


def id_classes():
    # COSMIC's 83 indel classes: 1-base and longer deletions and insertions by repeat length, and
    # deletions at microhomologies.
    single = [f"1:{kind}:{base}:{length}" for kind in ("Del", "Ins") for base in "CT" for length in range(6)]
    longer = [f"{size}:{kind}:R:{length}" for kind in ("Del", "Ins") for size in ("2", "3", "4", "5")
              for length in range(6)]
    homology = [f"{size}:Del:M:{length}" for size, lengths in (("2", 1), ("3", 2), ("4", 3), ("5", 5))
                for length in range(1, lengths + 1)]
    return single + longer + homology


def signature_text(header, rows, signatures=2):
    values = np.full(signatures, 1.0 / len(rows))
    return "".join("\t".join(cells) + "\n" for cells in [header + [f"Sig{n}" for n in range(signatures)]] + [
        row + [repr(float(value)) for value in values] for row in rows])


CONTEXT_5 = mutation_classes(5)

# A catalogue and a table of different kinds, or a table whose class columns would be misread: the
# one line names both kinds (or the layout), and says which table to give.
TABLE_KINDS = {
    "sbs1536-table": (CLASSES, signature_text(["Type"], [[label] for label in CONTEXT_5]),
                      "is SBS-96 and the signature table {table} is SBS-1536: give an SBS-96 signature table, or "
                      "count the catalogue with --context 5"),
    "sbs96-table-for-context-5": (CONTEXT_5, signature_text(["Type"], [[label] for label in CLASSES]),
                                  "is SBS-1536 and the signature table {table} is SBS-96: give an SBS-1536 signature "
                                  "table, or count the catalogue with --context 3"),
    "dbs-table": (CLASSES, signature_text(["MutationType"], [[label] for label in dbs_classes()]),
                  "holds single-base substitution (like A[C>A]A) classes and the signature table {table} doublet "
                  "(like AC>CA) classes: give a signature table of the catalogue's kind"),
    "id-table": (CLASSES, signature_text(["MutationType"], [[label] for label in id_classes()]),
                 "holds single-base substitution (like A[C>A]A) classes and the signature table {table} indel "
                 "(like 1:Del:C:0) classes"),
    "sbs192-strand-type-subtype": (
        CLASSES, signature_text(["Strand", "Type", "Subtype"], [[strand, label[2:5], label[0] + label[2] + label[6]]
                                                                for strand in "TU" for label in CLASSES]),
        "is SBS-96 and the signature table {table} is SBS-192 named by its 3 columns Strand, Type, Subtype: its "
        "classes are split by strand; give the SBS-96 table"),
    "sbs192-labels": (CLASSES, signature_text(["MutationType"], [[f"{strand}:{label}"] for strand in "TU"
                                                                 for label in CLASSES]),
                      "is SBS-96 and the signature table {table} is SBS-192: its classes are split by strand"),
    "strand-catalogue-sbs1536-table": (
        [f"{strand}:{label}" for label in CLASSES for strand in "TU"],
        signature_text(["Type"], [[label] for label in CONTEXT_5]),
        "is SBS-192 and the signature table {table} is SBS-1536: the catalogue's classes are split by strand: give a "
        "signature table with its states (SBS-192) or without them (SBS-96)"),
    "strand-type-subtype-layout": (
        CLASSES, signature_text(["Strand", "Type", "Subtype"], [["T", label[2:5], label[0] + label[2] + label[6]]
                                                                for label in CLASSES]),
        "{table}: the classes are named by its 3 columns Strand, Type, Subtype; fit reads one label column (A[C>A]A) "
        "or Type and Subtype (C>A, ACA): keep those and remove the others"),
}


def test_cosmic_version_2_table_fits_as_its_labels_do(tmp_path, cohort):
    # Substitution Type, Trinucleotide, and the label again in Somatic Mutation Type.
    signatures = make_signatures(3, seed=2)
    names = ["Signature 1", "Signature 2", "Signature 3"]
    rows = ["\t".join([label[2:5], label[0] + label[2] + label[6], label, *map(repr, signatures[row].tolist())])
            for row, label in enumerate(CLASSES)]
    header = "\t".join(["Substitution Type", "Trinucleotide", "Somatic Mutation Type", *names])
    version_2 = write_text(tmp_path / "signatures_probabilities.txt", "\n".join([header, *rows]) + "\n")
    labelled = write_signature_table(tmp_path / "labelled.tsv", signatures, names)
    for table, output in ((version_2, "a.tsv"), (labelled, "b.tsv")):
        assert run_fit(cohort["catalogue_path"], "--signatures", table, "--output", tmp_path / output) == 0
    assert (tmp_path / "a.tsv").read_bytes() == (tmp_path / "b.tsv").read_bytes()

    (tmp_path / "wrong.txt").write_text("\n".join([header, rows[0].replace("\tA[C>A]A\t", "\tA[C>G]A\t"),
                                                   *rows[1:]]) + "\n")
    with pytest.raises(ToolError, match=r"line 2: Somatic Mutation Type A\[C>G\]A is not the class of C>A in ACA"):
        read_signatures(str(tmp_path / "wrong.txt"))


def test_a_strand_catalogue_fits_a_table_without_strands_as_its_summed_counts_do(tmp_path, cohort, capsys):
    # Each class's counts split between T and U at random (U rows first, as a shuffled table may hold).
    rng = np.random.default_rng(4)
    transcribed = rng.binomial(cohort["counts"], 0.5)
    stranded = np.concatenate([cohort["counts"] - transcribed, transcribed])
    labels = [f"U:{label}" for label in CLASSES] + [f"T:{label}" for label in CLASSES]
    catalogue = write_catalogue(tmp_path / "stranded.tsv", stranded, cohort["samples"], classes=labels)

    assert run_fit(catalogue, "--signatures", cohort["signature_path"], "--output", tmp_path / "stranded-e.tsv",
                   "--summary", tmp_path / "stranded-s.tsv") == 0
    assert "strand states" in capsys.readouterr().err
    assert run_fit(cohort["catalogue_path"], "--signatures", cohort["signature_path"], "--output", tmp_path / "e.tsv",
                   "--summary", tmp_path / "s.tsv") == 0
    assert (tmp_path / "stranded-e.tsv").read_bytes() == (tmp_path / "e.tsv").read_bytes()
    assert (tmp_path / "stranded-s.tsv").read_bytes() == (tmp_path / "s.tsv").read_bytes()


@pytest.mark.parametrize("classes, text, message", TABLE_KINDS.values(), ids=TABLE_KINDS.keys())
def test_a_table_of_another_kind_is_named_with_the_catalogues(tmp_path, classes, text, message):
    counts = np.ones((len(classes), 2), dtype=int)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts, ["S1", "S2"], classes=classes)
    table = write_text(tmp_path / "table.tsv", text)

    with pytest.raises(ToolError) as raised:
        run_fit(catalogue, "--signatures", table, "--output", tmp_path / "e.tsv")

    assert message.format(table=table) in str(raised.value) and "\n" not in str(raised.value)
    assert not (tmp_path / "e.tsv").exists()
    # The table the line asks for fits: an SBS table of the catalogue's own classes.
    right = write_text(tmp_path / "right.tsv", signature_text(["Type"], [[label] for label in classes]))
    assert run_fit(catalogue, "--signatures", right, "--output", tmp_path / "e.tsv") == 0


def test_tables_of_other_kinds_are_named_by_the_api_too(tmp_path):
    from mutcontextor_tools.signatures import ClassTable, kind_of_classes, match_classes

    assert [kind_of_classes(labels) for labels in (CLASSES, CONTEXT_5, mutation_classes(1), dbs_classes(),
                                               id_classes(), ["x"])] == [
        "SBS-96", "SBS-1536", "SBS-6", "DBS-78", "ID-83", None]
    catalogue = ClassTable("c.tsv", list(CLASSES), ["S"], np.ones((96, 1)))
    table = ClassTable("t.tsv", list(CONTEXT_5), ["D"], np.ones((1536, 1)))
    with pytest.raises(ToolError, match=r"^the catalogue c.tsv is SBS-96 and the signature table t.tsv is SBS-1536"):
        match_classes(catalogue, table)

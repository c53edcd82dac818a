"""`mutcontextor extract`: planted signatures found, the rank chosen, edge cases, bad tables, reproducibility.

Every catalogue here is drawn in the test from a seeded generator, from made-up signatures.
"""

import os

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

from mutcontextor_tools import _engine, cli
from mutcontextor_tools.catalogue import mutation_classes
from mutcontextor_tools.fitting import extraction
from mutcontextor_tools.machine import available_cpus

CLASSES = mutation_classes(3)


def planted(signature_count, samples, seed, low=5_000, high=20_000):
    """(signatures (96, K), counts (96, N)): each sample a Dirichlet mixture, multinomial counts."""
    rng = np.random.default_rng(seed)
    signatures = rng.dirichlet(np.full(96, 0.3), size=signature_count).T
    weights = rng.dirichlet(np.ones(signature_count), size=samples).T
    totals = rng.integers(low, high, size=samples)
    counts = np.stack([rng.multinomial(totals[n], signatures @ weights[:, n]) for n in range(samples)], axis=1)
    return signatures, counts


def write_catalogue(path, counts, classes=CLASSES, samples=None):
    samples = samples or [f"S{index}" for index in range(counts.shape[1])]
    lines = ["\t".join(["Type", *samples])]
    lines += ["\t".join([label, *(str(value) for value in row)]) for label, row in zip(classes, counts.tolist())]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def read_table(path):
    """(header, first column, values) of a table written by the commands."""
    lines = path.read_text().splitlines()
    rows = [line.split("\t") for line in lines[1:]]
    return lines[0].split("\t"), [row[0] for row in rows], np.array([[float(cell) for cell in row[1:]] for row in rows])


def extract(tmp_path, catalogue, *options, name="run", report=True):
    folder = tmp_path / name
    folder.mkdir()
    status = cli.main(["extract", str(catalogue), "--output", str(folder / "signatures.tsv"),
                       "--exposures", str(folder / "exposures.tsv"),
                       *(["--report", str(folder / "report.tsv")] if report else []), *map(str, options)])
    return status, folder


def best_cosines(found, truth):
    """Each true signature's cosine to the extracted one assigned to it (one to one)."""
    unit = lambda values: values / np.linalg.norm(values, axis=0)  # noqa: E731
    similarity = unit(truth).T @ unit(found)
    rows, columns = linear_sum_assignment(-similarity)
    return similarity[rows, columns]


def test_planted_signatures_are_found_with_their_number(tmp_path, capsys):
    truth, counts = planted(3, 200, seed=1)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    status, folder = extract(tmp_path, catalogue, "--ranks", "1-6", "--restarts", 20, "--seed", 5)
    assert status == 0
    header, classes, signatures = read_table(folder / "signatures.tsv")
    assert header == ["Type", "SBS96A", "SBS96B", "SBS96C"]
    assert classes == CLASSES
    assert np.allclose(signatures.sum(axis=0), 1.0, atol=1e-4)
    assert best_cosines(signatures, truth).min() >= 0.99
    report = (folder / "report.tsv").read_text().splitlines()
    assert [line.split("\t")[0] for line in report[1:]] == ["1", "2", "3", "4", "5", "6"]
    assert [line.split("\t")[-1] for line in report[1:]] == ["no", "no", "yes", "no", "no", "no"]
    assert "3 signature(s) chosen" in capsys.readouterr().err
    # The exposures share out each sample's mutations, as fit's do.
    _, names, exposures = read_table(folder / "exposures.tsv")
    assert names == header[1:]
    assert np.allclose(exposures.sum(axis=0), counts.sum(axis=0), atol=0.05)


def with_minor_signatures():
    """(truth, counts): three planted signatures in 60 samples, and two more, each in 4 samples only."""
    rng = np.random.default_rng(101)
    truth, counts = planted(3, 60, seed=21)
    minor = rng.dirichlet(np.full(96, 0.3), size=2).T
    for column, samples in enumerate((range(0, 4), range(4, 8))):
        for sample in samples:
            counts[:, sample] += rng.multinomial(int(counts[:, sample].sum() * 0.6), minor[:, column])
    return truth, counts


def test_signatures_of_a_few_samples_outside_the_rank_do_not_mix_into_it(monkeypatch):
    # Three signatures in 60 samples, and two more, each in 4 samples only: the rank's signatures,
    # drawn from rank 5, find the three; those of rank 3's own factorisations mix the others in.
    truth, counts = with_minor_signatures()
    drawn = extraction.extract(counts, [3], restarts=10, seed=1).result(3)
    assert drawn.drawn_from == 5
    assert best_cosines(drawn.signatures, truth).min() >= 0.999
    monkeypatch.setattr(extraction, "EXTRA_RANKS", 0)
    own = extraction.extract(counts, [3], restarts=10, seed=1).result(3)
    assert own.drawn_from == 0
    assert best_cosines(own.signatures, truth).min() < 0.995
    # The rank rule reads the rank's own figures either way.
    assert (drawn.mean_silhouette, drawn.deviance) == (own.mean_silhouette, own.deviance)


def test_outputs_are_what_fit_reads_and_writes(tmp_path):
    _, counts = planted(2, 40, seed=2)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    status, folder = extract(tmp_path, catalogue, "--rank", 2, "--restarts", 5, "--seed", 1)
    assert status == 0
    assert cli.main(["fit", catalogue, "--signatures", str(folder / "signatures.tsv"),
                     "--output", str(tmp_path / "fitted.tsv")]) == 0
    assert (tmp_path / "fitted.tsv").read_bytes() == (folder / "exposures.tsv").read_bytes()


def test_a_matrix_of_rank_one_gives_one_signature(tmp_path):
    truth, counts = planted(1, 60, seed=3)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    status, folder = extract(tmp_path, catalogue, "--ranks", "1-4", "--restarts", 10, "--seed", 2)
    assert status == 0
    header, _, signatures = read_table(folder / "signatures.tsv")
    assert header == ["Type", "SBS96A"]
    assert best_cosines(signatures, truth)[0] >= 0.999


def test_a_single_sample_is_its_own_signature(tmp_path, capsys):
    counts = planted(2, 1, seed=4)[1]
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    status, folder = extract(tmp_path, catalogue, "--restarts", 4, "--seed", 3)
    assert status == 0
    assert "ranks above 1 left out" in capsys.readouterr().err
    _, _, signatures = read_table(folder / "signatures.tsv")
    assert signatures.shape == (96, 1)
    assert best_cosines(signatures, counts.astype(float))[0] >= 0.99


def test_empty_classes_and_samples_are_left_out_and_said(tmp_path, capsys):
    truth, counts = planted(2, 30, seed=5)
    counts[[7, 50]] = 0
    counts[:, 4] = 0
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    status, folder = extract(tmp_path, catalogue, "--rank", 2, "--restarts", 10, "--seed", 4)
    assert status == 0
    err = capsys.readouterr().err
    assert f"2 class(es) without mutations in any sample left out of the extraction ({CLASSES[7]}, {CLASSES[50]})" in err
    assert "1 sample(s) without mutations left out of the extraction (S4)" in err
    _, classes, signatures = read_table(folder / "signatures.tsv")
    assert classes == CLASSES and (signatures[[7, 50]] == 0).all()
    _, _, exposures = read_table(folder / "exposures.tsv")
    assert exposures.shape == (2, 30) and (exposures[:, 4] == 0).all()
    assert cli.main(["fit", catalogue, "--signatures", str(folder / "signatures.tsv"),
                     "--output", str(tmp_path / "fitted.tsv")]) == 0


def test_type_and_subtype_layout_gives_the_same_signatures(tmp_path):
    _, counts = planted(2, 30, seed=6)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    order = np.random.default_rng(0).permutation(96)
    lines = ["Type\tSubtype\t" + "\t".join(f"S{index}" for index in range(30))]
    lines += [f"{CLASSES[row][2:5]}\t{CLASSES[row][0]}{CLASSES[row][2]}{CLASSES[row][6]}\t"
              + "\t".join(map(str, counts[row])) for row in order]
    (tmp_path / "downloaded.tsv").write_text("\n".join(lines) + "\n")
    first = extract(tmp_path, catalogue, "--rank", 2, "--restarts", 5, "--seed", 9, name="a")[1]
    second = extract(tmp_path, tmp_path / "downloaded.tsv", "--rank", 2, "--restarts", 5, "--seed", 9, name="b")[1]
    found_a, found_b = read_table(first / "signatures.tsv"), read_table(second / "signatures.tsv")
    index = {label: row for row, label in enumerate(found_b[1])}
    assert np.allclose(found_a[2], found_b[2][[index[label] for label in found_a[1]]], atol=1e-6)


@pytest.mark.parametrize("change, message", [
    (lambda lines: lines.__setitem__(3, lines[3].replace("\t", "\tmany\t", 1).rsplit("\t", 1)[0]),
     f"class {CLASSES[2]}, sample S0: 'many' is not a number"),
    (lambda lines: lines.__setitem__(3, lines[3].replace("\t", "\t-4\t", 1).rsplit("\t", 1)[0]),
     f"class {CLASSES[2]}, sample S0: -4 is not a number of at least 0"),
    (lambda lines: lines.__setitem__(5, lines[2]), f"class {CLASSES[1]} appears twice (lines 3 and 6)"),
])
def test_bad_tables_fail_with_one_line(tmp_path, capsys, change, message):
    counts = planted(2, 5, seed=7)[1]
    path = tmp_path / "catalogue.tsv"
    write_catalogue(path, counts)
    lines = path.read_text().splitlines()
    change(lines)
    path.write_text("\n".join(lines) + "\n")
    status, folder = extract(tmp_path, path, "--rank", 1, "--restarts", 2, "--seed", 1)
    err = capsys.readouterr().err
    assert status == 1
    assert err.count("\n") == 1 and message in err
    assert not any(folder.iterdir())


def test_counts_that_are_not_whole_are_resampled_at_their_rounded_totals(tmp_path, capsys):
    truth, counts = planted(2, 60, seed=12)
    scaled = counts * 0.37
    scaled[:, 0] = counts[:, 0] / counts[:, 0].sum() * 0.3  # a sample whose total rounds to no mutation
    catalogue = write_catalogue(tmp_path / "scaled.tsv", scaled)
    status, folder = extract(tmp_path, catalogue, "--rank", 2, "--restarts", 8, "--seed", 3)
    assert status == 0
    assert "not whole numbers (sample S0" in capsys.readouterr().err
    assert best_cosines(read_table(folder / "signatures.tsv")[2], truth).min() > 0.98

    shares = write_catalogue(tmp_path / "shares.tsv", counts / counts.sum(axis=0) * 0.4)
    status, folder = extract(tmp_path, shares, "--rank", 2, "--restarts", 8, "--seed", 3, name="shares")
    assert status == 1
    assert "no sample holds as much as one mutation" in capsys.readouterr().err
    assert not any(folder.iterdir())


@pytest.mark.parametrize("stranded", [False, True])
def test_match_names_the_known_signature_and_decomposes_into_them(tmp_path, capsys, stranded):
    truth, counts = planted(2, 80, seed=8)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    rng = np.random.default_rng(1)
    if stranded:
        # Signatures of a strand catalogue, each class split between T and U in its own shares; the
        # known table has no strands, and the signatures' summed states are matched with it.
        shares = rng.uniform(0.1, 0.9, size=truth.shape)
        split = np.concatenate([truth * shares, truth * (1 - shares)])
        weights = rng.dirichlet(np.ones(2), size=80).T
        counts = np.stack([rng.multinomial(10_000, split @ weights[:, n]) for n in range(80)], axis=1)
        catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts,
                                    [f"{strand}:{label}" for strand in "TU" for label in CLASSES])
    known = np.concatenate([rng.dirichlet(np.full(96, 0.3), size=3).T, truth[:, ::-1]], axis=1)
    names = ["Other1", "Other2", "Other3", "Second", "First"]
    lines = ["Type\t" + "\t".join(names)] + [label + "\t" + "\t".join(repr(value) for value in row)
                                            for label, row in zip(CLASSES, known.tolist())]
    (tmp_path / "known.tsv").write_text("\n".join(lines) + "\n")
    status, folder = extract(tmp_path, catalogue, "--rank", 2, "--restarts", 10, "--seed", 1,
                             "--match", tmp_path / "known.tsv", "--plot", tmp_path / "signatures.png")
    assert status == 0
    _, found, _ = read_table(folder / "signatures.tsv")
    rows = [line.split("\t") for line in (folder / "signatures.match.tsv").read_text().splitlines()[1:]]
    assert sorted(row[1] for row in rows) == ["First", "Second"]
    assert all(float(row[2]) >= 0.99 and row[3].startswith(row[1] + ":") for row in rows)
    assert (tmp_path / "signatures.png").read_bytes().startswith(b"\x89PNG")
    assert ("strand states are summed" in capsys.readouterr().err) == stranded


def run_bytes(tmp_path, catalogue, name, *options):
    status, folder = extract(tmp_path, catalogue, "--ranks", "1-4", "--restarts", 12, "--seed", 21, *options,
                             name=name)
    assert status == 0
    return [(folder / file).read_bytes() for file in ("signatures.tsv", "exposures.tsv", "report.tsv")]


@pytest.fixture
def reproducible(tmp_path):
    _, counts = planted(3, 50, seed=9, low=500, high=3000)
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    return catalogue, run_bytes(tmp_path, catalogue, "one", "--threads", 1)


def test_one_seed_gives_the_same_bytes_on_any_number_of_threads(tmp_path, reproducible):
    catalogue, expected = reproducible
    for threads in (4, available_cpus()):
        assert run_bytes(tmp_path, catalogue, f"threads{threads}", "--threads", threads) == expected
    assert run_bytes(tmp_path, catalogue, "other", "--threads", 1, "--seed", 22) != expected


def test_a_given_rank_writes_the_same_signatures_and_exposures_with_or_without_the_report(tmp_path):
    # Without --report, --rank K factorises only the rank its signatures are drawn from.
    _, counts = with_minor_signatures()
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    written = []
    for report in (True, False):
        status, folder = extract(tmp_path, catalogue, "--rank", 3, "--restarts", 6, "--seed", 4, name=f"r{report}",
                                 report=report)
        assert status == 0 and (folder / "report.tsv").exists() == report
        written.append([(folder / file).read_bytes() for file in ("signatures.tsv", "exposures.tsv")])
    assert written[0] == written[1]


def test_a_rank_given_within_a_survey_is_that_surveys_rank(tmp_path, capsys):
    _, counts = with_minor_signatures()
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", counts)
    status, folder = extract(tmp_path, catalogue, "--ranks", "1-4", "--rank", 2, "--restarts", 6, "--seed", 4)
    assert status == 0
    order = sorted(range(len(CLASSES)), key=lambda row: CLASSES[row])  # the command takes the rows by label
    survey = extraction.extract(counts[order].astype(float), range(1, 5), restarts=6, seed=4)
    assert survey.chosen != 2 and f"{survey.chosen} signature(s) chosen of ranks 1 to 4; 2 given (--rank)" in \
        capsys.readouterr().err
    written = read_table(folder / "signatures.tsv")[2]
    assert np.allclose(written[order], survey.result(2).signatures, atol=1e-6)
    alone = read_table(extract(tmp_path, catalogue, "--rank", 2, "--restarts", 6, "--seed", 4, name="alone")[1]
                       / "signatures.tsv")[2]
    assert not np.allclose(alone, written, atol=1e-6)  # alone, rank 2 is drawn without the ranks above
    assert extract(tmp_path, catalogue, "--ranks", "1-2", "--rank", 3, name="outside")[0] == 1
    assert "rank 3 is not among the ranks 1-2 asked for" in capsys.readouterr().err


@pytest.mark.slow
def test_one_seed_gives_the_same_bytes_on_a_dask_cluster(tmp_path, reproducible):
    catalogue, expected = reproducible
    assert run_bytes(tmp_path, catalogue, "dask", "--workers", 3) == expected


def test_a_restart_gives_the_same_result_alone_or_grouped_with_others():
    # Group bounds may then change with the catalogue's shape without changing a result.
    _, counts = planted(3, 40, seed=12)
    seeds = extraction.restart_seeds(5, 3, 5)
    grouped = extraction.factorise_group(counts, 3, seeds)
    for index in (0, 2, 4):
        alone = extraction.factorise_group(counts, 3, [seeds[index]])
        assert all(np.array_equal(part[index], single[0]) for part, single in zip(grouped, alone))


def kernel_case(classes, samples, rank, zero_classes, seed):
    """Counts (classes, samples) of a made-up catalogue with some classes emptied."""
    rng = np.random.default_rng(seed)
    profiles = rng.dirichlet(np.full(classes, 0.3), size=max(rank, 2)).T
    weights = rng.dirichlet(np.ones(profiles.shape[1]), size=samples).T
    counts = np.stack([rng.multinomial(int(rng.integers(200, 5000)), profiles @ weights[:, n]) for n in range(samples)],
                      axis=1).astype(np.float64)
    counts[list(zero_classes)] = 0
    return counts


# classes not a multiple of the kernel's blocks, odd and even sample counts, ranks below and above
# its groups of four, classes no sample has, one sample, rank 1; full runs and a few iterations.
KERNEL_CASES = [
    (96, 40, 3, (), 5000),
    (96, 101, 6, (0, 17, 95), 5000),
    (83, 57, 5, (82,), 5000),
    (78, 30, 9, (3,), 60),
    (96, 80, 1, (), 5000),
    (7, 12, 2, (6,), 5000),
    (96, 1, 1, (), 5000),
    (96, 1, 3, (10, 11), 40),
]


@pytest.mark.parametrize("classes, samples, rank, zero_classes, max_iterations", KERNEL_CASES)
def test_restarts_agree_with_the_numpy_updates(classes, samples, rank, zero_classes, max_iterations):
    # The restarts' passes run in single precision, W and H held in double: they settle where the
    # double updates do, to the objective's tolerance, though not at the same iteration.
    counts = kernel_case(classes, samples, rank, zero_classes, seed=classes + samples + rank)
    counts[:, counts.sum(axis=0) == 0] += 1  # no empty sample
    seeds = extraction.restart_seeds(3, rank, 3)
    compiled = extraction.factorise_group(counts, rank, seeds, max_iterations=max_iterations)
    reference = extraction.factorise_group_numpy(counts, rank, seeds, max_iterations=max_iterations)
    assert np.abs(compiled[0] - reference[0]).max() < 2e-3
    scale = counts.sum()  # the objective is a difference of terms of this size
    assert np.allclose(compiled[1], reference[1], rtol=1e-3, atol=1e-7 * scale)
    if samples > rank:  # where the fit is exact, the objective is 0 to rounding and the stop a toss-up
        assert np.all(np.abs(compiled[2] - reference[2]) <= 0.25 * reference[2])
    assert (compiled[0] > 0).all() and np.allclose(compiled[0].sum(axis=1), 1.0)
    assert (compiled[0][:, list(zero_classes)] <= 1e-11).all()


@pytest.mark.parametrize("build", _engine.FACTORISATION_BUILDS)
def test_every_build_of_the_compiled_updates_agrees_with_the_numpy_ones(build):
    # Each build this processor has gives the NumPy updates' results in double precision, and
    # follows them in single precision.
    for classes, samples, rank, zero_classes, max_iterations in KERNEL_CASES[:4]:
        counts = kernel_case(classes, samples, rank, zero_classes, seed=classes + samples + rank)
        seeds = extraction.restart_seeds(3, rank, 2)
        data, start_w, start_h = extraction._starts(counts, rank, seeds, True)
        reference = extraction.factorise_group_numpy(counts, rank, seeds, max_iterations=max_iterations)
        short = extraction.factorise_group_numpy(counts, rank, seeds, max_iterations=30)
        for index in range(2):
            w, _, objective, iterations = _engine.factorise(data[index], start_w[index], start_h[index],
                                                            extraction.TOLERANCE, extraction.CHECK_EVERY,
                                                            max_iterations, None, build)
            assert np.allclose(w, reference[0][index], rtol=1e-9, atol=1e-12)
            assert objective == pytest.approx(reference[1][index], rel=1e-9, abs=1e-11 * counts.sum())
            assert iterations == reference[2][index]
            w, _, objective, _ = _engine.factorise(data[index], start_w[index], start_h[index], 0.0,
                                                   extraction.CHECK_EVERY, 30, None, build, 1, 1, True)
            assert np.allclose(w, short[0][index], rtol=1e-4, atol=1e-11)
            assert objective == pytest.approx(short[1][index], rel=1e-6)
    with pytest.raises(ValueError, match="FACTORISATION_BUILDS"):
        _engine.factorise(counts, start_w[0], start_h[0], 1e-5, 10, 10, None, "sse9")


@pytest.mark.parametrize("single", [False, True])
@pytest.mark.parametrize("classes, samples, rank, zero_classes, max_iterations", KERNEL_CASES[:3] + KERNEL_CASES[-2:])
def test_updates_summed_in_parts_give_the_same_bytes_on_any_number_of_threads(classes, samples, rank, zero_classes,
                                                                             max_iterations, single):
    counts = kernel_case(classes, samples, rank, zero_classes, seed=classes + samples + rank)
    counts[:, counts.sum(axis=0) == 0] += 1
    seeds = extraction.restart_seeds(5, rank, 1)
    data, start_w, start_h = extraction._starts(counts, rank, seeds, True)
    reference = extraction.factorise_group_numpy(counts, rank, seeds, max_iterations=max_iterations)

    def run(parts, threads):
        return _engine.factorise(data[0], start_w[0], start_h[0], extraction.TOLERANCE, extraction.CHECK_EVERY,
                                 max_iterations, None, None, parts, threads, single)

    one_part = run(1, 1)
    plain = _engine.factorise(data[0], start_w[0], start_h[0], extraction.TOLERANCE, extraction.CHECK_EVERY,
                              max_iterations, None, None, 1, 1, single)
    assert all(np.array_equal(a, b) for a, b in zip(one_part, plain))
    for parts in (3, 16):
        blocked = run(parts, 1)
        for threads in (2, 3, 16):
            again = run(parts, threads)
            assert all(np.array_equal(a, b) for a, b in zip(again, blocked)), (parts, threads)
        if single:
            assert blocked[2] == pytest.approx(reference[1][0], rel=1e-3, abs=1e-7 * counts.sum())
        else:
            assert np.allclose(blocked[0], reference[0][0], rtol=1e-9, atol=1e-12)
            assert blocked[2] == pytest.approx(reference[1][0], rel=1e-9, abs=1e-11 * counts.sum())
    with pytest.raises(ValueError, match="parts and threads are 1 or more"):
        run(0, 2)


def test_compiled_updates_return_the_state_their_objective_was_taken_at():
    from mutcontextor_tools import _engine

    counts = kernel_case(96, 33, 4, (5,), seed=2)
    rng = np.random.default_rng(4)
    start_w = rng.random((96, 4)) + 0.01
    start_w /= start_w.sum(axis=0)
    start_h = rng.random((4, 33)) * 500
    for max_iterations in (1, 7, 30, 5000):
        w, h, objective, iterations = _engine.factorise(counts, start_w, start_h, 1e-6, 10, max_iterations)
        assert iterations == max_iterations or (max_iterations == 5000 and iterations % 10 == 0)
        product = w @ h
        constant = (counts * np.log(np.where(counts > 0, counts, 1.0))).sum() - counts.sum()
        assert objective == pytest.approx(constant - (counts * np.log(product)).sum() + h.sum(), rel=1e-12, abs=1e-6)
        assert (h >= extraction.FLOOR).all() and np.allclose(w.sum(axis=0), 1.0)
    assert start_w.sum() == pytest.approx(4.0)  # the inputs are left as they were
    with pytest.raises(ValueError, match="w is classes x rank"):
        _engine.factorise(counts, start_w[:, :3], start_h, 1e-6, 10, 10)
    with pytest.raises(ValueError, match="1 or more"):
        _engine.factorise(counts, start_w, start_h, 1e-6, 0, 10)


@pytest.mark.parametrize("parts, threads", [(1, 1), (16, 4)])
def test_a_factorisation_stops_when_another_thread_asks(parts, threads):
    import threading

    counts = kernel_case(96, 300, 5, (), seed=7)
    rng = np.random.default_rng(5)
    start_w = rng.random((96, 5)) + 0.01
    start_w /= start_w.sum(axis=0)
    start_h = rng.random((5, 300)) * 500
    stop = np.ones(1, dtype=np.uint8)
    with pytest.raises(InterruptedError):
        _engine.factorise(counts, start_w, start_h, 1e-5, 10, 5000, stop, None, parts, threads)
    # No check before the last of 10^12 iterations: only the flag can end this call.
    stop[0] = 0
    raised = []

    def run():
        try:
            _engine.factorise(counts, start_w, start_h, 1e-5, 10**12, 10**12, stop, None, parts, threads)
        except InterruptedError as error:
            raised.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    stop[0] = 1
    worker.join(timeout=120)
    assert not worker.is_alive() and len(raised) == 1
    with pytest.raises(ValueError, match="writable uint8 array"):
        _engine.factorise(counts, start_w, start_h, 1e-5, 10, 10, np.zeros(1))


def test_process_and_thread_workers_give_the_results_of_one_process():
    _, counts = planted(3, 40, seed=13)
    serial = extraction.extract(counts, [2, 3], restarts=6, seed=8)
    for mapper in (extraction.thread_map(3), extraction.process_map(3)):
        other = extraction.extract(counts, [2, 3], restarts=6, seed=8, mapper=mapper)
        assert all(np.array_equal(one.signatures, two.signatures) and one.deviance == two.deviance
                   for one, two in zip(serial.ranks, other.ranks))


@pytest.mark.parametrize("catalogue, drawn_from", [(lambda: planted(3, 40, seed=10), 0),  # rank 5 splits the three
                                                     (with_minor_signatures, 5)])
def test_a_rank_alone_gives_the_same_signatures_with_or_without_its_figures_and_among_others_their_mean(
        catalogue, drawn_from):
    truth, counts = catalogue()
    alone = extraction.extract(counts, [3], restarts=6, seed=4).result(3)
    among = extraction.extract(counts, [1, 2, 3, 4], restarts=6, seed=4).result(3)
    lean = extraction.extract(counts, [3], restarts=6, seed=4, figures=False).result(3)
    assert alone.drawn_from == among.drawn_from == lean.drawn_from == drawn_from
    assert np.array_equal(alone.signatures, lean.signatures)
    if drawn_from:
        # Among others, the drawn signatures are averaged with their matches at ranks 4 and 6.
        assert not np.array_equal(alone.signatures, among.signatures)
        assert best_cosines(among.signatures, truth).min() >= 0.999
        assert np.allclose(among.signatures.sum(axis=0), 1.0)
    else:  # the rank's own signatures (a split above): nothing is averaged
        assert np.array_equal(alone.signatures, among.signatures)
    # Without its own factorisations, the figures are those of the clusters drawn.
    if drawn_from:
        assert lean.deviance == pytest.approx(extraction.deviance(counts, lean.signatures @ extraction.refit(
            lean.signatures, counts)))
        assert lean.mean_silhouette != alone.mean_silhouette
    else:
        assert (lean.mean_silhouette, lean.deviance) == (alone.mean_silhouette, alone.deviance)


def test_signatures_are_averaged_with_their_close_matches_only():
    first, second, third = np.random.default_rng(3).dirichlet(np.full(96, 0.3), size=3)
    near = 0.9 * first + 0.1 * second  # cosine above the bar to the first
    far = 0.5 * second + 0.5 * third  # the closest to the second, a mixture below the bar
    signatures = np.stack([first, second], axis=1)
    assert unit_cosine(near, first) >= extraction.AVERAGE_COSINE > unit_cosine(far, second)
    other = stable_rank(3, 0.0, 0.1)
    other.signatures = np.stack([far, near, third], axis=1)
    mean = extraction.averaged(signatures, [other, other])
    assert np.allclose(mean[:, 0], (first + 2 * near) / 3)
    assert np.array_equal(mean[:, 1], second)
    assert np.array_equal(extraction.averaged(signatures, []), signatures)


def unit_cosine(one, two):
    return float(one @ two / np.linalg.norm(one) / np.linalg.norm(two))


def stable_rank(rank, deviance, share):
    """A rank's figures as the rule reads them: stable clusters, this deviance and least share."""
    return extraction.RankResult(rank, np.full((96, rank), 1 / 96), 0.9, 0.9, np.full(rank, 0.9), deviance, 100.0,
                                 share)


@pytest.mark.parametrize("shares, chosen", [
    ((1.0, 0.4, 0.2, 0.1), 4),  # every rank passes: the largest
    ((1.0, 0.4, 0.2, 0.02), 3),  # rank 4's least signature carries under the bar
    ((1.0, 0.4, 0.02, 0.05), 4),  # a rank that fails does not hide a larger one that passes
    ((1.0, 0.4, extraction.SIGNATURE_SHARE, 0.01), 3),  # at the bar passes
    ((1.0, 0.01, 0.02, 0.01), 1),  # none past the first: the smallest rank
])
def test_the_rule_skips_ranks_whose_least_signature_carries_too_little(shares, chosen):
    # Deviance falls of 500, 300 and 100 against a bar of 50: only the shares decide.
    results = [stable_rank(rank, deviance, share)
               for rank, (deviance, share) in enumerate(zip((1000.0, 500.0, 200.0, 100.0), shares), start=1)]
    assert extraction.choose_rank(results, 50.0) == chosen


def test_silhouettes_separate_tight_clusters_from_mixed_ones():
    rng = np.random.default_rng(0)
    centres = rng.dirichlet(np.full(96, 0.3), size=2).T
    tight = np.stack([centres * rng.lognormal(0, 0.01, size=(96, 2)) for _ in range(8)])
    mixed = np.stack([rng.dirichlet(np.ones(96), size=2).T for _ in range(8)])
    assert extraction.silhouettes(tight).min() > 0.95
    assert extraction.silhouettes(mixed).mean() < 0.2


def test_consensus_undoes_the_column_order_of_each_restart():
    rng = np.random.default_rng(1)
    centres = rng.dirichlet(np.full(96, 0.3), size=4).T
    solutions = np.stack([centres[:, rng.permutation(4)] * rng.lognormal(0, 0.02, size=(96, 4)) for _ in range(10)])
    centre, matched = extraction.consensus(solutions, np.arange(10.0))
    assert best_cosines(centre, centres).min() > 0.999
    for restart in range(10):
        cosines = np.sum(matched[restart] * centre, axis=0) / np.linalg.norm(matched[restart], axis=0) \
            / np.linalg.norm(centre, axis=0)
        assert cosines.min() > 0.99


@pytest.mark.parametrize("text, ranks", [("2-12", (2, 12)), ("3", (3, 3)), (" 4 - 6 ", (4, 6)), ("5-2", None),
                                         ("0-3", None), ("0", None), ("a-b", None), ("2-", None)])
def test_ranks_are_a_range_or_one_rank(text, ranks):
    import argparse

    from mutcontextor_tools.commands import extract as extract_command

    if ranks is None:
        with pytest.raises(argparse.ArgumentTypeError, match="invalid ranks"):
            extract_command._ranks(text)
    else:
        assert extract_command._ranks(text) == ranks


def test_option_errors(tmp_path, capsys):
    catalogue = write_catalogue(tmp_path / "catalogue.tsv", planted(2, 5, seed=1)[1])
    assert extract(tmp_path, catalogue, "--ranks", "5-2", name="a")[0] == 2
    assert "invalid ranks '5-2'" in capsys.readouterr().err
    assert extract(tmp_path, catalogue, "--rank", 9, name="b")[0] == 1
    assert "rank 9 is more than the catalogue's 5 sample(s)" in capsys.readouterr().err
    os.symlink(catalogue, tmp_path / "same.tsv")
    assert cli.main(["extract", catalogue, "--output", str(tmp_path / "same.tsv"), "--exposures",
                     str(tmp_path / "e.tsv")]) == 1
    assert "would replace the input file" in capsys.readouterr().err


@pytest.mark.parametrize("classes, kind", [
    (CLASSES, "SBS96"),
    ([f"{strand}:{label}" for label in CLASSES for strand in "TU"], "SBS192"),  # a strand catalogue
    (CLASSES[1:], "SBS96"),  # one class absent from the table
    (list(mutation_classes(5)), "SBS1536"),
    (["AC>CA", "AC>CG", "TT>GG"], "DBS3"),
    (["1:Del:C:0", "1:Ins:T:5+", "5+:Del:M:5"], "ID3"),
    (["first", "second"], "Signature2"),
])
def test_signatures_are_named_by_the_kind_of_their_classes(classes, kind):
    from mutcontextor_tools.commands.extract import signature_kind

    assert signature_kind(classes) == kind

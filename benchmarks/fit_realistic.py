"""The realistic fitting benchmark: cohorts drawn from COSMIC's per-tissue signature activities.

The protocol of Medo et al. (Nature Communications 2024): for a cohort of 100 samples and a
mutation count N, each sample takes one real sample's row of a tissue table, scaled to N mutations;
every signature expected to give fewer than 10 mutations is set to zero, the rest renormalised, and
N mutations are drawn from the mixture of the COSMIC v3 signatures (one multinomial). The whole v3
set is the reference. Out of reference: a share of each sample's mutations comes from one
signature of v3.3.1 that v3 lacks (chosen per sample).

Scores, per sample, then averaged over the cohort, the cohorts of a type, and the types: TAE (sum
over signatures of |estimated - true| / mutations, relative exposures against the share of the
sample's mutations drawn from each signature; 0 to 2), TAE/2 (half of it, the total variation
distance: the scale of the published figures and of the targets), precision, recall, F1 and
Matthews correlation of the active set (active: exposure above 0).

Run from fit_bench.py (`--realistic`); the methods compared and the experiments live here too.
"""

from __future__ import annotations

import hashlib
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass

import numpy as np

from mutcontextor_tools import fitting
from mutcontextor_tools.fitting.resampling import QUANTILES, attributed

DATA = "/work/shared/fit-bench"
WGS_TYPES = ("Breast", "CNS-GBM", "Eso-AdenoCA", "Liver-HCC", "Lymph-BNHL", "Ovary-AdenoCA", "Panc-AdenoCA",
             "Stomach-AdenoCA")
WES_TYPES = ("Breast", "CNS-GBM", "Eso-AdenoCA", "Stomach-AdenoCA")
COUNTS = (100, 2000, 50000)
COHORT_SAMPLES = 100
# A signature expected to give fewer mutations than this in a sample is absent from its truth.
LEAST_MUTATIONS = 10


def read_table(path: str) -> tuple[list[str], list[str], np.ndarray]:
    """(row names, column names, values) of a tab-separated table with a header line."""
    with open(path) as table:
        lines = [line.rstrip("\n").split("\t") for line in table if line.strip()]
    return [row[0] for row in lines[1:]], lines[0][1:], np.array([[float(cell) for cell in row[1:]]
                                                                 for row in lines[1:]])


@dataclass
class Reference:
    classes: list[str]
    names: list[str]
    signatures: np.ndarray  # (96, K), columns summing to 1
    outside_names: list[str]
    outside: np.ndarray  # (96, L): v3.3.1 signatures that v3 lacks, rows in `classes` order


def load_reference(data: str = DATA) -> Reference:
    classes, names, values = read_table(os.path.join(data, "COSMIC_v3_SBS_GRCh38.tsv"))
    newer_classes, newer_names, newer = read_table(os.path.join(data, "COSMIC_v3.3.1_SBS_GRCh38.tsv"))
    order = [newer_classes.index(label) for label in classes]
    extra = [k for k, name in enumerate(newer_names) if name not in names]
    outside = newer[order][:, extra]
    return Reference(classes, names, values / values.sum(axis=0), [newer_names[k] for k in extra],
                     outside / outside.sum(axis=0))


def tissue_types() -> list[str]:
    return [f"WGS_{name}" for name in WGS_TYPES] + [f"WES_{name}" for name in WES_TYPES]


def load_tissue(tissue: str, reference: Reference, data: str = DATA) -> np.ndarray:
    """(real samples, K) activities of one cancer type, columns in the reference's order."""
    _, names, values = read_table(os.path.join(data, f"tissue_{tissue}.tsv"))
    result = np.zeros((values.shape[0], len(reference.names)))
    for column, name in enumerate(names):
        result[:, reference.names.index(name)] = values[:, column]
    return result[result.sum(axis=1) > 0]


def cohort_seed(tissue: str, mutations: int, cohort: int, outside_share: float) -> np.random.SeedSequence:
    key = hashlib.sha256(f"{tissue}/{mutations}/{cohort}/{outside_share:g}".encode()).digest()
    return np.random.SeedSequence(int.from_bytes(key[:8], "little"))


@dataclass
class Cohort:
    counts: np.ndarray  # (96, n)
    truth: np.ndarray  # (K, n) the share of each sample's reference mutations drawn from each signature
    weights: np.ndarray  # (K, n) the weights they were drawn with (their truth: active where above 0)
    outside: np.ndarray  # (n,) the out-of-reference signature of each sample, -1 for none


def make_cohort(reference: Reference, activities: np.ndarray, mutations: int, seed: np.random.SeedSequence,
                outside_share: float = 0.0, samples: int = COHORT_SAMPLES) -> Cohort:
    """N mutations per sample from its mixture: split among the signatures (multinomial), then each
    signature's share drawn from its profile (the same distribution as one multinomial from the mixed
    profile, with the split kept as the true exposures)."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(len(activities), size=samples)
    weights = activities[rows] / activities[rows].sum(axis=1, keepdims=True)
    weights[weights * mutations < LEAST_MUTATIONS] = 0.0
    weights /= weights.sum(axis=1, keepdims=True)
    counts = np.zeros((len(reference.classes), samples))
    drawn = np.zeros((samples, len(reference.names)))
    outside = np.full(samples, -1)
    for sample in range(samples):
        shares = np.append(weights[sample] * (1 - outside_share), outside_share)
        split = rng.multinomial(mutations, shares / shares.sum())
        drawn[sample] = split[:-1]
        for k in np.flatnonzero(drawn[sample]):
            counts[:, sample] += rng.multinomial(int(drawn[sample, k]), reference.signatures[:, k])
        if outside_share > 0:
            outside[sample] = int(rng.integers(reference.outside.shape[1]))
            counts[:, sample] += rng.multinomial(int(split[-1]), reference.outside[:, outside[sample]])
    truth = drawn / np.maximum(drawn.sum(axis=1, keepdims=True), 1.0)
    return Cohort(counts, truth.T.copy(), weights.T.copy(), outside)


def sample_scores(estimated: np.ndarray, cohort: Cohort) -> dict[str, np.ndarray]:
    """Per-sample TAE, precision, recall, F1 and MCC of exposures (K, n)."""
    sums = estimated.sum(axis=0)
    relative = estimated / np.where(sums > 0, sums, 1.0)
    truth = cohort.truth
    called, real = estimated > 0, cohort.weights > 0
    tp = (called & real).sum(axis=0).astype(float)
    fp = (called & ~real).sum(axis=0).astype(float)
    fn = (~called & real).sum(axis=0).astype(float)
    tn = (~called & ~real).sum(axis=0).astype(float)
    precision = np.where(tp + fp > 0, tp / np.maximum(tp + fp, 1), 0.0)
    recall = tp / np.maximum(tp + fn, 1)
    f1 = np.where(tp > 0, 2 * tp / np.maximum(2 * tp + fp + fn, 1), 0.0)
    denominator = np.sqrt((tp + fp) * (tp + fn) * (tn + fp) * (tn + fn))
    mcc = np.where(denominator > 0, (tp * tn - fp * fn) / np.where(denominator > 0, denominator, 1.0), 0.0)
    tae = np.abs(relative - truth).sum(axis=0)
    # Half the sum (the total variation distance) is the scale of the published figures and the targets.
    return {"TAE": tae, "TAE/2": tae / 2, "precision": precision, "recall": recall, "F1": f1, "MCC": mcc}


METRICS = ("F1", "TAE", "TAE/2", "precision", "recall", "MCC")


# ---------------------------------------------------------------------------------------------
# Methods: each maps (signatures (C, K), counts (C, n)) to exposures (K, n), on one cohort at once.

Method = Callable[[np.ndarray, np.ndarray], np.ndarray]


def sparse(threshold: float = fitting.DEFAULT_THRESHOLD) -> Method:
    def run(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
        return fitting.fit_catalogue(signatures, counts, "sparse", threshold)
    return run


def nnls(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
    return fitting.fit_catalogue(signatures, counts, "nnls")


def oracle(signatures: np.ndarray, counts: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Maximum-likelihood exposures on each sample's true active set: the floor of any selection."""
    result = np.zeros((signatures.shape[1], counts.shape[1]))
    for sample in range(counts.shape[1]):
        members = np.flatnonzero(weights[:, sample] > 0)
        total = counts[:, sample].sum()
        fitted, _ = fitting.poisson_fit(signatures[None][:, :, members], counts[None, :, sample],
                                    np.full((1, len(members)), total / len(members)))
        result[members, sample] = fitted[0] * total / max(fitted[0].sum(), 1e-300)
    return result


def cohort_active(exposures: np.ndarray, least_samples: int, least_share: float = 0.0) -> np.ndarray:
    """Signatures active in at least `least_samples` samples of a first pass (with a relative exposure
    of at least `least_share` there)."""
    sums = exposures.sum(axis=0)
    relative = exposures / np.where(sums > 0, sums, 1.0)
    return np.flatnonzero(((relative > 0) & (relative >= least_share)).sum(axis=1) >= least_samples)


def two_pass(first: float, second: float, least_samples: int = 2) -> Method:
    """sparse at `first` nats, then again at `second` nats on the signatures active in at least
    `least_samples` samples of the cohort's first pass."""
    def run(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
        exposures = fitting.fit_catalogue(signatures, counts, "sparse", first)
        kept = cohort_active(exposures, least_samples)
        if len(kept) == 0:
            return exposures
        result = np.zeros_like(exposures)
        result[kept] = fitting.fit_catalogue(signatures[:, kept], counts, "sparse", second)
        return result
    return run


def prior_thresholds(exposures: np.ndarray, totals: np.ndarray, base: float, per_log: float,
                     pseudo: float = 0.5, least: float = 0.5) -> np.ndarray:
    """(K, n) thresholds from a cohort's first pass: base + ln((1 - p_k) / p_k), p_k the share of the
    cohort's samples in which signature k is active (with `pseudo` samples of each kind added),
    plus per_log * ln(mutations / 2,000)."""
    samples = exposures.shape[1]
    prior = ((exposures > 0).sum(axis=1) + pseudo) / (samples + 2 * pseudo)
    per_signature = base + np.log((1 - prior) / prior)
    per_sample = per_log * np.log(np.maximum(totals, 1.0) / 2000.0)
    result: np.ndarray = np.maximum(per_signature[:, None] + per_sample[None, :], least)
    return result


def cohort_prior(first: float, base: float, per_log: float = 0.0, rounds: int = 1, least: float = 0.5) -> Method:
    """sparse at `first` nats, then again with thresholds from the cohort's prior (prior_thresholds),
    `rounds` times."""
    def run(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
        exposures = fitting.fit_catalogue(signatures, counts, "sparse", first)
        for _ in range(rounds):
            exposures = fitting.fit_catalogue(signatures, counts, "sparse",
                                              prior_thresholds(exposures, counts.sum(axis=0), base, per_log,
                                                               least=least))
        return exposures
    return run


def with_prior(threshold: float = fitting.DEFAULT_THRESHOLD) -> Method:
    """sparse with the cohort prior, as `mutcontextor fit` runs it (fitting.sparse_thresholds)."""
    def run(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
        return fitting.fit_catalogue(signatures, counts, "sparse", fitting.sparse_thresholds(signatures, counts, threshold))
    return run


def scaled_threshold(base: float, per_log: float) -> Method:
    """sparse with a threshold of base + per_log * ln(mutations / 2,000), sample by sample."""
    def run(signatures: np.ndarray, counts: np.ndarray) -> np.ndarray:
        result = np.zeros((signatures.shape[1], counts.shape[1]))
        totals = counts.sum(axis=0)
        for total in np.unique(totals):
            columns = np.flatnonzero(totals == total)
            threshold = max(0.5, base + per_log * float(np.log(max(total, 1.0) / 2000.0)))
            result[:, columns] = fitting.fit_catalogue(signatures, counts[:, columns], "sparse", threshold)
        return result
    return run


# ---------------------------------------------------------------------------------------------
# MutationalPatterns' fit_to_signatures_strict, one R process per batch of catalogues


R_STRICT = r"""
suppressMessages(library(MutationalPatterns))
arguments <- commandArgs(trailingOnly = TRUE)
signatures <- as.matrix(read.table(arguments[1], header = TRUE, sep = "\t", row.names = 1, check.names = FALSE))
for (index in seq(2, length(arguments), by = 2)) {
  counts <- as.matrix(read.table(arguments[index], header = TRUE, sep = "\t", row.names = 1, check.names = FALSE))
  result <- fit_to_signatures_strict(counts, signatures, max_delta = 0.004, method = "backwards")
  write.table(result$fit_res$contribution, arguments[index + 1], sep = "\t", quote = FALSE, col.names = NA)
}
"""


def _write_table(path: str, classes: list[str], header: list[str], values: np.ndarray) -> None:
    with open(path, "w") as output:
        output.write("\t".join(["class", *header]) + "\n")
        for label, row in zip(classes, values.tolist()):
            output.write("\t".join([label, *map(repr, row)]) + "\n")


def strict_batch(reference: Reference, batch: list[np.ndarray]) -> list[np.ndarray] | None:
    """fit_to_signatures_strict on each counts matrix (96, n) of `batch`, in one R process."""
    with tempfile.TemporaryDirectory() as directory:
        table = os.path.join(directory, "signatures.tsv")
        _write_table(table, reference.classes, reference.names, reference.signatures)
        paths = []
        for index, counts in enumerate(batch):
            source, target = os.path.join(directory, f"c{index}.tsv"), os.path.join(directory, f"r{index}.tsv")
            _write_table(source, reference.classes, [f"s{column}" for column in range(counts.shape[1])], counts)
            paths += [source, target]
        script = os.path.join(directory, "strict.R")
        with open(script, "w") as output:
            output.write(R_STRICT)
        done = subprocess.run(["Rscript", script, table, *paths], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"MutationalPatterns failed: {done.stderr.strip()[-500:]}", file=sys.stderr)
            return None
        results = []
        for index in range(len(batch)):
            rows, _, values = read_table(paths[2 * index + 1])
            results.append(values[[rows.index(name) for name in reference.names]])
    return results


# ---------------------------------------------------------------------------------------------
# Running the protocol


@dataclass(frozen=True)
class Task:
    tissue: str
    mutations: int
    cohort: int
    outside_share: float


def tasks(types: Iterable[str], counts: Iterable[int], cohorts: int, outside_share: float,
          first_cohort: int = 0) -> list[Task]:
    return [Task(tissue, mutations, cohort, outside_share) for tissue in types for mutations in counts
            for cohort in range(first_cohort, first_cohort + cohorts)]


_REFERENCE: Reference | None = None


def _reference() -> Reference:
    global _REFERENCE
    if _REFERENCE is None:
        _REFERENCE = load_reference()
    return _REFERENCE


def task_cohort(task: Task) -> Cohort:
    reference = _reference()
    return make_cohort(reference, load_tissue(task.tissue, reference), task.mutations,
                       cohort_seed(task.tissue, task.mutations, task.cohort, task.outside_share),
                       task.outside_share)


ORACLE = "true set, ML exposures"

# The methods of a run, inherited by the forked workers (closures do not pickle).
_METHODS: dict[str, Method] = {}


def _run_task(task: Task) -> tuple[Task, dict[str, dict[str, np.ndarray]], dict[str, float]]:
    methods = _METHODS
    reference = _reference()
    cohort = task_cohort(task)
    scores, seconds = {}, {}
    for name, method in methods.items():
        started = time.perf_counter()
        exposures = (oracle(reference.signatures, cohort.counts, cohort.weights) if name == ORACLE
                     else method(reference.signatures, cohort.counts))
        seconds[name] = time.perf_counter() - started
        scores[name] = sample_scores(exposures, cohort)
    return task, scores, seconds


def cache_path(cache: str, task: Task) -> str:
    return os.path.join(cache, f"strict_{task.tissue}_{task.mutations}_{task.cohort}_{task.outside_share:g}.npy")


def _strict_group(arguments: tuple[str, list[Task]]) -> None:
    cache, group = arguments
    results = strict_batch(_reference(), [task_cohort(task).counts for task in group])
    if results is not None:
        for task, exposures in zip(group, results):
            np.save(cache_path(cache, task), exposures)


def run_strict(all_tasks: list[Task], cache: str, workers: int) -> dict[Task, dict[str, np.ndarray]]:
    """fit_to_signatures_strict's scores of every task, fitted once and kept in `cache`."""
    if shutil.which("Rscript") is None:
        print("Rscript is not installed: no MutationalPatterns comparison", file=sys.stderr)
        return {}
    os.makedirs(cache, exist_ok=True)
    missing = [task for task in all_tasks if not os.path.exists(cache_path(cache, task))]
    # One R process per (type, mutation count): its cohorts together.
    groups: dict[tuple[str, int, float], list[Task]] = {}
    for task in missing:
        groups.setdefault((task.tissue, task.mutations, task.outside_share), []).append(task)
    if groups:
        started = time.perf_counter()
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            pool.map(_strict_group, [(cache, group) for group in groups.values()], chunksize=1)
        print(f"fit_to_signatures_strict: {sum(len(group) for group in groups.values())} cohorts in "
              f"{time.perf_counter() - started:.0f} s on {workers} processes", file=sys.stderr)
    result = {}
    for task in all_tasks:
        if os.path.exists(cache_path(cache, task)):
            result[task] = sample_scores(np.load(cache_path(cache, task)), task_cohort(task))
    return result


def run_methods(all_tasks: list[Task], methods: dict[str, Method],
                workers: int) -> tuple[dict[Task, dict[str, dict[str, np.ndarray]]], dict[str, float]]:
    seconds: dict[str, float] = {}
    results = {}
    _METHODS.clear()
    _METHODS.update(methods)
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for task, scores, times in pool.imap_unordered(_run_task, all_tasks):
            results[task] = scores
            for name, value in times.items():
                seconds[name] = seconds.get(name, 0.0) + value
    return results, seconds


def summarise(results: dict[Task, dict[str, dict[str, np.ndarray]]], method: str,
              types: list[str], mutations: int) -> dict[str, dict[str, float]]:
    """Per type and over the types: the mean of cohort means, each metric."""
    table: dict[str, dict[str, float]] = {}
    for tissue in types:
        cohorts = [scores[method] for task, scores in results.items()
                   if task.tissue == tissue and task.mutations == mutations and method in scores]
        if cohorts:
            table[tissue] = {metric: float(np.mean([cohort[metric].mean() for cohort in cohorts]))
                             for metric in METRICS}
    if table:
        table["mean"] = {metric: float(np.mean([row[metric] for row in table.values()])) for metric in METRICS}
    return table


def report(results: dict[Task, dict[str, dict[str, np.ndarray]]], methods: list[str], types: list[str],
           counts: list[int], per_type: bool) -> None:
    print("\n| N | method | F1 | TAE | TAE/2 | precision | recall | MCC |")
    print("|---|---|---|---|---|---|---|---|")
    for mutations in counts:
        for method in methods:
            table = summarise(results, method, types, mutations)
            if "mean" in table:
                row = table["mean"]
                print(f"| {mutations:,} | {method} | " + " | ".join(f"{row[metric]:.3f}" if not metric.startswith("TAE")
                                                                  else f"{row[metric]:.4f}" for metric in METRICS) + " |")
    if per_type:
        for mutations in counts:
            print(f"\nN = {mutations:,}, F1 / TAE per type:\n")
            print("| type | " + " | ".join(methods) + " |")
            print("|---|" + "---|" * len(methods))
            tables = {method: summarise(results, method, types, mutations) for method in methods}
            for tissue in types:
                cells = [f"{tables[m][tissue]['F1']:.3f} / {tables[m][tissue]['TAE']:.3f}" if tissue in tables[m]
                         else "–" for m in methods]
                print(f"| {tissue} | " + " | ".join(cells) + " |")


# ---------------------------------------------------------------------------------------------
# The command line (from fit_bench.py --realistic)


def default_methods() -> dict[str, Method]:
    return {"sparse": sparse(), "nnls": nnls}


EXPERIMENTS: dict[str, Method] = {
    ORACLE: nnls,  # stands for the oracle, which needs the truth
    "sparse, cohort prior": with_prior(),
    **{f"sparse {t:g}": sparse(t) for t in (2.0, 3.0, 5.0, 6.0, 8.0)},
    **{f"two-pass {a:g}/{b:g}, in {n}": two_pass(a, b, n) for a in (4.0, 5.0, 6.0) for b in (2.0, 3.0, 4.0)
       for n in (2, 5)},
    **{f"prior {b:g} + {c:g} ln(N/2000), {r} rounds": cohort_prior(4.0, b, c, r) for b in (0.0, 1.0, 2.0)
       for c in (0.0, 0.5, 1.0) for r in (1, 2)},
    **{f"prior, least {least:g}": cohort_prior(4.0, 2.0, 0.5, 1, least) for least in (1.0, 1.5, 2.0)},
    **{f"threshold {a:g} + {b:g} ln(N/2000)": scaled_threshold(a, b) for a in (4.0, 5.0) for b in (0.25, 0.5)},
}


def realistic(quick: bool, cohorts: int, workers: int, strict: bool, experiments: list[str] | None,
              outside_shares: list[float], cache: str, per_type: bool, first_cohort: int = 0) -> None:
    types = tissue_types()
    counts = list(COUNTS)
    if quick:
        types = ["WGS_Breast", "WGS_Liver-HCC", "WGS_Lymph-BNHL", "WES_Stomach-AdenoCA"]
        cohorts = 1
    methods = default_methods()
    for name in experiments or []:
        methods[name] = EXPERIMENTS[name]
    for share in outside_shares:
        all_tasks = tasks(types, counts, cohorts, share, first_cohort)
        started = time.perf_counter()
        results, seconds = run_methods(all_tasks, methods, workers)
        wall = time.perf_counter() - started
        names = list(methods)
        if strict and share == 0:
            for task, scores in run_strict(all_tasks, cache, workers).items():
                results[task]["fit_to_signatures_strict"] = scores
            names.append("fit_to_signatures_strict")
        title = "in reference" if share == 0 else f"{share:.0%} of each sample's mutations out of reference"
        print(f"\n### {title}: {len(types)} types x {cohorts} cohorts x {COHORT_SAMPLES} samples per N "
              f"({wall:.0f} s on {workers} processes; CPU s per method: "
              + ", ".join(f"{name} {value:.0f}" for name, value in seconds.items()) + ")")
        report(results, names, types, counts, per_type)


# ---------------------------------------------------------------------------------------------
# Uncertainty: bootstrap intervals and the residual test


def resample(counts: np.ndarray, profiles: np.ndarray, replicates: int, seed: np.random.SeedSequence) -> np.ndarray:
    """(C, n * replicates): `replicates` multinomial draws of each sample's total from its profile
    (C, n) (its counts for the plain bootstrap, its reconstruction for the parametric one)."""
    rng = np.random.default_rng(seed)
    totals = counts.sum(axis=0)
    result = np.zeros((counts.shape[0], counts.shape[1] * replicates))
    for column in range(counts.shape[1]):
        profile = profiles[:, column] / profiles[:, column].sum()
        result[:, column * replicates:(column + 1) * replicates] = rng.multinomial(
            int(round(totals[column])), profile, size=replicates).T
    return result


def fixed_set_fit(signatures: np.ndarray, counts: np.ndarray, exposures: np.ndarray,
                  replicates: int) -> np.ndarray:
    """ML exposures of each resample (C, n * replicates) on its sample's active set in `exposures` (K, n)."""
    result = np.zeros((signatures.shape[1], counts.shape[1]))
    sets = [np.flatnonzero(exposures[:, column] > 0) for column in range(exposures.shape[1])]
    width = max(len(members) for members in sets)
    batch = np.zeros((counts.shape[1], signatures.shape[0], width))
    start = np.zeros((counts.shape[1], width))
    for column in range(counts.shape[1]):
        members = sets[column // replicates]
        batch[column, :, :len(members)] = signatures[:, members]
        start[column, :len(members)] = max(counts[:, column].sum(), 1.0) / len(members)
    fitted, _ = fitting.poisson_fit(batch, counts.T, start)
    for column in range(counts.shape[1]):
        members = sets[column // replicates]
        result[members, column] = fitted[column, :len(members)]
    return result


def deviance(counts: np.ndarray, reconstruction: np.ndarray) -> np.ndarray:
    """2 sum_c m_c log(m_c / r_c) (the sums being equal), per column."""
    safe = np.maximum(reconstruction, 1e-12 * np.maximum(counts.sum(axis=0), 1.0))
    terms = np.where(counts > 0, counts * np.log(np.where(counts > 0, counts, 1.0) / safe), 0.0)
    result: np.ndarray = 2 * terms.sum(axis=0)
    return result


def residual_p_values(signatures: np.ndarray, counts: np.ndarray, exposures: np.ndarray, replicates: int,
                      seed: np.random.SeedSequence) -> np.ndarray:
    """Parametric-bootstrap p-value of each sample's deviance: its counts are drawn `replicates` times
    from the reconstruction, each draw refitted on the sample's active set; p = (1 + draws whose
    deviance is at least the sample's) / (1 + replicates)."""
    reconstruction = signatures @ exposures
    observed = deviance(counts, reconstruction)
    draws = resample(counts, np.maximum(reconstruction, 1e-300), replicates, seed)
    refitted = fixed_set_fit(signatures, draws, exposures, replicates)
    simulated = deviance(draws, signatures @ refitted).reshape(counts.shape[1], replicates)
    result: np.ndarray = (1 + (simulated >= observed[:, None]).sum(axis=1)) / (1 + replicates)
    return result


def intervals(replicate_exposures: np.ndarray, estimate: np.ndarray, replicates: int,
              kind: str) -> tuple[np.ndarray, np.ndarray]:
    """95% intervals (K, n) from replicate exposures (K, n * replicates): percentile or basic."""
    shaped = replicate_exposures.reshape(replicate_exposures.shape[0], -1, replicates)
    low, high = np.quantile(shaped, QUANTILES, axis=2)
    if kind == "percentile":
        return low, high
    return np.maximum(2 * estimate - high, 0.0), np.maximum(2 * estimate - low, 0.0)


@dataclass(frozen=True)
class UncertaintyTask:
    task: Task
    replicates: int


def _uncertainty(job: UncertaintyTask) -> tuple[Task, dict[str, np.ndarray]]:
    """Coverage of the true exposures by each kind of interval, and the residual test's p-values."""
    reference = _reference()
    cohort = task_cohort(job.task)
    signatures, counts, replicates = reference.signatures, cohort.counts, job.replicates
    thresholds = fitting.sparse_thresholds(signatures, counts, prior=_PRIOR[0])

    def method(signatures: np.ndarray, draws: np.ndarray) -> np.ndarray:
        # Each resample with its sample's thresholds.
        repeated = (np.repeat(thresholds, draws.shape[1] // counts.shape[1], axis=1)
                    if isinstance(thresholds, np.ndarray) else thresholds)
        return fitting.fit_catalogue(signatures, draws, "sparse", repeated)

    estimate = method(signatures, counts)
    seeds = cohort_seed(job.task.tissue, job.task.mutations, job.task.cohort, job.task.outside_share).spawn(3)
    totals = counts.sum(axis=0)
    parameter = cohort.weights * totals  # the exposure parameter N w
    realised = cohort.truth * totals
    out: dict[str, np.ndarray] = {"p": residual_p_values(signatures, counts, estimate, 200, seeds[0])}
    if replicates:
        real = cohort.weights > 0
        observed_draws = resample(counts, counts, replicates, seeds[1])
        fitted_draws = resample(counts, np.maximum(signatures @ estimate, 1e-300), replicates, seeds[2])
        fits = {"plain": method(signatures, observed_draws)}
        if _ALL_INTERVALS[0]:
            fits.update({"parametric": method(signatures, fitted_draws),
                         "plain, selected set": fixed_set_fit(signatures, observed_draws, estimate, replicates)})
        bounds = {(source, kind): intervals(replicate_exposures, estimate, replicates, kind)
                  for source, replicate_exposures in fits.items()
                  for kind in (("percentile", "basic") if _ALL_INTERVALS[0] else ("percentile",))}
        # What `mutcontextor fit --bootstrap` writes: the refits share out each sample's own mutations.
        shipped = fitting.bootstrap(signatures, counts, replicates, seed=int(seeds[1].generate_state(1)[0]),
                                    threshold=thresholds)
        bounds["fit --bootstrap", "attributed"] = (shipped.lower, shipped.upper)
        # The same, each resample's search started from its sample's fit (faster; measured, not kept).
        warm = fitting.fit_sparse_many(signatures, observed_draws, np.repeat(thresholds, replicates, axis=1)
                                       if isinstance(thresholds, np.ndarray) else thresholds,
                                       start=np.repeat(estimate, replicates, axis=1))
        rng = np.random.default_rng(seeds[2])
        split = np.stack([attributed(signatures, counts[:, column], warm[:, column * replicates:(column + 1) * replicates],
                                     rng) for column in range(counts.shape[1])], axis=1)
        bounds["warm-started", "attributed"] = tuple(np.quantile(split, QUANTILES, axis=2))
        for (source, kind), (low, high) in bounds.items():
            for truth_name, truth in (("parameter", parameter), ("realised", realised)):
                covered = (low <= truth + 1e-9) & (truth <= high + 1e-9)
                out[f"{source}/{kind}/{truth_name}"] = covered[real]
            out[f"{source}/{kind}/zero"] = (high[~real] <= 0)
            out[f"{source}/{kind}/width"] = (high - low)[real] / np.broadcast_to(totals, real.shape)[real]
    return job.task, out


_PRIOR = [True]
# The intervals measured and not kept (parametric resamples, refits of the selected set, basic
# intervals) are worked out too when this holds.
_ALL_INTERVALS = [False]


def uncertainty(types: list[str], counts: list[int], cohorts: int, shares: list[float], replicates: int,
                prior: bool, workers: int, first_cohort: int = 0, all_intervals: bool = False) -> None:
    _PRIOR[0] = prior
    _ALL_INTERVALS[0] = all_intervals
    jobs = [UncertaintyTask(task, replicates if share == 0 else 0)
            for share in shares for task in tasks(types, counts, cohorts, share, first_cohort)]
    started = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        results = dict(pool.imap_unordered(_uncertainty, jobs))
    print(f"\n({len(jobs)} cohorts in {time.perf_counter() - started:.0f} s on {workers} processes)")
    if replicates:
        keys = sorted({key for result in results.values() for key in result if key != "p"})
        print(f"\nBootstrap, {replicates} rounds, in reference: coverage of truly active signatures' exposures "
              "by 95% intervals, share of absent signatures at [0, 0], mean width / N\n")
        print("| N | " + " | ".join(keys) + " |")
        print("|---|" + "---|" * len(keys))
        for mutations in counts:
            chosen = [result for task, result in results.items() if task.mutations == mutations
                      and task.outside_share == 0]
            print(f"| {mutations:,} | " + " | ".join(f"{np.concatenate([r[key] for r in chosen]).mean():.3f}"
                                                    for key in keys) + " |")
    print("\nResidual test (parametric bootstrap of the deviance, 200 draws): share of samples flagged\n")
    print("| N | out of reference | p < 0.01 | p < 0.02 | p < 0.05 |")
    print("|---|---|---|---|---|")
    for mutations in counts:
        for share in shares:
            p = np.concatenate([result["p"] for task, result in results.items()
                                if task.mutations == mutations and task.outside_share == share])
            print(f"| {mutations:,} | {share:.0%} | {(p < 0.01).mean():.3f} | {(p < 0.02).mean():.3f} | "
                  f"{(p < 0.05).mean():.3f} |")


# ---------------------------------------------------------------------------------------------
# Scale: PCAWG's count of genomes, the whole reference, with bootstrap


def scale(samples: int, mutations: int, replicates: int, workers: int) -> None:
    """`samples` catalogues of `mutations` each, drawn from the tissue tables in turn, fitted as one
    catalogue with the cohort prior, bootstrapped (`replicates` rounds on `workers` processes) and
    tested for residuals: the wall and CPU time of each step."""
    import resource

    reference = _reference()
    types = tissue_types()
    parts = [make_cohort(reference, load_tissue(tissue, reference), mutations,
                         cohort_seed(tissue, mutations, 100, 0.0), samples=-(-samples // len(types)))
             for tissue in types]
    counts = np.concatenate([part.counts for part in parts], axis=1)[:, :samples]

    def cpu() -> float:
        own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
        return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime

    print(f"\n{samples:,} samples x {len(reference.names)} signatures, {mutations:,} mutations each; "
          f"{replicates} bootstrap rounds on {workers} processes; load average at start "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores\n")
    print("| step | wall s | CPU s |")
    print("|---|---|---|")
    total_wall, total_cpu = time.perf_counter(), cpu()
    started, used = time.perf_counter(), cpu()
    thresholds = fitting.sparse_thresholds(reference.signatures, counts)
    exposures = fitting.fit_catalogue(reference.signatures, counts, "sparse", thresholds)
    print(f"| fit, cohort prior (one process) | {time.perf_counter() - started:.1f} | {cpu() - used:.1f} |")
    started, used = time.perf_counter(), cpu()
    fitting.residual_p_values(reference.signatures, counts, exposures, seed=1, workers=workers)
    print(f"| residual test, 200 draws | {time.perf_counter() - started:.1f} | {cpu() - used:.1f} |")
    started, used = time.perf_counter(), cpu()
    fitting.bootstrap(reference.signatures, counts, replicates, seed=1, threshold=thresholds, workers=workers)
    print(f"| bootstrap, {replicates} rounds | {time.perf_counter() - started:.1f} | {cpu() - used:.1f} |")
    print(f"| **all** | {time.perf_counter() - total_wall:.1f} | {cpu() - total_cpu:.1f} |")
    print(f"\nload average at the end {os.getloadavg()[0]:.1f}")


# ---------------------------------------------------------------------------------------------
# Doublets and indels: simulated cohorts on COSMIC's DBS and ID tables


MUTATIONAL_PATTERNS_TABLES = "/usr/lib/R/site-library/MutationalPatterns/extdata/signatures"
OTHER_TABLES = (("DBS-78, COSMIC v3.2", "dbs_COSMIC_v3.2_reference_GRCh38.txt"),
                ("ID-83, COSMIC v3.2", "indel_COSMIC_v3.2_reference_GRCh37.txt"))
OTHER_COUNTS = (50, 200, 1000)


def other_cohort(signatures: np.ndarray, mutations: int, seed: np.random.SeedSequence,
                 samples: int = COHORT_SAMPLES) -> Cohort:
    """A cohort of 4 of the table's signatures; each sample mixes 1 to 3 of them (flat Dirichlet
    shares; a share under 10 mutations is dropped), drawn as make_cohort draws."""
    rng = np.random.default_rng(seed)
    common = rng.choice(signatures.shape[1], size=min(4, signatures.shape[1]), replace=False)
    weights = np.zeros((samples, signatures.shape[1]))
    for sample in range(samples):
        chosen = rng.choice(common, size=int(rng.integers(1, 4)), replace=False)
        weights[sample, chosen] = rng.dirichlet(np.ones(len(chosen)))
        weights[sample, weights[sample] * mutations < LEAST_MUTATIONS] = 0.0
        if not weights[sample].any():
            weights[sample, chosen[0]] = 1.0
    weights /= weights.sum(axis=1, keepdims=True)
    counts = np.zeros((signatures.shape[0], samples))
    drawn = np.zeros_like(weights)
    for sample in range(samples):
        drawn[sample] = rng.multinomial(mutations, weights[sample])
        for k in np.flatnonzero(drawn[sample]):
            counts[:, sample] += rng.multinomial(int(drawn[sample, k]), signatures[:, k])
    truth = drawn / drawn.sum(axis=1, keepdims=True)
    return Cohort(counts, truth.T.copy(), weights.T.copy(), np.full(samples, -1))


def doublets_and_indels(cohorts: int, experiments: list[str] | None = None,
                        directory: str = MUTATIONAL_PATTERNS_TABLES) -> None:
    methods: dict[str, Method] = {"sparse": sparse(), "sparse, cohort prior": with_prior(), "nnls": nnls,
                                  **{name: EXPERIMENTS[name] for name in experiments or []}}
    print("\n| table | N | method | F1 | TAE | TAE/2 | precision | recall | MCC |")
    print("|---|---|---|---|---|---|---|---|---|")
    for title, name in OTHER_TABLES:
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            print(f"{path} is missing: install r-bioc-mutationalpatterns", file=sys.stderr)
            continue
        _, _, values = read_table(path)
        signatures = values / values.sum(axis=0)
        for mutations in OTHER_COUNTS:
            scores: dict[str, list[dict[str, np.ndarray]]] = {method: [] for method in methods}
            for cohort_number in range(cohorts):
                cohort = other_cohort(signatures, mutations, cohort_seed(name, mutations, cohort_number, 0.0))
                for method_name, method in methods.items():
                    scores[method_name].append(sample_scores(method(signatures, cohort.counts), cohort))
            for method_name, results in scores.items():
                row = {metric: float(np.mean([result[metric].mean() for result in results])) for metric in METRICS}
                print(f"| {title} ({signatures.shape[1]}) | {mutations:,} | {method_name} | "
                      + " | ".join(f"{row[metric]:.3f}" for metric in METRICS) + " |")


# ---------------------------------------------------------------------------------------------
# Where the method is weak: the signatures it misses, and what it calls in their place


def _confusion_task(task: Task) -> tuple[Task, np.ndarray, np.ndarray, np.ndarray]:
    """(true signature, called) counts of the cohort's misses and false calls, and each signature's
    presences and detections."""
    reference = _reference()
    cohort = task_cohort(task)
    exposures = with_prior()(reference.signatures, cohort.counts)
    count = len(reference.names)
    pairs = np.zeros((count, count))
    called, real = exposures > 0, cohort.weights > 0
    for sample in range(cohort.counts.shape[1]):
        for k in np.flatnonzero(real[:, sample] & ~called[:, sample]):
            for j in np.flatnonzero(called[:, sample] & ~real[:, sample]):
                pairs[k, j] += 1
    return task, pairs, real.sum(axis=1), (real & called).sum(axis=1)


def confusions(cohorts: int, workers: int) -> None:
    reference = _reference()
    names = reference.names
    unit = reference.signatures / np.linalg.norm(reference.signatures, axis=0)
    for mutations in COUNTS:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            results = pool.map(_confusion_task, tasks(tissue_types(), [mutations], cohorts, 0.0))
        pairs = sum(result[1] for result in results)
        present = sum(result[2] for result in results)
        found = sum(result[3] for result in results)
        print(f"\nN = {mutations:,}: the signatures missed most (missed / present), and what is called in "
              "their place (times, cosine similarity)\n")
        misses = present - found
        for k in np.argsort(-misses)[:8]:
            if misses[k] == 0:
                break
            instead = np.argsort(-pairs[k])[:3]
            shown = ", ".join(f"{names[j]} {pairs[k, j]:.0f} ({unit[:, k] @ unit[:, j]:.2f})" for j in instead
                              if pairs[k, j] > 0)
            print(f"- {names[k]}: {misses[k]:.0f} / {present[k]:.0f} missed; in its place {shown or 'nothing'}")

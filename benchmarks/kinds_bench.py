"""The DBS and ID catalogues' cost: SBS + DBS + ID from one bgzip VCF against SBS alone.

    python benchmarks/kinds_bench.py [--records 1000000] [--repeats 3] [--threads 1] [--data DIR]

Makes (or reuses) generate.py's seeded reference and a VCF of one sample whose records are 94%
single-base substitutions, 5% indels (deletions of 1 to 7 bases of the reference, insertions of a
copy of the bases beside them or of random bases, anchored on the base before) and 1% doublets
(half as one 2-base record, half as two SNV records on adjacent positions), sorted by chromosome
and position, BGZF-compressed. Then, in this process and alternately, runs
engine.catalogue(...) for SBS alone and with kinds=("sbs", "dbs", "id") on --threads threads,
--repeats times each, and prints the best wall time of each and their ratio (the target: SBS +
DBS + ID within 1.3 times SBS alone, one thread). The SBS catalogue of SBS alone holds the paired
SNVs as two SBS each, the other not: they are not compared.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import generate  # noqa: E402

LETTERS = np.frombuffer(b"ACGT", dtype=np.uint8)
DATA = generate.DEFAULT_DATA


_bases: dict[str, np.ndarray] = {}


def make_vcf(data: Path, records: int, seed: int, target: Path | None = None) -> Path:
    target = target or data / "vcf" / f"kinds_{records}.vcf.gz"
    if target.exists():
        return target
    reference = generate.generate_reference(DATA, generate.DEFAULT_SEED)
    rng = np.random.default_rng(seed)
    lengths = generate.scaled_lengths()
    names = list(lengths)
    weights = np.array([lengths[name] for name in names], dtype=np.float64)
    per_chromosome = rng.multinomial(records, weights / weights.sum())
    lines = ["##fileformat=VCFv4.2"] + [f"##contig=<ID={name},length={lengths[name]}>" for name in names]
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR")
    tail = "\t.\tPASS\tDP=40\tGT:AD\t0/1:30,10"
    for name, count in zip(names, per_chromosome.tolist()):
        if name not in _bases:
            _bases[name] = np.fromfile(reference / f"{name}.txt", dtype=np.uint8)
        bases = _bases[name]
        positions = np.unique(rng.integers(10, len(bases) - 20, size=count))
        kinds = rng.choice(4, size=count, p=[0.94, 0.05, 0.005, 0.005])
        for position, kind in zip(positions.tolist(), kinds.tolist()):
            window = bases[position - 1:position + 9]
            if (window >= 4).any():
                continue  # an N near: leave the place out
            text = LETTERS[window].tobytes().decode()
            anchor, here = text[0], text[1:]
            if kind == 0:
                alternate = "ACGT"[(("ACGT".index(here[0])) + 1 + int(rng.integers(3))) % 4]
                lines.append(f"{name}\t{position + 1}\t.\t{here[0]}\t{alternate}{tail}")
            elif kind == 1:
                length = int(rng.integers(1, 8))
                if rng.random() < 0.5:
                    lines.append(f"{name}\t{position}\t.\t{anchor}{here[:length]}\t{anchor}{tail}")
                else:
                    inserted = here[:length] if rng.random() < 0.6 else "".join(rng.choice(list("ACGT"), size=length))
                    lines.append(f"{name}\t{position}\t.\t{anchor}\t{anchor}{inserted}{tail}")
            else:
                changed = "".join("ACGT"[("ACGT".index(base) + 1 + int(rng.integers(3))) % 4] for base in here[:2])
                if kind == 2:
                    lines.append(f"{name}\t{position + 1}\t.\t{here[:2]}\t{changed}{tail}")
                else:
                    lines.append(f"{name}\t{position + 1}\t.\t{here[0]}\t{changed[0]}{tail}")
                    lines.append(f"{name}\t{position + 2}\t.\t{here[1]}\t{changed[1]}{tail}")
    plain = target.with_suffix("")
    plain.parent.mkdir(parents=True, exist_ok=True)
    plain.write_text("\n".join(lines) + "\n")
    generate._bgzip(plain, target)
    plain.unlink()
    return target


def make_cohort(data: Path, files: int, records: int, seed: int) -> list[Path]:
    """`files` bgzip VCFs of one sample each, log-normal burdens (sigma 1.5, as PCAWG's spread of
    mutation loads) summing to about `records`, each with the mix of make_vcf."""
    folder = data / "vcf" / f"cohort_{files}_{records}"
    paths = [folder / f"sample{number:04d}.vcf.gz" for number in range(files)]
    if all(path.exists() for path in paths):
        return paths
    rng = np.random.default_rng(seed)
    burdens = rng.lognormal(0.0, 1.5, size=files)
    counts = np.maximum(1, np.round(burdens / burdens.sum() * records)).astype(int)
    folder.mkdir(parents=True, exist_ok=True)
    for path, count in zip(paths, counts.tolist()):
        single = make_vcf(folder, int(count), int(rng.integers(1 << 30)), target=path)
        assert single == path
    return paths


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--data", type=Path, default=generate.DEFAULT_DATA)
    parser.add_argument("--cohort", type=int, metavar="FILES",
                        help="a cohort of FILES files summing to --records instead, all kinds on every CPU")
    arguments = parser.parse_args(argv)
    global DATA
    DATA = arguments.data
    from mutcontextor_tools import engine
    from mutcontextor_tools.inputs import InputOptions

    if arguments.cohort:
        return run_cohort(arguments)
    vcf = make_vcf(arguments.data, arguments.records, arguments.seed)
    reference = str(generate.reference_dir(arguments.data).parent)
    options = InputOptions(build="GRCh38")
    best = {"sbs": float("inf"), "all": float("inf")}
    made = {}
    for _ in range(arguments.repeats):
        for name in ("sbs", "all"):
            start = time.perf_counter()
            if name == "sbs":
                made[name] = engine.catalogue([str(vcf)], reference, options=options, threads=arguments.threads,
                                              progress=False)
            else:
                made[name] = engine.catalogue([str(vcf)], reference, options=options, threads=arguments.threads,
                                              progress=False, kinds=("sbs", "dbs", "id"))
            best[name] = min(best[name], time.perf_counter() - start)
    kinds = made["all"]
    print(f"{vcf.name}: {kinds['sbs'].summary.statistic('lines'):,} lines; SBS {int(kinds['sbs'].counts.sum()):,}, "
          f"DBS {int(kinds['dbs'].counts.sum()):,}, ID {int(kinds['id'].counts.sum()):,}")
    print(f"| threads | SBS alone | SBS + DBS + ID | ratio |\n|---|---|---|---|\n"
          f"| {arguments.threads} | {best['sbs']:.3f} s | {best['all']:.3f} s | {best['all'] / best['sbs']:.2f} |")
    return 0


def run_cohort(arguments: argparse.Namespace) -> int:
    import resource

    from mutcontextor_tools import engine
    from mutcontextor_tools.inputs import InputOptions

    started = time.perf_counter()
    paths = make_cohort(arguments.data, arguments.cohort, arguments.records, arguments.seed)
    made_in = time.perf_counter() - started
    reference = str(generate.reference_dir(arguments.data).parent)
    options = InputOptions(build="GRCh38")
    files = [str(path) for path in paths]
    timings = {}
    for name, kinds in (("sbs", None), ("all", ("sbs", "dbs", "id"))):
        best = float("inf")
        for _ in range(arguments.repeats):
            start = time.perf_counter()
            found = engine.catalogue(files, reference, options=options, progress=False, kinds=kinds)
            best = min(best, time.perf_counter() - start)
        timings[name] = best
    # The per-file overhead: the plan alone (headers read, samples and keys chosen).
    from mutcontextor_tools.inputs import plan_inputs

    start = time.perf_counter()
    plan_inputs(files, options)
    planning = time.perf_counter() - start
    assert isinstance(found, dict)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{len(files):,} files, {found['sbs'].summary.statistic('lines'):,} lines (made in {made_in:.0f} s); "
          f"SBS {int(found['sbs'].counts.sum()):,}, DBS {int(found['dbs'].counts.sum()):,}, "
          f"ID {int(found['id'].counts.sum()):,}")
    print(f"| files | SBS alone | SBS + DBS + ID | planning (headers) | peak RSS |\n|---|---|---|---|---|\n"
          f"| {len(files):,} | {timings['sbs']:.2f} s | {timings['all']:.2f} s | {planning:.2f} s | {rss:,.0f} MB |")
    return 0


if __name__ == "__main__":
    sys.exit(main())

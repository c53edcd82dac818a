"""Where mutations fall: the cost of a strand and of kataegis, side by side with a plain catalogue.

Four commands on the seeded cohort of generate.py (10,000,000 records by default), each run
`--repeats` times in turns, best wall time kept:

- `catalogue` and `catalogue --genes genes.gtf.gz` (60,000 genes of a synthetic GTF: gene,
  transcript, exon and CDS lines, as GENCODE's, gzip): the strand's cost, target 1.3x;
- `catalogue` and `clusters` on the same records given 500 samples (each record's sample is its
  donor and its position modulo 10): kataegis's cost, target 2x.

    python benchmarks/where_bench.py --size 10000000 --repeats 3

`--baseline PYTHON` also runs every command with another interpreter (another build of the
toolkit installed in it), in turns with this one (which goes first alternates per round), so that
a change is measured before and after side by side in one run; `--data DIR` takes the data made
earlier in DIR.
"""

from __future__ import annotations

import argparse
import gzip
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import generate

HERE = Path(__file__).resolve().parent
GENES = 60_000
ENVIRONMENT = dict(os.environ, PYTHONUNBUFFERED="1")


def write_genes(data: Path, seed: int = 7) -> Path:
    """A GTF of GENES genes over the scaled genome, gzip: per gene 1 to 6 transcripts of 2 to 12 exons
    with a CDS line each, so that gene lines are about 3% of its lines, as in GENCODE's."""
    path = data / f"genes_{GENES}.gtf.gz"
    if path.exists():
        return path
    rng = np.random.default_rng(seed)
    lengths = generate.scaled_lengths()
    names = list(lengths)
    share = np.array([lengths[name] for name in names], dtype=np.float64)
    chromosomes = rng.choice(len(names), size=GENES, p=share / share.sum())
    lines: list[str] = []
    for number in range(GENES):
        name = names[chromosomes[number]]
        span = int(min(rng.lognormal(np.log(2400), 1.2), lengths[name] // 4))
        first = int(rng.integers(1, lengths[name] - span))
        strand = "+" if rng.random() < 0.5 else "-"
        gene = f'gene_id "G{number}"; gene_name "G{number}";'
        lines.append(f"chr{name}\tSYN\tgene\t{first}\t{first + span}\t.\t{strand}\t.\t{gene}\n")
        for transcript in range(int(rng.integers(1, 7))):
            ids = f'{gene} transcript_id "T{number}.{transcript}";'
            lines.append(f"chr{name}\tSYN\ttranscript\t{first}\t{first + span}\t.\t{strand}\t.\t{ids}\n")
            cuts = np.sort(rng.integers(first, first + span + 1, size=2 * int(rng.integers(2, 13))))
            for exon, (start, end) in enumerate(zip(cuts[::2].tolist(), cuts[1::2].tolist())):
                lines.append(f"chr{name}\tSYN\texon\t{start}\t{end}\t.\t{strand}\t.\t{ids} exon_number {exon + 1};\n")
                lines.append(f"chr{name}\tSYN\tCDS\t{start}\t{end}\t.\t{strand}\t0\t{ids} exon_number {exon + 1};\n")
    with gzip.open(path, "wt", compresslevel=6) as output:
        output.write("##description: synthetic genes for benchmarks/where_bench.py\n")
        output.writelines(lines)
    return path


def many_samples(data: Path, records: int) -> Path:
    """The records of vcf_path with 500 samples: the donor joined to the position modulo 10."""
    source = generate.vcf_path(data, records)
    path = source.with_name(source.stem + "_500.tsv")
    if path.exists():
        return path
    with open(source, "rb") as lines, open(path, "wb") as output:
        output.write(lines.readline())
        for line in lines:
            fields = line.split(b"\t", 7)
            fields[0] += b"_" + fields[6][-1:]
            output.write(b"\t".join(fields))
    return path


def timed(command: list[str]) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, env=ENVIRONMENT)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed: {done.stderr.decode()[-2000:]}")
    return elapsed


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", default=None, help="--threads of every command (default: theirs)")
    parser.add_argument("--data", type=Path, default=HERE / "data")
    parser.add_argument("--baseline", metavar="PYTHON", help="an interpreter with another build, timed in turns")
    arguments = parser.parse_args(argv)
    data = arguments.data
    generate.generate_reference(data, 20240501)
    generate.generate_variants(data, arguments.size, 20240501)
    genes, cohort = write_genes(data), many_samples(data, arguments.size)
    variants = generate.vcf_path(data, arguments.size)
    out = data / "where"
    out.mkdir(exist_ok=True)
    pythons = {"": sys.executable} if arguments.baseline is None else {"": sys.executable,
                                                                      "baseline ": arguments.baseline}
    common = ["--reference", str(data / "ref")] + (["--threads", arguments.threads] if arguments.threads else [])
    commands = {
        "catalogue": ["catalogue", str(variants), *common, "--output", str(out / "m.tsv")],
        "catalogue --genes": ["catalogue", str(variants), *common, "--genes", str(genes), "--output",
                              str(out / "m192.tsv")],
        "catalogue, 500 samples": ["catalogue", str(cohort), *common, "--output", str(out / "m500.tsv")],
        "clusters, 500 samples": ["clusters", str(cohort), *common, "--output", str(out / "foci.tsv")],
    }
    times: dict[str, list[float]] = {who + name: [] for who in pythons for name in commands}
    for round_number in range(arguments.repeats):
        order = list(pythons.items())
        for name, command in commands.items():
            for who, python in order if round_number % 2 == 0 else order[::-1]:
                times[who + name].append(timed([python, "-m", "mutcontextor_tools", *command]))
    best = {name: min(values) for name, values in times.items()}
    print(f"{arguments.size:,} records, best of {arguments.repeats} (wall seconds, every run: {times})")
    for name, value in best.items():
        print(f"  {name:<33} {value:7.2f} s (median {float(np.median(times[name])):.2f} s)")
    for who in pythons:
        print(f"  {who}--genes / catalogue:              "
              f"{best[who + 'catalogue --genes'] / best[who + 'catalogue']:.2f}x (target 1.3x)")
        print(f"  {who}clusters / catalogue, 500 samples: "
              f"{best[who + 'clusters, 500 samples'] / best[who + 'catalogue, 500 samples']:.2f}x (target 2x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Seeded benchmark data: a synthetic GRCh38-shaped reference and cohort variant files.

    python benchmarks/generate.py --sizes 100000 1000000 [--seed 20240501] [--data DIR]

Writes, under benchmarks/data/ (or --data):

- ref/GRCh38/<chromosome>.txt for 1..22, X, Y: one byte per base, GRCh38's relative lengths
  scaled to about 300 Mb in all; byte values 0..3, with about 1% N (16) in runs, one of them at
  the start of every chromosome as in the real assembly.
- vcf/variants_<n>.tsv: one header line, then n single-base substitutions of 50 samples sorted by
  sample, chromosome and position, 12 tab-separated columns (donor, specimen, sequencing
  strategy, GRCh38, SNP, chromosome, 1-based position, strand, reference, alternate, filter,
  caller). The reference is the real base at the position, so A and G references (the other
  strand) are as common as C and T. About 1% extra INS/DEL lines are mixed in; the module and
  the baseline drop them, so n counts the kept records only.
- vcf/variants_<n>.sites: the kept records as (0-based position u64, chromosome number u32,
  pad u32), in file order, for the file-access floor program.

Everything is a function of the seed; files already made with the same parameters are kept.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DEFAULT_DATA = HERE / "data"
DEFAULT_SEED = 20240501
BUILD = "GRCh38"

# GRCh38 primary assembly chromosome lengths in bases.
GRCH38_LENGTHS = {
    "1": 248_956_422, "2": 242_193_529, "3": 198_295_559, "4": 190_214_555, "5": 181_538_259,
    "6": 170_805_979, "7": 159_345_973, "8": 145_138_636, "9": 138_394_717, "10": 133_797_422,
    "11": 135_086_622, "12": 133_275_309, "13": 114_364_328, "14": 107_043_718, "15": 101_991_189,
    "16": 90_338_345, "17": 83_257_441, "18": 80_373_285, "19": 58_617_616, "20": 64_444_167,
    "21": 46_709_983, "22": 50_818_468, "X": 156_040_895, "Y": 57_227_415,
}
CHROMOSOMES = list(GRCH38_LENGTHS)
TOTAL_BASES = 300_000_000
N_FRACTION = 0.01
N_RUN_MEAN = 2_000
N_BYTE = 16
SAMPLES = 50
DROPPED_FRACTION = 0.01
# Variants keep this many bases from both chromosome ends, so contexts up to 100 stay inside.
END_MARGIN = 64

HEADER = (
    "icgc_donor_id\ticgc_specimen_id\tsequencing_strategy\tassembly_version\tmutation_type\t"
    "chromosome\tchromosome_start\tchromosome_strand\treference_genome_allele\tmutated_to_allele\t"
    "filter\tcaller\n"
)

SENTINEL = 0xFF  # marks padding in the fixed-width line matrix; never a byte of the text


def scaled_lengths() -> dict[str, int]:
    total = sum(GRCH38_LENGTHS.values())
    return {name: round(length * TOTAL_BASES / total) for name, length in GRCH38_LENGTHS.items()}


def reference_dir(data: Path) -> Path:
    return data / "ref" / BUILD


def vcf_path(data: Path, records: int) -> Path:
    return data / "vcf" / f"variants_{records}.tsv"


def sites_path(data: Path, records: int) -> Path:
    return data / "vcf" / f"variants_{records}.sites"


SITE_DTYPE = np.dtype([("position", "<u8"), ("chromosome", "<u4"), ("pad", "<u4")])


def _manifest_matches(path: Path, manifest: dict) -> bool:
    try:
        return json.loads(path.read_text()) == manifest
    except (OSError, ValueError):
        return False


def make_chromosome(rng: np.random.Generator, length: int) -> np.ndarray:
    bases = rng.integers(0, 4, size=length, dtype=np.uint8)
    # N runs: one at the start (a telomere), the rest scattered, about N_FRACTION in all.
    runs = max(1, round(length * N_FRACTION / N_RUN_MEAN))
    run_lengths = rng.geometric(1.0 / N_RUN_MEAN, size=runs)
    starts = rng.integers(0, length, size=runs)
    starts[0] = 0
    for start, run in zip(starts.tolist(), run_lengths.tolist()):
        bases[start:start + run] = N_BYTE
    return bases


def generate_reference(data: Path, seed: int) -> Path:
    directory = reference_dir(data)
    lengths = scaled_lengths()
    manifest = {"seed": seed, "lengths": lengths, "n_fraction": N_FRACTION, "n_run_mean": N_RUN_MEAN}
    manifest_file = directory.parent / f".{BUILD}-parameters.json"
    def complete(name: str) -> bool:
        file = directory / f"{name}.txt"
        return file.exists() and file.stat().st_size == lengths[name]

    if _manifest_matches(manifest_file, manifest) and all(map(complete, lengths)):
        return directory
    directory.mkdir(parents=True, exist_ok=True)
    streams = np.random.SeedSequence([seed, 0]).spawn(len(CHROMOSOMES))
    for name, stream in zip(CHROMOSOMES, streams):
        make_chromosome(np.random.default_rng(stream), lengths[name]).tofile(directory / f"{name}.txt")
    manifest_file.write_text(json.dumps(manifest))
    return directory


# ------------------------------------------------------------------------------------------------
# Variant lines, built as a fixed-width byte matrix per chunk and compacted by dropping padding.

def _text_column(values: list[str], codes: np.ndarray) -> np.ndarray:
    """(rows, width) bytes of values[codes], right-padded with SENTINEL."""
    width = max(len(v) for v in values)
    table = np.full((len(values), width), SENTINEL, dtype=np.uint8)
    for i, value in enumerate(values):
        table[i, :len(value)] = np.frombuffer(value.encode(), dtype=np.uint8)
    return table[codes]


def _constant(text: str, rows: int) -> np.ndarray:
    return np.broadcast_to(np.frombuffer(text.encode(), dtype=np.uint8), (rows, len(text)))


def _decimal_column(values: np.ndarray, width: int = 10) -> np.ndarray:
    """(rows, width) decimal digits of non-negative values, leading zeros replaced by SENTINEL."""
    powers = 10 ** np.arange(width - 1, -1, -1, dtype=np.int64)
    digits = (values[:, None] // powers) % 10
    out = (digits + ord("0")).astype(np.uint8)
    leading = (values[:, None] < powers) & (powers > 1)
    out[leading] = SENTINEL
    return out


def _format_lines(donor, chromosome, position, kind, reference, alternate) -> bytes:
    rows = len(donor)
    donors = [f"DO{10001 + s}" for s in range(SAMPLES)]
    specimens = [f"SP{20001 + s}" for s in range(SAMPLES)]
    tab = _constant("\t", rows)
    parts = [
        _text_column(donors, donor), tab, _text_column(specimens, donor), tab,
        _constant("WGS\tGRCh38\t", rows), _text_column(["SNP", "INS", "DEL"], kind), tab,
        _text_column(CHROMOSOMES, chromosome), tab, _decimal_column(position), tab,
        _constant("1\t", rows), _text_column(["A", "C", "G", "T", "-"], reference), tab,
        _text_column(["A", "C", "G", "T", "-"], alternate), _constant("\tPASS\tmutect2\n", rows),
    ]
    matrix = np.concatenate(parts, axis=1)
    flat = matrix.ravel()
    return flat[flat != SENTINEL].tobytes()


def generate_variants(data: Path, records: int, seed: int) -> tuple[Path, Path]:
    lengths = scaled_lengths()
    out, sites_out = vcf_path(data, records), sites_path(data, records)
    manifest = {"seed": seed, "records": records, "lengths": lengths, "samples": SAMPLES,
                "dropped_fraction": DROPPED_FRACTION}
    manifest_file = out.with_suffix(".json")
    if _manifest_matches(manifest_file, manifest) and out.exists() and sites_out.exists():
        return out, sites_out
    out.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(np.random.SeedSequence([seed, 1, records]))
    ref_dir = reference_dir(data)
    chrom_lengths = np.array([lengths[c] for c in CHROMOSOMES], dtype=np.int64)

    # Samples carry very different mutation loads (log-normal weights), as in real cohorts.
    weights = rng.lognormal(0.0, 1.0, SAMPLES)
    sample_counts = rng.multinomial(records, weights / weights.sum())
    donor = np.repeat(np.arange(SAMPLES, dtype=np.int64), sample_counts)
    chromosome = rng.choice(len(CHROMOSOMES), size=records, p=chrom_lengths / chrom_lengths.sum())
    position = np.empty(records, dtype=np.int64)  # 1-based
    reference = np.empty(records, dtype=np.int64)
    for c, name in enumerate(CHROMOSOMES):
        rows = np.flatnonzero(chromosome == c)
        sequence = np.memmap(ref_dir / f"{name}.txt", dtype=np.uint8, mode="r")
        pending = rows
        while pending.size:
            drawn = rng.integers(END_MARGIN + 1, lengths[name] - END_MARGIN, size=pending.size)
            byte = sequence[drawn - 1]
            ok = byte < 4
            position[pending[ok]] = drawn[ok]
            reference[pending[ok]] = byte[ok]
            pending = pending[~ok]
        del sequence
    alternate = (reference + rng.integers(1, 4, size=records)) % 4
    kind = np.zeros(records, dtype=np.int64)

    # Lines the reader drops: insertions (reference "-") and deletions (alternate "-").
    dropped = round(records * DROPPED_FRACTION)
    d_donor = rng.integers(0, SAMPLES, size=dropped)
    d_chromosome = rng.integers(0, len(CHROMOSOMES), size=dropped)
    d_position = rng.integers(END_MARGIN + 1, chrom_lengths[d_chromosome] - END_MARGIN)
    d_kind = rng.integers(1, 3, size=dropped)
    d_base = rng.integers(0, 4, size=dropped)
    d_reference = np.where(d_kind == 1, 4, d_base)
    d_alternate = np.where(d_kind == 1, d_base, 4)

    donor = np.concatenate([donor, d_donor])
    chromosome = np.concatenate([chromosome, d_chromosome])
    position = np.concatenate([position, d_position])
    kind = np.concatenate([kind, d_kind])
    reference = np.concatenate([reference, d_reference])
    alternate = np.concatenate([alternate, d_alternate])
    order = np.lexsort((position, chromosome, donor))
    donor, chromosome, position = donor[order], chromosome[order], position[order]
    kind, reference, alternate = kind[order], reference[order], alternate[order]

    chunk = 1_000_000
    with open(out, "wb") as handle:
        handle.write(HEADER.encode())
        for begin in range(0, len(order), chunk):
            s = slice(begin, begin + chunk)
            handle.write(_format_lines(donor[s], chromosome[s], position[s], kind[s], reference[s], alternate[s]))

    kept = kind == 0
    sites = np.zeros(int(kept.sum()), dtype=SITE_DTYPE)
    sites["position"] = position[kept] - 1
    sites["chromosome"] = chromosome[kept]
    sites.tofile(sites_out)
    manifest_file.write_text(json.dumps(manifest))
    return out, sites_out


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    args = parser.parse_args(argv)
    print(f"reference: {generate_reference(args.data, args.seed)}", file=sys.stderr)
    for size in args.sizes:
        vcf, _ = generate_variants(args.data, size, args.seed)
        print(f"variants: {vcf} ({os.path.getsize(vcf) / 1e6:.1f} MB)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Seeded benchmark data: a synthetic GRCh38-shaped reference and cohort variant files.

    python benchmarks/generate.py --sizes 100000 1000000 [--vcf] [--seed 20240501] [--data DIR]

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
- with --vcf, vcf/variants_<n>.vcf and vcf/variants_<n>.vcf.gz (BGZF, through pysam or bgzip):
  the same records, indels included, as one Mutect2-shaped VCFv4.2 of one sample column, TUMOR,
  sorted by chromosome (chr1..chrY, with ##contig lines) and position, about 240 bytes a line of
  INFO and FORMAT values drawn to agree with each other. Its catalogue is the text layout's summed
  over the 50 samples.

Everything is a function of the seed; files already made with the same parameters are kept.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from dataclasses import dataclass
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

# Allele codes of the drawn records: bases, then "-" for the missing side of an indel.
ALLELES = ["A", "C", "G", "T", "-"]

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
        _constant("1\t", rows), _text_column(ALLELES, reference), tab,
        _text_column(ALLELES, alternate), _constant("\tPASS\tmutect2\n", rows),
    ]
    matrix = np.concatenate(parts, axis=1)
    flat = matrix.ravel()
    return flat[flat != SENTINEL].tobytes()


@dataclass
class Variants:
    """The drawn records in the text layout's order (sample, chromosome, position), kept and dropped
    lines alike: sample and chromosome numbers, 1-based positions, kind (0 SNP, 1 INS, 2 DEL) and
    allele codes into ALLELES ("-" for the missing side of an indel)."""

    donor: np.ndarray
    chromosome: np.ndarray
    position: np.ndarray
    kind: np.ndarray
    reference: np.ndarray
    alternate: np.ndarray



def draw_variants(data: Path, records: int, seed: int) -> Variants:
    """The seeded records of the `records`-record files (the reference must exist)."""
    lengths = scaled_lengths()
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
    return Variants(donor[order], chromosome[order], position[order], kind[order], reference[order],
                    alternate[order])


def generate_variants(data: Path, records: int, seed: int) -> tuple[Path, Path]:
    lengths = scaled_lengths()
    out, sites_out = vcf_path(data, records), sites_path(data, records)
    manifest = {"seed": seed, "records": records, "lengths": lengths, "samples": SAMPLES,
                "dropped_fraction": DROPPED_FRACTION}
    manifest_file = out.with_suffix(".json")
    if _manifest_matches(manifest_file, manifest) and out.exists() and sites_out.exists():
        return out, sites_out
    out.parent.mkdir(parents=True, exist_ok=True)
    v = draw_variants(data, records, seed)

    chunk = 1_000_000
    with open(out, "wb") as handle:
        handle.write(HEADER.encode())
        for begin in range(0, len(v.position), chunk):
            s = slice(begin, begin + chunk)
            handle.write(_format_lines(v.donor[s], v.chromosome[s], v.position[s], v.kind[s], v.reference[s],
                                       v.alternate[s]))

    kept = v.kind == 0
    sites = np.zeros(int(kept.sum()), dtype=SITE_DTYPE)
    sites["position"] = v.position[kept] - 1
    sites["chromosome"] = v.chromosome[kept]
    sites.tofile(sites_out)
    manifest_file.write_text(json.dumps(manifest))
    return out, sites_out


# ------------------------------------------------------------------------------------------------
# The same variants as one caller-style VCF, plain and BGZF-compressed.

VCF_SAMPLE = "TUMOR"
VCF_BASES = ["A", "C", "G", "T", "N", ""]  # letter codes of the VCF alleles; "" for no second letter
VCF_HEADER_LINES = [
    "##fileformat=VCFv4.2",
    '##FILTER=<ID=PASS,Description="All filters passed">',
    '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths for the ref and alt alleles in the order '
    'listed">',
    '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fractions of alternate alleles in the tumor">',
    '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth (reads with MQ=255 or with bad '
    'mates are filtered)">',
    '##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description="Count of reads in F1R2 pair orientation supporting each '
    'allele">',
    '##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description="Count of reads in F2R1 pair orientation supporting each '
    'allele">',
    '##FORMAT=<ID=FAD,Number=R,Type=Integer,Description="Count of fragments supporting each allele.">',
    '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
    '##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Per-sample component statistics which comprise the '
    "Fisher's Exact Test to detect strand bias.\">",
    '##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description="Allele-specific forward/reverse read counts for '
    'strand bias tests. Includes the reference and alleles separated by |.">',
    '##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth; some reads may have been filtered">',
    '##INFO=<ID=ECNT,Number=1,Type=Integer,Description="Number of events in this haplotype">',
    '##INFO=<ID=GERMQ,Number=1,Type=Integer,Description="Phred-scaled quality that alt alleles are not germline '
    'variants">',
    '##INFO=<ID=MBQ,Number=R,Type=Integer,Description="median base quality by allele">',
    '##INFO=<ID=MFRL,Number=R,Type=Integer,Description="median fragment length by allele">',
    '##INFO=<ID=MMQ,Number=R,Type=Integer,Description="median mapping quality by allele">',
    '##INFO=<ID=MPOS,Number=A,Type=Integer,Description="median distance from end of read">',
    '##INFO=<ID=POPAF,Number=A,Type=Float,Description="negative log 10 population allele frequencies of alt '
    'alleles">',
    '##INFO=<ID=TLOD,Number=A,Type=Float,Description="Log 10 likelihood ratio score of variant existing versus '
    'not existing">',
    "##MutectVersion=2.2",
    "##reference=GRCh38",
    "##source=Mutect2",
    f"##tumor_sample={VCF_SAMPLE}",
]


def vcf_file_path(data: Path, records: int, compressed: bool = True) -> Path:
    """The VCF of the `records`-record cohort: BGZF-compressed, or with compressed=False plain."""
    return data / "vcf" / f"variants_{records}.vcf{'.gz' if compressed else ''}"


def _fraction_digits(values: np.ndarray, width: int) -> np.ndarray:
    """(rows, width) decimal digits of 0 <= values < 10**width, zero-padded: the digits after a point."""
    powers = 10 ** np.arange(width - 1, -1, -1, dtype=np.int64)
    return ((values[:, None] // powers) % 10 + ord("0")).astype(np.uint8)


def _lines(parts: list, rows: int) -> bytes:
    """Lines of the parts side by side: str parts are the same text on every line, arrays are
    (rows, width) byte matrices padded with SENTINEL."""
    matrix = np.concatenate([_constant(part, rows) if isinstance(part, str) else part for part in parts], axis=1)
    flat = matrix.ravel()
    return flat[flat != SENTINEL].tobytes()


def _vcf_lines(rng: np.random.Generator, chromosome: np.ndarray, position: np.ndarray, alleles: np.ndarray) -> bytes:
    """VCF lines in Mutect2's shape: drawn read counts for every record, with INFO and FORMAT values
    that agree with them (depths, allele fraction, strand and orientation counts)."""
    rows = len(position)
    ref_depth = rng.poisson(38, rows) + 4
    alt_depth = rng.poisson(7, rows) + 2
    depth = ref_depth + alt_depth
    ref_forward = rng.binomial(ref_depth, 0.5)
    alt_forward = rng.binomial(alt_depth, 0.5)
    ref_f1r2 = rng.binomial(ref_depth, 0.5)
    alt_f1r2 = rng.binomial(alt_depth, 0.5)
    fraction = np.clip(np.rint(1000 * alt_depth / depth), 1, 999).astype(np.int64)
    tlod = rng.integers(600, 9000, rows)  # hundredths
    nlod = rng.integers(300, 2500, rows)
    nalod = rng.integers(50, 250, rows)

    def number(values: np.ndarray) -> np.ndarray:
        return _decimal_column(np.asarray(values, dtype=np.int64))

    def hundredths(values: np.ndarray) -> list:
        return [number(values // 100), ".", _fraction_digits(values % 100, 2)]

    chromosomes = [f"chr{name}" for name in CHROMOSOMES]
    ref1, ref2, alt1, alt2 = alleles.T
    parts = [
        _text_column(chromosomes, chromosome), "\t", number(position), "\t.\t",
        _text_column(VCF_BASES, ref1), _text_column(VCF_BASES, ref2), "\t",
        _text_column(VCF_BASES, alt1), _text_column(VCF_BASES, alt2), "\t.\tPASS\t",
        "AS_SB_TABLE=", number(ref_forward), ",", number(ref_depth - ref_forward), "|", number(alt_forward), ",",
        number(alt_depth - alt_forward), ";DP=", number(depth + rng.poisson(2, rows)),
        ";ECNT=", number(1 + (rng.random(rows) < 0.08)), ";GERMQ=", number(rng.integers(20, 94, rows)),
        ";MBQ=", number(rng.integers(20, 41, rows)), ",", number(rng.integers(20, 41, rows)),
        ";MFRL=", number(rng.integers(150, 351, rows)), ",", number(rng.integers(150, 351, rows)),
        ";MMQ=60,60;MPOS=", number(rng.integers(5, 51, rows)), ";NALOD=", *hundredths(nalod),
        ";NLOD=", *hundredths(nlod), ";POPAF=6.00;TLOD=", *hundredths(tlod),
        "\tGT:AD:AF:DP:F1R2:F2R1:FAD:SB\t0/1:", number(ref_depth), ",", number(alt_depth), ":0.",
        _fraction_digits(fraction, 3), ":", number(depth), ":", number(ref_f1r2), ",", number(alt_f1r2), ":",
        number(ref_depth - ref_f1r2), ",", number(alt_depth - alt_f1r2), ":", number(ref_depth), ",",
        number(alt_depth), ":", number(ref_forward), ",", number(ref_depth - ref_forward), ",", number(alt_forward),
        ",", number(alt_depth - alt_forward), "\n",
    ]
    return _lines(parts, rows)


def _vcf_alleles(data: Path, v: Variants) -> np.ndarray:
    """(records, 4) codes into VCF_BASES: first and second letter of REF, then of ALT. A substitution
    keeps its two bases; an insertion at a position becomes REF the base there and ALT that base and
    the inserted one, a deletion REF the base there and the next one and ALT the first; an N of the
    reference stays N."""
    empty = len(VCF_BASES) - 1
    alleles = np.full((len(v.position), 4), empty, dtype=np.int64)
    snp = v.kind == 0
    alleles[snp, 0], alleles[snp, 2] = v.reference[snp], v.alternate[snp]
    lengths = scaled_lengths()
    for c, name in enumerate(CHROMOSOMES):
        rows = np.flatnonzero((v.kind != 0) & (v.chromosome == c))
        if not rows.size:
            continue
        sequence = np.memmap(reference_dir(data) / f"{name}.txt", dtype=np.uint8, mode="r")
        at = np.minimum(sequence[v.position[rows] - 1], 4)
        after = np.minimum(sequence[np.minimum(v.position[rows], lengths[name] - 1)], 4)
        insertion = v.kind[rows] == 1
        alleles[rows, 0] = at
        alleles[rows, 1] = np.where(insertion, empty, after)
        alleles[rows, 2] = at
        # The inserted base is the alternate of the insertion's text line.
        alleles[rows, 3] = np.where(insertion, v.alternate[rows], empty)
        del sequence
    return alleles


def generate_vcf(data: Path, records: int, seed: int) -> tuple[Path, Path]:
    """The cohort of `records` records as one single-sample VCF (column TUMOR), sorted by chromosome
    and position, plain and BGZF-compressed: the same records as the text-layout file, so that its
    catalogue is the text layout's summed over the samples."""
    lengths = scaled_lengths()
    plain, compressed = vcf_file_path(data, records, False), vcf_file_path(data, records)
    manifest = {"seed": seed, "records": records, "lengths": lengths, "samples": SAMPLES,
                "dropped_fraction": DROPPED_FRACTION, "vcf": 1}
    manifest_file = data / "vcf" / f"variants_{records}.vcf.json"
    if _manifest_matches(manifest_file, manifest) and plain.exists() and compressed.exists():
        return plain, compressed
    plain.parent.mkdir(parents=True, exist_ok=True)
    v = draw_variants(data, records, seed)
    order = np.lexsort((v.position, v.chromosome))
    chromosome, position = v.chromosome[order], v.position[order]
    alleles = _vcf_alleles(data, v)[order]
    rng = np.random.default_rng(np.random.SeedSequence([seed, 2, records]))
    contigs = [f"##contig=<ID=chr{name},length={lengths[name]}>" for name in CHROMOSOMES]
    at = VCF_HEADER_LINES.index("##reference=GRCh38")
    lines = VCF_HEADER_LINES[:at] + contigs + VCF_HEADER_LINES[at:]
    columns = ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", VCF_SAMPLE]
    partial = plain.with_name(f".{plain.name}.partial")
    chunk = 250_000
    with open(partial, "wb") as handle:
        handle.write(("\n".join(lines) + "\n" + "\t".join(columns) + "\n").encode())
        for begin in range(0, len(order), chunk):
            s = slice(begin, begin + chunk)
            handle.write(_vcf_lines(rng, chromosome[s], position[s], alleles[s]))
    os.replace(partial, plain)
    _bgzip(plain, compressed)
    manifest_file.write_text(json.dumps(manifest))
    return plain, compressed


def _bgzip(source: Path, target: Path) -> None:
    """Compresses source into target as BGZF blocks: with pysam if it is importable, else with the
    bgzip program of htslib (Debian's tabix package)."""
    partial = target.with_name(f".{target.name}.partial")
    try:
        import pysam
    except ImportError:
        with open(source, "rb") as plain, open(partial, "wb") as out:
            subprocess.run(["bgzip", "-c"], stdin=plain, stdout=out, check=True)
    else:
        pysam.tabix_compress(str(source), str(partial), force=True)
    os.replace(partial, target)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA)
    parser.add_argument("--vcf", action="store_true", help="also write each size as a VCF, plain and bgzipped")
    args = parser.parse_args(argv)
    print(f"reference: {generate_reference(args.data, args.seed)}", file=sys.stderr)
    for size in args.sizes:
        vcf, _ = generate_variants(args.data, size, args.seed)
        print(f"variants: {vcf} ({os.path.getsize(vcf) / 1e6:.1f} MB)", file=sys.stderr)
        if args.vcf:
            for path in generate_vcf(args.data, size, args.seed):
                print(f"variants: {path} ({os.path.getsize(path) / 1e6:.1f} MB)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Seeded repeat-rich genomes and cohorts of indels and doublets, for the DBS and ID tests.

A genome is built of segments that make indel classes hard: homopolymers, tandem repeats of units
of 2 to 6 bases, near-repeats (a unit with one base changed) and plain random stretches. An
indel is a deletion of 1 to 7 (sometimes 12) bases somewhere, or an insertion of a copy of the
bases next to it (a duplication, often in a repeat) or of random bases; each is written in VCF
form, anchored on the base before it, at its leftmost place or anywhere among its equivalent
places. Cohorts of all kinds are written as VCFs and MAFs (a MAF's indel without its leading base).
"""

from __future__ import annotations

import random
from dataclasses import dataclass
from pathlib import Path

BASES = "ACGT"
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def repeat_rich_sequence(rng: random.Random, length: int) -> str:
    parts: list[str] = []
    size = 0
    while size < length:
        choice = rng.random()
        if choice < 0.25:
            part = rng.choice(BASES) * rng.randint(1, 10)
        elif choice < 0.6:
            unit = "".join(rng.choice(BASES) for _ in range(rng.randint(2, 6)))
            part = unit * rng.randint(1, 8)
        elif choice < 0.75:
            unit = "".join(rng.choice(BASES) for _ in range(rng.randint(3, 6)))
            changed = unit[:-1] + rng.choice(BASES.replace(unit[-1], ""))
            part = unit + changed + unit[: rng.randint(1, len(unit) - 1)]
        else:
            part = "".join(rng.choice(BASES) for _ in range(rng.randint(5, 40)))
        parts.append(part)
        size += len(part)
    return "".join(parts)[:length]


def genome(seed: int, lengths: dict[str, int]) -> dict[str, str]:
    rng = random.Random(seed)
    return {name: repeat_rich_sequence(rng, length) for name, length in lengths.items()}


def write_fasta(sequences: dict[str, str], path: str) -> None:
    with open(path, "w") as fasta:
        for name, sequence in sequences.items():
            fasta.write(f">{name}\n")
            for start in range(0, len(sequence), 60):
                fasta.write(sequence[start:start + 60] + "\n")


def leftmost(sequence: str, position: int, deleted: str, inserted: str) -> tuple[int, str]:
    """The leftmost equivalent place of a deletion of `deleted` at `position` (its first base) or
    an insertion of `inserted` before `position`, and the indel's sequence there."""
    unit = deleted or inserted
    while position > 0 and sequence[position - 1] == unit[-1]:
        position -= 1
        unit = unit[-1] + unit[:-1]
    return position, unit


def rightmost(sequence: str, position: int, deleted: str, inserted: str) -> tuple[int, str]:
    unit = deleted or inserted
    end = position + len(deleted)
    while end < len(sequence) and sequence[end] == unit[0]:
        position, end = position + 1, end + 1
        unit = unit[1:] + unit[0]
    return position, unit


@dataclass(frozen=True)
class Variant:
    sample: str
    chromosome: str
    position: int  # 1-based, of REF's first base
    reference: str
    alternate: str


def indels(seed: int, sequences: dict[str, str], count: int, samples: tuple[str, ...],
           anywhere: bool = False) -> list[Variant]:
    """`count` indels in VCF form: at their leftmost place, or with `anywhere` at a random one of
    their equivalent places."""
    rng = random.Random(seed)
    names = list(sequences)
    made: list[Variant] = []
    while len(made) < count:
        chromosome = rng.choice(names)
        sequence = sequences[chromosome]
        length = 12 if rng.random() < 0.05 else rng.randint(1, 7)
        at = rng.randint(1, len(sequence) - length - 30)
        if rng.random() < 0.5:
            deleted, inserted = sequence[at:at + length], ""
        else:
            deleted = ""
            inserted = (sequence[at:at + length] if rng.random() < 0.6
                        else "".join(rng.choice(BASES) for _ in range(length)))
        left, unit = leftmost(sequence, at, deleted, inserted)
        if left == 0:  # no base to anchor it on
            continue
        if anywhere:
            right, _ = rightmost(sequence, left, unit if deleted else "", "" if deleted else unit)
            at = rng.randint(left, right)
            # The indel's sequence at that place: the reference's bases for a deletion, the
            # inserted unit turned as far for an insertion.
            turn = (at - left) % len(unit)
            unit = sequence[at:at + length] if deleted else unit[turn:] + unit[:turn]
        else:
            at = left
        anchor = sequence[at - 1]
        reference, alternate = (anchor + unit, anchor) if deleted else (anchor, anchor + unit)
        made.append(Variant(rng.choice(samples), chromosome, at, reference, alternate))
    return made


def doublets(seed: int, sequences: dict[str, str], count: int, samples: tuple[str, ...]) -> list[Variant]:
    """`count` doublets: two reference bases and an alternate that differs at both."""
    rng = random.Random(seed)
    names = list(sequences)
    made = []
    while len(made) < count:
        chromosome = rng.choice(names)
        sequence = sequences[chromosome]
        at = rng.randint(0, len(sequence) - 2)
        reference = sequence[at:at + 2]
        alternate = "".join(rng.choice(BASES.replace(base, "")) for base in reference)
        made.append(Variant(rng.choice(samples), chromosome, at + 1, reference, alternate))
    return made


def left_aligned(sequences: dict[str, str], variant: Variant) -> Variant:
    """The same indel written at its leftmost place, anchored on the base before it."""
    sequence = sequences[variant.chromosome]
    deleted, inserted = variant.reference[1:], variant.alternate[1:]
    at, unit = leftmost(sequence, variant.position, deleted, inserted)
    anchor = sequence[at - 1]
    return Variant(variant.sample, variant.chromosome, at,
                   anchor + unit if deleted else anchor, anchor if deleted else anchor + unit)


_MAF_HEADER = ["Chromosome", "Start_Position", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
               "Tumor_Sample_Barcode", "Variant_Type", "NCBI_Build"]


def maf_row(variant: Variant, chromosome: str) -> list[str]:
    """A variant in VCF form as a MAF row: an indel without its leading base, '-' for no allele."""
    v = variant
    if len(v.reference) == len(v.alternate):
        start, reference, alternate = v.position, v.reference, v.alternate
        kind = "SNP" if len(reference) == 1 else "DNP"
    elif len(v.reference) > len(v.alternate):
        start, reference, alternate, kind = v.position + 1, v.reference[1:], "-", "DEL"
    else:
        start, reference, alternate, kind = v.position, "-", v.alternate[1:], "INS"
    return [chromosome, str(start), reference, reference, alternate, v.sample, kind, "GRCh38"]


def cohort_with_substitutions(seed: int) -> tuple[dict[str, str], list[Variant]]:
    """A seeded genome, and substitutions (kept apart, so that none pairs), doublets and indels of two
    samples on it, each once."""
    generator = random.Random(seed)
    sequences = genome(seed, {"1": 6_000, "2": 3_000})
    substitutions = []
    for chromosome, sequence in sequences.items():
        for at in generator.sample(range(10, len(sequence) - 10, 11), 40):
            base = sequence[at - 1]
            substitutions.append(Variant(generator.choice(["T1", "T2"]), chromosome, at, base,
                                         generator.choice([b for b in "ACGT" if b != base])))
    variants = substitutions + indels(seed, sequences, 120, ("T1", "T2"), anywhere=True) + \
        doublets(seed + 1, sequences, 50, ("T1", "T2"))
    return sequences, list(dict.fromkeys(variants))


def write_variant_files(folder: Path, name: str,
                        parts: list[tuple[str, str | None, list[Variant], dict[str, str]]]) -> list[str]:
    """Writes one file per part (format "vcf" or "maf", the VCF's sample or None, variants, their
    chromosomes' names in the file); returns the paths written."""
    paths = []
    for number, (form, sample, variants, names) in enumerate(parts):
        path = folder / f"{name}{number}.{form}"
        if form == "maf":
            rows = [maf_row(v, names.get(v.chromosome, v.chromosome)) for v in variants]
            path.write_text("\n".join("\t".join(row) for row in [_MAF_HEADER, *rows]) + "\n")
        else:
            lines = ["##fileformat=VCFv4.2", "##reference=GRCh38",
                     "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", str(sample)])]
            lines += ["\t".join([names.get(v.chromosome, v.chromosome), str(v.position), ".", v.reference,
                                 v.alternate, ".", "PASS", ".", "GT", "0/1"]) for v in variants]
            path.write_text("\n".join(lines) + "\n")
        paths.append(str(path))
    return paths

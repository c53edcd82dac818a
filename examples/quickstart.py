"""Quick start: annotate a few substitutions against a tiny synthetic reference.

Writes a reference directory (one byte per base) and a variant file into a temporary folder,
calls mutcontextor.parse_vcf_files, and prints the rows and how often each label occurs.
"""

import collections
import pathlib
import random
import tempfile

import mutcontextor

BASE_CODES = {"A": 0, "C": 1, "G": 2, "T": 3}


def write_reference(root, length=10_000, seed=7):
    """Writes GRCh38/1.txt and GRCh38/2.txt under root; returns the chromosome texts."""
    rng = random.Random(seed)
    chromosomes = {}
    for name in ("1", "2"):
        text = "".join(rng.choice("ACGT") for _ in range(length))
        (root / "GRCh38").mkdir(parents=True, exist_ok=True)
        (root / "GRCh38" / f"{name}.txt").write_bytes(bytes(BASE_CODES[base] for base in text))
        chromosomes[name] = text
    return chromosomes


def write_variants(path, chromosomes, count=40, seed=11):
    """Writes `count` substitutions for two samples, each against the real reference base."""
    rng = random.Random(seed)
    lines = ["#sample\tspecimen\tproject\tbuild\ttype\tchromosome\tposition\tid\treference\talternate"]
    for i in range(count):
        sample = f"P{i % 2 + 1}"
        chromosome = rng.choice(sorted(chromosomes))
        position = rng.randrange(2, len(chromosomes[chromosome]))  # 1-based, away from the ends
        reference = chromosomes[chromosome][position - 1]
        alternate = rng.choice([base for base in "ACGT" if base != reference])
        lines.append("\t".join([sample, "S1", "demo", "GRCh38", "SNP", chromosome, str(position), ".",
                                reference, alternate]))
    path.write_text("\n".join(lines) + "\n")


def main():
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        chromosomes = write_reference(root / "reference")
        variants = root / "variants.tsv"
        write_variants(variants, chromosomes)

        rows = mutcontextor.parse_vcf_files([str(variants)], str(root / "reference"), 3)

    print(f"{rows.shape[0]} rows, dtype {rows.dtype}")
    for key, label in rows[:10]:
        print(f"  {key}\t{label}")
    print("  ...")
    print("labels by count:")
    for label, count in collections.Counter(rows[:, 1]).most_common():
        print(f"  {label}\t{count}")


if __name__ == "__main__":
    main()

"""Writes the quick start's example files into examples/data/ (all made up, seeded).

- genome.fa: two chromosomes, chr1 and chr2, of random bases with a run of N;
- signatures.tsv: three made-up signatures over the 96 classes ("Type" column, then one column
  per signature);
- tumour.vcf.gz: a tumour/normal VCF in the style of a somatic caller (##tumor_sample=), bgzip-
  compressed, whose substitutions are drawn from a mixture of the signatures, with indels and a
  FILTERed record among them;
- cohort.maf: three tumours of a TCGA-style MAF, chromosomes written without "chr";
- variants.tsv: the tab-separated text layout that parse_vcf_files reads (chromosomes named as in
  the FASTA file, as the module needs).

    python examples/make_data.py
"""

from __future__ import annotations

import itertools
import random
import subprocess
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent / "data"
SEED = 20261220
LENGTH = 60_000
SUBSTITUTIONS = ("C>A", "C>G", "C>T", "T>A", "T>C", "T>G")
COMPLEMENT = str.maketrans("ACGT", "TGCA")
CLASSES = [f"{left}[{substitution}]{right}" for substitution in SUBSTITUTIONS
           for left, right in itertools.product("ACGT", repeat=2)]
# Exposures of each tumour to the three signatures.
TUMOURS = {"PD4120a": (0.7, 0.3, 0.0), "PD4198a": (0.1, 0.2, 0.7), "PD4107a": (0.0, 0.5, 0.5),
           "PD4103a": (0.4, 0.0, 0.6)}


def signatures(generator: np.random.Generator) -> np.ndarray:
    """Three made-up signatures: one peaked on C>T at CpG, one flat, one on T>A and C>A."""
    table = np.full((96, 3), 0.2)
    table[:, 1] = 1.0
    for index, label in enumerate(CLASSES):
        if label[2:5] == "C>T" and label[-1] == "G":
            table[index, 0] = 25.0
        if label[2:5] in ("T>A", "C>A"):
            table[index, 2] = 6.0
    table *= generator.uniform(0.5, 1.5, size=table.shape)
    return table / table.sum(axis=0)


def main() -> None:
    generator = np.random.default_rng(SEED)
    rng = random.Random(SEED)
    HERE.mkdir(exist_ok=True)
    genome = {name: "".join(rng.choice("ACGT") for _ in range(LENGTH)) for name in ("chr1", "chr2")}
    genome["chr1"] = genome["chr1"][:30_000] + "N" * 200 + genome["chr1"][30_200:]
    with open(HERE / "genome.fa", "w") as fasta:
        for name, sequence in genome.items():
            fasta.write(f">{name} made-up chromosome\n")
            fasta.writelines(sequence[i:i + 60] + "\n" for i in range(0, len(sequence), 60))

    table = signatures(generator)
    with open(HERE / "signatures.tsv", "w") as out:
        out.write("Type\tSIG_A\tSIG_B\tSIG_C\n")
        for label, row in zip(CLASSES, table):
            out.write(label + "\t" + "\t".join(f"{value:.6f}" for value in row) + "\n")

    # Where each pyrimidine-centred trinucleotide occurs, on either strand.
    sites: dict[str, list[tuple[str, int, bool]]] = {}
    for name, sequence in genome.items():
        for position in range(2, len(sequence) - 1):
            word = sequence[position - 2:position + 1]
            if "N" in word:
                continue
            if word[1] in "CT":
                sites.setdefault(word, []).append((name, position, False))
            else:
                sites.setdefault(word.translate(COMPLEMENT)[::-1], []).append((name, position, True))

    def draw(exposures: tuple[float, ...], count: int) -> list[tuple[str, int, str, str]]:
        """`count` substitutions of a mixture: (chromosome, 1-based position, ref, alt) on the + strand."""
        mixture = table @ np.asarray(exposures)
        picked = generator.choice(96, size=count, p=mixture / mixture.sum())
        out = set()
        for index in picked:
            label = CLASSES[index]
            name, position, minus = rng.choice(sites[label[0] + label[2] + label[6]])
            reference, alternate = label[2], label[4]
            if minus:
                reference, alternate = reference.translate(COMPLEMENT), alternate.translate(COMPLEMENT)
            out.add((name, position, reference, alternate))
        return sorted(out, key=lambda v: (v[0], v[1]))

    # The VCF: the first tumour against its normal.
    records = draw(TUMOURS["PD4120a"], 700)
    lines = ["##fileformat=VCFv4.2", "##source=Mutect2", "##reference=file:///refs/GRCh38.fa",
             '##FILTER=<ID=PASS,Description="All filters passed">',
             '##FILTER=<ID=weak_evidence,Description="Mutation does not meet likelihood threshold">',
             '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
             '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
             '##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">',
             *(f"##contig=<ID={name},length={LENGTH},assembly=GRCh38>" for name in genome),
             "##normal_sample=PD4120b", "##tumor_sample=PD4120a",
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tPD4120a\tPD4120b"]
    for number, (name, position, reference, alternate) in enumerate(records):
        filter_ = "weak_evidence" if number % 50 == 7 else "PASS"
        lines.append(f"{name}\t{position}\t.\t{reference}\t{alternate}\t.\t{filter_}\tDP=61\tGT:AD\t0/1:40,21\t0/0:35,0")
        if number % 40 == 3:  # an indel beside it, which a catalogue of substitutions leaves out
            lines.append(f"{name}\t{position + 1}\t.\t{genome[name][position]}\t{genome[name][position]}AT\t.\tPASS"
                         "\tDP=55\tGT:AD\t0/1:30,9\t0/0:31,0")
    text = "\n".join(lines) + "\n"
    plain = HERE / "tumour.vcf"
    plain.write_text(text)
    try:
        subprocess.run(["bgzip", "--force", str(plain)], check=True)
    except (OSError, subprocess.CalledProcessError):
        import pysam  # bgzip from htslib's Python binding

        pysam.tabix_compress(str(plain), str(plain) + ".gz", force=True)
        plain.unlink()

    # The MAF: the other three tumours, chromosomes without "chr".
    columns = ["Hugo_Symbol", "Chromosome", "Start_Position", "End_Position", "Variant_Classification",
               "Variant_Type", "Reference_Allele", "Tumor_Seq_Allele1", "Tumor_Seq_Allele2",
               "Tumor_Sample_Barcode", "NCBI_Build"]
    with open(HERE / "cohort.maf", "w") as maf:
        maf.write("#version 2.4\n#made-up calls for the quick start\n" + "\t".join(columns) + "\n")
        for tumour in ("PD4198a", "PD4107a", "PD4103a"):
            for name, position, reference, alternate in draw(TUMOURS[tumour], 500):
                maf.write("\t".join(["Unknown", name[3:], str(position), str(position), "Missense_Mutation", "SNP",
                                     reference, reference, alternate, tumour, "GRCh38"]) + "\n")

    # The text layout of parse_vcf_files: the MAF's first tumour again.
    with open(HERE / "variants.tsv", "w") as out:
        out.write("#donor\tspecimen\tproject\tbuild\ttype\tchromosome\tposition\tid\treference\talternate\n")
        for name, position, reference, alternate in draw(TUMOURS["PD4198a"], 300):
            out.write("\t".join(["PD4198", "a", "demo", "GRCh38", "SNP", name, str(position), ".", reference,
                                 alternate]) + "\n")
    for path in sorted(HERE.iterdir()):
        print(f"{path.relative_to(HERE.parent.parent)}: {path.stat().st_size:,} bytes")


if __name__ == "__main__":
    main()

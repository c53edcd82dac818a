"""Variant files in the styles of the common somatic callers, and random calls to fill them.

Each writer returns the file's text; `save` writes a text plain, gzip- or bgzip-compressed, with
LF or CRLF line ends. The headers follow what the callers write (Mutect2, Strelka2, a tumour-only
caller, bcftools call, a sites-only panel, a GDC-style MAF), trimmed to the lines that matter.
"""

import gzip
import os
import shutil
import subprocess
from dataclasses import dataclass, field

import pytest


MUTECT2_REFERENCE = "file:///references/Homo_sapiens_assembly38.fasta"
STRELKA_REFERENCE = "file:///data/ref/hs37d5.fa"

MAF_HEADER = ("Hugo_Symbol", "Entrez_Gene_Id", "Center", "NCBI_Build", "Chromosome", "Start_Position",
              "End_Position", "Strand", "Variant_Classification", "Variant_Type", "Reference_Allele",
              "Tumor_Seq_Allele1", "Tumor_Seq_Allele2", "dbSNP_RS", "Tumor_Sample_Barcode",
              "Matched_Norm_Sample_Barcode", "t_depth", "t_alt_count")


@dataclass
class Call:
    """One VCF record: ALT may list several alleles; genotypes are GTs of a multi-sample call set."""

    chromosome: str
    position: int
    reference: str
    alternates: str
    filter: str = "PASS"
    genotypes: tuple = field(default_factory=tuple)


def save(path, text, compression="plain", line_end="\n"):
    """Writes `text` (LF line ends) to `path` with the given compression and line ends; returns str(path)."""
    data = text.replace("\n", line_end).encode()
    if compression == "gzip":
        data = gzip.compress(data, mtime=0)
    if compression == "bgzip":
        plain = f"{path}.plain"
        with open(plain, "wb") as output:
            output.write(data)
        if shutil.which("bgzip"):
            with open(path, "wb") as output:
                subprocess.run(["bgzip", "-c", plain], stdout=output, check=True)
        else:
            # Without htslib's bgzip, its Python binding; with neither, the test cannot run.
            pysam = pytest.importorskip("pysam", reason="bgzip files need htslib's bgzip or pysam")
            pysam.tabix_compress(plain, str(path), force=True)
        os.remove(plain)
        return str(path)
    with open(path, "wb") as output:
        output.write(data)
    return str(path)


def _contigs(contigs, assembly=None):
    extra = f",assembly={assembly}" if assembly else ""
    return [f"##contig=<ID={name},length={length}{extra}>" for name, length in contigs.items()]


def _filters(calls, declared):
    """##FILTER lines for the FILTER names of `calls` that `declared` lacks, so bcftools reads the file."""
    names = dict.fromkeys(name for call in calls for name in call.filter.split(";") if name not in (".", "PASS"))
    return [f'##FILTER=<ID={name},Description="{name}">' for name in names if name not in declared]


def _vcf(meta, samples, rows):
    columns = ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"]
    if samples:
        columns += ["FORMAT", *samples]
    return "".join(line + "\n" for line in [*meta, "\t".join(columns), *("\t".join(row) for row in rows)])


def _site(call, info, quality="."):
    return [call.chromosome, str(call.position), ".", call.reference, call.alternates, quality, call.filter, info]


def mutect2(calls, contigs, tumour="TCGA-AB-2801-01A", normal="TCGA-AB-2801-11A", reference=MUTECT2_REFERENCE):
    """GATK Mutect2: ##tumor_sample/##normal_sample, samples in alphabetical order, GT 0/1 (0/1/2 ...)."""
    meta = ["##fileformat=VCFv4.2",
            '##FILTER=<ID=PASS,Description="All filters passed">',
            '##FILTER=<ID=weak_evidence,Description="Mutation does not meet likelihood threshold">',
            '##FILTER=<ID=strand_bias,Description="Evidence for alt allele comes from one read direction only">',
            *_filters(calls, ("weak_evidence", "strand_bias")),
            '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
            '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fractions of alternate alleles in the tumor">',
            '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">',
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
            '##GATKCommandLine=<ID=Mutect2,CommandLine="Mutect2 --output somatic.vcf.gz",Version="4.2.6.1">',
            '##INFO=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth">',
            '##INFO=<ID=TLOD,Number=A,Type=Float,Description="Log 10 likelihood ratio score of variant existing">',
            *_contigs(contigs),
            f"##normal_sample={normal}",
            f"##reference={reference}",
            "##source=Mutect2",
            f"##tumor_sample={tumour}"]
    samples = sorted([tumour, normal])
    rows = []
    for call in calls:
        alleles = len(call.alternates.split(","))
        values = {tumour: f"{'/'.join(map(str, range(alleles + 1)))}:12,{','.join(['5'] * alleles)}:0.29:17",
                  normal: f"0/0:20,{','.join(['0'] * alleles)}:0.05:20"}
        rows.append(_site(call, f"DP=37;TLOD={','.join(['12.5'] * alleles)}") + ["GT:AD:AF:DP", *(values[sample] for sample in samples)])
    return _vcf(meta, samples, rows)


def strelka(calls, contigs, reference=STRELKA_REFERENCE):
    """Strelka2 somatic SNVs: columns NORMAL and TUMOR, no GT."""
    meta = ["##fileformat=VCFv4.1",
            "##fileDate=20260101",
            "##source=strelka",
            "##source_version=2.9.10",
            f"##reference={reference}",
            *_contigs(contigs),
            "##content=strelka somatic snv calls",
            '##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="Somatic mutation">',
            '##INFO=<ID=QSS,Number=1,Type=Integer,Description="Quality score for any somatic snv">',
            '##INFO=<ID=TQSS,Number=1,Type=Integer,Description="Data tier used to compute QSS">',
            '##INFO=<ID=NT,Number=1,Type=String,Description="Genotype of the normal in all data tiers">',
            '##INFO=<ID=QSS_NT,Number=1,Type=Integer,Description="Quality score reflecting the joint probability">',
            '##INFO=<ID=SGT,Number=1,Type=String,Description="Most likely somatic genotype excluding normal noise">',
            '##INFO=<ID=DP,Number=1,Type=Integer,Description="Combined depth across samples">',
            '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth for tier1 (used+filtered)">',
            '##FORMAT=<ID=FDP,Number=1,Type=Integer,Description="Number of basecalls filtered from original read depth">',
            '##FORMAT=<ID=SDP,Number=1,Type=Integer,Description="Number of reads with deletions spanning this site">',
            '##FORMAT=<ID=SUBDP,Number=1,Type=Integer,Description="Number of reads below tier1 mapping quality">',
            *(f'##FORMAT=<ID={base}U,Number=2,Type=Integer,Description="Number of \'{base}\' alleles used in tiers 1,2">'
              for base in "ACGT"),
            '##FILTER=<ID=LowEVS,Description="Somatic Empirical Variant Score (SomaticEVS) is below threshold">',
            '##FILTER=<ID=LowDepth,Description="Tumor or normal sample read depth at this locus is below 2">',
            *_filters(calls, ("LowEVS", "LowDepth"))]
    rows = [_site(call, "SOMATIC;QSS=41;TQSS=1;NT=ref;QSS_NT=41;SGT=CC->CT;DP=52")
            + ["DP:FDP:SDP:SUBDP:AU:CU:GU:TU", "24:0:0:0:0,0:24,24:0,0:0,0", "28:0:0:0:0,0:19,19:0,0:9,9"]
            for call in calls]
    return _vcf(meta, ["NORMAL", "TUMOR"], rows)


def single_sample(calls, contigs, sample="PD4120a", reference="/genomes/GRCh38_full_analysis_set_plus_decoy_hla.fa"):
    """A tumour-only caller: one sample column with GT."""
    meta = ["##fileformat=VCFv4.2",
            "##source=VarDict_v1.8.2",
            f"##reference={reference}",
            *_contigs(contigs),
            '##FILTER=<ID=PASS,Description="All filters passed">',
            '##FILTER=<ID=q22.5,Description="Mean Base Quality Below 22.5">',
            *_filters(calls, ("q22.5",)),
            '##INFO=<ID=DP,Number=1,Type=Integer,Description="Total depth">',
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
            '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">']
    rows = [_site(call, "DP=40") + ["GT:AD", f"0/1:30,{','.join(['10'] * len(call.alternates.split(',')))}"]
            for call in calls]
    return _vcf(meta, [sample], rows)


def sites_only(calls, contigs, assembly="b37"):
    """A panel of sites without sample columns, the build only in the ##contig lines."""
    meta = ["##fileformat=VCFv4.3",
            '##FILTER=<ID=PASS,Description="All filters passed">',
            *_filters(calls, ()),
            '##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">',
            *_contigs(contigs, assembly)]
    return _vcf(meta, [], [_site(call, f"AC={','.join(['1'] * len(call.alternates.split(',')))}") for call in calls])


def call_set(calls, contigs, samples, reference="hg38.fa"):
    """bcftools call over several samples: a GT per sample from each call's genotypes."""
    meta = ["##fileformat=VCFv4.2",
            '##FILTER=<ID=PASS,Description="All filters passed">',
            '##FILTER=<ID=LowQual,Description="Low quality">',
            *_filters(calls, ("LowQual",)),
            "##bcftoolsVersion=1.16+htslib-1.16",
            f"##reference={reference}",
            *_contigs(contigs),
            '##INFO=<ID=DP,Number=1,Type=Integer,Description="Raw read depth">',
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
            '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Number of high-quality bases">']
    rows = [_site(call, "DP=60", "48.2") + ["GT:DP", *(f"{gt}:15" for gt in call.genotypes)]
            for call in calls]
    return _vcf(meta, list(samples), rows)


def maf_rows(calls, barcode, build="GRCh38", swap_alleles=()):
    """MAF rows of VCF calls, one per ALT; positions in `swap_alleles` put the ALT in Allele1 instead."""
    rows = []
    for call in calls:
        for alternate in call.alternates.split(","):
            reference = call.reference
            if len(reference) == len(alternate) == 1:
                kind = "SNP"
            elif len(reference) == len(alternate):
                kind = {2: "DNP", 3: "TNP"}.get(len(reference), "ONP")
            else:
                kind = "INS" if len(alternate) > len(reference) else "DEL"
            first, second = (alternate, reference) if call.position in swap_alleles else (reference, alternate)
            rows.append({"Hugo_Symbol": "Unknown", "Entrez_Gene_Id": "0", "Center": "BI", "NCBI_Build": build,
                         "Chromosome": call.chromosome, "Start_Position": str(call.position),
                         "End_Position": str(call.position + len(reference) - 1), "Strand": "+",
                         "Variant_Classification": "Missense_Mutation", "Variant_Type": kind,
                         "Reference_Allele": reference, "Tumor_Seq_Allele1": first, "Tumor_Seq_Allele2": second,
                         "dbSNP_RS": "novel", "Tumor_Sample_Barcode": barcode,
                         "Matched_Norm_Sample_Barcode": barcode[:-3] + "10A", "t_depth": "40",
                         "t_alt_count": "9"})
    return rows


def maf(rows, comments=("#version 2.4", "#filedate 20260101"), columns=MAF_HEADER):
    """A MAF: '#' comment lines, the column header, then one line per row (a dict by column)."""
    lines = [*comments, "\t".join(columns), *("\t".join(row.get(column, "") for column in columns) for row in rows)]
    return "".join(line + "\n" for line in lines)


# Kinds of random records: weights of a plain SNV, a lower-case SNV, two SNV alleles, an SNV with
# an indel allele, an SNV with a '*' allele, a symbolic allele with an SNV one, an insertion, a
# deletion and an MNV.
RECORD_KINDS = {"snv": 30, "lower": 4, "two": 6, "indel_allele": 3, "star": 3, "symbolic": 2, "insertion": 3,
                "deletion": 3, "mnv": 3}
FILTERS = {"PASS": 10, ".": 3, "weak_evidence": 3, "strand_bias;weak_evidence": 2, "LowQual;PASS": 1}
BASES = "ACGT"


def _genotype(rng, alleles):
    choices = ["0/0", "0/1", "0|1", "1/1", "1|1", "./.", "0", "1", "1/0"]
    if alleles > 1:
        choices += ["1/2", "0/2", "2|2", "2"]
    return rng.choice(choices)


def random_calls(rng, sequences, count, names=None, samples=0, kinds=RECORD_KINDS, filters=FILTERS):
    """`count` records at distinct positions, their REF taken from `sequences` ({chromosome: bases}).

    Positions keep 2 bases from either end of a chromosome; `names` renames chromosomes as the file
    writes them ({'1': 'chr1'}); with `samples`, each call gets that many random GTs.
    """
    names = names or {}
    sites = [(chromosome, position) for chromosome, sequence in sorted(sequences.items())
             for position in range(3, len(sequence) - 3)]
    chosen = sorted(rng.sample(sites, count), key=lambda site: (site[0], site[1]))
    calls = []
    for chromosome, position in chosen:
        sequence = sequences[chromosome]
        base = sequence[position - 1]
        others = [letter for letter in BASES if letter != base]
        kind = rng.choices(list(kinds), weights=list(kinds.values()))[0]
        reference, alternates = base, rng.choice(others)
        if kind == "lower":
            reference, alternates = base.lower(), alternates.lower()
        elif kind == "two":
            alternates = ",".join(rng.sample(others, 2))
        elif kind == "indel_allele":
            alternates = ",".join(rng.sample([alternates, base + rng.choice(BASES)], 2))
        elif kind == "star":
            alternates = f"{alternates},*"
        elif kind == "symbolic":
            alternates = f"<DEL>,{alternates}"
        elif kind == "insertion":
            alternates = base + "".join(rng.choice(BASES) for _ in range(rng.randint(1, 3)))
        elif kind == "deletion":
            reference, alternates = sequence[position - 1:position + 1], base
        elif kind == "mnv":
            reference = sequence[position - 1:position + 1]
            alternates = rng.choice(others) + rng.choice([b for b in BASES if b != reference[1]])
        alleles = len(alternates.split(","))
        calls.append(Call(names.get(chromosome, chromosome), position, reference, alternates,
                          rng.choices(list(filters), weights=list(filters.values()))[0],
                          tuple(_genotype(rng, alleles) for _ in range(samples))))
    return calls


def random_sequence(rng, length):
    return "".join(rng.choice(BASES) for _ in range(length))


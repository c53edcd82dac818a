"""ID-83 and DBS-78 classes against MutationalPatterns' on a seeded cohort rich in repeats.

MutationalPatterns names its classes its own way (`C_deletion` 1..6+, `2bp_deletion_with_microhomology`
...); they are mapped to COSMIC's names here. Every indel and doublet is compared one by one, and
the count tables as a whole. docs/catalogue.md says where the two may differ and why: nowhere on
this cohort, whose indels are written at their leftmost place as MutationalPatterns expects.
"""

from __future__ import annotations

import csv
import re

import pytest

from kind_cohorts import Variant, doublets, genome, indels, left_aligned, write_fasta
from mutcontextor_tools import _engine, kinds
from peers import needs_mutational_patterns, run_r

SAMPLES = ("T1", "T2", "T3")

PEER_SCRIPT = r"""
genome <- forge_genome("genome.fa")
variants <- read.delim("variants.tsv", colClasses = "character")
ranges <- GRanges(variants$chromosome, IRanges(as.integer(variants$position), width = nchar(variants$reference)),
                  seqinfo = seqinfo(genome)[unique(variants$chromosome)])
ranges$REF <- DNAStringSet(variants$reference)
ranges$ALT <- DNAStringSetList(as.list(variants$alternate))
ranges$id <- variants$id
by_sample <- split(ranges, variants$sample)
if (KIND == "id") {
  classed <- unlist(get_indel_context(by_sample, genome), use.names = FALSE)
  write.table(data.frame(id = classed$id, muttype = classed$muttype, muttype_sub = classed$muttype_sub),
              "classes.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
  counts <- count_indel_contexts(get_indel_context(by_sample, genome))
} else {
  classed <- unlist(get_dbs_context(by_sample), use.names = FALSE)
  write.table(data.frame(id = classed$id, muttype = paste0(as.character(classed$REF), "_",
                                                           as.character(unlist(classed$ALT)))),
              "classes.tsv", sep = "\t", quote = FALSE, row.names = FALSE)
  counts <- count_dbs_contexts(get_dbs_context(by_sample))
}
write.table(counts, "counts.tsv", sep = "\t", quote = FALSE, col.names = NA)
"""


def cosmic_name(peer: str) -> str:
    """COSMIC's name of a MutationalPatterns class: `C_deletion_3` is 1:Del:C:2 (a run of 3),
    `2bp_insertion_1` 2:Ins:R:1, `5+bp_deletion_with_microhomology_5+` 5:Del:M:5, `AC_CA` AC>CA."""
    if re.fullmatch(r"[ACGT]{2}_[ACGT]{2}", peer):
        return peer.replace("_", ">")
    # Its classes of one variant give the size and count as they are (12bp, 7); its tables cap them (5+bp, 6+).
    match = re.fullmatch(r"(?:([CT])|(\d+)\+?bp)_(deletion|insertion)(_with_microhomology)?_(\d+)\+?", peer)
    assert match, peer
    base, size, kind, homology, count = match.groups()
    number = int(count)
    if kind == "deletion" and not homology:
        number -= 1  # deletions count the deleted unit among the repeat's units
    head = f"1:{'Del' if kind == 'deletion' else 'Ins'}:{base}" if base else \
        f"{min(int(size), 5)}:{'Del' if kind == 'deletion' else 'Ins'}:{'M' if homology else 'R'}"
    return f"{head}:{min(number, 5)}"


def peer_classes(tmp_path, sequences: dict[str, str], variants: list[Variant], kind: str):
    write_fasta(sequences, str(tmp_path / "genome.fa"))
    with open(tmp_path / "variants.tsv", "w", newline="") as table:
        writer = csv.writer(table, delimiter="\t", lineterminator="\n")
        writer.writerow(["id", "sample", "chromosome", "position", "reference", "alternate"])
        for number, variant in enumerate(variants):
            writer.writerow([number, variant.sample, variant.chromosome, variant.position, variant.reference,
                             variant.alternate])
    run_r(f'KIND <- "{kind}"\n' + PEER_SCRIPT, tmp_path)
    with open(tmp_path / "classes.tsv") as table:
        rows = list(csv.DictReader(table, delimiter="\t"))
    if kind == "id":
        per_variant = {int(row["id"]): cosmic_name(f"{row['muttype']}_{row['muttype_sub']}") for row in rows}
    else:
        per_variant = {int(row["id"]): cosmic_name(row["muttype"]) for row in rows}
    with open(tmp_path / "counts.tsv") as table:
        reader = csv.reader(table, delimiter="\t")
        header = next(reader)[1:]
        counts = {cosmic_name(row[0]): dict(zip(header, map(int, row[1:]))) for row in reader}
    return per_variant, counts


def our_classes(sequences: dict[str, str], variants: list[Variant], kind: str) -> dict[int, str]:
    names = kinds.classes_of(kind)
    found: dict[int, str] = {}
    for chromosome, sequence in sequences.items():
        numbers = [n for n, variant in enumerate(variants) if variant.chromosome == chromosome]
        verdicts = _engine.classify(kind, sequence, [(variants[n].position - 1, variants[n].reference,
                                                      variants[n].alternate) for n in numbers])
        for number, verdict in zip(numbers, verdicts):
            assert isinstance(verdict, int), (variants[number], verdict)
            found[number] = names[verdict]
    return found


@pytest.mark.slow
@needs_mutational_patterns
@pytest.mark.parametrize("kind, seed, anywhere", [("id", 11, False), ("id", 12, False), ("id", 21, True),
                                                 ("dbs", 13, False)])
def test_classes_agree_with_mutational_patterns(tmp_path, kind, seed, anywhere):
    """With `anywhere`, the indels are written at any of their equivalent places: the engine's
    classes of them as written are MutationalPatterns' of them written at their leftmost place."""
    sequences = genome(seed, {"1": 30_000, "2": 12_000})
    variants = (indels(seed, sequences, 1500, SAMPLES, anywhere) if kind == "id"
                else doublets(seed, sequences, 800, SAMPLES))
    ours = our_classes(sequences, variants, kind)
    if anywhere:
        variants = [left_aligned(sequences, variant) for variant in variants]
    peer, peer_counts = peer_classes(tmp_path, sequences, variants, kind)
    differing = [(variants[n], ours[n], peer.get(n)) for n in range(len(variants)) if ours[n] != peer.get(n)]
    assert not differing, f"{len(differing)} of {len(variants)} differ, such as {differing[:5]}"
    # The count tables: every class of ours, in COSMIC's names, with the same count per sample.
    assert set(peer_counts) == set(kinds.classes_of(kind))
    for name in kinds.classes_of(kind):
        for sample in SAMPLES:
            expected = sum(1 for n, v in enumerate(variants) if v.sample == sample and ours[n] == name)
            assert peer_counts[name][sample] == expected, (name, sample)

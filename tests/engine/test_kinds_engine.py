"""The DBS and ID catalogues counted by the engine from VCF and MAF files, in the same pass as SBS:
the class-boundary table through files, doublets written as one record or as two SNVs, the decoys
(adjacent SNVs of two samples, three adjacent SNVs, an MNV of 3, a non-anchored indel), and a
seeded cohort against the classifier alone."""

from __future__ import annotations

import numpy as np
import pytest

from kind_cohorts import doublets, genome, indels
from mutcontextor_tools import _engine, engine, kinds
from mutcontextor_tools.inputs import InputOptions
from test_kinds import INDEL_CASES

OPTIONS = InputOptions(build="GRCh38", samples=("T1", "T2"))
VCF_HEADER = ["##fileformat=VCFv4.2", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT1\tT2"]


def vcf(write_vcf, records, name="calls.vcf"):
    """records: (chromosome, position, REF, ALT, GT of T1, GT of T2)."""
    lines = [f"{c}\t{p}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t{g1}\t{g2}" for c, p, r, a, g1, g2 in records]
    return write_vcf(VCF_HEADER + lines, name=name)


def counted(catalogue, key):
    column = catalogue.keys.index(key)
    return {name: int(catalogue.counts[row, column]) for row, name in enumerate(catalogue.classes)
            if catalogue.counts[row, column]}


def test_the_boundary_table_through_a_vcf(write_vcf, make_reference):
    # One chromosome per case, so that each case's class stands alone.
    sequences = {f"c{number}": case[1] for number, case in enumerate(INDEL_CASES)}
    reference = make_reference({"GRCh38": sequences})
    records = [(f"c{number}", case[2], case[3], case[4], "0/1", "0/0") for number, case in enumerate(INDEL_CASES)]
    made = engine.catalogue([vcf(write_vcf, records)], reference, kinds=("sbs", "id"),
                            options=OPTIONS)
    expected: dict[str, int] = {}
    for case in INDEL_CASES:
        expected[case[5]] = expected.get(case[5], 0) + 1
    assert counted(made["id"], "T1") == expected
    assert made["sbs"].counts.sum() == 0


def test_doublets_as_records_and_as_two_snvs_and_the_decoys(write_vcf, make_reference):
    sequence = "GATTACAGATTACAGGCCTTAAGGCATGCATGCAAACCCGGGTTT" * 4
    records = []
    expected: dict[str, int] = {}
    # Every one of the 78 as one record, on either strand, at a place whose bases it names.
    complement = str.maketrans("ACGT", "TGCA")
    sequence_long = ""
    for name in kinds.DBS_CLASSES:
        ref, alt = name.split(">")
        for r, a in ((ref, alt), (ref.translate(complement)[::-1], alt.translate(complement)[::-1])):
            sequence_long += "TT" + r + "TT"
    reference = make_reference({"GRCh38": {"1": sequence, "2": sequence_long}})
    position = 3
    for name in kinds.DBS_CLASSES:
        ref, alt = name.split(">")
        for r, a in ((ref, alt), (ref.translate(complement)[::-1], alt.translate(complement)[::-1])):
            records.append(("2", position, r, a, "0/1", "0/0"))      # one record in T1
            records.append(("2", position, r[0], a[0], "0/0", "0/1"))  # two SNVs in T2
            records.append(("2", position + 1, r[1], a[1], "0/0", "0/1"))
            position += 6
            expected[name] = expected.get(name, 0) + 1
    # Decoys on chromosome 1 (GATTACAG...): adjacent SNVs of two samples are two SBS; three adjacent
    # SNVs of one sample and an MNV of 3 are neither; a non-anchored indel is complex.
    records += [("1", 2, "A", "C", "0/1", "0/0"), ("1", 3, "T", "G", "0/0", "0/1"),
                ("1", 9, "A", "C", "0/1", "0/0"), ("1", 10, "T", "G", "0/1", "0/0"), ("1", 11, "T", "G", "0/1", "0/0"),
                ("1", 16, "GGC", "TTA", "0/1", "0/0"), ("1", 20, "T", "GC", "0/1", "0/0")]
    files = [vcf(write_vcf, sorted(records, key=lambda r: (r[0], r[1])))]
    made = engine.catalogue(files, reference, kinds=("sbs", "dbs", "id"), options=OPTIONS)
    assert counted(made["dbs"], "T1") == expected
    assert counted(made["dbs"], "T2") == expected
    assert made["sbs"].counts.sum(axis=0).tolist() == [1, 1]  # the two samples' adjacent SNVs
    assert made["id"].counts.sum() == 0
    summary = made["sbs"].summary
    assert summary.count("mnv") == 3 + 1 and summary.count("complex") == 1
    # Separate: the pairs are SBS again, the doublet records still doublets.
    apart = engine.catalogue(files, reference, kinds=("sbs", "dbs"), doublets="separate",
                             options=OPTIONS)
    assert counted(apart["dbs"], "T1") == expected and counted(apart["dbs"], "T2") == {}
    assert apart["sbs"].counts.sum(axis=0).tolist() == [1 + 3, 1 + 2 * 2 * len(kinds.DBS_CLASSES)]
    assert apart["sbs"].summary.count("mnv") == 1


def test_a_seeded_cohort_counts_as_the_classifier_classes(write_vcf, make_reference):
    sequences = genome(41, {"1": 20_000, "2": 8_000})
    reference = make_reference({"GRCh38": sequences})
    samples = ("T1", "T2")
    variants = indels(41, sequences, 600, samples, anywhere=True) + doublets(42, sequences, 200, samples)
    variants.sort(key=lambda v: (v.chromosome, v.position))
    # A variant drawn twice is a copy, which a run counts once.
    variants = list(dict.fromkeys(variants))
    records = [(v.chromosome, v.position, v.reference, v.alternate, *(("0/1", "0/0") if v.sample == "T1"
                                                                        else ("0/0", "0/1"))) for v in variants]
    made = engine.catalogue([vcf(write_vcf, records)], reference, kinds=("dbs", "id"),
                            options=OPTIONS)
    for kind in ("dbs", "id"):
        expected = np.zeros((len(kinds.classes_of(kind)), 2), dtype=np.int64)
        for v in variants:
            is_indel = len(v.reference) != len(v.alternate)
            if is_indel != (kind == "id"):
                continue
            (index,) = _engine.classify(kind, sequences[v.chromosome], [(v.position - 1, v.reference, v.alternate)])
            expected[index, samples.index(v.sample)] += 1
        # Two doublets of one sample side by side would pair into a longer run: none in this cohort.
        np.testing.assert_array_equal(made[kind].counts[:, [made[kind].keys.index(s) for s in samples]], expected)


@pytest.mark.parametrize("kinds_asked", [("sbs",), ("sbs", "dbs", "id")])
def test_sbs_counts_do_not_change_when_no_doublet_is_there(write_vcf, make_reference, kinds_asked):
    sequences = genome(43, {"1": 5_000})
    reference = make_reference({"GRCh38": sequences})
    records = [("1", p, sequences["1"][p - 1], "ACGT"[("ACGT".index(sequences["1"][p - 1]) + 1) % 4], "0/1", "0/0")
               for p in range(10, 4_900, 7)]
    made = engine.catalogue([vcf(write_vcf, records)], reference, kinds=kinds_asked,
                            options=OPTIONS)
    alone = engine.catalogue([vcf(write_vcf, records, name="again.vcf")], reference,
                             options=OPTIONS)
    np.testing.assert_array_equal(made["sbs"].counts, alone.counts)


def test_maf_dnp_ins_and_del_rows_count_as_the_same_vcf_records(tmp_path, write_vcf, make_reference):
    """MAF: '-' is the empty allele, a DEL's Start_Position its first deleted base, an INS's the
    base before the insertion; the classes are those of the same calls as anchored VCF records."""
    import callers

    sequences = genome(44, {"1": 10_000})
    reference = make_reference({"GRCh38": sequences})
    variants = sorted(indels(44, sequences, 300, ("T1",), anywhere=True) + doublets(45, sequences, 80, ("T1",)),
                      key=lambda v: v.position)
    rows = []
    for v in variants:
        if len(v.reference) == len(v.alternate):
            kind, start, ref, alt = "DNP", v.position, v.reference, v.alternate
        elif len(v.reference) > len(v.alternate):
            kind, start, ref, alt = "DEL", v.position + 1, v.reference[1:], "-"
        else:
            kind, start, ref, alt = "INS", v.position, "-", v.alternate[1:]
        rows.append({"Hugo_Symbol": "Unknown", "NCBI_Build": "GRCh38", "Chromosome": "1", "Start_Position": str(start),
                     "End_Position": str(start), "Variant_Type": kind, "Reference_Allele": ref,
                     "Tumor_Seq_Allele1": ref, "Tumor_Seq_Allele2": alt, "Tumor_Sample_Barcode": "T1-01A"})
    path = tmp_path / "calls.maf"
    path.write_text(callers.maf(rows))
    from_maf = engine.catalogue([str(path)], reference, kinds=("dbs", "id"))
    records = [("1", v.position, v.reference, v.alternate, "0/1", "0/0") for v in variants]
    from_vcf = engine.catalogue([vcf(write_vcf, records)], reference, kinds=("dbs", "id"), options=OPTIONS)
    for kind in ("dbs", "id"):
        np.testing.assert_array_equal(from_maf[kind].counts[:, 0], from_vcf[kind].counts[:, 0])
    assert from_maf["id"].counts.sum() == 300 and from_maf["dbs"].counts.sum() == 80

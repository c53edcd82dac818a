"""The engine's counts per sample and substitution class against bcftools on the same files.

bcftools splits multi-allelic records (`norm -m-`), keeps SNVs (`view -v snps`) and applies the
same FILTER choice (`view -f`); a sample of a call set counts the records whose GT carries the ALT
(`view -s S`, then `view -i 'GT="alt"'`). Its SNVs are folded onto the pyrimidine strand here and
compared with the engine's 96-class catalogue summed over the flanks, per key. The files come from
tests/callers.py with random records on a random reference, whose REF alleles agree with it.

The MAF and the text layout have no bcftools reading; they hold the same calls as a VCF, and are
compared with what bcftools makes of that VCF with every FILTER kept.
"""

import functools
import json
import random
import shutil
import subprocess
import sys
from collections import Counter

import pytest

import callers
from helpers import encode_bases
from mutcontextor_tools.inputs import InputOptions, plan_inputs

pytestmark = pytest.mark.skipif(shutil.which("bcftools") is None, reason="bcftools is not installed")

SUBSTITUTIONS = ("C>A", "C>G", "C>T", "T>A", "T>C", "T>G")
COMPLEMENT = str.maketrans("ACGT", "TGCA")
LENGTHS = {"1": 4000, "2": 2500, "MT": 700}
# Chromosome names as each style of file writes them; the reference directory names GRCh38's
# chromosomes 1, 2, MT and GRCh37's chr1, chr2, chrM, so every file needs its names matched.
UCSC = {"1": "chr1", "2": "chr2", "MT": "chrM"}
ENSEMBL = {}
PLAIN_M = {"MT": "M"}
CALL_SET_SAMPLES = ("HG00096", "HG00097", "HG00099", "NA12878")

# (FILTER option for the engine, the same choice for bcftools view -f, None for none)
FILTER_CHOICES = [
    ({}, "PASS,."),
    ({"filters": ("weak_evidence",)}, "weak_evidence"),
    ({"filters": ("PASS", "LowEVS")}, "PASS,LowEVS"),
    ({"all_filters": True}, None),
]


def engine():
    # Imported here, not at the top, so that the rest of the suite still collects while the
    # engine is being written.
    from mutcontextor_tools import engine as module
    return module


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The reference directory and the caller files, written once for the module."""
    root = tmp_path_factory.mktemp("agreement")
    rng = random.Random(20261220)
    sequences = {name: callers.random_sequence(rng, length) for name, length in LENGTHS.items()}
    for build, names in (("GRCh38", ENSEMBL), ("GRCh37", UCSC)):
        (root / "ref" / build).mkdir(parents=True)
        for name, sequence in sequences.items():
            (root / "ref" / build / f"{names.get(name, name)}.txt").write_bytes(encode_bases(sequence))

    def contigs(names):
        return {names.get(name, name): length for name, length in LENGTHS.items()}

    def calls(count, names, samples=0, only=None):
        chosen = {name: sequences[name] for name in (only or sequences)}
        return callers.random_calls(rng, chosen, count, names=names, samples=samples)

    def save(name, text, **how):
        return callers.save(root / name, text, **how)

    files = {
        "mutect2": save("PD1.mutect2.vcf", callers.mutect2(calls(300, UCSC), contigs(UCSC), tumour="PD1-T",
                                                             normal="PD1-N")),
        "mutect2_bgzip": save("PD2.mutect2.vcf.gz", callers.mutect2(calls(300, UCSC), contigs(UCSC),
                                                                      tumour="PD2-T", normal="PD2-N"),
                              compression="bgzip"),
        # One tumour in two per-chromosome files.
        "mutect2_chr1": save("PD3.chr1.vcf.gz", callers.mutect2(calls(150, UCSC, only=["1"]), contigs(UCSC),
                                                                  tumour="PD3-T", normal="PD3-N"),
                             compression="gzip"),
        "mutect2_chr2": save("PD3.chr2.vcf", callers.mutect2(calls(150, UCSC, only=["2", "MT"]), contigs(UCSC),
                                                               tumour="PD3-T", normal="PD3-N")),
        "strelka": save("PD4.strelka.snvs.vcf", callers.strelka(calls(300, ENSEMBL), contigs(ENSEMBL))),
        "single_crlf": save("PD5.vcf", callers.single_sample(calls(300, PLAIN_M), contigs(PLAIN_M), sample="PD5-T"),
                            line_end="\r\n"),
        "sites": save("panel.vcf.gz", callers.sites_only(calls(300, ENSEMBL), contigs(ENSEMBL)),
                      compression="bgzip"),
        "call_set": save("cohort.vcf", callers.call_set(calls(400, UCSC, samples=len(CALL_SET_SAMPLES)),
                                                        contigs(UCSC), CALL_SET_SAMPLES)),
    }
    return root, files, rng


@functools.lru_cache(maxsize=None)
def bcftools_classes(path, apply_filters, sample=None):
    """Counter of the pyrimidine-strand substitutions bcftools keeps from `path` (for `sample`'s GT)."""
    def run(arguments, data):
        return subprocess.run(["bcftools", *arguments], input=data, capture_output=True, check=True).stdout

    data = run(["norm", "-m-", "-Ou", path], None)
    data = run(["view", "-v", "snps", *(["-f", apply_filters] if apply_filters else []), "-Ou", "-"], data)
    if sample is not None:
        data = run(["view", "-s", sample, "-Ou", "-"], data)
        data = run(["view", "-i", 'GT="alt"', "-Ou", "-"], data)
    counts = Counter()
    for line in run(["query", "-f", "%REF\t%ALT\n", "-"], data).decode().splitlines():
        reference, alternate = line.upper().split("\t")
        if reference in "AG":
            reference, alternate = reference.translate(COMPLEMENT), alternate.translate(COMPLEMENT)
        counts[f"{reference}>{alternate}"] += 1
    return counts


def expected_counts(paths, options, apply_filters):
    """{key: Counter of substitutions} by bcftools, for the keys that plan_inputs gives the files."""
    expected = {}
    for plan in plan_inputs(paths, options).files:
        if plan.sample_columns:
            samples = _header_samples(plan.path)
            per_key = [(key, samples[column - 9]) for key, column in zip(plan.keys, plan.sample_columns)]
        else:
            per_key = [(plan.keys[0], None)]
        for key, sample in per_key:
            expected.setdefault(key, Counter()).update(bcftools_classes(plan.path, apply_filters, sample))
    return {key: counts for key, counts in expected.items() if sum(counts.values())}


@functools.lru_cache(maxsize=None)
def _header_samples(path):
    return tuple(subprocess.run(["bcftools", "query", "-l", path], capture_output=True, check=True,
                                text=True).stdout.split())


def engine_counts(paths, reference, options):
    """{key: Counter of substitutions} of the engine's catalogue at context 3."""
    catalogue = engine().catalogue(paths, reference, context=3, options=options)
    assert len(catalogue.classes) == 96
    counts = {}
    for column, key in enumerate(catalogue.keys):
        found = Counter()
        for label, count in zip(catalogue.classes, catalogue.counts[:, column].tolist()):
            found[label[2:5]] += count
        if sum(found.values()):
            counts[key] = found
    return counts


def test_bcftools_sees_every_kind_of_record(world):
    """The fixtures hold kept and dropped records of every kind, so the comparisons below can fail."""
    _, files, _ = world
    whole = bcftools_classes(files["call_set"], None)
    passed = bcftools_classes(files["call_set"], "PASS,.")
    assert set(whole) == set(SUBSTITUTIONS)
    assert 0 < sum(passed.values()) < sum(whole.values())
    text = open(files["call_set"]).read()
    for allele in ("\t<DEL>,", ",*\t", "\t1/2:", "\t1|1:", "\t2:", "weak_evidence"):
        assert allele in text


@pytest.mark.parametrize("key", [None, "sample", "file"])
@pytest.mark.parametrize("choice, apply_filters", FILTER_CHOICES, ids=[str(f) for _, f in FILTER_CHOICES])
def test_vcf_counts_agree_with_bcftools(world, key, choice, apply_filters):
    root, files, _ = world
    paths = list(files.values())
    options = InputOptions(key=key, **choice)

    expected = expected_counts(paths, options, apply_filters)
    found = engine_counts(paths, str(root / "ref"), options)

    assert found == expected
    if key == "sample":
        assert "PD3-T" in found  # the two per-chromosome files of one tumour, merged


@pytest.mark.parametrize("name", ["mutect2", "strelka", "single_crlf", "sites", "call_set"])
def test_each_file_alone_agrees_with_bcftools(world, name):
    root, files, _ = world
    options = InputOptions()
    assert engine_counts([files[name]], str(root / "ref"), options) == expected_counts([files[name]], options,
                                                                                       "PASS,.")


def _snv_alleles(calls):
    """(call, REF, ALT) of every single-base ALT allele, upper case, for the files without FILTER rules."""
    for call in calls:
        for alternate in call.alternates.split(","):
            yield call, call.reference.upper(), alternate.upper()


def test_maf_and_text_layout_agree_with_bcftools_on_the_same_calls(world):
    root, files, _ = world
    # The calls of two tumours, written as VCFs for bcftools and as one MAF and one text file.
    first = _calls_of(files["mutect2"])
    second = _calls_of(files["strelka"])
    maf_rows = []
    text_lines = []
    for calls, barcode, build in ((first, "TCGA-AA-0001-01A", "GRCh38"), (second, "TCGA-AA-0002-01A", "37")):
        usable = [call for call in calls if "<" not in call.alternates and "*" not in call.alternates]
        swapped = {call.position for call in usable[::3]}
        upper = [callers.Call(call.chromosome, call.position, call.reference.upper(), call.alternates.upper(),
                              call.filter) for call in usable]
        maf_rows += callers.maf_rows(upper, barcode, build, swap_alleles=swapped)
        text_build = "GRCh38" if build == "GRCh38" else "GRCh37"
        for call, reference, alternate in _snv_alleles(upper):
            kind = "SNP" if len(reference) == len(alternate) == 1 else "INDEL"
            text_lines.append("\t".join([barcode, "S1", "x", text_build, kind, call.chromosome,
                                         str(call.position), ".", reference, alternate]))
    maf = callers.save(root / "cohort.maf", callers.maf(maf_rows))
    text = callers.save(root / "cohort.tsv", "".join(line + "\n" for line in text_lines), compression="gzip")
    expected_by_barcode = {"TCGA-AA-0001-01A": _without_symbolic(files["mutect2"], root / "first.vcf"),
                           "TCGA-AA-0002-01A": _without_symbolic(files["strelka"], root / "second.vcf")}

    found_maf = engine_counts([maf], str(root / "ref"), InputOptions())
    found_text = engine_counts([text], str(root / "ref"), InputOptions())

    assert found_maf == expected_by_barcode
    assert found_text == {f"{barcode}::S1": counts for barcode, counts in expected_by_barcode.items()}


def _calls_of(path):
    """The records of a VCF written by callers.py, back as Calls (without genotypes)."""
    calls = []
    for line in open(path, encoding="utf-8"):
        if not line.startswith("#"):
            columns = line.rstrip("\r\n").split("\t")
            calls.append(callers.Call(columns[0], int(columns[1]), columns[3], columns[4], columns[6]))
    return calls


def _without_symbolic(path, copy):
    """bcftools' counts, every FILTER kept, of `path` without the alleles a MAF cannot hold."""
    with open(path, encoding="utf-8") as source, open(copy, "w", encoding="utf-8") as target:
        for line in source:
            columns = line.split("\t")
            if line.startswith("#") or ("<" not in columns[4] and "*" not in columns[4]):
                target.write(line)
    return bcftools_classes(str(copy), None)


STDIN_SCRIPT = """
import json, sys
from collections import Counter
from mutcontextor_tools import engine
from mutcontextor_tools.inputs import InputOptions
catalogue = engine.catalogue(["-"], sys.argv[1], context=3, options=InputOptions())
counts = {}
for column, key in enumerate(catalogue.keys):
    found = Counter()
    for label, count in zip(catalogue.classes, catalogue.counts[:, column].tolist()):
        found[label[2:5]] += count
    counts[key] = {substitution: count for substitution, count in found.items() if count}
print(json.dumps(counts))
"""


@pytest.mark.parametrize("name", ["mutect2_bgzip", "mutect2_chr1", "call_set"])
def test_standard_input_agrees_with_bcftools(world, name):
    root, files, _ = world
    with open(files[name], "rb") as stdin:
        done = subprocess.run([sys.executable, "-c", STDIN_SCRIPT, str(root / "ref")], stdin=stdin,
                              capture_output=True, check=True, text=True)

    found = {key: Counter(counts) for key, counts in json.loads(done.stdout.splitlines()[-1]).items() if counts}
    assert found == expected_counts([files[name]], InputOptions(), "PASS,.")

"""Genes and replication regions: GTF, GFF3 and BED6 read alike, the strand state of hand-made cases, names
matched to the reference, and bad lines as one error naming the file and the line."""

import gzip

import numpy as np
import pytest

from mutcontextor_tools.genes import read_genes, read_replication, strand_states
from mutcontextor_tools.outputs import ToolError

# (name, strand, first base, last base), 1-based: nested, overlapping on one strand and on both.
GENES = [("G1", "+", 100, 200), ("G2", "+", 150, 180), ("G3", "-", 300, 400), ("G4", "-", 350, 500),
         ("G5", "+", 450, 600)]
# (position, reference base, expected state)
CASES = [(99, "C", "N"), (100, "C", "U"), (100, "G", "T"), (160, "T", "U"), (160, "A", "T"), (200, "A", "T"),
         (201, "C", "N"), (300, "C", "T"), (420, "G", "U"), (420, "T", "T"), (449, "C", "T"), (450, "C", "B"),
         (500, "A", "B"), (501, "C", "U"), (600, "G", "T"), (601, "C", "N"), (750, "C", "N")]
STATES = "TUBN"


def gff_lines(kind, attribute):
    return [f"chr1\ttest\t{kind}\t{first}\t{last}\t.\t{strand}\t.\t{attribute(name)}"
            for name, strand, first, last in GENES]


def write_genes(folder, layout):
    """The genes of GENES in one of the layouts users have, plus lines that must be left out."""
    gtf = lambda name: f'gene_id "{name}";'  # noqa: E731
    if layout in ("gtf", "gtf.gz"):
        lines = ["#!genome-build test", *gff_lines("gene", gtf),
                 # A transcript and an exon beyond the genes: a file with gene lines is read by them alone.
                 'chr1\ttest\ttranscript\t700\t800\t.\t+\t.\tgene_id "G6";',
                 'chr1\ttest\texon\t700\t800\t.\t.\t.\tgene_id "G6";',
                 'chrUn_KI270742v1\ttest\tgene\t1\t50\t.\t+\t.\tgene_id "G7";']
    elif layout == "transcripts.gtf":
        lines = [*gff_lines("transcript", gtf), *gff_lines("exon", gtf)]
    elif layout == "gff3":
        lines = ["##gff-version 3", "chr1\ttest\tregion\t1\t1000\t.\t.\t.\tID=chr1",
                 *gff_lines("gene", lambda name: f"ID={name}")]
    else:
        lines = ["track name=genes", *[f"1\t{first - 1}\t{last}\t{name}\t0\t{strand}"
                                       for name, strand, first, last in GENES]]
    text = "\n".join(lines) + "\n"
    path = folder / f"genes.{layout}"
    path.write_bytes(gzip.compress(text.encode()) if layout.endswith(".gz") else text.encode())
    return str(path)


@pytest.mark.parametrize("layout", ["gtf", "gtf.gz", "transcripts.gtf", "gff3", "bed"])
def test_strand_of_each_case(tmp_path, layout):
    genes = read_genes(write_genes(tmp_path, layout), {"1", "2"})
    positions = np.array([position for position, _, _ in CASES])
    pyrimidine = np.array([base in "CT" for _, base, _ in CASES])
    states = strand_states(genes, "1", positions, pyrimidine)
    assert [STATES[state] for state in states] == [expected for _, _, expected in CASES]
    assert set(strand_states(genes, "2", positions, pyrimidine)) == {3}
    assert genes.features == len(GENES)
    assert genes.missing == ({"chrUn_KI270742v1": 1} if layout.startswith("gtf") else {})


def test_genes_on_chromosomes_the_reference_lacks_are_counted(tmp_path):
    genes = read_genes(write_genes(tmp_path, "gtf"), {"1"})
    assert genes.note() == "1 gene of genes.gtf on chromosomes the reference lacks (chrUn_KI270742v1) left out"
    assert genes.renamed == {"chr1": "1"}


# (first base, last base, direction), 1-based; the last two overlap.
REGIONS = [(1000, 1999, "left"), (2000, 2999, "right"), (2500, 3500, "left")]
REPLICATION_CASES = [(999, "C", "N"), (1000, "C", "L"), (1000, "G", "R"), (1999, "T", "L"), (2000, "C", "R"),
                     (2000, "A", "L"), (2499, "G", "L"), (2500, "C", "B"), (2999, "C", "B"), (3000, "T", "L"),
                     (3500, "A", "R"), (3501, "C", "N")]


def test_replication_direction_of_each_case(tmp_path):
    path = tmp_path / "replication.bed"
    path.write_text("".join(f"chr1\t{first - 1}\t{last}\t{direction}\n" for first, last, direction in REGIONS))
    regions = read_replication(str(path), {"1"})
    states = strand_states(regions, "1", np.array([position for position, _, _ in REPLICATION_CASES]),
                           np.array([base in "CT" for _, base, _ in REPLICATION_CASES]))
    assert ["LRBN"[state] for state in states] == [expected for _, _, expected in REPLICATION_CASES]


GOOD_GTF = 'chr1\ttest\tgene\t100\t200\t.\t+\t.\tgene_id "G1";\n'


@pytest.mark.parametrize("name, content, line, message", [
    ("genes.gtf", GOOD_GTF + 'chr1\ttest\tgene\t300\t400\t.\t.\t.\tgene_id "G2";\n', 2, "strand '.' is not + or -"),
    ("genes.gtf", GOOD_GTF * 2 + "chr1\ttest\tgene\t300\tfour\t.\t+\t.\tx\n", 3, "end 'four' is not a whole number"),
    ("genes.gtf", GOOD_GTF + "chr1\ttest\tgene\t300\t400\n", 2, "a GTF or GFF3 line has 9 tab-separated columns"),
    ("genes.gtf", "chr1\ttest\tgene\t300\t200\t.\t+\t.\tx\n", 1, "the feature ends (200) before it starts (300)"),
    ("genes.bed", "1\t10\t20\tA\t0\t+\n1\t10\t20\tB\t0\n", 2, "a BED6 line has 6 tab-separated columns"),
    ("genes.bed", "1\t10\t20\tA\t0\t*\n", 1, "strand '*' is not + or -"),
    ("genes.bed", b"1\t10\t20\t\xff\t0\t+\n", 1, "is not valid UTF-8"),
])
def test_bad_gene_lines_are_one_error(tmp_path, name, content, line, message):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(ToolError) as raised:
        read_genes(str(path), {"1"})
    assert str(raised.value).startswith(f"{path}: line {line}") and message in str(raised.value)
    assert "\n" not in str(raised.value)


def test_gzip_cut_short_names_the_last_line_read(tmp_path):
    text = "".join(f'chr1\ttest\tgene\t{10 * n + 1}\t{10 * n + 5}\t.\t+\t.\tgene_id "G{n}";\n'
                   for n in range(200_000)).encode()
    whole = gzip.compress(text)
    path = tmp_path / "genes.gtf.gz"
    path.write_bytes(whole[:len(whole) // 2])
    with pytest.raises(ToolError) as raised:
        read_genes(str(path), {"1"})
    assert "the gzip stream is cut short or damaged" in str(raised.value)
    line = int(str(raised.value).split("line ")[1].split(":")[0].replace(",", ""))
    assert 1 < line < 200_000


@pytest.mark.parametrize("content, line, message", [
    ("1\t0\t10\tleft\n1\t10\t20\tup\n", 2, "the name column holds 'up', not left or right"),
    ("1\t0\t10\n", 1, "a replication BED line has 4 tab-separated columns"),
])
def test_bad_replication_lines_are_one_error(tmp_path, content, line, message):
    path = tmp_path / "replication.bed"
    path.write_text(content)
    with pytest.raises(ToolError) as raised:
        read_replication(str(path), {"1"})
    assert str(raised.value).startswith(f"{path}: line {line}") and message in str(raised.value)


def random_gtf(rng, transcripts_only, comments):
    """Seeded GTF text with the shapes files have: comments, CRLF lines, transcripts before the first gene,
    marks inside attributes (and comments), and sometimes no last line feed."""
    lines = ["#!genome-build test"] + (["# a comment that says gene\tand\ttranscript\t"] if comments else [])
    for number in range(int(rng.integers(50, 400))):
        first = int(rng.integers(1, 5000))
        strand = "+-"[int(rng.integers(2))]
        kinds = ["transcript", "exon", "CDS"] if transcripts_only else ["gene", "transcript", "exon", "mRNA"]
        kind = kinds[int(rng.integers(len(kinds)))]
        name = "ncRNA_gene" if kind == "gene" and rng.random() < 0.1 else kind
        chromosome = ["chr1", "1", "chrUn"][int(rng.integers(3))]
        lines.append(f'{chromosome}\ttest\t{name}\t{first}\t{first + int(rng.integers(0, 900))}\t.\t{strand}\t.\t'
                     f'gene_id "G{number}"; note "gene\tlike";' + ("\r" if rng.random() < 0.2 else ""))
    text = "\n".join(lines) + ("\n" if rng.random() < 0.5 else "")
    return text.encode()


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("compression", ["plain", "gzip", "members"])
def test_lines_picked_by_the_engine_read_as_the_whole_file(tmp_path, seed, compression):
    from mutcontextor_tools import genes

    rng = np.random.default_rng(seed)
    text = random_gtf(rng, transcripts_only=seed % 3 == 2, comments=seed % 2 == 1)
    path = tmp_path / ("genes.gtf" if compression == "plain" else "genes.gtf.gz")
    if compression == "plain":
        path.write_bytes(text)
    elif compression == "gzip":
        path.write_bytes(gzip.compress(text))
    else:  # members cut anywhere, as BGZF blocks cut lines
        cuts = sorted(set(rng.integers(0, len(text), size=20).tolist()) | {0, len(text)})
        path.write_bytes(b"".join(gzip.compress(text[a:b]) for a, b in zip(cuts, cuts[1:])))
    marked = genes._engine.marked_lines(str(path), (genes.GENE_MARK,), genes.TRANSCRIPT_MARKS, (b"gene",))
    assert marked is not None
    # Lines as most files have them are read by whole columns; the others one by one.
    assert (genes._plain_genes(str(path), {"1"}, marked) is None) == (seed % 2 == 1 or seed % 3 == 2)
    fast = read_genes(str(path), {"1"})
    whole = genes._gff_genes(str(path), {"1"}, genes._lines(str(path)))
    assert fast.features == whole.features > 0
    assert list(fast.missing.items()) == list(whole.missing.items())
    assert list(fast.renamed.items()) == list(whole.renamed.items())
    assert list(fast.starts) == list(whole.starts)
    for name in whole.starts:
        for column in ("starts", "ends", "values"):
            assert np.array_equal(getattr(fast, column)[name], getattr(whole, column)[name])

"""`mutcontextor catalogue`: label counts per key in the standard class order, and the spectrum plot."""

import collections
import io
import os
import pathlib
import random
import sys

import numpy as np
import pytest

import callers
import mutcontextor
from helpers import run_console, vcf_line
from mutcontextor_tools import cli, engine
from mutcontextor_tools.catalogue import SUBSTITUTIONS, Catalogue, class_order, mutation_classes, write_matrix


def read_matrix(path):
    lines = path.read_text().splitlines()
    header = lines[0].split("\t")
    labels = [line.split("\t")[0] for line in lines[1:]]
    counts = np.array([[int(cell) for cell in line.split("\t")[1:]] for line in lines[1:]], dtype=np.int64)
    return header, labels, counts.reshape(len(labels), len(header) - 1)


@pytest.mark.parametrize("context, count, first, checks", [
    (0, 6, ["[C>A]", "[C>G]", "[C>T]"], {5: "[T>G]"}),
    (3, 96, ["A[C>A]A", "A[C>A]C", "A[C>A]G", "A[C>A]T", "C[C>A]A"], {15: "T[C>A]T", 16: "A[C>G]A", 95: "T[T>G]T"}),
    (2, 96, ["A[C>A]A", "A[C>A]C"], {}),
    (5, 6 * 4**4, ["AA[C>A]AA", "AA[C>A]AC"], {15: "AA[C>A]TT", 16: "AC[C>A]AA", 256: "AA[C>G]AA"}),
], ids=["context-0", "context-3", "context-2", "context-5"])
def test_class_order(context, count, first, checks):
    classes = mutation_classes(context)

    assert len(classes) == len(set(classes)) == count
    assert classes[:len(first)] == first
    assert {index: classes[index] for index in checks} == checks


COSMIC_TABLES = pathlib.Path("/usr/lib/R/site-library/MutationalPatterns/extdata/signatures")


@pytest.mark.parametrize("name", ["snv_COSMIC_v3.1_reference.txt", "snv_COSMIC_v3.2_reference_GRCh37.txt",
                                  "snv_COSMIC_v3.2_reference_GRCh38.txt"])
def test_rows_come_in_the_order_of_the_cosmic_tables(name):
    table = COSMIC_TABLES / name
    if not table.is_file():
        pytest.skip("the COSMIC tables of r-bioc-mutationalpatterns are not installed")
    lines = table.read_text().splitlines()
    assert lines[0].split("\t")[:2] == ["Type", "Subtype"]
    # Type C>A and Subtype ACA make the label A[C>A]A.
    labels = [f"{subtype[0]}[{kind}]{subtype[2]}" for kind, subtype in
              (line.split("\t")[:2] for line in lines[1:])]

    assert labels == mutation_classes(3)


@pytest.mark.parametrize("context", [0, 3, 5])
def test_class_order_groups_the_classes_by_substitution(context):
    classes = mutation_classes(context)
    shuffled = random.Random(context).sample(classes, len(classes))
    drawn = [shuffled[index] for index in class_order(shuffled)]
    half = context // 2

    group = len(classes) // 6
    for number, substitution in enumerate(SUBSTITUTIONS):
        members = drawn[number * group:(number + 1) * group]
        assert {label[half + 1:half + 4] for label in members} == {substitution}
        # Within a group: by the left flank, then by the right flank.
        assert members == sorted(members, key=lambda label: (label[:half], label[half + 5:]))
    assert drawn == classes  # the matrix's own order is the drawing order
    assert class_order(classes) == list(range(len(classes)))


@pytest.mark.parametrize("context", [1, 3])
def test_the_matrix_is_written_in_matrix_order_whatever_the_catalogues(context):
    classes = mutation_classes(context)
    shuffled = sorted(classes)  # the labels' text order, as another counter may give them
    counts = np.arange(2 * len(classes), dtype=np.int64).reshape(len(classes), 2)
    output = io.BytesIO()

    write_matrix(Catalogue(shuffled, ["K1", "K2"], counts, 0, int(counts.sum())), output)

    lines = [line.split("\t") for line in output.getvalue().decode().splitlines()]
    assert lines[0] == ["Type", "K1", "K2"]
    assert [line[0] for line in lines[1:]] == classes
    by_label = {label: [str(value) for value in row] for label, row in zip(shuffled, counts.tolist())}
    assert [line[1:] for line in lines[1:]] == [by_label[label] for label in classes]


@pytest.fixture
def many_variants(tmp_path, write_vcf, make_reference):
    """200 substitutions of three keys on a random chromosome with a few N, and one of two letters.

    A variant on an N gets the reference allele C, which disagrees with the reference, as the two
    letters do.
    """
    rng = random.Random(5)
    sequence = [rng.choice("ACGT") for _ in range(2000)]
    for index in (100, 500, 501, 1500):
        sequence[index] = "N"
    sequence = "".join(sequence)
    reference = make_reference({"GRCh38": {"1": sequence}})
    lines = []
    for number in range(200):
        position = rng.randrange(2, len(sequence))
        base = sequence[position - 1] if sequence[position - 1] != "N" else "C"
        alternate = rng.choice([letter for letter in "ACGT" if letter != base])
        lines.append(vcf_line(first=("P3", "P1", "P2")[number % 3], position=str(position), reference=base,
                              alternate=alternate))
    lines.append(vcf_line(first="P1", position="50", reference="CA", alternate="T"))
    variants = write_vcf(lines, name="variants.tsv")
    return tmp_path, variants, reference, sequence


def test_matrix_counts_the_module_rows_of_the_kept_variants(many_variants):
    folder, variants, reference, sequence = many_variants

    done = run_console("catalogue", "variants.tsv", "--reference", "reference", "--output", "matrix.tsv", cwd=folder)

    lines = pathlib.Path(variants).read_text().splitlines()
    # Kept: the variants whose reference allele is the reference base.
    kept = [number for number, line in enumerate(lines, 1)
            if line.split("\t")[8] == sequence[int(line.split("\t")[6]) - 1]]
    assert engine.annotate([variants], reference, 3).lines.tolist() == kept
    (folder / "kept.tsv").write_text("".join(lines[number - 1] + "\n" for number in kept))
    rows = mutcontextor.parse_vcf_files([str(folder / "kept.tsv")], reference, 3)
    classes = mutation_classes(3)
    by_key = collections.Counter(map(tuple, rows.tolist()))
    left_out = sum(1 for label in rows[:, 1] if label not in classes)
    assert left_out >= 1 and len(kept) < len(lines)  # an N in a context; the two-letter reference at least
    assert done.returncode == 0
    assert done.stderr == (f"mutcontextor: left out {left_out} of {len(rows)} substitutions whose label is not one "
                           "of the 96 classes (an N or undecodable base in the context, a flank cut short at a "
                           "chromosome's start, a lower-case allele of the text layout, or a reference of several "
                           "letters)\n"
                           f"mutcontextor: kept {len(kept)} variants from {len(lines)} lines of 1 file; skipped "
                           f"{len(lines) - len(kept)} (reference allele differs from the reference)\n")
    header, labels, counts = read_matrix(folder / "matrix.tsv")
    assert header == ["Type", "P3::S1", "P1::S1", "P2::S1"]
    assert labels == classes
    expected = np.array([[by_key[(key, label)] for key in header[1:]] for label in classes])
    np.testing.assert_array_equal(counts, expected)
    assert counts.sum() == len(rows) - left_out
    counted = engine.catalogue([variants], reference, 3)
    assert counted.keys == header[1:]
    order = [counted.classes.index(label) for label in classes]
    np.testing.assert_array_equal(counted.counts[order], counts)


@pytest.mark.parametrize("options, status, matrix", [
    ([], 1, False),
    (["--allow-empty"], 0, True),
], ids=["refused", "allowed"])
def test_no_kept_lines(tmp_path, write_vcf, make_reference, capfd, options, status, matrix):
    variants = write_vcf(["#only a header"])
    reference = make_reference({"GRCh38": {"1": "ACGT"}})
    output = tmp_path / "matrix.tsv"

    assert cli.main(["catalogue", variants, "--reference", reference, "--output", str(output),
                     "--context", "1", *options]) == status

    err = capfd.readouterr().err
    if matrix:
        assert output.read_text() == "Type\n" + "".join(f"{label}\n" for label in mutation_classes(1))
        assert err == "mutcontextor: kept 0 variants from 1 line of 1 file\n"
    else:
        assert not output.exists()
        assert err == (f"mutcontextor catalogue: no variant was kept from {variants} (kept 0 variants from 1 line "
                       "of 1 file); 'mutcontextor check' shows why (--allow-empty accepts an empty result)\n")
    assert sorted(os.listdir(tmp_path)) == (["matrix.tsv"] if matrix else []) + ["reference", os.path.basename(variants)]


def plot_pixels(path):
    """(height, width) of a PNG and the number of distinct colours in it."""
    image = pytest.importorskip("matplotlib.image").imread(str(path))
    channels = np.zeros(image.shape[:2] + (4,), dtype=np.uint8)
    channels[..., :image.shape[2]] = np.round(image * 255)
    return image.shape[:2], len(np.unique(channels.view(np.uint32)))


@pytest.mark.parametrize("keys, total, pages", [
    (3, False, [(780, 1800), (390, 1800)]),
    (3, True, [(390, 1800)]),
], ids=["a-panel-per-key", "total"])
def test_plot(tmp_path, write_vcf, make_reference, monkeypatch, capfd, keys, total, pages):
    pytest.importorskip("matplotlib")
    from mutcontextor_tools import plot

    monkeypatch.setattr(plot, "PANELS_PER_PAGE", 2)  # three keys then fill two pages
    sequence = "".join(random.Random(2).choice("ACGT") for _ in range(400))
    reference = make_reference({"GRCh38": {"1": sequence}})
    lines = [vcf_line(first=f"P{number % keys}", position=str(position), reference=sequence[position - 1],
                      alternate="A" if sequence[position - 1] != "A" else "G")
             for number, position in enumerate(range(2, 400, 3))]
    variants = write_vcf(lines)
    plot = tmp_path / "spectrum.png"

    status = cli.main(["catalogue", variants, "--reference", reference, "--output", str(tmp_path / "m.tsv"),
                       "--plot", str(plot)] + (["--plot-total"] if total else []))

    assert status == 0
    paths = [plot] + [tmp_path / f"spectrum-{page}.png" for page in range(2, len(pages) + 1)]
    for path, size in zip(paths, pages):
        shape, colours = plot_pixels(path)
        assert shape == size
        assert colours > 6  # the six substitution colours, black text, and the white ground
    assert sorted(name for name in os.listdir(tmp_path) if name.endswith(".png")) == sorted(p.name for p in paths)
    pages_note = f"mutcontextor: wrote 2 plot pages: {plot}, {tmp_path / 'spectrum-2.png'}\n" if len(pages) > 1 else ""
    assert capfd.readouterr().err == f"mutcontextor: kept {len(lines)} variants from {len(lines)} lines of 1 file\n" + (
        pages_note)


@pytest.mark.parametrize("options, message", [
    (["--plot", "p.png", "--context", "5"],
     "--plot draws the 96-class spectrum of context 3 or the 6-class one of context 1, not of context 5"),
    (["--context", "11"], "a catalogue takes a context of at most 9 (393,216 classes); 11 is too wide"),
    (["--plot-total"], "--plot-total needs --plot FILE"),
    (["--plot", "p.png", "no-matplotlib"], "--plot needs matplotlib, which is not installed: "
                                           "pip install 'mutcontextor[plot]'"),
    (["--output", "missing/matrix.tsv"], "missing/matrix.tsv: cannot write: No such file or directory"),
], ids=["plot-other-context", "context-too-wide", "total-without-plot", "matplotlib-missing", "unwritable-output"])
def test_bad_options_give_one_line_and_no_files(tmp_path, write_vcf, make_reference, monkeypatch, capfd, options,
                                                message):
    monkeypatch.chdir(tmp_path)
    variants = write_vcf([vcf_line(position="2")], name="variants.tsv")
    make_reference({"GRCh38": {"1": "ACGT"}})
    if "no-matplotlib" in options:
        options.remove("no-matplotlib")
        monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes `import matplotlib` fail

    status = cli.main(["catalogue", variants, "--reference", "reference", "--output", "matrix.tsv", *options])

    assert (status, capfd.readouterr()) == (1, ("", f"mutcontextor catalogue: {message}\n"))
    assert sorted(os.listdir(tmp_path)) == ["reference", "variants.tsv"]


@pytest.mark.parametrize("line, options, message", [
    (vcf_line(chromosome="2", position="2", reference="C", alternate="T"), ["--strict"],
     "line 2: chromosome 2: the reference has no file for this chromosome (--strict)"),
    (vcf_line(position="2x", reference="C", alternate="T"), [], "line 2: position '2x' is not a whole number from 1"),
], ids=["strict-missing-chromosome", "bad-position"])
def test_a_failing_run_writes_neither_matrix_nor_plot(tmp_path, write_vcf, make_reference, capfd, line, options,
                                                      message):
    pytest.importorskip("matplotlib")
    variants = write_vcf([vcf_line(position="2", reference="C", alternate="T"), line], name="variants.tsv")
    reference = make_reference({"GRCh38": {"1": "ACGT"}})

    status = cli.main(["catalogue", variants, "--reference", reference, "--output", str(tmp_path / "m.tsv"),
                       "--plot", str(tmp_path / "p.png"), *options])

    assert status == 1
    assert capfd.readouterr().err == f"mutcontextor catalogue: {variants}: {message}\n"
    assert sorted(os.listdir(tmp_path)) == ["reference", "variants.tsv"]


BOM_FILES = {
    "text": vcf_line(position="2", reference="C", alternate="T") + "\n"
            + vcf_line(position="3", reference="G", alternate="A") + "\n",
    "text-header": "#sample\tspecimen\tproject\tbuild\n" + vcf_line(position="2", reference="C", alternate="T") + "\n"
           + vcf_line(position="3", reference="G", alternate="A") + "\n",
    "vcf": "##fileformat=VCFv4.2\n##reference=GRCh38\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
           "1\t2\t.\tC\tT\t.\tPASS\t.\n1\t3\t.\tG\tA\t.\tPASS\t.\n",
    "maf": callers.maf(callers.maf_rows([callers.Call("1", 2, "C", "T"), callers.Call("1", 3, "G", "A")], "T1")),
}


@pytest.mark.parametrize("compression", ["plain", "gzip", "bgzip"])
@pytest.mark.parametrize("kind", sorted(BOM_FILES))
def test_a_byte_order_mark_changes_nothing(tmp_path, make_reference, kind, compression):
    reference = make_reference({"GRCh38": {"1": "ACGTACGT"}})
    found = []
    for mark in ("", "\ufeff"):
        (tmp_path / f"mark{len(mark)}").mkdir()
        # One file name for both: a VCF without sample columns is keyed by it.
        path = callers.save(tmp_path / f"mark{len(mark)}" / f"calls.{kind.split('-')[0]}", mark + BOM_FILES[kind],
                            compression=compression)
        catalogue = engine.catalogue([path], reference, progress=False)
        found.append((catalogue.keys, catalogue.counts.tolist(), catalogue.summary.line()))
    assert found[0][2].startswith("kept 2 variants")
    assert found[1] == found[0]


def test_maf_builds_named_with_a_patch_or_suffix_are_kept(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": "ACGTACGT"}, "GRCh37": {"1": "TTGCATGC"}})
    rows = (callers.maf_rows([callers.Call("1", 2, "C", "T")], "T1", "GRCh38.p14")
            + callers.maf_rows([callers.Call("1", 3, "G", "A")], "T2", "GRCh37-lite"))
    path = callers.save(tmp_path / "cohort.maf", callers.maf(rows))

    catalogue = engine.catalogue([path], reference, progress=False)

    assert catalogue.summary.kept == 2
    assert catalogue.keys == ["T1", "T2"]


def test_a_reference_folder_named_by_another_name_of_the_build(tmp_path, make_reference):
    reference = make_reference({"hg19": {"1": "ACGTACGT"}})
    vcf = tmp_path / "calls.vcf"
    vcf.write_text("##fileformat=VCFv4.2\n##reference=GRCh37\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                   "1\t2\t.\tC\tT\t.\tPASS\t.\n")
    rows = (callers.maf_rows([callers.Call("1", 3, "G", "A")], "T1", "GRCh37")
            + callers.maf_rows([callers.Call("1", 4, "T", "C")], "T2", "hg19"))
    maf = callers.save(tmp_path / "cohort.maf", callers.maf(rows))

    catalogue = engine.catalogue([str(vcf), maf], reference, progress=False)

    assert catalogue.summary.kept == 3
    assert catalogue.keys == ["calls", "T1", "T2"]


def test_a_maf_row_of_an_unknown_build_is_left_out_wherever_it_is(tmp_path, make_reference):
    reference = make_reference({"GRCh38": {"1": "ACGTACGT"}})
    rows = (callers.maf_rows([callers.Call("1", 2, "C", "T")], "M1", "mm10")
            + callers.maf_rows([callers.Call("1", 3, "G", "A")], "T1", "GRCh38"))
    path = callers.save(tmp_path / "cohort.maf", callers.maf(rows))

    catalogue = engine.catalogue([path], reference, progress=False)

    assert (catalogue.summary.kept, catalogue.summary.count("build")) == (1, 1)
    assert catalogue.keys == ["T1"]

"""The spectrum picture: its format from the file name, pages, titles, bars, bands and trinucleotides."""


import numpy as np
import pytest

from helpers import pdf_pages
from mutcontextor_tools import plot
from mutcontextor_tools.catalogue import SUBSTITUTIONS, Catalogue, mutation_classes
from mutcontextor_tools.errors import ToolError
from mutcontextor_tools.outputs import OutputFiles

pytest.importorskip("matplotlib")

CLASSES = mutation_classes(3)
# The first bytes of each format.
SIGNATURES = {"png": b"\x89PNG\r\n\x1a\n", "pdf": b"%PDF-", "svg": b"<?xml"}


def make_catalogue(columns, seed=1):
    counts = np.random.default_rng(seed).integers(0, 50, size=(96, len(columns))).astype(np.int64)
    return Catalogue(list(CLASSES), list(columns), counts, 0, int(counts.sum()))


def draw(catalogue, path, total=False, scale="counts"):
    with OutputFiles() as outputs:
        pages = plot.plot_catalogue(catalogue, str(path), total, outputs, scale)
        outputs.commit()
    return pages


@pytest.mark.parametrize("name, kind", [("spectrum.png", "png"), ("SPECTRUM.PNG", "png"), ("spectrum.pdf", "pdf"),
                                        ("spectrum.Svg", "svg")], ids=["png", "png-upper-case", "pdf", "svg"])
def test_the_extension_names_the_format(tmp_path, monkeypatch, name, kind):
    monkeypatch.setattr(plot, "PANELS_PER_PAGE", 2)

    pages = draw(make_catalogue(["P1", "P2", "P3"]), tmp_path / name)

    stem, suffix = name.rsplit(".", 1)
    # A PDF holds every page; the other formats are one file per page.
    files = [name] if kind == "pdf" else [name, f"{stem}-2.{suffix}"]
    assert pages == [str(tmp_path / file) for file in files]
    for page in pages:
        with open(page, "rb") as picture:
            assert picture.read(len(SIGNATURES[kind])) == SIGNATURES[kind]
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(files)
    if kind == "pdf":
        assert pdf_pages(pages[0]) == 2


@pytest.mark.parametrize("keys, pages", [(1, 1), (6, 1), (7, 2), pytest.param(500, 84, marks=pytest.mark.slow)])
def test_a_cohort_is_one_pdf_of_many_pages(tmp_path, keys, pages):
    path = tmp_path / "cohort.pdf"
    catalogue = make_catalogue([f"T{number:03}" for number in range(keys)])

    assert draw(catalogue, path) == [str(path)]

    assert pdf_pages(path) == pages == plot.page_count(catalogue, total=False)
    assert [entry.name for entry in tmp_path.iterdir()] == ["cohort.pdf"]


@pytest.mark.parametrize("files, pages, note", [
    (["s.png"], 1, None),
    (["s.pdf"], 84, "wrote 84 plot pages to s.pdf"),
    (["s.png", "s-2.png"], 2, "wrote 2 plot pages: s.png, s-2.png"),
    ([f"s-{page}.svg" for page in range(1, 85)], 84, "wrote 84 plot pages: s-1.svg, s-2.svg, ..., s-84.svg"),
], ids=["one-page", "pdf", "two-files", "many-files"])
def test_the_pages_note_says_how_many_without_listing_each_file(files, pages, note):
    assert plot.pages_note(files, pages) == note


@pytest.mark.parametrize("context", [0, 1])
def test_context_1_draws_one_bar_per_substitution(tmp_path, context):
    classes = mutation_classes(context)
    counts = np.array([[5], [0], [40], [3], [9], [1]], dtype=np.int64)
    catalogue = Catalogue(list(classes), ["P1"], counts, 0, int(counts.sum()))
    path = tmp_path / "six.png"

    assert draw(catalogue, path) == [str(path)]

    page, drawn = drawn_page(catalogue, "counts")
    assert drawn == ["[C>A]", "[C>G]", "[C>T]", "[T>A]", "[T>C]", "[T>G]"]
    np.testing.assert_allclose(bar_heights(page.panels[0].bars), [5, 0, 40, 3, 9, 1])
    np.testing.assert_allclose(page.panels[0].bars.get_facecolor()[:, :3] * 255,
                               [SUBSTITUTION_RGB(substitution) for substitution in SUBSTITUTIONS], atol=0.01)


def test_no_text_is_snapped_to_pixels(tmp_path):
    # Agg snaps a path of straight lines only (TTT) to whole pixels, which draws it bolder in a PNG.
    page = plot._SpectrumPage(1, list(CLASSES), plot._trinucleotide_outlines(list(CLASSES)), "counts")
    texts = [collection for collection in page.panels[0].axes.collections
             if collection.get_facecolor().tolist() == [[0.0, 0.0, 0.0, 1.0]]]
    assert texts and all(collection.get_snap() is False for collection in texts)


@pytest.mark.parametrize("name", ["spectrum.jpg", "spectrum", "spectrum.png.bak", "spectrum.tiff"])
def test_other_extensions_are_refused(name):
    with pytest.raises(ToolError, match="must be one of .png, .pdf, .svg"):
        plot.plot_format(name)


def test_titles_name_the_key_and_count_with_separators():
    counts = np.zeros((96, 3), dtype=np.int64)
    counts[0] = [12_345, 1, 0]
    catalogue = Catalogue(list(CLASSES), ["PD4120a", "PD4121a", "PD4122a"], counts, 0, 12_346)

    titles = [title for title, _ in plot.spectrum_panels(catalogue, total=False)]
    (total, _), = plot.spectrum_panels(catalogue, total=True)

    assert titles == ["PD4120a — 12,345 substitutions", "PD4121a — 1 substitution", "PD4122a — 0 substitutions"]
    assert total == "all 3 samples — 12,346 substitutions"


def drawn_page(catalogue, scale):
    classes = list(catalogue.classes)
    order = plot.class_order(classes)
    drawn = [classes[index] for index in order]
    page = plot._SpectrumPage(len(catalogue.keys), drawn, plot._trinucleotide_outlines(drawn), scale)
    page.draw(plot.spectrum_panels(catalogue, False), order, "unused.png", "png")
    return page, drawn


def bar_heights(bars):
    return np.array([path.vertices[:, 1].max() for path in bars.get_paths()])


@pytest.mark.parametrize("scale", ["counts", "percent"])
def test_bars_are_the_counts_grouped_by_substitution(scale):
    # The matrix's rows in another order than the drawing's: the bars still come out grouped.
    shuffled = list(np.random.default_rng(3).permutation(CLASSES))
    counts = np.arange(1, 97, dtype=np.int64)[:, None] * np.array([[1, 3]])
    catalogue = Catalogue(shuffled, ["A", "B"], counts, 0, int(counts.sum()))

    page, drawn = drawn_page(catalogue, scale)

    assert [label[2:5] for label in drawn] == [substitution for substitution in SUBSTITUTIONS for _ in range(16)]
    by_label = dict(zip(shuffled, counts.tolist()))
    for column, panel in enumerate(page.panels):
        expected = np.array([by_label[label][column] for label in drawn], dtype=np.float64)
        if scale == "percent":
            expected *= 100 / expected.sum()
        np.testing.assert_allclose(bar_heights(panel.bars), expected)
        top = panel.axes.get_ylim()[1]
        assert top > expected.max()
        ticks = plot.y_ticks(top, scale)
        np.testing.assert_allclose(panel.tick_marks.get_offsets(), [(0, value) for value, _ in ticks])
        assert len(panel.tick_labels.get_paths()) == len(ticks)


@pytest.mark.parametrize("top, scale, suffix", [
    (2.3, "percent", "%"), (40.0, "percent", "%"), (7.0, "counts", ""), (230.0, "counts", ""),
    (13_800.0, "counts", ""),
], ids=["small-shares", "large-shares", "few", "hundreds", "thousands"])
def test_y_ticks(top, scale, suffix):
    ticks = plot.y_ticks(top, scale)
    values = [value for value, _ in ticks]

    assert 3 <= len(ticks) <= 6
    assert values[0] == 0 and values[-1] <= top
    assert len(set(np.round(np.diff(values), 9))) == 1  # evenly spaced
    for value, label in ticks:
        assert label.endswith(suffix)
        number = float(label.rstrip("%").replace(",", ""))
        assert number == pytest.approx(value, abs=0.05)
        if scale == "counts":
            assert label == f"{int(value):,}"
        else:
            assert ("." in label) == (top < 5)


def test_trinucleotides_hang_under_their_bars_without_overlapping(tmp_path):
    page, drawn = drawn_page(make_catalogue(["P1"]), "counts")
    page.canvas.draw()
    axes = page.panels[0].axes
    trinucleotides = [collection for collection in axes.collections if len(collection.get_paths()) == 96
                      and collection is not page.panels[0].bars][0]
    width = page.figure.bbox.width
    axes_bottom = axes.get_window_extent().y0

    boxes = []
    for index, path in enumerate(trinucleotides.get_paths()):
        x, y = trinucleotides.get_offset_transform().transform((index, 0.0))
        box = path.transformed(trinucleotides.get_transform()).get_extents().translated(x, y)
        boxes.append(box)
        bar_middle = axes.transData.transform((index, 0.0))[0]
        assert box.x0 < bar_middle < box.x1
        assert 0 <= box.y0 and box.y1 < axes_bottom and 0 <= box.x0 and box.x1 <= width
    assert all(left.x1 < right.x0 for left, right in zip(boxes, boxes[1:]))
    # Readable at the pixels of a PNG: each trinucleotide is at least 7 pixels wide and 18 tall (three letters).
    assert min(box.width for box in boxes) >= 7 and min(box.height for box in boxes) >= 18


def test_the_bands_carry_the_six_substitution_colours_in_order(tmp_path):
    image = pytest.importorskip("matplotlib.image")
    path = tmp_path / "spectrum.png"
    draw(make_catalogue(["P1"]), path)
    pixels = np.round(image.imread(str(path))[..., :3] * 255).astype(int)
    page, _ = drawn_page(make_catalogue(["P1"]), "counts")
    axes = page.panels[0].axes

    for number, substitution in enumerate(SUBSTITUTIONS):
        x, y = axes.transData.transform((number * 16 + 7.5, 0))[0], axes.transAxes.transform((0, 0.98))[1]
        colour = SUBSTITUTION_RGB(substitution)
        seen = pixels[pixels.shape[0] - 1 - int(round(y)), int(round(x))]
        assert np.abs(seen - colour).max() <= 2, (substitution, seen, colour)


def SUBSTITUTION_RGB(substitution):
    text = plot.SUBSTITUTION_COLOURS[substitution].lstrip("#")
    return np.array([int(text[start:start + 2], 16) for start in (0, 2, 4)])


class UnwritableOutputs(OutputFiles):
    """Hands out temporary paths in a folder that is not there."""

    def __init__(self, folder):
        super().__init__()
        self.folder = folder

    def path_for(self, target):
        return str(self.folder / "not-there" / "page.part")


@pytest.mark.parametrize("name", ["spectrum.png", "spectrum.svg", "spectrum.pdf"])
def test_a_write_failure_names_the_page(tmp_path, name):
    target = tmp_path / name

    with UnwritableOutputs(tmp_path) as outputs, \
            pytest.raises(ToolError, match=f"^{target}: cannot write: No such file or directory$"):
        plot.plot_catalogue(make_catalogue(["P1"]), str(target), False, outputs)

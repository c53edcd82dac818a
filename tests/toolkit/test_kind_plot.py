"""The DBS-78 and ID-83 pictures: their files beside the SBS picture, COSMIC's grouping of the bars,
and the groups' colours."""

import numpy as np
import pytest

from mutcontextor_tools import kind_plot, kinds, plot
from mutcontextor_tools.catalogue import Catalogue
from mutcontextor_tools.outputs import OutputFiles

pytest.importorskip("matplotlib")

SIGNATURES = {"png": b"\x89PNG\r\n\x1a\n", "pdf": b"%PDF-", "svg": b"<?xml"}


def shuffled_catalogue(kind, keys, seed=4):
    # The matrix's rows in another order than the drawing's: the bars still come out grouped.
    rng = np.random.default_rng(seed)
    classes = list(rng.permutation(kinds.classes_of(kind)))
    counts = rng.integers(0, 40, size=(len(classes), len(keys))).astype(np.int64)
    return Catalogue(classes, list(keys), counts, 0, int(counts.sum()))


@pytest.mark.parametrize("kind", ["dbs", "id"])
@pytest.mark.parametrize("name, image_format", [("spectrum.png", "png"), ("spectrum.svg", "svg"),
                                                ("spectrum.pdf", "pdf")])
def test_each_kind_has_its_own_file_and_pages(tmp_path, monkeypatch, kind, name, image_format):
    monkeypatch.setattr(plot, "PANELS_PER_PAGE", 2)
    with OutputFiles() as outputs:
        pages = kind_plot.plot_kind_catalogue(shuffled_catalogue(kind, ["P1", "P2", "P3"]), kind,
                                              str(tmp_path / name), False, outputs)
        outputs.commit()
    stem, suffix = name.rsplit(".", 1)
    # A PDF holds every page, as the SBS spectra's does; PNG and SVG are a file per page.
    expected = [f"{stem}.{kind}.{suffix}"] + ([] if suffix == "pdf" else [f"{stem}.{kind}-2.{suffix}"])
    assert pages == [str(tmp_path / page) for page in expected]
    for page in pages:
        with open(page, "rb") as picture:
            assert picture.read(len(SIGNATURES[image_format])) == SIGNATURES[image_format]


@pytest.mark.parametrize("kind, sizes", [("dbs", [9, 6, 9, 6, 9, 6, 6, 9, 9, 9]),
                                         ("id", [6] * 12 + [1, 2, 3, 5])])
@pytest.mark.parametrize("scale", ["counts", "percent"])
def test_bars_follow_cosmic_groups_whatever_the_row_order(kind, sizes, scale):
    catalogue = shuffled_catalogue(kind, ["A", "B"])
    groups = kinds.groups_of(kind)
    drawn = [name for group in groups for name in group.classes]
    order = [catalogue.classes.index(name) for name in drawn]
    page = kind_plot._GroupedPage(2, groups, "events", scale)
    page.draw(kind_plot._panels(catalogue, kind, False), order, "unused.png", "png")

    assert drawn == list(kinds.classes_of(kind))  # the groups hold COSMIC's rows in COSMIC's order
    assert [len(group.classes) for group in groups] == sizes
    for column, panel in enumerate(page.panels):
        expected = catalogue.counts[order, column].astype(np.float64)
        if scale == "percent":
            expected *= 100 / expected.sum()
        heights = np.array([path.vertices[:, 1].max() for path in panel.bars.get_paths()])
        np.testing.assert_allclose(heights, expected)
        colours = panel.bars.get_facecolors()
        from matplotlib.colors import to_rgba
        np.testing.assert_allclose(colours, [to_rgba(group.colour) for group in groups for _ in group.classes])


def test_titles_count_doublets_and_indels():
    catalogue = shuffled_catalogue("id", ["T1"])
    catalogue.counts[:] = 0
    catalogue.counts[0, 0] = 1
    assert [title for title, _ in kind_plot._panels(catalogue, "id", False)] == ["T1 — 1 indel"]
    assert [title for title, _ in kind_plot._panels(catalogue, "dbs", True)][0].endswith("— 1 doublet")

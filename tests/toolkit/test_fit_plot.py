"""The fit picture at cohort scale: every sample on pages, distinct signature colours, names, swatches."""

import re

import numpy as np
import pytest

from mutcontextor_tools import fit_plot
from mutcontextor_tools.catalogue import SUBSTITUTIONS, mutation_classes
from mutcontextor_tools.outputs import OutputFiles

pytest.importorskip("matplotlib")

CLASSES = mutation_classes(3)


def cohort(samples, signatures, seed=5):
    rng = np.random.default_rng(seed)
    profiles = rng.dirichlet(np.full(96, 0.3), size=signatures).T
    exposures = rng.integers(0, 200, size=(signatures, samples)) * (rng.random((signatures, samples)) < 0.3)
    exposures[:, exposures.sum(axis=0) == 0] = 1
    counts = np.round(profiles @ exposures)
    names = [f"SBS{number}" for number in range(1, signatures + 1)]
    return [f"T{number:03}" for number in range(samples)], names, profiles, counts, exposures.astype(float)


def lab_distances(colours):
    lab = fit_plot._lab(np.asarray(colours, dtype=float))
    distance = np.linalg.norm(lab[:, None] - lab[None], axis=2)
    np.fill_diagonal(distance, np.inf)
    return distance


@pytest.mark.parametrize("count", [1, 12, 20, 53, 60])
def test_the_palette_keeps_every_colour_apart(count):
    colours = fit_plot.distinct_colours(count)

    assert len(colours) == count == len(set(colours))
    assert lab_distances(colours).min() > 20  # CIELAB units; about 2.3 is the smallest difference seen


def figures(samples, signatures):
    names_of_samples, names, profiles, counts, exposures = cohort(samples, signatures)
    return list(fit_plot._pages(list(CLASSES), names_of_samples, names, profiles, counts, exposures)), names


def test_53_signatures_have_distinct_legend_colours_and_names_on_their_segments():
    from matplotlib.colors import to_rgb

    pages, names = figures(40, 53)

    exposures = pages[0].axes[0]
    legend = exposures.get_legend()
    swatches = [to_rgb(handle.get_facecolor()) for handle in legend.legend_handles]
    assert [text.get_text() for text in legend.get_texts()] == names
    assert lab_distances(swatches).min() > 20
    # Beyond 20 signatures a tall enough segment names its signature.
    written = {text.get_text() for text in exposures.texts}
    assert len(written) > 10 and written <= set(names)


def test_every_sample_is_drawn_on_pages_and_the_pdf_holds_them_all(tmp_path, monkeypatch):
    monkeypatch.setattr(fit_plot, "EXPOSURE_SAMPLES", 5)
    samples, names, profiles, counts, exposures = cohort(13, 8)
    path = tmp_path / "fit.pdf"

    with OutputFiles() as outputs:
        files, pages = fit_plot.plot_fit(str(path), list(CLASSES), samples, names, profiles, counts, exposures,
                                         outputs)
        outputs.commit()

    # Exposures of 5 samples a page (3 pages), then spectra of 6 a page (3 pages).
    assert (files, pages) == ([str(path)], 6) and pages == fit_plot.page_count(13)
    assert len(re.findall(rb"/Type\s*/Page(?![a-zA-Z])", path.read_bytes())) == 6
    assert [entry.name for entry in tmp_path.iterdir()] == ["fit.pdf"]
    drawn = list(fit_plot._pages(list(CLASSES), samples, names, profiles, counts, exposures))
    ticks = [label.get_text() for figure in drawn[:3] for label in figure.axes[0].get_xticklabels()]
    titles = [axes.get_title(loc="left").split(":")[0] for figure in drawn[3:] for axes in figure.axes]
    assert ticks == samples and titles == samples


def test_spectra_swatches_and_group_headers():
    from matplotlib.colors import to_hex
    from matplotlib.lines import Line2D
    from matplotlib.patches import Rectangle

    pages, _ = figures(2, 3)
    axes = pages[1].axes[0]

    legend = axes.get_legend()
    # The observed swatch shows the six groups' colours, not the first bar's alone.
    swatch = [to_hex(patch.get_facecolor()).upper() for patch in legend.findobj(Rectangle)
              if patch is not legend.legendPatch]
    assert swatch == [fit_plot.SUBSTITUTION_COLOURS[name] for name in SUBSTITUTIONS]
    assert [to_hex(line.get_color()) for line in legend.findobj(Line2D)] == ["#000000"]
    assert [text.get_text() for text in legend.get_texts()] == ["observed", "reconstructed"]
    headers = [text for text in axes.texts if text.get_text() in SUBSTITUTIONS]
    assert [text.get_text() for text in headers] == list(SUBSTITUTIONS)
    assert {to_hex(text.get_color()) for text in headers} == {"#000000"}  # pale T>A and T>G stay readable


@pytest.mark.parametrize("kind", ["dbs", "id"])
def test_doublets_and_indels_are_drawn_in_cosmics_order_and_colours(kind):
    from mutcontextor_tools.kinds import classes_of, groups_of

    canonical = list(classes_of(kind))
    shuffled = [canonical[index] for index in np.random.default_rng(2).permutation(len(canonical))]
    shuffled.remove(canonical[5])  # a class left out of a catalogue keeps the others in place
    layout = fit_plot.spectrum_layout(shuffled)

    drawn = [shuffled[index] for index in layout.order]
    assert drawn == [label for label in canonical if label != canonical[5]]
    colour = {label: group.colour for group in groups_of(kind) for label in group.classes}
    assert layout.colours == [colour[label] for label in drawn]
    assert [band[0] for band in layout.bands] == [group.title for group in groups_of(kind)]
    assert all(drawn[first] in group.classes and drawn[last] in group.classes
               for (_, first, last, _), group in zip(layout.bands, groups_of(kind)))


def test_classes_of_no_known_kind_keep_their_order_in_grey():
    layout = fit_plot.spectrum_layout(["b", "A[C>A]A", "a"])
    assert [layout.labels, layout.colours] == [["b", "a", "ACA"], ["#777777", "#777777", "#1EBFF0"]]
    assert layout.bands == [("C>A", 2, 2, "#1EBFF0")]


def test_strand_states_of_a_class_are_drawn_side_by_side_the_first_in_full_colour():
    from mutcontextor_tools.catalogue import mutation_classes
    from mutcontextor_tools.plot import SUBSTITUTION_COLOURS

    classes = [f"{state}:{label}" for state in "UT" for label in mutation_classes(3)]  # U rows first
    np.random.default_rng(3).shuffle(classes)
    layout = fit_plot.spectrum_layout(classes)

    drawn = [classes[index] for index in layout.order]
    assert drawn == [f"{state}:{label}" for label in mutation_classes(3) for state in "TU"]
    full = [SUBSTITUTION_COLOURS[label[4:7]] for label in drawn]
    assert layout.colours[0::2] == full[0::2]
    assert all(light != colour and int(light[1:3], 16) >= int(colour[1:3], 16)
               for light, colour in zip(layout.colours[1::2], full[1::2]))
    assert [band[0] for band in layout.bands] == list(SUBSTITUTION_COLOURS)  # one band per substitution
    assert [band[2] - band[1] for band in layout.bands] == [31] * 6
    assert layout.labels[:2] == ["T:ACA", "U:ACA"]
    assert layout.note == "T: transcribed, U: untranscribed (lighter)"
    # A prefix that is no strand state is not taken for one: no lighter bar, no note.
    other = fit_plot.spectrum_layout(["X:A[C>A]A"])
    assert (other.colours, other.note) == (["#1EBFF0"], "")

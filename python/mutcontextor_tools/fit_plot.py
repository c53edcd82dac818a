"""Draws a fit: stacked relative exposures per sample, then observed and reconstructed spectra.

The format is the file name's extension: .png, .pdf or .svg. Every sample is drawn, on pages:
first the exposures, EXPOSURE_SAMPLES samples a page, then the spectra, SPECTRUM_SAMPLES a page,
each with the cosine similarity of its observed and reconstructed profiles in its title. A PDF
holds every page; a PNG or SVG is one file per page (`FILE`, `STEM-2.EXT`, ...).
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np

from .errors import ToolError, describe_os_error
from .outputs import OutputFiles

PLOT_FORMATS = {".png": "png", ".pdf": "pdf", ".svg": "svg"}
SUBSTITUTIONS = ("C>A", "C>G", "C>T", "T>A", "T>C", "T>G")
SUBSTITUTION_COLOURS = {"C>A": "#1EBFF0", "C>G": "#050708", "C>T": "#E62725", "T>A": "#CBCACB", "T>C": "#A1CF64",
                        "T>G": "#EDC8C5"}
SPECTRUM_SAMPLES = 6  # spectra per page
EXPOSURE_SAMPLES = 60  # samples per page of exposures: each keeps its name under its bar
# Beyond this many signatures no palette keeps every colour apart at a glance: each segment
# tall enough for it carries its signature's name.
NAMED_SIGNATURES = 20
PNG_DPI = 150
FIGURE_WIDTH = 12.0
PANEL_HEIGHT = 2.4
EXPOSURE_HEIGHT = 4.0
NAME_SIZE = 5.0  # points, a signature's name on its segment


def check_plot_path(path: str) -> str:
    """The matplotlib format for `path`, or a ToolError; also fails when matplotlib is missing."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in PLOT_FORMATS:
        shown = f"'{extension}'" if extension else "no extension"
        raise ToolError(f"--plot {path}: the picture's format comes from its extension, which must be one of "
                        f"{', '.join(PLOT_FORMATS)} ({shown} given)")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ToolError("--plot needs matplotlib, which is not installed: pip install 'mutcontextor[plot]'") from None
    return PLOT_FORMATS[extension]


def _lab(rgb: np.ndarray) -> np.ndarray:
    """CIELAB (D65) of sRGB colours in [0, 1], shape (..., 3): distances in it follow what the eye sees."""
    linear = np.where(rgb <= 0.04045, rgb / 12.92, ((rgb + 0.055) / 1.055) ** 2.4)
    to_xyz = np.array([[0.4124, 0.3576, 0.1805], [0.2126, 0.7152, 0.0722], [0.0193, 0.1192, 0.9505]])
    xyz = linear @ to_xyz.T / np.array([0.95047, 1.0, 1.08883])
    f = np.where(xyz > 0.008856, np.cbrt(xyz), 7.787 * xyz + 16 / 116)
    lab: np.ndarray = np.stack([116 * f[..., 1] - 16, 500 * (f[..., 0] - f[..., 1]), 200 * (f[..., 1] - f[..., 2])],
                               axis=-1)
    return lab


def distinct_colours(count: int) -> list[tuple[float, float, float]]:
    """`count` sRGB colours, each as far as can be from the others and from the white ground.

    Picked one by one from a grid of 16 levels per channel, each the farthest in CIELAB from those
    already picked (as glasbey palettes are made): 60 colours stay more than 20 units apart, where
    matplotlib's tab20 palettes repeat after 20.
    """
    levels = np.linspace(0.0, 1.0, 16)
    grid = np.stack(np.meshgrid(levels, levels, levels, indexing="ij"), axis=-1).reshape(-1, 3)
    lab = _lab(grid)
    usable = (lab[:, 0] > 25) & (lab[:, 0] < 88)  # neither nearly black nor nearly white
    grid, lab = grid[usable], lab[usable]
    start = int(np.argmin(((grid - np.array([0x1F, 0x77, 0xB4]) / 255) ** 2).sum(axis=1)))  # matplotlib's blue
    distance = np.minimum(np.linalg.norm(lab - lab[start], axis=1), np.linalg.norm(lab - _lab(np.ones(3)), axis=1))
    chosen = [start]
    while len(chosen) < count:
        chosen.append(int(np.argmax(distance)))
        distance = np.minimum(distance, np.linalg.norm(lab - lab[chosen[-1]], axis=1))
    return [(float(red), float(green), float(blue)) for red, green, blue in grid[chosen[:count]]]


def _substitution(label: str) -> str:
    opening = label.find("[")
    return label[opening + 1:opening + 4] if opening >= 0 else ""


# How much white the bars of a strand catalogue's states take, by their place (T or L, U or R, B, N).
STATE_SHADES = (0.0, 0.5, 0.3, 0.7)


@dataclass
class SpectrumLayout:
    """How a spectrum's classes are drawn: their order, each bar's colour and label, and the bands
    over the bars (title, first and last place, colour), as COSMIC draws that kind of spectrum."""

    order: list[int]
    colours: list[str]
    labels: list[str]
    bands: list[tuple[str, int, int, str]]
    note: str = ""  # what the shades of a strand catalogue's bars stand for


def _bands(titles: list[str], colours: list[str]) -> list[tuple[str, int, int, str]]:
    """The runs of adjacent bars of one group (a title and a colour); bars without a title have none."""
    bands: list[tuple[str, int, int, str]] = []
    for place, (title, colour) in enumerate(zip(titles, colours)):
        if bands and bands[-1][0] == title and bands[-1][3] == colour and bands[-1][2] == place - 1:
            bands[-1] = (title, bands[-1][1], place, colour)
        elif title:
            bands.append((title, place, place, colour))
    return bands


def spectrum_layout(classes: list[str]) -> SpectrumLayout:
    """Substitutions grouped by substitution, then by left and right flank; doublets and indels in
    COSMIC's order and groups (the DBS-78 and ID-83 pictures' colours). Classes of no known kind
    keep their order, in grey."""
    from .kinds import classes_of, groups_of

    for kind in ("dbs", "id"):
        known = {label: place for place, label in enumerate(classes_of(kind))}
        if classes and all(label in known for label in classes):
            order = sorted(range(len(classes)), key=lambda index: known[classes[index]])
            drawn = [classes[index] for index in order]
            group_of = {label: group for group in groups_of(kind) for label in group.classes}
            titles = [group_of[label].title for label in drawn]
            colours = [group_of[label].colour for label in drawn]
            return SpectrumLayout(order, colours, drawn, _bands(titles, colours))

    # A strand catalogue's states of one class side by side (T:A[C>A]A, then U:A[C>A]A, as in its
    # table): the first in the substitution's colour, the others lighter.
    from .catalogue import STATE_ORDER
    from .strand_bias_plot import STRAND_NAMES

    def split(label: str) -> tuple[str, int, str]:
        """(state, its place among the states, class) of a strand catalogue's label; ("", 0, label)
        of another."""
        state, _, bare = label.rpartition(":")
        return (state, STATE_ORDER[state], bare) if state in STATE_ORDER else ("", 0, label)

    def place(index: int) -> tuple[str, str, str, int]:
        _, state, label = split(classes[index])
        opening = label.find("[")
        return _substitution(label), label[:max(opening, 0)], label[opening + 5:], state

    order = sorted(range(len(classes)), key=place)
    titles, colours, bars, labels, states = [], [], [], [], set()
    for index in order:
        state, rank, label = split(classes[index])
        titles.append(_substitution(label))
        colours.append(SUBSTITUTION_COLOURS.get(titles[-1], "#777777"))
        bars.append(_towards_white(colours[-1], STATE_SHADES[rank]))
        labels.append(f"{state}:" * bool(state) + (f"{label[0]}{label[2]}{label[-1]}" if len(label) == 7 else label))
        if state:
            states.add((rank, state))
    note = ", ".join((f"{state}: {STRAND_NAMES[state]}" if state in STRAND_NAMES else state) + " (lighter)" * bool(rank)
                     for rank, state in sorted(states))
    return SpectrumLayout(order, bars, labels, _bands(titles, colours), note)


def _towards_white(colour: str, share: float) -> str:
    """The hex colour `colour` mixed with `share` of white."""
    channels = [int(colour[place:place + 2], 16) for place in (1, 3, 5)]
    return "#" + "".join(f"{round(value + (255 - value) * share):02X}" for value in channels)


def _stacked_exposures(axes: Any, samples: list[str], names: list[str], shares: np.ndarray, shown: list[int],
                       colours: list[tuple[float, float, float]], first: int, total: int) -> None:
    """The relative exposures of `samples` (columns of `shares`); `shown` the signatures drawn."""
    bottom = np.zeros(len(samples))
    positions = np.arange(len(samples))
    # Bars side by side once they are too thin for gaps between them to mean anything.
    width = 0.8 if len(samples) <= 200 else 1.0
    named = len(shown) > NAMED_SIGNATURES
    axes_points = axes.get_position().height * axes.figure.get_figheight() * 72
    bar_points = axes.get_position().width * axes.figure.get_figwidth() * 72 / max(len(samples), 1) * width
    for place, row in enumerate(shown):
        # Only the samples in which the signature is active: most bars of a cohort are empty.
        active = shares[row] > 0
        axes.bar(positions[active], shares[row][active], bottom=bottom[active], width=width,
                 color=colours[place], label=names[row], linewidth=0)
        if named and bar_points >= NAME_SIZE * 1.3:
            ink = "white" if _lab(np.asarray(colours[place]))[0] < 55 else "black"
            length = len(names[row]) * NAME_SIZE * 0.62 + 2
            for column in np.flatnonzero(shares[row] * axes_points >= length):
                axes.text(column, bottom[column] + shares[row][column] / 2, names[row], rotation=90, ha="center",
                          va="center", fontsize=NAME_SIZE, color=ink)
        bottom += shares[row]
    axes.set_xlim(-0.5, max(len(samples), 1) - 0.5)
    axes.set_ylim(0, 1)
    axes.set_ylabel("share of mutations", fontsize=8)
    span = f"samples {first + 1:,} to {first + len(samples):,} of {total:,}" if len(samples) < total else \
        f"{total:,} samples"
    axes.set_title(f"relative exposures, {span}", loc="left", fontsize=9)
    axes.set_xticks(positions, samples, rotation=90, fontsize=6)
    if shown:
        axes.legend(fontsize=6, ncol=max(1, len(shown) // 20 + 1), loc="upper left", bbox_to_anchor=(1.0, 1.0),
                    frameon=False)


def class_axis(axes: Any, layout: SpectrumLayout, class_labels: bool) -> None:
    """The class axis of a spectrum drawn in `layout`: each bar's label (when `class_labels` and
    there are at most 96), and a band in each group's colour with its name above in black (the pale
    T>A and T>G stay readable)."""
    positions = np.arange(len(layout.order))
    axes.set_xlim(-0.5, len(layout.order) - 0.5)
    if class_labels and len(layout.order) <= 96:
        axes.set_xticks(positions, layout.labels, rotation=90, fontsize=5, family="monospace")
    else:
        axes.set_xticks([])
    along_x = axes.get_xaxis_transform()
    for title, first, last, colour in layout.bands:
        axes.fill_between([first - 0.5, last + 0.5], 1.0, 1.03, transform=along_x, color=colour, linewidth=0,
                          clip_on=False)
        axes.text((first + last) / 2, 1.04, title, transform=along_x, ha="center", va="bottom", fontsize=7,
                  fontweight="bold", color="black")
    if layout.note:
        axes.text(1.0, 1.1, layout.note, transform=axes.transAxes, ha="right", va="bottom", fontsize=6)


def _spectra(axes: Any, layout: SpectrumLayout, observed: np.ndarray, reconstructed: np.ndarray, title: str,
             class_labels: bool) -> None:
    """Observed (bars) and reconstructed (line) counts of one sample, both in the layout's order."""
    from matplotlib.legend_handler import HandlerTuple
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    positions = np.arange(len(layout.order))
    total = observed.sum()
    scale = 1.0 / total if total > 0 else 1.0
    axes.bar(positions, observed * scale, width=0.8, color=layout.colours)
    axes.step(positions, reconstructed * scale, where="mid", color="black", linewidth=0.8)
    axes.set_ylabel("share", fontsize=8)
    axes.set_title(title, loc="left", fontsize=9, pad=14)
    # The class under each bar on the last panel only; the groups are named on every one.
    class_axis(axes, layout, class_labels)
    # The observed bars take the colour of their group: their swatch shows every group's.
    swatch = tuple(Patch(facecolor=colour, linewidth=0) for colour in
                   ([band[3] for band in layout.bands] or ["#777777"]))
    axes.legend([swatch, Line2D([], [], color="black", linewidth=0.8)], ["observed", "reconstructed"],
                handler_map={tuple: HandlerTuple(ndivide=None, pad=0)}, fontsize=6, frameon=False,
                loc="upper right")


def page_paths(path: str, pages: int, image_format: str) -> list[str]:
    """The files the pages go to: `path` alone for a PDF, else `path`, STEM-2.EXT, STEM-3.EXT, ..."""
    if image_format == "pdf":
        return [path]
    stem, suffix = os.path.splitext(path)
    return [path] + [f"{stem}-{page}{suffix}" for page in range(2, pages + 1)]


def plot_fit(path: str, classes: list[str], samples: list[str], names: list[str], signatures: np.ndarray,
             counts: np.ndarray, exposures: np.ndarray, outputs: OutputFiles) -> tuple[list[str], int]:
    """Renders the pages into temporary files of `outputs` (renamed into place by its commit).

    Returns the files (one for a PDF) and the number of pages.
    """
    from .plot import verbatim_text

    with verbatim_text():
        return _plot_fit(path, classes, samples, names, signatures, counts, exposures, outputs)


def _pages(classes: list[str], samples: list[str], names: list[str], signatures: np.ndarray, counts: np.ndarray,
           exposures: np.ndarray) -> Iterator[Any]:
    """Each page's figure, in order: the exposures, then the spectra."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    totals = exposures.sum(axis=0)
    shares = exposures / np.where(totals > 0, totals, 1.0)
    shown = [row for row in range(len(names)) if exposures[row].any()]
    colours = distinct_colours(len(shown))
    for first in range(0, max(len(samples), 1), EXPOSURE_SAMPLES):
        chosen = slice(first, first + EXPOSURE_SAMPLES)
        figure = Figure(figsize=(FIGURE_WIDTH, EXPOSURE_HEIGHT))
        FigureCanvasAgg(figure)
        figure.subplots_adjust(left=0.07, right=0.84, top=0.9, bottom=0.25)
        _stacked_exposures(figure.add_subplot(), samples[chosen], names, shares[:, chosen], shown, colours, first,
                           len(samples))
        yield figure
    layout = spectrum_layout(classes)
    order = layout.order
    reconstruction = signatures @ exposures
    for first in range(0, len(samples), SPECTRUM_SAMPLES):
        drawn = list(range(first, min(len(samples), first + SPECTRUM_SAMPLES)))
        figure = Figure(figsize=(FIGURE_WIDTH, PANEL_HEIGHT * len(drawn) + 0.4))
        FigureCanvasAgg(figure)
        height = figure.get_figheight()
        figure.subplots_adjust(left=0.07, right=0.98, top=1 - 0.45 / height, bottom=0.45 / height, hspace=0.55)
        grid = figure.add_gridspec(len(drawn), 1)
        for place, column in enumerate(drawn):
            observed, rebuilt = counts[order, column], reconstruction[order, column]
            norm = float(np.linalg.norm(observed) * np.linalg.norm(rebuilt))
            cosine = float(observed @ rebuilt) / norm if norm > 0 else 0.0
            title = f"{samples[column]}: {observed.sum():,.0f} mutations, cosine similarity {cosine:.3f}"
            _spectra(figure.add_subplot(grid[place]), layout, observed, rebuilt, title, place == len(drawn) - 1)
        yield figure


def page_count(samples: int) -> int:
    """The pages a fit of `samples` samples is drawn on."""
    return max(1, -(-samples // EXPOSURE_SAMPLES)) + -(-samples // SPECTRUM_SAMPLES)


def _plot_fit(path: str, classes: list[str], samples: list[str], names: list[str], signatures: np.ndarray,
              counts: np.ndarray, exposures: np.ndarray, outputs: OutputFiles) -> tuple[list[str], int]:
    image_format = check_plot_path(path)
    pages = page_count(len(samples))
    files = page_paths(path, pages, image_format)
    written = path
    try:
        if image_format == "pdf":
            from matplotlib.backends.backend_pdf import PdfPages

            with PdfPages(outputs.path_for(path)) as document:
                for figure in _pages(classes, samples, names, signatures, counts, exposures):
                    document.savefig(figure)
        else:
            for written, figure in zip(files, _pages(classes, samples, names, signatures, counts, exposures)):
                figure.savefig(outputs.path_for(written), format=image_format, dpi=PNG_DPI)
    except OSError as error:
        raise ToolError(describe_os_error(written, error, "cannot write")) from None
    return files, pages

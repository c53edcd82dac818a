"""Draws the 96-class spectrum of a catalogue with matplotlib (the optional [plot] extra).

The picture's format is the one its file name ends in: .png, .pdf or .svg. Each spectrum shows the
six substitution groups side by side in their usual colours, with the trinucleotide of every class
(ACA for A[C>A]A) under its bar, and the counts or the percentages of its key on the y axis.
"""

from __future__ import annotations

import functools
import os
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import numpy as np

from .catalogue import SUBSTITUTIONS, Catalogue, counted, drawing_order
from .outputs import OutputFiles, ToolError

# The colours the field uses for the six substitution groups.
SUBSTITUTION_COLOURS = {
    "C>A": "#1EBFF0",
    "C>G": "#050708",
    "C>T": "#E62725",
    "T>A": "#CBCACB",
    "T>C": "#A1CF64",
    "T>G": "#EDC8C5",
}

# File name extensions (compared in lower case) and the matplotlib format each one writes.
PLOT_FORMATS = {".png": "png", ".pdf": "pdf", ".svg": "svg"}

# What the y axis shows: the counts of a spectrum, or each class's share of its substitutions.
PLOT_SCALES = ("counts", "percent")

# Spectra per figure: more keys than this go on further pages.
PANELS_PER_PAGE = 6

# Pixels per inch of a PNG; the figure is 12 inches wide, so 1800 pixels.
PNG_DPI = 150
FIGURE_WIDTH = 12.0
PANEL_HEIGHT = 2.6


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ToolError("--plot needs matplotlib, which is not installed: pip install 'mutcontextor[plot]'") from None


def plot_format(path: str) -> str:
    """The matplotlib format that the file name `path` asks for, or a ToolError naming the choices."""
    extension = os.path.splitext(path)[1].lower()
    try:
        return PLOT_FORMATS[extension]
    except KeyError:
        choices = ", ".join(PLOT_FORMATS)
        shown = f"'{extension}'" if extension else "no extension"
        raise ToolError(f"--plot {path}: the picture's format comes from its extension, which must be one of "
                        f"{choices} ({shown} given)") from None


def page_paths(path: str, pages: int) -> list[str]:
    """`path` for the first page, then STEM-2.SUFFIX, STEM-3.SUFFIX, ... for the others."""
    stem, suffix = os.path.splitext(path)
    return [path] + [f"{stem}-{page}{suffix or '.png'}" for page in range(2, pages + 1)]


# The layout of a page in inches: every panel has the same height, its title above its axes and
# the trinucleotides below them. Fixed places draw much faster than a computed layout.
MARGIN_LEFT = 0.75
MARGIN_RIGHT = 0.15
SPACE_ABOVE = 0.5  # group names and the title
SPACE_BELOW = 0.4  # the trinucleotide of each bar
LABEL_SIZE = 6.5  # points, the trinucleotides
LABEL_GAP = 2.0  # points between the axis and a trinucleotide


def _outline(text: str, size: float, bold: bool = False, upwards: bool = False) -> Any:
    """The outline of `text` in points, centred on x = 0 and resting on y = 0.

    Read `upwards`, the text is turned a quarter to the left and hangs from y = 0 instead. Outlines
    of the same texts on every spectrum are drawn as one collection: far faster than as many texts,
    and still sharp in PNG, PDF and SVG alike.
    """
    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextPath
    from matplotlib.transforms import Affine2D

    font = FontProperties(family="monospace" if upwards else None, weight="bold" if bold else "normal")
    path = TextPath((0, 0), text, size=size, prop=font)
    extent = path.get_extents()
    if upwards:
        # The last letter ends at y = 0 once turned.
        place = Affine2D().translate(-extent.x1, -(extent.y0 + extent.y1) / 2).rotate_deg(90)
    else:
        place = Affine2D().translate(-(extent.x0 + extent.x1) / 2, 0)
    return path.transformed(place)


def _trinucleotide_outlines(classes: list[str]) -> list[Any]:
    """The outline of each class's trinucleotide (ACA for A[C>A]A), read upwards under its bar."""
    texts = [f"{label[0]}{label[2]}{label[-1]}" for label in classes]
    outlines = {text: _outline(text, LABEL_SIZE, upwards=True) for text in set(texts)}
    return [outlines[text] for text in texts]


def _bar_outlines(values: np.ndarray) -> list[list[tuple[float, float]]]:
    half = 0.35
    return [[(index - half, 0.0), (index - half, value), (index + half, value), (index + half, 0.0)]
            for index, value in enumerate(values.tolist())]


class _SpectrumPage:
    """A figure of `panels` spectra, made once and drawn again for every page of that many spectra.

    Making the axes, bands and labels costs more than drawing them, so a page only changes what
    differs from one key to the next: the bars, the y range and the title.
    """

    def __init__(self, panels: int, classes: list[str], outlines: list[Any], scale: str) -> None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.collections import PathCollection, PolyCollection
        from matplotlib.figure import Figure
        from matplotlib.patches import Rectangle
        from matplotlib.ticker import MaxNLocator, PercentFormatter
        from matplotlib.transforms import Affine2D, ScaledTranslation, blended_transform_factory

        height = PANEL_HEIGHT * panels
        self.figure = Figure(figsize=(FIGURE_WIDTH, height), dpi=PNG_DPI)
        self.canvas: Any = FigureCanvasAgg(self.figure)
        self.scale = scale
        self.panels: list[tuple[Any, Any, Any]] = []  # (axes, bars, title) of each spectrum
        colours = [SUBSTITUTION_COLOURS[label[2:5]] for label in classes]
        group = len(classes) // len(SUBSTITUTIONS)
        width = 1 - (MARGIN_LEFT + MARGIN_RIGHT) / FIGURE_WIDTH
        in_points = Affine2D().scale(1 / 72) + self.figure.dpi_scale_trans
        group_names = [_outline(substitution, 9, bold=True) for substitution in SUBSTITUTIONS]
        for number in range(panels):
            bottom = height - PANEL_HEIGHT * (number + 1) + SPACE_BELOW
            axes = self.figure.add_axes((MARGIN_LEFT / FIGURE_WIDTH, bottom / height, width,
                                         (PANEL_HEIGHT - SPACE_ABOVE - SPACE_BELOW) / height))
            # One collection of 96 rectangles draws far faster than 96 separate bars.
            bars = PolyCollection(_bar_outlines(np.zeros(len(classes))), facecolors=colours, edgecolors="none")
            axes.add_collection(bars, autolim=False)
            axes.set_xlim(-0.5, len(classes) - 0.5)
            along_x = blended_transform_factory(axes.transData, axes.transAxes)
            # A coloured band over each substitution group, named above it.
            for index, substitution in enumerate(SUBSTITUTIONS):
                axes.add_patch(Rectangle((index * group - 0.5, 0.965), group, 0.035, transform=along_x,
                                         clip_on=False, color=SUBSTITUTION_COLOURS[substitution]))
            names = PathCollection(group_names, offsets=[(index * group - 0.5 + group / 2, 1.02)
                                                         for index in range(len(SUBSTITUTIONS))],
                                   offset_transform=along_x, facecolors="black", edgecolors="none", clip_on=False)
            names.set_transform(in_points)
            axes.add_collection(names, autolim=False)
            axes.set_xticks([])
            # Each trinucleotide hangs under its bar: x in data, y at the axis less a small gap.
            under_bars = along_x + ScaledTranslation(0, -LABEL_GAP / 72, self.figure.dpi_scale_trans)
            trinucleotides = PathCollection(outlines, offsets=[(index, 0.0) for index in range(len(classes))],
                                            offset_transform=under_bars, facecolors="black", edgecolors="none",
                                            clip_on=False)
            trinucleotides.set_transform(in_points)
            axes.add_collection(trinucleotides, autolim=False)
            if scale == "percent":
                axes.yaxis.set_major_locator(MaxNLocator(nbins=4))
                axes.yaxis.set_major_formatter(PercentFormatter(decimals=0))
                axes.set_ylabel("share of substitutions", fontsize=8)
            else:
                axes.yaxis.set_major_locator(MaxNLocator(nbins=4, integer=True))
                axes.set_ylabel("substitutions", fontsize=8)
            axes.tick_params(axis="y", labelsize=7)
            title = axes.set_title("", loc="left", fontsize=9, y=1.0, pad=16)  # a fixed place: quick to draw
            for side in ("top", "right"):
                axes.spines[side].set_visible(False)
            self.panels.append((axes, bars, title))

    def draw(self, spectra: list[tuple[str, np.ndarray]], order: list[int], path: str,
             image_format: str) -> Callable[[], None] | None:
        """Draws the spectra into `path`; for a PNG, returns the step that writes the file."""
        from matplotlib.ticker import PercentFormatter

        for (axes, bars, title), (text, counts) in zip(self.panels, spectra):
            values = np.asarray(counts, dtype=np.float64)[order]
            if self.scale == "percent":
                whole = values.sum()
                values = values * (100.0 / whole) if whole else values
            bars.set_verts(_bar_outlines(values))
            highest = float(values.max()) if values.size else 0.0
            top = (highest if highest > 0 else 1.0) * 1.15
            axes.set_ylim(0, top)
            if self.scale == "percent":
                axes.yaxis.set_major_formatter(PercentFormatter(decimals=0 if top >= 5 else 1))
            title.set_text(text)
        if image_format != "png":
            self.figure.savefig(path, format=image_format, dpi=PNG_DPI)
            return None
        # The pixels are taken now and compressed in the background while the next page is drawn.
        self.canvas.draw()
        pixels = np.asarray(self.canvas.buffer_rgba())[..., :3].copy()
        return functools.partial(_write_png, pixels, path)


def _write_png(pixels: np.ndarray, path: str) -> None:
    from PIL import Image

    # The quickest zlib level: a spectrum is mostly flat colour, so the file stays small.
    Image.fromarray(pixels).save(path, format="png", compress_level=1, dpi=(PNG_DPI, PNG_DPI))


def spectrum_panels(catalogue: Catalogue, total: bool) -> list[tuple[str, np.ndarray]]:
    """(title, counts per class in catalogue order) of each spectrum to draw."""
    if total or not catalogue.keys:
        counts = catalogue.counts.sum(axis=1)
        return [(f"all {counted(len(catalogue.keys), 'sample')} — {counted(int(counts.sum()), 'substitution')}",
                 counts)]
    return [(f"{key} — {counted(int(catalogue.counts[:, column].sum()), 'substitution')}",
             catalogue.counts[:, column]) for column, key in enumerate(catalogue.keys)]


def plot_catalogue(catalogue: Catalogue, path: str, total: bool, outputs: OutputFiles,
                   scale: str = "counts") -> list[str]:
    """Renders the spectra into temporary files of `outputs`; returns the final page paths."""
    require_matplotlib()
    if len(catalogue.classes) != 96:
        raise ToolError("--plot draws the 96-class spectrum: use it with --context 3")
    if scale not in PLOT_SCALES:
        raise ToolError(f"--plot-scale takes {' or '.join(PLOT_SCALES)}, not {scale}")
    image_format = plot_format(path)
    order = drawing_order(catalogue.classes)
    classes = [catalogue.classes[index] for index in order]
    panels = spectrum_panels(catalogue, total)
    pages = [panels[start:start + PANELS_PER_PAGE] for start in range(0, len(panels), PANELS_PER_PAGE)]
    paths = page_paths(path, len(pages))
    outlines = _trinucleotide_outlines(classes)
    made: dict[int, _SpectrumPage] = {}
    writing: list[tuple[str, Future[None]]] = []
    with ThreadPoolExecutor(max_workers=1) as writer:
        try:
            for page, page_path in zip(pages, paths):
                figure = made.get(len(page))
                if figure is None:
                    figure = made[len(page)] = _SpectrumPage(len(page), classes, outlines, scale)
                step = figure.draw(page, order, outputs.path_for(page_path), image_format)
                if step is not None:
                    writing.append((page_path, writer.submit(step)))
            for page_path, written in writing:
                written.result()
        except OSError as error:
            for _, pending in writing:
                pending.cancel()
            raise ToolError(f"{page_path}: cannot write: {error.strerror or error}") from None
    return paths

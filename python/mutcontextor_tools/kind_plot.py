"""Draws the DBS-78 and ID-83 spectra of a catalogue in the layouts users know from COSMIC.

DBS-78: ten groups by reference dinucleotide (AC>NN ... TT>NN), each bar named by its alternate.
ID-83: 1-bp C and T deletions and insertions by homopolymer length, then 2, 3, 4 and 5+ bp
deletions and insertions by repeat units, then the deletions with microhomology by its length.
Each kind goes to a file of its own beside the SBS picture: `STEM.dbs.EXT` and `STEM.id.EXT` for
`--plot STEM.EXT`. The drawing is that of `plot`: fixed places, text as outlines in collections.
"""

from __future__ import annotations

import itertools
import os
from typing import Any

import numpy as np

from . import plot
from .catalogue import Catalogue
from .errors import ToolError
from .kinds import ClassGroup, classes_of, groups_of
from .outputs import OutputFiles

# What one event of each kind is called on the y axis and in the titles.
EVENT_NOUNS = {"dbs": ("doublet", "doublets"), "id": ("indel", "indels")}
GROUP_TITLE_SIZE = 7.0
HEADING_SIZE = 7.0
HEADING_GAP = 13.0  # points from the axis to the top of a heading, below the bars' labels


def kind_plot_path(path: str, kind: str) -> str:
    """`STEM.KIND.EXT` for the SBS picture's `STEM.EXT`."""
    stem, suffix = os.path.splitext(path)
    return f"{stem}.{kind}{suffix}"


class _GroupedPage(plot._SpectrumPage):
    """A figure of `panels` spectra of one kind, made once and drawn again for every page (as
    plot's SBS page is): coloured bands with their groups' titles over the bars, each bar's label
    under it. It draws as the SBS page does; only its furniture differs."""

    def __init__(self, panels: int, groups: list[ClassGroup], noun: str, scale: str) -> None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.collections import PathCollection, PolyCollection
        from matplotlib.figure import Figure
        from matplotlib.path import Path
        from matplotlib.transforms import Affine2D, ScaledTranslation, blended_transform_factory

        height = plot.PANEL_HEIGHT * panels
        self.figure = Figure(figsize=(plot.FIGURE_WIDTH, height), dpi=plot.PNG_DPI)
        self.canvas: Any = FigureCanvasAgg(self.figure)
        self.scale = scale
        self.panels: list[plot._Panel] = []
        colours = [group.colour for group in groups for _ in group.classes]
        labels = [label for group in groups for label in group.labels]
        starts = [0, *itertools.accumulate(len(group.classes) for group in groups)]
        count = starts[-1]
        width = 1 - (plot.MARGIN_LEFT + plot.MARGIN_RIGHT) / plot.FIGURE_WIDTH
        points = self.figure.dpi_scale_trans
        in_points = Affine2D().scale(1 / 72) + points
        group_names = [plot._outline(group.title, GROUP_TITLE_SIZE, ("centre", "bottom"), bold=True)
                       for group in groups]
        bar_labels = [plot._outline(label, plot.LABEL_SIZE, ("centre", "top"), monospace=True) for label in labels]
        y_label = plot._outline(f"share of {noun}" if scale == "percent" else noun, 8, ("centre", "bottom"),
                                turned=True)
        tick_mark = Path([(0.0, 0.0), (-plot.TICK_LENGTH, 0.0)])
        outlines = plot._SpectrumPage._outlines
        for number in range(panels):
            bottom = height - plot.PANEL_HEIGHT * (number + 1) + plot.SPACE_BELOW
            axes = self.figure.add_axes((plot.MARGIN_LEFT / plot.FIGURE_WIDTH, bottom / height, width,
                                         (plot.PANEL_HEIGHT - plot.SPACE_ABOVE - plot.SPACE_BELOW) / height))
            axes.set_xlim(-0.5, count - 0.5)
            axes.xaxis.set_visible(False)
            axes.yaxis.set_visible(False)
            axes.patch.set_visible(False)
            for side in ("top", "right"):
                axes.spines[side].set_visible(False)
            bars = PolyCollection(list(plot._bar_outlines(np.zeros(count))), facecolors=colours, edgecolors="none")
            axes.add_collection(bars, autolim=False)
            along_x = blended_transform_factory(axes.transData, axes.transAxes)
            along_y = blended_transform_factory(axes.transAxes, axes.transData)
            bands = PolyCollection([[(start - 0.5, 0.965), (start - 0.5, 1.0), (end - 0.5, 1.0), (end - 0.5, 0.965)]
                                    for start, end in zip(starts[:-1], starts[1:])],
                                   facecolors=[group.colour for group in groups], edgecolors="none", clip_on=False)
            bands.set_transform(along_x)
            axes.add_collection(bands, autolim=False)
            axes.add_collection(outlines(group_names, [((start + end - 1) / 2, 1.02)
                                                       for start, end in zip(starts[:-1], starts[1:])],
                                         along_x, in_points), autolim=False)
            under_bars = along_x + ScaledTranslation(0, -plot.LABEL_GAP / 72, points)
            axes.add_collection(outlines(bar_labels, [(index, 0.0) for index in range(count)], under_bars,
                                         in_points), autolim=False)
            axes.add_collection(outlines([y_label], [(0.0, 0.5)],
                                         axes.transAxes + ScaledTranslation(-plot.Y_LABEL_GAP / 72, 0, points),
                                         in_points), autolim=False)
            marks = PathCollection([tick_mark], offsets=np.zeros((0, 2)), offset_transform=along_y,
                                   facecolors="none", edgecolors="black", linewidths=0.8, clip_on=False)
            marks.set_transform(in_points)
            axes.add_collection(marks, autolim=False)
            values = outlines([], np.zeros((0, 2)),
                              along_y + ScaledTranslation(-(plot.TICK_LENGTH + 2) / 72, 0, points), in_points)
            axes.add_collection(values, autolim=False)
            title = outlines([], [(0.0, 1.0)], axes.transAxes + ScaledTranslation(0, plot.TITLE_GAP / 72, points),
                             in_points)
            axes.add_collection(title, autolim=False)
            # The headings of runs of groups, under the bars' labels.
            runs: list[tuple[str, int, int]] = []
            for group, start, end in zip(groups, starts[:-1], starts[1:]):
                if runs and runs[-1][0] == group.heading:
                    runs[-1] = (group.heading, runs[-1][1], int(end))
                else:
                    runs.append((group.heading, int(start), int(end)))
            headings = [(text, start, end) for text, start, end in runs if text]
            if headings:
                under_labels = along_x + ScaledTranslation(0, -HEADING_GAP / 72, points)
                axes.add_collection(outlines([plot._outline(text, HEADING_SIZE, ("centre", "top"))
                                              for text, _, _ in headings],
                                             [((start + end - 1) / 2, 0.0) for _, start, end in headings],
                                             under_labels, in_points), autolim=False)
            self.panels.append(plot._Panel(axes, bars, title, marks, values))


def _panels(catalogue: Catalogue, kind: str, total: bool) -> list[tuple[str, np.ndarray]]:
    noun, plural = EVENT_NOUNS[kind]
    return plot.spectrum_panels(catalogue, total, noun, plural)


def plot_kind_catalogue(catalogue: Catalogue, kind: str, path: str, total: bool, outputs: OutputFiles,
                        scale: str = "counts") -> list[str]:
    """Renders the DBS ("dbs") or ID ("id") spectra of `catalogue` into temporary files of
    `outputs` for `kind_plot_path(path, kind)`; returns the final page paths."""
    plot.require_matplotlib()
    with plot.verbatim_text():
        return _plot(catalogue, kind, path, total, outputs, scale)


def _plot(catalogue: Catalogue, kind: str, path: str, total: bool, outputs: OutputFiles, scale: str) -> list[str]:
    if scale not in plot.PLOT_SCALES:
        raise ToolError(f"--plot-scale takes {' or '.join(plot.PLOT_SCALES)}, not {scale}")
    plot.plot_format(path)
    groups = groups_of(kind)
    row = {name: index for index, name in enumerate(catalogue.classes)}
    try:
        order = [row[name] for group in groups for name in group.classes]
    except KeyError as missing:
        raise ToolError(f"--plot: the catalogue has no class {missing} of the {kind.upper()} spectrum") from None
    if len(order) != len(classes_of(kind)) or len(catalogue.classes) != len(order):
        raise ToolError(f"--plot: the catalogue's classes are not the {len(classes_of(kind))} of {kind.upper()}")
    panels = _panels(catalogue, kind, total)
    pages = [panels[start:start + plot.PANELS_PER_PAGE] for start in range(0, len(panels), plot.PANELS_PER_PAGE)]
    return plot.write_pages(pages, kind_plot_path(path, kind), order, outputs,
                            lambda panels: _GroupedPage(panels, groups, EVENT_NOUNS[kind][1], scale))

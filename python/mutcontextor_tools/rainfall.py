"""Draws rainfall plots of clustered mutations with matplotlib (the optional [plot] extra).

One panel per sample: the genome along x, chromosomes end to end in alternating shades, and on y
the log10 of each substitution's distance to the one before it on its chromosome, coloured by its
substitution type; a triangle above the points marks each kataegis focus. Six panels per page,
pages as for spectra (FILE, STEM-2.EXT, ...); the format comes from the file's extension.
"""

from __future__ import annotations

import numpy as np

from .catalogue import SUBSTITUTIONS
from .words import counted
from .clusters import Clusters, chromosome_lengths, natural_key
from .outputs import OutputFiles
from .plot import PANELS_PER_PAGE, PNG_DPI, SUBSTITUTION_COLOURS, PictureFiles, plot_format, require_matplotlib, \
    verbatim_text

FIGURE_WIDTH = 12.0
PANEL_HEIGHT = 2.4
SHADES = ("#F2F2F2", "#FFFFFF")
POINT_SIZE = 4.0


def genome_offsets(clusters: Clusters, reference: str) -> tuple[list[str], dict[str, int], dict[str, int]]:
    """Chromosomes in the usual order, where each starts on the genome axis, and its length (from the
    reference, or its last variant where the reference has no file for it)."""
    names = sorted(clusters.chromosome_names, key=natural_key)
    lengths = chromosome_lengths(reference, names)
    positions = clusters.annotation.positions
    for code, name in enumerate(clusters.chromosome_names):
        if name not in lengths:
            held = positions[clusters.chromosome_of_row == code]
            lengths[name] = int(held.max()) if len(held) else 1
    offsets, start = {}, 0
    for name in names:
        offsets[name] = start
        start += lengths[name]
    return names, offsets, lengths


def plot_rainfall(clusters: Clusters, reference: str, path: str, outputs: OutputFiles) -> list[str]:
    """Renders one rainfall plot per sample into temporary files of `outputs`; returns the page paths."""
    require_matplotlib()
    image_format = plot_format(path)
    with verbatim_text():
        return _plot(clusters, reference, path, image_format, outputs)


def _plot(clusters: Clusters, reference: str, path: str, image_format: str, outputs: OutputFiles) -> list[str]:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    annotation = clusters.annotation
    names, offsets, lengths = genome_offsets(clusters, reference)
    name_offsets = np.array([offsets[name] for name in clusters.chromosome_names], dtype=np.int64)
    order = clusters.order
    x = (annotation.positions[order] + name_offsets[clusters.chromosome_of_row[order]]) if len(order) else \
        np.zeros(0, dtype=np.int64)
    samples = annotation.key_codes[order]
    shown = clusters.distances >= 0
    y = np.log10(np.maximum(clusters.distances, 1).astype(np.float64))
    colours = np.array([SUBSTITUTION_COLOURS[name] for name in SUBSTITUTIONS] + ["#888888"], dtype=object)
    genome = sum(lengths.values())
    top = max(float(np.max(y[shown])) if shown.any() else 1.0, 1.0) + 0.6
    focus_x = (x[clusters.firsts] + x[clusters.lasts]) / 2 if len(clusters.firsts) else np.zeros(0)
    focus_sample = samples[clusters.firsts] if len(clusters.firsts) else np.zeros(0, dtype=np.int32)
    keys = annotation.keys
    pages = [list(range(start, min(len(keys), start + PANELS_PER_PAGE)))
             for start in range(0, len(keys), PANELS_PER_PAGE)] or [[]]
    with PictureFiles(path, len(pages), outputs) as files:
        for number, page in enumerate(pages):
            panels = max(len(page), 1)
            figure = Figure(figsize=(FIGURE_WIDTH, PANEL_HEIGHT * panels + 0.5), dpi=PNG_DPI)
            FigureCanvasAgg(figure)
            axes_list = figure.subplots(panels, 1, squeeze=False)[:, 0]
            for axes, sample in zip(axes_list, page or [-1]):
                for index, name in enumerate(names):
                    axes.axvspan(offsets[name], offsets[name] + lengths[name], color=SHADES[index % 2], zorder=0,
                                 linewidth=0)
                mine = (samples == sample) & shown
                axes.scatter(x[mine], y[mine], s=POINT_SIZE, c=list(colours[clusters.types[mine]]), linewidths=0,
                             rasterized=image_format != "png", zorder=2)
                marks = focus_x[focus_sample == sample]
                axes.scatter(marks, np.full(len(marks), top - 0.3), marker="v", s=30, c="black", zorder=3)
                axes.set_xlim(0, max(genome, 1))
                axes.set_ylim(0, top)
                axes.set_ylabel("log10 distance (bp)", fontsize=8)
                middles = [offsets[name] + lengths[name] / 2 for name in names]
                axes.set_xticks(middles, [name[3:] if name.startswith("chr") else name for name in names],
                                fontsize=6)
                axes.tick_params(axis="x", length=0)
                focus_count = len(marks)
                total = int((samples == sample).sum())
                title = (f"{keys[sample]} — {counted(total, 'substitution')}, {counted(focus_count, 'focus', 'foci')}"
                         if sample >= 0 else "no substitutions")
                axes.set_title(title, fontsize=9, loc="left")
                for side in ("top", "right"):
                    axes.spines[side].set_visible(False)
            handles = [Line2D([], [], marker="o", linestyle="", color=SUBSTITUTION_COLOURS[name], label=name)
                       for name in SUBSTITUTIONS]
            handles.append(Line2D([], [], marker="v", linestyle="", color="black", label="focus"))
            figure.legend(handles=handles, loc="upper center", ncol=len(handles), fontsize=8, frameon=False)
            figure.subplots_adjust(left=0.06, right=0.99, top=1 - 0.45 / (PANEL_HEIGHT * panels + 0.5), hspace=0.6)
            files.save(figure, number)
    return files.paths


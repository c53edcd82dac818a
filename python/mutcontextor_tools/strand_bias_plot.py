"""Draws the strand bias of each sample with matplotlib (the optional [plot] extra).

One panel per sample: for each of the six substitution types a pair of bars, the first strand (T or
L) in the type's colour and the second (U or R) lighter, with the significance mark of its q-value
above the pair. Six panels per page, pages as for spectra; the format comes from the extension.
"""

from __future__ import annotations

import numpy as np

from .catalogue import SUBSTITUTIONS
from .outputs import OutputFiles
from .plot import PANELS_PER_PAGE, PNG_DPI, SUBSTITUTION_COLOURS, PictureFiles, plot_format, require_matplotlib, \
    verbatim_text
from .strand_bias import StrandBias, significance

FIGURE_WIDTH = 8.0
PANEL_HEIGHT = 2.4
STRAND_NAMES = {"T": "transcribed", "U": "untranscribed", "L": "left", "R": "right"}


def plot_strand_bias(bias: StrandBias, path: str, outputs: OutputFiles) -> list[str]:
    """Renders the panels into temporary files of `outputs`; returns the final page paths."""
    require_matplotlib()
    image_format = plot_format(path)
    with verbatim_text():
        return _plot(bias, path, image_format, outputs)


def _plot(bias: StrandBias, path: str, image_format: str, outputs: OutputFiles) -> list[str]:
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    first_name, second_name = (STRAND_NAMES[strand] for strand in bias.strands)
    pages = [list(range(start, min(len(bias.samples), start + PANELS_PER_PAGE)))
             for start in range(0, len(bias.samples), PANELS_PER_PAGE)] or [[]]
    colours = [SUBSTITUTION_COLOURS[name] for name in SUBSTITUTIONS]
    places = np.arange(len(SUBSTITUTIONS), dtype=np.float64)
    with PictureFiles(path, len(pages), outputs) as files:
        for number, page in enumerate(pages):
            panels = max(len(page), 1)
            figure = Figure(figsize=(FIGURE_WIDTH, PANEL_HEIGHT * panels + 0.4), dpi=PNG_DPI)
            FigureCanvasAgg(figure)
            for axes, sample in zip(figure.subplots(panels, 1, squeeze=False)[:, 0], page or [-1]):
                for side in ("top", "right"):
                    axes.spines[side].set_visible(False)
                if sample < 0:
                    axes.set_title("no samples", fontsize=9, loc="left")
                    continue
                counts = bias.counts[sample]
                axes.bar(places - 0.2, counts[:, 0], width=0.4, color=colours, edgecolor="black", linewidth=0.4)
                axes.bar(places + 0.2, counts[:, 1], width=0.4, color=colours, alpha=0.4, edgecolor="black",
                         linewidth=0.4)
                top = max(int(counts.max()), 1)
                for place, q_value, pair in zip(places, bias.q_values[sample], counts):
                    axes.text(place, int(pair.max()) + top * 0.03, significance(float(q_value)), ha="center",
                              va="bottom", fontsize=10)
                axes.set_ylim(0, top * 1.25)
                axes.set_xticks(places, list(SUBSTITUTIONS), fontsize=8)
                axes.set_ylabel("substitutions", fontsize=8)
                axes.set_title(bias.samples[sample], fontsize=9, loc="left")
            figure.legend(handles=[Patch(facecolor="grey", edgecolor="black", label=first_name),
                                   Patch(facecolor="grey", alpha=0.4, edgecolor="black", label=second_name)],
                          loc="upper right", ncol=2, fontsize=8, frameon=False,
                          title="q < 0.05 *, < 0.01 **, < 0.001 ***", title_fontsize=7)
            figure.subplots_adjust(left=0.1, right=0.98, top=1 - 0.5 / (PANEL_HEIGHT * panels + 0.4), hspace=0.6)
            files.save(figure, number)
    return files.paths

"""Draws extracted signatures: one spectrum per signature, with its best known match as a line.

The format is the file name's extension: .png, .pdf or .svg (as `fit --plot`).
"""

from __future__ import annotations

import numpy as np

from .fit_plot import FIGURE_WIDTH, PANEL_HEIGHT, PNG_DPI, check_plot_path, class_axis, spectrum_layout
from .errors import ToolError
from .outputs import OutputFiles


def plot_signatures(path: str, classes: list[str], names: list[str], signatures: np.ndarray,
                    matches: list[tuple[str, np.ndarray | None, float]] | None, outputs: OutputFiles) -> None:
    """Renders the picture into a temporary file of `outputs` (renamed into place by its commit).

    `matches` holds, per signature, its best match's name, profile (None: not drawn) and cosine
    similarity.
    """
    from .plot import verbatim_text

    with verbatim_text():
        _plot(path, classes, names, signatures, matches, outputs)


def _plot(path: str, classes: list[str], names: list[str], signatures: np.ndarray,
          matches: list[tuple[str, np.ndarray | None, float]] | None, outputs: OutputFiles) -> None:
    image_format = check_plot_path(path)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    layout = spectrum_layout(classes)
    order = layout.order
    positions = np.arange(len(classes))
    figure = Figure(figsize=(FIGURE_WIDTH, PANEL_HEIGHT * max(len(names), 1)), layout="constrained")
    FigureCanvasAgg(figure)
    for place, name in enumerate(names):
        axes = figure.add_subplot(len(names), 1, place + 1)
        axes.bar(positions, signatures[order, place], width=0.8, color=layout.colours, label=name)
        title = name
        if matches is not None:
            known, profile, cosine = matches[place]
            if profile is not None:
                axes.step(positions, profile[order], where="mid", color="black", linewidth=0.8, label=known)
            title = f"{name}: best match {known}, cosine similarity {cosine:.3f}"
        axes.set_ylabel("share", fontsize=8)
        axes.set_title(title, loc="left", fontsize=9, pad=14)
        class_axis(axes, layout, place == len(names) - 1)
        axes.legend(fontsize=6, frameon=False, loc="upper right")
    temporary = outputs.path_for(path)
    try:
        figure.savefig(temporary, format=image_format, dpi=PNG_DPI)
    except OSError as error:
        raise ToolError(f"{path}: cannot write: {error.strerror or error}") from None

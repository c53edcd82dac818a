"""Draws a fit: stacked relative exposures per sample, then observed and reconstructed spectra.

The format is the file name's extension: .png, .pdf or .svg. The spectra of at most
`SPECTRUM_SAMPLES` samples are drawn (the first ones of the catalogue), each with the cosine
similarity of its observed and reconstructed profiles in its title.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from .errors import ToolError, describe_os_error
from .outputs import OutputFiles

PLOT_FORMATS = {".png": "png", ".pdf": "pdf", ".svg": "svg"}
SUBSTITUTIONS = ("C>A", "C>G", "C>T", "T>A", "T>C", "T>G")
SUBSTITUTION_COLOURS = {"C>A": "#1EBFF0", "C>G": "#050708", "C>T": "#E62725", "T>A": "#CBCACB", "T>C": "#A1CF64",
                        "T>G": "#EDC8C5"}
SPECTRUM_SAMPLES = 6
PNG_DPI = 150
FIGURE_WIDTH = 12.0
PANEL_HEIGHT = 2.4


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


def _substitution(label: str) -> str:
    opening = label.find("[")
    return label[opening + 1:opening + 4] if opening >= 0 else ""


def _drawing_order(classes: list[str]) -> list[int]:
    """Classes grouped by substitution, then by left and right flank."""
    def place(index: int) -> tuple[str, str, str]:
        label = classes[index]
        opening = label.find("[")
        return _substitution(label), label[:max(opening, 0)], label[opening + 5:]

    return sorted(range(len(classes)), key=place)


def _stacked_exposures(axes: Any, samples: list[str], names: list[str], exposures: np.ndarray) -> None:
    from matplotlib import colormaps

    totals = exposures.sum(axis=0)
    shares = exposures / np.where(totals > 0, totals, 1.0)
    shown = [row for row in range(len(names)) if exposures[row].any()]
    # 60 colours: a cohort's active signatures seldom need more.
    palette = [colormaps[name](index) for name in ("tab20", "tab20b", "tab20c") for index in range(20)]
    bottom = np.zeros(len(samples))
    positions = np.arange(len(samples))
    # Bars side by side once they are too thin for gaps between them to mean anything.
    width = 0.8 if len(samples) <= 200 else 1.0
    for place, row in enumerate(shown):
        # Only the samples in which the signature is active: most bars of a cohort are empty.
        active = shares[row] > 0
        axes.bar(positions[active], shares[row][active], bottom=bottom[active], width=width,
                 color=palette[place % len(palette)], label=names[row], linewidth=0)
        bottom += shares[row]
    axes.set_xlim(-0.5, max(len(samples), 1) - 0.5)
    axes.set_ylim(0, 1)
    axes.set_ylabel("share of mutations", fontsize=8)
    axes.set_title("relative exposures", loc="left", fontsize=9)
    if len(samples) <= 60:
        axes.set_xticks(positions, samples, rotation=90, fontsize=6)
    else:
        axes.set_xticks([])
        axes.set_xlabel(f"{len(samples)} samples", fontsize=8)
    if shown:
        axes.legend(fontsize=6, ncol=max(1, len(shown) // 12 + 1), loc="upper left", bbox_to_anchor=(1.0, 1.0),
                    frameon=False)


def _spectra(axes: Any, classes: list[str], observed: np.ndarray, reconstructed: np.ndarray, title: str,
             class_labels: bool) -> None:
    positions = np.arange(len(classes))
    colours = [SUBSTITUTION_COLOURS.get(_substitution(label), "#777777") for label in classes]
    total = observed.sum()
    scale = 1.0 / total if total > 0 else 1.0
    axes.bar(positions, observed * scale, width=0.8, color=colours, label="observed")
    axes.step(positions, reconstructed * scale, where="mid", color="black", linewidth=0.8, label="reconstructed")
    axes.set_xlim(-0.5, len(classes) - 0.5)
    axes.set_ylabel("share", fontsize=8)
    axes.set_title(title, loc="left", fontsize=9, pad=10)
    # The trinucleotide under each bar on the last panel only; the groups are named on every one.
    if class_labels and len(classes) <= 96:
        short = [f"{label[0]}{label[2]}{label[-1]}" if len(label) == 7 else label for label in classes]
        axes.set_xticks(positions, short, rotation=90, fontsize=5, family="monospace")
    else:
        axes.set_xticks([])
    groups = [_substitution(label) for label in classes]
    for substitution in SUBSTITUTIONS:
        places = [index for index, group in enumerate(groups) if group == substitution]
        if places:
            axes.text((places[0] + places[-1]) / 2, 1.0, substitution, transform=axes.get_xaxis_transform(),
                      ha="center", va="bottom", fontsize=7, color=SUBSTITUTION_COLOURS[substitution])
    axes.legend(fontsize=6, frameon=False, loc="upper right")


def plot_fit(path: str, classes: list[str], samples: list[str], names: list[str], signatures: np.ndarray,
             counts: np.ndarray, exposures: np.ndarray, outputs: OutputFiles) -> None:
    """Renders the picture into a temporary file of `outputs` (renamed into place by its commit)."""
    from .plot import verbatim_text

    with verbatim_text():
        _plot_fit(path, classes, samples, names, signatures, counts, exposures, outputs)


def _plot_fit(path: str, classes: list[str], samples: list[str], names: list[str], signatures: np.ndarray,
              counts: np.ndarray, exposures: np.ndarray, outputs: OutputFiles) -> None:
    image_format = check_plot_path(path)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    order = _drawing_order(classes)
    drawn = list(range(min(len(samples), SPECTRUM_SAMPLES)))
    figure = Figure(figsize=(FIGURE_WIDTH, PANEL_HEIGHT * (1.4 + len(drawn))), layout="constrained")
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(1 + len(drawn), 1, height_ratios=[1.4] + [1.0] * len(drawn))
    _stacked_exposures(figure.add_subplot(grid[0]), samples, names, exposures)
    reconstruction = signatures @ exposures
    ordered = [classes[index] for index in order]
    for place, column in enumerate(drawn):
        observed, rebuilt = counts[order, column], reconstruction[order, column]
        norm = float(np.linalg.norm(observed) * np.linalg.norm(rebuilt))
        cosine = float(observed @ rebuilt) / norm if norm > 0 else 0.0
        title = f"{samples[column]}: {observed.sum():,.0f} mutations, cosine similarity {cosine:.3f}"
        _spectra(figure.add_subplot(grid[1 + place]), ordered, observed, rebuilt, title, place == len(drawn) - 1)
    temporary = outputs.path_for(path)
    try:
        figure.savefig(temporary, format=image_format, dpi=PNG_DPI)
    except OSError as error:
        raise ToolError(describe_os_error(path, error, "cannot write")) from None

"""Draws the 96-class spectrum of a catalogue with matplotlib (the optional [plot] extra)."""

from __future__ import annotations

import os

import numpy as np

from .catalogue import SUBSTITUTIONS, Catalogue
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

# Spectra per figure: more keys than this go on further pages.
PANELS_PER_PAGE = 6


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ToolError("--plot needs matplotlib, which is not installed: pip install 'mutcontextor[plot]'") from None


def page_paths(path: str, pages: int) -> list[str]:
    """`path` for the first page, then STEM-2.SUFFIX, STEM-3.SUFFIX, ... for the others."""
    stem, suffix = os.path.splitext(path)
    return [path] + [f"{stem}-{page}{suffix or '.png'}" for page in range(2, pages + 1)]


def _draw_spectrum(axes, classes: list[str], counts: np.ndarray, title: str, class_labels: bool) -> None:
    from matplotlib.collections import PolyCollection
    from matplotlib.ticker import MaxNLocator

    # One collection of 96 rectangles draws far faster than 96 separate bars.
    half = 0.35
    bars = [[(index - half, 0), (index - half, count), (index + half, count), (index + half, 0)]
            for index, count in enumerate(counts.tolist())]
    colours = [SUBSTITUTION_COLOURS[label[2:5]] for label in classes]
    axes.add_collection(PolyCollection(bars, facecolors=colours, edgecolors="none"))
    axes.set_xlim(-0.5, len(classes) - 0.5)
    top = max(int(counts.max()), 1) * 1.15
    axes.set_ylim(0, top)
    group = len(classes) // len(SUBSTITUTIONS)
    # A coloured band over each substitution group, named above it.
    for index, substitution in enumerate(SUBSTITUTIONS):
        left = index * group - 0.5
        axes.axvspan(left, left + group, ymin=0.965, ymax=1.0, color=SUBSTITUTION_COLOURS[substitution],
                     clip_on=False)
        axes.text(left + group / 2, top * 1.03, substitution, ha="center", va="bottom", fontsize=9,
                  fontweight="bold")
    axes.set_xticks([])
    if class_labels:
        # The usual short form of a class under its bar: 5' base, reference, 3' base (ACA for A[C>A]A).
        for index, label in enumerate(classes):
            axes.text(index, -top * 0.02, f"{label[0]}{label[2]}{label[-1]}", rotation=90, ha="center",
                      va="top", fontsize=5, family="monospace")
    axes.yaxis.set_major_locator(MaxNLocator(integer=True))
    axes.set_ylabel("substitutions")
    axes.set_title(title, loc="left", fontsize=9, pad=16)
    for side in ("top", "right"):
        axes.spines[side].set_visible(False)


def plot_catalogue(catalogue: Catalogue, path: str, total: bool, outputs: OutputFiles) -> list[str]:
    """Renders the spectra into temporary files of `outputs`; returns the final page paths."""
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if len(catalogue.classes) != 96:
        raise ToolError("--plot draws the 96-class spectrum: use it with --context 3")
    if total or not catalogue.keys:
        panels = [(f"all {len(catalogue.keys)} keys ({int(catalogue.counts.sum())} substitutions)",
                   catalogue.counts.sum(axis=1))]
    else:
        panels = [(f"{key} ({int(catalogue.counts[:, column].sum())} substitutions)", catalogue.counts[:, column])
                  for column, key in enumerate(catalogue.keys)]
    pages = [panels[start:start + PANELS_PER_PAGE] for start in range(0, len(panels), PANELS_PER_PAGE)]
    paths = page_paths(path, len(pages))
    for page, page_path in zip(pages, paths):
        figure = Figure(figsize=(12, 2.6 * len(page)), layout="constrained")
        FigureCanvasAgg(figure)
        panels_axes = figure.subplots(len(page), 1, squeeze=False)[:, 0]
        for number, (axes, (title, counts)) in enumerate(zip(panels_axes, page)):
            # The class labels go under the lowest spectrum of a page only.
            _draw_spectrum(axes, catalogue.classes, np.asarray(counts), title, number == len(page) - 1)
        temporary = outputs.path_for(page_path)
        try:
            figure.savefig(temporary, format="png", dpi=150)
        except OSError as error:
            raise ToolError(f"{page_path}: cannot write: {error.strerror or error}") from None
    return paths

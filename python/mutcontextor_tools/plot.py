"""Draws the 96-class (or 6-class) spectrum of a catalogue with matplotlib (the optional [plot] extra).

The picture's format is the one its file name ends in: .png, .pdf or .svg. Each spectrum shows the
six substitution groups side by side in their usual colours, with the trinucleotide of every class
(ACA for A[C>A]A) under its bar, and the counts or the percentages of its key on the y axis. A
catalogue of context 1 (or 0) has one bar per substitution. PANELS_PER_PAGE spectra go on a page;
a PDF holds every page, a PNG or SVG is one file per page (`FILE`, `STEM-2.EXT`, ...).
"""

from __future__ import annotations

import contextlib
import functools
import os
import re
import threading
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any

import numpy as np

from .catalogue import SUBSTITUTIONS, Catalogue, class_order
from .errors import ToolError, describe_os_error
from .outputs import OutputFiles
from .words import counted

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

# The numbers of classes a spectrum is drawn for: context 3, and context 1 (or 0).
DRAWN_CLASSES = (96, len(SUBSTITUTIONS))

# Pixels per inch of a PNG; the figure is 12 inches wide, so 1800 pixels.
PNG_DPI = 150
FIGURE_WIDTH = 12.0
PANEL_HEIGHT = 2.6


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ToolError("--plot needs matplotlib, which is not installed: pip install 'mutcontextor[plot]'") from None


def _import_drawing_modules() -> None:
    import matplotlib.backends.backend_agg  # noqa: F401
    import matplotlib.collections  # noqa: F401
    import matplotlib.figure  # noqa: F401


def load_in_background() -> threading.Thread:
    """Starts importing matplotlib's drawing modules in a thread, and returns it (join it at the end).

    Their import takes about a second; begun before the variants are read, it runs while the
    reading waits for its threads, and the picture starts drawing at once.
    """
    loading = threading.Thread(target=_import_drawing_modules, name="import matplotlib", daemon=True)
    loading.start()
    return loading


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


def page_number(plot: str, path: str) -> int | None:
    """The page of --plot `plot` that `path` would be (2, 3, ...), whatever the number of pages, or
    None: so that a clash is refused before the run, when the number of keys is not yet known."""
    if path == "-":
        return None
    stem, suffix = os.path.splitext(plot)
    found = re.fullmatch(re.escape(os.path.basename(stem)) + r"-([1-9][0-9]*)" + re.escape(suffix or ".png"),
                         os.path.basename(path))
    if found is None or int(found.group(1)) < 2:
        return None
    folder_of = [os.path.dirname(os.path.abspath(name)) or "/" for name in (plot, path)]
    try:
        same_folder = os.path.samefile(*folder_of)
    except OSError:
        same_folder = folder_of[0] == folder_of[1]
    return int(found.group(1)) if same_folder else None


def picture_files(path: str, pages: int) -> list[str]:
    """The files a picture of `pages` pages is written to: `path` alone for a PDF, which holds
    every page; a file per page (`page_paths`) for PNG and SVG."""
    return [path] if os.path.splitext(path)[1].lower() == ".pdf" else page_paths(path, pages)


class PictureFiles:
    """The files a picture of `pages` pages goes to, each page a matplotlib figure: one PDF that
    holds every page, or a file per page for PNG and SVG (`picture_files`), all temporary files of
    `outputs` until they commit. Use it as a context manager, and `save(figure, page)` each page."""

    def __init__(self, path: str, pages: int, outputs: OutputFiles) -> None:
        self.path = path
        self.paths = picture_files(path, pages)
        self._format = plot_format(path)
        self._outputs = outputs
        self._stack = contextlib.ExitStack()
        self._document: Any = None

    def __enter__(self) -> PictureFiles:
        if self._format == "pdf":
            from matplotlib.backends.backend_pdf import PdfPages

            self._document = self._stack.enter_context(PdfPages(self._outputs.path_for(self.path)))
        return self

    def save(self, figure: Any, page: int) -> None:
        page_path = self.paths[min(page, len(self.paths) - 1)]
        try:
            if self._document is not None:
                self._document.savefig(figure)
            else:
                figure.savefig(self._outputs.path_for(page_path), format=self._format, dpi=PNG_DPI)
        except OSError as error:
            raise ToolError(describe_os_error(page_path, error, "cannot write")) from None

    def __exit__(self, *exception: object) -> None:
        try:
            self._stack.close()  # the PDF's last bytes
        except OSError as error:
            if exception[0] is None:
                raise ToolError(describe_os_error(self.path, error, "cannot write")) from None


def pages_note(files: list[str], pages: int) -> str | None:
    """What the summary says of a picture of several pages: how many, and where; None for one page."""
    if pages <= 1:
        return None
    if len(files) == 1:
        return f"wrote {pages:,} plot pages to {files[0]}"
    shown = ", ".join(files) if len(files) <= 3 else f"{files[0]}, {files[1]}, ..., {files[-1]}"
    return f"wrote {pages:,} plot pages: {shown}"


def require_spectrum_classes(classes: int, context: int | None = None) -> None:
    """A ToolError unless a catalogue of `classes` classes has a spectrum picture."""
    if classes not in DRAWN_CLASSES:
        given = f", not of context {context}" if context is not None else f", not {classes:,} classes"
        raise ToolError(f"--plot draws the 96-class spectrum of context 3 or the 6-class one of context 1{given}")


# The layout of a page in inches: every panel has the same height, its title above its axes and
# the trinucleotides below them. Fixed places draw much faster than a computed layout.
MARGIN_LEFT = 0.75
MARGIN_RIGHT = 0.15
SPACE_ABOVE = 0.5  # group names and the title
SPACE_BELOW = 0.4  # the trinucleotide of each bar
LABEL_SIZE = 6.5  # points, the trinucleotides
LABEL_GAP = 2.0  # points between the axis and a trinucleotide
TICK_LENGTH = 3.5  # points, the marks of the y axis
Y_LABEL_GAP = 32.0  # points from the y axis to the foot of its name
TITLE_SIZE = 9.0
PNG_WRITERS = 3
TITLE_GAP = 18.0  # points from the top of the axes to the title's baseline


def _font(bold: bool, monospace: bool) -> Any:
    from matplotlib.font_manager import FontProperties

    return FontProperties(family="monospace" if monospace else None, weight="bold" if bold else "normal")


# The size fonts are loaded at for their outlines, in points (as matplotlib's TextPath does).
GLYPH_SIZE = 100.0


@functools.lru_cache(maxsize=8)
def _face(bold: bool, monospace: bool) -> Any:
    from matplotlib.font_manager import findfont, get_font

    font = get_font(findfont(_font(bold, monospace)))
    font.set_size(GLYPH_SIZE, 72)
    return font


@functools.lru_cache(maxsize=1024)
def _glyph(character: str, bold: bool, monospace: bool) -> tuple[Any, float] | None:
    """The outline of one character at GLYPH_SIZE points, at the origin, and its advance; None when
    the font has no such character.

    Read straight from the font: the same outline as matplotlib's TextPath gives, without laying out
    a text for every string.
    """
    from matplotlib import ft2font
    from matplotlib.path import Path

    font = _face(bold, monospace)
    if font.get_char_index(ord(character)) == 0:
        return None
    # LoadFlags from matplotlib 3.10 on; the module-level constant before.
    flags = ft2font.LoadFlags.NO_HINTING if hasattr(ft2font, "LoadFlags") else getattr(ft2font, "LOAD_NO_HINTING")
    glyph = font.load_char(ord(character), flags=flags)
    vertices, codes = font.get_path()
    return Path(vertices, codes), glyph.linearHoriAdvance / 65536


def _text_path(text: str, size: float, bold: bool, monospace: bool) -> Any:
    """The outline of `text` on its baseline from x = 0, in points."""
    from matplotlib.path import Path
    from matplotlib.textpath import TextPath
    from matplotlib.transforms import Affine2D

    glyphs = [_glyph(character, bold, monospace) for character in text]
    if any(glyph is None for glyph in glyphs):
        # A character of another script: matplotlib's text layout finds a font that has it.
        return TextPath((0, 0), text, size=size, prop=_font(bold, monospace))
    pieces, start = [], 0.0
    for glyph in glyphs:
        assert glyph is not None
        outline, advance = glyph
        if len(outline.vertices):
            pieces.append(outline.transformed(Affine2D().translate(start, 0)))
        start += advance
    if not pieces:
        return Path(np.zeros((0, 2)))
    return Path.make_compound_path(*pieces).transformed(Affine2D().scale(size / GLYPH_SIZE))


@functools.lru_cache(maxsize=4096)
def _outline(text: str, size: float, anchor: tuple[str, str], bold: bool = False, monospace: bool = False,
             turned: bool = False) -> Any:
    """The outline of `text` in points, its `anchor` point (left|centre|right,
    baseline|bottom|middle|top) at (0, 0); `turned` a quarter to the left after that, to be read
    upwards.

    The outlines of a page are drawn as collections: far faster than as many texts, and still sharp
    in PNG, PDF and SVG alike. A text is put together from the outlines of its characters, each
    read from the font once.
    """
    from matplotlib.path import Path
    from matplotlib.transforms import Affine2D

    path = _text_path(text, size, bold, monospace)
    # The box of the points that make the outline (Path.get_extents, exact on curves, is slow).
    points = np.asarray(path.vertices)
    if path.codes is not None:
        points = points[np.asarray(path.codes) != Path.CLOSEPOLY]
    if len(points):
        (left, bottom), (right, top) = points.min(axis=0), points.max(axis=0)
    else:  # an empty text
        left = bottom = right = top = 0.0
    across = {"left": left, "centre": (left + right) / 2, "right": right}[anchor[0]]
    up = {"baseline": 0.0, "bottom": bottom, "middle": (bottom + top) / 2, "top": top}[anchor[1]]
    place = Affine2D().translate(-across, -up)
    return path.transformed(place.rotate_deg(90) if turned else place)


def _trinucleotide_outlines(classes: list[str]) -> list[Any]:
    """The outline of each class's trinucleotide (ACA for A[C>A]A), read upwards, ending at (0, 0);
    none for the classes of context 1, which their group names name."""
    if len(classes) == len(SUBSTITUTIONS):
        return []
    return [_outline(f"{label[0]}{label[2]}{label[-1]}", LABEL_SIZE, ("right", "middle"), monospace=True,
                     turned=True) for label in classes]


def _bar_outlines(values: np.ndarray) -> np.ndarray:
    """The corners of each value's bar, (bars, 4, 2): one array, which matplotlib takes fastest."""
    half = 0.35
    middles = np.arange(len(values), dtype=np.float64)
    corners = np.empty((len(values), 4, 2))
    corners[:, :, 0] = middles[:, None] + np.array([-half, -half, half, half])
    corners[:, :, 1] = 0.0
    corners[:, 1:3, 1] = np.asarray(values, dtype=np.float64)[:, None]
    return corners


def y_ticks(top: float, scale: str) -> list[tuple[float, str]]:
    """(value, label) of the y axis ticks from 0 to `top`: whole counts, or percentages."""
    from matplotlib.ticker import MaxNLocator

    values = MaxNLocator(nbins=4, integer=scale == "counts").tick_values(0, top)
    shown = [float(value) for value in values if 0 <= value <= top * (1 + 1e-9)]
    if scale == "percent":
        decimals = 0 if top >= 5 else 1
        return [(value, f"{value:.{decimals}f}%") for value in shown]
    return [(value, f"{round(value):,}") for value in shown]


@dataclass
class _Panel:
    axes: Any
    bars: Any  # one rectangle per class
    title: Any  # the outline of the key and its count
    tick_marks: Any  # one short line per y tick
    tick_labels: Any  # the outline of each tick's value


class _SpectrumPage:
    """A figure of `panels` spectra, made once and drawn again for every page of that many spectra.

    Making the axes, bands and labels costs more than drawing them, so a page only changes what
    differs from one key to the next: the bars, the y range and ticks, and the title. The y axis is
    drawn as two collections (marks and values) rather than by matplotlib's tick machinery, whose
    artists per tick cost more than all the rest of a spectrum.
    """

    def __init__(self, panels: int, classes: list[str], outlines: list[Any], scale: str) -> None:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.collections import PathCollection, PolyCollection
        from matplotlib.figure import Figure
        from matplotlib.path import Path
        from matplotlib.transforms import Affine2D, ScaledTranslation, blended_transform_factory

        height = PANEL_HEIGHT * panels
        self.figure = Figure(figsize=(FIGURE_WIDTH, height), dpi=PNG_DPI)
        self.canvas: Any = FigureCanvasAgg(self.figure)
        self.scale = scale
        self.panels: list[_Panel] = []
        colours = [SUBSTITUTION_COLOURS[label[label.index("[") + 1:label.index("]")]] for label in classes]
        group = len(classes) // len(SUBSTITUTIONS)
        width = 1 - (MARGIN_LEFT + MARGIN_RIGHT) / FIGURE_WIDTH
        points = self.figure.dpi_scale_trans
        in_points = Affine2D().scale(1 / 72) + points
        group_names = [_outline(substitution, 9, ("centre", "bottom"), bold=True) for substitution in SUBSTITUTIONS]
        y_label = _outline("share of substitutions" if scale == "percent" else "substitutions", 8,
                           ("centre", "bottom"), turned=True)
        tick_mark = Path([(0.0, 0.0), (-TICK_LENGTH, 0.0)])
        for number in range(panels):
            bottom = height - PANEL_HEIGHT * (number + 1) + SPACE_BELOW
            axes = self.figure.add_axes((MARGIN_LEFT / FIGURE_WIDTH, bottom / height, width,
                                         (PANEL_HEIGHT - SPACE_ABOVE - SPACE_BELOW) / height))
            axes.set_xlim(-0.5, len(classes) - 0.5)
            axes.xaxis.set_visible(False)
            axes.yaxis.set_visible(False)
            axes.patch.set_visible(False)
            for side in ("top", "right"):
                axes.spines[side].set_visible(False)
            # One collection of 96 rectangles draws far faster than 96 separate bars.
            bars = PolyCollection(list(_bar_outlines(np.zeros(len(classes)))), facecolors=colours, edgecolors="none")
            axes.add_collection(bars, autolim=False)
            along_x = blended_transform_factory(axes.transData, axes.transAxes)
            along_y = blended_transform_factory(axes.transAxes, axes.transData)
            # A coloured band over each substitution group, named above it.
            bands = PolyCollection([[(index * group - 0.5, 0.965), (index * group - 0.5, 1.0),
                                     ((index + 1) * group - 0.5, 1.0), ((index + 1) * group - 0.5, 0.965)]
                                    for index in range(len(SUBSTITUTIONS))],
                                   facecolors=[SUBSTITUTION_COLOURS[name] for name in SUBSTITUTIONS],
                                   edgecolors="none", clip_on=False)
            bands.set_transform(along_x)
            axes.add_collection(bands, autolim=False)
            axes.add_collection(self._outlines(group_names, [(index * group - 0.5 + group / 2, 1.02)
                                                             for index in range(len(SUBSTITUTIONS))],
                                               along_x, in_points), autolim=False)
            # Each trinucleotide hangs under its bar: x in data, y at the axis less a small gap.
            under_bars = along_x + ScaledTranslation(0, -LABEL_GAP / 72, points)
            axes.add_collection(self._outlines(outlines, [(index, 0.0) for index in range(len(outlines))],
                                               under_bars, in_points), autolim=False)
            axes.add_collection(self._outlines([y_label], [(0.0, 0.5)],
                                               axes.transAxes + ScaledTranslation(-Y_LABEL_GAP / 72, 0, points),
                                               in_points), autolim=False)
            marks = PathCollection([tick_mark], offsets=np.zeros((0, 2)), offset_transform=along_y,
                                   facecolors="none", edgecolors="black", linewidths=0.8, clip_on=False)
            marks.set_transform(in_points)
            axes.add_collection(marks, autolim=False)
            values = self._outlines([], np.zeros((0, 2)),
                                    along_y + ScaledTranslation(-(TICK_LENGTH + 2) / 72, 0, points), in_points)
            axes.add_collection(values, autolim=False)
            title = self._outlines([], [(0.0, 1.0)], axes.transAxes + ScaledTranslation(0, TITLE_GAP / 72, points),
                                   in_points)
            axes.add_collection(title, autolim=False)
            self.panels.append(_Panel(axes, bars, title, marks, values))

    @staticmethod
    def _outlines(paths: list[Any], offsets: Any, offset_transform: Any, in_points: Any) -> Any:
        from matplotlib.collections import PathCollection

        # Offsets as (n, 2) even when there are none (as under the bars of the 6-class spectrum):
        # matplotlib 3.10 fails to draw an empty list of offsets.
        places = np.asarray(offsets, dtype=np.float64).reshape(-1, 2)
        collection = PathCollection(paths, offsets=places, offset_transform=offset_transform, facecolors="black",
                                    edgecolors="none", clip_on=False)
        collection.set_transform(in_points)
        # Agg snaps to whole pixels a path of straight lines only (TTT, 'T>A'): those texts would
        # come out bolder in a PNG than their neighbours, and than in an SVG or PDF.
        collection.set_snap(False)
        return collection

    def draw(self, spectra: list[tuple[str, np.ndarray]], order: list[int], path: str,
             image_format: str, document: Any = None) -> Callable[[], None] | None:
        """Draws the spectra into `path`, or as a page of the PdfPages `document`; for a PNG,
        returns the step that writes the file."""
        for panel, (text, counts) in zip(self.panels, spectra):
            values = np.asarray(counts, dtype=np.float64)[order]
            if self.scale == "percent":
                whole = values.sum()
                values = values * (100.0 / whole) if whole else values
            panel.bars.set_verts(_bar_outlines(values))
            highest = float(values.max()) if values.size else 0.0
            top = (highest if highest > 0 else 1.0) * 1.15
            panel.axes.set_ylim(0, top)
            ticks = y_ticks(top, self.scale)
            offsets = [(0.0, value) for value, _ in ticks]
            panel.tick_marks.set_offsets(offsets)
            panel.tick_labels.set_paths([_outline(label, 7, ("right", "middle"), monospace=True)
                                         for _, label in ticks])
            panel.tick_labels.set_offsets(offsets)
            panel.title.set_paths([_outline(text, TITLE_SIZE, ("left", "baseline"))])
        if document is not None:
            document.savefig(self.figure)
            return None
        if image_format != "png":
            self.figure.savefig(path, format=image_format, dpi=PNG_DPI)
            return None
        # The pixels are taken now and compressed in the background while the next page is drawn.
        self.canvas.draw()
        width, height = self.canvas.get_width_height()
        return functools.partial(_write_png, bytes(self.canvas.buffer_rgba()), (int(width), int(height)), path)


def _write_png(rgba: bytes, size: tuple[int, int], path: str) -> None:
    from PIL import Image

    # The quickest zlib level: a spectrum is mostly flat colour, so the file stays small.
    Image.frombuffer("RGBA", size, rgba, "raw", "RGBA", 0, 1).convert("RGB").save(
        path, format="png", compress_level=1, dpi=(PNG_DPI, PNG_DPI))


def spectrum_panels(catalogue: Catalogue, total: bool, noun: str = "substitution",
                    plural: str | None = None) -> list[tuple[str, np.ndarray]]:
    """(title, counts per class in catalogue order) of each spectrum to draw; the titles count
    `noun`s (doublets or indels for those catalogues)."""
    if total or not catalogue.keys:
        counts = catalogue.counts.sum(axis=1)
        return [(f"all {counted(len(catalogue.keys), 'sample')} — {counted(int(counts.sum()), noun, plural)}",
                 counts)]
    return [(f"{key} — {counted(int(catalogue.counts[:, column].sum()), noun, plural)}",
             catalogue.counts[:, column]) for column, key in enumerate(catalogue.keys)]


def verbatim_text() -> contextlib.AbstractContextManager[None]:
    """A matplotlib context in which texts are drawn as they are: a '$' in a sample's or a
    signature's name is not mathematics."""
    import matplotlib

    return matplotlib.rc_context({"text.parse_math": False})


def plot_catalogue(catalogue: Catalogue, path: str, total: bool, outputs: OutputFiles,
                   scale: str = "counts") -> list[str]:
    """Renders the spectra into temporary files of `outputs`; returns the final page paths."""
    require_matplotlib()
    with verbatim_text():
        return _plot_catalogue(catalogue, path, total, outputs, scale)


def _plot_catalogue(catalogue: Catalogue, path: str, total: bool, outputs: OutputFiles, scale: str) -> list[str]:
    require_spectrum_classes(len(catalogue.classes))
    if scale not in PLOT_SCALES:
        raise ToolError(f"--plot-scale takes {' or '.join(PLOT_SCALES)}, not {scale}")
    order = class_order(catalogue.classes)
    classes = [catalogue.classes[index] for index in order]
    panels = spectrum_panels(catalogue, total)
    pages = [panels[start:start + PANELS_PER_PAGE] for start in range(0, len(panels), PANELS_PER_PAGE)]
    outlines = _trinucleotide_outlines(classes)
    return write_pages(pages, path, order, outputs, lambda panels: _SpectrumPage(panels, classes, outlines, scale))


def write_pages(pages: list[list[tuple[str, np.ndarray]]], path: str, order: list[int], outputs: OutputFiles,
                make_page: Callable[[int], _SpectrumPage]) -> list[str]:
    """Draws pages of spectra into temporary files of `outputs`: one PDF that holds every page, or
    a file per page for PNG and SVG (`picture_files`); returns the final paths. A figure is made
    once by `make_page(panels)` for each number of panels, and drawn again for every page."""
    image_format = plot_format(path)
    paths = picture_files(path, len(pages))
    made: dict[int, _SpectrumPage] = {}
    writing: list[tuple[str, Future[None]]] = []
    page_path = path
    # PNG files are compressed in threads (zlib lets go of the interpreter lock) while pages are drawn.
    with ThreadPoolExecutor(max_workers=PNG_WRITERS) as writer, contextlib.ExitStack() as stack:
        try:
            document = None
            if image_format == "pdf":
                from matplotlib.backends.backend_pdf import PdfPages

                document = stack.enter_context(PdfPages(outputs.path_for(path)))
            for number, page in enumerate(pages):
                page_path = paths[min(number, len(paths) - 1)]
                figure = made.get(len(page))
                if figure is None:
                    figure = made[len(page)] = make_page(len(page))
                target = outputs.path_for(page_path) if document is None else page_path
                step = figure.draw(page, order, target, image_format, document)
                if step is not None:
                    writing.append((page_path, writer.submit(step)))
            for page_path, written in writing:
                written.result()
            stack.close()  # the PDF's last bytes
        except OSError as error:
            for _, pending in writing:
                pending.cancel()
            raise ToolError(describe_os_error(page_path, error, "cannot write")) from None
    return paths


def page_count(catalogue: Catalogue, total: bool) -> int:
    """The pages the spectra of `catalogue` are drawn on."""
    return -(-len(spectrum_panels(catalogue, total)) // PANELS_PER_PAGE)

"""The toolkit's engine: variant files read in threads, each chromosome read once per run."""

from collections.abc import Callable, Sequence
from typing import Any

REASONS: tuple[str, ...]
STATISTICS: tuple[str, ...]
STAGE_MESSAGES: tuple[str, ...]

class FileError(Exception):
    """A file the run reads is not what it should be: args are (path, what is wrong)."""

def run(sources: Sequence[dict[str, Any]], reference: str, builds: Sequence[str], context: int, mode: str,
        threads: int, build_aliases: Sequence[tuple[str, str]] | None = ...,
        manifest: Sequence[tuple[str, str, int, int, int]] | None = ...,
        progress: Callable[[int, int, int], object] | None = ..., keep_duplicates: bool = ...) -> dict[str, Any]:
    """Reads the sources and scans the reference; returns a dict of counts and results."""

def mutation_classes(context: int) -> list[str]:
    """The catalogue's class labels for a context, in catalogue order."""

def plan_ranges(path: str, compression: str, target: int) -> list[tuple[int, int | None]]:
    """Byte ranges of about `target` bytes that cover the file, for separate runs."""

def format_rows(columns: Sequence[Any], start: int, stop: int) -> bytes:
    """Tab-separated lines of rows start to stop of the columns."""

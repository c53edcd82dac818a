"""What a run made of its input files: the reasons a line is kept or left out, and `RunSummary`.

The reasons and statistics are the engine's own (`_engine.REASONS`, `_engine.STATISTICS`); the
texts here are how the summaries and `check` show them.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from . import _engine
from .words import counted

REASONS: tuple[str, ...] = _engine.REASONS
STATISTICS: tuple[str, ...] = _engine.STATISTICS

# Lines the engine cannot read: they end a run (a check reports them).
UNREADABLE = ("not_utf8", "bad_position", "bad_chromosome")
# Variants the scan skips; with strict=True each is an error.
SCAN_SKIPS = ("missing_chromosome", "reference_mismatch", "past_end", "beyond_end")

# What each reason means, as the summaries and check show it.
REASON_TEXTS = {
    "kept": "kept",
    "header": "header lines",
    "columns": "too few columns",
    "build": "build not in the reference",
    "type": "variant type not SNP",
    "filter": "FILTER not kept",
    "reference_not_base": "reference allele not A, C, G or T",
    "alternate": "alternate allele not A, C, G or T",
    "equal": "reference equals alternate",
    "indel": "indels",
    "complex": "complex indels (neither an insertion nor a deletion once trimmed)",
    "mnv": "multi-base substitutions",
    "symbolic": "symbolic alleles",
    "star": "'*' alleles",
    "no_alternate": "no alternate allele",
    "not_carried": "alternate carried by no chosen sample",
    "not_utf8": "not valid UTF-8",
    "bad_position": "position not a whole number from 1",
    "bad_chromosome": "chromosome name that cannot name a file",
    "missing_chromosome": "on chromosomes missing from the reference",
    "reference_mismatch": "reference allele differs from the reference",
    "past_end": "context runs past the chromosome's end",
    "beyond_end": "position past the chromosome's end",
    "duplicate": "duplicates counted once",
}


@dataclass
class RunSummary:
    """What one run made of its input files: counts per file and per reason."""

    paths: list[str]
    formats: list[str]
    reasons: npt.NDArray[np.uint64]     # files x REASONS
    statistics: npt.NDArray[np.uint64]  # files x STATISTICS
    first: list[list[tuple[int, str] | None]]  # per file and reason: (line, text) where first met
    keys: list[str]
    mappings: list[tuple[str, str, str, int]]  # build, chromosome as read, file name, variants
    missing: list[tuple[str, str, str, int]]   # build, chromosome, "", variants
    notes: list[str] = field(default_factory=list)
    # Per kind beside SBS ("dbs", "id") a check or catalogue counted: the variants it classes.
    kind_totals: dict[str, int] = field(default_factory=dict)

    def count(self, reason: str, file: int | None = None) -> int:
        column = self.reasons[:, REASONS.index(reason)]
        return int(column.sum() if file is None else column[file])

    def first_met(self, reason: str, file: int) -> tuple[int, str] | None:
        """(line, text) where a reason was first met in a file, or None when it never was."""
        return self.first[file][REASONS.index(reason)]

    def statistic(self, name: str, file: int | None = None) -> int:
        column = self.statistics[:, STATISTICS.index(name)]
        return int(column.sum() if file is None else column[file])

    @property
    def kept(self) -> int:
        return self.count("kept")

    def line(self) -> str:
        """The one-line summary a command prints on standard error."""
        lines = self.statistic("lines")
        text = f"kept {counted(self.kept, 'variant')} from {counted(lines, 'line')} of {counted(len(self.paths), 'file')}"
        left_out = [(self.count(reason), reason) for reason in REASONS
                    if reason not in ("kept", "header", "duplicate", *SCAN_SKIPS) and self.count(reason)]
        if left_out:
            text += "; left out " + ", ".join(f"{count:,} ({REASON_TEXTS[reason]})" for count, reason in left_out)
        skipped = [f"{self.count(reason):,} ({REASON_TEXTS[reason]})" for reason in SCAN_SKIPS if self.count(reason)]
        if skipped:
            text += "; skipped " + ", ".join(skipped)
        duplicates = self.count("duplicate")
        if duplicates:
            files = [path for index, path in enumerate(self.paths) if self.count("duplicate", index)]
            more = f" and {len(files) - 3} more" if len(files) > 3 else ""
            text += (f"; {counted(duplicates, 'variant')} met more than once, counted once (the later copies in "
                     f"{', '.join(files[:3])}{more})")
        if self.mappings:
            shown = ", ".join(f"{chromosome} as {name[:-4]}" for _, chromosome, name, _ in self.mappings[:3])
            more = f" and {len(self.mappings) - 3} more" if len(self.mappings) > 3 else ""
            text += f"; chromosomes matched by another name: {shown}{more}"
        for note in self.notes:
            text += f"; {note}"
        return text

"""Small helpers of the toolkit's messages, cheap to import (no NumPy)."""

from __future__ import annotations


def counted(number: int, noun: str, plural: str | None = None) -> str:
    """'1 chromosome', '2 chromosomes', '12,345 substitutions'."""
    return f"{number:,} {noun if number == 1 else plural or noun + 's'}"

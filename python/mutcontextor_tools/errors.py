"""The failures a command reports to its user, and the one way an OSError becomes a line of text.

`ToolError` is the one error type for users: its text is the line `mutcontextor` prints, or, for an
error whose advice names an option (`advice_error`), the same line worded for the console, which
`console_text` gives. `UsageError` is a ToolError found after parsing (exit status 2, as argparse's own). `Terminated`
is raised by the cleanup-signal handlers of `outputs` and unwinds like KeyboardInterrupt.
"""

from __future__ import annotations

import signal


class ToolError(Exception):
    """A failure caused by the user's input or environment; its text is the one line to print."""

    # The line as the console prints it, when its advice names an option (see advice_error).
    console: str | None = None


class UsageError(ToolError):
    """A usage error found after parsing (exit status 2, as argparse's own)."""


class Terminated(BaseException):
    """Raised by the SIGTERM and SIGHUP handlers; the command exits with `exit_status`.

    A BaseException, like KeyboardInterrupt, so that it unwinds through `except Exception` and
    every `with OutputFiles()` block on its way out.
    """

    def __init__(self, signal_number: int) -> None:
        super().__init__(signal_number)
        self.signal_number = signal_number

    @property
    def exit_status(self) -> int:
        return 128 + self.signal_number

    def __str__(self) -> str:
        try:
            name = signal.Signals(self.signal_number).name
        except ValueError:
            name = f"signal {self.signal_number}"
        return f"terminated by {name}"


# How a piece of advice names an option: for Python callers the field of InputOptions (or the
# argument), for the console the command-line option.
ADVICE_WORDS = {
    "build": ("give the build (InputOptions(build=NAME))", "give --build NAME"),
    "sample": ("name the tumour (InputOptions(sample=NAME))", "give --sample NAME for the tumour"),
    "samples": ("choose samples (InputOptions(samples=(A, B)))", "give --samples A,B"),
    "or_samples": ("or choose samples (InputOptions(samples=(A, B)))", "or --samples A,B"),
    "max_mismatch": ("max_mismatch=1 accepts such a run", "--max-mismatch 1 accepts such a run"),
}


def advice_error(text: str) -> ToolError:
    """A ToolError whose `{build}`, `{sample}`, `{samples}`, `{or_samples}` and `{max_mismatch}`
    advice is worded for Python callers, with the console's wording in its `console` attribute."""
    error = ToolError(text.format(**{name: words[0] for name, words in ADVICE_WORDS.items()}))
    error.console = text.format(**{name: words[1] for name, words in ADVICE_WORDS.items()})
    return error


def console_text(error: BaseException) -> str:
    """What the console shows of an error: a ToolError's option-named wording when it has one."""
    if isinstance(error, ToolError) and error.console is not None:
        return error.console
    return str(error)


def os_reason(error: OSError) -> str:
    """The reason an OSError gives, without its error number or path."""
    return error.strerror or str(error) or type(error).__name__


def describe_os_error(path: str | None, error: OSError, doing: str | None = None) -> str:
    """'path: reason', or 'path: doing: reason', for an OSError (the reason alone without a path)."""
    reason = os_reason(error) if doing is None else f"{doing}: {os_reason(error)}"
    return reason if path is None else f"{path}: {reason}"

"""The failures a command reports to its user, and the one way an OSError becomes a line of text.

`ToolError` is the one error type for users: its text is the line `mutcontextor` prints.
`UsageError` is a ToolError found after parsing (exit status 2, as argparse's own). `Terminated`
is raised by the cleanup-signal handlers of `outputs` and unwinds like KeyboardInterrupt.
"""

from __future__ import annotations

import signal


class ToolError(Exception):
    """A failure caused by the user's input or environment; its text is the one line to print."""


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


def os_reason(error: OSError) -> str:
    """The reason an OSError gives, without its error number or path."""
    return error.strerror or str(error) or type(error).__name__


def describe_os_error(path: str | None, error: OSError, doing: str | None = None) -> str:
    """'path: reason', or 'path: doing: reason', for an OSError (the reason alone without a path)."""
    reason = os_reason(error) if doing is None else f"{doing}: {os_reason(error)}"
    return reason if path is None else f"{path}: {reason}"

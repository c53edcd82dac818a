"""The `mutcontextor` command: the table of its sub-commands, and `main`, which runs one of them.

Each sub-command is a module of `commands` named in `COMMAND_NAMES`, with its `HELP` line,
`add_arguments(parser)` and `main(arguments) -> int`; its description is the first paragraph of
its docstring. A command's module is imported only when it runs or its own help is asked for:
`mutcontextor --help` reads the help lines from the modules' source. `main` turns every failure
into one line on standard error and a non-zero exit status.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import os
import re
import signal
import sys
from collections.abc import Callable
from typing import NamedTuple, NoReturn

from .errors import Terminated, ToolError, UsageError, console_text, describe_os_error
from .machine import blas_threads_within_address_space
from .outputs import hold_closed_standard_descriptors, install_signal_cleanup, raise_if_terminated, termination

PROGRAM = "mutcontextor"

# The sub-commands, in the order `mutcontextor --help` lists them: a new command is a module of
# `commands` and its name here.
COMMAND_NAMES = ("reference", "annotate", "catalogue", "check", "fit", "extract", "opportunity", "report",
                 "clusters", "strand-bias")

_HELP_LINE = re.compile(r'^HELP = "(?P<text>[^"\\]*)"$', re.MULTILINE)


class _Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, as the commands report every other error."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: {message} (see {self.prog} --help)\n")


class Command(NamedTuple):
    """A command: its name, help line and description, and its two functions (see the module)."""

    name: str
    help: str
    description: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    main: Callable[[argparse.Namespace], int]


def _module_name(name: str) -> str:
    # A command of two words (strand-bias) lives in a module of one (strand_bias).
    return f"{__package__}.commands.{name.replace('-', '_')}"


def _loaded_command(name: str) -> Command:
    """The command of module commands.`name`, imported now."""
    module = importlib.import_module(_module_name(name))
    description = (module.__doc__ or module.HELP).strip().split("\n\n")[0].replace("\n", " ")
    tail = getattr(module, "DESCRIPTION_TAIL", None)
    if tail:
        description = f"{description} {tail}"
    return Command(name, module.HELP, description, module.add_arguments, module.main)


def _help_line(name: str) -> str:
    """The HELP line of command `name`, read from its module's source without importing it."""
    module = importlib.util.find_spec(_module_name(name))
    origin = module.origin if module is not None else None
    if origin is not None and origin.endswith(".py"):
        try:
            with open(origin, encoding="utf-8") as source:
                found = _HELP_LINE.search(source.read())
        except OSError:
            found = None
        if found is not None:
            return found.group("text")
    return _loaded_command(name).help


def commands(chosen: str | None = None, everything: bool = True) -> list[Command]:
    """The command table; only the command `chosen` is loaded (every one when None and `everything`)."""
    return [_loaded_command(name) if chosen == name or (chosen is None and everything)
            else Command(name, _help_line(name), "", _no_arguments, _not_loaded) for name in COMMAND_NAMES]


def _no_arguments(parser: argparse.ArgumentParser) -> None:
    pass


def _not_loaded(arguments: argparse.Namespace) -> int:
    raise RuntimeError(f"the {arguments.command} command was not loaded")


def _chosen_command(argv: list[str]) -> str | None:
    """The command named on the command line: its first word that is not an option."""
    return next((word for word in argv if not word.startswith("-")), None)


class _VersionAction(argparse.Action):
    """--version: the version is looked up only when asked for."""

    def __init__(self, option_strings: list[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: str = "show program's version number and exit") -> None:
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> None:
        from .about import installed_version

        parser._print_message(f"{PROGRAM} {installed_version()}\n", sys.stdout)
        parser.exit()


def make_parser(table: list[Command]) -> argparse.ArgumentParser:
    parser = _Parser(prog=PROGRAM, description="Annotate single-base substitutions with their reference "
                     "context, count them into a mutational catalogue, and check the inputs.")
    parser.add_argument("--version", action=_VersionAction)
    common = _Parser(add_help=False)
    common.add_argument("--debug", action="store_true",
                        help="show the traceback of a failure, and Dask's log lines")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    subparsers.required = True
    for command in table:
        sub = subparsers.add_parser(command.name, help=command.help, description=command.description or command.help,
                                    parents=[common], conflict_handler="resolve")
        command.add_arguments(sub)
    return parser


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _describe(error: BaseException) -> str:
    """The one line that names a failure that is not a ToolError."""
    if isinstance(error, OSError):
        return describe_os_error(None if error.filename is None else str(error.filename), error)
    if isinstance(error, MemoryError):
        return "out of memory"
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def main(argv: list[str] | None = None) -> int:
    """Runs one command; returns its exit status (0 on success)."""
    install_signal_cleanup()
    # A closed descriptor 0, 1 or 2 (as after `>&-`) gets the null device, so that neither a file
    # opened later nor a descriptor juggled around the module's call lands on it.
    hold_closed_standard_descriptors()
    words = sys.argv[1:] if argv is None else argv
    # A cleanup signal or Ctrl-C may come while the command is still being chosen and parsed.
    try:
        table = commands(_chosen_command(words), everything=False)
        parser = make_parser(table)
        arguments = parser.parse_args(words)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2
    except Terminated as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return error.exit_status
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 128 + signal.SIGINT
    command = next(command for command in table if command.name == arguments.command)
    debug = bool(getattr(arguments, "debug", False))

    def fail(text: str, status: int = 1) -> int:
        if debug:
            import traceback

            traceback.print_exc()
        print(f"{PROGRAM} {command.name}: {_one_line(text)}", file=sys.stderr)
        return status

    blas_threads_within_address_space()  # before a command imports NumPy
    try:
        status = command.main(arguments)
        raise_if_terminated()  # a cleanup signal whose exception was lost on the way
        return status
    except UsageError as error:
        return fail(f"{error} (see {PROGRAM} {command.name} --help)", 2)
    except ToolError as error:
        if (signalled := termination()) is not None:  # a failure the signal caused
            return fail(str(signalled), signalled.exit_status)
        return fail(console_text(error))
    except BrokenPipeError as error:
        # The reader of standard output went away (as with `| head`): nothing more goes to it.
        _drop_standard_output()
        return fail(f"standard output: cannot write: {error.strerror or 'Broken pipe'}")
    except Terminated as error:
        return fail(str(error), error.exit_status)
    except KeyboardInterrupt:
        return fail("interrupted", 128 + signal.SIGINT)
    except Exception as error:
        # A cleanup signal whose exception a library wrapped in one of its own (NumPy's import
        # makes any failure inside it an ImportError) ends the command as the signal does.
        if (signalled := termination()) is not None:
            return fail(str(signalled), signalled.exit_status)
        return fail(_describe(error))
    except BaseException as error:
        from .failures import is_internal_error

        if not is_internal_error(error):
            raise  # SystemExit and GeneratorExit go on as they are
        return fail(f"internal error: {error}")


def _drop_standard_output() -> None:
    """Points descriptor 1 at the null device, so that the interpreter's final flush fails no more."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    os.dup2(devnull, 1)
    os.close(devnull)

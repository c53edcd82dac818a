"""What this installation is: the toolkit's version, for --version and for the pages it writes."""

from __future__ import annotations

DISTRIBUTION = "mutcontextor"


def installed_version() -> str:
    """The version the build wrote into the package, else the installed distribution's."""
    try:
        from ._version import VERSION  # type: ignore[import-not-found,unused-ignore]  # written by the build
    except ImportError:
        from importlib.metadata import PackageNotFoundError, version

        try:
            return version(DISTRIBUTION)
        except PackageNotFoundError:
            return "(not installed)"
    return str(VERSION)

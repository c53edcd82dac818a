"""Runs the `mutcontextor` command: python -m mutcontextor_tools ..."""

import sys

from .cli import main

# Guarded: the worker processes `extract` spawns import this module again.
if __name__ == "__main__":
    sys.exit(main())

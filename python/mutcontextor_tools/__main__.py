"""Runs the `mutcontextor` command: python -m mutcontextor_tools ..."""

import sys

from .cli import main

sys.exit(main())

"""python -m vantrel: the command line (see vantrel.cli)."""

import sys

from .cli import main

sys.exit(main())

"""``python -m tavrin.serve [options]``: the same as ``tavrin serve [options]``."""

from __future__ import annotations

import sys

from . import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

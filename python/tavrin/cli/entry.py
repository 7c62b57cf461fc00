"""The ``tavrin`` command's entry point.

Before the command line module and its imports are loaded, a command that
will judge through worker processes starts their fork server, so that its
boot overlaps the parent's own start (see :mod:`tavrin.running.worker_start`).
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence

from ..running.worker_start import wants_workers, warm_up

__all__ = ["main"]

_BLAS_THREADS = ("OPENBLAS_NUM_THREADS",)


def main(argv: Sequence[str] | None = None) -> int:
    """Run ``tavrin`` with ``argv`` (default: the process's arguments)."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] in (["scan"], ["text"], ["eval"]):
        # Judging never multiplies matrices: without this, numpy's import
        # starts a BLAS thread per core, which spin for a while and cost
        # more CPU than a short scan itself (training keeps them).
        for name in _BLAS_THREADS:
            os.environ.setdefault(name, "1")
    if wants_workers(arguments):
        warm_up()
    from .commands import main as cli_main

    return cli_main(arguments)

"""The ``tavrin`` command line: a front end over the pipeline.

* :mod:`~tavrin.cli.entry` — the ``tavrin`` command's entry point: starts
  the workers' fork server early, then runs the command line;
* :mod:`~tavrin.cli.commands` — the parser and the subcommands (``scan``,
  ``text``, ``hash``, ``model``, ``fetch-text-detector``; ``eval`` and
  ``model train`` come from :mod:`tavrin.learning`, ``serve`` from
  :mod:`tavrin.serve`);
* :mod:`~tavrin.cli.arguments` — argument types and the engine options every
  command shares (light: ``tavrin serve`` parses its arguments with them);
* :mod:`~tavrin.cli.console` — what a scan tells the person watching it.

Importing this package imports none of them; ``main``, ``build_parser``,
``report_to_dict`` (and every other name of :mod:`tavrin.cli.commands`, where
the command line lived when it was one module) are loaded on first use.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["build_parser", "main", "report_to_dict"]

_SUBMODULES = ("arguments", "commands", "console", "entry")


def __getattr__(name: str) -> Any:
    if name.startswith("__") or name in _SUBMODULES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    command_line = importlib.import_module(".commands", __name__)
    try:
        return getattr(command_line, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None

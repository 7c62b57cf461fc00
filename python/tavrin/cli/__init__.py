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

Importing this package imports none of them; ``main``, ``build_parser`` and
``report_to_dict`` are loaded on first use.
"""

from __future__ import annotations

from typing import Any

__all__ = ["build_parser", "main", "report_to_dict"]


def __getattr__(name: str) -> Any:
    if name in __all__:
        from . import commands as command_line

        return getattr(command_line, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

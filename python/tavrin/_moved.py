"""The package's former flat module paths, still importable.

The modules once sat side by side (``tavrin.pipeline``, ``tavrin.pool``,
``tavrin.parts``, ...). Programs that import them by those names keep
working: each old name is the module that now holds its contents, or the
stage package that re-exports them. No file sits at an old path; the
finder below answers for them, after the real modules are looked for.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import TYPE_CHECKING, cast

if TYPE_CHECKING:
    from importlib.abc import Loader

__all__ = ["MOVED", "install"]

# Old module name (under tavrin.) -> where its contents live now.
MOVED = {
    "_quiet_sigint": "tavrin.running.quiet_sigint",
    "arguments": "tavrin.cli.arguments",
    "arrow_arrays": "tavrin.records.arrays",
    "command": "tavrin.cli.entry",
    "console": "tavrin.cli.console",
    "explain": "tavrin.records.explain",
    "learn_cli": "tavrin.learning.commands",
    "parquet_shards": "tavrin.records.parquet_shards",
    "parts": "tavrin.sources",
    "pipeline": "tavrin.running",
    "pool": "tavrin.running.pool",
    "sinks": "tavrin.records.sinks",
    "text_records": "tavrin.judging.text_column",
    "training": "tavrin.learning.training",
    "worker_start": "tavrin.running.worker_start",
}


class _Alias:
    # A loader by protocol (create_module/exec_module): subclassing
    # importlib.abc's base classes would import importlib.resources, tens of
    # milliseconds on every command's start.

    def __init__(self, target: str) -> None:
        self.target = target

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType | None:
        return None  # a placeholder, replaced below

    def exec_module(self, module: ModuleType) -> None:
        # The import system returns whatever sys.modules holds for the name
        # once this returns: the module that now holds the contents.
        sys.modules[module.__name__] = importlib.import_module(self.target)


class _MovedFinder:
    # A meta path finder by protocol (find_spec), for the same reason.

    def find_spec(
        self, fullname: str, path: Sequence[str] | None, target: ModuleType | None = None
    ) -> importlib.machinery.ModuleSpec | None:
        package, _, name = fullname.rpartition(".")
        if package != "tavrin" or name not in MOVED:
            return None
        return importlib.machinery.ModuleSpec(fullname, cast("Loader", _Alias(MOVED[name])))


def install() -> None:
    """Let the old module names be imported (once per interpreter)."""
    if not any(isinstance(finder, _MovedFinder) for finder in sys.meta_path):
        sys.meta_path.append(_MovedFinder())

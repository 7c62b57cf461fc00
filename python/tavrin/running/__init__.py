"""Running a scan, in this process or in many.

The last stage of the pipeline:

* :mod:`~tavrin.running.scan` — :func:`~tavrin.running.scan.run`, the
  orchestration: planned units in, outcomes out in input order, judged here
  or by worker processes;
* :mod:`~tavrin.running.unit` — what a judging process does with one
  unit: read it, judge it, render its records;
* :mod:`~tavrin.running.pool` — the worker-process pool, and what it does
  when a worker dies;
* :mod:`~tavrin.running.worker_start` — how workers come to life: one fork
  server, started early (light: imported first by every command);
* :mod:`~tavrin.running.quiet_sigint` — imported first by the fork server.

Importing this package imports none of them; the names below are loaded on
first use.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["MEDIA", "Narrowed", "Outcome", "PER_RECORD_RENDERING", "Renderer", "Work", "WorkerPool", "failed", "item_count", "parse_json_rows", "process", "run"]

# Where each name lives (the names that `tavrin.pipeline` used to hold, and the pool).
_HOMES = {
    "Narrowed": ".unit",
    "Work": ".unit",
    "failed": ".unit",
    "item_count": ".unit",
    "process": ".unit",
    "run": ".scan",
    "WorkerPool": ".pool",
    "Outcome": "..records.render",
    "Renderer": "..records.render",
    "PER_RECORD_RENDERING": "..records.render",
    "MEDIA": "..records.batch",
    "parse_json_rows": "..sources.jsonl",
}


def __getattr__(name: str) -> Any:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(home, __name__), name)


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_HOMES))

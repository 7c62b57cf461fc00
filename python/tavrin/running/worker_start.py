"""How judging worker processes come to life: one fork server, started early.

Workers are forked from a fork server, a clean interpreter that has imported
what every worker needs (see ``PRELOAD``) and nothing of the parent's state,
so each worker starts in milliseconds with its imports already done and no
thread of the parent copied into it.

Booting that server (an interpreter plus numpy and pyarrow) takes about a
fifth of a second. :func:`warm_up` starts it in the background as the very
first thing a command that will use workers does, so that the boot runs on
another core while the parent imports its own modules, reads its settings
and plans the work, instead of after all of that. The command line decides
from its arguments alone (:func:`wants_workers`); a wrong guess costs one
idle server or one late start, never a different result.

This module is imported before anything heavy: it must stay light.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Sequence
from typing import Any

__all__ = ["PRELOAD", "WorkerError", "SMALL_INPUT_BYTES", "SMALL_INPUT_FILES", "context", "usable_cores", "wants_workers", "warm_up"]

# Imported by the fork server, in this order, before it forks any worker.
# The first ignores SIGINT (see tavrin.running.quiet_sigint); the rest are what a
# worker imports to judge and encode records. Missing optional ones
# (pyarrow without the parquet extra) are skipped by the fork server.
PRELOAD = [
    "tavrin.running.quiet_sigint",
    "tavrin.running.pool",
    "pyarrow",
    "pyarrow.compute",
    "pyarrow.parquet",
    "tavrin.judging.text_column",
    "tavrin.records.parquet_shards",
]

class WorkerError(RuntimeError):
    """The workers could not be started (e.g. the engine failed to build)."""


# Below this much input, starting worker processes costs more than it saves.
SMALL_INPUT_BYTES = 4 << 20
SMALL_INPUT_FILES = 32

# The commands that judge through worker processes.
_POOL_COMMANDS = ("scan", "eval")


def usable_cores() -> int:
    """The number of CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def context() -> Any:
    """The multiprocessing context workers are started from."""
    import multiprocessing

    start = multiprocessing.get_context("forkserver")
    start.set_forkserver_preload(PRELOAD)
    return start


def warm_up() -> None:
    """Start the fork server now, in the background, if it is not running."""
    from multiprocessing import forkserver

    context()
    try:
        forkserver.ensure_running()
    except (OSError, RuntimeError, ValueError):
        pass  # the pool starts it (and reports any failure) when it is needed


def wants_workers(argv: Sequence[str]) -> bool:
    """Whether a command line is likely to judge through worker processes.

    A guess from the raw arguments, made before they are parsed: the
    subcommand is ``scan`` or ``eval``, ``-j``/``--jobs`` asks for more than
    one worker or is absent on a machine with several cores, and the inputs
    are not all small files.
    """
    if not argv or argv[0] not in _POOL_COMMANDS:
        return False
    jobs = _jobs_given(argv[1:])
    if jobs is not None and jobs < 2:
        return False
    if jobs is None and usable_cores() < 2:
        return False
    # Small inputs are judged in the command's own process unless they hold
    # several units; the pool starts the server itself then.
    return not _all_small_files([arg for arg in argv[1:] if arg == "-" or not arg.startswith("-")])


def _jobs_given(args: Sequence[str]) -> int | None:
    for index, arg in enumerate(args):
        value: str | None = None
        if arg in ("-j", "--jobs"):
            value = args[index + 1] if index + 1 < len(args) else None
        elif arg.startswith("--jobs="):
            value = arg.partition("=")[2]
        elif arg.startswith("-j") and not arg.startswith("--"):
            value = arg[2:]
        if value is not None:
            try:
                return int(value)
            except ValueError:
                return None
    return None


def _all_small_files(paths: Sequence[str]) -> bool:
    # Words that are not paths (option values) simply do not exist as files.
    total = files = 0
    for path in paths:
        if path == "-":
            return False
        try:
            status = os.stat(path)
        except OSError:
            continue
        if not stat.S_ISREG(status.st_mode):
            return False  # a folder: any number of files
        files += 1
        total += status.st_size
    return files < SMALL_INPUT_FILES and total < SMALL_INPUT_BYTES

"""One judging job at a time per worker, with a bounded wait.

Engine calls hold the GIL for their whole duration, so a worker process
gains nothing from running two at once. The gate lets one job hold the
engine and at most ``limit`` requests wait for it; beyond that it answers
503 with ``Retry-After`` at once instead of building an unbounded backlog.

Text is judged on the event loop itself, in slices between which the loop
serves other connections (health checks stay answered during a large
batch); media decoding runs on one helper thread, where Pillow and
libsndfile release the GIL while they decode.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Callable
from concurrent.futures import ThreadPoolExecutor
from contextlib import asynccontextmanager
from typing import TypeVar

from .problems import Problem

__all__ = ["EngineGate", "RETRY_AFTER_SECONDS"]

T = TypeVar("T")
RETRY_AFTER_SECONDS = 1


class EngineGate:
    """Admits one judging job at a time; at most ``limit`` may wait."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.waiting = 0
        self._lock = asyncio.Lock()
        self._executor: ThreadPoolExecutor | None = None
        # Run each time a job takes the engine, before it judges (the bank
        # database's changes are applied here, where no engine call runs).
        self.on_enter: Callable[[], None] | None = None

    @asynccontextmanager
    async def slot(self) -> AsyncIterator[None]:
        """Hold the engine for the body of the ``async with``.

        Raises the ``overloaded`` problem when ``limit`` requests already wait.
        """
        if self._lock.locked():
            if self.waiting >= self.limit:
                raise Problem(
                    "overloaded",
                    f"this worker already has {self.waiting} request(s) waiting for its engine; retry shortly",
                    headers={"Retry-After": str(RETRY_AFTER_SECONDS)},
                )
            self.waiting += 1
            try:
                await self._lock.acquire()
            finally:
                self.waiting -= 1
        else:
            await self._lock.acquire()
        try:
            if self.on_enter is not None:
                self.on_enter()
            yield
        finally:
            self._lock.release()

    async def in_thread(self, job: Callable[[], T]) -> T:
        """Run ``job`` on the worker's judging thread (call it holding a slot)."""
        if self._executor is None:
            self._executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="tavrin-judge")
        return await asyncio.get_running_loop().run_in_executor(self._executor, job)

    def close(self) -> None:
        """Stop the judging thread (after the last job)."""
        if self._executor is not None:
            self._executor.shutdown(wait=True)
            self._executor = None

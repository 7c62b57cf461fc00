"""The state one worker process shares between its middleware and routes."""

from __future__ import annotations

import asyncio
import os
import time
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .gate import EngineGate
from .options import Limits

if TYPE_CHECKING:
    from ..judging.judge import Judge
    from ..settings import EngineSpec

__all__ = ["WorkerState"]


class WorkerState:
    """One worker's settings, engine and life-cycle flags.

    ``judge`` is built by the application's lifespan handler, once per
    process. ``draining`` is set when the worker stops for good: from then
    on new requests are answered with 503 while the ``inflight`` ones
    finish; :meth:`wait_idle` waits for them.
    """

    def __init__(
        self,
        spec: EngineSpec,
        limits: Limits,
        *,
        api_tokens: Sequence[str] = (),
        workers: int = 1,
        access_log: bool = True,
        bank_db: str | None = None,
    ) -> None:
        self.spec = spec
        self.limits = limits
        self.tokens: tuple[bytes, ...] = tuple(token.encode("utf-8") for token in api_tokens)
        self.workers = workers
        self.access_log = access_log
        self.judge: Judge | None = None
        self.model_summary: dict[str, Any] | None = None
        self.gate = EngineGate(limits.queue_limit)
        self.bank_db = bank_db
        self.banks: Any = None  # the worker's BankSync (see .banks), made with the engine
        self.draining = False
        self.inflight = 0
        self.pid = os.getpid()
        self.started_at = time.time()
        self._idle = asyncio.Event()
        self._idle.set()

    @property
    def auth_required(self) -> bool:
        """Whether requests need a bearer token."""
        return bool(self.tokens)

    @property
    def ready(self) -> bool:
        """Engine built and not draining."""
        return self.judge is not None and not self.draining

    def enter(self) -> None:
        """Count a request in flight."""
        self.inflight += 1
        self._idle.clear()

    def leave(self) -> None:
        """Count a request done."""
        self.inflight -= 1
        if self.inflight <= 0:
            self.inflight = 0
            self._idle.set()

    async def wait_idle(self, timeout: float) -> bool:
        """Wait until no request is in flight; False when ``timeout`` passed first."""
        try:
            async with asyncio.timeout(timeout):
                await self._idle.wait()
        except TimeoutError:
            return False
        return True

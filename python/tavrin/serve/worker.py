"""One worker process: uvicorn serving the application on the shared socket.

The supervisor forks workers after binding the listening socket; each runs
:func:`run_worker`, which builds the application (the engine is built by
its lifespan handler), serves on the inherited socket and tells the
supervisor through a pipe when it accepts requests.

The supervisor steers a worker with signals:

* ``SIGTERM``, **drain**: the whole server is stopping. New requests get
  503 ``draining`` (and their connection is closed) while the requests in
  flight finish; then the worker exits 0.
* ``SIGUSR1``, **retire**: a replacement has taken over (reload, rolling
  restart). The worker stops accepting connections (the others on the same
  socket take them), serves what is already on its open connections, closes
  each one after its next response, and exits 0 once idle.

``SIGINT`` and ``SIGHUP`` are ignored: a terminal's Ctrl-C and reloads are
the supervisor's business.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import os
import signal
import socket
import time
from collections.abc import Iterator
from typing import Any

import uvicorn

from .app import create_app
from .state import WorkerState

__all__ = ["RETIRE_GRACE_SECONDS", "WorkerServer", "run_worker"]

logger = logging.getLogger("tavrin.serve")

# How long a retiring worker keeps idle keep-alive connections open, so the
# clients on them get one more answer (with "Connection: close") instead of
# a closed socket.
RETIRE_GRACE_SECONDS = 2.0


def _retire_connection(connection: Any) -> None:
    """Make ``connection`` close after its current or next response."""
    retire = getattr(connection, "retire", None)
    if retire is not None:
        retire(0)
        return
    cycle = getattr(connection, "cycle", None)  # older uvicorn without retire()
    if cycle is not None and not cycle.response_started:
        cycle.keep_alive = False


class WorkerServer(uvicorn.Server):
    """uvicorn's server with the drain and retire behaviour described above."""

    def __init__(self, config: uvicorn.Config, state: WorkerState, ready_fd: int | None, drain_timeout: float) -> None:
        super().__init__(config)
        self.state = state
        self.ready_fd = ready_fd
        self.drain_timeout = drain_timeout
        self.parent = os.getppid()
        self._stopping: asyncio.Task[None] | None = None

    @contextlib.contextmanager
    def capture_signals(self) -> Iterator[None]:
        # Signals are handled on the event loop (installed in startup), not by
        # uvicorn's immediate shutdown.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        yield

    async def startup(self, sockets: list[socket.socket] | None = None) -> None:
        await super().startup(sockets=sockets)
        if not self.started:
            return
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, self.drain)
        loop.add_signal_handler(signal.SIGUSR1, self.retire)
        logger.info("worker %d ready (engine built, %d keyword(s))", self.state.pid, len(self.state.spec.keywords))
        if self.ready_fd is not None:
            try:
                os.write(self.ready_fd, b"R")
            except OSError:
                pass  # the supervisor is gone; nothing to tell
            os.close(self.ready_fd)
            self.ready_fd = None

    async def on_tick(self, counter: int) -> bool:
        # A worker whose supervisor is gone (killed outright) drains and exits
        # rather than serving on as an orphan nobody manages.
        if counter % 10 == 0 and os.getppid() != self.parent and not self.state.draining:
            logger.warning("worker %d: the supervisor is gone; draining", self.state.pid)
            self.drain()
        return await super().on_tick(counter)

    def _lame_duck(self) -> None:
        if hasattr(self.server_state, "lame_duck"):
            self.server_state.lame_duck = True  # new connections close after one response
        for connection in list(self.server_state.connections):
            _retire_connection(connection)

    def drain(self) -> None:
        """Stop for good: 503 to new requests, finish the ones in flight, exit."""
        if self.state.draining:
            return
        logger.info("worker %d draining (%d request(s) in flight)", self.state.pid, self.state.inflight)
        self.state.draining = True
        self._lame_duck()
        if self._stopping is not None:
            self._stopping.cancel()
        self._stopping = asyncio.ensure_future(self._exit_when_idle(grace=0.0))

    def retire(self) -> None:
        """Hand over to the other workers on the socket: stop accepting, finish, exit."""
        if self._stopping is not None:
            return
        logger.info("worker %d retiring", self.state.pid)
        for server in self.servers:
            server.close()
        self._lame_duck()
        self._stopping = asyncio.ensure_future(self._exit_when_idle(grace=RETIRE_GRACE_SECONDS))

    async def _exit_when_idle(self, grace: float) -> None:
        deadline = time.monotonic() + self.drain_timeout
        grace_end = time.monotonic() + min(grace, self.drain_timeout)
        while self.server_state.connections and time.monotonic() < grace_end:
            await asyncio.sleep(0.05)
        if not await self.state.wait_idle(max(0.0, deadline - time.monotonic())):
            logger.warning("worker %d: requests still in flight after %.0f s; stopping anyway", self.state.pid, self.drain_timeout)
        self.should_exit = True


def run_worker(sock: socket.socket, state: WorkerState, *, ready_fd: int | None, drain_timeout: float) -> int:
    """Serve on ``sock`` until told to stop; returns the process's exit status."""
    config = uvicorn.Config(
        create_app(state),
        lifespan="on",
        ws="none",
        access_log=False,
        log_config=None,
        proxy_headers=False,
        server_header=False,
        timeout_keep_alive=5,
        timeout_graceful_shutdown=max(1, int(drain_timeout + 0.999)),
    )
    server = WorkerServer(config, state, ready_fd, drain_timeout)
    try:
        server.run(sockets=[sock])
    except SystemExit as exit_:  # uvicorn exits this way when start-up fails
        code = exit_.code
        return code if isinstance(code, int) else 1
    return 0 if server.started else 1

"""A worker-process pool whose failure modes are ours to handle.

Each worker builds one judge from the :class:`~tavrin.settings.EngineSpec`
when it starts, then judges units sent over its own pipe and sends back
rendered :class:`~tavrin.pipeline.Outcome` objects. One pipe per worker
means no queue or lock is shared between workers, so a worker killed in the
middle of sending a result can only break its own pipe: the parent sees
end-of-file or the process sentinel, marks that worker's units as error
records, and starts a replacement. Nothing is lost and nothing hangs.

Workers ignore SIGINT: Ctrl-C reaches the parent, which stops them all. A
worker whose parent disappears reads end-of-file and exits.
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import queue
import signal
import sys
import threading
import time
from collections import deque
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from multiprocessing.connection import Connection, wait
from types import TracebackType
from typing import Any

from .judging import judge_for
from .parts import CsvRange, JsonLinesRange, TextRange
from .pipeline import Outcome, Renderer, Work, failed, process
from .settings import EngineSpec
from . import worker_start

__all__ = ["WorkerError", "WorkerPool"]

UNITS_PER_WORKER = 4  # in flight at once: one being judged, the rest queued
MAX_AHEAD_PER_WORKER = 8  # outcomes held back for ordering, per worker
MAX_AHEAD_ITEMS_PER_WORKER = 1 << 17  # and the items in them (about, for text parts)
STOP_GRACE = 0.5  # seconds a worker gets to exit before it is killed
READER_SWITCH_INTERVAL = 0.0002  # seconds; see _worker_main
PIPE_BYTES = 1 << 20


class WorkerError(RuntimeError):
    """The workers could not be started (e.g. the engine failed to build)."""


def _worker_main(tasks: Connection, results: Connection, spec: EngineSpec, renderer: Renderer) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # already ignored; see _quiet_sigint
    try:
        judge = judge_for(spec)  # the process's judge, also for renderers that need its engine
    except Exception as error:  # reported to the parent, which stops the run
        results.send(("fatal", f"{type(error).__name__}: {error}"))
        return
    # A reader thread drains the pipe at all times, so the parent never blocks
    # sending work while this process blocks sending a large result back.
    # The engine holds the GIL for long stretches; a short switch interval
    # lets the reader thread take each chunk of a large unit off the pipe
    # promptly instead of once per default 5 ms slice.
    sys.setswitchinterval(READER_SWITCH_INTERVAL)
    inbox: queue.SimpleQueue[tuple[int, Work] | None] = queue.SimpleQueue()
    threading.Thread(target=_receive_work, args=(tasks, inbox), daemon=True).start()
    try:
        results.send(("ready", os.getpid()))
        while (message := inbox.get()) is not None:
            sequence, unit = message
            results.send((sequence, process(judge, unit, renderer)))
    except (BrokenPipeError, ConnectionResetError):
        return  # the parent stopped reading (it is gone or stopping us)


def _receive_work(tasks: Connection, inbox: queue.SimpleQueue[tuple[int, Work] | None]) -> None:
    while True:
        try:
            message = tasks.recv()
        except (EOFError, OSError):
            message = None  # the parent is gone
        inbox.put(message)
        if message is None:
            return


def _enlarge_pipe(descriptor: int) -> None:
    """Grow a pipe's buffer towards PIPE_BYTES where the system allows it."""
    if not hasattr(fcntl, "F_SETPIPE_SZ"):
        return
    for size in (PIPE_BYTES, PIPE_BYTES // 4):
        try:
            fcntl.fcntl(descriptor, fcntl.F_SETPIPE_SZ, size)
            return
        except OSError:
            continue  # above the system's limit for this user


@dataclass(eq=False)
class _Worker:
    process: Any
    tasks: Connection  # parent -> worker
    results: Connection  # worker -> parent
    ready: bool = False
    in_flight: dict[int, Work] = field(default_factory=dict)
    alive: bool = True


@contextlib.contextmanager
def _sigint_deferred() -> Iterator[None]:
    """Hold back KeyboardInterrupt for the block; raise it after, if Ctrl-C came."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread gets KeyboardInterrupt
        return
    caught: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda number, frame: caught.append(number))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if caught:
            if callable(previous):
                previous(signal.SIGINT, None)
            elif previous == signal.SIG_DFL:
                raise KeyboardInterrupt


def _weight(unit: Work) -> int:
    """About how many records a unit makes: its items, or a text part's
    bytes over a short message's length."""
    if isinstance(unit, (TextRange, JsonLinesRange, CsvRange)):
        return max(1, (unit.end - unit.start) // 64)
    return max(1, len(unit))


def _wait_for_exit(processes: list[Any], timeout: float) -> None:
    """Wait until every process has exited or ``timeout`` seconds have passed."""
    deadline = time.monotonic() + timeout
    pending = [process.sentinel for process in processes if process.pid is not None]
    while pending:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        done = wait(pending, timeout=left)
        pending = [sentinel for sentinel in pending if sentinel not in done]


def _death_reason(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            name = signal.Signals(-exitcode).name
        except ValueError:
            name = f"signal {-exitcode}"
        return f"worker process died ({name}) while judging this item"
    return f"worker process died (exit status {exitcode}) while judging this item"


class WorkerPool:
    """``workers`` processes judging units; :meth:`map` yields outcomes in order.

    Use as a context manager: leaving it stops every worker (killing those
    that do not exit within half a second), also on Ctrl-C.
    """

    def __init__(self, spec: EngineSpec, renderer: Renderer, *, workers: int, max_restarts: int | None = None) -> None:
        if workers < 1:
            raise ValueError("workers must be at least 1")
        self.spec = spec
        self.renderer = renderer
        self.size = workers
        self.restarts_left = max_restarts if max_restarts is not None else 4 * workers + 4
        # The fork server ignores SIGINT before it imports anything heavy,
        # and every worker it forks inherits that (see _quiet_sigint).
        self.context = worker_start.context()
        self.workers: list[_Worker] = []
        try:
            for _ in range(workers):
                self._start()
        except BaseException:
            self.close(graceful=False)  # Ctrl-C while starting: stop those started
            raise

    # -------------------------------------------------------------- lifecycle

    def _start(self) -> _Worker:
        """Start one worker and add it to the pool.

        A Ctrl-C meanwhile is held back until the worker is started and
        listed, so that stopping the pool finds it: interrupted half-way, the
        start would leave a process that waits for its settings forever, or
        dies complaining that they never came.
        """
        with _sigint_deferred():
            # Two one-way pipes, enlarged so that a whole unit or outcome usually
            # fits: fewer wake-ups per transfer than a 64 KiB socket buffer.
            task_reader, task_writer = self.context.Pipe(duplex=False)
            result_reader, result_writer = self.context.Pipe(duplex=False)
            for connection in (task_writer, result_writer):
                _enlarge_pipe(connection.fileno())
            worker_process = self.context.Process(
                target=_worker_main,
                args=(task_reader, result_writer, self.spec, self.renderer),
                name="tavrin-worker",
                daemon=True,
            )
            try:
                worker_process.start()
            finally:
                task_reader.close()
                result_writer.close()
            worker = _Worker(worker_process, task_writer, result_reader)
            self.workers.append(worker)
        return worker

    def __enter__(self) -> WorkerPool:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None, trace: TracebackType | None) -> None:
        self.close(graceful=kind is None)

    def close(self, *, graceful: bool = True) -> None:
        """Stop every worker; without ``graceful`` they are terminated at once."""
        for worker in self.workers:
            if graceful and worker.alive:
                try:
                    worker.tasks.send(None)
                except OSError:
                    pass
            elif worker.process.is_alive():
                worker.process.terminate()
        # One grace period for all workers together, not one each: stopping
        # takes at most STOP_GRACE, then what is left is killed.
        _wait_for_exit([worker.process for worker in self.workers], STOP_GRACE)
        stragglers = [worker.process for worker in self.workers if worker.process.is_alive()]
        for process in stragglers:
            process.kill()
        _wait_for_exit(stragglers, STOP_GRACE)
        for worker in self.workers:
            worker.process.join(0)
            worker.tasks.close()
            worker.results.close()
            worker.alive = False

    @property
    def pids(self) -> list[int]:
        """Process ids of the live workers."""
        return [w.process.pid for w in self.workers if w.alive and w.process.pid is not None]

    # -------------------------------------------------------------- judging

    def map(self, units: Iterable[Work]) -> Iterator[Outcome]:
        """Judge ``units`` and yield their outcomes in input order."""
        source = iter(units)
        exhausted = False
        retry: deque[tuple[int, Work]] = deque()
        done: dict[int, Outcome] = {}
        issued = emitted = 0
        ahead_limit = MAX_AHEAD_PER_WORKER * self.size
        # Outcomes held back for ordering are bounded in items too, since a
        # corpus part can hold many more items than a chunk. Past that bound a
        # worker gets a unit only when it has none (never two queued behind
        # each other while another worker waits, as happened when the first
        # worker to start took two large parts), and only while fewer than
        # two units per worker are outstanding.
        item_limit = MAX_AHEAD_ITEMS_PER_WORKER * self.size
        weights: dict[int, int] = {}
        pending = 0
        while True:
            while True:  # hand out work while there is room
                worker = self._idle_worker()
                full = issued - emitted >= ahead_limit or (
                    pending >= item_limit and (worker is None or worker.in_flight or issued - emitted >= 2 * self.size)
                )
                if worker is None or (not retry and (exhausted or full)):
                    break
                if retry:
                    sequence, unit = retry.popleft()
                else:
                    try:
                        unit = next(source)
                    except StopIteration:
                        exhausted = True
                        break
                    sequence, issued = issued, issued + 1
                    weights[sequence] = _weight(unit)
                    pending += weights[sequence]
                try:
                    worker.tasks.send((sequence, unit))
                except (OSError, ValueError):
                    retry.appendleft((sequence, unit))  # never reached the worker
                    self._bury(worker, done)
                    continue
                worker.in_flight[sequence] = unit
            while emitted in done:
                pending -= weights.pop(emitted, 0)
                yield done.pop(emitted)
                emitted += 1
            if exhausted and not retry and emitted == issued:
                return
            self._collect(done)

    def _idle_worker(self) -> _Worker | None:
        candidates = [w for w in self.workers if w.alive and w.ready and len(w.in_flight) < UNITS_PER_WORKER]
        return min(candidates, key=lambda w: len(w.in_flight)) if candidates else None

    def _collect(self, done: dict[int, Outcome]) -> None:
        alive = [w for w in self.workers if w.alive]
        if not alive:
            raise WorkerError("no worker process is left")
        waitables: dict[Any, _Worker] = {}
        for worker in alive:
            waitables[worker.results] = worker
            waitables[worker.process.sentinel] = worker
        for ready in wait(list(waitables), timeout=1.0):
            worker = waitables[ready]
            if not worker.alive:
                continue
            if ready is worker.results:
                self._receive(worker, done)
            elif not worker.results.poll():
                self._bury(worker, done)

    def _receive(self, worker: _Worker, done: dict[int, Outcome]) -> None:
        try:
            while worker.results.poll():
                message = worker.results.recv()
                if message[0] == "ready":
                    worker.ready = True
                elif message[0] == "fatal":
                    raise WorkerError(f"a worker could not build its engine: {message[1]}")
                else:
                    sequence, outcome = message
                    worker.in_flight.pop(sequence, None)
                    done[sequence] = outcome
        except (EOFError, OSError):
            self._bury(worker, done)

    def _bury(self, worker: _Worker, done: dict[int, Outcome]) -> None:
        """Mark a dead worker's units as errors and start a replacement."""
        worker.alive = False
        worker.process.join(STOP_GRACE)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join(STOP_GRACE)
        reason = _death_reason(worker.process.exitcode)
        for sequence, unit in worker.in_flight.items():
            done[sequence] = failed(unit, reason, self.renderer)
        worker.in_flight.clear()
        worker.tasks.close()
        worker.results.close()
        self.workers.remove(worker)
        if self.restarts_left > 0:
            self.restarts_left -= 1
            self._start()

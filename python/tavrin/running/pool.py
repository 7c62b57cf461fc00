"""A worker-process pool whose failure modes are ours to handle.

Each worker builds one judge from the :class:`~tavrin.settings.EngineSpec`
when it starts, then judges units sent over its own pipe and sends back
rendered :class:`~tavrin.records.render.Outcome` objects. One pipe per worker
means no queue or lock is shared between workers, so a worker killed in the
middle of sending a result can only break its own pipe: the parent sees
end-of-file or the process sentinel and starts a replacement.

A dead worker costs what failed, not its whole unit. The units it held but
had not started go to other workers as they were. The unit it was judging
is judged again on a fresh worker, up to :data:`RETRIES` times (a worker
killed from outside, for memory or a restart, leaves no mark on the
output). A unit that kills a worker once more is narrowed down: its items
are tried in halves, and a half that kills its worker is halved again,
until the single items whose judging kills a worker are known (each has
killed two). The unit is then judged once more with those items left out,
and only they get an error record. Nothing is lost and nothing hangs.

Workers ignore SIGINT: Ctrl-C reaches the parent, which stops them all. A
worker whose parent disappears reads end-of-file and exits.

For tests only: with the environment variable named by :data:`FAULT_ENV`
set to a marker when the pool starts a worker, the worker kills itself (SIGKILL) when it is about to judge a
message, or a file whose path, holding the marker. No production run sets it.
"""

from __future__ import annotations

import contextlib
import fcntl
import itertools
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

from ..judging.judge import judge_for
from ..records.render import Outcome, Renderer
from ..sources.csv import CsvRange
from ..sources.jsonl import JsonLinesRange
from ..sources.text import TextRange
from .unit import Narrowed, Work, failed, item_count, process
from ..settings import EngineSpec
from . import worker_start
from .worker_start import WorkerError

__all__ = ["WorkerError", "WorkerPool"]

UNITS_PER_WORKER = 4  # in flight at once: one being judged, the rest queued
MAX_AHEAD_PER_WORKER = 8  # outcomes held back for ordering, per worker
MAX_AHEAD_ITEMS_PER_WORKER = 1 << 17  # and the items in them (about, for text parts)
STOP_GRACE = 0.5  # seconds a worker gets to exit before it is killed
READER_SWITCH_INTERVAL = 0.0002  # seconds; see _worker_main
PIPE_BYTES = 1 << 20
RETRIES = 2  # times a unit whose worker died is judged again whole before it is narrowed down
ITEM_DEATHS = 2  # workers one item must kill, judged alone, before it gets an error record
NARROWING_DEATHS = 64  # past this many deaths in one unit, a half that kills is not halved again
FAULT_ENV = "TAVRIN_TEST_KILL_WORKER_ON"


def _worker_main(tasks: Connection, results: Connection, spec: EngineSpec, renderer: Renderer, fault: str | None = None) -> None:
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
    if fault:
        _arm_fault(judge, fault)
    inbox: queue.SimpleQueue[tuple[int, Work] | None] = queue.SimpleQueue()
    threading.Thread(target=_receive_work, args=(tasks, inbox), daemon=True).start()
    try:
        results.send(("ready", os.getpid()))
        while (message := inbox.get()) is not None:
            sequence, unit = message
            results.send((sequence, process(judge, unit, renderer)))
    except (BrokenPipeError, ConnectionResetError):
        return  # the parent stopped reading (it is gone or stopping us)


def _arm_fault(judge: Any, marker: str) -> None:
    """For tests: make this process die on a message or file path holding ``marker``."""
    engine, judge_file = judge.engine, judge.file
    token = marker.encode("utf-8")

    def die_if_marked(values: Any) -> None:
        import pyarrow as pa

        if isinstance(values, (pa.Array, pa.ChunkedArray)):
            values = values.to_pylist()
        elif isinstance(values, (str, bytes)):
            values = [values]
        for value in values:
            if value is not None and (token if isinstance(value, bytes) else marker) in value:
                os.kill(os.getpid(), signal.SIGKILL)

    class Tripwire:
        def __getattr__(self, name: str) -> Any:
            return getattr(engine, name)

        def analyze_texts(self, texts: Any, *args: Any, **kwargs: Any) -> Any:
            die_if_marked(texts)
            return engine.analyze_texts(texts, *args, **kwargs)

        def analyze_text(self, text: Any, *args: Any, **kwargs: Any) -> Any:
            die_if_marked(text)
            return engine.analyze_text(text, *args, **kwargs)

    def file(out: Any, path: str, **kwargs: Any) -> Any:
        die_if_marked(path)
        return judge_file(out, path, **kwargs)

    judge.engine = Tripwire()
    judge.file = file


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
    in_flight: dict[int, Work | Narrowed] = field(default_factory=dict)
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
        # Workers that may die one after another, with no result in between,
        # before the run stops: enough for units whose items all kill.
        self.max_restarts = max_restarts if max_restarts is not None else (4 + NARROWING_DEATHS + RETRIES + ITEM_DEATHS) * workers + 4
        self.restarts_left = self.max_restarts
        self.deaths = 0  # workers that died while judging, over the pool's life
        self._forget()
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
                # Read here, not in the worker: the fork server's environment
                # is the one it started with.
                args=(task_reader, result_writer, self.spec, self.renderer, os.environ.get(FAULT_ENV)),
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
        # Work to hand out before new units: (ticket, unit) pairs. A ticket
        # is a unit's sequence number, or a negative number for a trial.
        self._forget()
        retry = self._retry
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
                unit: Work | Narrowed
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

    def _forget(self) -> None:
        """Start a run with nothing to hand out again and nothing under suspicion."""
        self._retry: deque[tuple[int, Work | Narrowed]] = deque()
        self._suspects: dict[int, _Suspect] = {}
        self._trials: dict[int, _Trial] = {}
        self._tickets = itertools.count(-1, -1)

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
                    ticket, outcome = message
                    worker.in_flight.pop(ticket, None)
                    self.restarts_left = self.max_restarts  # the workers are doing their job
                    if ticket >= 0:
                        done[ticket] = outcome
                        self._suspects.pop(ticket, None)
                    else:
                        self._conclude(self._trials.pop(ticket))  # the trial's items are harmless
        except (EOFError, OSError):
            self._bury(worker, done)

    def _bury(self, worker: _Worker, done: dict[int, Outcome]) -> None:
        """Hand a dead worker's units on, blame the one it was judging, and
        start a replacement."""
        worker.alive = False
        worker.process.join(STOP_GRACE)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join(STOP_GRACE)
        reason = _death_reason(worker.process.exitcode)
        self.deaths += 1
        # A worker judges its units in the order they were sent: the first
        # was being judged (or its outcome being sent), the rest had not
        # started and go to the other workers as they are.
        held = list(worker.in_flight.items())
        self._retry.extendleft(reversed(held[1:]))
        if held:
            self._blame(*held[0], reason, done)
        worker.in_flight.clear()
        worker.tasks.close()
        worker.results.close()
        self.workers.remove(worker)
        if self.restarts_left > 0:
            self.restarts_left -= 1
            self._start()

    def _blame(self, ticket: int, unit: Work | Narrowed, reason: str, done: dict[int, Outcome]) -> None:
        """Decide what to do with the work a dead worker was judging."""
        if ticket < 0:
            self._trial_died(self._trials.pop(ticket), reason)
            return
        suspect = self._suspects.setdefault(ticket, _Suspect(unit.unit if isinstance(unit, Narrowed) else unit))
        suspect.deaths += 1
        if suspect.deaths <= RETRIES:
            self._retry.append((ticket, unit))  # judged again whole, by another worker
            return
        if not suspect.narrowed:
            items = item_count(suspect.unit)
            if items > 1:
                suspect.narrowed = True
                suspect.deaths = 0
                self._try(ticket, suspect, 0, items // 2)
                self._try(ticket, suspect, items // 2, items)
                return
        # One item, or the unit kills workers even without the items found:
        # every item of it gets the error record.
        del self._suspects[ticket]
        done[ticket] = failed(suspect.unit, reason, self.renderer)

    def _try(self, sequence: int, suspect: _Suspect, low: int, high: int, deaths: int = 0) -> None:
        ticket = next(self._tickets)
        self._trials[ticket] = _Trial(sequence, low, high, deaths)
        suspect.open += 1
        self._retry.append((ticket, Narrowed(suspect.unit, {}, (low, high))))

    def _trial_died(self, trial: _Trial, reason: str) -> None:
        suspect = self._suspects[trial.sequence]
        suspect.spent += 1
        suspect.open -= 1
        low, high = trial.low, trial.high
        exhausted = suspect.spent > NARROWING_DEATHS
        if high - low == 1 and trial.deaths + 1 < ITEM_DEATHS and not exhausted:
            self._try(trial.sequence, suspect, low, high, trial.deaths + 1)
        elif high - low == 1 or exhausted:
            suspect.lost.update(dict.fromkeys(range(low, high), reason))
            self._conclude(trial, opened=False)
        else:
            middle = (low + high) // 2
            self._try(trial.sequence, suspect, low, middle)
            self._try(trial.sequence, suspect, middle, high)

    def _conclude(self, trial: _Trial, *, opened: bool = True) -> None:
        """A trial is settled; after the last, judge the unit with what was found left out."""
        suspect = self._suspects[trial.sequence]
        if opened:
            suspect.open -= 1
        if suspect.open == 0:
            unit = suspect.unit
            self._retry.append((trial.sequence, Narrowed(unit, suspect.lost) if suspect.lost else unit))


@dataclass(eq=False)
class _Suspect:
    """A unit whose judging killed a worker, and what has been learnt of why."""

    unit: Work
    deaths: int = 0  # workers it killed, judged whole (since narrowing, if narrowed)
    narrowed: bool = False
    open: int = 0  # trials not settled yet
    spent: int = 0  # workers its trials killed
    lost: dict[int, str] = field(default_factory=dict)  # items that kill, by position


@dataclass(eq=False)
class _Trial:
    """Items ``low`` to ``high`` - 1 of a suspect unit, judged alone to see whether they kill."""

    sequence: int
    low: int
    high: int
    deaths: int = 0

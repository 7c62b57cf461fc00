"""The parent process: owns the listening socket and keeps N workers running.

The supervisor binds the socket once and forks worker processes that all
accept on it. It

* replaces a worker that dies (with a growing delay when replacements keep
  failing before they get ready);
* on ``SIGHUP`` re-reads the keyword, model and API key files and replaces
  the workers one at a time: a new worker is started and becomes ready
  before an old one retires, so the socket always has a worker accepting and
  no request is dropped. A file that cannot be used keeps the old settings
  (and is logged);
* on ``SIGTERM`` or ``SIGINT`` tells every worker to drain, waits for them
  and returns 0 (a second ``SIGINT`` stops them at once).
"""

from __future__ import annotations

import errno
import logging
import os
import select
import signal
import socket
import sys
import time
import traceback
from collections.abc import Sequence
from dataclasses import dataclass, field

from ..settings import EngineSpec, SettingsError
from .options import ServeOptions

__all__ = ["Supervisor", "bind_socket", "check_bank_db", "read_api_keys"]

logger = logging.getLogger("tavrin.serve")

STARTUP_TIMEOUT = 120.0  # seconds a new worker may take to build its engine
MAX_BACKOFF = 10.0
_HANDLED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGCHLD)


def bind_socket(host: str, port: int) -> socket.socket:
    """A listening TCP socket on ``host:port`` (SO_REUSEADDR); OSError when that fails."""
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(address)
        sock.listen(2048)
    except OSError:
        sock.close()
        raise
    return sock


def read_api_keys(path: str) -> list[str]:
    """Bearer tokens, one per line (blank lines and ``#`` comments skipped)."""
    try:
        with open(path, encoding="utf-8") as handle:
            lines = handle.read().splitlines()
    except FileNotFoundError:
        raise SettingsError("--api-key-file", f"{path}: no such file") from None
    except UnicodeDecodeError:
        raise SettingsError("--api-key-file", f"{path}: not UTF-8 text") from None
    except OSError as error:
        raise SettingsError("--api-key-file", f"{path}: {error.strerror or error}") from None
    tokens = [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    if not tokens:
        raise SettingsError("--api-key-file", f"{path}: holds no token")
    for token in tokens:
        if any(char.isspace() for char in token) or not token.isascii() or not token.isprintable():
            raise SettingsError("--api-key-file", f"{path}: a token must be printable ASCII without spaces")
    return tokens


def check_bank_db(path: str) -> None:
    """Refuse a bank database that cannot be used (it is opened again in each worker, never here)."""
    from ..bank_store import BankStore, BankStoreError

    store = BankStore(path)
    try:
        store.check()
    except BankStoreError as error:
        raise SettingsError("--bank-db", str(error)) from None
    finally:
        store.close()


@dataclass
class _Worker:
    pid: int
    generation: int
    ready_fd: int | None
    started: float = field(default_factory=time.monotonic)
    ready: bool = False
    retiring: bool = False


class Supervisor:
    """Runs the service until it is told to stop; see the module docstring."""

    def __init__(self, spec: EngineSpec, options: ServeOptions, api_tokens: Sequence[str] = ()) -> None:
        self.spec = spec
        self.options = options
        self.tokens = list(api_tokens)
        self.generation = 0
        self.workers: dict[int, _Worker] = {}
        self.sock: socket.socket | None = None
        self._wake_r = self._wake_w = -1
        self._stop_signals = 0
        self._reload_requested = False
        self._stopping = False
        self._stop_deadline = 0.0
        self._ever_ready = False
        self._failures = 0
        self._backoff_until = 0.0
        self._killed = False
        self._status = 0

    # ------------------------------------------------------------ public

    def run(self) -> int:
        """Bind, start the workers, serve until stopped; returns the exit status."""
        host, port = self.options.host, self.options.port
        try:
            self.sock = bind_socket(host, port)
        except OSError as error:
            print(f"tavrin: error: cannot listen on {host}:{port}: {error.strerror or error}", file=sys.stderr)
            return 2
        _preload()
        bound_host, bound_port = self.sock.getsockname()[:2]
        shown = f"[{bound_host}]" if ":" in bound_host else bound_host
        logger.info(
            "listening on http://%s:%d with %d worker(s); preset %s, %d keyword(s), model %s",
            shown, bound_port, self.options.workers, self.spec.preset, len(self.spec.keywords), self.spec.model_path or "none",
        )
        self._install_signals()
        try:
            return self._loop()
        finally:
            self._restore_signals()
            for worker in self.workers.values():  # only after a failure: kill what is left
                _signal(worker.pid, signal.SIGKILL)
            for worker in list(self.workers.values()):
                _reap(worker.pid, block=True)
            self.sock.close()

    # ------------------------------------------------------------ signals

    def _install_signals(self) -> None:
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._previous = {sig: signal.signal(sig, self._on_signal) for sig in _HANDLED}
        signal.set_wakeup_fd(self._wake_w, warn_on_full_buffer=False)

    def _restore_signals(self) -> None:
        signal.set_wakeup_fd(-1)
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)
        os.close(self._wake_r)
        os.close(self._wake_w)

    def _on_signal(self, signum: int, _frame: object) -> None:
        if signum in (signal.SIGTERM, signal.SIGINT):
            self._stop_signals += 1
            if signum == signal.SIGINT and self._stopping:
                self._killed = True
        elif signum == signal.SIGHUP:
            self._reload_requested = True

    # ------------------------------------------------------------ main loop

    def _loop(self) -> int:
        while True:
            watched = [self._wake_r] + [w.ready_fd for w in self.workers.values() if w.ready_fd is not None]
            readable, _, _ = select.select(watched, [], [], 0.25)
            if self._wake_r in readable:
                _drain_pipe(self._wake_r)
            for worker in list(self.workers.values()):
                if worker.ready_fd is not None and worker.ready_fd in readable:
                    self._read_ready(worker)
            if self._stop_signals and not self._stopping:
                self._begin_stop()
            if self._reload_requested:
                self._reload_requested = False
                if not self._stopping:
                    self._reload()
            self._reap_all()
            if self._stopping:
                if not self.workers:
                    logger.info("stopped")
                    return 1 if self._killed else self._status
                if self._killed or time.monotonic() > self._stop_deadline:
                    if not self._killed:
                        logger.error("workers did not finish within the drain timeout; killing them")
                    self._killed = True
                    for worker in self.workers.values():
                        _signal(worker.pid, signal.SIGKILL)
                continue
            self._maintain()

    def _read_ready(self, worker: _Worker) -> None:
        assert worker.ready_fd is not None
        try:
            data = os.read(worker.ready_fd, 16)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            worker.ready = True
            self._failures = 0
            if not self._ever_ready and sum(w.ready for w in self.workers.values()) >= self.options.workers:
                self._ever_ready = True
                logger.info("ready: %d worker(s) accepting requests", self.options.workers)
        os.close(worker.ready_fd)
        worker.ready_fd = None

    def _reap_all(self) -> None:
        for worker in list(self.workers.values()):
            status = _reap(worker.pid, block=False)
            if status is None:
                continue
            del self.workers[worker.pid]
            if worker.ready_fd is not None:
                os.close(worker.ready_fd)
            how = _describe_exit(status)
            if self._stopping or worker.retiring:
                logger.info("worker %d exited (%s)", worker.pid, how)
                continue
            if not worker.ready:
                if not self._ever_ready:
                    logger.error("worker %d failed to start (%s)", worker.pid, how)
                    self._status = 1
                    self._begin_stop()
                    continue
                self._failures += 1
                delay = min(MAX_BACKOFF, 0.5 * 2 ** (self._failures - 1))
                self._backoff_until = time.monotonic() + delay
                logger.error("worker %d failed to start (%s); retrying in %.1f s", worker.pid, how, delay)
            else:
                logger.warning("worker %d died (%s); starting a replacement", worker.pid, how)

    def _maintain(self) -> None:
        now = time.monotonic()
        wanted = self.options.workers
        for worker in self.workers.values():
            if not worker.ready and not worker.retiring and now - worker.started > STARTUP_TIMEOUT:
                logger.error("worker %d did not get ready within %.0f s; killing it", worker.pid, STARTUP_TIMEOUT)
                _signal(worker.pid, signal.SIGKILL)
                worker.started = float("inf")  # reaped on a later turn
        active = [w for w in self.workers.values() if not w.retiring]
        if now >= self._backoff_until:
            if len(active) < wanted:
                for _ in range(wanted - len(active)):
                    self._spawn()
                return
            outdated = [w for w in active if w.generation < self.generation]
            starting = [w for w in active if not w.ready]
            if outdated and not starting and len(active) == wanted:
                self._spawn()  # the replacement of one outdated worker
                return
        ready = [w for w in active if w.ready]
        excess = len(ready) - wanted
        if excess > 0:
            outdated = sorted((w for w in ready if w.generation < self.generation), key=lambda w: w.started)
            for worker in outdated[:excess]:
                logger.info("retiring worker %d (generation %d)", worker.pid, worker.generation)
                worker.retiring = True
                _signal(worker.pid, signal.SIGUSR1)

    def _begin_stop(self) -> None:
        self._stopping = True
        self._stop_deadline = time.monotonic() + self.options.drain_timeout + 10.0
        logger.info("stopping: draining %d worker(s)", len(self.workers))
        for worker in self.workers.values():
            _signal(worker.pid, signal.SIGTERM)

    def _reload(self) -> None:
        logger.info("reloading the keyword, model and API key files")
        try:
            spec = self.spec.reload()
            spec.build()  # the same check every worker will make
            tokens = read_api_keys(self.options.api_key_file) if self.options.api_key_file else []
        except SettingsError as error:
            logger.error("reload failed, keeping the current settings: %s", error)
            return
        changed = spec != self.spec or tokens != self.tokens
        self.spec, self.tokens = spec, tokens
        self.generation += 1
        logger.info(
            "reloaded (%s): %d keyword(s) %s, model %s; replacing the workers one at a time",
            "changed" if changed else "unchanged", len(spec.keywords), spec.keyword_digest[:19], spec.model_digest or "none",
        )

    # ------------------------------------------------------------ workers

    def _spawn(self) -> None:
        assert self.sock is not None
        read_fd, write_fd = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:  # the worker
            os._exit(self._child(read_fd, write_fd))
        os.close(write_fd)
        os.set_blocking(read_fd, False)
        self.workers[pid] = _Worker(pid, self.generation, read_fd)
        logger.info("started worker %d (generation %d)", pid, self.generation)

    def _child(self, read_fd: int, write_fd: int) -> int:
        try:
            signal.set_wakeup_fd(-1)
            for sig in (signal.SIGTERM, signal.SIGCHLD, signal.SIGUSR1):
                signal.signal(sig, signal.SIG_DFL)
            for sig in (signal.SIGINT, signal.SIGHUP):  # the supervisor's business
                signal.signal(sig, signal.SIG_IGN)
            for fd in (read_fd, self._wake_r, self._wake_w, *(w.ready_fd for w in self.workers.values())):
                if fd is not None and fd >= 0:
                    os.close(fd)
            from .state import WorkerState
            from .worker import run_worker

            assert self.sock is not None
            state = WorkerState(
                self.spec,
                self.options.limits,
                api_tokens=self.tokens,
                workers=self.options.workers,
                access_log=self.options.access_log,
                bank_db=self.options.bank_db,
            )
            return run_worker(self.sock, state, ready_fd=write_fd, drain_timeout=self.options.drain_timeout)
        except BaseException:  # never return into the supervisor's code in the child
            traceback.print_exc()
            return 1
        finally:
            logging.shutdown()
            sys.stdout.flush()
            sys.stderr.flush()


def _preload() -> None:
    """Import the web stack and the decoders once, before forking, so every
    worker starts (and answers its first image or audio request) without
    importing them again."""
    import importlib

    from . import worker  # noqa: F401

    for name in ("numpy", "PIL.Image", "soundfile"):
        try:
            importlib.import_module(name)
        except ImportError:
            pass


def _signal(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _reap(pid: int, *, block: bool) -> int | None:
    try:
        done, status = os.waitpid(pid, 0 if block else os.WNOHANG)
    except ChildProcessError:
        return 0
    except OSError as error:
        if error.errno == errno.EINTR:
            return None
        raise
    return status if done else None


def _describe_exit(status: int) -> str:
    code = os.waitstatus_to_exitcode(status)
    if code < 0:
        try:
            return f"killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"killed by signal {-code}"
    return f"exit status {code}"


def _drain_pipe(fd: int) -> None:
    try:
        while os.read(fd, 512):
            pass
    except BlockingIOError:
        pass


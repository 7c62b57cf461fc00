"""Log lines of the service: one format for the supervisor and its workers."""

from __future__ import annotations

import logging
import os
import sys
import time

__all__ = ["AccessLog", "configure_logging"]

FORMAT = "%(asctime)s %(levelname)s tavrin[%(process)d] %(message)s"


def configure_logging(level: str = "info", *, access_log: bool = True) -> None:
    """Send the service's log lines to standard error.

    ``tavrin.serve`` carries life-cycle events; uvicorn's own messages are
    kept to warnings and errors. (Access lines go through :class:`AccessLog`.)
    """
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(FORMAT))
    service = logging.getLogger("tavrin.serve")
    service.handlers[:] = [handler]
    service.setLevel(level.upper())
    service.propagate = False
    for name in ("uvicorn", "uvicorn.error", "uvicorn.access"):
        uvicorn_logger = logging.getLogger(name)
        uvicorn_logger.handlers[:] = [handler]
        uvicorn_logger.setLevel(max(logging.WARNING, logging.getLevelName(level.upper())))
        uvicorn_logger.propagate = False


class AccessLog:
    """One line per request on standard error, in the service's log format.

    Written with a single ``write`` per line, without the logging module's
    per-record machinery: it runs once per request, on the hot path.
    """

    def __init__(self, fd: int = 2) -> None:
        self.fd = fd
        self._second = -1
        self._stamp = ""
        self._prefix = ""

    def line(self, method: str, path: str, status: int, size: int, millis: float, request_id: str) -> None:
        """Write ``"METHOD PATH" STATUS SIZEB MILLISms rid=ID``."""
        now = time.time()
        second = int(now)
        if second != self._second:
            self._second = second
            self._stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(second))
            self._prefix = f" INFO tavrin[{os.getpid()}] "
        text = (
            f'{self._stamp},{int((now - second) * 1000):03d}{self._prefix}"{method} {path}" '
            f"{status} {size}B {millis:.2f}ms rid={request_id}\n"
        )
        try:
            os.write(self.fd, text.encode("utf-8", "backslashreplace"))
        except OSError:
            pass  # a closed or full standard error must not fail the request

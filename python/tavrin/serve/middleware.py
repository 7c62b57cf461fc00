"""The front door of every request: ids, timing, draining, auth, body limits.

A plain ASGI middleware that runs before the framework touches the request:

* gives every response ``X-Request-ID`` (the client's, when it is sane),
  ``X-Processing-Time-Ms`` and ``Server-Timing``;
* answers 503 ``draining`` while the worker shuts down;
* checks the bearer token (``/healthz``, ``/readyz`` and the API docs stay
  open);
* answers 413 at once when ``Content-Length`` exceeds the body limit, and
  counts the body as it streams so a body without (or lying about) its
  length is cut off as soon as it passes the limit;
* answers 415 when a POST carries the wrong ``Content-Type``;
* dispatches the moderation POSTs straight to :mod:`.handlers` (the
  framework's per-request machinery would cost more than judging a short
  text); everything else goes to the FastAPI application;
* turns anything unexpected into a 500 problem, and writes one access-log
  line per request (method, path, status, bytes, duration, request id;
  never a header value or any content).
"""

from __future__ import annotations

import hmac
import logging
import re
import time
import traceback
import secrets
from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

from . import handlers
from .gate import RETRY_AFTER_SECONDS
from .logs import AccessLog
from .problems import Problem, problem_body, problem_headers
from .state import WorkerState

__all__ = ["REQUEST_ID_KEY", "ServiceMiddleware", "request_id_of"]

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

REQUEST_ID_KEY = "tavrin.request_id"
_SANE_REQUEST_ID = re.compile(rb"[A-Za-z0-9._~:/@+=-]{1,128}")

OPEN_PATHS = frozenset({"/healthz", "/readyz", "/docs", "/docs/oauth2-redirect", "/openapi.json"})
HEALTH_PATHS = frozenset({"/healthz", "/readyz"})
RAW_POSTS = {"/v1/moderate/image": "image", "/v1/moderate/audio": "audio"}
_JSON_TYPE = [(b"content-type", b"application/json")]

logger = logging.getLogger("tavrin.serve")


class BodyTooLarge(Problem):
    """The streamed body passed the limit."""


class ClientGone(Exception):
    """The client disconnected before its body arrived."""


def request_id_of(scope: Scope) -> str | None:
    """The request id the middleware gave this request."""
    return scope.get(REQUEST_ID_KEY)


def _pick_request_id(value: bytes | None) -> str:
    if value is not None and _SANE_REQUEST_ID.fullmatch(value):
        return value.decode("ascii")
    return secrets.token_hex(16)


def _content_type_problem(path: str, value: bytes | None) -> Problem | None:
    media = "" if value is None else value.split(b";", 1)[0].strip().lower().decode("latin-1")
    if path in handlers.JSON_HANDLERS:
        if media == "application/json" or (media.startswith("application/") and media.endswith("+json")):
            return None
        expected = "application/json"
    else:
        prefix = RAW_POSTS[path] + "/"
        if media.startswith(prefix) or media == "application/octet-stream":
            return None
        expected = f"{prefix}* or application/octet-stream"
    return Problem("unsupported_media_type", f"{path} takes {expected}, not {media or 'no Content-Type'}")


def _token_matches(header: bytes | None, tokens: tuple[bytes, ...]) -> bool:
    if header is None:
        return False
    scheme, _, given = header.strip().partition(b" ")
    if scheme.lower() != b"bearer":
        return False
    given = given.strip()
    matched = False
    for token in tokens:  # every token is compared, so timing says nothing about which matched
        matched |= hmac.compare_digest(given, token)
    return matched


def _printable_path(path: str) -> str:
    shown = path if len(path) <= 200 else path[:200] + "..."
    return shown.encode("ascii", "backslashreplace").decode("ascii").replace('"', "%22").replace(" ", "%20")


class _Exchange:
    """One request's bookkeeping: its id, clock, what was sent, the body count."""

    __slots__ = ("limit", "received", "request_id", "send", "sent_bytes", "started", "status", "too_large")

    def __init__(self, send: Send, request_id: str, limit: int) -> None:
        self.send = send
        self.request_id = request_id
        self.limit = limit
        self.started = time.perf_counter()
        self.status = 0  # 0 until the response starts
        self.sent_bytes = 0
        self.received = 0
        self.too_large = False

    def elapsed_ms(self) -> float:
        return (time.perf_counter() - self.started) * 1000.0

    def _stamp(self, headers: list[tuple[bytes, bytes]]) -> list[tuple[bytes, bytes]]:
        elapsed = f"{self.elapsed_ms():.3f}".encode("ascii")
        headers.append((b"x-request-id", self.request_id.encode("ascii")))
        headers.append((b"x-processing-time-ms", elapsed))
        headers.append((b"server-timing", b"app;dur=" + elapsed))
        return headers

    async def respond(self, status: int, headers: list[tuple[bytes, bytes]], body: bytes) -> None:
        """Send a whole response (headers are completed with ours)."""
        self.status = status
        self.sent_bytes = len(body)
        headers = headers + [(b"content-length", str(len(body)).encode("ascii"))]
        await self.send({"type": "http.response.start", "status": status, "headers": self._stamp(headers)})
        await self.send({"type": "http.response.body", "body": body})

    async def problem(self, problem: Problem, *, close: bool = False) -> None:
        body = problem_body(problem.code, problem.detail, request_id=self.request_id, extra=problem.extra)
        extra = list(problem.headers.items())
        if close:
            extra.append(("Connection", "close"))
        headers = [(name, value) for name, value in problem_headers(body, extra) if name != b"content-length"]
        await self.respond(problem.status, headers, body)

    async def app_send(self, message: Message) -> None:
        """The ``send`` handed to the application."""
        if self.too_large:
            return  # the 413 sent afterwards replaces whatever the application made of the cut-off body
        if message["type"] == "http.response.start":
            self.status = message["status"]
            message = dict(message)
            message["headers"] = self._stamp(list(message.get("headers", ())))
        elif message["type"] == "http.response.body":
            self.sent_bytes += len(message.get("body", b""))
        await self.send(message)

    def counting(self, receive: Receive) -> Receive:
        """``receive`` that raises :class:`BodyTooLarge` once the body passes the limit."""

        async def limited_receive() -> Message:
            message = await receive()
            if message["type"] == "http.request":
                self.received += len(message.get("body", b""))
                if self.received > self.limit:
                    self.too_large = True
                    raise BodyTooLarge("body_too_large", f"the body passed the limit of {self.limit} bytes")
            return message

        return limited_receive


class ServiceMiddleware:
    """Wraps the application; see the module docstring."""

    def __init__(self, app: ASGIApp, state: WorkerState) -> None:
        self.app = app
        self.state = state
        self.access_log = AccessLog() if state.access_log else None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        state = self.state
        headers: dict[bytes, bytes] = {}
        for name, value in scope["headers"]:
            headers.setdefault(name, value)
        exchange = _Exchange(send, _pick_request_id(headers.get(b"x-request-id")), state.limits.max_body_bytes)
        scope[REQUEST_ID_KEY] = exchange.request_id
        path: str = scope["path"]
        method: str = scope["method"]
        try:
            rejection = self._reject_early(path, method, headers)
            if rejection is not None:
                has_body = headers.get(b"content-length", b"0") != b"0" or b"transfer-encoding" in headers
                await exchange.problem(rejection, close=has_body or rejection.code == "draining")
                return
            counted = path not in HEALTH_PATHS
            if counted:
                state.enter()
            try:
                await self._serve(scope, exchange.counting(receive), exchange, path, method)
            finally:
                if counted:
                    state.leave()
        finally:
            if self.access_log is not None:
                self.access_log.line(
                    method, _printable_path(path), exchange.status, exchange.sent_bytes, exchange.elapsed_ms(), exchange.request_id
                )

    def _reject_early(self, path: str, method: str, headers: dict[bytes, bytes]) -> Problem | None:
        state = self.state
        if state.draining and path != "/healthz":
            return Problem(
                "draining",
                "this server is shutting down; retry on another instance or after it restarts",
                headers={"Retry-After": str(RETRY_AFTER_SECONDS)},
            )
        if state.auth_required and path not in OPEN_PATHS:
            header = headers.get(b"authorization")
            if not _token_matches(header, state.tokens):
                challenge = 'Bearer realm="tavrin"' if header is None else 'Bearer realm="tavrin", error="invalid_token"'
                reason = "send 'Authorization: Bearer TOKEN'" if header is None else "the bearer token is not valid"
                return Problem("unauthorized", reason, headers={"WWW-Authenticate": challenge})
        limit = state.limits.max_body_bytes
        declared = headers.get(b"content-length")
        if declared is not None and declared.isdigit() and int(declared) > limit:
            return Problem("body_too_large", f"the body is {int(declared)} bytes; the limit is {limit}")
        if method == "POST" and (path in handlers.JSON_HANDLERS or path in RAW_POSTS):
            return _content_type_problem(path, headers.get(b"content-type"))
        return None

    async def _serve(self, scope: Scope, receive: Receive, exchange: _Exchange, path: str, method: str) -> None:
        try:
            if method == "POST" and (path in handlers.JSON_HANDLERS or path in RAW_POSTS):
                await self._dispatch(receive, exchange, path)
            else:
                await self.app(scope, receive, exchange.app_send)
        except ClientGone:
            exchange.status = exchange.status or 499  # nobody to answer; logged as nginx does
        except Problem as problem:
            if not exchange.too_large and not exchange.status:
                await exchange.problem(problem)
        except Exception as error:  # the last line of defence: no input may take a worker down
            if not exchange.too_large:
                logger.error(
                    "unexpected %s while answering %s %s (rid=%s)\n%s",
                    type(error).__name__,
                    scope["method"],
                    _printable_path(path),
                    exchange.request_id,
                    "".join(traceback.format_tb(error.__traceback__)),
                )
                if not exchange.status:
                    await exchange.problem(Problem("internal_error", "the server failed to answer this request"), close=True)
        if exchange.too_large:
            exchange.too_large = False  # let our own 413 through
            if not exchange.status:
                await exchange.problem(
                    BodyTooLarge("body_too_large", f"the body passed the limit of {exchange.limit} bytes"), close=True
                )

    async def _dispatch(self, receive: Receive, exchange: _Exchange, path: str) -> None:
        chunks: list[bytes] = []
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                raise ClientGone()
            chunks.append(message.get("body", b""))
            if not message.get("more_body", False):
                break
        body = b"".join(chunks)
        if path in RAW_POSTS:
            answer = await handlers.moderate_media(self.state, RAW_POSTS[path], body)
        else:
            model, handler = handlers.JSON_HANDLERS[path]
            answer = await handler(self.state, handlers.parse_json(model, body))
        await exchange.respond(200, list(_JSON_TYPE), answer)

"""The FastAPI application of one worker process.

:func:`create_app` builds the routes over a :class:`~tavrin.serve.state.WorkerState`;
the engine is built once, by the lifespan handler, when the worker starts.
The moderation routes are thin wrappers around :mod:`.handlers` (which the
service middleware also calls directly for the moderation POSTs); the
framework contributes the OpenAPI page, health and info routes, and its
own errors (404, 405, schema errors) turned into problem responses.
"""

from __future__ import annotations

import math
import time
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from typing import Any

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import Response
from starlette.exceptions import HTTPException as StarletteHTTPException

from .. import __version__
from ..judging.judge import Judge
from ..records.batch import RecordBatch
from . import handlers
from .banks import BankSync, add_bank_routes
from .inputs import decode_audio_within, decode_image_within
from .middleware import REQUEST_ID_KEY, ServiceMiddleware
from .options import Limits
from .problems import CODES, Problem, code_for_status, problem_body, problem_headers
from .schemas import MixedRequest, ModerationsRequest, ModerationsResponse, Results, TextRequest
from .state import WorkerState

__all__ = ["create_app", "model_summary", "warm_up"]

_ERROR_RESPONSES: dict[int | str, dict[str, Any]] = {
    status: {"description": title, "content": {"application/problem+json": {}}}
    for status, title in {
        400: "bad JSON or base64",
        401: "missing or invalid bearer token",
        413: "body, batch, text, image or audio over a limit",
        415: "wrong Content-Type",
        422: "schema error or undecodable media",
        503: "overloaded or draining (see Retry-After)",
    }.items()
}
_RAW_BODY = {"type": "string", "format": "binary"}


def _json_response(body: bytes) -> Response:
    return Response(body, media_type="application/json")


def _problem(request: Request, problem: Problem) -> Response:
    body = problem_body(problem.code, problem.detail, request_id=request.scope.get(REQUEST_ID_KEY), extra=problem.extra)
    response = Response(body, status_code=problem.status)
    response.raw_headers = problem_headers(body, problem.headers.items())
    return response


def _finite(value: float) -> float | str:
    return value if math.isfinite(value) else repr(value)


def model_summary(data: bytes | None) -> dict[str, Any] | None:
    """The header and size of the engine's model file, or None without one."""
    if data is None:
        return None
    from ..model_file import decode_model

    model = decode_model(data)
    return {
        "reserved": model.header.reserved.hex(),
        "entry_count": model.header.entry_count,
        "dimension": model.header.dimension,
        "threshold": _finite(model.header.threshold),
        "distinct_tokens": len(model.vectors),
        "duplicates": model.duplicates,
        "trailing_bytes": model.trailing_bytes,
    }


def warm_up(engine: Judge, limits: Limits) -> None:
    """Judge a tiny text, image and clip once, so the first real request
    does not pay for lazy imports and first-call set-up."""
    import io
    import wave

    from PIL import Image

    image = io.BytesIO()
    Image.new("RGB", (2, 2), (70, 110, 160)).save(image, format="PNG")
    clip = io.BytesIO()
    with wave.open(clip, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(8000)
        writer.writeframes(bytes(1600))
    out = RecordBatch()
    engine.text(out, "warm up", path=None)
    engine.image(out, decode_image_within(image.getvalue(), "<warm-up>", limits), path=None)
    engine.audio(out, decode_audio_within(clip.getvalue(), "<warm-up>", limits), path=None)


def create_app(state: WorkerState) -> ServiceMiddleware:
    """The worker's ASGI application: the routes behind the service middleware."""

    @asynccontextmanager
    async def lifespan(_: FastAPI) -> AsyncIterator[None]:
        state.model_summary = model_summary(state.spec.model_data)
        engine = Judge(state.spec)
        warm_up(engine, limits)
        if state.bank_db is not None:
            banks = state.banks = BankSync(state.spec, state.bank_db)
            banks.refresh(engine)
            state.gate.on_enter = lambda: banks.refresh(state.judge)
        state.judge = engine
        try:
            yield
        finally:
            state.gate.close()

    app = FastAPI(
        title="Tavrin moderation service",
        version=__version__,
        description="Moderation of text, images and audio by the Tavrin engine. "
        "Errors are application/problem+json with a stable `code`.",
        lifespan=lifespan,
        redoc_url=None,
    )
    _install_error_handlers(app)
    limits = state.limits

    # ------------------------------------------------------------ health

    @app.get("/healthz", tags=["health"], summary="the process is alive (no engine call)")
    async def healthz() -> dict[str, Any]:
        return {"status": "ok"}

    @app.get("/readyz", tags=["health"], summary="the engine is built and the worker is not draining",
             responses={503: _ERROR_RESPONSES[503]})
    async def readyz() -> dict[str, Any]:
        if state.draining:
            raise Problem("draining", "this worker is shutting down", headers={"Retry-After": "1"})
        if state.judge is None:
            raise Problem("not_ready", "the engine is still being built", headers={"Retry-After": "1"})
        return {"status": "ready"}

    @app.get("/v1/info", tags=["service"], summary="version, engine settings, model header and limits")
    async def info() -> dict[str, Any]:
        return {
            "version": __version__,
            "engine": state.spec.describe(),
            **({"bank_database": state.banks.describe()} if state.banks is not None else {}),
            "model": state.model_summary,
            "limits": limits.describe(),
            "auth": state.auth_required,
            "workers": state.workers,
            "worker": {
                "pid": state.pid,
                "uptime_seconds": round(time.time() - state.started_at, 3),
                "inflight": state.inflight,
                "waiting": state.gate.waiting,
            },
        }

    # ------------------------------------------------------------ moderation

    @app.post("/v1/moderate/text", tags=["moderation"], response_model=Results, responses=_ERROR_RESPONSES,
              summary="judge one text or a batch of texts")
    async def moderate_text(body: TextRequest) -> Response:
        return _json_response(await handlers.moderate_text(state, body))

    def media_route(medium: str) -> Callable[[Request], Any]:
        async def moderate_media(request: Request) -> Response:
            return _json_response(await handlers.moderate_media(state, medium, await request.body()))

        return moderate_media

    for medium, types in (("image", "image/*"), ("audio", "audio/*")):
        app.add_api_route(
            f"/v1/moderate/{medium}",
            media_route(medium),
            methods=["POST"],
            tags=["moderation"],
            response_model=Results,
            responses=_ERROR_RESPONSES,
            summary=f"judge one {medium} file sent as the raw body",
            openapi_extra={
                "requestBody": {
                    "required": True,
                    "content": {types: {"schema": _RAW_BODY}, "application/octet-stream": {"schema": _RAW_BODY}},
                }
            },
        )

    @app.post("/v1/moderate", tags=["moderation"], response_model=Results, responses=_ERROR_RESPONSES,
              summary="judge a mixed batch of texts, images and audio (base64)")
    async def moderate_mixed(body: MixedRequest) -> Response:
        return _json_response(await handlers.moderate_mixed(state, body))

    @app.post("/v1/moderations", tags=["compatibility"], response_model=ModerationsResponse,
              responses=_ERROR_RESPONSES, summary="the hosted moderation endpoint's request and response shape")
    async def moderations(body: ModerationsRequest) -> Response:
        return _json_response(await handlers.moderations(state, body))

    add_bank_routes(app, state)
    return ServiceMiddleware(app, state)


def _install_error_handlers(app: FastAPI) -> None:
    """Every error the framework raises becomes a problem response too."""

    async def on_problem(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, Problem)
        return _problem(request, exc)

    async def on_validation(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, RequestValidationError)
        return _problem(request, handlers.validation_problem(exc.errors(), prefix=()))  # locs name body/query already

    async def on_http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, StarletteHTTPException)
        code = code_for_status(exc.status_code)
        if code == "not_found":
            detail = f"no endpoint at {request.url.path}"
        elif code == "method_not_allowed":
            detail = f"{request.method} is not allowed on {request.url.path}"
        elif code == "bad_json":
            detail = "the body could not be parsed as JSON"
        else:
            detail = str(exc.detail)
        headers = {name: value for name, value in (exc.headers or {}).items() if name.lower() == "allow"}
        if CODES[code][0] != exc.status_code:
            code = "invalid_request" if exc.status_code < 500 else "internal_error"
        return _problem(request, Problem(code, detail, headers=headers))

    async def on_unexpected(request: Request, exc: Exception) -> Response:
        return _problem(request, Problem("internal_error", "the server failed to answer this request"))

    app.add_exception_handler(Problem, on_problem)
    app.add_exception_handler(RequestValidationError, on_validation)
    app.add_exception_handler(StarletteHTTPException, on_http_error)
    app.add_exception_handler(Exception, on_unexpected)

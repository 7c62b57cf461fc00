"""The moderation endpoints' work, independent of the web framework.

Each handler takes the worker's state and the parsed request (or the raw
body of a media upload), checks the limits, runs a
:class:`~tavrin.judging.Judge` through the worker's engine gate and returns
the JSON body of the answer; anything wrong is raised as a
:class:`~tavrin.serve.problems.Problem`.

They serve two callers: the FastAPI routes (which also make the OpenAPI
page) and the service middleware, which dispatches the moderation POSTs
straight to them. A short request spends most of its time in the
framework's per-request machinery otherwise, and these endpoints are the
service's hot path.
"""

from __future__ import annotations

import asyncio
import json
import uuid
from collections.abc import Callable, Mapping, Sequence
from typing import Any, TypeVar

from pydantic import BaseModel, ValidationError

from .. import __version__
from ..errors import MediaError
from ..judging.judge import Judge
from ..records.batch import RecordBatch, json_lines
from ..records.explain import explained_json_lines
from .inputs import (
    LimitExceeded,
    check_item_count,
    check_texts,
    decode_audio_within,
    decode_base64,
    decode_data_url,
    decode_image_within,
)
from .moderations import moderation_result
from .problems import Problem
from .schemas import ImageItem, ImagePart, MixedRequest, ModerationsRequest, TextItem, TextRequest
from .state import WorkerState

__all__ = [
    "TEXT_SLICE_CHARS",
    "judge_texts",
    "moderate_media",
    "moderate_mixed",
    "moderate_text",
    "moderations",
    "parse_json",
    "results_body",
    "validation_problem",
]

M = TypeVar("M", bound=BaseModel)

# Texts are judged on the event loop in slices of about this many characters
# (one to three milliseconds of work); the loop serves other connections between
# slices.
TEXT_SLICE_CHARS = 32_768


# ---------------------------------------------------------------- requests and answers


def validation_problem(errors: Sequence[Mapping[str, Any]], prefix: tuple[str, ...] = ("body",)) -> Problem:
    """A schema error (or malformed JSON) as a problem: where and what, never the offending values."""
    for error in errors:
        if error.get("type") == "json_invalid":
            reason = str(error.get("msg", "JSON decode error")).removeprefix("Invalid JSON: ")
            return Problem("bad_json", f"the body is not valid JSON: {reason}")
    shown = [
        {"loc": [*prefix, *error.get("loc", ())], "msg": error.get("msg", ""), "type": error.get("type", "")}
        for error in errors[:20]
    ]
    first = shown[0] if shown else {"loc": list(prefix), "msg": "invalid request"}
    where = ".".join(str(part) for part in first["loc"]) or "request"
    more = f" (and {len(errors) - 1} more)" if len(errors) > 1 else ""
    return Problem("invalid_request", f"{where}: {first['msg']}{more}", extra={"errors": shown})


def parse_json(model: type[M], body: bytes) -> M:
    """Parse and validate a JSON body in one pass; ``bad_json`` or ``invalid_request`` otherwise."""
    try:
        return model.model_validate_json(body)
    except ValidationError as error:
        raise validation_problem(error.errors(include_url=False, include_input=False)) from None


def results_body(batch: RecordBatch, explain: Judge | None = None) -> bytes:
    """The records of ``batch`` as ``{"results": [...], "count", "flagged", "errors"}``.

    Each result is byte for byte a ``tavrin scan --json`` line (``--explain``
    when ``explain`` gives the judge whose engine locates the matches).
    """
    if explain is not None:
        lines = explained_json_lines(batch, explain.engine, ensure_ascii=False)
    else:
        lines = json_lines(batch, ensure_ascii=False)
    items = lines[:-1].replace("\n", ", ")  # records never hold a raw line break
    body = f'{{"results": [{items}], "count": {len(batch)}, "flagged": {batch.flagged}, "errors": {batch.errors}}}'
    return body.encode("utf-8", "backslashreplace")


def _judge(state: WorkerState) -> Judge:
    if state.judge is None:  # only before the lifespan handler ran
        raise Problem("not_ready", "the engine is still being built", headers={"Retry-After": "1"})
    return state.judge


async def judge_texts(engine: Judge, texts: list[str], out: RecordBatch | None = None) -> RecordBatch:
    """Judge ``texts`` in order on the event loop, yielding to it between slices."""
    out = RecordBatch() if out is None else out
    start = 0
    while start < len(texts):
        end, size = start, 0
        while end < len(texts) and (end == start or size + len(texts[end]) <= TEXT_SLICE_CHARS):
            size += len(texts[end])
            end += 1
        chunk: list[str | None] = list(texts[start:end])
        engine.texts(out, chunk, path=None, lines=[None] * (end - start))
        start = end
        if start < len(texts):
            await asyncio.sleep(0)
    return out


# ---------------------------------------------------------------- endpoints


async def moderate_text(state: WorkerState, request: TextRequest) -> bytes:
    """``POST /v1/moderate/text``: one text or a batch, one record each, in order."""
    texts = [request.input] if isinstance(request.input, str) else request.input
    check_item_count(len(texts), state.limits)
    check_texts(texts, state.limits)
    engine = _judge(state)
    async with state.gate.slot():
        return results_body(await judge_texts(engine, texts), engine if request.explain else None)


async def moderate_media(state: WorkerState, medium: str, data: bytes) -> bytes:
    """``POST /v1/moderate/image`` and ``/audio``: one file's bytes, one record."""
    if not data:
        raise Problem("invalid_request", f"the body is empty; send the {medium} file's bytes")
    engine = _judge(state)
    decode = decode_image_within if medium == "image" else decode_audio_within

    def job() -> RecordBatch:
        out = RecordBatch()
        try:
            decoded = decode(data, f"<{medium}>", state.limits)
        except LimitExceeded as error:
            raise error.problem("body") from None
        except MediaError as error:
            raise Problem("undecodable_media", error.reason) from None
        if medium == "image":
            engine.image(out, decoded, path=None)  # type: ignore[arg-type]
        else:
            engine.audio(out, decoded, path=None)  # type: ignore[arg-type]
        return out

    async with state.gate.slot():
        return results_body(await state.gate.in_thread(job))


async def moderate_mixed(state: WorkerState, request: MixedRequest) -> bytes:
    """``POST /v1/moderate``: texts, images and audio in one batch; a bad item gets its own error."""
    items = request.inputs
    limits = state.limits
    check_item_count(len(items), limits)
    texts = [item.text for item in items if isinstance(item, TextItem)]
    check_texts(texts, limits, where="text input")
    payloads = [
        None if isinstance(item, TextItem) else decode_base64(item.data, f"inputs[{index}].data")
        for index, item in enumerate(items)
    ]
    engine = _judge(state)

    def job() -> RecordBatch:
        out = RecordBatch()
        for index, (item, data) in enumerate(zip(items, payloads)):
            if isinstance(item, TextItem):
                engine.text(out, item.text, path=None, item_id=item.id)
                continue
            medium = "image" if isinstance(item, ImageItem) else "audio"
            assert data is not None
            try:
                if medium == "image":
                    engine.image(out, decode_image_within(data, f"inputs[{index}]", limits), path=None, item_id=item.id)
                else:
                    engine.audio(out, decode_audio_within(data, f"inputs[{index}]", limits), path=None, item_id=item.id)
            except (LimitExceeded, MediaError) as error:
                out.add_error(error.reason, path=None, medium=medium, item_id=item.id)
        return out

    async with state.gate.slot():
        if len(texts) < len(items):
            return results_body(await state.gate.in_thread(job), engine if request.explain else None)
        out = RecordBatch()
        for index, item in enumerate(items):  # texts only: judged on the loop
            assert isinstance(item, TextItem)
            engine.text(out, item.text, path=None, item_id=item.id)
            if index % 64 == 63:
                await asyncio.sleep(0)
        return results_body(out, engine if request.explain else None)


async def moderations(state: WorkerState, request: ModerationsRequest) -> bytes:
    """``POST /v1/moderations``: the hosted moderation endpoint's request and response shape."""
    raw = request.input
    if isinstance(raw, str):
        inputs: list[list[tuple[str, Any]]] = [[("text", raw)]]
    elif all(isinstance(entry, str) for entry in raw):
        inputs = [[("text", entry)] for entry in raw]
    else:  # one multimodal input made of parts
        inputs = [[("image", part) if isinstance(part, ImagePart) else ("text", part.text) for part in raw]]  # type: ignore[union-attr]
    parts = [part for entry in inputs for part in entry]
    check_item_count(len(parts), state.limits)
    check_texts([value for kind, value in parts if kind == "text"], state.limits)
    unpacked: list[tuple[str, Any]] = []
    for index, (kind, value) in enumerate(parts):
        if kind == "image":
            url = value.image_url if isinstance(value.image_url, str) else value.image_url.url
            value = decode_data_url(url, f"input[{index}].image_url")
        unpacked.append((kind, value))
    engine = _judge(state)

    def job() -> list[dict[str, Any]]:
        out = RecordBatch()
        for index, (kind, value) in enumerate(unpacked):
            if kind == "text":
                engine.text(out, value, path=None)
                continue
            try:
                engine.image(out, decode_image_within(value, f"input[{index}]", state.limits), path=None)
            except LimitExceeded as error:
                raise error.problem(f"input[{index}]") from None
            except MediaError as error:
                raise Problem("undecodable_media", f"input[{index}]: {error.reason}") from None
        return list(out.rows())

    async with state.gate.slot():
        if all(kind == "text" for kind, _ in unpacked):
            found = list((await judge_texts(engine, [value for _, value in unpacked])).rows())
        else:
            found = await state.gate.in_thread(job)
    rows = iter(found)
    known = bool(engine.engine.get_hash_bank_names())
    results = [moderation_result([(kind, next(rows)) for kind, _ in entry], known=known) for entry in inputs]
    answer = {"id": f"modr-{uuid.uuid4().hex}", "model": f"tavrin-{__version__}", "results": results}
    return json.dumps(answer, ensure_ascii=False, allow_nan=False).encode("utf-8")


# (path -> request model, handler) of the JSON endpoints, for the middleware's direct dispatch.
JSON_HANDLERS: dict[str, tuple[type[BaseModel], Callable[[WorkerState, Any], Any]]] = {
    "/v1/moderate/text": (TextRequest, moderate_text),
    "/v1/moderate": (MixedRequest, moderate_mixed),
    "/v1/moderations": (ModerationsRequest, moderations),
}

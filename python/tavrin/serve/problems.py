"""Error responses as RFC 9457 problem details.

Every error the service returns is ``application/problem+json`` with
``type``, ``title``, ``status``, ``detail`` and a stable machine-readable
``code`` (plus the ``request_id``). Clients branch on ``code``; ``detail``
is for people and may change.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from typing import Any

__all__ = ["CODES", "PROBLEM_TYPE", "Problem", "problem_body", "problem_headers"]

PROBLEM_TYPE = "urn:tavrin:problem:"
CONTENT_TYPE = b"application/problem+json"

# code -> (status, title)
CODES: dict[str, tuple[int, str]] = {
    "bad_json": (400, "Malformed JSON body"),
    "bad_base64": (400, "Malformed base64 data"),
    "unauthorized": (401, "Missing or invalid bearer token"),
    "bank_management_off": (403, "Bank management needs API keys"),
    "not_found": (404, "No such endpoint"),
    "unknown_bank": (404, "No such bank"),
    "unknown_entry": (404, "No such bank entry"),
    "method_not_allowed": (405, "Method not allowed on this endpoint"),
    "duplicate_entry": (409, "Hash already in the bank"),
    "body_too_large": (413, "Request body too large"),
    "too_many_items": (413, "Too many items in one request"),
    "text_too_long": (413, "Text too long"),
    "image_too_large": (413, "Image too large"),
    "audio_too_long": (413, "Audio clip too long"),
    "unsupported_media_type": (415, "Unsupported media type"),
    "invalid_request": (422, "Invalid request"),
    "undecodable_media": (422, "Media could not be decoded"),
    "unsupported_url": (422, "Only data: URLs are accepted"),
    "internal_error": (500, "Internal server error"),
    "bank_database_error": (500, "Bank database unusable"),
    "overloaded": (503, "Worker overloaded"),
    "draining": (503, "Server is shutting down"),
    "not_ready": (503, "Worker not ready"),
}

# Statuses that a generic HTTP error (not raised by this service's code) maps onto.
_STATUS_CODES = {400: "bad_json", 401: "unauthorized", 404: "not_found", 405: "method_not_allowed", 413: "body_too_large"}


class Problem(Exception):
    """An error to answer with a problem response; raise it from any handler.

    ``extra`` adds members to the problem object (e.g. ``errors``);
    ``headers`` adds response headers (e.g. ``Retry-After``).
    """

    def __init__(
        self,
        code: str,
        detail: str,
        *,
        headers: dict[str, str] | None = None,
        extra: dict[str, Any] | None = None,
    ) -> None:
        if code not in CODES:
            raise ValueError(f"unknown problem code {code!r}")
        super().__init__(detail)
        self.code = code
        self.status = CODES[code][0]
        self.detail = detail
        self.headers = dict(headers or {})
        self.extra = dict(extra or {})


def code_for_status(status: int) -> str:
    """The problem code for a bare HTTP status raised by the framework."""
    if status in _STATUS_CODES:
        return _STATUS_CODES[status]
    if status == 503:
        return "overloaded"
    return "invalid_request" if 400 <= status < 500 else "internal_error"


def problem_body(code: str, detail: str, *, request_id: str | None = None, extra: dict[str, Any] | None = None) -> bytes:
    """The JSON bytes of a problem object."""
    status, title = CODES[code]
    body: dict[str, Any] = {
        "type": PROBLEM_TYPE + code,
        "title": title,
        "status": status,
        "detail": detail,
        "code": code,
    }
    if request_id is not None:
        body["request_id"] = request_id
    if extra:
        body.update({key: value for key, value in extra.items() if key not in body})
    return json.dumps(body, ensure_ascii=False, allow_nan=False).encode("utf-8")


def problem_headers(body: bytes, extra: Iterable[tuple[str, str]] = ()) -> list[tuple[bytes, bytes]]:
    """Raw ASGI headers of a problem response with ``body``."""
    headers = [(b"content-type", CONTENT_TYPE), (b"content-length", str(len(body)).encode("ascii"))]
    headers.extend((name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in extra)
    return headers

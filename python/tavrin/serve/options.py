"""Command-line options of ``tavrin serve`` and the limits they set.

Parsing happens before anything heavy is imported, so ``tavrin serve
--help`` and option errors stay fast and work without the ``serve`` extra.
"""

from __future__ import annotations

import argparse
from dataclasses import asdict, dataclass
from typing import Any

from ..bank_store import DEFAULT_BANK_DB
from ..cli.arguments import add_engine_options, integer, positive_number, usable_cores

__all__ = ["DEFAULT_PORT", "Limits", "ServeOptions", "build_parser", "options_from_args"]

DEFAULT_PORT = 8080
MIB = 1024 * 1024


@dataclass(frozen=True)
class Limits:
    """Caps on what one request may ask of a worker.

    ``max_body_bytes`` is counted while the body arrives (never trusted from
    ``Content-Length`` alone); ``max_batch_items`` caps the items of one
    request; ``max_text_chars`` the code points of one text;
    ``max_image_pixels`` width times height of one image (checked from the
    header, before the pixels are decoded); ``max_audio_seconds`` the length
    of one clip; ``queue_limit`` how many requests may wait for a worker's
    engine while it is busy before new ones are turned away with 503.
    """

    max_body_bytes: int = 32 * MIB
    max_batch_items: int = 1000
    max_text_chars: int = 100_000
    max_image_pixels: int = 40_000_000
    max_audio_seconds: float = 600.0
    queue_limit: int = 32

    def describe(self) -> dict[str, Any]:
        """The limits as plain JSON values."""
        return asdict(self)


@dataclass(frozen=True)
class ServeOptions:
    """Everything ``tavrin serve`` was told, apart from the engine settings."""

    host: str = "127.0.0.1"
    port: int = DEFAULT_PORT
    workers: int = 1
    limits: Limits = Limits()
    api_key_file: str | None = None
    bank_db: str = DEFAULT_BANK_DB
    drain_timeout: float = 30.0
    access_log: bool = True
    log_level: str = "info"


def build_parser(prog: str = "tavrin serve") -> argparse.ArgumentParser:
    """The argument parser of ``tavrin serve``."""
    defaults = Limits()
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Serve the moderation engine over HTTP (FastAPI on uvicorn, one engine per worker process).",
        epilog="Signals: SIGTERM or SIGINT drains and exits 0; SIGHUP re-reads the keyword, model, bank and API key "
        "files and restarts the workers one at a time.",
    )
    net = parser.add_argument_group("network")
    net.add_argument("--host", default="127.0.0.1", help="address to bind (default: 127.0.0.1, loopback only)")
    net.add_argument("--port", type=integer(0, 65535), default=DEFAULT_PORT, help=f"TCP port (default: {DEFAULT_PORT}; 0 picks a free one)")
    net.add_argument(
        "--workers", type=integer(1), default=None, metavar="N", help="worker processes (default: the number of usable CPUs)"
    )
    net.add_argument("--api-key-file", metavar="FILE", help="require 'Authorization: Bearer TOKEN', one token per line")
    net.add_argument(
        "--bank-db", default=DEFAULT_BANK_DB, metavar="FILE",
        help="SQLite database of the banks of known content that the /v1/banks endpoints change (they need "
        f"--api-key-file); created by the first change, read by every worker (default: ./{DEFAULT_BANK_DB})",
    )

    engine = parser.add_argument_group("engine")
    add_engine_options(engine)

    limits = parser.add_argument_group("limits")
    limits.add_argument("--max-body-bytes", type=integer(1), default=defaults.max_body_bytes, metavar="N",
                        help=f"largest request body (default: {defaults.max_body_bytes})")
    limits.add_argument("--max-batch-items", type=integer(1), default=defaults.max_batch_items, metavar="N",
                        help=f"most items in one request (default: {defaults.max_batch_items})")
    limits.add_argument("--max-text-chars", type=integer(1), default=defaults.max_text_chars, metavar="N",
                        help=f"longest text, in characters (default: {defaults.max_text_chars})")
    limits.add_argument("--max-image-pixels", type=integer(1), default=defaults.max_image_pixels, metavar="N",
                        help=f"largest image, width x height (default: {defaults.max_image_pixels})")
    limits.add_argument("--max-audio-seconds", type=positive_number, default=defaults.max_audio_seconds, metavar="S",
                        help=f"longest audio clip (default: {defaults.max_audio_seconds:g})")
    limits.add_argument("--queue-limit", type=integer(1), default=defaults.queue_limit, metavar="N",
                        help=f"requests that may wait for a busy worker before 503 (default: {defaults.queue_limit})")

    ops = parser.add_argument_group("operations")
    ops.add_argument("--drain-timeout", type=positive_number, default=30.0, metavar="S",
                     help="longest wait for requests in flight when stopping or replacing a worker (default: 30)")
    ops.add_argument("--log-level", choices=("debug", "info", "warning", "error"), default="info",
                     help="log level (default: info)")
    ops.add_argument("--no-access-log", dest="access_log", action="store_false", help="no line per request")
    return parser


def options_from_args(args: argparse.Namespace) -> ServeOptions:
    """The service options of parsed arguments (engine options are read separately)."""
    limits = Limits(
        max_body_bytes=args.max_body_bytes,
        max_batch_items=args.max_batch_items,
        max_text_chars=args.max_text_chars,
        max_image_pixels=args.max_image_pixels,
        max_audio_seconds=args.max_audio_seconds,
        queue_limit=args.queue_limit,
    )
    return ServeOptions(
        host=args.host,
        port=args.port,
        workers=args.workers if args.workers is not None else usable_cores(),
        limits=limits,
        api_key_file=args.api_key_file,
        bank_db=args.bank_db,
        drain_timeout=args.drain_timeout,
        access_log=args.access_log,
        log_level=args.log_level,
    )

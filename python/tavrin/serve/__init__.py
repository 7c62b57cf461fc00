"""``tavrin serve``: the engine as an HTTP moderation service.

:func:`main` parses the ``serve`` options, reads and checks the engine
settings (exit 2 with ``tavrin: error: ...`` when a keyword, model or API
key file cannot be used), binds the socket and runs the supervisor until it
is stopped. The web stack (FastAPI, uvicorn: the ``serve`` extra) is only
imported here, never by ``import tavrin``.

Modules: :mod:`.options` (command line and limits), :mod:`.supervisor`
(the parent process), :mod:`.worker` (one uvicorn worker), :mod:`.app`
(routes), :mod:`.middleware` (ids, timing, auth, body limits, access log),
:mod:`.gate` (the bounded engine queue), :mod:`.inputs` (input checks and
decoding), :mod:`.moderations` (the hosted-moderation response shape),
:mod:`.problems` (RFC 9457 errors), :mod:`.schemas` (request and response
models).
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from .options import Limits, ServeOptions, build_parser, options_from_args

__all__ = ["Limits", "ServeOptions", "build_parser", "main"]


def main(argv: Sequence[str] | None = None, *, prog: str = "tavrin serve") -> int:
    """Run ``tavrin serve`` with ``argv`` (the arguments after ``serve``); returns the exit status."""
    parser = build_parser(prog)
    args = parser.parse_args(None if argv is None else list(argv))
    options = options_from_args(args)
    try:
        import fastapi  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError as error:
        print(f"tavrin: error: the HTTP service needs the 'serve' extra ({error.name} is missing): "
              "pip install 'tavrin[serve]'", file=sys.stderr)
        return 2

    from ..cli.arguments import engine_settings
    from ..settings import EngineSpec, SettingsError
    from .logs import configure_logging
    from .supervisor import Supervisor, check_bank_db, read_api_keys

    try:
        spec = EngineSpec.create(**engine_settings(args))
        spec.build()  # fail here, not in every worker
        tokens = read_api_keys(options.api_key_file) if options.api_key_file else []
        check_bank_db(options.bank_db)
    except SettingsError as error:
        print(f"tavrin: error: {error}", file=sys.stderr)
        return 2
    configure_logging(options.log_level, access_log=options.access_log)
    return Supervisor(spec, options, tokens).run()

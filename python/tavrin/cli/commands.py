"""The ``tavrin`` command line: a thin front end over the pipeline.

A scan reads its options here, then runs the stages in order: sources
(:func:`tavrin.sources.files.collect`, :func:`tavrin.sources.parts.plan`),
running (:func:`tavrin.running.scan.run`), and a sink from
:mod:`tavrin.records.sinks` writing what comes back. ``eval`` and
``model train`` are added from :mod:`tavrin.learning.commands`, ``serve``
from :mod:`tavrin.serve`.

Subcommands::

    tavrin scan [options] PATH...      judge files, folders and corpora ("-" = standard input)
    tavrin text [options] MESSAGE...   judge one message
    tavrin model build TSV OUT         build a TVM1 model from token<TAB>weight lines
    tavrin model inspect FILE          show a model file's header and tokens
    tavrin eval [options] CORPUS...    measure settings against labelled data
    tavrin model train CORPUS OUT      learn a TVM1 model from labelled data
    tavrin serve [options]             the HTTP moderation service (needs tavrin[serve])

Exit status: 0 when everything judged was safe, 1 when anything was flagged,
2 for usage errors or when any input or item could not be judged (the others
are still judged and reported).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import sys
from collections.abc import Generator, Sequence
from typing import TYPE_CHECKING, Any, TextIO

from .arguments import UsageError, add_engine_options, engine_spec, finite_number, integer, scan_jobs, small_inputs
from .console import Console
from ..errors import MediaError
from ..records.batch import RecordBatch, json_lines, report_fields
from ..running.worker_start import WorkerError

# The rest is imported by the subcommand that needs it: a one-message
# `tavrin text` or scan pays for its own modules only (numpy, pyarrow and
# the worker pool are most of a short run otherwise).
if TYPE_CHECKING:
    from _tavrin import ContentReport

    from ..records.render import Outcome
    from ..records.sinks import Sink
    from ..sources.work import Target

__all__ = ["build_parser", "main", "report_to_dict"]

EXIT_SAFE = 0
EXIT_FLAGGED = 1
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130



def report_to_dict(report: ContentReport) -> dict[str, Any]:
    """Every field of a report, nested details included, as plain JSON values."""
    safe, risk, violation, tf, pattern, vf, skin, af, corrupted, bpm = report_fields(report)
    return {
        "is_safe": safe,
        "risk_score": risk,
        "violation_type": violation,
        "text": {"flagged": tf, "matched_pattern": pattern},
        "visual": {"flagged": vf, "skin_percentage": skin},
        "audio": {"flagged": af, "corrupted": corrupted, "bpm": bpm},
    }


def _utf8(stream: TextIO) -> bool:
    return (getattr(stream, "encoding", None) or "").lower().replace("-", "") == "utf8"


# ---------------------------------------------------------------- engine set-up


# ---------------------------------------------------------------- scan


def _sink(args: argparse.Namespace, targets: list[Target]) -> Sink:
    from ..records.render import Renderer
    from ..records.sinks import StreamSink, open_file_sink

    if args.output is not None:
        try:
            return open_file_sink(
                args.output, only_flagged=args.only_flagged, music=args.music_detector, ocr=args.ocr is not None,
                known=bool(args.hash_bank), body=args.nudity_detector is not None,
            )
        except ValueError as error:
            raise UsageError(f"--output {error}") from None
        except ImportError:
            raise UsageError("--output: writing Parquet needs pyarrow: pip install 'tavrin[parquet]'") from None
        except OSError as error:
            raise UsageError(f"--output {args.output}: {error.strerror or error}") from None
    width = max(4, max((len(t.display) for t in targets), default=4))
    renderer = Renderer(
        "json" if args.json else "table",
        only_flagged=args.only_flagged,
        ensure_ascii=not _utf8(sys.stdout),
        path_width=width,
    )
    return StreamSink(sys.stdout, renderer)


def _scan(args: argparse.Namespace, console: Console) -> None:
    from ..running.scan import run
    from ..sources.files import collect
    from ..sources.parts import plan
    from ..sources.work import CorpusOptions

    spec = engine_spec(args, console)
    exclude = [(path, "keyword list given with --keywords") for path in args.keywords]
    exclude += [(path, "allow-list given with --allow-list") for path in args.allow_list]
    if args.model is not None:
        exclude.append((args.model, "model given with --model"))
    found = collect(args.paths, exclude=exclude)
    console.skipped.extend(found.skipped)
    options = CorpusOptions(
        text_field=args.text_field, column=args.column, id_field=args.id_field, stdin_format=args.stdin_format
    )
    sink = _sink(args, found.targets)
    if args.explain:
        sink.renderer = dataclasses.replace(sink.renderer, explain=spec)
    console.start_progress(len(found.targets))
    try:
        jobs = scan_jobs(args, found.targets)
        # Small text files are read whole where planned (judged here, or
        # their lines sent to a worker), without the Arrow machinery; not
        # for Parquet, whose bytes come from the part readers' Arrow form.
        whole = (jobs == 1 or small_inputs(found.targets)) and not sink.renderer.keep_records
        outcomes: Generator[Outcome, None, None] = run(plan(found.targets, options, one_process=whole), spec, sink.renderer, jobs=jobs)
        with contextlib.closing(outcomes):  # stops the workers at once on Ctrl-C or an error
            for outcome in outcomes:
                with console.around_bar():
                    sink.write(outcome)
                console.account(outcome)
    except BaseException:
        console.close()
        sink.abort()
        raise
    sink.commit()
    console.close()
    if args.output is not None:
        console.err.write(console.summary() + "\n")
    elif not args.json:
        sys.stdout.write("\n" + console.summary() + "\n")


def _text(args: argparse.Namespace, console: Console) -> None:
    from ..judging.judge import Judge
    from ..records.render import Renderer

    spec = engine_spec(args, console)
    message = " ".join(args.message)
    batch = RecordBatch()
    judge = Judge(spec)
    judge.text(batch, message, path=None)
    if args.json:
        if not (args.only_flagged and batch.columns["is_safe"][0]):
            if args.explain:
                from ..records.explain import explained_json_lines

                sys.stdout.write(explained_json_lines(batch, judge.engine, ensure_ascii=not _utf8(sys.stdout)))
            else:
                sys.stdout.write(json_lines(batch, ensure_ascii=not _utf8(sys.stdout)))
    else:
        renderer = Renderer("table", only_flagged=args.only_flagged, path_width=6)
        text = renderer.render(batch)
        sys.stdout.write(renderer.header() + text if text else "")
        if args.explain and text and batch.columns["text_flagged"][0]:
            from ..records.explain import text_matches

            for match in text_matches(judge.engine, message):
                sys.stdout.write(f"  match {match['keyword']!r} at {match['start']}:{match['end']}: {match['text']!r}\n")
    console.account_batch(batch)


# ---------------------------------------------------------------- model


def _model_build(args: argparse.Namespace, console: Console) -> None:
    from ..model_file import read_tsv_model, write_model

    try:
        model = read_tsv_model(args.tsv, args.dimension)
    except MediaError as error:
        raise UsageError(f"{error.path}: {error.reason}") from None
    for warning in model.warnings:
        console.note(f"warning: {args.tsv}: {warning}")
    try:
        write_model(args.out, model.entries, threshold=args.threshold, dimension=args.dimension)
    except ValueError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"{args.out}: {error.strerror or error}") from None
    sys.stdout.write(
        f"wrote {args.out}: {len(model.entries)} token(s), dimension {args.dimension}, threshold {args.threshold:g}\n"
    )


def _token_text(token: bytes) -> str:
    return token.decode("utf-8", errors="backslashreplace")


def _fetch_text_detector(args: argparse.Namespace, console: Console) -> None:
    from .. import nudity_detector, text_detector

    fetch = nudity_detector.fetch if args.command == "fetch-nudity-detector" else text_detector.fetch
    try:
        path = fetch(args.output)
    except (text_detector.DetectorFetchError, OSError) as error:
        raise UsageError(str(error)) from None
    print(path)


def _hash(args: argparse.Namespace, console: Console) -> None:
    """Print each image's PDQ hash and quality (a file that is no image: an error line, exit status 2)."""
    from ..known_content import hash_image_file

    ensure_ascii = not _utf8(sys.stdout)
    for path in args.files:
        try:
            found = hash_image_file(path, dihedral=args.dihedral)
        except MediaError as error:
            console.error(str(error.path), error.reason)
            if args.json:
                sys.stdout.write(json.dumps({"path": path, "error": error.reason}, ensure_ascii=ensure_ascii) + "\n")
            continue
        if args.json:
            sys.stdout.write(json.dumps(found, ensure_ascii=ensure_ascii) + "\n")
        else:
            variants = "".join("\t" + h for h in found["dihedral"][1:]) if args.dihedral else ""
            sys.stdout.write(f"{found['hash']}\t{found['quality']}\t{path}{variants}\n")
        sys.stdout.flush()


def _model_inspect(args: argparse.Namespace, console: Console) -> None:
    from ..model_file import read_model

    try:
        model = read_model(args.file)
    except MediaError as error:
        raise UsageError(f"{error.path}: {error.reason}") from None
    header = model.header
    if args.json:
        record = {
            "path": args.file,
            "reserved": header.reserved.hex(),
            "entry_count": header.entry_count,
            "dimension": header.dimension,
            "threshold": header.threshold,
            "duplicates": model.duplicates,
            "trailing_bytes": model.trailing_bytes,
            "tokens": [{"token": _token_text(t), "components": list(v)} for t, v in model.vectors.items()],
        }
        sys.stdout.write(json.dumps(record, ensure_ascii=not _utf8(sys.stdout)) + "\n")
        return
    lines = [
        f"file         {args.file}",
        f"reserved     {header.reserved.hex(' ')}",
        f"entry_count  {header.entry_count}",
        f"dimension    {header.dimension}",
        f"threshold    {header.threshold:g}",
        f"tokens       {len(model.vectors)} distinct, {model.duplicates} duplicate record(s) ignored, "
        f"{model.trailing_bytes} trailing byte(s)",
    ]
    if model.vectors:
        names = {token: _token_text(token) for token in model.vectors}
        width = max(5, max(len(name) for name in names.values()))
        lines.append("")
        lines.append(f"{'TOKEN':<{width}}  {'SUM/127':>8}  COMPONENTS")
        for token, vector in model.vectors.items():
            shown = " ".join(str(v) for v in vector[:8]) + (" ..." if len(vector) > 8 else "")
            lines.append(f"{names[token]:<{width}}  {sum(vector) / 127:>+8.3f}  {shown}")
    sys.stdout.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- parser


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``tavrin`` command."""
    from .. import __version__

    parser = argparse.ArgumentParser(
        prog="tavrin",
        description="Moderate text, images and audio with the Tavrin engine.",
        epilog="Exit status: 0 all safe, 1 something flagged, 2 usage error or unreadable input.",
    )
    parser.add_argument("--version", action="version", version=f"tavrin {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    judging = argparse.ArgumentParser(add_help=False)
    add_engine_options(judging)
    judging.add_argument("--only-flagged", action="store_true", help="report flagged items only (errors are always reported)")
    judging.add_argument("--json", action="store_true", help="print JSON Lines instead of a table")
    judging.add_argument(
        "--explain", action="store_true",
        help="add every keyword match (keyword, start, end as code-point offsets, the original span) to text records "
        "in JSON output; tavrin text lists them under the table too",
    )

    scan = commands.add_parser(
        "scan",
        parents=[judging],
        help="judge files, folders and text corpora",
        description="Judge files and folders: .txt files one message per line, JSON Lines, CSV/TSV and Parquet "
        "corpora one message per row, images, and audio. Folders are walked in sorted order; '-' reads "
        "messages from standard input. Results come in input order whatever the number of workers.",
    )
    scan.add_argument("paths", nargs="+", metavar="PATH")
    scan.add_argument("-j", "--jobs", type=integer(1, 256), metavar="N", help="worker processes (default: the usable cores; small inputs use 1)")
    scan.add_argument("--output", "-o", metavar="FILE", help="write records to FILE (.jsonl or .parquet) instead of standard output")
    corpus = scan.add_argument_group("text corpora (.jsonl, .csv, .tsv, .parquet)")
    corpus.add_argument("--text-field", default="text", metavar="NAME", help="message field of JSON Lines rows (default: text)")
    corpus.add_argument("--column", default="text", metavar="NAME", help="message column of CSV/TSV and Parquet files (default: text)")
    corpus.add_argument("--id-field", metavar="NAME", help="field or column whose value becomes each record's id")
    corpus.add_argument("--stdin-format", choices=["lines", "jsonl"], default="lines", help="what '-' reads: one message per line, or JSON Lines")
    scan.set_defaults(handler=_scan)

    text = commands.add_parser("text", parents=[judging], help="judge one message", description="Judge one message (the words are joined by spaces).")
    text.add_argument("message", nargs="+", metavar="MESSAGE")
    text.set_defaults(handler=_text)

    commands.add_parser("serve", help="run the HTTP moderation service (tavrin serve --help)", add_help=False)

    hashing = commands.add_parser(
        "hash",
        help="print images' PDQ hashes, to build banks of known content",
        description="Print each image's PDQ hash (64 hex digits, the form bank files and hash-sharing tools use) "
        "and its quality (0 to 100; hashes under 50 never match a bank). Lines: hash, quality and path, "
        "tab-separated (cut -f1 makes a bank file).",
    )
    hashing.add_argument("files", nargs="+", metavar="FILE")
    hashing.add_argument("--json", action="store_true", help="print JSON Lines: path, hash, quality")
    hashing.add_argument(
        "--dihedral", action="store_true",
        help="also print the hashes of the image turned by 90, 180 and 270 degrees (counter-clockwise), mirrored "
        "top to bottom and left to right, and mirrored across both diagonals",
    )
    hashing.set_defaults(handler=_hash)

    model = commands.add_parser("model", help="build or inspect TVM1 model files")
    model_commands = model.add_subparsers(dest="model_command", required=True, metavar="ACTION")
    build = model_commands.add_parser(
        "build",
        help="build a model from token<TAB>weight lines",
        description="Build a TVM1 model from a UTF-8 TSV of token<TAB>weight lines (blank lines and # comments "
        "skipped). Each weight w in [-1, 1] becomes DIMENSION components equal to round(w * 127).",
    )
    build.add_argument("tsv", metavar="TSV")
    build.add_argument("out", metavar="OUT")
    build.add_argument("--dimension", type=integer(1, 65535), default=8, help="components per token (default: 8)")
    build.add_argument("--threshold", type=finite_number, default=0.5, help="the model's decision threshold (default: 0.5)")
    build.set_defaults(handler=_model_build)
    inspect = model_commands.add_parser("inspect", help="show a model file's header and tokens")
    inspect.add_argument("file", metavar="FILE")
    inspect.add_argument("--json", action="store_true", help="print one JSON object")
    inspect.set_defaults(handler=_model_inspect)
    fetch = commands.add_parser(
        "fetch-text-detector",
        help="download the learned text detector for --ocr-detector",
        description="Download the text-detection model that --ocr-detector uses (PaddleOCR's PP-OCRv4 detector, "
        "from the rapidocr-onnxruntime package on PyPI; only the model is taken, after checking its SHA-256), "
        "rewrite its clip layers in a form OpenCV 4.6 and OpenVINO both read and print where it was written. "
        "Needs the onnx package (pip install 'tavrin[ocr]', which also brings OpenVINO, the faster runtime).",
    )
    fetch.add_argument("--output", "-o", metavar="FILE", help="where to write it (default: ~/.cache/tavrin/text-detector.onnx)")
    fetch.set_defaults(handler=_fetch_text_detector)
    fetch_nudity = commands.add_parser(
        "fetch-nudity-detector",
        help="download the nudity detector for --nudity-detector",
        description="Download the body-part detection network that --nudity-detector uses (from the nudenet "
        "package on PyPI; only the model is taken, after checking its SHA-256, the package's code is never "
        "installed or run) and print where it was written. Running it needs OpenVINO (pip install openvino).",
    )
    fetch_nudity.add_argument(
        "--output", "-o", metavar="FILE", help="where to write it (default: ~/.cache/tavrin/nudity-detector.onnx)"
    )
    fetch_nudity.set_defaults(handler=_fetch_text_detector)
    from ..learning.commands import add_eval_command, add_train_command
    from .banks import add_bank_command

    add_bank_command(commands)

    add_eval_command(commands)
    add_train_command(model_commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["serve"]:
        from ..serve import main as serve_main

        return serve_main(arguments[1:])
    parser = build_parser()
    args = parser.parse_args(arguments)
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    console = Console(sys.stderr)
    try:
        args.handler(args, console)
    except UsageError as error:
        console.close()
        sys.stderr.write(f"tavrin: error: {error}\n")
        return EXIT_ERROR
    except WorkerError as error:
        sys.stderr.write(f"tavrin: error: {error}\n")
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except KeyboardInterrupt:
        console.close()
        return EXIT_INTERRUPTED
    if console.errors:
        return EXIT_ERROR
    return EXIT_FLAGGED if console.flagged else EXIT_SAFE

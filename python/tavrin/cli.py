"""The ``tavrin`` command line.

Subcommands::

    tavrin scan [options] PATH...      judge files and folders ("-" = lines from stdin)
    tavrin text [options] MESSAGE...   judge one message
    tavrin model build TSV OUT         build a TVM1 model from token<TAB>weight lines
    tavrin model inspect FILE          show a model file's header and tokens

Exit status: 0 when everything judged was safe, 1 when anything was flagged,
2 for usage errors or when any input could not be read (the other inputs are
still judged and reported).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any, TextIO

from _tavrin import MODERATE, STRICT, ContentReport, TavrinEngine

from . import arabizi
from .errors import MediaError
from .media import _decode_utf8, _os_reason, _split_lines, load_audio, load_image, read_keywords, sniff_medium
from .model_file import ModelFile, read_model, read_tsv_model, write_model

__all__ = ["main", "report_to_dict", "Progress"]

EXIT_SAFE = 0
EXIT_FLAGGED = 1
EXIT_ERROR = 2

PRESETS = {"strict": STRICT, "moderate": MODERATE}
STDIN_NAME = "<stdin>"


class UsageError(Exception):
    """A problem with the command line or its option files: exit status 2."""


def report_to_dict(report: ContentReport) -> dict[str, Any]:
    """Every field of a report, nested details included, as plain JSON values."""
    return {
        "is_safe": report.is_safe,
        "risk_score": report.risk_score,
        "violation_type": report.violation_type,
        "text": {"flagged": report.text.flagged, "matched_pattern": report.text.matched_pattern},
        "visual": {"flagged": report.visual.flagged, "skin_percentage": report.visual.skin_percentage},
        "audio": {"flagged": report.audio.flagged, "corrupted": report.audio.corrupted, "bpm": report.audio.bpm},
    }


# ---------------------------------------------------------------- progress


class Progress:
    """A one-line progress bar on a terminal, redrawn with carriage returns.

    It stays invisible unless ``stream`` is a terminal, there is more than one
    file, and the run has lasted longer than ``delay`` seconds, so short runs
    and redirected output never see it.
    """

    def __init__(
        self,
        total: int,
        stream: TextIO,
        *,
        delay: float = 0.5,
        interval: float = 0.1,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.total = total
        self.stream = stream
        self.enabled = total > 1 and stream.isatty()
        self.delay = delay
        self.interval = interval
        self.clock = clock
        self.started = clock()
        self.last_draw = -math.inf
        self.shown = 0  # width of the line on screen, 0 when nothing is drawn
        self.done = 0
        self.label = ""

    def update(self, done: int, label: str = "") -> None:
        """Record that ``done`` files are finished; redraw when due."""
        self.done, self.label = done, label
        if not self.enabled:
            return
        now = self.clock()
        if now - self.started < self.delay or now - self.last_draw < self.interval:
            return
        self.last_draw = now
        self._draw()

    def _draw(self) -> None:
        width = max(20, shutil.get_terminal_size((80, 24)).columns - 1)
        filled = self.done * 20 // self.total if self.total else 20
        line = f"[{'#' * filled}{'.' * (20 - filled)}] {self.done}/{self.total} {self.label}"
        line = line[:width]
        self.stream.write("\r" + line + " " * max(0, self.shown - len(line)))
        self.stream.flush()
        self.shown = len(line)

    def clear(self) -> None:
        """Erase the bar, e.g. before other output goes to the terminal."""
        if self.shown:
            self.stream.write("\r" + " " * self.shown + "\r")
            self.stream.flush()
            self.shown = 0

    def redraw(self) -> None:
        """Draw the bar again after :meth:`clear`, if it was due to be seen."""
        if self.enabled and self.last_draw > -math.inf:
            self._draw()


# ---------------------------------------------------------------- output


@dataclass
class Row:
    path: str | None
    line: int | None
    medium: str
    report: ContentReport
    detail: str


def _excerpt(text: str, limit: int = 48) -> str:
    flat = " ".join(text.split())
    return flat if len(flat) <= limit else flat[: limit - 1] + "\u2026"


class Output:
    """Writes result rows as an aligned table or as JSON Lines, and errors
    and notes to standard error without breaking the progress bar."""

    def __init__(self, json_lines: bool, only_flagged: bool, path_width: int, out: TextIO, err: TextIO) -> None:
        self.json_lines = json_lines
        self.only_flagged = only_flagged
        self.path_width = max(4, min(path_width, 60))
        self.out = out
        self.err = err
        self.progress: Progress | None = None
        self.header_done = False
        self.counts = {"text": 0, "image": 0, "audio": 0}
        self.flagged = 0
        self.errors = 0
        self.utf8_out = (getattr(out, "encoding", None) or "").lower().replace("-", "") == "utf8"

    def _write(self, stream: TextIO, text: str) -> None:
        if self.progress is not None:
            self.progress.clear()
        stream.write(text)
        stream.flush()
        if self.progress is not None:
            self.progress.redraw()

    def error(self, where: str, reason: str) -> None:
        self.errors += 1
        self._write(self.err, f"tavrin: error: {where}: {reason}\n")

    def note(self, text: str) -> None:
        self._write(self.err, f"tavrin: {text}\n")

    def row(self, row: Row) -> None:
        self.counts[row.medium] += 1
        if not row.report.is_safe:
            self.flagged += 1
        elif self.only_flagged:
            return
        if self.json_lines:
            record: dict[str, Any] = {"path": row.path, "line": row.line, "medium": row.medium}
            record.update(report_to_dict(row.report))
            self._write(self.out, json.dumps(record, ensure_ascii=not self.utf8_out) + "\n")
            return
        text = ""
        if not self.header_done:
            self.header_done = True
            text = self._format("PATH", "LINE", "MEDIUM", "VERDICT", "RISK", "VIOLATION", "DETAILS")
        report = row.report
        text += self._format(
            row.path if row.path is not None else "-",
            "" if row.line is None else str(row.line),
            row.medium,
            "safe" if report.is_safe else "FLAGGED",
            f"{report.risk_score:.3f}",
            report.violation_type,
            row.detail,
        )
        self._write(self.out, text)

    def _format(self, path: str, line: str, medium: str, verdict: str, risk: str, violation: str, detail: str) -> str:
        return (
            f"{path:<{self.path_width}}  {line:>5}  {medium:<6}  {verdict:<7}  {risk:>5}  {violation:<18}  {detail}"
        ).rstrip() + "\n"

    def summary(self, files: int, skipped: int) -> None:
        if self.json_lines:
            return
        judged = sum(self.counts.values())
        parts = [f"{self.counts['text']} text line(s)", f"{self.counts['image']} image(s)", f"{self.counts['audio']} audio clip(s)"]
        text = f"\n{judged} item(s) judged in {files} file(s): {', '.join(parts)}; {self.flagged} flagged"
        if skipped:
            text += f"; {skipped} file(s) skipped"
        if self.errors:
            text += f"; {self.errors} unreadable"
        self._write(self.out, text + "\n")


def _text_detail(message: str, report: ContentReport) -> str:
    quoted = f'"{_excerpt(message)}"'
    if not report.text.flagged:
        return quoted
    if report.text.matched_pattern == "SEMANTIC_RISK":
        return f"model score {report.risk_score:.3f}: {quoted}"
    return f"keyword {report.text.matched_pattern}: {quoted}"


# ---------------------------------------------------------------- engine set-up


def _build_engine(args: argparse.Namespace, output: Output) -> TavrinEngine:
    engine = TavrinEngine(PRESETS[args.preset])
    keywords: list[str] = []
    for path in args.keywords:
        try:
            keywords.extend(read_keywords(path))
        except MediaError as error:
            raise UsageError(f"--keywords {error.path}: {error.reason}") from None
    keywords.extend(args.keyword)
    for keyword in keywords:
        if not keyword:
            raise UsageError("--keyword: a keyword must not be empty")
        if not arabizi.can_match(keyword):
            output.note(
                f"warning: keyword {keyword!r} can never match: texts are transliterated from Arabizi "
                f"before matching, so write it as {arabizi.normalize(keyword)!r}"
            )
    engine.add_keywords(keywords)
    if args.model is not None:
        if not os.path.isfile(args.model):
            reason = "is not a file" if os.path.exists(args.model) else "no such file"
            raise UsageError(f"--model {args.model}: {reason}")
        try:
            read_model(args.model)
        except MediaError as error:
            raise UsageError(f"--model {error.path}: {error.reason}") from None
        if not engine.load_model(args.model):
            raise UsageError(f"--model {args.model}: the engine could not load it")
    return engine


# ---------------------------------------------------------------- scan


@dataclass
class Target:
    display: str
    path: str | None  # None for standard input
    explicit: bool  # named on the command line rather than found in a folder


def _walk(folder: str) -> list[str]:
    found: list[tuple[tuple[str, ...], str]] = []
    for root, dirs, files in os.walk(folder):
        # Hidden entries and bytecode caches are never content.
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "__pycache__"]
        relative = os.path.relpath(root, folder)
        parts: tuple[str, ...] = () if relative == os.curdir else tuple(relative.split(os.sep))
        for name in files:
            if not name.startswith("."):
                found.append((parts + (name,), os.path.join(root, name)))
    found.sort()
    return [path for _, path in found]


def _same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _collect(paths: Sequence[str], output: Output) -> list[Target]:
    targets: list[Target] = []
    for arg in paths:
        if arg == "-":
            targets.append(Target(STDIN_NAME, None, True))
        elif os.path.isdir(arg):
            targets.extend(Target(path, path, False) for path in _walk(arg))
        elif os.path.lexists(arg):
            targets.append(Target(arg, arg, True))
        else:
            output.error(arg, "no such file or directory")
    return targets


def _read_head(path: str) -> bytes:
    try:
        with open(path, "rb") as handle:
            return handle.read(16)
    except OSError as error:
        raise MediaError(path, _os_reason(error)) from error


def _judge_text_lines(engine: TavrinEngine, display: str, text: str) -> Iterator[Row]:
    for number, line in enumerate(_split_lines(text), start=1):
        if line.strip():
            report = engine.analyze_text(line)
            yield Row(display, number, "text", report, _text_detail(line, report))


def _judge_file(engine: TavrinEngine, target: Target, medium: str) -> Iterator[Row]:
    path = target.path
    assert path is not None
    if medium == "image":
        image = load_image(path)
        report = engine.analyze_image_buffer(image.pixels, image.width, image.height, image.channels)
        detail = f"{image.width}x{image.height} {'RGBA' if image.channels == 4 else 'RGB'}, skin {report.visual.skin_percentage * 100:.1f}%"
        yield Row(target.display, None, "image", report, detail)
    elif medium == "audio":
        audio = load_audio(path)
        report = engine.analyze_audio_buffer(audio.samples, audio.sample_rate)
        detail = f"{audio.duration:.1f} s, {audio.sample_rate} Hz, {audio.channels} ch {audio.encoding}"
        if report.audio.corrupted:
            detail += ", corrupted samples"
        elif report.audio.bpm > 0:
            detail += f", tempo {report.audio.bpm:.1f} BPM"
        else:
            detail += ", no tempo"
        yield Row(target.display, None, "audio", report, detail)
    else:
        with open(path, "rb") as handle:
            data = handle.read()
        if b"\x00" in data:
            raise MediaError(path, "binary file (contains NUL bytes), not text")
        yield from _judge_text_lines(engine, target.display, _decode_utf8(path, data))


def _scan(args: argparse.Namespace, output: Output) -> None:
    engine = _build_engine(args, output)
    options = [(path, "keyword list given with --keywords") for path in args.keywords]
    if args.model is not None:
        options.append((args.model, "model given with --model"))
    targets = _collect(args.paths, output)
    output.path_width = max([len(t.display) for t in targets] + [4])
    progress = Progress(len(targets), sys.stderr)
    output.progress = progress
    skipped: list[str] = []
    files = 0
    for index, target in enumerate(targets):
        progress.update(index, target.display)
        try:
            if target.path is None:
                data = sys.stdin.buffer.read()
                files += 1
                for row in _judge_text_lines(engine, STDIN_NAME, _decode_utf8(STDIN_NAME, data)):
                    output.row(row)
                continue
            used_as = next((why for option, why in options if _same_file(option, target.path)), None)
            if used_as is not None:
                skipped.append(f"{target.display} ({used_as})")
                continue
            medium = sniff_medium(_read_head(target.path), target.path)
            if medium is None:
                if not target.explicit:
                    skipped.append(f"{target.display} (not a .txt message file, image or audio)")
                    continue
                medium = "text"  # a file named on the command line is read as messages
            files += 1
            for row in _judge_file(engine, target, medium):
                output.row(row)
        except MediaError as error:
            output.error(target.display if target.path is not None else STDIN_NAME, error.reason)
        except BrokenPipeError:
            raise  # the reader of our output is gone: stop (handled in main)
        except OSError as error:
            output.error(target.display, _os_reason(error))
    progress.update(len(targets))
    progress.clear()
    output.progress = None
    # Notes about skipped files come after the results so they do not break up the table.
    for note in skipped:
        output.note(f"skipped {note}")
    output.summary(files, len(skipped))


def _text(args: argparse.Namespace, output: Output) -> None:
    engine = _build_engine(args, output)
    message = " ".join(args.message)
    report = engine.analyze_text(message)
    output.path_width = 6
    output.row(Row(None, None, "text", report, _text_detail(message, report)))


# ---------------------------------------------------------------- model


def _model_build(args: argparse.Namespace, output: Output) -> None:
    try:
        model = read_tsv_model(args.tsv, args.dimension)
    except MediaError as error:
        raise UsageError(f"{error.path}: {error.reason}") from None
    for warning in model.warnings:
        output.note(f"warning: {args.tsv}: {warning}")
    try:
        write_model(args.out, model.entries, threshold=args.threshold, dimension=args.dimension)
    except ValueError as error:
        raise UsageError(str(error)) from None
    except OSError as error:
        raise UsageError(f"{args.out}: {error.strerror or error}") from None
    output.out.write(
        f"wrote {args.out}: {len(model.entries)} token(s), dimension {args.dimension}, threshold {args.threshold:g}\n"
    )


def _token_text(token: bytes) -> str:
    return token.decode("utf-8", errors="backslashreplace")


def _model_inspect(args: argparse.Namespace, output: Output) -> None:
    try:
        model: ModelFile = read_model(args.file)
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
        output.out.write(json.dumps(record, ensure_ascii=not output.utf8_out) + "\n")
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
    output.out.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- parser


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 1 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be between 1 and 65535, got {value}")
    return value


def _threshold(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite, got {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of the ``tavrin`` command."""
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="tavrin",
        description="Moderate text, images and audio with the Tavrin engine.",
        epilog="Exit status: 0 all safe, 1 something flagged, 2 usage error or unreadable input.",
    )
    parser.add_argument("--version", action="version", version=f"tavrin {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    judging = argparse.ArgumentParser(add_help=False)
    judging.add_argument("--preset", choices=sorted(PRESETS), default="strict", help="strictness of image and audio checks (default: strict)")
    judging.add_argument("--keywords", metavar="FILE", action="append", default=[], help="keyword list: UTF-8, one per line, # comments (repeatable)")
    judging.add_argument("--keyword", metavar="WORD", action="append", default=[], help="one keyword (repeatable)")
    judging.add_argument("--model", metavar="FILE", help="TVM1 semantic model file")
    judging.add_argument("--only-flagged", action="store_true", help="report flagged items only")
    judging.add_argument("--json", action="store_true", help="print JSON Lines instead of a table")

    scan = commands.add_parser(
        "scan",
        parents=[judging],
        help="judge files and folders",
        description="Judge files and folders: .txt files one message per line, images, and audio. "
        "Folders are walked in sorted order; '-' reads messages from standard input.",
    )
    scan.add_argument("paths", nargs="+", metavar="PATH")
    scan.set_defaults(handler=_scan)

    text = commands.add_parser("text", parents=[judging], help="judge one message", description="Judge one message (the words are joined by spaces).")
    text.add_argument("message", nargs="+", metavar="MESSAGE")
    text.set_defaults(handler=_text)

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
    build.add_argument("--dimension", type=_positive_int, default=8, help="components per token (default: 8)")
    build.add_argument("--threshold", type=_threshold, default=0.5, help="the model's decision threshold (default: 0.5)")
    build.set_defaults(handler=_model_build)
    inspect = model_commands.add_parser("inspect", help="show a model file's header and tokens")
    inspect.add_argument("file", metavar="FILE")
    inspect.add_argument("--json", action="store_true", help="print one JSON object")
    inspect.set_defaults(handler=_model_inspect)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")
    if hasattr(sys.stderr, "reconfigure"):
        sys.stderr.reconfigure(errors="backslashreplace")
    output = Output(getattr(args, "json", False), getattr(args, "only_flagged", False), 4, sys.stdout, sys.stderr)
    try:
        args.handler(args, output)
    except UsageError as error:
        if output.progress is not None:
            output.progress.clear()
        sys.stderr.write(f"tavrin: error: {error}\n")
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader went away (e.g. `| head`); stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_ERROR
    except KeyboardInterrupt:
        if output.progress is not None:
            output.progress.clear()
        return 130
    if output.errors:
        return EXIT_ERROR
    return EXIT_FLAGGED if output.flagged else EXIT_SAFE

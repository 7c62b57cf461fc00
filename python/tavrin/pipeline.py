"""The pipeline: work units in, rendered records out, in order.

:func:`process` turns one work unit from :mod:`tavrin.sources` into an
:class:`Outcome` with a judge from :mod:`tavrin.judging`: the unit's records,
already rendered for the output (JSON Lines or table rows) by a
:class:`Renderer`, plus the counts the summary needs. Rendering happens where
the judging happens, so with worker processes the parent only writes text.

:func:`run` drives the units through one judge in this process (``jobs=1``)
or through a :class:`tavrin.pool.WorkerPool`, and yields outcomes in input
order either way: the output of ``-j 1`` and ``-j N`` is the same, byte for
byte.
"""

from __future__ import annotations

import json
from collections.abc import Generator, Iterable
from dataclasses import dataclass, field

from .judging import Judge, text_detail
from .records import RecordBatch, json_lines
from .settings import EngineSpec
from .sources import ArrowChunk, FileUnit, InputError, JsonLinesChunk, SkippedInput, TextChunk, Unit

__all__ = ["Outcome", "Renderer", "failed", "process", "run"]

MEDIA = ("text", "image", "audio")


@dataclass(frozen=True)
class Renderer:
    """How outcomes are rendered: ``"json"``, ``"table"`` or ``"none"``.

    ``keep_records`` hands the record columns back too (for Parquet);
    ``path_width`` aligns the table's first column.
    """

    format: str = "json"
    only_flagged: bool = False
    ensure_ascii: bool = True
    path_width: int = 4
    keep_records: bool = False

    def render(self, batch: RecordBatch) -> str:
        """The batch as output text (errors are left out of the table)."""
        if self.format == "none":
            return ""
        if self.format == "json":
            if self.only_flagged:
                batch = batch.select(_shown(batch))
            return json_lines(batch, ensure_ascii=self.ensure_ascii)
        return self._table(batch)

    def header(self) -> str:
        """The table's header line ("" for other formats)."""
        if self.format != "table":
            return ""
        return self._row("PATH", "LINE", "MEDIUM", "VERDICT", "RISK", "VIOLATION", "DETAILS")

    def _table(self, batch: RecordBatch) -> str:
        out = []
        columns = batch.columns
        for index, safe in enumerate(columns["is_safe"]):
            if safe is None or (safe and self.only_flagged):
                continue  # errors go to standard error, not into the table
            path, line = columns["path"][index], columns["line"][index]
            out.append(
                self._row(
                    "-" if path is None else path,
                    "" if line is None else str(line),
                    columns["medium"][index],
                    "safe" if safe else "FLAGGED",
                    f"{columns['risk_score'][index]:.3f}",
                    columns["violation_type"][index],
                    self._detail(batch, index),
                )
            )
        return "".join(out)

    @staticmethod
    def _detail(batch: RecordBatch, index: int) -> str:
        columns = batch.columns
        detail = batch.detail[index]
        if isinstance(detail, bytes):
            detail = detail.decode("utf-8", "replace")
        if columns["medium"][index] != "text":
            return detail
        return text_detail(detail, columns["text_flagged"][index], columns["matched_pattern"][index], columns["risk_score"][index])

    def _row(self, path: str, line: str, medium: str, verdict: str, risk: str, violation: str, detail: str) -> str:
        width = self.path_width
        return f"{path:<{width}}  {line:>5}  {medium:<6}  {verdict:<7}  {risk:>5}  {violation:<18}  {detail}".rstrip() + "\n"


def _shown(batch: RecordBatch) -> list[int]:
    # With only_flagged, flagged items and errors are kept; safe ones go.
    return [index for index, safe in enumerate(batch.columns["is_safe"]) if safe is not True]


@dataclass
class Outcome:
    """What one unit produced: rendered text and the counts of its records."""

    text: str = ""
    records: RecordBatch | None = None
    counts: dict[str, int] = field(default_factory=lambda: dict.fromkeys(MEDIA, 0))
    items: int = 0
    flagged: int = 0
    errors: list[tuple[str, str]] = field(default_factory=list)  # (where, reason)
    files: int = 0
    skipped: list[str] = field(default_factory=list)


def _finish(batch: RecordBatch, renderer: Renderer, files: int, skipped: list[str]) -> Outcome:
    outcome = Outcome(text=renderer.render(batch), files=files, skipped=skipped, items=len(batch))
    if renderer.keep_records:
        outcome.records = batch.select(_shown(batch)) if renderer.only_flagged else batch
        outcome.records.detail = []  # for tables only: not worth sending back
    columns = batch.columns
    errors, mediums = columns["error"], columns["medium"]
    total = len(errors)
    failed = total - errors.count(None)
    outcome.flagged = columns["is_safe"].count(False)
    if total and not failed and mediums.count(mediums[0]) == total:
        outcome.counts[mediums[0]] += total  # the usual chunk: one medium, no errors
        return outcome
    for medium, error, path, line in zip(mediums, errors, columns["path"], columns["line"]):
        if error is not None:
            outcome.errors.append((_where(path, line), error))
        else:
            outcome.counts[medium] += 1
    return outcome


def _where(path: str | None, line: int | None) -> str:
    shown = "-" if path is None else path
    return shown if line is None else f"{shown}:{line}"


def process(judge: Judge, unit: Unit, renderer: Renderer) -> Outcome:
    """Judge one unit and render its records."""
    batch = RecordBatch()
    skipped: list[str] = []
    files = getattr(unit, "files", 0)
    if isinstance(unit, ArrowChunk):
        unit = unit.to_text_chunk()
    if isinstance(unit, TextChunk):
        judge.texts(batch, unit.texts, path=unit.path, lines=list(unit.lines), ids=unit.ids, errors=unit.errors)
    elif isinstance(unit, JsonLinesChunk):
        texts, ids, errors = parse_json_rows(unit.rows, unit.text_field, unit.id_field)
        judge.texts(batch, texts, path=unit.path, lines=list(unit.lines), ids=ids, errors=errors)
    elif isinstance(unit, FileUnit):
        note = judge.file(batch, unit.path, display=unit.display, explicit=unit.explicit)
        if note is not None:
            skipped.append(f"{unit.display} ({note})")
        else:
            files = 1
    elif isinstance(unit, SkippedInput):
        skipped.append(f"{unit.display} ({unit.reason})")
    else:
        batch.add_error(unit.reason, path=unit.display, medium=unit.medium)
    return _finish(batch, renderer, files, skipped)


def failed(unit: Unit, reason: str, renderer: Renderer) -> Outcome:
    """The outcome of a unit whose judging process died: one error per item."""
    batch = RecordBatch()
    if isinstance(unit, ArrowChunk):
        unit = unit.to_text_chunk()
    if isinstance(unit, (TextChunk, JsonLinesChunk)):
        ids = unit.ids if isinstance(unit, TextChunk) else None
        for index, line in enumerate(unit.lines):
            batch.add_error(reason, path=unit.path, line=line, medium="text", item_id=None if ids is None else ids[index])
    elif isinstance(unit, FileUnit):
        batch.add_error(reason, path=unit.display)
    elif isinstance(unit, SkippedInput):
        return _finish(batch, renderer, 0, [f"{unit.display} ({unit.reason})"])  # nothing was lost
    else:
        batch.add_error(unit.reason, path=unit.display, medium=unit.medium)
    return _finish(batch, renderer, getattr(unit, "files", 0), [])


_MISSING = object()


def parse_json_rows(
    rows: list[bytes], text_field: str, id_field: str | None
) -> tuple[list[str | None], list[str | None] | None, list[str | None]]:
    """Messages, ids and per-row errors of raw JSON Lines rows."""
    texts: list[str | None] = []
    ids: list[str | None] | None = [] if id_field is not None else None
    errors: list[str | None] = []
    for raw in rows:
        try:
            row = json.loads(raw)
        except UnicodeDecodeError as error:
            texts.append(None)
            errors.append(f"not UTF-8 text (byte offset {error.start})")
            if ids is not None:
                ids.append(None)
            continue
        except (ValueError, RecursionError) as error:
            texts.append(None)
            errors.append(f"not valid JSON ({error})" if isinstance(error, ValueError) else "not valid JSON (nested too deeply)")
            if ids is not None:
                ids.append(None)
            continue
        if ids is not None:
            ids.append(_json_id(row.get(id_field) if isinstance(row, dict) else None))
        if not isinstance(row, dict):
            texts.append(None)
            errors.append(f"not a JSON object ({_json_type(row)})")
            continue
        value = row.get(text_field, _MISSING)
        if value is _MISSING:
            texts.append(None)
            errors.append(f"no field {text_field!r}")
        elif not isinstance(value, str):
            texts.append(None)
            errors.append(f"field {text_field!r} is not a string ({_json_type(value)})")
        else:
            texts.append(value)
            errors.append(None)
    return texts, ids, errors


def _json_type(value: object) -> str:
    names = {dict: "object", list: "array", str: "string", bool: "boolean", int: "number", float: "number"}
    return "null" if value is None else names.get(type(value), type(value).__name__)


def _json_id(value: object) -> str | None:
    if value is None:
        return None
    if value is True or value is False:  # what json.dumps gives, without its cost (labels are often booleans)
        return "true" if value else "false"
    if isinstance(value, str):
        return value.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def run(units: Iterable[Unit], spec: EngineSpec, renderer: Renderer, *, jobs: int = 1, judge: Judge | None = None) -> Generator[Outcome, None, None]:
    """Outcomes of ``units`` in input order, judged here or by ``jobs`` workers."""
    if jobs <= 1:
        local = judge if judge is not None else Judge(spec)
        for unit in units:
            yield process(local, unit, renderer)
        return
    from .pool import WorkerPool

    with WorkerPool(spec, renderer, workers=jobs) as pool:
        yield from pool.map(units)

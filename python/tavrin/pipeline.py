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
from collections.abc import Generator, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any

from .errors import MediaError
from .judging import Judge, text_detail
from .parts import (
    CsvRange,
    JsonLinesRange,
    ParquetPart,
    TextRange,
    csv_range_chunks,
    jsonl_rows,
    parquet_part_columns,
    read_range,
    text_lines,
)
from .records import MEDIA, RecordBatch, json_lines, json_lines_bytes
from .settings import EngineSpec
from .sources import (
    ArrowChunk,
    FileUnit,
    InputError,
    JsonLinesChunk,
    SkippedInput,
    TextChunk,
    Unit,
    cell_utf8_problem,
    id_array,
)

__all__ = ["Narrowed", "Outcome", "Renderer", "Work", "failed", "item_count", "process", "run"]

# Renderer fields that add to each record what only the records' Python
# values can give (set, i.e. truthy, they turn off the Arrow JSON renderer).
PER_RECORD_RENDERING: tuple[str, ...] = ("explain",)
# What the pipeline judges: the units of tavrin.sources, or corpus parts
# that the judging process reads itself (tavrin.parts).
Work = Unit | ParquetPart | TextRange | JsonLinesRange | CsvRange
_PARTS = (ParquetPart, TextRange, JsonLinesRange, CsvRange)


@dataclass(slots=True)
class Narrowed:
    """A unit judged again after judging it killed worker processes.

    ``lost`` maps items (by position in the unit) whose judging killed a
    worker to the reason their error record gives; they are not handed to
    the engine again. With a ``window`` (lo, hi) only items lo to hi - 1 are
    judged, as a trial whose records are dropped: the worker pool runs such
    trials to find the items that kill a worker.
    """

    unit: Work
    lost: dict[int, str] = field(default_factory=dict)
    window: tuple[int, int] | None = None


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
    # With --explain: the EngineSpec whose engine locates the matches of text
    # records in JSON output (see tavrin.explain); None otherwise.
    explain: EngineSpec | None = None
    # With the music detector or OCR on: Parquet shards carry its column.
    music: bool = False
    ocr: bool = False
    known: bool = False  # and with banks of known content, its column
    body: bool = False  # and with the nudity detector, the body parts' column
    # With keep_records: hand the records back as a Parquet shard (see
    # tavrin.parquet_shards) encoded where they were judged.
    parquet_shards: bool = False

    def render_output(self, batch: RecordBatch) -> str | bytes:
        """:meth:`render`, except that records held as Arrow come out as
        JSON Lines in UTF-8 bytes, made without a Python object per record."""
        if self.format == "json" and batch.arrow is not None and not self._per_record():
            table = batch.arrow
            if self.only_flagged:
                table = table.filter(_shown_mask(table))
            return json_lines_bytes(table, ensure_ascii=self.ensure_ascii)
        return self.render(batch)

    def _per_record(self) -> bool:
        return any(getattr(self, name, None) for name in PER_RECORD_RENDERING)

    def render(self, batch: RecordBatch) -> str:
        """The batch as output text (errors are left out of the table)."""
        if self.format == "none":
            return ""
        if self.format == "json" and batch.arrow is not None and not self._per_record():
            return self.render_output(batch).decode("utf-8")  # type: ignore[union-attr]
        if self.format == "json":
            if self.only_flagged:
                batch = batch.select(_shown(batch))
            if self.explain is not None:
                return _explained(batch, self.explain, self.ensure_ascii)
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


def _explained(batch: RecordBatch, spec: EngineSpec, ensure_ascii: bool) -> str:
    from .explain import explained_json_lines
    from .judging import judge_for

    return explained_json_lines(batch, judge_for(spec).engine, ensure_ascii=ensure_ascii)


def _shown(batch: RecordBatch) -> list[int]:
    # With only_flagged, flagged items and errors are kept; safe ones go.
    return [index for index, safe in enumerate(batch.columns["is_safe"]) if safe is not True]


def _shown_mask(table: Any) -> Any:
    # With only_flagged, flagged items and errors are kept (is_safe not true).
    import pyarrow.compute as pc

    return pc.fill_null(pc.invert(table.column("is_safe")), True)


@dataclass
class Outcome:
    """What one unit produced: rendered text and the counts of its records.

    ``text`` is a str, or UTF-8 bytes when the records were rendered from
    Arrow columns; sinks write either.
    """

    text: str | bytes = ""
    records: RecordBatch | None = None
    counts: dict[str, int] = field(default_factory=lambda: dict.fromkeys(MEDIA, 0))
    items: int = 0
    flagged: int = 0
    errors: list[tuple[str, str]] = field(default_factory=list)  # (where, reason)
    files: int = 0
    skipped: list[str] = field(default_factory=list)
    shard: Any = None  # the kept records as a tavrin.parquet_shards.Shard, instead of records


def _finish(batch: RecordBatch, renderer: Renderer, files: int, skipped: list[str]) -> Outcome:
    if batch.arrow is not None:
        return _finish_arrow(batch, renderer, files, skipped)
    outcome = Outcome(text=renderer.render_output(batch), files=files, skipped=skipped, items=len(batch))
    if renderer.keep_records:
        outcome.records = batch.select(_shown(batch)) if renderer.only_flagged else batch
        outcome.records.detail = []  # for tables only: not worth sending back
        _to_shard(outcome, renderer)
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


def _finish_arrow(batch: RecordBatch, renderer: Renderer, files: int, skipped: list[str]) -> Outcome:
    # _finish for records held as Arrow: the counts come from Arrow kernels
    # and only error rows are looked at one by one.
    import pyarrow.compute as pc

    table = batch.arrow
    assert table is not None
    outcome = Outcome(text=renderer.render_output(batch), files=files, skipped=skipped, items=table.num_rows)
    if renderer.keep_records:
        kept = table.filter(_shown_mask(table)) if renderer.only_flagged else table
        outcome.records = RecordBatch.of_arrow(kept)
        outcome.records.detail = []  # for tables only: not worth sending back
        _to_shard(outcome, renderer)
    outcome.flagged = int(pc.sum(pc.invert(table.column("is_safe"))).as_py() or 0)
    error = table.column("error")
    judged = pc.is_null(error)
    for entry in pc.value_counts(table.column("medium").filter(judged)).to_pylist():
        if entry["values"] in outcome.counts:
            outcome.counts[entry["values"]] += entry["counts"]
    if error.null_count < table.num_rows:
        failed = table.filter(pc.invert(judged)).select(["path", "line", "error"]).to_pydict()
        outcome.errors = [(_where(path, line), reason) for path, line, reason in zip(failed["path"], failed["line"], failed["error"])]
    return outcome


def _to_shard(outcome: Outcome, renderer: Renderer) -> None:
    if renderer.parquet_shards and outcome.records is not None:
        from .parquet_shards import shard

        table = outcome.records.to_arrow(music=renderer.music, ocr=renderer.ocr, known=renderer.known, body=renderer.body)
        outcome.shard = shard(table) if table.num_rows else None
        outcome.records = None


def _where(path: str | None, line: int | None) -> str:
    shown = "-" if path is None else path
    return shown if line is None else f"{shown}:{line}"


def process(judge: Judge, unit: Work | Narrowed, renderer: Renderer) -> Outcome:
    """Judge one unit and render its records (a trial's records are dropped)."""
    spare = None
    if isinstance(unit, Narrowed):
        spare, unit = unit, unit.unit
    batch = RecordBatch()
    skipped: list[str] = []
    files = getattr(unit, "files", 0)
    if isinstance(unit, _PARTS):
        batch = _read_part(judge, unit, spare)
    else:
        if isinstance(unit, ArrowChunk):
            unit = unit.to_text_chunk()
        if isinstance(unit, TextChunk):
            texts, lines, ids, errors = _spared_lists(spare, unit.texts, unit.lines, unit.ids, unit.errors)
            judge.texts(batch, texts, path=unit.path, lines=list(lines), ids=ids, errors=errors)
        elif isinstance(unit, JsonLinesChunk):
            texts, ids, errors = parse_json_rows(unit.rows, unit.text_field, unit.id_field)
            texts, lines, ids, errors = _spared_lists(spare, texts, unit.lines, ids, errors)
            judge.texts(batch, texts, path=unit.path, lines=list(lines), ids=ids, errors=errors)
        elif isinstance(unit, FileUnit):
            if spare is not None and 0 in spare.lost:
                return failed(unit, spare.lost[0], renderer)
            note = judge.file(batch, unit.path, display=unit.display, explicit=unit.explicit)
            if note is not None:
                skipped.append(f"{unit.display} ({note})")
            else:
                files = 1
        elif isinstance(unit, SkippedInput):
            skipped.append(f"{unit.display} ({unit.reason})")
        else:
            batch.add_error(unit.reason, path=unit.display, medium=unit.medium)
    if spare is not None and spare.window is not None:
        return Outcome(items=len(batch))  # a trial: that the worker lived is all it tells
    return _finish(batch, renderer, files, skipped)


def _spared_lists(
    spare: Narrowed | None, texts: Sequence[Any], lines: Sequence[int | None], ids: list[str | None] | None, errors: list[str | None] | None
) -> tuple[list[Any], Sequence[int | None], list[str | None] | None, list[str | None] | None]:
    """A column of messages cut to a trial's window, lost items turned into errors."""
    if spare is None:
        return texts, lines, ids, errors  # type: ignore[return-value]
    low, high = spare.window or (0, len(texts))
    kept_texts, kept_lines = list(texts[low:high]), list(lines[low:high])
    kept_ids = None if ids is None else list(ids[low:high])
    kept_errors: list[str | None] = [None] * (high - low) if errors is None else list(errors[low:high])
    for index, reason in spare.lost.items():
        if low <= index < high:
            kept_texts[index - low] = None
            kept_errors[index - low] = reason
    return kept_texts, kept_lines, kept_ids, kept_errors


def _spared_array(
    spare: Narrowed | None, texts: Any, lines: Any, ids: Any, problems: dict[int, str]
) -> tuple[Any, Any, Any, dict[int, str]]:
    """:func:`_spared_lists` for an Arrow column: lost cells become nulls
    (so the engine never sees them) whose record gives the reason."""
    if spare is None:
        return texts, lines, ids, problems
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    low, high = spare.window or (0, len(texts))
    texts, lines = texts.slice(low, high - low), lines[low:high]
    ids = None if ids is None else ids.slice(low, high - low)
    problems = {index - low: reason for index, reason in problems.items() if low <= index < high}
    lost = {index - low: reason for index, reason in spare.lost.items() if low <= index < high}
    if lost:
        mask = np.zeros(len(texts), dtype=bool)
        mask[list(lost)] = True
        texts = pc.if_else(pa.array(mask), pa.scalar(None, texts.type), texts)
        problems.update(lost)
    return texts, lines, ids, problems


def _read_part(judge: Judge, part: ParquetPart | TextRange | JsonLinesRange | CsvRange, spare: Narrowed | None = None) -> RecordBatch:
    """The records of a part, read here from its file."""
    import numpy as np

    from .text_records import is_text_array, utf8_problems

    batch = RecordBatch()
    if isinstance(part, ParquetPart):
        import pyarrow as pa

        try:
            texts, ids = parquet_part_columns(part)
        except (OSError, ValueError, pa.ArrowException) as error:
            batch.add_error(f"Parquet file could not be read after row {part.first_line - 1}: {error}", path=part.display, medium="text")
            return batch
        if not is_text_array(texts):  # a column of other values: an error per row
            chunk = ArrowChunk(part.display, part.first_line, texts, ids, part.column, part.files).to_text_chunk()
            values, lines, names, errors = _spared_lists(spare, chunk.texts, chunk.lines, chunk.ids, chunk.errors)
            judge.texts(batch, values, path=chunk.path, lines=list(lines), ids=names, errors=errors)
            return batch
        texts, lines, ids, problems = _spared_array(
            spare,
            texts,
            np.arange(part.first_line, part.first_line + len(texts), dtype=np.int64),
            ids,
            utf8_problems(texts, cell_utf8_problem),
        )
        return judge.text_array(
            texts,
            path=part.display,
            lines=lines,
            ids=id_array(ids) if ids is not None else None,
            null_reason=f"column {part.column!r} is null",
            problems=problems,
        )
    try:
        data = read_range(part)
    except MediaError as error:
        batch.add_error(error.reason, path=part.display, medium="text")
        return batch
    if isinstance(part, TextRange):
        texts, kept, problems = text_lines(data)
        texts, lines, _, problems = _spared_array(spare, texts, kept + part.first_line, None, problems)
        return judge.text_array(texts, path=part.display, lines=lines, problems=problems)
    if isinstance(part, CsvRange):
        chunks = list(csv_range_chunks(part, data))
        if spare is not None and chunks:  # one column, so that positions count across chunks
            chunks = [
                TextChunk(
                    part.display,
                    [line for chunk in chunks for line in chunk.lines],
                    [text for chunk in chunks for text in chunk.texts],
                    None if chunks[0].ids is None else [name for chunk in chunks for name in chunk.ids or [None] * len(chunk)],
                    [error for chunk in chunks for error in chunk.errors or [None] * len(chunk)],
                )
            ]
        for chunk in chunks:
            texts, lines, ids, errors = _spared_lists(spare, chunk.texts, chunk.lines, chunk.ids, chunk.errors)
            judge.texts(batch, texts, path=chunk.path, lines=list(lines), ids=ids, errors=errors)
        return batch
    rows, kept = jsonl_rows(data)
    texts, ids, errors = parse_json_rows(rows, part.text_field, part.id_field)
    texts, lines, ids, errors = _spared_lists(spare, texts, (kept + part.first_line).tolist(), ids, errors)
    judge.texts(batch, texts, path=part.display, lines=list(lines), ids=ids, errors=errors)
    return batch


def failed(unit: Work, reason: str, renderer: Renderer) -> Outcome:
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
    elif isinstance(unit, _PARTS):
        for line in _part_lines(unit):
            batch.add_error(reason, path=unit.display, line=line, medium="text")
    elif isinstance(unit, SkippedInput):
        return _finish(batch, renderer, 0, [f"{unit.display} ({unit.reason})"])  # nothing was lost
    else:
        batch.add_error(unit.reason, path=unit.display, medium=unit.medium)
    return _finish(batch, renderer, getattr(unit, "files", 0), [])


def _part_lines(part: ParquetPart | TextRange | JsonLinesRange | CsvRange) -> list[int]:
    # The line numbers of a part's items, for the rare part whose judging
    # process died: a text part is read again to find them.
    if isinstance(part, ParquetPart):
        return list(range(part.first_line, part.first_line + part.rows))
    try:
        data = read_range(part)
    except MediaError:
        return [part.first_line]
    if isinstance(part, CsvRange):
        return [line for chunk in csv_range_chunks(part, data) for line in chunk.lines if line is not None]
    kept = text_lines(data)[1] if isinstance(part, TextRange) else jsonl_rows(data)[1]
    lines: list[int] = (kept + part.first_line).tolist()
    return lines


def item_count(unit: Work) -> int:
    """How many records a unit makes (a text part is read to count them)."""
    if isinstance(unit, (TextRange, JsonLinesRange, CsvRange)):
        try:
            data = read_range(unit)
        except MediaError:
            return 1  # its one error record
        if isinstance(unit, CsvRange):
            return sum(len(chunk) for chunk in csv_range_chunks(unit, data))
        return len(text_lines(data)[1] if isinstance(unit, TextRange) else jsonl_rows(data)[1])
    return len(unit)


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


def run(units: Iterable[Work], spec: EngineSpec, renderer: Renderer, *, jobs: int = 1, judge: Judge | None = None) -> Generator[Outcome, None, None]:
    """Outcomes of ``units`` in input order, judged here or by ``jobs`` workers.

    Input of one unit is judged here whatever ``jobs`` says: workers would
    only add their start to it.
    """
    if jobs > 1:
        import itertools

        source = iter(units)
        head = list(itertools.islice(source, 2))
        units = itertools.chain(head, source)
        if len(head) < 2:
            jobs = 1
    if jobs <= 1:
        local = judge if judge is not None else Judge(spec)
        for unit in units:
            yield process(local, unit, renderer)
        return
    from .pool import WorkerPool

    with WorkerPool(spec, renderer, workers=jobs) as pool:
        yield from pool.map(units)

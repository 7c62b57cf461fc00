"""Rendering: a batch of records as the output's text, and its counts.

A :class:`Renderer` says how records are written out: JSON Lines, the
terminal table, or nothing (when a file sink writes the records
themselves), whether only flagged items are shown, and what the records
carry (``--explain`` matches, Parquet shards). :func:`finish` renders one
unit's records into an :class:`Outcome`: the rendered text plus the counts
the summary needs. Rendering happens where the judging happens, so with
worker processes the parent only writes text.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from ..judging.judge import judge_for, text_detail
from ..settings import EngineSpec
from .batch import MEDIA, RecordBatch, json_lines, json_lines_bytes

__all__ = ["PER_RECORD_RENDERING", "Outcome", "Renderer", "finish"]

# Renderer fields that add to each record what only the records' Python
# values can give (set, i.e. truthy, they turn off the Arrow JSON renderer).
PER_RECORD_RENDERING: tuple[str, ...] = ("explain",)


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
    # records in JSON output (see tavrin.records.explain); None otherwise.
    explain: EngineSpec | None = None
    # With the music detector or OCR on: Parquet shards carry its column.
    music: bool = False
    ocr: bool = False
    known: bool = False  # and with banks of known content, its column
    # With keep_records: hand the records back as a Parquet shard (see
    # tavrin.records.parquet_shards) encoded where they were judged.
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
    shard: Any = None  # the kept records as a tavrin.records.parquet_shards.Shard, instead of records


def finish(batch: RecordBatch, renderer: Renderer, files: int, skipped: list[str]) -> Outcome:
    """The outcome of a unit's records: rendered, counted, and kept when the
    renderer keeps them."""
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

        table = outcome.records.to_arrow(music=renderer.music, ocr=renderer.ocr, known=renderer.known)
        outcome.shard = shard(table) if table.num_rows else None
        outcome.records = None


def _where(path: str | None, line: int | None) -> str:
    shown = "-" if path is None else path
    return shown if line is None else f"{shown}:{line}"



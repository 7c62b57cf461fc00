"""Result records: one row per judged item, kept in columns.

Every item that enters the pipeline leaves it as exactly one record: the
engine's report, or an ``error`` saying why the item could not be judged.
Records travel in :class:`RecordBatch` objects, which hold one Python list
per column so worker processes can hand them back cheaply and sinks can turn
them into JSON Lines, a table or Arrow without touching report objects.

Columns (also the Arrow schema of :func:`arrow_schema`, in this order):

================  ========  ====================================================
column            type      meaning
================  ========  ====================================================
path              string    where the item came from: a file, a corpus, ``<stdin>``
line              int64     1-based line of a text file or row of a corpus; null
                            for whole image and audio files
id                string    the row's id (``--id-field``), null when none
medium            string    ``text``, ``image`` or ``audio`` (null if unknown)
is_safe           bool      the report's verdict (null for errors)
risk_score        float32   0 to 1
violation_type    string    ``NONE``, ``PROFANITY_EXACT``, ...
text_flagged      bool      text finding
matched_pattern   string    keyword that matched, or ``SEMANTIC_RISK``
visual_flagged    bool      image finding
skin_percentage   float32   share of skin-coloured pixels, 0 to 1
audio_flagged     bool      audio finding
corrupted         bool      too many non-finite samples
bpm               float32   estimated tempo
error             string    why the item was not judged; null when it was
ocr               struct    text read in an image when OCR is on: ``text``,
                            ``keyword`` (or ""), ``box`` ([x, y, width,
                            height] of the line holding the keyword, or
                            null); null otherwise, and absent from JSON
================  ========  ====================================================

The JSON form (:func:`json_record`) nests the report fields as the engine's
report does: ``text: {flagged, matched_pattern}``, ``visual: {flagged,
skin_percentage}``, ``audio: {flagged, corrupted, bpm}``.
"""

from __future__ import annotations

import json
import math
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pyarrow as pa
    from _tavrin import ContentReport

__all__ = [
    "COLUMNS",
    "RecordBatch",
    "arrow_schema",
    "json_lines",
    "json_record",
    "report_fields",
    "text_report_fields",
]

# The report's own fields, in record order.
REPORT_COLUMNS = (
    "is_safe",
    "risk_score",
    "violation_type",
    "text_flagged",
    "matched_pattern",
    "visual_flagged",
    "skin_percentage",
    "audio_flagged",
    "corrupted",
    "bpm",
)
COLUMNS = ("path", "line", "id", "medium", *REPORT_COLUMNS, "error", "ocr")


def report_fields(report: ContentReport) -> tuple[Any, ...]:
    """The report's fields in :data:`REPORT_COLUMNS` order."""
    text, visual, audio = report.text, report.visual, report.audio
    return (
        report.is_safe,
        report.risk_score,
        report.violation_type,
        text.flagged,
        text.matched_pattern,
        visual.flagged,
        visual.skin_percentage,
        audio.flagged,
        audio.corrupted,
        audio.bpm,
    )


NO_REPORT = (None,) * len(REPORT_COLUMNS)
# The fields of a report in which nothing was found.
SAFE_TEXT_FIELDS = (True, 0.0, "NONE", False, "", False, 0.0, False, False, 0.0)


def text_report_fields(report: ContentReport) -> tuple[Any, ...]:
    """:func:`report_fields` of a report from ``analyze_text``, read cheaply.

    Text analysis only ever sets a report's verdict and its text details, and
    leaves a safe text's report as it was made, so a safe report needs one
    property read instead of ten (nested detail objects are costly to reach).
    """
    if report.is_safe:
        return SAFE_TEXT_FIELDS
    return (False, report.risk_score, report.violation_type, True, report.text.matched_pattern, False, 0.0, False, False, 0.0)


class RecordBatch:
    """Records in columns, plus a ``detail`` per row for the terminal table.

    ``detail`` is not part of the record schema: a summary such as ``64x64
    RGB, skin 46.9%`` for media, the message itself for texts (the table
    shortens it), the reason for errors.
    """

    __slots__ = ("columns", "detail")

    def __init__(self) -> None:
        self.columns: dict[str, list[Any]] = {name: [] for name in COLUMNS}
        self.detail: list[str | bytes] = []  # bytes: a message as UTF-8

    def __len__(self) -> int:
        return len(self.columns["path"])

    def add_report(
        self,
        report: ContentReport,
        *,
        path: str | None,
        line: int | None,
        medium: str,
        item_id: str | None = None,
        detail: str = "",
        ocr: dict[str, Any] | None = None,
    ) -> None:
        """Append the record of one judged item (``ocr``: what OCR read in an image)."""
        self.append_fields(path, line, item_id, medium, report_fields(report), None, detail)
        if ocr is not None:
            self.columns["ocr"][-1] = ocr

    def add_error(
        self,
        reason: str,
        *,
        path: str | None,
        line: int | None = None,
        medium: str | None = None,
        item_id: str | None = None,
    ) -> None:
        """Append the record of an item that could not be judged."""
        self.append_fields(path, line, item_id, medium, NO_REPORT, reason, reason)

    def append_fields(
        self,
        path: str | None,
        line: int | None,
        item_id: str | None,
        medium: str | None,
        fields: tuple[Any, ...],
        error: str | None,
        detail: str,
    ) -> None:
        """Append one record from its values in column order."""
        columns = self.columns
        columns["path"].append(path)
        columns["line"].append(line)
        columns["id"].append(item_id)
        columns["medium"].append(medium)
        for name, value in zip(REPORT_COLUMNS, fields):
            columns[name].append(value)
        columns["error"].append(error)
        columns["ocr"].append(None)
        self.detail.append(detail)

    def extend_columns(
        self,
        path: str | None,
        lines: list[int | None],
        ids: list[str | None] | None,
        medium: str,
        fields: list[tuple[Any, ...]],
        errors: list[str | None],
        details: list[str | bytes],
    ) -> None:
        """Append many records of one source and medium at once.

        ``fields`` holds each record's report fields (:data:`NO_REPORT` for
        errors), ``errors`` the reasons (None where judged).
        """
        count = len(fields)
        columns = self.columns
        columns["path"].extend([path] * count)
        columns["line"].extend(lines)
        columns["id"].extend(ids if ids is not None else [None] * count)
        columns["medium"].extend([medium] * count)
        if count:
            for name, values in zip(REPORT_COLUMNS, zip(*fields)):
                columns[name].extend(values)
        columns["error"].extend(errors)
        columns["ocr"].extend([None] * count)
        self.detail.extend(details)

    def extend(self, other: RecordBatch) -> None:
        """Append every record of ``other``."""
        for name in COLUMNS:
            self.columns[name].extend(other.columns[name])
        self.detail.extend(other.detail)

    def select(self, indices: list[int]) -> RecordBatch:
        """A new batch with the records at ``indices``, in that order."""
        chosen = RecordBatch()
        for name in COLUMNS:
            column = self.columns[name]
            chosen.columns[name] = [column[index] for index in indices]
        chosen.detail = [self.detail[index] for index in indices]
        return chosen

    def rows(self) -> Iterator[dict[str, Any]]:
        """The records as flat dicts keyed by column name."""
        columns = [self.columns[name] for name in COLUMNS]
        for values in zip(*columns):
            yield dict(zip(COLUMNS, values))

    @property
    def flagged(self) -> int:
        """How many records hold a report that is not safe."""
        return sum(1 for safe in self.columns["is_safe"] if safe is False)

    @property
    def errors(self) -> int:
        """How many records are errors."""
        return sum(1 for error in self.columns["error"] if error is not None)

    def to_arrow(self) -> pa.Table:
        """The records as a ``pyarrow.Table`` with :func:`arrow_schema`."""
        import pyarrow as pa

        schema = arrow_schema()
        return pa.Table.from_arrays(
            [pa.array(self.columns[name], type=schema.field(name).type) for name in COLUMNS], schema=schema
        )

    @classmethod
    def from_arrow(cls, table: pa.Table) -> RecordBatch:
        """Records from a table with the record columns (``detail`` left empty)."""
        batch = cls()
        for name in COLUMNS:
            batch.columns[name] = table.column(name).to_pylist() if name in table.column_names else [None] * table.num_rows
        batch.detail = [""] * table.num_rows
        return batch


def arrow_schema() -> pa.Schema:
    """The Arrow schema of records (needs ``pyarrow``)."""
    import pyarrow as pa

    return pa.schema(
        [
            ("path", pa.string()),
            ("line", pa.int64()),
            ("id", pa.string()),
            ("medium", pa.string()),
            ("is_safe", pa.bool_()),
            ("risk_score", pa.float32()),
            ("violation_type", pa.string()),
            ("text_flagged", pa.bool_()),
            ("matched_pattern", pa.string()),
            ("visual_flagged", pa.bool_()),
            ("skin_percentage", pa.float32()),
            ("audio_flagged", pa.bool_()),
            ("corrupted", pa.bool_()),
            ("bpm", pa.float32()),
            ("error", pa.string()),
            (
                "ocr",
                pa.struct([("text", pa.string()), ("keyword", pa.string()), ("box", pa.list_(pa.int64()))]),
            ),
        ]
    )


def json_record(row: dict[str, Any]) -> dict[str, Any]:
    """One flat record as the nested JSON object the command line prints."""
    judged = row["error"] is None
    return {
        "path": row["path"],
        "line": row["line"],
        "id": row["id"],
        "medium": row["medium"],
        "is_safe": row["is_safe"],
        "risk_score": row["risk_score"],
        "violation_type": row["violation_type"],
        "text": {"flagged": row["text_flagged"], "matched_pattern": row["matched_pattern"]} if judged else None,
        "visual": {"flagged": row["visual_flagged"], "skin_percentage": row["skin_percentage"]} if judged else None,
        "audio": {"flagged": row["audio_flagged"], "corrupted": row["corrupted"], "bpm": row["bpm"]} if judged else None,
        **({"ocr": row["ocr"]} if row.get("ocr") is not None else {}),
        "error": row["error"],
    }


_SAFE_TEXT_TAIL = (
    '"is_safe": true, "risk_score": 0.0, "violation_type": "NONE", "text": {"flagged": false, "matched_pattern": ""}, '
    '"visual": {"flagged": false, "skin_percentage": 0.0}, "audio": {"flagged": false, "corrupted": false, '
    '"bpm": 0.0}, "error": null}\n'
)


def _json_float(value: float) -> str:
    return float.__repr__(value) if math.isfinite(value) else json.dumps(value)


def _json_ocr(ocr: dict[str, Any] | None, quote: Any) -> str:
    # The member is there only when OCR read the image, so output without OCR is unchanged.
    if ocr is None:
        return ""
    box = "null" if ocr["box"] is None else "[" + ", ".join(str(int(v)) for v in ocr["box"]) + "]"
    return f'"ocr": {{"text": {quote(ocr["text"])}, "keyword": {quote(ocr["keyword"])}, "box": {box}}}, '


def json_lines(batch: RecordBatch, *, ensure_ascii: bool = True) -> str:
    """The batch as JSON Lines text, one :func:`json_record` object per line.

    Byte-identical to ``json.dumps(json_record(row), ensure_ascii=...)`` per
    row, formatted without building the dicts: this runs once per item.
    """
    quote = json.encoder.encode_basestring_ascii if ensure_ascii else json.encoder.encode_basestring
    out: list[str] = []
    columns = [batch.columns[name] for name in COLUMNS]
    last_path, quoted_path = None, "null"
    for path, line, item_id, medium, safe, risk, violation, tf, pattern, vf, skin, af, corrupt, bpm, error, ocr in zip(
        *columns
    ):
        if path is not last_path:  # a batch mostly repeats one path
            last_path, quoted_path = path, "null" if path is None else quote(path)
        head = (
            f'{{"path": {quoted_path}, "line": {"null" if line is None else line}, '
            f'"id": {"null" if item_id is None else quote(item_id)}, "medium": {"null" if medium is None else quote(medium)}, '
        )
        if safe is True and medium == "text" and error is None:
            out.append(head + _SAFE_TEXT_TAIL)  # a safe text's report is always the same
        elif error is None:
            out.append(
                f'{head}"is_safe": {"true" if safe else "false"}, "risk_score": {_json_float(risk)}, '
                f'"violation_type": {quote(violation)}, '
                f'"text": {{"flagged": {"true" if tf else "false"}, "matched_pattern": {quote(pattern)}}}, '
                f'"visual": {{"flagged": {"true" if vf else "false"}, "skin_percentage": {_json_float(skin)}}}, '
                f'"audio": {{"flagged": {"true" if af else "false"}, "corrupted": {"true" if corrupt else "false"}, '
                f'"bpm": {_json_float(bpm)}}}, {_json_ocr(ocr, quote)}"error": null}}\n'
            )
        else:
            out.append(
                f'{head}"is_safe": null, "risk_score": null, "violation_type": null, "text": null, '
                f'"visual": null, "audio": null, "error": {quote(error)}}}\n'
            )
    return "".join(out)

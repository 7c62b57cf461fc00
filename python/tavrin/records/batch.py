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
================  ========  ====================================================

The JSON form (:func:`json_record`) nests the report fields as the engine's
report does: ``text: {flagged, matched_pattern}``, ``visual: {flagged,
skin_percentage}``, ``audio: {flagged, corrupted, bpm}``.

With the music detector on (``EngineSpec.music_detector``), audio records
also say the detector's music probability: ``audio.music_probability`` in
JSON, and a last Arrow column ``music_probability`` (float32, null for
other records) in ``arrow_schema(music=True)``. With it off nothing changes.

With OCR on (``EngineSpec.ocr``), image records also say what was read:
an ``ocr`` member before ``error`` in JSON, ``{text, keyword, box}`` with
``keyword`` "" when none matched and ``box`` the ``[x, y, width, height]``
of the line holding the keyword (or null), and a last Arrow struct column
``ocr`` in ``arrow_schema(ocr=True)`` (null for other records). With it off
nothing changes.

With banks of known content (``EngineSpec.hash_banks``), image records that
match one also say which entry: a ``known_content`` member before ``error``
in JSON, ``{bank, label, source, distance}``, and a last Arrow struct column
``known_content`` in ``arrow_schema(known=True)`` (null for other records).
Without banks nothing changes.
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
    "MEDIA",
    "KNOWN_COLUMN",
    "MUSIC_COLUMN",
    "OCR_COLUMN",
    "RecordBatch",
    "arrow_schema",
    "json_lines",
    "json_lines_bytes",
    "json_record",
    "report_fields",
    "text_report_fields",
]

MEDIA = ("text", "image", "audio")  # what a record's medium can be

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
COLUMNS = ("path", "line", "id", "medium", *REPORT_COLUMNS, "error")
MUSIC_COLUMN = "music_probability"  # only with the music detector on
OCR_COLUMN = "ocr"  # only with OCR on
KNOWN_COLUMN = "known_content"  # only with banks of known content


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

    __slots__ = ("_columns", "_detail", "_arrow", "_messages", "music", "ocr", "known")

    def __init__(self) -> None:
        self._columns: dict[str, list[Any]] | None = {name: [] for name in COLUMNS}
        self._detail: list[str | bytes] | None = []  # bytes: a message as UTF-8
        self._arrow: pa.Table | None = None
        self._messages: pa.Array | None = None
        # Row -> music probability, for the audio judged with the music
        # detector on (sparse: most batches hold none).
        self.music: dict[int, float] = {}
        # Row -> what OCR read, for the images judged with OCR on (sparse).
        self.ocr: dict[int, dict[str, Any]] = {}
        # Row -> the bank entry a known image matched.
        self.known: dict[int, dict[str, Any]] = {}

    @classmethod
    def of_arrow(cls, table: pa.Table, messages: pa.Array | None = None) -> RecordBatch:
        """Records held as an Arrow table with :func:`arrow_schema`.

        Nothing is converted until :attr:`columns` is read: :meth:`to_arrow`,
        :func:`json_lines`, the counts and Parquet output work on the table
        itself. ``messages`` (the judged texts, row for row) stand in for the
        table's ``detail``.
        """
        batch = cls.__new__(cls)
        batch._columns = None
        batch._detail = None
        batch._arrow = table
        batch._messages = messages
        batch.music, batch.ocr, batch.known = _sparse_extras(table)
        return batch

    @property
    def arrow(self) -> pa.Table | None:
        """The Arrow table behind the records, while nothing has read them as lists."""
        return self._arrow

    @property
    def columns(self) -> dict[str, list[Any]]:
        """The records as one Python list per column (made on first use)."""
        if self._columns is None:
            assert self._arrow is not None
            self._columns = {name: self._arrow.column(name).to_pylist() for name in COLUMNS}
            self._arrow = None  # the lists may now change: they are the records
        return self._columns

    @columns.setter
    def columns(self, value: dict[str, list[Any]]) -> None:
        self._columns, self._arrow = value, None

    @property
    def detail(self) -> list[str | bytes]:
        """One table summary per record (see the class docstring)."""
        if self._detail is None:
            arrow = self._arrow if self._arrow is not None else None
            errors = arrow.column("error").to_pylist() if arrow is not None else self.columns["error"]
            messages = self._messages.to_pylist() if self._messages is not None else [""] * len(errors)
            self._detail = [message if error is None else error for message, error in zip(messages, errors)]
        return self._detail

    @detail.setter
    def detail(self, value: list[str | bytes]) -> None:
        self._detail, self._messages = value, None

    def __len__(self) -> int:
        if self._columns is None:
            assert self._arrow is not None
            return int(self._arrow.num_rows)
        return len(self._columns["path"])

    def add_report(
        self,
        report: ContentReport,
        *,
        path: str | None,
        line: int | None,
        medium: str,
        item_id: str | None = None,
        detail: str = "",
        music_probability: float | None = None,
        ocr: dict[str, Any] | None = None,
        known: dict[str, Any] | None = None,
    ) -> None:
        """Append the record of one judged item (``ocr``: what OCR read in an
        image; ``known``: the bank entry it matched)."""
        self.append_fields(path, line, item_id, medium, report_fields(report), None, detail)
        if music_probability is not None:
            self.music[len(self) - 1] = music_probability
        if ocr is not None:
            self.ocr[len(self) - 1] = ocr
        if known is not None:
            self.known[len(self) - 1] = known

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
        self.detail.extend(details)

    def extend_report_columns(
        self,
        path: str | None,
        lines: list[int | None],
        ids: list[str | None] | None,
        medium: str,
        report_columns: dict[str, list[Any]],
        errors: list[str | None],
        details: list[str | bytes],
    ) -> None:
        """Append many records of one source and medium, the report fields
        given column by column (None in the rows that are errors)."""
        count = len(errors)
        columns = self.columns
        columns["path"].extend([path] * count)
        columns["line"].extend(lines)
        columns["id"].extend(ids if ids is not None else [None] * count)
        columns["medium"].extend([medium] * count)
        for name in REPORT_COLUMNS:
            columns[name].extend(report_columns[name])
        columns["error"].extend(errors)
        self.detail.extend(details)

    def extend(self, other: RecordBatch) -> None:
        """Append every record of ``other``."""
        offset = len(self)
        for name in COLUMNS:
            self.columns[name].extend(other.columns[name])
        self.detail.extend(other.detail)
        self.music.update({offset + row: value for row, value in other.music.items()})
        self.ocr.update({offset + row: value for row, value in other.ocr.items()})
        self.known.update({offset + row: value for row, value in other.known.items()})

    def select(self, indices: list[int]) -> RecordBatch:
        """A new batch with the records at ``indices``, in that order."""
        chosen = RecordBatch()
        for name in COLUMNS:
            column = self.columns[name]
            chosen.columns[name] = [column[index] for index in indices]
        chosen.detail = [self.detail[index] for index in indices]
        chosen.music = {row: self.music[index] for row, index in enumerate(indices) if index in self.music}
        chosen.ocr = {row: self.ocr[index] for row, index in enumerate(indices) if index in self.ocr}
        chosen.known = {row: self.known[index] for row, index in enumerate(indices) if index in self.known}
        return chosen

    def rows(self) -> Iterator[dict[str, Any]]:
        """The records as flat dicts keyed by column name (plus
        :data:`MUSIC_COLUMN` for audio judged with the music detector, and
        :data:`OCR_COLUMN` for images read with OCR, :data:`KNOWN_COLUMN` for
        images that matched a bank)."""
        columns = [self.columns[name] for name in COLUMNS]
        music, ocr, known = self.music, self.ocr, self.known
        for index, values in enumerate(zip(*columns)):
            row = dict(zip(COLUMNS, values))
            if music and index in music:
                row[MUSIC_COLUMN] = music[index]
            if ocr and index in ocr:
                row[OCR_COLUMN] = ocr[index]
            if known and index in known:
                row[KNOWN_COLUMN] = known[index]
            yield row

    @property
    def flagged(self) -> int:
        """How many records hold a report that is not safe."""
        return sum(1 for safe in self.columns["is_safe"] if safe is False)

    @property
    def errors(self) -> int:
        """How many records are errors."""
        return sum(1 for error in self.columns["error"] if error is not None)

    def to_arrow(self, *, music: bool = False, ocr: bool = False, known: bool = False) -> pa.Table:
        """The records as a ``pyarrow.Table`` with :func:`arrow_schema` (of ``music``, ``ocr`` and ``known``)."""
        if self._arrow is not None:
            return _with_extra_columns(self._arrow, music, ocr, known)
        import pyarrow as pa

        schema = arrow_schema(music=music, ocr=ocr, known=known)
        arrays = [pa.array(self.columns[name], type=schema.field(name).type) for name in COLUMNS]
        if music:
            arrays.append(pa.array([self.music.get(row) for row in range(len(self))], type=pa.float32()))
        if ocr:
            arrays.append(pa.array([self.ocr.get(row) for row in range(len(self))], type=schema.field(OCR_COLUMN).type))
        if known:
            arrays.append(pa.array([self.known.get(row) for row in range(len(self))], type=schema.field(KNOWN_COLUMN).type))
        return pa.Table.from_arrays(arrays, schema=schema)

    @classmethod
    def from_arrow(cls, table: pa.Table) -> RecordBatch:
        """Records from a table with the record columns (``detail`` left empty)."""
        batch = cls()
        for name in COLUMNS:
            batch.columns[name] = table.column(name).to_pylist()
        batch.detail = [""] * table.num_rows
        batch.music, batch.ocr, batch.known = _sparse_extras(table)
        return batch


def _sparse_extras(table: pa.Table) -> tuple[dict[int, float], dict[int, dict[str, Any]], dict[int, dict[str, Any]]]:
    """The music probabilities, OCR readings and known-content matches a record table holds, by row."""
    extras: list[dict[int, Any]] = []
    for name in (MUSIC_COLUMN, OCR_COLUMN, KNOWN_COLUMN):
        values = table.column(name).to_pylist() if name in table.column_names else []
        extras.append({row: value for row, value in enumerate(values) if value is not None})
    return extras[0], extras[1], extras[2]


def _with_extra_columns(table: pa.Table, music: bool, ocr: bool, known: bool = False) -> pa.Table:
    """``table`` with exactly the optional columns of ``arrow_schema(music=music,
    ocr=ocr, known=known)``, in its order (null where nothing was measured, as in tables of texts)."""
    import pyarrow as pa

    wanted = {MUSIC_COLUMN: music, OCR_COLUMN: ocr, KNOWN_COLUMN: known}
    table = table.drop_columns([name for name in wanted if name in table.column_names and not wanted[name]])
    schema = arrow_schema(music=music, ocr=ocr, known=known)
    if table.schema.names == schema.names:
        return table
    columns = [table.column(name) if name in table.column_names else pa.nulls(table.num_rows, schema.field(name).type) for name in schema.names]
    return pa.Table.from_arrays(columns, schema=schema)


def arrow_schema(*, music: bool = False, ocr: bool = False, known: bool = False) -> pa.Schema:
    """The Arrow schema of records (needs ``pyarrow``); ``music`` adds the
    column :data:`MUSIC_COLUMN` of the music detector, ``ocr`` then the
    column :data:`OCR_COLUMN` of text read in images, ``known`` then the
    column :data:`KNOWN_COLUMN` of bank entries images matched."""
    import pyarrow as pa

    schema = pa.schema(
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
        ]
    )
    if music:
        schema = schema.append(pa.field(MUSIC_COLUMN, pa.float32()))
    if ocr:
        text_read = pa.struct([("text", pa.string()), ("keyword", pa.string()), ("box", pa.list_(pa.int64()))])
        schema = schema.append(pa.field(OCR_COLUMN, text_read))
    if known:
        entry = pa.struct([("bank", pa.string()), ("label", pa.string()), ("source", pa.string()), ("distance", pa.int32())])
        schema = schema.append(pa.field(KNOWN_COLUMN, entry))
    return schema


def json_record(row: dict[str, Any]) -> dict[str, Any]:
    """One flat record as the nested JSON object the command line prints."""
    judged = row["error"] is None
    record = {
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
        **({OCR_COLUMN: row[OCR_COLUMN]} if judged and row.get(OCR_COLUMN) is not None else {}),
        **({KNOWN_COLUMN: row[KNOWN_COLUMN]} if judged and row.get(KNOWN_COLUMN) is not None else {}),
        "error": row["error"],
    }
    if judged and row.get(MUSIC_COLUMN) is not None:
        record["audio"][MUSIC_COLUMN] = row[MUSIC_COLUMN]
    return record


_SAFE_TEXT_TAIL = (
    '"is_safe": true, "risk_score": 0.0, "violation_type": "NONE", "text": {"flagged": false, "matched_pattern": ""}, '
    '"visual": {"flagged": false, "skin_percentage": 0.0}, "audio": {"flagged": false, "corrupted": false, '
    '"bpm": 0.0}, "error": null}\n'
)


_JUDGED_TAIL = '}, "error": null}\n'  # how the line of every judged record ends
_ERROR_TAIL = '"error": null}\n'


def _json_float(value: float) -> str:
    return float.__repr__(value) if math.isfinite(value) else json.dumps(value)


def _json_ocr(ocr: dict[str, Any], quote: Any) -> str:
    box = "null" if ocr["box"] is None else "[" + ", ".join(str(int(v)) for v in ocr["box"]) + "]"
    return f'"ocr": {{"text": {quote(ocr["text"])}, "keyword": {quote(ocr["keyword"])}, "box": {box}}}, '


def _json_known(known: dict[str, Any], quote: Any) -> str:
    return (
        f'"{KNOWN_COLUMN}": {{"bank": {quote(known["bank"])}, "label": {quote(known["label"])}, '
        f'"source": {quote(known["source"])}, "distance": {int(known["distance"])}}}, '
    )


def json_lines(batch: RecordBatch, *, ensure_ascii: bool = True) -> str:
    """The batch as JSON Lines text, one :func:`json_record` object per line.

    Byte-identical to ``json.dumps(json_record(row), ensure_ascii=...)`` per
    row, formatted without building the dicts: this runs once per item.
    """
    quote = json.encoder.encode_basestring_ascii if ensure_ascii else json.encoder.encode_basestring
    out: list[str] = []
    columns = [batch.columns[name] for name in COLUMNS]
    last_path, quoted_path = None, "null"
    for path, line, item_id, medium, safe, risk, violation, tf, pattern, vf, skin, af, corrupt, bpm, error in zip(*columns):
        if path is not last_path:  # a batch mostly repeats one path
            last_path, quoted_path = path, "null" if path is None else quote(path)
        head = (
            f'{{"path": {quoted_path}, "line": {"null" if line is None else line}, '
            f'"id": {"null" if item_id is None else quote(item_id)}, "medium": {"null" if medium is None else quote(medium)}, '
        )
        out.append(head + _record_tail(quote, medium, safe, risk, violation, tf, pattern, vf, skin, af, corrupt, bpm, error))
    # Audio judged with the music detector: its probability closes "audio".
    for index, probability in batch.music.items():
        judged = out[index]
        out[index] = f'{judged[: -len(_JUDGED_TAIL)]}, "{MUSIC_COLUMN}": {_json_float(probability)}{_JUDGED_TAIL}'
    # Images read with OCR: what was read stands before "error".
    for index, read in batch.ocr.items():
        judged = out[index]
        out[index] = f'{judged[: -len(_ERROR_TAIL)]}{_json_ocr(read, quote)}{_ERROR_TAIL}'
    # Images that matched a bank: the entry stands before "error", after "ocr".
    for index, known in batch.known.items():
        judged = out[index]
        out[index] = f'{judged[: -len(_ERROR_TAIL)]}{_json_known(known, quote)}{_ERROR_TAIL}'
    return "".join(out)


def _record_tail(quote: Any, medium: Any, safe: Any, risk: Any, violation: Any, tf: Any, pattern: Any, vf: Any, skin: Any, af: Any, corrupt: Any, bpm: Any, error: Any) -> str:
    """The JSON of a record from its verdict on, line feed included."""
    if safe is True and medium == "text" and error is None:
        return _SAFE_TEXT_TAIL  # a safe text's report is always the same
    if error is None:
        return (
            f'"is_safe": {"true" if safe else "false"}, "risk_score": {_json_float(risk)}, '
            f'"violation_type": {quote(violation)}, '
            f'"text": {{"flagged": {"true" if tf else "false"}, "matched_pattern": {quote(pattern)}}}, '
            f'"visual": {{"flagged": {"true" if vf else "false"}, "skin_percentage": {_json_float(skin)}}}, '
            f'"audio": {{"flagged": {"true" if af else "false"}, "corrupted": {"true" if corrupt else "false"}, '
            f'"bpm": {_json_float(bpm)}}}, "error": null}}\n'
        )
    return (
        '"is_safe": null, "risk_score": null, "violation_type": null, "text": null, '
        f'"visual": null, "audio": null, "error": {quote(error)}}}\n'
    )


def json_lines_bytes(table: pa.Table, *, ensure_ascii: bool = True) -> bytes:
    """:func:`json_lines` of Arrow records, as UTF-8 bytes, byte for byte.

    Built with Arrow kernels: the head of every line from the columns, the
    rest from the constant tail of a safe text; only flagged items and
    errors are formatted one by one.
    """
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    count = int(table.num_rows)
    if count == 0:
        return b""
    from .arrays import bool_scalar, repeated, string_scalar, strings

    quote = json.encoder.encode_basestring_ascii if ensure_ascii else json.encoder.encode_basestring
    column = {name: table.column(name).combine_chunks() for name in COLUMNS}
    medium, safe, error = column["medium"], column["is_safe"], column["error"]
    usual = pc.fill_null(pc.and_(pc.and_(safe, pc.equal(medium, string_scalar("text"))), error.is_null()), bool_scalar(False))
    tails: pa.Array | pa.Scalar = string_scalar(_SAFE_TEXT_TAIL)
    others = pc.indices_nonzero(pc.invert(usual))
    if len(others):
        chosen = table.take(others).to_pydict()
        rendered = [
            _record_tail(quote, *values)
            for values in zip(*(chosen[name] for name in ("medium", *REPORT_COLUMNS, "error")))
        ]
        tails = pc.replace_with_mask(repeated(_SAFE_TEXT_TAIL, count), pc.invert(usual), strings(rendered))
    lines = pc.fill_null(pc.cast(column["line"], pa.string()), string_scalar("null"))
    joined = pc.binary_join_element_wise(
        string_scalar('{"path": '), _json_strings(column["path"], quote, ensure_ascii),
        string_scalar(', "line": '), lines,
        string_scalar(', "id": '), _json_strings(column["id"], quote, ensure_ascii),
        string_scalar(', "medium": '), _json_strings(medium, quote, ensure_ascii),
        string_scalar(", "), tails,
        string_scalar(""),
    )
    if isinstance(joined, pa.Scalar):
        line = str(joined.as_py())
        return line.encode("utf-8") * count
    offsets = np.frombuffer(joined.buffers()[1], dtype=np.int32)[joined.offset: joined.offset + count + 1]
    data: bytes = joined.buffers()[2][int(offsets[0]): int(offsets[-1])].to_pybytes()
    return data


# Characters that json.dumps escapes, with and without ensure_ascii.
_NEEDS_ESCAPE_ASCII = r'[^\x20-\x7e]|["\\]'
_NEEDS_ESCAPE = r'[\x00-\x1f"\\]'


def _json_strings(values: pa.Array, quote: Any, ensure_ascii: bool) -> pa.Array | pa.Scalar:
    """Each string as its JSON literal ("null" for null)."""
    import pyarrow.compute as pc

    from .arrays import bool_scalar, string_scalar, strings

    count = len(values)
    if values.null_count == count:
        return string_scalar("null")
    first = values[0].as_py()
    if first is not None and values.null_count == 0 and pc.all(pc.equal(values, values[0])).as_py():
        return string_scalar(quote(first))  # one source, one path
    literal = pc.fill_null(pc.binary_join_element_wise(string_scalar('"'), values, string_scalar('"'), string_scalar("")), string_scalar("null"))
    escape = pc.fill_null(pc.match_substring_regex(values, _NEEDS_ESCAPE_ASCII if ensure_ascii else _NEEDS_ESCAPE), bool_scalar(False))
    rows = pc.indices_nonzero(escape)
    if len(rows):
        quoted = [quote(text) for text in values.take(rows).to_pylist()]
        literal = pc.replace_with_mask(literal, escape, strings(quoted))
    return literal

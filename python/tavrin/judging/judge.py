"""Judging: one engine per process turns items into records.

:class:`Judge` wraps an engine built from an :class:`~tavrin.settings.EngineSpec`
and appends one record per item to a :class:`~tavrin.records.batch.RecordBatch`:
texts, decoded images and audio, file contents in memory, and files on disk.
:func:`judge_for` keeps one judge per process, so every front end (the worker
pool, Ray actors, Dask workers, the HTTP service) builds its engine once.

:func:`judge_table` is the framework-neutral form of the judging step: a
``pyarrow.Table`` in, the record columns out.
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from _tavrin import ContentReport, TavrinEngine

from ..errors import MediaError
from ..media import (
    HEAD_BYTES,
    DecodedAudio,
    DecodedImage,
    decode_audio,
    decode_image,
    decode_text,
    load_audio,
    load_image,
    read_file,
    read_head,
    sniff_medium,
    split_lines,
)
from ..records.batch import RecordBatch, text_report_fields
from ..settings import EngineSpec

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

__all__ = ["Judge", "audio_detail", "image_detail", "judge_for", "judge_table", "table_columns", "text_detail"]

UNENCODABLE = "not valid Unicode text (it holds a lone surrogate)"


def excerpt(text: str, limit: int = 48) -> str:
    """The text on one line, shortened to ``limit`` characters."""
    flat = " ".join(text.split())
    return flat if len(flat) <= limit else flat[: limit - 1] + "\u2026"


def text_detail(message: str, flagged: bool, matched_pattern: str, risk_score: float) -> str:
    """The table's summary of a judged message."""
    quoted = f'"{excerpt(message)}"'
    if not flagged:
        return quoted
    if matched_pattern == "SEMANTIC_RISK":
        return f"model score {risk_score:.3f}: {quoted}"
    return f"keyword {matched_pattern}: {quoted}"


def image_detail(image: DecodedImage, report: ContentReport) -> str:
    """The table's summary of a judged image (and the bank entry it matched)."""
    detail = f"{image.width}x{image.height} {image.mode}, skin {report.visual.skin_percentage * 100:.1f}%"
    known = report.known_content
    if known.matched:
        detail += f", known: {known.bank} {known.label!r} at distance {known.distance}"
    return detail


def known_entry(report: ContentReport) -> dict[str, Any] | None:
    """The record's note of the bank entry an image matched, None without a match."""
    known = report.known_content
    if not known.matched:
        return None
    return {"bank": known.bank, "label": known.label, "source": known.source, "distance": known.distance}


def body_entries(parts: list[Any] | None) -> list[dict[str, Any]] | None:
    """The record's list of the body parts the nudity detector found (None with it off)."""
    if parts is None:
        return None
    return [{"label": p.label, "score": p.score, "box": list(p.box)} for p in parts]


def audio_detail(audio: DecodedAudio, report: ContentReport, music_probability: float | None = None) -> str:
    """The table's summary of a judged audio clip (with the music detector's
    probability when it is on)."""
    detail = f"{audio.duration:.1f} s, {audio.sample_rate} Hz, {audio.channels} ch {audio.encoding}"
    if report.audio.corrupted:
        return detail + ", corrupted samples"
    music = "" if music_probability is None else f", music {music_probability:.2f}"
    if report.audio.bpm > 0:
        return detail + f", tempo {report.audio.bpm:.1f} BPM" + music
    return detail + ", no tempo" + music


class Judge:
    """One engine and the code that turns items into records.

    Owns its engine. Not safe across threads: the engine holds the GIL for
    each call anyway, so use one judge per process (:func:`judge_for`).
    """

    def __init__(self, spec: EngineSpec, engine: TavrinEngine | None = None) -> None:
        self.spec = spec
        self.engine = engine if engine is not None else spec.build()

    # -------------------------------------------------------------- items

    def text(self, out: RecordBatch, text: str, *, path: str | None, line: int | None = None, item_id: str | None = None) -> None:
        """Judge one message (a text that cannot be encoded is an error record)."""
        if isinstance(text, str) and not _encodable(text):
            out.add_error(UNENCODABLE, path=path, line=line, medium="text", item_id=item_id)
            return
        report = self.engine.analyze_text(text)
        out.append_fields(path, line, item_id, "text", text_report_fields(report), None, text)

    def texts(
        self,
        out: RecordBatch,
        texts: Sequence[str | bytes | None],
        *,
        path: str | None,
        lines: list[int | None],
        ids: list[str | None] | None = None,
        errors: list[str | None] | None = None,
    ) -> None:
        """Judge a column of messages; a None text is an error record (``errors`` says why).

        A message may be a str or its UTF-8 bytes (already checked).
        """
        import numpy as np  # here: judging one message (`tavrin text`) never needs it

        # One engine call for the whole column; the record columns are built
        # from its verdict columns without a report object per message.
        verdicts = self.engine.analyze_texts(texts)
        count = len(verdicts["status"])
        reasons: list[str | None] = [None] * count
        details: list[str | bytes] = list(texts)  # type: ignore[arg-type]  # None only where failed
        failed = np.flatnonzero(verdicts["status"])
        for index in failed.tolist():
            if verdicts["status"][index] == 1:
                reasons[index] = (errors[index] if errors is not None else None) or "no text"
            else:
                reasons[index] = UNENCODABLE
            details[index] = reasons[index]  # type: ignore[assignment]
        judged = verdicts["status"] == 0
        safe = verdicts["is_safe"]

        def column(values: np.ndarray) -> list[Any]:
            shown = values.astype(object) if len(failed) else values
            if len(failed):
                shown[~judged] = None
            listed: list[Any] = shown.tolist()
            return listed

        risk = verdicts["risk_score"]
        report_columns = {
            "is_safe": column(safe),
            "risk_score": column(risk),
            "violation_type": column(np.array(verdicts["violation_types"], dtype=object)[verdicts["violation_code"]]),
            "text_flagged": column(~safe),
            "matched_pattern": column(np.array(verdicts["patterns"], dtype=object)[verdicts["pattern_code"]]),
        }
        false = np.zeros(count, dtype=bool)
        zero = np.zeros(count, dtype=np.float32)
        for name, values in (("visual_flagged", false), ("skin_percentage", zero), ("audio_flagged", false), ("corrupted", false), ("bpm", zero)):
            report_columns[name] = column(values)
        out.extend_report_columns(path, lines, ids, "text", report_columns, reasons, details)

    def text_array(
        self,
        texts: pa.Array,
        *,
        path: str | None | pa.Array,
        lines: np.ndarray | pa.Array | None,
        ids: pa.Array | None = None,
        null_reason: str = "no text",
        problems: dict[int, str] | None = None,
    ) -> RecordBatch:
        """The records of an Arrow string or binary column of messages.

        Judged in one engine call into Arrow records (see
        :func:`tavrin.judging.text_column.text_records` for the arguments).
        """
        from .text_column import text_records

        table = text_records(self.engine, texts, path=path, lines=lines, ids=ids, null_reason=null_reason, problems=problems)
        return RecordBatch.of_arrow(table, texts)

    def image(self, out: RecordBatch, image: DecodedImage, *, path: str | None, line: int | None = None, item_id: str | None = None) -> None:
        """Judge one decoded image (with OCR on, the record also says what was read)."""
        if self.engine.get_ocr_languages() is not None:
            self.image_with_text(out, image, path=path, line=line, item_id=item_id)
            return
        if self.engine.get_nudity_detector() is not None:
            report, parts = self.engine.analyze_image_with_body(image.pixels, image.width, image.height, image.channels)
            out.add_report(
                report, path=path, line=line, medium="image", item_id=item_id, detail=image_detail(image, report),
                known=known_entry(report), body=body_entries(parts),
            )
            return
        report = self.engine.analyze_image_buffer(image.pixels, image.width, image.height, image.channels)
        out.add_report(
            report, path=path, line=line, medium="image", item_id=item_id, detail=image_detail(image, report),
            known=known_entry(report),
        )

    def image_with_text(
        self, out: RecordBatch, image: DecodedImage, *, path: str | None, line: int | None = None, item_id: str | None = None
    ) -> None:
        """Judge one decoded image with OCR and record the text read in it."""
        # With the nudity detector on as well, its detections for the record
        # come from the same judgement (None with it off).
        report, found, parts = self.engine.analyze_image_with_text_and_body(
            image.pixels, image.width, image.height, image.channels
        )
        ocr = {"text": found.text, "keyword": found.keyword, "box": None if found.box is None else list(found.box)}
        detail = image_detail(image, report)
        if found.text:
            detail += f", text {excerpt(found.text)!r}"
        out.add_report(
            report, path=path, line=line, medium="image", item_id=item_id, detail=detail, ocr=ocr, known=known_entry(report),
            body=body_entries(parts),
        )

    def audio(self, out: RecordBatch, audio: DecodedAudio, *, path: str | None, line: int | None = None, item_id: str | None = None) -> None:
        """Judge one decoded audio clip."""
        report, estimate = self.engine.analyze_audio_with_music(audio.samples, audio.sample_rate)
        music = None if estimate is None else estimate.probability
        out.add_report(
            report, path=path, line=line, medium="audio", item_id=item_id,
            detail=audio_detail(audio, report, music), music_probability=music,
        )

    def data(
        self,
        out: RecordBatch,
        data: bytes | bytearray | memoryview,
        *,
        path: str | None,
        medium: str | None = None,
        line: int | None = None,
        item_id: str | None = None,
    ) -> None:
        """Judge an image or audio file held in memory.

        ``medium`` forces ``"image"`` or ``"audio"``; otherwise the leading
        bytes decide (then ``path``'s extension). Undecodable data becomes an
        error record, never an exception.
        """
        name = path if path is not None else "<bytes>"
        if medium is None:
            medium = sniff_medium(bytes(data[:HEAD_BYTES]), name)
        try:
            if medium == "image":
                self.image(out, decode_image(data, name), path=path, line=line, item_id=item_id)
            elif medium == "audio":
                self.audio(out, decode_audio(data, name), path=path, line=line, item_id=item_id)
            else:
                out.add_error("not an image or audio format this tool reads", path=path, line=line, item_id=item_id)
        except MediaError as error:
            out.add_error(error.reason, path=path, line=line, medium=medium, item_id=item_id)

    def file(self, out: RecordBatch, path: str, *, display: str | None = None, explicit: bool = True) -> str | None:
        """Judge one file on disk: an image, an audio clip or a text file.

        The leading bytes pick the medium, then the extension. Returns None
        when the file was judged (or was unreadable: then an error record is
        appended), or a note saying why it was skipped: a file found in a
        folder that is neither media nor a ``.txt`` message file. A file
        named explicitly (``explicit``) with no known type is read as
        messages, one per line.
        """
        shown = display if display is not None else path
        medium: str | None = None
        try:
            medium = sniff_medium(read_head(path), path)
            if medium is None:
                if not explicit:
                    return "not a .txt message file, image or audio"
                medium = "text"
            if medium == "image":
                self.image(out, load_image(path), path=shown)
            elif medium == "audio":
                self.audio(out, load_audio(path), path=shown)
            else:
                self.text_file(out, path, display=shown)
        except MediaError as error:
            out.add_error(error.reason, path=shown, medium=medium)
        return None

    def text_file(self, out: RecordBatch, path: str, *, display: str | None = None) -> None:
        """Judge every non-blank line of a UTF-8 text file (small files; the
        command line streams large ones through its sources instead)."""
        shown = display if display is not None else path
        data = read_file(path)
        if b"\x00" in data:
            raise MediaError(shown, "binary file (contains NUL bytes), not text")
        text = decode_text(data, shown)
        for number, line in enumerate(split_lines(text), start=1):
            if line.strip():
                self.text(out, line, path=shown, line=number)


def _encodable(text: str) -> bool:
    # A str with a lone surrogate has no UTF-8 form for the engine to read.
    if text.isascii():
        return True
    try:
        text.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


# ---------------------------------------------------------------- per process

_cache_lock = threading.Lock()
_cached: Judge | None = None


def judge_for(spec: EngineSpec) -> Judge:
    """This process's judge for ``spec``, built on first use.

    One judge is kept: asking for different settings replaces it. Pass the
    EngineSpec, never a built engine, to other processes.
    """
    global _cached
    with _cache_lock:
        cached = _cached
        if cached is None or (cached.spec is not spec and cached.spec != spec):
            cached = _cached = Judge(spec)
        return cached


def table_columns(
    text_column: str | None = None,
    data_column: str | None = None,
    path_column: str | None = None,
    id_column: str | None = None,
    line_column: str | None = None,
) -> dict[str, str | None]:
    """The column options of :func:`judge_table`, checked, as keyword arguments.

    Raises ValueError unless exactly one of ``text_column`` and
    ``data_column`` is given. The cluster adapters check their options here
    before any work is scheduled.
    """
    if (text_column is None) == (data_column is None):
        raise ValueError("give exactly one of text_column and data_column")
    return {
        "text_column": text_column,
        "data_column": data_column,
        "path_column": path_column,
        "id_column": id_column,
        "line_column": line_column,
    }


def judge_table(
    spec: EngineSpec,
    table: pa.Table,
    *,
    text_column: str | None = None,
    data_column: str | None = None,
    path_column: str | None = None,
    id_column: str | None = None,
    line_column: str | None = None,
) -> pa.Table:
    """Judge every row of ``table``; returns the record columns, row for row.

    Give either ``text_column`` (strings: one message per row) or
    ``data_column`` (binary: a whole image or audio file per row, its medium
    found from its leading bytes, then from ``path_column``'s extension).
    ``path_column``, ``id_column`` and ``line_column`` fill the records'
    ``path``, ``id`` and ``line``. A null, non-text or undecodable cell
    becomes an error record. The engine is built once per process.
    """
    import pyarrow as pa

    from ..sources.cells import cell_utf8_problem, id_array, id_strings, is_text_array, text_cells, utf8_problems

    table_columns(text_column, data_column)
    judge = judge_for(spec)
    rows = table.num_rows
    if text_column is not None and is_text_array(column := table.column(text_column).combine_chunks()):
        # The usual case, a string or binary column: one engine call.
        return judge.text_array(
            column,
            path=_arrow_column(table, path_column, pa.string()),
            lines=_arrow_column(table, line_column, pa.int64()),
            ids=id_array(table.column(id_column).combine_chunks()) if id_column is not None else None,
            null_reason=f"column {text_column!r} is null",
            problems=utf8_problems(column, cell_utf8_problem),
        ).to_arrow()
    # Other columns: the cells one by one, as Python values.
    paths = _column(table, path_column, rows)
    ids: list[str | None] = id_strings(table.column(id_column).combine_chunks()) if id_column is not None else [None] * rows
    lines = _column(table, line_column, rows)
    out = RecordBatch()
    if text_column is not None:
        texts, errors = text_cells(table.column(text_column).combine_chunks(), text_column)
        judge.texts(out, texts, path=None, lines=lines, ids=ids, errors=errors)
        out.columns["path"] = paths  # one path per row, not one per batch
    else:
        assert data_column is not None
        column = table.column(data_column)
        for index in range(rows):
            value = column[index].as_py()
            path, line, item_id = paths[index], lines[index], ids[index]
            if not isinstance(value, (bytes, bytearray)):
                reason = "no data (null)" if value is None else f"not binary data ({type(value).__name__})"
                out.add_error(reason, path=path, line=line, item_id=item_id)
                continue
            judge.data(out, value, path=path, line=line, item_id=item_id)
    return out.to_arrow(
        music=spec.music_detector, ocr=spec.ocr is not None, known=bool(spec.hash_banks),
        body=spec.nudity_detector_data is not None,
    )


def _arrow_column(table: pa.Table, name: str | None, kind: pa.DataType) -> pa.Array | None:
    return None if name is None else table.column(name).combine_chunks().cast(kind)


def _column(table: pa.Table, name: str | None, rows: int) -> list[Any]:
    if name is None:
        return [None] * rows
    values: list[Any] = table.column(name).to_pylist()
    return values

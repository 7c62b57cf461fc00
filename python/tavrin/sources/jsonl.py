"""JSON Lines files (``.jsonl``, ``.ndjson``): one JSON object per line.

A row's message is its ``text_field`` (``--text-field``), its id the
``id_field``. Rows are parsed where they are judged, so the parsing is
spread over the workers too: whole files and standard input come as
:class:`JsonLinesChunk` units of raw rows (:func:`jsonl_units`), large files
as :class:`JsonLinesRange` parts cut at line feeds (:func:`jsonl_parts`).
:func:`parse_json_rows` turns raw rows into messages, ids and the reason
each row that is not a message gets.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO

from ..errors import MediaError
from .lines import range_parts, raw_lines, read_range, split_range
from .work import CorpusOptions, InputError, Target, TextChunk, ReadWhole

if TYPE_CHECKING:
    import numpy as np

__all__ = [
    "JSONL_SUFFIXES",
    "JsonLinesChunk",
    "JsonLinesRange",
    "jsonl_parts",
    "jsonl_rows",
    "jsonl_units",
    "parse_json_rows",
    "part_lines",
    "read_part",
]

JSONL_SUFFIXES = frozenset({".jsonl", ".ndjson"})


@dataclass(slots=True)
class JsonLinesChunk:
    """Raw JSON Lines rows (without line endings) and their line numbers."""

    path: str
    lines: list[int]
    rows: list[bytes]
    text_field: str
    id_field: str | None
    files: int = 0

    def __len__(self) -> int:
        return len(self.rows)

    def to_text_chunk(self) -> TextChunk:
        """The rows parsed into messages, with a reason for each row that is not one."""
        texts, ids, errors = parse_json_rows(self.rows, self.text_field, self.id_field)
        return TextChunk(self.path, list(self.lines), list(texts), ids, errors, self.files)


@dataclass(slots=True)
class JsonLinesRange:
    """Bytes ``start`` to ``end`` of a JSON Lines file, whose first line is ``first_line``."""

    path: str
    display: str
    start: int
    end: int
    first_line: int
    text_field: str
    id_field: str | None
    files: int = 0

    def __len__(self) -> int:
        return 1


def jsonl_units(shown: str, stream: BinaryIO, options: CorpusOptions) -> Iterator[JsonLinesChunk | InputError]:
    chunk = JsonLinesChunk(shown, [], [], options.text_field, options.id_field, files=1)
    for entry in raw_lines(stream, shown):
        if isinstance(entry, InputError):
            entry.files, chunk.files = chunk.files, 0
            if len(chunk):
                yield chunk
            yield entry
            return
        number, raw = entry
        if not raw.strip():
            continue
        chunk.lines.append(number)
        chunk.rows.append(raw)
        if len(chunk.rows) >= options.chunk_items:
            yield chunk
            chunk = JsonLinesChunk(shown, [], [], options.text_field, options.id_field)
    if chunk.rows or chunk.files:
        yield chunk


def jsonl_parts(target: Target, options: CorpusOptions) -> Iterator[JsonLinesRange | InputError | ReadWhole]:
    """A JSON Lines file as ranges of rows."""
    assert target.path is not None
    path, shown, text_field, id_field = target.path, target.display, options.text_field, options.id_field
    return range_parts(
        target, lambda start, end, line, files: JsonLinesRange(path, shown, start, end, line, text_field, id_field, files), binary_is_error=False
    )


def read_part(part: JsonLinesRange) -> list[TextChunk] | InputError:
    """A part's rows parsed into messages, read from its file where it is judged."""
    try:
        data = read_range(part)
    except MediaError as error:
        return InputError(part.display, error.reason, "text")
    rows, kept = jsonl_rows(data)
    texts, ids, errors = parse_json_rows(rows, part.text_field, part.id_field)
    return [TextChunk(part.display, (kept + part.first_line).tolist(), list(texts), ids, errors)]


def part_lines(part: JsonLinesRange) -> list[int]:
    """The line numbers of a part's rows (one, the first, when it cannot be read)."""
    try:
        data = read_range(part)
    except MediaError:
        return [part.first_line]
    lines: list[int] = (jsonl_rows(data)[1] + part.first_line).tolist()
    return lines


def jsonl_rows(data: bytes) -> tuple[list[bytes], np.ndarray]:
    """The non-blank rows of a JSON Lines part and their indices among all lines."""
    import numpy as np

    starts, ends = split_range(data)
    rows = []
    kept = []
    for index, (start, end) in enumerate(zip(starts.tolist(), ends.tolist())):
        row = data[start:end]
        if row.strip():
            rows.append(row)
            kept.append(index)
    return rows, np.array(kept, dtype=np.int64)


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



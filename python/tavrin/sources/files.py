"""Sources: files, folders, text corpora and standard input, as work units.

A scan starts from paths. :func:`collect` walks them once (sorted, hidden
entries skipped) into :class:`Target` entries; :func:`units` then streams
each target as work units, reading text in bounded chunks so no corpus sits
in memory at once:

* :class:`TextChunk` — messages already read (``.txt`` lines, CSV rows,
  Parquet rows, standard input), with their line or row numbers and ids;
* :class:`JsonLinesChunk` — raw JSON Lines, parsed where they are judged so
  the parsing is spread over the workers too;
* :class:`FileUnit` — an image or audio file (or a file of unknown type)
  that the judging process reads, sniffs and decodes itself;
* :class:`InputError` — an input that could not be read at all.

Every unit turns into records by :func:`tavrin.pipeline.process`: each
message, row or file yields exactly one record, a report or an error.
"""

from __future__ import annotations

import codecs
import csv
import io
import os
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, BinaryIO, TypeVar

from .errors import MediaError
from .judging import HEAD_BYTES, read_head
from .media import describe_os_error, sniff_medium

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = [
    "ArrowChunk",
    "CorpusOptions",
    "FileUnit",
    "InputError",
    "JsonLinesChunk",
    "STDIN_NAME",
    "SkippedInput",
    "Target",
    "TextChunk",
    "Unit",
    "collect",
    "display_name",
    "units",
]

STDIN_NAME = "<stdin>"
CHUNK_ITEMS = 2048  # messages per text unit
BLOCK_BYTES = 1 << 20  # read size of text files
NO_COLUMN = "no column "
CSV_FIELD_LIMIT = 16 << 20  # an unterminated quote must not swallow a whole corpus

TEXT_SUFFIXES = frozenset({".txt", ".text", ".log"})
JSONL_SUFFIXES = frozenset({".jsonl", ".ndjson"})
CSV_SUFFIXES = frozenset({".csv", ".tsv"})
PARQUET_SUFFIXES = frozenset({".parquet", ".pq"})
CORPUS_SUFFIXES = JSONL_SUFFIXES | CSV_SUFFIXES | PARQUET_SUFFIXES


@dataclass(frozen=True)
class CorpusOptions:
    """How text corpora are read.

    ``text_field`` names the message field of JSON Lines rows, ``column``
    the message column of CSV/TSV and Parquet files, ``id_field`` the field
    or column whose value becomes each record's ``id``. ``stdin_format`` is
    ``"lines"`` (one message per line) or ``"jsonl"``.
    """

    text_field: str = "text"
    column: str = "text"
    id_field: str | None = None
    stdin_format: str = "lines"
    chunk_items: int = CHUNK_ITEMS


@dataclass(slots=True)
class TextChunk:
    """Messages read from one source; ``None`` texts are errors (``errors``)."""

    path: str
    lines: list[int | None]
    texts: list[str | bytes | None]  # bytes: UTF-8 already checked
    ids: list[str | None] | None = None
    errors: list[str | None] | None = None
    files: int = 0  # 1 on the first chunk of a file, so a file counts once

    def __len__(self) -> int:
        return len(self.texts)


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


@dataclass(slots=True)
class ArrowChunk:
    """Rows of a Parquet column, still in Arrow form.

    Turning Arrow strings into Python ones is most of the cost of reading a
    corpus, so it happens where the rows are judged (:meth:`to_text_chunk`),
    spread over the workers; the parent only moves Arrow buffers.
    """

    path: str
    first_line: int
    texts: pa.Array
    ids: pa.Array | None
    column: str
    files: int = 0

    def __len__(self) -> int:
        return len(self.texts)

    def to_text_chunk(self) -> TextChunk:
        """The rows as messages, with a reason for each row that is not text."""
        values, errors = text_cells(self.texts, self.column)
        lines: list[int | None] = list(range(self.first_line, self.first_line + len(values)))
        ids = id_strings(self.ids) if self.ids is not None else None
        return TextChunk(self.path, lines, values, ids, errors, self.files)


@dataclass(slots=True)
class FileUnit:
    """One file judged whole by the process that reads it."""

    path: str  # as the filesystem knows it
    display: str  # as records and messages show it
    explicit: bool  # named on the command line rather than found in a folder

    def __len__(self) -> int:
        return 1


@dataclass(slots=True)
class InputError:
    """An input that could not be read at all: one error record."""

    display: str
    reason: str
    medium: str | None = None
    files: int = 0

    def __len__(self) -> int:
        return 1


@dataclass(slots=True)
class SkippedInput:
    """A file found in a folder that turned out not to be content: a note, no record."""

    display: str
    reason: str

    def __len__(self) -> int:
        return 0


Unit = TextChunk | ArrowChunk | JsonLinesChunk | FileUnit | InputError | SkippedInput
_Found = TypeVar("_Found")


@dataclass(slots=True)
class Target:
    """One input found by :func:`collect`."""

    path: str | None  # None for standard input
    display: str
    explicit: bool
    size: int = 0  # bytes (0 when unknown)
    error: str | None = None  # the path named cannot be used at all


@dataclass
class Collected:
    """What :func:`collect` found: targets in order, and notes about the rest."""

    targets: list[Target] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)  # notes: "PATH (why)"


def display_name(path: str) -> str:
    """``path`` as text that always encodes: undecodable bytes become escapes."""
    try:
        path.encode("utf-8")
        return path
    except UnicodeEncodeError:
        return os.fsencode(path).decode("utf-8", "backslashreplace")


def collect(paths: Sequence[str], *, exclude: Sequence[tuple[str, str]] = ()) -> Collected:
    """Expand ``paths`` into targets: folders walked in sorted order.

    ``exclude`` lists ``(path, why)`` pairs of files that are settings, not
    content (keyword lists, the model): found in a folder, they are skipped
    with a note. Hidden entries and ``__pycache__`` folders are never content.
    """
    excluded = _identities(exclude)
    found = Collected()
    for arg in paths:
        if arg == "-":
            found.targets.append(Target(None, STDIN_NAME, True))
        elif os.path.isdir(arg):
            for path, size, identity in _walk(arg):
                why = excluded.get(identity)
                if why is not None:
                    found.skipped.append(f"{display_name(path)} ({why})")
                else:
                    found.targets.append(Target(path, display_name(path), False, size))
        elif os.path.lexists(arg):
            try:
                size = os.stat(arg).st_size
            except OSError:
                size = 0
            found.targets.append(Target(arg, display_name(arg), True, size))
        else:
            found.targets.append(Target(arg, display_name(arg), True, error="no such file or directory"))
    return found


def _identities(exclude: Sequence[tuple[str, str]]) -> dict[tuple[int, int], str]:
    identities = {}
    for path, why in exclude:
        try:
            info = os.stat(path)
        except OSError:
            continue
        identities[(info.st_dev, info.st_ino)] = why
    return identities


def _walk(folder: str) -> Iterator[tuple[str, int, tuple[int, int]]]:
    """Regular files under ``folder``, sorted by path components."""
    entries: list[tuple[tuple[str, ...], str, int, tuple[int, int]]] = []
    stack: list[tuple[str, tuple[str, ...]]] = [(folder, ())]
    while stack:
        directory, parts = stack.pop()
        try:
            with os.scandir(directory) as listing:
                children = list(listing)
        except OSError:
            continue
        for entry in children:
            name = entry.name
            if name.startswith("."):
                continue
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if is_dir:
                if name != "__pycache__":
                    stack.append((entry.path, parts + (name,)))
                continue
            try:
                info = entry.stat()
                size, identity = info.st_size, (info.st_dev, info.st_ino)
            except OSError:
                size, identity = 0, (-1, -1)
            entries.append((parts + (name,), entry.path, size, identity))
    entries.sort()
    for _, path, size, identity in entries:
        yield path, size, identity


# ---------------------------------------------------------------- streaming


def units(targets: Sequence[Target], options: CorpusOptions = CorpusOptions(), stdin: BinaryIO | None = None) -> Iterator[Unit]:
    """Stream every target as work units, in order."""
    for target in targets:
        if target.path is None:
            stream = stdin if stdin is not None else sys.stdin.buffer
            if options.stdin_format == "jsonl":
                yield from _jsonl_units(STDIN_NAME, stream, options)
            else:
                yield from _text_units(STDIN_NAME, stream, options)
            continue
        yield from _file_units(target, options)


def _suffix(path: str) -> str:
    return os.path.splitext(path)[1].lower()


def _file_units(target: Target, options: CorpusOptions) -> Iterator[Unit]:
    assert target.path is not None
    if target.error is not None:
        yield InputError(target.display, target.error)
        return
    path, shown, suffix = target.path, target.display, _suffix(target.path)
    if suffix in PARQUET_SUFFIXES:
        yield from _not_content_in_folders(_parquet_units(path, shown, options), target)
        return
    textual = suffix in TEXT_SUFFIXES or suffix in JSONL_SUFFIXES or suffix in CSV_SUFFIXES
    if not textual:
        known = sniff_medium(b"", path) is not None
        if known or not target.explicit:
            # Images, audio and unknown files found in folders are read by the
            # judging process itself; only text is read here.
            yield FileUnit(path, shown, target.explicit)
            return
    try:
        head = read_head(path, HEAD_BYTES)
    except MediaError as error:
        yield InputError(shown, error.reason, None, 1)
        return
    if sniff_medium(head, "") is not None:
        yield FileUnit(path, shown, target.explicit)  # media bytes under a text name
        return
    try:
        handle = open(path, "rb")
    except OSError as error:
        yield InputError(shown, describe_os_error(error), "text", 1)
        return
    with handle:
        if suffix in JSONL_SUFFIXES:
            yield from _jsonl_units(shown, handle, options)
        elif suffix in CSV_SUFFIXES:
            yield from _not_content_in_folders(_csv_units(shown, handle, options, "\t" if suffix == ".tsv" else ","), target)
        else:
            yield from _text_units(shown, handle, options)


def _not_content_in_folders(found: Iterator[_Found], target: Target) -> Iterator[_Found | SkippedInput]:
    # A table without the message column, met while walking a folder, is
    # some other data file (a model's word list, say): skipped with a note.
    for unit in found:
        if not target.explicit and isinstance(unit, InputError) and unit.reason.startswith(NO_COLUMN):
            yield SkippedInput(target.display, f"{unit.reason.split(' (columns:')[0]}, so not a corpus")
            return
        yield unit


def _raw_lines(stream: BinaryIO, shown: str) -> Iterator[tuple[int, bytes] | InputError]:
    """Lines of a byte stream with their 1-based numbers, read in blocks.

    Only LF ends a line (a CR before it is dropped), so numbers agree with
    editors and ``wc -l``. A leading UTF-8 byte-order mark is dropped.
    """
    pending = b""
    number = 0
    first = True
    while True:
        try:
            block = stream.read(BLOCK_BYTES)
        except OSError as error:
            yield InputError(shown, describe_os_error(error), "text")
            return
        if not block:
            break
        if first:
            first = False
            if block.startswith(codecs.BOM_UTF8):
                block = block[3:]
            if b"\x00" in block[:8192]:
                yield InputError(shown, "binary file (contains NUL bytes), not text", "text")
                return
        pieces = (pending + block).split(b"\n")
        pending = pieces.pop()
        for piece in pieces:
            number += 1
            yield number, piece[:-1] if piece.endswith(b"\r") else piece
    if pending:
        yield number + 1, pending[:-1] if pending.endswith(b"\r") else pending


def _decode_line(raw: bytes) -> tuple[str | None, str | None]:
    try:
        return raw.decode("utf-8"), None
    except UnicodeDecodeError as error:
        return None, f"not UTF-8 text (byte 0x{raw[error.start:error.start + 1].hex()} at offset {error.start} of the line)"


def _text_units(shown: str, stream: BinaryIO, options: CorpusOptions) -> Iterator[Unit]:
    chunk = TextChunk(shown, [], [], None, [], files=1)
    for entry in _raw_lines(stream, shown):
        if isinstance(entry, InputError):
            entry.files, chunk.files = chunk.files, 0
            if len(chunk):
                yield chunk
            yield entry
            return
        number, raw = entry
        text, error = _decode_line(raw)
        if text is not None and not text.strip():
            continue  # blank lines are not messages
        if text is not None and "\x00" in text:
            text, error = None, "binary data (NUL bytes), not text"
        chunk.lines.append(number)
        chunk.texts.append(text)
        assert chunk.errors is not None
        chunk.errors.append(error)
        if len(chunk.texts) >= options.chunk_items:
            yield chunk
            chunk = TextChunk(shown, [], [], None, [])
    if chunk.texts or chunk.files:
        yield chunk


def _jsonl_units(shown: str, stream: BinaryIO, options: CorpusOptions) -> Iterator[Unit]:
    chunk = JsonLinesChunk(shown, [], [], options.text_field, options.id_field, files=1)
    for entry in _raw_lines(stream, shown):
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


def _csv_units(shown: str, stream: BinaryIO, options: CorpusOptions, delimiter: str) -> Iterator[Unit]:
    reader = csv_reader(stream, delimiter)
    try:
        header = next(reader, None)
    except csv.Error as error:
        yield InputError(shown, f"bad CSV header: {error}", "text", 1)
        return
    if header is None:
        yield TextChunk(shown, [], [], files=1)
        return
    try:
        text_index = header.index(options.column)
    except ValueError:
        yield InputError(shown, f"{NO_COLUMN}{options.column!r} (columns: {', '.join(header)})", "text", 1)
        return
    id_index = None
    if options.id_field is not None:
        if options.id_field not in header:
            yield InputError(shown, f"no id column {options.id_field!r} (columns: {', '.join(header)})", "text", 1)
            return
        id_index = header.index(options.id_field)
    yield from csv_row_chunks(shown, reader, options.column, text_index, id_index, 1, options.chunk_items)


def csv_reader(stream: BinaryIO, delimiter: str, encoding: str = "utf-8-sig") -> Iterator[list[str]]:
    """The rows of CSV bytes, as every reader of CSV files reads them."""
    csv.field_size_limit(CSV_FIELD_LIMIT)
    # Undecodable bytes survive as surrogates and make their row an error.
    text = io.TextIOWrapper(stream, encoding=encoding, errors="surrogateescape", newline="")
    return csv.reader(text, delimiter=delimiter)


def csv_row_chunks(
    shown: str,
    reader: Iterator[list[str]],
    column: str,
    text_index: int,
    id_index: int | None,
    first_row: int,
    chunk_items: int,
    files: int = 1,
) -> Iterator[TextChunk]:
    """The rows of a CSV reader past its header as chunks of messages, the
    first numbered ``first_row``: shared by whole files and by file parts
    read where they are judged, so both give the same records."""
    chunk = _new_row_chunk(shown, id_index is not None, files=files)
    row_number = first_row - 1
    while True:
        try:
            row = next(reader)
        except StopIteration:
            break
        except csv.Error as error:
            row_number += 1
            _add_row(chunk, row_number, None, None, f"bad CSV row: {error}; the rest of the file was not read")
            break
        row_number += 1
        item_id = _cell(row, id_index) if id_index is not None else None
        value = _cell(row, text_index)
        if value is None:
            _add_row(chunk, row_number, None, item_id, f"row has no column {column!r}")
        elif _has_surrogates(value):
            _add_row(chunk, row_number, None, item_id, "not UTF-8 text")
        else:
            _add_row(chunk, row_number, value, item_id, None)
        if len(chunk.texts) >= chunk_items:
            yield chunk
            chunk = _new_row_chunk(shown, id_index is not None)
    if chunk.texts or chunk.files:
        yield chunk


def _cell(row: list[str], index: int | None) -> str | None:
    if index is None or index >= len(row):
        return None
    return row[index]


def _has_surrogates(text: str) -> bool:
    try:
        text.encode("utf-8")
        return False
    except UnicodeEncodeError:
        return True


def _new_row_chunk(shown: str, with_ids: bool, files: int = 0) -> TextChunk:
    return TextChunk(shown, [], [], [] if with_ids else None, [], files)


def _add_row(chunk: TextChunk, number: int, text: str | None, item_id: str | None, error: str | None) -> None:
    chunk.lines.append(number)
    chunk.texts.append(text)
    if chunk.ids is not None:
        chunk.ids.append(None if item_id is None else display_name(item_id))
    assert chunk.errors is not None
    chunk.errors.append(error)


def _parquet_units(path: str, shown: str, options: CorpusOptions) -> Iterator[Unit]:
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        yield InputError(shown, "reading Parquet needs pyarrow: pip install 'tavrin[parquet]'", "text", 1)
        return
    try:
        parquet = pq.ParquetFile(path)
        names = parquet.schema_arrow.names
    except (OSError, ValueError, pa.ArrowException) as error:
        yield InputError(shown, f"not a readable Parquet file: {error}", "text", 1)
        return
    if options.column not in names:
        yield InputError(shown, f"{NO_COLUMN}{options.column!r} (columns: {', '.join(names)})", "text", 1)
        return
    if options.id_field is not None and options.id_field not in names:
        yield InputError(shown, f"no id column {options.id_field!r} (columns: {', '.join(names)})", "text", 1)
        return
    columns = [options.column] + ([options.id_field] if options.id_field is not None else [])
    row_number = 0
    files = 1
    try:
        # Without threads: decoding small batches is faster on one thread, and
        # the cores belong to the workers.
        for batch in parquet.iter_batches(batch_size=options.chunk_items, columns=columns, use_threads=False):
            ids = batch.column(1) if options.id_field is not None else None
            yield ArrowChunk(shown, row_number + 1, batch.column(0), ids, options.column, files)
            row_number += batch.num_rows
            files = 0
    except (OSError, ValueError, pa.ArrowException) as error:
        yield InputError(shown, f"Parquet file could not be read after row {row_number}: {error}", "text", files)
        return
    if files:
        yield TextChunk(shown, [], [], files=1)


def text_cells(texts: pa.Array, column: str) -> tuple[list[str | bytes | None], list[str | None]]:
    """The messages of an Arrow column, and a reason for each cell that is not one.

    Valid UTF-8 strings come back as bytes: the engine reads UTF-8, so this
    skips decoding every message into a str and encoding it back. Every
    front end that judges Arrow columns (Parquet scans, Ray, Dask) goes
    through here, so a bad cell gets the same error record everywhere.
    """
    import pyarrow as pa

    values: list[str | bytes | None]
    errors: list[str | None]
    textual = pa.types.is_string(texts.type) or pa.types.is_large_string(texts.type)
    cells = texts.cast(pa.large_binary() if pa.types.is_large_string(texts.type) else pa.binary()) if textual else texts
    if textual and _valid_utf8(texts):
        values = cells.to_pylist()
        errors = [None] * len(values) if texts.null_count == 0 else [_null_reason(v, column) for v in values]
    else:
        checked = [_parquet_text(value, column) for value in cells.to_pylist()]
        values = [text for text, _ in checked]
        errors = [problem for _, problem in checked]
    return values, errors


def id_strings(column: pa.Array) -> list[str | None]:
    """The ids of an Arrow column as text: str() of each non-null value."""
    import pyarrow as pa

    values: list[str | None] = column.to_pylist()
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        return values
    return [None if value is None else str(value) for value in values]


def id_array(column: pa.Array) -> pa.Array:
    """:func:`id_strings` as an Arrow string array (no Python values for
    string and integer ids)."""
    import pyarrow as pa

    kind = column.type
    if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_integer(kind):
        return column.cast(pa.string())
    return pa.array(id_strings(column), pa.string())


def cell_utf8_problem(raw: bytes) -> str | None:
    """Why a cell's bytes are not a message (not UTF-8), or None."""
    _, error = _decode_line(raw)
    return None if error is None else error.replace(" of the line", "")


def _valid_utf8(texts: pa.Array) -> bool:
    import pyarrow as pa

    try:
        texts.validate(full=True)
        return True
    except pa.ArrowInvalid:
        return False


def _null_reason(value: object, column: str) -> str | None:
    return None if value is not None else f"column {column!r} is null"


def _parquet_text(value: object, column: str) -> tuple[str | None, str | None]:
    if isinstance(value, str):
        return value, None
    if isinstance(value, bytes):
        text, error = _decode_line(value)
        return text, None if error is None else error.replace(" of the line", "")
    if value is None:
        return None, f"column {column!r} is null"
    return None, f"column {column!r} is not text ({type(value).__name__})"


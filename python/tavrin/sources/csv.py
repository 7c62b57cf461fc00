"""CSV and TSV files (``.csv``, ``.tsv``): one message per row, under a header.

The message is the ``column`` cell (``--column``), the id the ``id_field``
cell; rows are numbered after the header. A file is read whole by Python's
CSV reader (:func:`csv_units`), or cut into :class:`CsvRange` parts at
record boundaries (:func:`csv_parts`) when its quoting lets a line feed be
told apart from one inside a quoted field; each part is read back with the
same reader (:func:`csv_range_chunks`), so both ways give the same records.
"""

from __future__ import annotations

import codecs
import csv
import functools
import io
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO

from ..errors import MediaError
from ..media import HEAD_BYTES, read_head, sniff_medium
from . import lines
from .lines import read_range
from .work import NO_COLUMN, READ_WHOLE, CorpusOptions, InputError, Target, TextChunk, ReadWhole, display_name

if TYPE_CHECKING:
    import numpy as np

__all__ = [
    "CSV_SUFFIXES",
    "CsvRange",
    "csv_parts",
    "csv_range_chunks",
    "csv_reader",
    "csv_row_chunks",
    "csv_units",
    "part_lines",
    "read_part",
]

CSV_SUFFIXES = frozenset({".csv", ".tsv"})
CSV_FIELD_LIMIT = 16 << 20  # an unterminated quote must not swallow a whole corpus


@dataclass(slots=True)
class CsvRange:
    """Bytes ``start`` to ``end`` of a CSV/TSV file: whole records, the first
    numbered ``first_line`` (rows are numbered after the header, as the
    whole-file reader numbers them). ``header`` is the file's column names."""

    path: str
    display: str
    start: int
    end: int
    first_line: int
    delimiter: str
    header: tuple[str, ...]
    column: str
    id_field: str | None
    files: int = 0

    def __len__(self) -> int:
        return 1


def csv_units(shown: str, stream: BinaryIO, options: CorpusOptions, delimiter: str) -> Iterator[TextChunk | InputError]:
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


def read_part(part: CsvRange) -> list[TextChunk] | InputError:
    """A part's rows as chunks of messages, read from its file where it is judged."""
    try:
        data = read_range(part)
    except MediaError as error:
        return InputError(part.display, error.reason, "text")
    return list(csv_range_chunks(part, data))


def part_lines(part: CsvRange) -> list[int]:
    """The row numbers of a part's rows (one, the first, when it cannot be read)."""
    try:
        data = read_range(part)
    except MediaError:
        return [part.first_line]
    return [line for chunk in csv_range_chunks(part, data) for line in chunk.lines if line is not None]


# With the quoting the CSV reader follows (a field that starts with a quote
# runs to the matching quote, a quote inside it is doubled), a line feed ends
# a record exactly when an even number of quotes comes before it. That holds
# only while every quote sits where the reader treats it as quoting: opening
# a field, doubled inside one, or closing one just before a delimiter or a
# line end. The reader takes other quotes as plain characters (``ab"c``,
# ``"a"b"c``) and a lone carriage return as a record end, so a file with any
# of those, or a record longer than the reader's field limit (the reader
# stops the file there), is read whole by the reader instead.

_QUOTE, _LF, _CR = ord('"'), 10, 13


@dataclass(slots=True)
class _CsvScan:
    """What cutting a CSV file carries from one block to the next."""

    quotes: int = 0  # quotes before the block
    previous: int = _LF  # the byte before the block (a record starts the data)
    close_pending: bool = False  # the block before ended with a closing quote
    cr_pending: bool = False  # ... or with a carriage return
    records: int = 0  # record-ending line feeds before the block
    record_start: int = 0  # where the record open at the block's start began


@functools.lru_cache(maxsize=8)
def _byte_set(*members: int) -> np.ndarray:
    """A lookup table: which of the 256 byte values are ``members``."""
    import numpy as np

    table = np.zeros(256, dtype=bool)
    table[list(members)] = True
    return table


def _csv_record_ends(raw: bytearray, size: int, offset: int, state: _CsvScan, delimiter: int) -> np.ndarray | None:
    """The positions (in the file) of the line feeds of the block ``raw[:size]``
    that end a record, or None when the block breaks the cutting rule.
    Updates ``state``."""
    import numpy as np

    block = np.frombuffer(raw, dtype=np.uint8, count=size)
    if state.close_pending and block[0] not in (delimiter, _LF, _CR, _QUOTE):
        return None
    if state.cr_pending and block[0] != _LF:
        return None
    quotes = np.flatnonzero(block == _QUOTE)
    # Quotes that open a field (even index overall) follow a delimiter, a line
    # feed, the data's start, or the quote they double.
    opening = quotes[state.quotes % 2::2]
    before = block[np.maximum(opening - 1, 0)]
    if len(opening) and opening[0] == 0:
        before[0] = state.previous
    if not _byte_set(delimiter, _LF, _QUOTE)[before].all():
        return None
    # Quotes that close a field come before a delimiter, a line end or the
    # quote that doubles them (the block's last byte waits for the next block).
    closing = quotes[1 - state.quotes % 2::2]
    inner = closing[closing < size - 1]
    if not _byte_set(delimiter, _LF, _CR, _QUOTE)[block[inner + 1]].all():
        return None
    carriages = block[:-1] == _CR
    if np.count_nonzero(carriages) and not (block[1:][carriages] == _LF).all():
        return None  # a lone carriage return
    feeds = np.flatnonzero(block == _LF)
    ends: np.ndarray = feeds[(np.searchsorted(quotes, feeds) + state.quotes) % 2 == 0] + offset
    if len(ends):
        lengths = np.diff(ends, prepend=state.record_start - 1)
        if int(lengths.max()) > CSV_FIELD_LIMIT:
            return None
        state.record_start = int(ends[-1]) + 1
    if offset + size - state.record_start > CSV_FIELD_LIMIT:
        return None  # the record still open
    state.quotes += len(quotes)
    state.previous = int(block[-1])
    state.close_pending = bool(len(closing)) and int(closing[-1]) == size - 1
    state.cr_pending = int(block[-1]) == _CR
    state.records += len(ends)
    return ends


def csv_parts(target: Target, options: CorpusOptions, delimiter: str) -> Iterator[CsvRange | ReadWhole]:
    assert target.path is not None
    try:
        head = read_head(target.path, HEAD_BYTES)
        handle = open(target.path, "rb")
    except (MediaError, OSError):
        yield READ_WHOLE  # the same error record
        return
    if sniff_medium(head, "") is not None:
        handle.close()
        yield READ_WHOLE  # media bytes under a text name
        return
    with handle:
        try:
            cuts = _csv_cuts(handle, ord(delimiter))
            header = _csv_header(handle, cuts, delimiter)
        except OSError:
            cuts, header = None, None
    if cuts is None or header is None or len(cuts) < 2 or options.column not in header:
        yield READ_WHOLE  # read whole: it gives every error as it always has
        return
    if options.id_field is not None and options.id_field not in header:
        yield READ_WHOLE
        return
    files = 1
    for (start, line), (end, _) in zip(cuts, cuts[1:]):
        yield CsvRange(target.path, target.display, start, end, line, delimiter, header, options.column, options.id_field, files)
        files = 0


def _csv_cuts(handle: BinaryIO, delimiter: int) -> list[tuple[int, int]] | None:
    """Where a CSV file's parts start, with the number of their first record
    (the header's end first; the file's end last), or None when the file
    must be read whole. Reads the file once in blocks; the cuts are planned
    before any part is given out, since a fault late in the file sends it
    all to the whole-file reader."""
    head = handle.read(len(codecs.BOM_UTF8))
    start = len(codecs.BOM_UTF8) if head == codecs.BOM_UTF8 else 0
    handle.seek(start)
    state = _CsvScan(record_start=start)
    cuts: list[tuple[int, int]] = []
    position = start
    buffer = bytearray(lines.RANGE_BYTES)  # the one size every range planner reads
    while True:
        size = handle.readinto(buffer)  # type: ignore[attr-defined]
        if not size:
            break
        ends = _csv_record_ends(buffer, size, position, state, delimiter)
        if ends is None:
            return None
        position += size
        if not len(ends):
            continue
        if not cuts:
            cuts.append((int(ends[0]) + 1, 1))  # the header ends here
        if int(ends[-1]) + 1 > cuts[-1][0]:
            cuts.append((int(ends[-1]) + 1, state.records))
    if state.cr_pending:
        return None  # a carriage return at the very end
    if not cuts:
        return None  # a header alone, without a line feed
    if position > cuts[-1][0]:
        cuts.append((position, 0))
    return cuts


def _csv_header(handle: BinaryIO, cuts: list[tuple[int, int]] | None, delimiter: str) -> tuple[str, ...] | None:
    """The column names, read as the whole-file reader reads them."""
    if cuts is None:
        return None
    handle.seek(0)
    data = handle.read(cuts[0][0])
    try:
        header = next(csv_reader(io.BytesIO(data), delimiter), None)
    except csv.Error:
        return None
    return None if header is None else tuple(header)


def csv_range_chunks(part: CsvRange, data: bytes) -> Iterator[TextChunk]:
    """The rows of a CSV part (its bytes ``data``) as chunks of messages."""
    header = list(part.header)
    id_index = header.index(part.id_field) if part.id_field is not None else None
    # No BOM is dropped inside a file: only the file's first bytes may hold one.
    reader = csv_reader(io.BytesIO(data), part.delimiter, encoding="utf-8")
    return csv_row_chunks(part.display, reader, part.column, header.index(part.column), id_index, part.first_line, 1 << 62, part.files)



"""Corpus parts: work units that name their input instead of carrying it.

:func:`plan` turns scan targets into units, like :func:`tavrin.sources.units`,
except that large text corpora become *parts* which the judging process
reads itself:

* :class:`ParquetPart` — one row group of a Parquet file, or a slice of
  a large one;
* :class:`TextRange` — a byte range of a ``.txt`` file (one message per
  line), cut just after a line feed;
* :class:`JsonLinesRange` — a byte range of a JSON Lines file;
* :class:`CsvRange` — a byte range of a CSV or TSV file, cut at a record
  boundary (quoted fields may hold line feeds).

Planning reads only what placing the cuts needs: a Parquet footer, or a
text file's bytes once at memory speed to count line feeds (so every part
knows its first line number). Decoding, judging and rendering happen in the
process that judges the part, so with workers the parent's work per message
is close to nothing. Everything else (media files, standard input, and CSV
files whose quoting the cutting rule cannot follow) comes from
:func:`tavrin.sources.units` unchanged.

A part's records are exactly the records the same rows get from
:func:`tavrin.sources.units`: the same line numbers, the same skipped blank
lines, the same error reasons.
"""

from __future__ import annotations

import codecs
import csv
import functools
import io
import os
import threading
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO

from .errors import MediaError
from .judging import HEAD_BYTES, read_head
from .media import describe_os_error, sniff_medium
from .sources import (
    CSV_FIELD_LIMIT,
    CSV_SUFFIXES,
    JSONL_SUFFIXES,
    NO_COLUMN,
    PARQUET_SUFFIXES,
    TEXT_SUFFIXES,
    CorpusOptions,
    InputError,
    Target,
    TextChunk,
    Unit,
    _decode_line,
    _not_content_in_folders,
    csv_reader,
    csv_row_chunks,
    units,
)

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

__all__ = ["CsvRange", "JsonLinesRange", "ParquetPart", "TextRange", "plan"]

RANGE_BYTES = 1 << 20  # bytes of text per part: about the chunk of 2048 chat messages times 16
# Rows per part of a larger Parquet row group. Writers put up to a million
# rows or more in one group (pyarrow's default), which as one part would give
# a second worker nothing to do.
PARQUET_SLICE_ROWS = 1 << 17
SMALL_TEXT_BYTES = 1 << 16  # at most this large, a file of few lines is read as one chunk (see _one_chunk)
NUL_WINDOW = 8192  # a file with a NUL byte this early is binary, not text


@dataclass(slots=True)
class ParquetPart:
    """``rows`` rows of row group ``row_group`` of a Parquet file, from row
    ``offset`` of the group on; the first of them is line ``first_line``."""

    path: str
    display: str
    row_group: int
    first_line: int
    rows: int
    column: str
    id_field: str | None
    files: int = 0
    offset: int = 0

    def __len__(self) -> int:
        return self.rows


@dataclass(slots=True)
class TextRange:
    """Bytes ``start`` to ``end`` of a text file, whose first line is ``first_line``."""

    path: str
    display: str
    start: int
    end: int
    first_line: int
    files: int = 0

    def __len__(self) -> int:
        return 1  # the lines are counted where they are read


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


Part = ParquetPart | TextRange | JsonLinesRange | CsvRange


def plan(
    targets: Sequence[Target], options: CorpusOptions = CorpusOptions(), stdin: BinaryIO | None = None, *, one_process: bool = False
) -> Iterator[Unit | Part]:
    """Every target as work units, in order, large corpora as parts.

    With ``one_process`` (the units are judged where they are planned) a
    text or JSON Lines file of one chunk's lines is read as that chunk: the
    same records as its one part, without the Arrow machinery, whose import
    would be most of a short run."""
    for target in targets:
        suffix = os.path.splitext(target.path)[1].lower() if target.path is not None else ""
        if target.path is None or target.error is not None:
            yield from units([target], options, stdin)
        elif suffix in PARQUET_SUFFIXES:
            yield from _not_content_in_folders(_parquet_parts(target, options), target)
        elif (suffix in JSONL_SUFFIXES or (suffix in TEXT_SUFFIXES and _have_pyarrow())) and not (one_process and _one_chunk(target.path, options)):
            # Text parts are judged as Arrow columns; without pyarrow the
            # lines are read here, as before.
            yield from _range_parts(target, options, suffix in JSONL_SUFFIXES)
        elif suffix in CSV_SUFFIXES:
            yield from _csv_parts(target, options, "\t" if suffix == ".tsv" else ",")
        else:
            yield from units([target], options, stdin)


def _have_pyarrow() -> bool:
    import importlib.util
    import sys

    if "pyarrow" in sys.modules:
        return sys.modules["pyarrow"] is not None
    try:
        return importlib.util.find_spec("pyarrow") is not None  # found, not imported: that is for the workers
    except ValueError:
        return False


def _one_chunk(path: str, options: CorpusOptions) -> bool:
    """Whether a text or JSON Lines file is small and of fewer lines than a chunk holds."""
    try:
        if os.path.getsize(path) > SMALL_TEXT_BYTES or not os.path.isfile(path):
            return False
        with open(path, "rb") as handle:
            return handle.read(SMALL_TEXT_BYTES + 1).count(b"\n") < options.chunk_items
    except OSError:
        return False  # the part reader reports it


# ---------------------------------------------------------------- Parquet


def _parquet_parts(target: Target, options: CorpusOptions) -> Iterator[Unit | Part]:
    assert target.path is not None
    path, shown = target.path, target.display
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        yield from units([target], options)  # says that Parquet needs pyarrow
        return
    try:
        metadata = pq.ParquetFile(path).metadata
        names = metadata.schema.to_arrow_schema().names
    except (OSError, ValueError, pa.ArrowException):
        yield from units([target], options)  # the same error record
        return
    if options.column not in names or (options.id_field is not None and options.id_field not in names):
        yield from units([target], options)
        return
    first = 1
    files = 1
    for group in range(metadata.num_row_groups):
        rows = metadata.row_group(group).num_rows
        for offset in range(0, rows, PARQUET_SLICE_ROWS):
            count = min(PARQUET_SLICE_ROWS, rows - offset)
            yield ParquetPart(path, shown, group, first, count, options.column, options.id_field, files, offset)
            first += count
            files = 0
    if files:
        yield TextChunk(shown, [], [], files=1)


def parquet_part_columns(part: ParquetPart) -> tuple[pa.Array, pa.Array | None]:
    """The message column and the id column (or None) of a part's rows."""
    table = _row_group(part)
    if part.offset or part.rows < table.num_rows:
        table = table.slice(part.offset, part.rows)
    texts = table.column(0).combine_chunks()
    ids = table.column(1).combine_chunks() if part.id_field is not None else None
    return texts, ids


# The last row group a process read, for the other slices of the same group
# that come its way: a group is decoded once per process, not once per slice.
_last_group: tuple[tuple[object, ...], pa.Table] | None = None
_last_group_lock = threading.Lock()


def _row_group(part: ParquetPart) -> pa.Table:
    global _last_group
    import pyarrow.parquet as pq

    columns = [part.column] + ([part.id_field] if part.id_field is not None else [])
    status = os.stat(part.path)
    key = (part.path, status.st_size, status.st_mtime_ns, part.row_group, tuple(columns))
    with _last_group_lock:
        if _last_group is not None and _last_group[0] == key:
            table = _last_group[1]
        else:
            _last_group = None  # let the previous group go before reading the next
            # Without threads: the cores belong to the workers.
            table = pq.ParquetFile(part.path).read_row_group(part.row_group, columns=columns, use_threads=False)
            if part.rows < table.num_rows:  # a slice: the group's other slices may follow
                _last_group = (key, table)
        if part.offset + part.rows >= table.num_rows:
            _last_group = None  # the group's last slice: nothing more to serve
    return table


# ---------------------------------------------------------------- text ranges


def _range_parts(target: Target, options: CorpusOptions, jsonl: bool) -> Iterator[Unit | Part]:
    assert target.path is not None
    path, shown = target.path, target.display
    try:
        head = read_head(path, HEAD_BYTES)
    except MediaError:
        yield from units([target], options)  # the same error record
        return
    if sniff_medium(head, "") is not None:
        yield from units([target], options)  # media bytes under a text name
        return
    try:
        handle = open(path, "rb")
    except OSError:
        yield from units([target], options)
        return
    with handle:
        yield from _cut(handle, target, options, jsonl)


def _cut(handle: BinaryIO, target: Target, options: CorpusOptions, jsonl: bool) -> Iterator[Unit | Part]:
    # Reads the file once in blocks and cuts it after the last line feed of
    # each block; counting the line feeds gives every part its first line.
    import numpy as np

    shown = target.display
    try:
        head = handle.read(len(codecs.BOM_UTF8) + NUL_WINDOW)
    except OSError:
        yield from units([target], options)  # the same error record
        return
    start = len(codecs.BOM_UTF8) if head.startswith(codecs.BOM_UTF8) else 0
    if b"\x00" in head[start: start + NUL_WINDOW]:
        if jsonl:
            yield from units([target], options)  # reported as the line reader does
        else:
            yield InputError(shown, "binary file (contains NUL bytes), not text", "text", 1)
        return
    handle.seek(start)
    position = start
    line = 1
    files = 1
    # One buffer, refilled: a new block for every read would cost a page
    # fault per 4 KiB, more than finding the cuts.
    buffer = bytearray(RANGE_BYTES)
    while True:
        try:
            size = handle.readinto(buffer)  # type: ignore[attr-defined]
            block = memoryview(buffer)[:size]
        except OSError as error:
            if position > start:
                yield _part(target, options, jsonl, start, position, line, files)
                files = 0
            yield InputError(shown, describe_os_error(error), "text", files)
            return
        if not size:
            break
        cut = buffer.rfind(b"\n", 0, size)
        position += len(block)
        if cut < 0:
            continue  # one long line so far: the part grows
        end = position - len(block) + cut + 1
        yield _part(target, options, jsonl, start, end, line, files)
        files = 0
        # Bytes of the part before this block hold no line feed, or the
        # part would have been cut there.
        # Counted by numpy: several times faster than bytes.count for one byte.
        line += int(np.count_nonzero(np.frombuffer(buffer, dtype=np.uint8, count=cut + 1) == 10))
        start = end
    if position > start or files:
        yield _part(target, options, jsonl, start, position, line, files)


def _part(target: Target, options: CorpusOptions, jsonl: bool, start: int, end: int, line: int, files: int) -> Part:
    assert target.path is not None
    if jsonl:
        return JsonLinesRange(target.path, target.display, start, end, line, options.text_field, options.id_field, files)
    return TextRange(target.path, target.display, start, end, line, files)


def read_range(part: TextRange | JsonLinesRange | CsvRange) -> bytes:
    """The bytes of a part (MediaError when the file cannot be read)."""
    try:
        with open(part.path, "rb") as handle:
            handle.seek(part.start)
            return handle.read(part.end - part.start)
    except OSError as error:
        raise MediaError(part.display, describe_os_error(error)) from None


def split_range(data: bytes) -> tuple[np.ndarray, np.ndarray]:
    """The (start, end) byte offsets of every line of ``data``.

    A line ends at a line feed, which is not part of it, nor is one carriage
    return before it; a last line without a line feed counts unless empty.
    """
    import numpy as np

    raw = np.frombuffer(data, dtype=np.uint8)
    feeds = np.flatnonzero(raw == 10)
    starts = np.concatenate(([0], feeds + 1))
    ends = np.concatenate((feeds, [len(raw)]))
    if len(raw) == 0 or starts[-1] == len(raw):
        starts, ends = starts[:-1], ends[:-1]  # nothing after the last line feed
    if len(ends):
        before = np.maximum(ends - 1, 0)
        carriage = (ends > starts) & (raw[before] == 13)
        ends = ends - carriage
    return starts, ends


def range_lines(data: bytes, starts: np.ndarray, ends: np.ndarray) -> pa.Array:
    """Every line of ``data`` (from :func:`split_range`) as an Arrow binary
    array, built without a Python object per line."""
    import numpy as np

    import pyarrow as pa

    raw = np.frombuffer(data, dtype=np.uint8)
    count = len(starts)
    # Each line's terminator is the bytes between its end and the next
    # line's start (or the end of the data); dropping them packs the lines.
    following = np.append(starts[1:], len(raw)) if count else starts
    dropped = following - ends
    keep = np.ones(len(raw), dtype=bool)
    keep[:starts[0] if count else len(raw)] = False
    for width in np.unique(dropped).tolist():  # 0, 1 (LF) or 2 (CR LF)
        for step in range(width):
            keep[ends[dropped == width] + step] = False
    body = raw[keep]
    offsets = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(ends - starts, out=offsets[1:])
    kind = pa.large_binary() if offsets[-1] >= 1 << 31 else pa.binary()
    offset_type = np.int64 if kind == pa.large_binary() else np.int32
    return pa.Array.from_buffers(kind, count, [None, pa.py_buffer(offsets.astype(offset_type)), pa.py_buffer(body)])


# What each byte tells about a line, as bits: a character str.strip()
# keeps (ASCII, not whitespace), a byte of a non-ASCII character, a NUL.
_SOLID, _HIGH, _NUL = 1, 2, 4
@functools.cache
def _byte_classes() -> np.ndarray:
    """What each byte value tells about a line (the bits above), by value."""
    import numpy as np

    classes = np.full(256, _SOLID, dtype=np.uint8)
    classes[[9, 10, 11, 12, 13, 28, 29, 30, 31, 32]] = 0  # ASCII whitespace to str.isspace()
    classes[128:] = _HIGH
    # Lead bytes of characters none of which is whitespace (every non-ASCII space
    # starts with C2, E1, E2 or E3): a line holding one is not blank, whatever
    # else it holds, so Arabic-script lines need no closer look.
    classes[0xC3:0xE1] |= _SOLID
    classes[0xE4:] |= _SOLID
    classes[0] = _SOLID | _NUL
    return classes


def text_lines(data: bytes) -> tuple[pa.Array, np.ndarray, dict[int, str]]:
    """The messages of a text part: lines without the blank ones.

    Returns the messages (binary), each one's index among all lines, and the
    messages that are errors instead (not UTF-8; NUL bytes), by position.
    """
    import numpy as np

    raw = np.frombuffer(data, dtype=np.uint8)
    starts, ends = split_range(data)
    if not len(starts):
        return range_lines(data, starts, ends), np.zeros(0, dtype=np.int64), {}
    # A line's bytes and its terminator (whitespace, so harmless) together.
    found = np.bitwise_or.reduceat(_byte_classes()[raw], starts) if len(raw) else np.zeros(len(starts), dtype=np.uint8)
    found[starts == ends] = 0  # reduceat reads one byte of an empty line
    keep = (found & (_SOLID | _HIGH)) != 0
    # Only lines of non-ASCII characters and spaces need Python's judgement
    # of whitespace (str.strip() knows Unicode spaces).
    for index in np.flatnonzero(found == _HIGH).tolist():
        text, _ = _decode_line(data[starts[index]: ends[index]])
        if text is not None and not text.strip():
            keep[index] = False
    kept = np.flatnonzero(keep)
    lines = range_lines(data, starts, ends)
    if len(kept) < len(starts):
        from .arrow_arrays import bools

        lines = lines.filter(bools(keep))
    problems: dict[int, str] = {}
    if _invalid_utf8(lines):
        for position, index in enumerate(kept.tolist()):
            _, error = _decode_line(data[starts[index]: ends[index]])
            if error is not None:
                problems[position] = error
    for position in np.flatnonzero(found[kept] & _NUL).tolist():
        problems.setdefault(position, "binary data (NUL bytes), not text")
    return lines, kept, problems


def _invalid_utf8(lines: pa.Array) -> bool:
    import pyarrow as pa

    try:
        lines.cast(pa.string())
        return False
    except pa.ArrowInvalid:
        return True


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


def not_a_corpus(reason: str) -> bool:
    """Whether an input error says a table lacks the message column."""
    return reason.startswith(NO_COLUMN)


# ---------------------------------------------------------------- CSV ranges
#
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


def _csv_parts(target: Target, options: CorpusOptions, delimiter: str) -> Iterator[Unit | Part]:
    assert target.path is not None
    try:
        head = read_head(target.path, HEAD_BYTES)
        handle = open(target.path, "rb")
    except (MediaError, OSError):
        yield from units([target], options)  # the same error record
        return
    if sniff_medium(head, "") is not None:
        handle.close()
        yield from units([target], options)  # media bytes under a text name
        return
    with handle:
        try:
            cuts = _csv_cuts(handle, ord(delimiter))
            header = _csv_header(handle, cuts, delimiter)
        except OSError:
            cuts, header = None, None
    if cuts is None or header is None or len(cuts) < 2 or options.column not in header:
        yield from units([target], options)  # read whole: it gives every error as it always has
        return
    if options.id_field is not None and options.id_field not in header:
        yield from units([target], options)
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
    buffer = bytearray(RANGE_BYTES)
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

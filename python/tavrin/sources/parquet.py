"""Parquet files (``.parquet``, ``.pq``): one message per row (needs pyarrow).

The message is the ``column`` cell (``--column``), the id the ``id_field``
cell; rows are numbered from 1. Read whole in batches (:func:`parquet_units`,
:class:`ArrowChunk` units), or planned from the footer alone into
:class:`ParquetPart` parts, one row group or a slice of a large one
(:func:`parquet_parts`), which the judging process reads itself as one
Arrow column (:func:`read_part`).
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING

from .cells import cell_utf8_problem, id_strings, is_text_array, text_cells, utf8_problems
from .work import NO_COLUMN, READ_WHOLE, ArrowTexts, CorpusOptions, InputError, Target, TextChunk, ReadWhole

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = [
    "PARQUET_SUFFIXES",
    "ArrowChunk",
    "ParquetPart",
    "parquet_part_columns",
    "parquet_parts",
    "parquet_units",
    "part_lines",
    "read_part",
]

PARQUET_SUFFIXES = frozenset({".parquet", ".pq"})
# Rows per part of a larger Parquet row group. Writers put up to a million
# rows or more in one group (pyarrow's default), which as one part would give
# a second worker nothing to do.
PARQUET_SLICE_ROWS = 1 << 17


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


def parquet_units(path: str, shown: str, options: CorpusOptions) -> Iterator[ArrowChunk | TextChunk | InputError]:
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


def parquet_parts(target: Target, options: CorpusOptions) -> Iterator[ParquetPart | TextChunk | ReadWhole]:
    assert target.path is not None
    path, shown = target.path, target.display
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        yield READ_WHOLE  # says that Parquet needs pyarrow
        return
    try:
        metadata = pq.ParquetFile(path).metadata
        names = metadata.schema.to_arrow_schema().names
    except (OSError, ValueError, pa.ArrowException):
        yield READ_WHOLE  # the same error record
        return
    if options.column not in names or (options.id_field is not None and options.id_field not in names):
        yield READ_WHOLE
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


def read_part(part: ParquetPart) -> ArrowTexts | list[TextChunk] | InputError:
    """A part's messages, read from its file where it is judged: one Arrow
    column, or (for a column of other values) messages with an error each."""
    import numpy as np
    import pyarrow as pa

    try:
        texts, ids = parquet_part_columns(part)
    except (OSError, ValueError, pa.ArrowException) as error:
        return InputError(part.display, f"Parquet file could not be read after row {part.first_line - 1}: {error}", "text")
    if not is_text_array(texts):  # a column of other values: an error per row
        return [ArrowChunk(part.display, part.first_line, texts, ids, part.column, part.files).to_text_chunk()]
    lines = np.arange(part.first_line, part.first_line + len(texts), dtype=np.int64)
    problems = utf8_problems(texts, cell_utf8_problem)
    return ArrowTexts(part.display, texts, lines, ids, problems, null_reason=f"column {part.column!r} is null")


def part_lines(part: ParquetPart) -> list[int]:
    """The row numbers of a part's rows."""
    return list(range(part.first_line, part.first_line + part.rows))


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



"""Planning a scan: targets into work units, large corpora into parts.

:func:`plan` turns scan targets into units, like
:func:`tavrin.sources.files.units`, except that large text corpora become
*parts* which the judging process reads itself, each planned by its format's
module:

* :class:`~tavrin.sources.parquet.ParquetPart` — one row group of a Parquet
  file, or a slice of a large one;
* :class:`~tavrin.sources.text.TextRange` — a byte range of a ``.txt`` file
  (one message per line), cut just after a line feed;
* :class:`~tavrin.sources.jsonl.JsonLinesRange` — a byte range of a JSON
  Lines file;
* :class:`~tavrin.sources.csv.CsvRange` — a byte range of a CSV or TSV file,
  cut at a record boundary (quoted fields may hold line feeds).

Planning reads only what placing the cuts needs: a Parquet footer, or a
text file's bytes once at memory speed to count line feeds (so every part
knows its first line number). Decoding, judging and rendering happen in the
process that judges the part (:func:`read_part`), so with workers the
parent's work per message is close to nothing. Everything else (media
files, standard input, and CSV files whose quoting the cutting rule cannot
follow) comes from :func:`tavrin.sources.files.units` unchanged.

A part's records are exactly the records the same rows get from
:func:`tavrin.sources.files.units`: the same line numbers, the same skipped
blank lines, the same error reasons.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence
from typing import BinaryIO

from . import csv, jsonl, parquet, text
from .csv import CSV_SUFFIXES, CsvRange
from .files import Unit, units
from .jsonl import JSONL_SUFFIXES, JsonLinesRange
from .parquet import PARQUET_SUFFIXES, ParquetPart
from .text import TEXT_SUFFIXES, TextRange
from .work import ArrowTexts, CorpusOptions, InputError, Target, TextChunk, ReadWhole, not_content_in_folders

__all__ = ["PARTS", "Part", "part_lines", "plan", "read_part"]

SMALL_TEXT_BYTES = 1 << 16  # at most this large, a file of few lines is read as one chunk (see _one_chunk)

Part = ParquetPart | TextRange | JsonLinesRange | CsvRange
PARTS = (ParquetPart, TextRange, JsonLinesRange, CsvRange)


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
            yield from not_content_in_folders(_or_whole(parquet.parquet_parts(target, options), target, options), target)
        elif (suffix in JSONL_SUFFIXES or (suffix in TEXT_SUFFIXES and _have_pyarrow())) and not (one_process and _one_chunk(target.path, options)):
            # Text parts are judged as Arrow columns; without pyarrow the
            # lines are read here, as before.
            if suffix in JSONL_SUFFIXES:
                yield from _or_whole(jsonl.jsonl_parts(target, options), target, options)
            else:
                yield from _or_whole(text.text_parts(target), target, options)
        elif suffix in CSV_SUFFIXES:
            yield from _or_whole(csv.csv_parts(target, options, "\t" if suffix == ".tsv" else ","), target, options)
        else:
            yield from units([target], options, stdin)


def _or_whole(planned: Iterator[Unit | Part | ReadWhole], target: Target, options: CorpusOptions) -> Iterator[Unit | Part]:
    # A format's planner says first, before any part, when the file is to be
    # read whole instead: its whole-file reader gives the same error records.
    for item in planned:
        if isinstance(item, ReadWhole):
            yield from units([target], options)
            return
        yield item


def read_part(part: Part) -> ArrowTexts | list[TextChunk] | InputError:
    """A part's messages, read by its format's module where it is judged."""
    if isinstance(part, ParquetPart):
        return parquet.read_part(part)
    if isinstance(part, TextRange):
        return text.read_part(part)
    if isinstance(part, CsvRange):
        return csv.read_part(part)
    return jsonl.read_part(part)


def part_lines(part: Part) -> list[int]:
    """The line numbers of a part's items, read again by its format's module
    (for the rare part whose judging process died)."""
    if isinstance(part, ParquetPart):
        return parquet.part_lines(part)
    if isinstance(part, TextRange):
        return text.part_lines(part)
    if isinstance(part, CsvRange):
        return csv.part_lines(part)
    return jsonl.part_lines(part)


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



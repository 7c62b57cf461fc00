"""Sources: where the items of a scan come from, and how each format is read.

The first stage of the pipeline. A scan's paths become work units here:

* :mod:`~tavrin.sources.work` — what this stage hands on: targets, units
  (:class:`TextChunk`, :class:`FileUnit`, :class:`InputError`, ...) and
  corpus options;
* :mod:`~tavrin.sources.files` — :func:`collect` walks the paths,
  :func:`units` reads each file whole into units;
* :mod:`~tavrin.sources.parts` — :func:`plan` cuts large corpora into parts
  that the judging process reads itself, and reads a part back;
* one module per input format, each holding all of that format's reading
  (whole-file units, planning its parts, reading a part back, and the line
  numbers of a part whose worker died): :mod:`~tavrin.sources.text`,
  :mod:`~tavrin.sources.jsonl`, :mod:`~tavrin.sources.csv`,
  :mod:`~tavrin.sources.parquet`;
* :mod:`~tavrin.sources.lines` — line files: reading lines, cutting and
  reading byte ranges (text and JSON Lines);
* :mod:`~tavrin.sources.cells` — messages as bytes and Arrow cells: which
  are text, and why the others are not.

Every unit turns into records by :func:`tavrin.running.unit.process`:
each message, row or file yields exactly one record, a report or an error.
"""

from __future__ import annotations

from .cells import cell_utf8_problem, decode_line, id_array, id_strings, is_text_array, text_cells, utf8_problems
from .csv import CSV_FIELD_LIMIT, CSV_SUFFIXES, CsvRange, csv_range_chunks, csv_reader, csv_row_chunks
from .files import CORPUS_SUFFIXES, STDIN_NAME, Unit, collect, units
from .jsonl import JSONL_SUFFIXES, JsonLinesChunk, JsonLinesRange, jsonl_rows, parse_json_rows
from .lines import RANGE_BYTES, range_lines, read_range, split_range
from .parquet import PARQUET_SLICE_ROWS, PARQUET_SUFFIXES, ArrowChunk, ParquetPart, parquet_part_columns
from .parts import PARTS, Part, part_lines, plan, read_part
from .text import TEXT_SUFFIXES, TextRange, text_lines
from .work import (
    NO_COLUMN,
    ArrowTexts,
    Collected,
    CorpusOptions,
    FileUnit,
    InputError,
    SkippedInput,
    Target,
    TextChunk,
    display_name,
    not_a_corpus,
)

__all__ = [
    "CORPUS_SUFFIXES",
    "CSV_FIELD_LIMIT",
    "CSV_SUFFIXES",
    "JSONL_SUFFIXES",
    "NO_COLUMN",
    "PARQUET_SLICE_ROWS",
    "PARQUET_SUFFIXES",
    "PARTS",
    "RANGE_BYTES",
    "STDIN_NAME",
    "TEXT_SUFFIXES",
    "ArrowChunk",
    "ArrowTexts",
    "Collected",
    "CorpusOptions",
    "CsvRange",
    "FileUnit",
    "InputError",
    "JsonLinesChunk",
    "JsonLinesRange",
    "ParquetPart",
    "Part",
    "SkippedInput",
    "Target",
    "TextChunk",
    "TextRange",
    "Unit",
    "cell_utf8_problem",
    "collect",
    "csv_range_chunks",
    "csv_reader",
    "csv_row_chunks",
    "decode_line",
    "display_name",
    "id_array",
    "id_strings",
    "is_text_array",
    "jsonl_rows",
    "not_a_corpus",
    "parquet_part_columns",
    "parse_json_rows",
    "part_lines",
    "plan",
    "range_lines",
    "read_part",
    "read_range",
    "split_range",
    "text_cells",
    "text_lines",
    "units",
    "utf8_problems",
]

"""Records: one row per judged item, how each output form renders it, and where it goes.

The third stage of the pipeline:

* :mod:`~tavrin.records.batch` — the record schema and :class:`RecordBatch`,
  the columns records travel in, with their JSON Lines encoding;
* :mod:`~tavrin.records.arrays` — numpy columns and short string lists as
  Arrow arrays, built from buffers;
* :mod:`~tavrin.records.render` — :class:`~tavrin.records.render.Renderer`
  (JSON Lines, the terminal table, or nothing) and the
  :class:`~tavrin.records.render.Outcome` of one unit: rendered text and counts;
* :mod:`~tavrin.records.explain` — the keyword matches behind text records
  (``--explain``);
* :mod:`~tavrin.records.parquet_shards` — Parquet written where records are
  made, stitched where they meet;
* :mod:`~tavrin.records.sinks` — where rendered records go: the terminal,
  a ``.jsonl`` file, a ``.parquet`` file.

Importing this package loads the schema only; the other modules are
imported by what uses them.
"""

from __future__ import annotations

from .batch import (
    COLUMNS,
    KNOWN_COLUMN,
    MEDIA,
    MUSIC_COLUMN,
    OCR_COLUMN,
    RecordBatch,
    arrow_schema,
    json_lines,
    json_lines_bytes,
    json_record,
    report_fields,
    text_report_fields,
)

__all__ = [
    "COLUMNS",
    "KNOWN_COLUMN",
    "MEDIA",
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

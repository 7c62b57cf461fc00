"""Judging: one engine per process turns items into records.

The second stage of the pipeline:

* :mod:`~tavrin.judging.judge` — :class:`Judge` wraps an engine built from
  an :class:`~tavrin.settings.EngineSpec` and appends one record per item
  (texts, decoded images and audio, file contents, files on disk) to a
  :class:`~tavrin.records.batch.RecordBatch`; :func:`judge_for` keeps one
  judge per process, so every front end (the worker pool, Ray actors, Dask
  workers, the HTTP service) builds its engine once; :func:`judge_table` is
  the framework-neutral form of the step, a ``pyarrow.Table`` in and the
  record columns out;
* :mod:`~tavrin.judging.text_column` — a column of messages judged in one
  engine call, straight into Arrow records.
"""

from __future__ import annotations

from ..media import HEAD_BYTES, read_file, read_head
from .judge import Judge, audio_detail, excerpt, image_detail, judge_for, judge_table, table_columns, text_detail

__all__ = [
    "HEAD_BYTES",
    "Judge",
    "audio_detail",
    "excerpt",
    "image_detail",
    "judge_for",
    "judge_table",
    "read_file",
    "read_head",
    "table_columns",
    "text_detail",
]


def __getattr__(name: str) -> object:
    # The other names of the judging module (the judge this process keeps,
    # judge._cached, among them), read where they live.
    from . import judge

    try:
        return getattr(judge, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None

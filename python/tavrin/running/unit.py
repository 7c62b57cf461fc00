"""Judging one unit of work into an :class:`~tavrin.records.render.Outcome`.

:func:`process` is what every judging process (this one with ``-j 1``, each
worker of the pool otherwise) does with a unit from
:mod:`tavrin.sources`: a part is read back by its format's module, the
messages or files go to the process's :class:`~tavrin.judging.judge.Judge`,
and the records are rendered by :func:`tavrin.records.render.finish`.
:func:`failed` gives the outcome of a unit whose judging process died, and
:class:`Narrowed` a unit judged again without the items that killed workers.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from ..judging.judge import Judge
from ..records.batch import RecordBatch
from ..records.render import Outcome, Renderer, finish
from ..sources.cells import id_array
from ..sources.files import Unit
from ..sources.jsonl import JsonLinesChunk
from ..sources.parquet import ArrowChunk
from ..sources.parts import PARTS, Part, part_lines, read_part
from ..sources.work import ArrowTexts, FileUnit, InputError, SkippedInput, TextChunk

__all__ = ["Narrowed", "Work", "failed", "item_count", "process"]

# What the pipeline judges: the units of tavrin.sources.files, or corpus
# parts that the judging process reads itself (tavrin.sources.parts).
Work = Unit | Part


@dataclass(slots=True)
class Narrowed:
    """A unit judged again after judging it killed worker processes.

    ``lost`` maps items (by position in the unit) whose judging killed a
    worker to the reason their error record gives; they are not handed to
    the engine again. With a ``window`` (lo, hi) only items lo to hi - 1 are
    judged, as a trial whose records are dropped: the worker pool runs such
    trials to find the items that kill a worker.
    """

    unit: Work
    lost: dict[int, str] = field(default_factory=dict)
    window: tuple[int, int] | None = None


def process(judge: Judge, unit: Work | Narrowed, renderer: Renderer) -> Outcome:
    """Judge one unit and render its records (a trial's records are dropped)."""
    spare = None
    if isinstance(unit, Narrowed):
        spare, unit = unit, unit.unit
    batch = RecordBatch()
    skipped: list[str] = []
    files = getattr(unit, "files", 0)
    if isinstance(unit, PARTS):
        batch = _judge_part(judge, read_part(unit), spare)
    else:
        if isinstance(unit, (ArrowChunk, JsonLinesChunk)):
            unit = unit.to_text_chunk()
        if isinstance(unit, TextChunk):
            texts, lines, ids, errors = _spared_lists(spare, unit.texts, unit.lines, unit.ids, unit.errors)
            judge.texts(batch, texts, path=unit.path, lines=list(lines), ids=ids, errors=errors)
        elif isinstance(unit, FileUnit):
            if spare is not None and 0 in spare.lost:
                return failed(unit, spare.lost[0], renderer)
            note = judge.file(batch, unit.path, display=unit.display, explicit=unit.explicit)
            if note is not None:
                skipped.append(f"{unit.display} ({note})")
            else:
                files = 1
        elif isinstance(unit, SkippedInput):
            skipped.append(f"{unit.display} ({unit.reason})")
        else:
            batch.add_error(unit.reason, path=unit.display, medium=unit.medium)
    if spare is not None and spare.window is not None:
        return Outcome(items=len(batch))  # a trial: that the worker lived is all it tells
    return finish(batch, renderer, files, skipped)


def _judge_part(judge: Judge, read: ArrowTexts | list[TextChunk] | InputError, spare: Narrowed | None) -> RecordBatch:
    """The records of a part's messages, as its format's module read them."""
    batch = RecordBatch()
    if isinstance(read, InputError):
        batch.add_error(read.reason, path=read.display, medium=read.medium)
        return batch
    if isinstance(read, ArrowTexts):
        texts, lines, ids, problems = _spared_array(spare, read.texts, read.lines, read.ids, read.problems)
        return judge.text_array(
            texts,
            path=read.path,
            lines=lines,
            ids=id_array(ids) if ids is not None else None,
            null_reason=read.null_reason,
            problems=problems,
        )
    chunks = read
    if spare is not None and len(chunks) > 1:  # one column, so that positions count across chunks
        chunks = [
            TextChunk(
                chunks[0].path,
                [line for chunk in chunks for line in chunk.lines],
                [text for chunk in chunks for text in chunk.texts],
                None if chunks[0].ids is None else [name for chunk in chunks for name in chunk.ids or [None] * len(chunk)],
                [error for chunk in chunks for error in chunk.errors or [None] * len(chunk)],
            )
        ]
    for chunk in chunks:
        texts, lines, ids, errors = _spared_lists(spare, chunk.texts, chunk.lines, chunk.ids, chunk.errors)
        judge.texts(batch, texts, path=chunk.path, lines=list(lines), ids=ids, errors=errors)
    return batch


def _spared_lists(
    spare: Narrowed | None, texts: Sequence[Any], lines: Sequence[int | None], ids: list[str | None] | None, errors: list[str | None] | None
) -> tuple[list[Any], Sequence[int | None], list[str | None] | None, list[str | None] | None]:
    """A column of messages cut to a trial's window, lost items turned into errors."""
    if spare is None:
        return texts, lines, ids, errors  # type: ignore[return-value]
    low, high = spare.window or (0, len(texts))
    kept_texts, kept_lines = list(texts[low:high]), list(lines[low:high])
    kept_ids = None if ids is None else list(ids[low:high])
    kept_errors: list[str | None] = [None] * (high - low) if errors is None else list(errors[low:high])
    for index, reason in spare.lost.items():
        if low <= index < high:
            kept_texts[index - low] = None
            kept_errors[index - low] = reason
    return kept_texts, kept_lines, kept_ids, kept_errors


def _spared_array(
    spare: Narrowed | None, texts: Any, lines: Any, ids: Any, problems: dict[int, str]
) -> tuple[Any, Any, Any, dict[int, str]]:
    """:func:`_spared_lists` for an Arrow column: lost cells become nulls
    (so the engine never sees them) whose record gives the reason."""
    if spare is None:
        return texts, lines, ids, problems
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    low, high = spare.window or (0, len(texts))
    texts, lines = texts.slice(low, high - low), lines[low:high]
    ids = None if ids is None else ids.slice(low, high - low)
    problems = {index - low: reason for index, reason in problems.items() if low <= index < high}
    lost = {index - low: reason for index, reason in spare.lost.items() if low <= index < high}
    if lost:
        mask = np.zeros(len(texts), dtype=bool)
        mask[list(lost)] = True
        texts = pc.if_else(pa.array(mask), pa.scalar(None, texts.type), texts)
        problems.update(lost)
    return texts, lines, ids, problems


def failed(unit: Work, reason: str, renderer: Renderer) -> Outcome:
    """The outcome of a unit whose judging process died: one error per item."""
    batch = RecordBatch()
    if isinstance(unit, ArrowChunk):
        unit = unit.to_text_chunk()
    if isinstance(unit, (TextChunk, JsonLinesChunk)):
        ids = unit.ids if isinstance(unit, TextChunk) else None
        for index, line in enumerate(unit.lines):
            batch.add_error(reason, path=unit.path, line=line, medium="text", item_id=None if ids is None else ids[index])
    elif isinstance(unit, FileUnit):
        batch.add_error(reason, path=unit.display)
    elif isinstance(unit, PARTS):
        for line in part_lines(unit):
            batch.add_error(reason, path=unit.display, line=line, medium="text")
    elif isinstance(unit, SkippedInput):
        return finish(batch, renderer, 0, [f"{unit.display} ({unit.reason})"])  # nothing was lost
    else:
        batch.add_error(unit.reason, path=unit.display, medium=unit.medium)
    return finish(batch, renderer, getattr(unit, "files", 0), [])


def item_count(unit: Work) -> int:
    """How many records a unit makes (a text part is read to count them)."""
    if isinstance(unit, PARTS):
        return len(part_lines(unit))
    return len(unit)

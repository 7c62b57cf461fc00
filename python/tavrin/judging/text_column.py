"""A column of messages judged in one engine call, straight into Arrow records.

The corpus path of every front end (scan workers, Ray, Dask): the engine's
``analyze_texts`` reads an Arrow string or binary column in place and
returns its verdicts as numpy columns, and :func:`text_records` assembles
the record table (:func:`tavrin.records.batch.arrow_schema`) from them with Arrow
kernels. No Python object is made per message on the way, except for the
few rows that are flagged or are errors.

The records are the ones :meth:`tavrin.judging.judge.Judge.texts` makes for the
same messages, value for value.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from ..records.arrays import bools, numbers, repeated, strings
from ..records.batch import arrow_schema

if TYPE_CHECKING:
    import pyarrow as pa
    from _tavrin import TavrinEngine

__all__ = ["text_records"]

UNENCODABLE = "not valid Unicode text (it holds a lone surrogate)"


def text_records(
    engine: TavrinEngine,
    texts: pa.Array,
    *,
    path: str | None | pa.Array,
    lines: np.ndarray | pa.Array | None,
    ids: pa.Array | None = None,
    null_reason: str = "no text",
    problems: dict[int, str] | None = None,
) -> pa.Table:
    """The records of every message in ``texts`` (an Arrow string or binary array).

    ``path`` is one path for all rows or an array of them, ``lines`` the
    rows' line numbers (None: null), ``ids`` their ids. A null cell is an
    error record with ``null_reason``; ``problems`` maps rows to the reason
    they are errors instead of messages (bad UTF-8, say), whatever the
    engine would say of them.
    """
    import pyarrow as pa

    count = len(texts)
    verdicts = engine.analyze_texts(texts)
    failed = verdicts["status"] != 0
    reasons: list[str | None] | None = None
    if failed.any() or problems:
        reasons = [None] * count
        for index in np.flatnonzero(failed).tolist():
            reasons[index] = null_reason if verdicts["status"][index] == 1 else UNENCODABLE
        for index, reason in (problems or {}).items():
            reasons[index] = reason
            failed[index] = True
    mask = failed if reasons is not None else None
    safe = verdicts["is_safe"]
    violation_codes = numbers(verdicts["violation_code"], "int32", mask)
    pattern_codes = numbers(verdicts["pattern_code"], "int32", mask)
    # Text analysis never sets the image and audio findings: one array of
    # false and one of zero serve every such column.
    false = bools(np.zeros(count, dtype=bool), mask)
    zero = numbers(np.zeros(count, dtype=np.float32), "float32", mask)
    schema = arrow_schema()
    if isinstance(path, pa.Array):
        paths = path
    elif path is None:
        paths = pa.nulls(count, pa.string())
    else:
        paths = repeated(path, count)
    if lines is None:
        line_array = pa.nulls(count, pa.int64())
    else:
        line_array = lines.cast(pa.int64()) if isinstance(lines, pa.Array) else numbers(lines, "int64")
    columns = [
        paths,
        line_array,
        ids if ids is not None else pa.nulls(count, pa.string()),
        repeated("text", count),
        bools(safe, mask),
        numbers(verdicts["risk_score"], "float32", mask),
        strings(verdicts["violation_types"]).take(violation_codes),
        bools(~safe, mask),  # a text's finding is its verdict
        strings(verdicts["patterns"]).take(pattern_codes),
        false,
        zero,
        false,
        false,
        zero,
        pa.nulls(count, pa.string()) if reasons is None else strings(reasons),
    ]
    return pa.Table.from_arrays(columns, schema=schema)

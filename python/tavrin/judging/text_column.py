"""A column of messages judged in one engine call, straight into Arrow records.

The corpus path of every front end (scan workers, Ray, Dask): the engine's
``analyze_texts`` reads an Arrow string or binary column in place and
returns its verdicts as numpy columns, and :func:`text_records` assembles
the record table (:func:`tavrin.records.arrow_schema`) from them with Arrow
kernels. No Python object is made per message on the way, except for the
few rows that are flagged or are errors.

The records are the ones :meth:`tavrin.judging.Judge.texts` makes for the
same messages, value for value.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from .arrow_arrays import bools, numbers, repeated, strings
from .records import arrow_schema

if TYPE_CHECKING:
    import pyarrow as pa
    from _tavrin import TavrinEngine

__all__ = ["is_text_array", "text_records", "utf8_problems"]

UNENCODABLE = "not valid Unicode text (it holds a lone surrogate)"


def is_text_array(array: Any) -> bool:
    """Whether ``array`` is an Arrow string or binary array the engine reads in place."""
    import pyarrow as pa

    if not isinstance(array, pa.Array):
        return False
    kind = array.type
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_binary(kind) or pa.types.is_large_binary(kind))


def utf8_problems(texts: pa.Array, describe: Callable[[bytes], str | None]) -> dict[int, str]:
    """The rows of ``texts`` that are not valid UTF-8, with ``describe``'s reason.

    Checked for the whole column at Arrow's speed; rows are looked at one by
    one only when the column holds a bad one.
    """
    import pyarrow as pa

    try:
        if pa.types.is_string(texts.type) or pa.types.is_large_string(texts.type):
            texts.validate(full=True)
        else:
            texts.cast(pa.large_string() if pa.types.is_large_binary(texts.type) else pa.string())
        return {}
    except (pa.ArrowInvalid, UnicodeDecodeError):
        pass
    raw = texts.cast(pa.large_binary() if texts.type in (pa.large_string(), pa.large_binary()) else pa.binary())
    problems = {}
    for index, value in enumerate(raw.to_pylist()):
        if value is not None:
            reason = describe(value)
            if reason is not None:
                problems[index] = reason
    return problems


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

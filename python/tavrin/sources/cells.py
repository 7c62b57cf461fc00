"""Messages as bytes and Arrow cells: which are text, and why the others are not.

Every reader of messages (each input format, and the Arrow tables of Ray
and Dask) decodes and checks them here, so a bad line or cell gets the same
error record whichever way it came in.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["cell_utf8_problem", "decode_line", "id_array", "id_strings", "is_text_array", "text_cells", "utf8_problems"]


def decode_line(raw: bytes) -> tuple[str | None, str | None]:
    try:
        return raw.decode("utf-8"), None
    except UnicodeDecodeError as error:
        return None, f"not UTF-8 text (byte 0x{raw[error.start:error.start + 1].hex()} at offset {error.start} of the line)"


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


def text_cells(texts: pa.Array, column: str) -> tuple[list[str | bytes | None], list[str | None]]:
    """The messages of an Arrow column, and a reason for each cell that is not one.

    Valid UTF-8 strings come back as bytes: the engine reads UTF-8, so this
    skips decoding every message into a str and encoding it back. Every
    front end that judges Arrow columns (Parquet scans, Ray, Dask) goes
    through here, so a bad cell gets the same error record everywhere.
    """
    import pyarrow as pa

    values: list[str | bytes | None]
    errors: list[str | None]
    textual = pa.types.is_string(texts.type) or pa.types.is_large_string(texts.type)
    cells = texts.cast(pa.large_binary() if pa.types.is_large_string(texts.type) else pa.binary()) if textual else texts
    if textual and _valid_utf8(texts):
        values = cells.to_pylist()
        errors = [None] * len(values) if texts.null_count == 0 else [_null_reason(v, column) for v in values]
    else:
        checked = [_parquet_text(value, column) for value in cells.to_pylist()]
        values = [text for text, _ in checked]
        errors = [problem for _, problem in checked]
    return values, errors


def id_strings(column: pa.Array) -> list[str | None]:
    """The ids of an Arrow column as text: str() of each non-null value."""
    import pyarrow as pa

    values: list[str | None] = column.to_pylist()
    if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
        return values
    return [None if value is None else str(value) for value in values]


def id_array(column: pa.Array) -> pa.Array:
    """:func:`id_strings` as an Arrow string array (no Python values for
    string and integer ids)."""
    import pyarrow as pa

    kind = column.type
    if pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_integer(kind):
        return column.cast(pa.string())
    return pa.array(id_strings(column), pa.string())


def cell_utf8_problem(raw: bytes) -> str | None:
    """Why a cell's bytes are not a message (not UTF-8), or None."""
    _, error = decode_line(raw)
    return None if error is None else error.replace(" of the line", "")


def _valid_utf8(texts: pa.Array) -> bool:
    import pyarrow as pa

    try:
        texts.validate(full=True)
        return True
    except pa.ArrowInvalid:
        return False


def _null_reason(value: object, column: str) -> str | None:
    return None if value is not None else f"column {column!r} is null"


def _parquet_text(value: object, column: str) -> tuple[str | None, str | None]:
    if isinstance(value, str):
        return value, None
    if isinstance(value, bytes):
        text, error = decode_line(value)
        return text, None if error is None else error.replace(" of the line", "")
    if value is None:
        return None, f"column {column!r} is null"
    return None, f"column {column!r} is not text ({type(value).__name__})"



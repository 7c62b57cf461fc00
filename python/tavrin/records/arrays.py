"""numpy columns and short string lists as Arrow arrays, built from buffers.

``pyarrow.array()`` first asks whether its argument is a pandas object, and
that question imports pandas (about 0.2 s) in any process where pandas is
installed. Judging processes make every record column from numpy arrays, so
they build them here from the arrays' buffers instead: no copy for numbers,
one bit-packing pass for booleans, and no pandas. The results equal what
``pyarrow.array(values, type, mask=mask)`` gives.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["bool_scalar", "bools", "numbers", "repeated", "string_scalar", "strings"]

_NUMBER_TYPES = {np.dtype(np.int32): "int32", np.dtype(np.int64): "int64", np.dtype(np.float32): "float32", np.dtype(np.float64): "float64"}


def _validity(mask: np.ndarray | None) -> tuple[pa.Buffer | None, int]:
    # Arrow's validity bitmap (1 = present, least significant bit first) of a
    # numpy mask (True = null), and how many nulls it holds.
    import pyarrow as pa

    if mask is None:
        return None, 0
    nulls = int(np.count_nonzero(mask))
    if not nulls:
        return None, 0
    return pa.py_buffer(np.packbits(~np.asarray(mask, dtype=bool), bitorder="little")), nulls


def bools(values: np.ndarray, mask: np.ndarray | None = None) -> pa.Array:
    """A boolean Arrow array of ``values`` (null where ``mask`` is True)."""
    import pyarrow as pa

    values = np.asarray(values, dtype=bool)
    validity, nulls = _validity(mask)
    data = pa.py_buffer(np.packbits(values, bitorder="little"))
    return pa.Array.from_buffers(pa.bool_(), len(values), [validity, data], null_count=nulls)


def numbers(values: np.ndarray, kind: str, mask: np.ndarray | None = None) -> pa.Array:
    """An Arrow array of ``kind`` ("int32", "int64", "float32" or "float64")
    viewing ``values`` (converted first when its dtype differs)."""
    import pyarrow as pa

    values = np.ascontiguousarray(values, dtype=np.dtype(kind))
    validity, nulls = _validity(mask)
    return pa.Array.from_buffers(getattr(pa, kind)(), len(values), [validity, pa.py_buffer(values)], null_count=nulls)


def strings(values: Sequence[str | None]) -> pa.Array:
    """A string Arrow array of a list of str or None.

    Meant for short lists (the few distinct verdict names of a batch, the
    reasons of error rows); a string without a UTF-8 form is left to
    ``pyarrow.array``, which reports it as it always has.
    """
    import pyarrow as pa

    try:
        encoded = [b"" if value is None else value.encode("utf-8") for value in values]
    except UnicodeEncodeError:
        return pa.array(values, pa.string())
    ends = np.cumsum(np.fromiter(map(len, encoded), dtype=np.int64, count=len(encoded)))
    if len(ends) and ends[-1] >= 1 << 31:  # too large for 32-bit offsets: let Arrow say so
        return pa.array(values, pa.string())
    offsets = np.zeros(len(encoded) + 1, dtype=np.int32)
    offsets[1:] = ends
    missing = np.fromiter((value is None for value in values), dtype=bool, count=len(encoded))
    validity, nulls = _validity(missing)
    return pa.Array.from_buffers(pa.string(), len(encoded), [validity, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))], null_count=nulls)


def repeated(value: str, count: int) -> pa.Array:
    """A string Arrow array holding ``value`` ``count`` times."""
    return strings([value]).take(numbers(np.zeros(count, dtype=np.int32), "int32"))


def string_scalar(value: str) -> pa.Scalar:
    """An Arrow string scalar, for the constants handed to compute kernels
    (a plain str there would go through ``pyarrow.scalar()``)."""
    return strings([value])[0]


def bool_scalar(value: bool) -> pa.Scalar:
    """An Arrow boolean scalar, for the same reason."""
    return bools(np.array([value], dtype=bool))[0]

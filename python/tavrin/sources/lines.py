"""Files of one item per line (text, JSON Lines): reading lines, cutting ranges.

Whole-file readers take lines from a stream with :func:`raw_lines`. The
planner cuts a large file into byte ranges just after a line feed
(:func:`range_parts`), counting line feeds as it goes so that every range
knows its first line number; the judging process reads its range back
(:func:`read_range`) and splits it into lines with numpy
(:func:`split_range`, :func:`range_lines`).
"""

from __future__ import annotations

import codecs
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, BinaryIO, Protocol, TypeVar

from ..errors import MediaError
from ..media import HEAD_BYTES, describe_os_error, read_head, sniff_medium
from .work import READ_WHOLE, InputError, Target, ReadWhole

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

__all__ = ["RANGE_BYTES", "range_lines", "range_parts", "raw_lines", "read_range", "split_range"]

BLOCK_BYTES = 1 << 20  # read size of text files
RANGE_BYTES = 1 << 20  # bytes of text per part: about the chunk of 2048 chat messages times 16
NUL_WINDOW = 8192  # a file with a NUL byte this early is binary, not text

_Range = TypeVar("_Range")


class ByteRange(Protocol):
    """A part that names bytes ``start`` to ``end`` of a file."""

    @property
    def path(self) -> str: ...
    @property
    def display(self) -> str: ...
    @property
    def start(self) -> int: ...
    @property
    def end(self) -> int: ...


def raw_lines(stream: BinaryIO, shown: str) -> Iterator[tuple[int, bytes] | InputError]:
    """Lines of a byte stream with their 1-based numbers, read in blocks.

    Only LF ends a line (a CR before it is dropped), so numbers agree with
    editors and ``wc -l``. A leading UTF-8 byte-order mark is dropped.
    """
    pending = b""
    number = 0
    first = True
    while True:
        try:
            block = stream.read(BLOCK_BYTES)
        except OSError as error:
            yield InputError(shown, describe_os_error(error), "text")
            return
        if not block:
            break
        if first:
            first = False
            if block.startswith(codecs.BOM_UTF8):
                block = block[3:]
            if b"\x00" in block[:8192]:
                yield InputError(shown, "binary file (contains NUL bytes), not text", "text")
                return
        pieces = (pending + block).split(b"\n")
        pending = pieces.pop()
        for piece in pieces:
            number += 1
            yield number, piece[:-1] if piece.endswith(b"\r") else piece
    if pending:
        yield number + 1, pending[:-1] if pending.endswith(b"\r") else pending


def range_parts(
    target: Target, make_part: Callable[[int, int, int, int], _Range], *, binary_is_error: bool
) -> Iterator[_Range | InputError | ReadWhole]:
    """A line file cut into ranges, each made by ``make_part(start, end,
    first_line, files)``; :data:`READ_WHOLE` when the whole-file reader must
    read it (it gives the same error records). A file with NUL bytes near
    its start is an :class:`InputError` when ``binary_is_error``."""
    assert target.path is not None
    path = target.path
    try:
        head = read_head(path, HEAD_BYTES)
    except MediaError:
        yield READ_WHOLE  # the same error record
        return
    if sniff_medium(head, "") is not None:
        yield READ_WHOLE  # media bytes under a text name
        return
    try:
        handle = open(path, "rb")
    except OSError:
        yield READ_WHOLE
        return
    with handle:
        yield from _cut(handle, target, make_part, binary_is_error)


def _cut(
    handle: BinaryIO, target: Target, make_part: Callable[[int, int, int, int], _Range], binary_is_error: bool
) -> Iterator[_Range | InputError | ReadWhole]:
    # Reads the file once in blocks and cuts it after the last line feed of
    # each block; counting the line feeds gives every part its first line.
    import numpy as np

    shown = target.display
    try:
        head = handle.read(len(codecs.BOM_UTF8) + NUL_WINDOW)
    except OSError:
        yield READ_WHOLE  # the same error record
        return
    start = len(codecs.BOM_UTF8) if head.startswith(codecs.BOM_UTF8) else 0
    if b"\x00" in head[start: start + NUL_WINDOW]:
        if binary_is_error:
            yield InputError(shown, "binary file (contains NUL bytes), not text", "text", 1)
        else:
            yield READ_WHOLE  # reported as the line reader does
        return
    handle.seek(start)
    position = start
    line = 1
    files = 1
    # One buffer, refilled: a new block for every read would cost a page
    # fault per 4 KiB, more than finding the cuts.
    buffer = bytearray(RANGE_BYTES)
    while True:
        try:
            size = handle.readinto(buffer)  # type: ignore[attr-defined]
            block = memoryview(buffer)[:size]
        except OSError as error:
            if position > start:
                yield make_part(start, position, line, files)
                files = 0
            yield InputError(shown, describe_os_error(error), "text", files)
            return
        if not size:
            break
        cut = buffer.rfind(b"\n", 0, size)
        position += len(block)
        if cut < 0:
            continue  # one long line so far: the part grows
        end = position - len(block) + cut + 1
        yield make_part(start, end, line, files)
        files = 0
        # Bytes of the part before this block hold no line feed, or the
        # part would have been cut there.
        # Counted by numpy: several times faster than bytes.count for one byte.
        line += int(np.count_nonzero(np.frombuffer(buffer, dtype=np.uint8, count=cut + 1) == 10))
        start = end
    if position > start or files:
        yield make_part(start, position, line, files)


def read_range(part: ByteRange) -> bytes:
    """The bytes of a part (MediaError when the file cannot be read)."""
    try:
        with open(part.path, "rb") as handle:
            handle.seek(part.start)
            return handle.read(part.end - part.start)
    except OSError as error:
        raise MediaError(part.display, describe_os_error(error)) from None


def split_range(data: bytes) -> tuple[np.ndarray, np.ndarray]:
    """The (start, end) byte offsets of every line of ``data``.

    A line ends at a line feed, which is not part of it, nor is one carriage
    return before it; a last line without a line feed counts unless empty.
    """
    import numpy as np

    raw = np.frombuffer(data, dtype=np.uint8)
    feeds = np.flatnonzero(raw == 10)
    starts = np.concatenate(([0], feeds + 1))
    ends = np.concatenate((feeds, [len(raw)]))
    if len(raw) == 0 or starts[-1] == len(raw):
        starts, ends = starts[:-1], ends[:-1]  # nothing after the last line feed
    if len(ends):
        before = np.maximum(ends - 1, 0)
        carriage = (ends > starts) & (raw[before] == 13)
        ends = ends - carriage
    return starts, ends


def range_lines(data: bytes, starts: np.ndarray, ends: np.ndarray) -> pa.Array:
    """Every line of ``data`` (from :func:`split_range`) as an Arrow binary
    array, built without a Python object per line."""
    import numpy as np

    import pyarrow as pa

    raw = np.frombuffer(data, dtype=np.uint8)
    count = len(starts)
    # Each line's terminator is the bytes between its end and the next
    # line's start (or the end of the data); dropping them packs the lines.
    following = np.append(starts[1:], len(raw)) if count else starts
    dropped = following - ends
    keep = np.ones(len(raw), dtype=bool)
    keep[:starts[0] if count else len(raw)] = False
    for width in np.unique(dropped).tolist():  # 0, 1 (LF) or 2 (CR LF)
        for step in range(width):
            keep[ends[dropped == width] + step] = False
    body = raw[keep]
    offsets = np.zeros(count + 1, dtype=np.int64)
    np.cumsum(ends - starts, out=offsets[1:])
    kind = pa.large_binary() if offsets[-1] >= 1 << 31 else pa.binary()
    offset_type = np.int64 if kind == pa.large_binary() else np.int32
    return pa.Array.from_buffers(kind, count, [None, pa.py_buffer(offsets.astype(offset_type)), pa.py_buffer(body)])



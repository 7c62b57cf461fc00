"""Plain text files (``.txt``, ``.text``, ``.log``): one message per line.

Read whole (:func:`text_units`: standard input, small files, and every file
when pyarrow is missing) or as :class:`TextRange` parts cut at line feeds
(:func:`text_parts`), which the judging process reads back as one Arrow
column (:func:`read_part`). Blank lines are not messages; a line that is not
UTF-8 or holds NUL bytes becomes an error record. Both ways give the same
records: the same line numbers, the same skipped lines, the same reasons.
"""

from __future__ import annotations

import functools
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, BinaryIO

from ..errors import MediaError
from .cells import decode_line
from .lines import range_lines, range_parts, raw_lines, read_range, split_range
from .work import ArrowTexts, CorpusOptions, InputError, Target, TextChunk, ReadWhole

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

__all__ = ["TEXT_SUFFIXES", "TextRange", "part_lines", "read_part", "text_lines", "text_parts", "text_units"]

TEXT_SUFFIXES = frozenset({".txt", ".text", ".log"})


@dataclass(slots=True)
class TextRange:
    """Bytes ``start`` to ``end`` of a text file, whose first line is ``first_line``."""

    path: str
    display: str
    start: int
    end: int
    first_line: int
    files: int = 0

    def __len__(self) -> int:
        return 1  # the lines are counted where they are read


def text_units(shown: str, stream: BinaryIO, options: CorpusOptions) -> Iterator[TextChunk | InputError]:
    chunk = TextChunk(shown, [], [], None, [], files=1)
    for entry in raw_lines(stream, shown):
        if isinstance(entry, InputError):
            entry.files, chunk.files = chunk.files, 0
            if len(chunk):
                yield chunk
            yield entry
            return
        number, raw = entry
        text, error = decode_line(raw)
        if text is not None and not text.strip():
            continue  # blank lines are not messages
        if text is not None and "\x00" in text:
            text, error = None, "binary data (NUL bytes), not text"
        chunk.lines.append(number)
        chunk.texts.append(text)
        assert chunk.errors is not None
        chunk.errors.append(error)
        if len(chunk.texts) >= options.chunk_items:
            yield chunk
            chunk = TextChunk(shown, [], [], None, [])
    if chunk.texts or chunk.files:
        yield chunk


def text_parts(target: Target) -> Iterator[TextRange | InputError | ReadWhole]:
    """A text file as ranges of lines."""
    assert target.path is not None
    path, shown = target.path, target.display
    return range_parts(target, lambda start, end, line, files: TextRange(path, shown, start, end, line, files), binary_is_error=True)


def read_part(part: TextRange) -> ArrowTexts | InputError:
    """A part's messages, read from its file where it is judged."""
    try:
        data = read_range(part)
    except MediaError as error:
        return InputError(part.display, error.reason, "text")
    texts, kept, problems = text_lines(data)
    return ArrowTexts(part.display, texts, kept + part.first_line, None, problems)


def part_lines(part: TextRange) -> list[int]:
    """The line numbers of a part's messages (one, the first, when it cannot be read)."""
    try:
        data = read_range(part)
    except MediaError:
        return [part.first_line]
    lines: list[int] = (text_lines(data)[1] + part.first_line).tolist()
    return lines


# What each byte tells about a line, as bits: a character str.strip()
# keeps (ASCII, not whitespace), a byte of a non-ASCII character, a NUL.
_SOLID, _HIGH, _NUL = 1, 2, 4


@functools.cache
def _byte_classes() -> np.ndarray:
    """What each byte value tells about a line (the bits above), by value."""
    import numpy as np

    classes = np.full(256, _SOLID, dtype=np.uint8)
    classes[[9, 10, 11, 12, 13, 28, 29, 30, 31, 32]] = 0  # ASCII whitespace to str.isspace()
    classes[128:] = _HIGH
    # Lead bytes of characters none of which is whitespace (every non-ASCII space
    # starts with C2, E1, E2 or E3): a line holding one is not blank, whatever
    # else it holds, so Arabic-script lines need no closer look.
    classes[0xC3:0xE1] |= _SOLID
    classes[0xE4:] |= _SOLID
    classes[0] = _SOLID | _NUL
    return classes


def text_lines(data: bytes) -> tuple[pa.Array, np.ndarray, dict[int, str]]:
    """The messages of a text part: lines without the blank ones.

    Returns the messages (binary), each one's index among all lines, and the
    messages that are errors instead (not UTF-8; NUL bytes), by position.
    """
    import numpy as np

    raw = np.frombuffer(data, dtype=np.uint8)
    starts, ends = split_range(data)
    if not len(starts):
        return range_lines(data, starts, ends), np.zeros(0, dtype=np.int64), {}
    # A line's bytes and its terminator (whitespace, so harmless) together.
    found = np.bitwise_or.reduceat(_byte_classes()[raw], starts) if len(raw) else np.zeros(len(starts), dtype=np.uint8)
    found[starts == ends] = 0  # reduceat reads one byte of an empty line
    keep = (found & (_SOLID | _HIGH)) != 0
    # Only lines of non-ASCII characters and spaces need Python's judgement
    # of whitespace (str.strip() knows Unicode spaces).
    for index in np.flatnonzero(found == _HIGH).tolist():
        text, _ = decode_line(data[starts[index]: ends[index]])
        if text is not None and not text.strip():
            keep[index] = False
    kept = np.flatnonzero(keep)
    lines = range_lines(data, starts, ends)
    if len(kept) < len(starts):
        from ..records.arrays import bools

        lines = lines.filter(bools(keep))
    problems: dict[int, str] = {}
    if _invalid_utf8(lines):
        for position, index in enumerate(kept.tolist()):
            _, error = decode_line(data[starts[index]: ends[index]])
            if error is not None:
                problems[position] = error
    for position in np.flatnonzero(found[kept] & _NUL).tolist():
        problems.setdefault(position, "binary data (NUL bytes), not text")
    return lines, kept, problems


def _invalid_utf8(lines: pa.Array) -> bool:
    import pyarrow as pa

    try:
        lines.cast(pa.string())
        return False
    except pa.ArrowInvalid:
        return True



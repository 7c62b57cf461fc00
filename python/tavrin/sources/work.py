"""What the sources stage hands on: scan targets and the work units made from them.

:func:`tavrin.sources.files.collect` finds :class:`Target` entries; each
input format's module (``text``, ``jsonl``, ``csv``, ``parquet``) turns a
target into units, and :mod:`tavrin.sources.parts` into units and parts.
The units every format shares live here:

* :class:`TextChunk` — messages already read, with their line or row
  numbers and ids;
* :class:`FileUnit` — an image or audio file (or a file of unknown type)
  that the judging process reads, sniffs and decodes itself;
* :class:`InputError` — an input that could not be read at all;
* :class:`SkippedInput` — a file in a folder that is not content.

A part is read back where it is judged as an :class:`ArrowTexts` column,
a list of :class:`TextChunk`, or an :class:`InputError`.
"""

from __future__ import annotations

import os
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, TypeVar

if TYPE_CHECKING:
    import numpy as np
    import pyarrow as pa

__all__ = [
    "ArrowTexts",
    "Collected",
    "CorpusOptions",
    "FileUnit",
    "InputError",
    "READ_WHOLE",
    "ReadWhole",
    "SkippedInput",
    "Target",
    "TextChunk",
    "display_name",
    "not_a_corpus",
    "not_content_in_folders",
]

CHUNK_ITEMS = 2048  # messages per text unit


NO_COLUMN = "no column "  # how an input error about a missing message column starts


@dataclass(frozen=True)
class CorpusOptions:
    """How text corpora are read.

    ``text_field`` names the message field of JSON Lines rows, ``column``
    the message column of CSV/TSV and Parquet files, ``id_field`` the field
    or column whose value becomes each record's ``id``. ``stdin_format`` is
    ``"lines"`` (one message per line) or ``"jsonl"``.
    """

    text_field: str = "text"
    column: str = "text"
    id_field: str | None = None
    stdin_format: str = "lines"
    chunk_items: int = CHUNK_ITEMS


@dataclass(slots=True)
class TextChunk:
    """Messages read from one source; ``None`` texts are errors (``errors``)."""

    path: str
    lines: list[int | None]
    texts: list[str | bytes | None]  # bytes: UTF-8 already checked
    ids: list[str | None] | None = None
    errors: list[str | None] | None = None
    files: int = 0  # 1 on the first chunk of a file, so a file counts once

    def __len__(self) -> int:
        return len(self.texts)


@dataclass(slots=True)
class FileUnit:
    """One file judged whole by the process that reads it."""

    path: str  # as the filesystem knows it
    display: str  # as records and messages show it
    explicit: bool  # named on the command line rather than found in a folder

    def __len__(self) -> int:
        return 1


@dataclass(slots=True)
class InputError:
    """An input that could not be read at all: one error record."""

    display: str
    reason: str
    medium: str | None = None
    files: int = 0

    def __len__(self) -> int:
        return 1


@dataclass(slots=True)
class SkippedInput:
    """A file found in a folder that turned out not to be content: a note, no record."""

    display: str
    reason: str

    def __len__(self) -> int:
        return 0


_Found = TypeVar("_Found")


@dataclass(slots=True)
class Target:
    """One input found by :func:`collect`."""

    path: str | None  # None for standard input
    display: str
    explicit: bool
    size: int = 0  # bytes (0 when unknown)
    error: str | None = None  # the path named cannot be used at all


@dataclass
class Collected:
    """What :func:`collect` found: targets in order, and notes about the rest."""

    targets: list[Target] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)  # notes: "PATH (why)"


def display_name(path: str) -> str:
    """``path`` as text that always encodes: undecodable bytes become escapes."""
    try:
        path.encode("utf-8")
        return path
    except UnicodeEncodeError:
        return os.fsencode(path).decode("utf-8", "backslashreplace")


@dataclass(slots=True)
class ArrowTexts:
    """A part's messages read as one Arrow column, judged in one engine call.

    ``lines`` holds each message's line or row number, ``ids`` the raw id
    column (or None), ``problems`` the messages that are errors instead, by
    position, and ``null_reason`` the error of a null message.
    """

    path: str
    texts: pa.Array
    lines: np.ndarray
    ids: pa.Array | None = None
    problems: dict[int, str] = field(default_factory=dict)
    null_reason: str = "no text"


class ReadWhole:
    """What a format's planner yields, alone, when the file must be read
    whole by the format's unit reader instead of being cut into parts."""

    def __repr__(self) -> str:
        return "READ_WHOLE"


READ_WHOLE = ReadWhole()


def not_content_in_folders(found: Iterator[_Found], target: Target) -> Iterator[_Found | SkippedInput]:
    # A table without the message column, met while walking a folder, is
    # some other data file (a model's word list, say): skipped with a note.
    for unit in found:
        if not target.explicit and isinstance(unit, InputError) and unit.reason.startswith(NO_COLUMN):
            yield SkippedInput(target.display, f"{unit.reason.split(' (columns:')[0]}, so not a corpus")
            return
        yield unit


def not_a_corpus(reason: str) -> bool:
    """Whether an input error says a table lacks the message column."""
    return reason.startswith(NO_COLUMN)



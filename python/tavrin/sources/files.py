"""Where items come from: paths found, then each file read whole into units.

:func:`collect` walks the paths of a scan once (sorted, hidden entries
skipped) into :class:`~tavrin.sources.work.Target` entries. :func:`units`
streams each target as work units, reading text in bounded chunks so no
corpus sits in memory at once: it sends a text corpus to its format's reader
(:mod:`~tavrin.sources.text`, :mod:`~tavrin.sources.jsonl`,
:mod:`~tavrin.sources.csv`, :mod:`~tavrin.sources.parquet`) and leaves images,
audio and files of unknown type to the judging process as
:class:`~tavrin.sources.work.FileUnit`. :mod:`tavrin.sources.parts` uses it
for everything it does not cut into parts.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator, Sequence
from typing import BinaryIO

from ..errors import MediaError
from ..media import HEAD_BYTES, describe_os_error, read_head, sniff_medium
from .csv import CSV_SUFFIXES, csv_units
from .jsonl import JSONL_SUFFIXES, JsonLinesChunk, jsonl_units
from .parquet import PARQUET_SUFFIXES, ArrowChunk, parquet_units
from .text import TEXT_SUFFIXES, text_units
from .work import Collected, CorpusOptions, FileUnit, InputError, SkippedInput, Target, TextChunk, display_name, not_content_in_folders

__all__ = ["CORPUS_SUFFIXES", "STDIN_NAME", "Unit", "collect", "units"]

STDIN_NAME = "<stdin>"
CORPUS_SUFFIXES = JSONL_SUFFIXES | CSV_SUFFIXES | PARQUET_SUFFIXES

# What the sources stage yields for the judging stage to turn into records.
Unit = TextChunk | ArrowChunk | JsonLinesChunk | FileUnit | InputError | SkippedInput


def collect(paths: Sequence[str], *, exclude: Sequence[tuple[str, str]] = ()) -> Collected:
    """Expand ``paths`` into targets: folders walked in sorted order.

    ``exclude`` lists ``(path, why)`` pairs of files that are settings, not
    content (keyword lists, the model): found in a folder, they are skipped
    with a note. Hidden entries and ``__pycache__`` folders are never content.
    """
    excluded = _identities(exclude)
    found = Collected()
    for arg in paths:
        if arg == "-":
            found.targets.append(Target(None, STDIN_NAME, True))
        elif os.path.isdir(arg):
            for path, size, identity in _walk(arg):
                why = excluded.get(identity)
                if why is not None:
                    found.skipped.append(f"{display_name(path)} ({why})")
                else:
                    found.targets.append(Target(path, display_name(path), False, size))
        elif os.path.lexists(arg):
            try:
                size = os.stat(arg).st_size
            except OSError:
                size = 0
            found.targets.append(Target(arg, display_name(arg), True, size))
        else:
            found.targets.append(Target(arg, display_name(arg), True, error="no such file or directory"))
    return found


def _identities(exclude: Sequence[tuple[str, str]]) -> dict[tuple[int, int], str]:
    identities = {}
    for path, why in exclude:
        try:
            info = os.stat(path)
        except OSError:
            continue
        identities[(info.st_dev, info.st_ino)] = why
    return identities


def _walk(folder: str) -> Iterator[tuple[str, int, tuple[int, int]]]:
    """Regular files under ``folder``, sorted by path components."""
    entries: list[tuple[tuple[str, ...], str, int, tuple[int, int]]] = []
    stack: list[tuple[str, tuple[str, ...]]] = [(folder, ())]
    while stack:
        directory, parts = stack.pop()
        try:
            with os.scandir(directory) as listing:
                children = list(listing)
        except OSError:
            continue
        for entry in children:
            name = entry.name
            if name.startswith("."):
                continue
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if is_dir:
                if name != "__pycache__":
                    stack.append((entry.path, parts + (name,)))
                continue
            try:
                info = entry.stat()
                size, identity = info.st_size, (info.st_dev, info.st_ino)
            except OSError:
                size, identity = 0, (-1, -1)
            entries.append((parts + (name,), entry.path, size, identity))
    entries.sort()
    for _, path, size, identity in entries:
        yield path, size, identity


def units(targets: Sequence[Target], options: CorpusOptions = CorpusOptions(), stdin: BinaryIO | None = None) -> Iterator[Unit]:
    """Stream every target as work units, in order."""
    for target in targets:
        if target.path is None:
            stream = stdin if stdin is not None else sys.stdin.buffer
            if options.stdin_format == "jsonl":
                yield from jsonl_units(STDIN_NAME, stream, options)
            else:
                yield from text_units(STDIN_NAME, stream, options)
            continue
        yield from _file_units(target, options)


def _suffix(path: str) -> str:
    return os.path.splitext(path)[1].lower()


def _file_units(target: Target, options: CorpusOptions) -> Iterator[Unit]:
    assert target.path is not None
    if target.error is not None:
        yield InputError(target.display, target.error)
        return
    path, shown, suffix = target.path, target.display, _suffix(target.path)
    if suffix in PARQUET_SUFFIXES:
        yield from not_content_in_folders(parquet_units(path, shown, options), target)
        return
    textual = suffix in TEXT_SUFFIXES or suffix in JSONL_SUFFIXES or suffix in CSV_SUFFIXES
    if not textual:
        known = sniff_medium(b"", path) is not None
        if known or not target.explicit:
            # Images, audio and unknown files found in folders are read by the
            # judging process itself; only text is read here.
            yield FileUnit(path, shown, target.explicit)
            return
    try:
        head = read_head(path, HEAD_BYTES)
    except MediaError as error:
        yield InputError(shown, error.reason, None, 1)
        return
    if sniff_medium(head, "") is not None:
        yield FileUnit(path, shown, target.explicit)  # media bytes under a text name
        return
    try:
        handle = open(path, "rb")
    except OSError as error:
        yield InputError(shown, describe_os_error(error), "text", 1)
        return
    with handle:
        if suffix in JSONL_SUFFIXES:
            yield from jsonl_units(shown, handle, options)
        elif suffix in CSV_SUFFIXES:
            yield from not_content_in_folders(csv_units(shown, handle, options, "\t" if suffix == ".tsv" else ","), target)
        else:
            yield from text_units(shown, handle, options)



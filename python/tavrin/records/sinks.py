"""Sinks: where rendered records go.

* :class:`StreamSink` — the terminal table or JSON Lines on a text stream;
* :class:`JsonLinesFileSink` — a ``.jsonl`` file;
* :class:`ParquetSink` — a ``.parquet`` file with the record schema
  (needs ``pyarrow``: ``pip install 'tavrin[parquet]'``).

File sinks write to a hidden temporary file beside the target and move it
into place only when the run completes (:meth:`commit`), so an interrupted
run leaves either a complete file or none under the target name.
"""

from __future__ import annotations

import os
import tempfile
from typing import IO, Any, TextIO

from .batch import arrow_schema
from .render import Outcome, Renderer

__all__ = ["JsonLinesFileSink", "ParquetSink", "Sink", "StreamSink", "open_file_sink"]


class Sink:
    """Receives outcomes in order; :meth:`commit` or :meth:`abort` ends it."""

    renderer: Renderer

    def write(self, outcome: Outcome) -> None:
        raise NotImplementedError

    def commit(self) -> None:
        """The run completed: make the output final."""

    def abort(self) -> None:
        """The run failed or was interrupted: leave no partial output."""


class StreamSink(Sink):
    """Writes rendered text to a stream (the table gets its header once)."""

    def __init__(self, stream: TextIO, renderer: Renderer) -> None:
        self.stream = stream
        self.renderer = renderer
        self.header_done = False

    def write(self, outcome: Outcome) -> None:
        if not outcome.text:
            return
        text = outcome.text
        if not self.header_done:
            self.header_done = True
            header = self.renderer.header()
            if header:
                text = header + (text.decode("utf-8") if isinstance(text, bytes) else text)
        if isinstance(text, bytes):
            _write_bytes(self.stream, text)
        else:
            self.stream.write(text)
        self.stream.flush()


def _write_bytes(stream: TextIO | IO[Any], data: bytes) -> None:
    # UTF-8 bytes go straight to the binary stream under a text stream when
    # it encodes UTF-8 as well; otherwise through the text stream.
    binary = getattr(stream, "buffer", None)
    encoding = (getattr(stream, "encoding", None) or "").lower().replace("-", "")
    if binary is not None and encoding == "utf8":
        stream.flush()
        binary.write(data)
    else:
        stream.write(data.decode("utf-8"))


class _AtomicFile:
    """A temporary file beside ``path`` that replaces it on commit."""

    def __init__(self, path: str, *, binary: bool) -> None:
        self.path = path
        folder, name = os.path.split(os.path.abspath(path))
        descriptor, self.temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".partial", dir=folder)
        self.handle: IO[Any] = (
            os.fdopen(descriptor, "wb") if binary else os.fdopen(descriptor, "w", encoding="utf-8", newline="\n")
        )

    def commit(self) -> None:
        self.handle.flush()
        os.fsync(self.handle.fileno())
        self.handle.close()
        os.replace(self.temporary, self.path)

    def abort(self) -> None:
        try:
            self.handle.close()
        finally:
            try:
                os.unlink(self.temporary)
            except FileNotFoundError:
                pass


def write_atomically(path: str, data: str | bytes) -> None:
    """Write a whole file under a temporary name beside ``path``, then move it
    into place: readers see the old file or the complete new one, never a part."""
    target = _AtomicFile(path, binary=isinstance(data, bytes))
    try:
        target.handle.write(data)
    except BaseException:
        target.abort()
        raise
    target.commit()


class JsonLinesFileSink(Sink):
    """JSON Lines into a file, made final on :meth:`commit`."""

    def __init__(self, path: str, renderer: Renderer) -> None:
        self.renderer = renderer
        self.file = _AtomicFile(path, binary=False)

    def write(self, outcome: Outcome) -> None:
        if isinstance(outcome.text, bytes):
            _write_bytes(self.file.handle, outcome.text)
        else:
            self.file.handle.write(outcome.text)

    def commit(self) -> None:
        self.file.commit()

    def abort(self) -> None:
        self.file.abort()


class ParquetSink(Sink):
    """Records into a Parquet file with the record schema, made final on :meth:`commit`.

    Outcomes arrive with their records already encoded as Parquet shards
    (the renderer asks for them); the sink only appends their row groups.
    """

    def __init__(self, path: str, renderer: Renderer, *, music: bool = False, ocr: bool = False, known: bool = False) -> None:
        from .parquet_shards import ShardStitcher

        self.renderer = renderer
        self.music = music  # the music detector's column too
        self.ocr = ocr  # and the column of text read in images
        self.known = known  # and the column of bank entries matched
        self.file = _AtomicFile(path, binary=True)
        self.stitcher = ShardStitcher(self.file.handle, arrow_schema(music=music, ocr=ocr, known=known))

    def write(self, outcome: Outcome) -> None:
        if outcome.shard is not None:
            self.stitcher.add(outcome.shard)
        elif outcome.records is not None and len(outcome.records):
            from .parquet_shards import shard

            self.stitcher.add(shard(outcome.records.to_arrow(music=self.music, ocr=self.ocr, known=self.known)))

    def commit(self) -> None:
        self.stitcher.finish()
        self.file.commit()

    def abort(self) -> None:
        self.file.abort()


def open_file_sink(path: str, *, only_flagged: bool = False, music: bool = False, ocr: bool = False, known: bool = False) -> Sink:
    """The sink for ``--output PATH``, chosen by its extension.

    Raises ValueError for an extension other than ``.jsonl``/``.ndjson``/
    ``.json`` or ``.parquet``, ImportError when Parquet needs pyarrow, and
    OSError when the folder cannot be written. ``music`` gives Parquet the
    music detector's column.
    """
    suffix = os.path.splitext(path)[1].lower()
    if suffix in (".jsonl", ".ndjson", ".json"):
        return JsonLinesFileSink(path, Renderer("json", only_flagged=only_flagged, ensure_ascii=False))
    if suffix in (".parquet", ".pq"):
        import pyarrow.parquet  # noqa: F401 - ImportError here says the extra is missing

        renderer = Renderer("none", only_flagged=only_flagged, keep_records=True, parquet_shards=True, music=music, ocr=ocr, known=known)
        return ParquetSink(path, renderer, music=music, ocr=ocr, known=known)
    raise ValueError(f"{path}: unknown output format (use .jsonl or .parquet)")

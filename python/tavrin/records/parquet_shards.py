"""Parquet output written where records are made, stitched where they meet.

A judging process encodes its records as a small Parquet file of their own
(a *shard*, :func:`shard`); the process that writes the output only appends
each shard's row groups to the output file and, at the end, writes one footer
listing them all (:class:`ShardStitcher`). Encoding Parquet costs about a
microsecond per record; copying a shard's encoded bytes costs next to nothing,
so the writing process stays idle however many processes make records.

The footer is Parquet's Thrift ``FileMetaData`` in the compact protocol. The
process that makes a shard also re-encodes its row group metadata with every
absolute file offset (and the row group's ordinal) as a fixed-width varint,
and lists where they are; the stitching process then only adds where the
shard's bytes land to each of them in place, a few dozen numbers per shard
whatever its size. (A varint with redundant continuation bytes is valid
compact protocol; readers decode it like the short form.)
"""

from __future__ import annotations

import io
import struct
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any

if TYPE_CHECKING:
    import pyarrow as pa

__all__ = ["Shard", "ShardStitcher", "shard"]

MAGIC = b"PAR1"
# How records are encoded. Plain strings rather than dictionaries: record
# columns repeat few values, which compression takes care of, and encoding
# costs half as much.
WRITE_OPTIONS: dict[str, Any] = {"use_dictionary": False, "write_page_index": False}

# Compact protocol type ids.
_STOP, _TRUE, _FALSE, _BYTE, _I16, _I32, _I64, _DOUBLE, _BINARY, _LIST, _SET, _MAP, _STRUCT = range(13)

# Field ids of the parquet.thrift structures that hold file offsets.
_FILE_NUM_ROWS, _FILE_ROW_GROUPS = 3, 4
_GROUP_COLUMNS, _GROUP_FILE_OFFSET, _GROUP_ORDINAL = 1, 5, 7
_CHUNK_FILE_OFFSET, _CHUNK_META, _CHUNK_OFFSET_INDEX, _CHUNK_COLUMN_INDEX = 2, 3, 4, 6
_META_OFFSETS = frozenset({9, 10, 11, 14})  # data, index and dictionary pages; bloom filter


# A struct is a list of [field id, type, value]; a list is (element type, values).
Struct = list[list[Any]]


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.at = 0

    def byte(self) -> int:
        value = self.data[self.at]
        self.at += 1
        return value

    def varint(self) -> int:
        shift = result = 0
        while True:
            byte = self.byte()
            result |= (byte & 0x7F) << shift
            if byte < 0x80:
                return result
            shift += 7

    def zigzag(self) -> int:
        value = self.varint()
        return (value >> 1) ^ -(value & 1)

    def value(self, kind: int) -> Any:
        if kind in (_TRUE, _FALSE):
            return kind == _TRUE
        if kind == _BYTE:
            return self.byte()
        if kind in (_I16, _I32, _I64):
            return self.zigzag()
        if kind == _DOUBLE:
            (number,) = struct.unpack_from("<d", self.data, self.at)
            self.at += 8
            return number
        if kind == _BINARY:
            size = self.varint()
            raw = self.data[self.at: self.at + size]
            self.at += size
            return raw
        if kind in (_LIST, _SET):
            header = self.byte()
            size, element = header >> 4, header & 0x0F
            if size == 15:
                size = self.varint()
            if element in (_TRUE, _FALSE):
                return (element, [self.byte() == 1 for _ in range(size)])
            return (element, [self.value(element) for _ in range(size)])
        if kind == _STRUCT:
            return self.structure()
        raise ValueError(f"Parquet footer: unsupported Thrift type {kind}")

    def structure(self) -> Struct:
        fields: Struct = []
        last = 0
        while True:
            header = self.byte()
            kind = header & 0x0F
            if kind == _STOP:
                return fields
            delta = header >> 4
            field = last + delta if delta else self.zigzag()
            fields.append([field, kind, self.value(kind)])
            last = field


class _Fixed:
    """A number written as a fixed-width varint, to be moved in place later."""

    __slots__ = ("value", "kind")

    def __init__(self, value: int, kind: str) -> None:
        self.value = value
        self.kind = kind  # "offset" or "ordinal"


FIXED_WIDTH = 10  # bytes: any zigzag-encoded 64-bit number


def _fixed_varint(value: int) -> bytes:
    """``value`` zigzag-encoded as a varint of exactly FIXED_WIDTH bytes."""
    number = (value << 1) ^ (value >> 63)
    out = bytearray()
    for _ in range(FIXED_WIDTH - 1):
        out.append((number & 0x7F) | 0x80)
        number >>= 7
    out.append(number & 0x7F)
    return bytes(out)


class _Writer:
    def __init__(self) -> None:
        self.out = bytearray()
        self.fixed: list[tuple[int, int, str]] = []  # (position, value, kind)

    def varint(self, value: int) -> None:
        while value >= 0x80:
            self.out.append((value & 0x7F) | 0x80)
            value >>= 7
        self.out.append(value)

    def zigzag(self, value: int) -> None:
        self.varint((value << 1) ^ (value >> 63))

    def value(self, kind: int, value: Any) -> None:
        if kind in (_TRUE, _FALSE):
            return  # carried by the field header
        if isinstance(value, _Fixed):
            self.fixed.append((len(self.out), value.value, value.kind))
            self.out += _fixed_varint(value.value)
            return
        if kind == _BYTE:
            self.out.append(value & 0xFF)
        elif kind in (_I16, _I32, _I64):
            self.zigzag(value)
        elif kind == _DOUBLE:
            self.out += struct.pack("<d", value)
        elif kind == _BINARY:
            self.varint(len(value))
            self.out += value
        elif kind in (_LIST, _SET):
            element, items = value
            if len(items) < 15:
                self.out.append(len(items) << 4 | element)
            else:
                self.out.append(0xF0 | element)
                self.varint(len(items))
            for item in items:
                if element in (_TRUE, _FALSE):
                    self.out.append(1 if item else 2)
                else:
                    self.value(element, item)
        elif kind == _STRUCT:
            self.structure(value)
        else:
            raise ValueError(f"Parquet footer: unsupported Thrift type {kind}")

    def structure(self, fields: Struct, *, last: int = 0, close: bool = True) -> None:
        for field, kind, value in fields:
            if kind in (_TRUE, _FALSE):
                kind = _TRUE if value else _FALSE
            delta = field - last
            if 0 < delta <= 15:
                self.out.append(delta << 4 | kind)
            else:
                self.out.append(kind)
                self.zigzag(field)
            self.value(kind, value)
            last = field
        if close:
            self.out.append(_STOP)


def _footer(data: bytes) -> tuple[Struct, int]:
    """A Parquet file's FileMetaData and the length of its row group bytes."""
    if len(data) < 12 or data[:4] != MAGIC or data[-4:] != MAGIC:
        raise ValueError("not a Parquet file")
    (length,) = struct.unpack_from("<I", data, len(data) - 8)
    start = len(data) - 8 - length
    return _Reader(data[start: len(data) - 8]).structure(), start - len(MAGIC)


def _field(fields: Struct, field: int) -> list[Any] | None:
    for entry in fields:
        if entry[0] == field:
            return entry
    return None


def _marked(group: Struct, ordinal: int) -> Struct:
    """A row group's metadata with its offsets and ordinal marked as _Fixed."""
    marked: Struct = []
    for field, kind, value in group:
        if field == _GROUP_FILE_OFFSET:
            value = _Fixed(value, "offset")
        elif field == _GROUP_ORDINAL:
            value = _Fixed(ordinal, "ordinal")
        elif field == _GROUP_COLUMNS:
            element, chunks = value
            value = (element, [_marked_chunk(chunk) for chunk in chunks])
        marked.append([field, kind, value])
    return marked


def _marked_chunk(chunk: Struct) -> Struct:
    marked: Struct = []
    for field, kind, value in chunk:
        if field in (_CHUNK_FILE_OFFSET, _CHUNK_OFFSET_INDEX, _CHUNK_COLUMN_INDEX) and value:
            value = _Fixed(value, "offset")
        elif field == _CHUNK_META:
            value = [[f, k, _Fixed(v, "offset") if f in _META_OFFSETS else v] for f, k, v in value]
        marked.append([field, kind, value])
    return marked


@dataclass(frozen=True)
class Shard:
    """Records encoded as Parquet, ready to be stitched.

    ``body`` holds the row groups' bytes, ``groups`` their metadata (each a
    compact-protocol RowGroup), ``fixed`` the place, value and kind of each
    number in ``groups`` that depends on where the shard lands: file offsets
    (as if the body started at byte 0) and row group ordinals (counted from
    0 within the shard).
    """

    body: bytes
    groups: bytes
    count: int
    rows: int
    fixed: tuple[tuple[int, int, str], ...]

    def __len__(self) -> int:
        return self.rows


def shard(table: pa.Table) -> Shard:
    """``table`` encoded as Parquet row groups, ready to be stitched."""
    import pyarrow.parquet as pq

    out = io.BytesIO()
    pq.write_table(table, out, **WRITE_OPTIONS)
    data = out.getvalue()
    metadata, length = _footer(data)
    rows = _field(metadata, _FILE_NUM_ROWS)
    groups = _field(metadata, _FILE_ROW_GROUPS)
    listed = groups[2][1] if groups is not None else []
    writer = _Writer()
    for ordinal, group in enumerate(listed):
        writer.structure(_marked(group, ordinal))
    # Offsets are kept relative to the body, which follows the leading magic.
    fixed = tuple((at, value - len(MAGIC) if kind == "offset" else value, kind) for at, value, kind in writer.fixed)
    return Shard(data[len(MAGIC): len(MAGIC) + length], bytes(writer.out), len(listed), rows[2] if rows else 0, fixed)


class ShardStitcher:
    """Writes one Parquet file with ``schema`` from shards, in the order given.

    Call :meth:`add` with each :class:`Shard`, then :meth:`finish` once;
    ``handle`` is a binary file positioned at its start.
    """

    def __init__(self, handle: IO[bytes], schema: pa.Schema) -> None:
        import pyarrow.parquet as pq

        empty = io.BytesIO()
        pq.ParquetWriter(empty, schema, **WRITE_OPTIONS).close()
        self.metadata, _ = _footer(empty.getvalue())
        self.handle = handle
        self.groups = bytearray()
        self.count = 0
        self.rows = 0
        self.position = len(MAGIC)
        handle.write(MAGIC)

    def add(self, part: Shard) -> None:
        """Append the row groups of one shard."""
        if not part.count:
            return
        groups = bytearray(part.groups)
        for at, value, kind in part.fixed:
            moved = value + (self.position if kind == "offset" else self.count)
            groups[at: at + FIXED_WIDTH] = _fixed_varint(moved)
        self.groups += groups
        self.count += part.count
        self.rows += part.rows
        self.handle.write(part.body)
        self.position += len(part.body)

    def finish(self) -> None:
        """Write the footer that lists every row group added."""
        writer = _Writer()
        last = 0
        for field, kind, value in self.metadata:
            if field == _FILE_NUM_ROWS:
                value = self.rows
            if field == _FILE_ROW_GROUPS:
                # The list of row groups, already encoded: header, then bytes.
                writer.out.append((field - last) << 4 | kind if 0 < field - last <= 15 else kind)
                if not 0 < field - last <= 15:
                    writer.zigzag(field)
                if self.count < 15:
                    writer.out.append(self.count << 4 | _STRUCT)
                else:
                    writer.out.append(0xF0 | _STRUCT)
                    writer.varint(self.count)
                writer.out += self.groups
            else:
                writer.structure([[field, kind, value]], last=last, close=False)
            last = field
        writer.out.append(_STOP)
        self.handle.write(bytes(writer.out))
        self.handle.write(struct.pack("<I", len(writer.out)))
        self.handle.write(MAGIC)

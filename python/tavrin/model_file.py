"""Reading and writing TVM1 semantic model files.

A model file is a 20-byte little-endian header::

    offset 0   4 bytes   magic "TVM1"
    offset 4   4 bytes   reserved (not interpreted)
    offset 8   uint32    entry_count
    offset 12  uint32    dimension
    offset 16  float32   threshold

followed by ``entry_count`` records, back to back::

    uint16 token length L (1..1024) | L token bytes | dimension int8 components

Bytes after the last record are ignored. When a token occurs in several
records the first one counts, as in the engine. The engine scores a text by
averaging, over its tokens found in the model, each token's component sum
divided by 127, and squashing the mean with the logistic function; a score
of 0.5 or more flags the text. Tokens are matched byte for byte against the
Arabizi-transliterated text (see :mod:`tavrin.arabizi`).
"""

from __future__ import annotations

import math
import os
import struct
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field

from .arabizi import can_match, normalize
from .errors import MediaError

__all__ = [
    "MAGIC",
    "MAX_TOKEN_BYTES",
    "ModelFile",
    "ModelHeader",
    "TsvModel",
    "decode_model",
    "encode_model",
    "read_model",
    "read_tsv_model",
    "weight_to_components",
    "write_model",
]

MAGIC = b"TVM1"
MAX_TOKEN_BYTES = 1024
_HEADER = struct.Struct("<4s4sIIf")
_U16 = struct.Struct("<H")

StrPath = str | os.PathLike[str]
Token = str | bytes
Entries = Mapping[Token, Sequence[int]] | Iterable[tuple[Token, Sequence[int]]]


@dataclass(frozen=True)
class ModelHeader:
    """The fixed 20-byte header of a model file."""

    reserved: bytes
    entry_count: int
    dimension: int
    threshold: float


@dataclass(frozen=True)
class ModelFile:
    """A model file as the engine would load it.

    ``vectors`` maps each distinct token (raw bytes) to its components, in
    file order, keeping the first record of a repeated token.
    ``duplicates`` counts the records dropped for that reason and
    ``trailing_bytes`` the ignored bytes after the last record.
    """

    header: ModelHeader
    vectors: dict[bytes, tuple[int, ...]]
    duplicates: int = 0
    trailing_bytes: int = 0

    @property
    def dimension(self) -> int:
        """Components per token vector."""
        return self.header.dimension

    @property
    def threshold(self) -> float:
        """The model's own decision threshold (float32 widened to float)."""
        return self.header.threshold

    @property
    def tokens(self) -> list[bytes]:
        """The distinct tokens, in file order."""
        return list(self.vectors)


def _token_bytes(token: Token) -> bytes:
    if isinstance(token, str):
        return token.encode("utf-8")
    if isinstance(token, (bytes, bytearray)):
        return bytes(token)
    raise TypeError(f"a token must be str or bytes, not {type(token).__name__}")


def encode_model(
    entries: Entries,
    *,
    threshold: float = 0.5,
    dimension: int | None = None,
    reserved: bytes = b"\x00\x00\x00\x00",
) -> bytes:
    """Serialise tokens and their int8 vectors as a TVM1 model file.

    ``entries`` is a mapping or an iterable of ``(token, components)`` pairs;
    str tokens are stored as UTF-8. Repeated tokens are written as given
    (the engine keeps the first). ``dimension`` defaults to the length of the
    first vector (0 for no entries). Raises ValueError when a token is not 1
    to 1024 bytes long, a component lies outside -128..127, the vectors'
    lengths differ from ``dimension``, or the threshold or reserved field
    cannot be stored.
    """
    pairs = list(entries.items()) if isinstance(entries, Mapping) else list(entries)
    if dimension is None:
        dimension = len(pairs[0][1]) if pairs else 0
    if not 0 <= dimension <= 0xFFFFFFFF:
        raise ValueError(f"dimension {dimension} does not fit in 32 unsigned bits")
    if len(pairs) > 0xFFFFFFFF:
        raise ValueError("too many entries for a 32-bit entry count")
    if len(reserved) != 4:
        raise ValueError(f"the reserved field is 4 bytes, got {len(reserved)}")
    try:
        header = _HEADER.pack(MAGIC, bytes(reserved), len(pairs), dimension, threshold)
    except (OverflowError, struct.error) as error:
        raise ValueError(f"threshold {threshold!r} cannot be stored as a 32-bit float") from error
    parts = [header]
    for index, (token, components) in enumerate(pairs):
        raw = _token_bytes(token)
        if not 1 <= len(raw) <= MAX_TOKEN_BYTES:
            raise ValueError(f"token #{index} ({token!r}) is {len(raw)} bytes long; tokens must be 1 to 1024 bytes")
        if len(components) != dimension:
            raise ValueError(f"token #{index} ({token!r}) has {len(components)} components, expected {dimension}")
        for value in components:
            if not isinstance(value, int) or isinstance(value, bool) or not -128 <= value <= 127:
                raise ValueError(f"token #{index} ({token!r}) has component {value!r}, outside -128..127")
        parts.append(_U16.pack(len(raw)))
        parts.append(raw)
        parts.append(struct.pack(f"<{dimension}b", *components))
    return b"".join(parts)


def write_model(
    path: StrPath,
    entries: Entries,
    *,
    threshold: float = 0.5,
    dimension: int | None = None,
    reserved: bytes = b"\x00\x00\x00\x00",
) -> None:
    """Write a TVM1 model file; see :func:`encode_model` for the arguments.

    Everything is validated before the file is opened, so an invalid model
    leaves no file behind.
    """
    data = encode_model(entries, threshold=threshold, dimension=dimension, reserved=reserved)
    with open(path, "wb") as handle:
        handle.write(data)


def decode_model(data: bytes) -> ModelFile:
    """Parse the bytes of a model file, accepting exactly what the engine's
    loader accepts. Raises ValueError saying why a file would not load."""
    if len(data) < _HEADER.size:
        raise ValueError(f"{len(data)} bytes long, shorter than the 20-byte header")
    magic, reserved, count, dimension, threshold = _HEADER.unpack_from(data, 0)
    if magic != MAGIC:
        raise ValueError(f"does not start with the magic bytes TVM1 (found {magic!r})")
    header = ModelHeader(reserved, count, dimension, threshold)
    vectors: dict[bytes, tuple[int, ...]] = {}
    duplicates = 0
    pos = _HEADER.size
    for record in range(count):
        if pos + 2 > len(data):
            raise ValueError(f"record {record} of {count}: the file ends before its token length")
        (length,) = _U16.unpack_from(data, pos)
        if not 1 <= length <= MAX_TOKEN_BYTES:
            raise ValueError(f"record {record} of {count}: token length {length} is outside 1..1024")
        end = pos + 2 + length + dimension
        if end > len(data):
            raise ValueError(f"record {record} of {count}: cut short by the end of the file")
        token = data[pos + 2 : pos + 2 + length]
        if token in vectors:
            duplicates += 1
        else:
            vectors[token] = struct.unpack_from(f"<{dimension}b", data, pos + 2 + length)
        pos = end
    return ModelFile(header, vectors, duplicates, len(data) - pos)


def read_model(path: StrPath) -> ModelFile:
    """Read a model file; raises :class:`MediaError` naming the file and the
    reason when the engine would not load it."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as error:
        reason = "no such file" if isinstance(error, FileNotFoundError) else (error.strerror or str(error))
        raise MediaError(path, reason) from error
    try:
        return decode_model(data)
    except ValueError as error:
        raise MediaError(path, f"not a valid TVM1 model: {error}") from None


# ---------------------------------------------------------------- TSV


def weight_to_components(weight: float, dimension: int) -> list[int]:
    """Spread a weight in [-1, 1] over ``dimension`` int8 components.

    Every component is ``round(weight * 127)`` (nearest integer, ties to
    even), so the token's contribution to a score, its component sum divided
    by 127, is about ``dimension * weight``.
    """
    if not math.isfinite(weight) or not -1.0 <= weight <= 1.0:
        raise ValueError(f"weight {weight!r} is outside -1..1")
    value = max(-127, min(127, round(weight * 127)))
    return [value] * dimension


def _is_separator(char: str) -> bool:
    # The tokenizer splits at ASCII whitespace and punctuation.
    return char in " \t\n\v\f\r" or (char.isascii() and not char.isalnum() and char.isprintable())


@dataclass
class TsvModel:
    """Entries read from a ``token<TAB>weight`` file, with warnings about
    tokens the engine could never look up."""

    entries: list[tuple[str, list[int]]]
    warnings: list[str] = field(default_factory=list)


def read_tsv_model(path: StrPath, dimension: int) -> TsvModel:
    """Read a UTF-8 TSV of ``token<TAB>weight`` lines into model entries.

    Blank lines and lines starting with ``#`` are skipped. Each weight must
    lie in [-1, 1] and becomes ``dimension`` equal components
    (:func:`weight_to_components`). A repeated token, a malformed line or an
    over-long token raises :class:`MediaError` with the line number. Tokens
    that contain separator characters or characters the Arabizi
    transliteration rewrites are kept but reported in ``warnings``.
    """
    from .media import read_text_lines

    entries: list[tuple[str, list[int]]] = []
    warnings: list[str] = []
    seen: dict[str, int] = {}
    for number, line in enumerate(read_text_lines(path), start=1):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 2:
            raise MediaError(path, f"line {number}: expected token<TAB>weight, found {len(fields)} field(s)")
        token, weight_text = fields[0].strip(), fields[1].strip()
        if not token:
            raise MediaError(path, f"line {number}: empty token")
        if len(token.encode("utf-8")) > MAX_TOKEN_BYTES:
            raise MediaError(path, f"line {number}: token is longer than 1024 bytes")
        if token in seen:
            raise MediaError(path, f"line {number}: token {token!r} already defined on line {seen[token]}")
        try:
            weight = float(weight_text)
        except ValueError:
            raise MediaError(path, f"line {number}: weight {weight_text!r} is not a number") from None
        try:
            components = weight_to_components(weight, dimension)
        except ValueError as error:
            raise MediaError(path, f"line {number}: {error}") from None
        seen[token] = number
        entries.append((token, components))
        if any(_is_separator(char) for char in token):
            warnings.append(f"line {number}: token {token!r} contains a separator; texts are split there, so it never matches")
        elif not can_match(token):
            warnings.append(
                f"line {number}: token {token!r} contains letters or digits that Arabizi transliteration rewrites; "
                f"it never matches (write {normalize(token)!r})"
            )
    return TsvModel(entries, warnings)

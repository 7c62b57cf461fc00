"""Banks of known content: PDQ hashes of pictures already judged.

A bank file lists one picture per line: its PDQ hash as 64 hex digits, then
optionally a label, a source and a note. ``.csv`` files are comma-separated,
any other file tab-separated; fields may be quoted with ``"``. Blank lines and
lines starting with ``#`` are skipped. A first line whose first field is not a
hash is a header naming the columns, as hash-sharing tools write them (hash:
``hash``, ``pdq``, ``signal`` or ``signal_value``; label: ``label``, ``tag``,
``tags`` or ``category``; source: ``source``, ``content_id``,
``bank_content_id`` or ``url``; note: ``note``, ``notes`` or ``description``;
other columns are ignored). A missing label is the bank's name: the file's
stem, or NAME in ``--hash-bank NAME=FILE``.

A file with a malformed line (a hash that is not 64 hex digits, a line over
64 KiB, an open quote) or a hash given twice is refused whole, with the line.

>>> bank = bank_from_bytes(b"f" * 64 + b"\\tspam\\n", name="demo", delimiter="\\t")
>>> [(m.entry.label, m.distance) for m in bank.search("f" * 63 + "e", 31)]
[('spam', 1)]
"""

from __future__ import annotations

import hashlib
import os
import re
import threading
from typing import Any

from _tavrin import DEFAULT_HASH_THRESHOLD, PDQ_MIN_QUALITY, HashBank, pdq_hash, pdq_hash_dihedral

__all__ = [
    "DEFAULT_HASH_THRESHOLD",
    "PDQ_MIN_QUALITY",
    "bank_delimiter",
    "bank_from_bytes",
    "hash_image_file",
    "parse_bank_option",
]

_NAME = re.compile(r"^([A-Za-z0-9_.\-]+)=(.+)$", re.DOTALL)


def parse_bank_option(value: str) -> tuple[str, str]:
    """``NAME=FILE`` or ``FILE`` (named after its stem) as (name, path)."""
    named = _NAME.match(value)
    if named and not os.path.exists(value):
        return named.group(1), named.group(2)
    stem = os.path.splitext(os.path.basename(value))[0]
    return stem, value


def bank_delimiter(path: str) -> str:
    """',' for .csv files, a tab for any other."""
    return "," if path.lower().endswith(".csv") else "\t"


# Banks built in this process, by content: every engine a process builds from
# the same file shares one bank (a bank is safe to search from many threads).
_BANKS: dict[tuple[str, str, str], HashBank] = {}
_BANKS_LOCK = threading.Lock()


def bank_from_bytes(data: bytes, *, name: str, delimiter: str) -> HashBank:
    """The bank a file's bytes hold; ValueError("line N: ...") for a bad file."""
    key = (hashlib.sha256(data).hexdigest(), name, delimiter)
    with _BANKS_LOCK:
        bank = _BANKS.get(key)
        if bank is not None:
            return bank
    bank = HashBank()
    bank.add_text(data, delimiter, name)
    with _BANKS_LOCK:
        return _BANKS.setdefault(key, bank)


def hash_image_file(path: str, *, dihedral: bool = False) -> dict[str, Any]:
    """The PDQ hash (``hash``) and ``quality`` of an image file, plus the eight
    rotations' and mirrors' hashes as ``dihedral`` when asked for. Raises
    :class:`tavrin.errors.MediaError` for a file that is no readable image."""
    from .media import load_image

    image = load_image(path)
    if dihedral:
        found = pdq_hash_dihedral(image.pixels, image.width, image.height, image.channels)
        assert found is not None  # a decoded image always has pixels
        hashes, quality = found
        return {"path": path, "hash": hashes[0], "quality": quality, "dihedral": hashes}
    one = pdq_hash(image.pixels, image.width, image.height, image.channels)
    assert one is not None
    return {"path": path, "hash": one[0], "quality": one[1]}

"""Banks of known content kept in an SQLite database, changed at run time.

The HTTP service keeps the entries its bank endpoints add in one SQLite
file (``tavrin serve --bank-db FILE``), which every worker process reads:
each change bumps a counter in the database in the same transaction, and a
worker compares the counter it built its banks from with the database's
before it judges (``PRAGMA data_version`` tells it cheaply whether anything
was written since it last looked). The file is created by the first change,
survives restarts, and :func:`export_text` writes a bank in the bank file
format (tab-separated, with a header) for ``--hash-bank``.

An entry is a PDQ hash (64 hex digits, stored in lower case), a label (the
bank's name when none is given), a source and a note; labels, sources and
notes are single-line text. A hash is in a bank at most once.

``tavrin bank list --db FILE`` and ``tavrin bank export --db FILE NAME``
(:mod:`tavrin.cli.banks`) read the database from the command line.
"""

from __future__ import annotations

import os
import re
import sqlite3
from collections.abc import Callable, Collection, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar

__all__ = [
    "BANK_NAME",
    "DEFAULT_BANK_DB",
    "BankStore",
    "BankStoreError",
    "StoredEntry",
    "check_entries",
    "export_text",
]

DEFAULT_BANK_DB = "tavrin-banks.sqlite3"
BANK_NAME = re.compile(r"[A-Za-z0-9_.\-]{1,64}")
_HASH = re.compile(r"[0-9A-Fa-f]{64}")
# Longest label, source and note, in characters (a bank file line holds at most 64 KiB).
FIELD_LIMITS = {"label": 256, "source": 4096, "note": 4096}
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
T = TypeVar("T")
SCHEMA_VERSION = 1
_SCHEMA = """
CREATE TABLE IF NOT EXISTS banks (name TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS entries (
    bank TEXT NOT NULL REFERENCES banks(name),
    hash TEXT NOT NULL,
    label TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (bank, hash)
);
CREATE TABLE IF NOT EXISTS counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
INSERT OR IGNORE INTO counters VALUES ('changes', 0);
"""


class BankStoreError(Exception):
    """A change that was refused; nothing was changed.

    ``kind`` is ``"invalid"`` (a malformed entry or bank name),
    ``"duplicate"`` (a hash already in the bank or given twice),
    ``"unknown_bank"``, ``"unknown_entry"`` or ``"unusable"`` (the database
    cannot be read or written); ``errors`` lists each bad entry (``loc``,
    ``msg``) for ``"invalid"`` and ``"duplicate"``.
    """

    def __init__(self, kind: str, message: str, errors: Sequence[Mapping[str, Any]] = ()) -> None:
        super().__init__(message)
        self.kind = kind
        self.errors = list(errors)


@dataclass(frozen=True)
class StoredEntry:
    """One entry of a bank: its hash (lower-case hex), label, source and note."""

    hash: str
    label: str
    source: str = ""
    note: str = ""

    def describe(self) -> dict[str, str]:
        return {"hash": self.hash, "label": self.label, "source": self.source, "note": self.note}


def check_bank_name(name: str) -> str:
    """``name`` when it can name a bank; BankStoreError("invalid") otherwise."""
    if not BANK_NAME.fullmatch(name):
        raise BankStoreError("invalid", f"{name[:80]!r} is not a bank name (1 to 64 letters, digits, '_', '.' or '-')")
    return name


def check_hash(value: Any) -> str | None:
    """The hash in lower case, or None when ``value`` is not 64 hex digits."""
    return value.lower() if isinstance(value, str) and _HASH.fullmatch(value) else None


def check_entries(raw: Sequence[Mapping[str, Any]], bank: str, where: str = "entries") -> list[StoredEntry]:
    """Entries from their JSON objects (``hash``, optional ``label``, ``source``, ``note``).

    Raises BankStoreError("invalid") listing every malformed entry, or
    ("duplicate") for a hash given twice.
    """
    problems: list[dict[str, Any]] = []
    entries: list[StoredEntry] = []
    first_at: dict[str, int] = {}
    duplicates: list[dict[str, Any]] = []
    for index, item in enumerate(raw):
        value = item.get("hash")
        hashed = check_hash(value)
        if hashed is None:
            shown = repr(value[:80]) if isinstance(value, str) else type(value).__name__
            length = f" ({len(value)} characters)" if isinstance(value, str) else ""
            problems.append({"loc": [where, index, "hash"], "msg": f"{shown}{length} is not a PDQ hash: 64 hex digits"})
            continue
        fields: dict[str, str] = {}
        for name, limit in FIELD_LIMITS.items():
            text = item.get(name)
            text = "" if text is None else text
            if not isinstance(text, str):
                problems.append({"loc": [where, index, name], "msg": f"the {name} is text"})
            elif len(text) > limit:
                problems.append({"loc": [where, index, name], "msg": f"longer than {limit} characters"})
            elif _CONTROL.search(text) or any("\ud800" <= c <= "\udfff" for c in text):
                problems.append({"loc": [where, index, name], "msg": f"the {name} is one line of text without control characters"})
            else:
                fields[name] = text
        if len(fields) < len(FIELD_LIMITS):
            continue
        if hashed in first_at:
            duplicates.append({"loc": [where, index, "hash"], "msg": f"hash {hashed} is already given at {where}[{first_at[hashed]}]"})
            continue
        first_at[hashed] = index
        entries.append(StoredEntry(hashed, fields["label"] or bank, fields["source"], fields["note"]))
    if problems:
        more = f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""
        first = problems[0]
        raise BankStoreError("invalid", f"{'.'.join(map(str, first['loc']))}: {first['msg']}{more}", problems[:50])
    if duplicates:
        raise BankStoreError("duplicate", f"{duplicates[0]['msg']}", duplicates[:50])
    return entries


def _quoted(text: str) -> str:
    return '"' + text.replace('"', '""') + '"' if text else ""


def export_text(entries: Iterable[StoredEntry]) -> bytes:
    """Entries as a tab-separated bank file with a header (fields quoted, so
    reading it back gives the same entries)."""
    lines = ["hash\tlabel\tsource\tnote\n"]
    lines.extend(f"{e.hash}\t{_quoted(e.label)}\t{_quoted(e.source)}\t{_quoted(e.note)}\n" for e in entries)
    return "".join(lines).encode("utf-8")


class BankStore:
    """One process's connection to a bank database (opened on first use).

    Not shared across processes: each worker makes its own. Reading a
    database that does not exist yet finds no banks; the first change
    creates it.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self._connection: sqlite3.Connection | None = None
        self._data_version: int | None = None

    # ------------------------------------------------------------ connection

    def _open(self, *, create: bool) -> sqlite3.Connection | None:
        if self._connection is not None:
            return self._connection
        if not create and not os.path.exists(self.path):
            return None
        try:
            # Waits for another process's write up to 10 s (a lock, never a verdict, depends on it).
            connection = sqlite3.connect(self.path, timeout=10.0, isolation_level=None, check_same_thread=False)
            try:
                version = connection.execute("PRAGMA user_version").fetchone()[0]
                if version > SCHEMA_VERSION:
                    raise BankStoreError("unusable", f"{self.path}: written by a newer version (schema {version})")
                connection.execute("PRAGMA journal_mode=WAL")
                connection.execute("PRAGMA synchronous=FULL")
                if version < SCHEMA_VERSION:  # a new file (two workers may race here: every statement is idempotent)
                    connection.executescript(f"BEGIN IMMEDIATE;{_SCHEMA}PRAGMA user_version = {SCHEMA_VERSION};COMMIT;")
            except BaseException:
                connection.close()
                raise
        except sqlite3.Error as error:
            raise BankStoreError("unusable", f"{self.path}: {error}") from None
        self._connection = connection
        return connection

    def check(self) -> None:
        """Refuse (BankStoreError "unusable") a file that is no usable bank
        database, or a missing one whose directory does not exist."""
        if os.path.exists(self.path):
            self._read(lambda c: c.execute("SELECT COUNT(*) FROM banks").fetchone(), None)
        elif not os.path.isdir(os.path.dirname(os.path.abspath(self.path))):
            raise BankStoreError("unusable", f"{self.path}: its directory does not exist")

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def _read(self, query: Callable[[sqlite3.Connection], T], default: T) -> T:
        connection = self._open(create=False)
        if connection is None:
            return default
        try:
            return query(connection)
        except sqlite3.Error as error:
            raise BankStoreError("unusable", f"{self.path}: {error}") from None

    def _write(self, change: Callable[[sqlite3.Connection], T]) -> T:
        connection = self._open(create=True)
        assert connection is not None
        try:
            connection.execute("BEGIN IMMEDIATE")
            try:
                result = change(connection)
                connection.execute("UPDATE counters SET value = value + 1 WHERE name = 'changes'")
                connection.execute("COMMIT")
            except BaseException:
                connection.execute("ROLLBACK")
                raise
        except sqlite3.Error as error:
            raise BankStoreError("unusable", f"{self.path}: {error}") from None
        return result

    # ------------------------------------------------------------ reading

    def maybe_changed(self) -> bool:
        """False only when no other connection wrote since the last call (cheap: no table is read)."""
        version = self._read(lambda c: c.execute("PRAGMA data_version").fetchone()[0], None)
        changed = version is None or version != self._data_version
        self._data_version = version
        return changed

    def changes(self) -> int:
        """How many changes the database has seen (0 before it exists)."""
        return int(self._read(lambda c: c.execute("SELECT value FROM counters WHERE name = 'changes'").fetchone()[0], 0))

    def bank_names(self) -> list[str]:
        return self._read(lambda c: [row[0] for row in c.execute("SELECT name FROM banks ORDER BY name")], [])

    def counts(self) -> dict[str, int]:
        """Entries per bank (banks without entries included)."""
        query = "SELECT b.name, COUNT(e.hash) FROM banks b LEFT JOIN entries e ON e.bank = b.name GROUP BY b.name ORDER BY b.name"
        return self._read(lambda c: {name: count for name, count in c.execute(query)}, {})

    def entries(self, bank: str, *, offset: int = 0, limit: int | None = None) -> list[StoredEntry]:
        """The bank's entries in hash order."""
        query = "SELECT hash, label, source, note FROM entries WHERE bank = ? ORDER BY hash LIMIT ? OFFSET ?"
        args = (bank, -1 if limit is None else limit, offset)
        return self._read(lambda c: [StoredEntry(*row) for row in c.execute(query, args)], [])

    def snapshot(self) -> tuple[int, dict[str, bytes]]:
        """The change count and each bank's entries as bank file text, read in one transaction."""

        def read(connection: sqlite3.Connection) -> tuple[int, dict[str, bytes]]:
            connection.execute("BEGIN")
            try:
                count = connection.execute("SELECT value FROM counters WHERE name = 'changes'").fetchone()[0]
                texts: dict[str, list[StoredEntry]] = {}
                for bank, *fields in connection.execute("SELECT bank, hash, label, source, note FROM entries ORDER BY bank"):
                    texts.setdefault(bank, []).append(StoredEntry(*fields))
            finally:
                connection.execute("COMMIT")
            return int(count), {bank: export_text(entries) for bank, entries in texts.items()}

        nothing: tuple[int, dict[str, bytes]] = (0, {})
        return self._read(read, nothing)

    # ------------------------------------------------------------ changing

    def create_bank(self, name: str) -> bool:
        """Make an empty bank; False when it exists already."""
        check_bank_name(name)

        def change(connection: sqlite3.Connection) -> bool:
            return connection.execute("INSERT OR IGNORE INTO banks VALUES (?)", (name,)).rowcount == 1

        return bool(self._write(change))

    def delete_bank(self, name: str) -> int:
        """Remove a bank and its entries; returns how many entries went."""

        def change(connection: sqlite3.Connection) -> int:
            if connection.execute("SELECT 1 FROM banks WHERE name = ?", (name,)).fetchone() is None:
                raise BankStoreError("unknown_bank", f"there is no bank {name!r} in the database")
            removed = connection.execute("DELETE FROM entries WHERE bank = ?", (name,)).rowcount
            connection.execute("DELETE FROM banks WHERE name = ?", (name,))
            return int(removed)

        return int(self._write(change))

    def add(self, bank: str, entries: Sequence[StoredEntry], *, file_banks: Collection[str] = ()) -> int:
        """Add entries to ``bank``, all or none: a bank named in ``file_banks``
        is made in the database on its first addition; any other must exist.
        Returns the bank's number of entries afterwards."""

        def change(connection: sqlite3.Connection) -> int:
            if connection.execute("SELECT 1 FROM banks WHERE name = ?", (bank,)).fetchone() is None:
                if bank not in file_banks:
                    raise BankStoreError("unknown_bank", f"there is no bank {bank!r} (create it with PUT /v1/banks/{bank})")
                connection.execute("INSERT INTO banks VALUES (?)", (bank,))
            found = _existing(connection, bank, [e.hash for e in entries])
            if found:
                errors: list[dict[str, Any]] = [
                    {"loc": ["entries", i, "hash"], "msg": f"hash {e.hash} is already in bank {bank!r}"}
                    for i, e in enumerate(entries) if e.hash in found
                ]
                more = f" (and {len(errors) - 1} more)" if len(errors) > 1 else ""
                raise BankStoreError("duplicate", f"{errors[0]['msg']}{more}", errors[:50])
            connection.executemany(
                "INSERT INTO entries (bank, hash, label, source, note) VALUES (?, ?, ?, ?, ?)",
                [(bank, e.hash, e.label, e.source, e.note) for e in entries],
            )
            return int(connection.execute("SELECT COUNT(*) FROM entries WHERE bank = ?", (bank,)).fetchone()[0])

        return int(self._write(change))

    def remove(self, bank: str, hashes: Sequence[str]) -> int:
        """Remove the entries of these hashes from ``bank``, all or none
        (BankStoreError "unknown_bank" or "unknown_entry"); returns how many
        entries the bank keeps."""

        def change(connection: sqlite3.Connection) -> int:
            if connection.execute("SELECT 1 FROM banks WHERE name = ?", (bank,)).fetchone() is None:
                raise BankStoreError("unknown_bank", f"there is no bank {bank!r} in the database")
            found = _existing(connection, bank, hashes)
            missing = [h for h in hashes if h not in found]
            if missing:
                raise BankStoreError("unknown_entry", f"hash {missing[0]} is not in bank {bank!r}'s database entries")
            connection.executemany("DELETE FROM entries WHERE bank = ? AND hash = ?", [(bank, h) for h in hashes])
            return int(connection.execute("SELECT COUNT(*) FROM entries WHERE bank = ?", (bank,)).fetchone()[0])

        return int(self._write(change))


def _existing(connection: sqlite3.Connection, bank: str, hashes: Sequence[str]) -> set[str]:
    found: set[str] = set()
    for start in range(0, len(hashes), 500):  # SQLite caps the parameters of one statement
        part = list(hashes[start:start + 500])
        marks = ",".join("?" * len(part))
        rows = connection.execute(f"SELECT hash FROM entries WHERE bank = ? AND hash IN ({marks})", (bank, *part))
        found.update(row[0] for row in rows)
    return found

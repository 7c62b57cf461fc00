"""Banks of known content managed over HTTP while the service runs.

Endpoints (all refused with 403 ``bank_management_off`` unless the service
runs with ``--api-key-file``; the bearer token is checked as for every
endpoint):

* ``GET /v1/banks``: every bank, from the files given at start and from the
  database, with its number of entries in each;
* ``PUT /v1/banks/{name}``: make an empty bank in the database (201; 200
  when it exists); ``DELETE /v1/banks/{name}`` removes a database bank and
  its entries;
* ``POST /v1/banks/{name}/entries`` with ``{"entries": [{"hash", "label",
  "source", "note"}, ...]}``: add entries, all or none (a bank named by a
  ``--hash-bank`` file takes additions without being made first);
* ``GET /v1/banks/{name}/entries?offset=&limit=``: the database's entries of
  a bank, in hash order; ``DELETE /v1/banks/{name}/entries/{hash}`` removes one;
* ``GET /v1/banks/{name}/export``: the database's entries as a bank file.

The entries live in the bank database (:mod:`tavrin.bank_store`). Before a
worker judges anything it asks the database whether anything changed since
it last looked, and when it did, builds the database's banks again and
gives its engine the file banks and the database banks together: a change
is seen by every worker from its next request on, with no restart, and
the same image gets the same verdict in every worker. A database bank named
like a file bank is searched right after it, under the same name.
"""

from __future__ import annotations

import logging
from enum import Enum
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

from fastapi import FastAPI, Query
from fastapi.responses import JSONResponse, Response
from pydantic import BaseModel, ConfigDict, Field

from _tavrin import HashBank

from ..bank_store import BankStore, BankStoreError, check_bank_name, check_entries, check_hash, export_text
from .problems import Problem

if TYPE_CHECKING:
    from ..judging import Judge
    from ..settings import EngineSpec
    from .state import WorkerState

__all__ = ["BankSync", "add_bank_routes"]

logger = logging.getLogger("tavrin.serve")

MAX_ENTRIES_PER_REQUEST = 10_000
MAX_LISTED = 10_000

_PROBLEM_CODES = {
    "invalid": "invalid_request",
    "duplicate": "duplicate_entry",
    "unknown_bank": "unknown_bank",
    "unknown_entry": "unknown_entry",
    "unusable": "bank_database_error",
}


class BankSync:
    """One worker's view of the bank database and the banks its engine searches."""

    def __init__(self, spec: EngineSpec, path: str) -> None:
        self.spec = spec
        self.store = BankStore(path)
        self.file_banks: dict[str, Any] = dict(zip(spec.hash_bank_names, spec._banks())) if spec.hash_banks else {}
        self.database_banks: dict[str, HashBank] = {}
        self.changes: int | None = None  # the database's change count the engine's banks were built from
        self._stale = True
        self._failing = False

    def mark_stale(self) -> None:
        """This process changed the database (its own writes do not move ``data_version``)."""
        self._stale = True

    def refresh(self, judge: Judge | None) -> None:
        """Give the engine the database's banks again when they changed (call it holding the engine)."""
        if judge is None:
            return
        try:
            if not self.store.maybe_changed() and not self._stale:
                return
            self._stale = False
            if self.store.changes() == self.changes:
                return
            changes, texts = self.store.snapshot()
            banks: dict[str, HashBank] = {}
            for name, text in texts.items():
                bank = HashBank()
                bank.add_text(text, "\t", name)
                banks[name] = bank
        except (BankStoreError, ValueError) as error:
            self._stale = True
            if not self._failing:
                logger.error("bank database unusable, keeping the banks as they were: %s", error)
            self._failing = True
            return
        if self._failing:
            logger.info("bank database readable again")
        self._failing = False
        ordered: list[tuple[str, Any]] = []
        for name, bank in self.file_banks.items():
            ordered.append((name, bank))
            if name in banks:
                ordered.append((name, banks[name]))
        ordered.extend((name, bank) for name, bank in sorted(banks.items()) if name not in self.file_banks)
        judge.engine.set_hash_banks(ordered, self.spec.hash_threshold, self.spec.hash_dihedral)
        self.database_banks = banks
        self.changes = changes

    def describe(self) -> dict[str, Any]:
        """For /v1/info: the database, its change count and the entries of each bank the engine has from it."""
        return {
            "path": self.store.path,
            "changes": self.changes or 0,
            "banks": [{"name": name, "entries": len(bank)} for name, bank in sorted(self.database_banks.items())],
        }


class EntryIn(BaseModel):
    model_config = ConfigDict(extra="forbid")
    hash: Any = None
    label: Any = None
    source: Any = None
    note: Any = None


class EntriesIn(BaseModel):
    model_config = ConfigDict(extra="forbid")
    entries: list[EntryIn] = Field(min_length=1, max_length=MAX_ENTRIES_PER_REQUEST)


def _problem(error: BankStoreError) -> Problem:
    extra = {"errors": error.errors} if error.errors else None
    return Problem(_PROBLEM_CODES[error.kind], str(error), extra=extra)


@contextmanager
def _refusals_as_problems() -> Iterator[None]:
    """A refused change or unusable database inside the block becomes its problem answer."""
    try:
        yield
    except BankStoreError as error:
        raise _problem(error) from None


def add_bank_routes(app: FastAPI, state: WorkerState) -> None:
    """The bank endpoints described in the module docstring."""

    def sync() -> BankSync:
        if not state.auth_required:
            raise Problem("bank_management_off", "bank management needs API keys: start the service with --api-key-file")
        banks: BankSync | None = state.banks
        if banks is None:
            raise Problem("not_ready", "the engine is still being built", headers={"Retry-After": "1"})
        return banks

    def named(name: str) -> str:
        try:
            return check_bank_name(name)
        except BankStoreError as error:
            raise _problem(error) from None

    def file_entries(banks: BankSync, name: str) -> int:
        bank = banks.file_banks.get(name)
        return 0 if bank is None else len(bank)

    tags: list[str | Enum] = ["banks"]

    @app.get("/v1/banks", tags=tags, summary="every bank: from --hash-bank files and from the database")
    async def list_banks() -> dict[str, Any]:
        banks = sync()
        with _refusals_as_problems():
            counts = banks.store.counts()
        names = list(banks.file_banks) + sorted(name for name in counts if name not in banks.file_banks)
        paths = dict(zip(banks.spec.hash_bank_names, banks.spec.hash_banks))
        return {
            "banks": [
                {"name": name, "file": paths.get(name), "file_entries": file_entries(banks, name),
                 "database_entries": counts.get(name, 0), "in_database": name in counts}
                for name in names
            ],
            "database": banks.store.path,
        }

    @app.put("/v1/banks/{name}", tags=tags, status_code=201, summary="make an empty bank in the database")
    async def create_bank(name: str) -> Response:
        banks = sync()
        with _refusals_as_problems():
            created = banks.store.create_bank(named(name))
        banks.mark_stale()
        return JSONResponse({"name": name, "created": created}, status_code=201 if created else 200)

    @app.delete("/v1/banks/{name}", tags=tags, summary="remove a database bank and its entries")
    async def delete_bank(name: str) -> dict[str, Any]:
        banks = sync()
        with _refusals_as_problems():
            removed = banks.store.delete_bank(named(name))
        banks.mark_stale()
        return {"name": name, "removed_entries": removed}

    @app.post("/v1/banks/{name}/entries", tags=tags, status_code=201, summary="add entries, all or none")
    async def add_entries(name: str, body: EntriesIn) -> dict[str, Any]:
        banks = sync()
        with _refusals_as_problems():
            entries = check_entries([item.model_dump() for item in body.entries], named(name))
            in_file = banks.file_banks.get(name)
            if in_file is not None:
                errors: list[dict[str, Any]] = [
                    {"loc": ["entries", i, "hash"], "msg": f"hash {e.hash} is already in bank {name!r}'s file"}
                    for i, e in enumerate(entries) if in_file.search(e.hash, 0)
                ]
                if errors:
                    raise BankStoreError("duplicate", str(errors[0]["msg"]), errors[:50])
            total = banks.store.add(name, entries, file_banks=banks.file_banks)
        banks.mark_stale()
        return {"name": name, "added": len(entries), "database_entries": total}

    @app.get("/v1/banks/{name}/entries", tags=tags, summary="the database's entries of a bank, in hash order")
    async def list_entries(
        name: str, offset: int = Query(0, ge=0), limit: int = Query(1000, ge=1, le=MAX_LISTED)
    ) -> dict[str, Any]:
        banks = sync()
        with _refusals_as_problems():
            if named(name) not in banks.file_banks and name not in banks.store.bank_names():
                raise BankStoreError("unknown_bank", f"there is no bank {name!r}")
            entries = banks.store.entries(name, offset=offset, limit=limit)
            total = banks.store.counts().get(name, 0)
        return {"name": name, "offset": offset, "total": total, "entries": [e.describe() for e in entries]}

    @app.delete("/v1/banks/{name}/entries/{hash}", tags=tags, summary="remove one entry from the database")
    async def remove_entry(name: str, hash: str) -> dict[str, Any]:
        banks = sync()
        try:
            hashed = check_hash(hash)
            if hashed is None:
                raise BankStoreError("invalid", f"{hash[:80]!r} is not a PDQ hash: 64 hex digits")
            if named(name) not in banks.store.bank_names() and name in banks.file_banks:
                raise BankStoreError("unknown_entry", f"bank {name!r} has no database entries; its file's entries "
                                     "are removed by editing the file and sending SIGHUP")
            left = banks.store.remove(name, [hashed])
        except BankStoreError as error:
            if error.kind == "unknown_entry" and name in banks.file_banks and banks.file_banks[name].search(hashed, 0):
                error = BankStoreError("unknown_entry", f"hash {hashed} is in bank {name!r}'s file, not the database: "
                                       "edit the file and send SIGHUP")
            raise _problem(error) from None
        banks.mark_stale()
        return {"name": name, "removed": hashed, "database_entries": left}

    @app.get("/v1/banks/{name}/export", tags=tags, summary="the database's entries of a bank as a bank file (TSV)",
             response_class=Response)
    async def export_bank(name: str) -> Response:
        banks = sync()
        with _refusals_as_problems():
            if named(name) not in banks.store.bank_names():
                raise BankStoreError("unknown_bank", f"there is no bank {name!r} in the database")
            data = export_text(banks.store.entries(name))
        return Response(data, media_type="text/tab-separated-values; charset=utf-8",
                        headers={"Content-Disposition": f'attachment; filename="{name}.tsv"'})

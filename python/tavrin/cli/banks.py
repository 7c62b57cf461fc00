"""``tavrin bank list|export``: the bank database of a service (``--bank-db``) from the command line."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

from ..bank_store import BankStore, BankStoreError, export_text
from .arguments import UsageError

__all__ = ["add_bank_command"]


def add_bank_command(commands: Any) -> None:
    """``tavrin bank list|export``: read a bank database from the command line."""
    bank = commands.add_parser("bank", help="list or export the banks a service's --bank-db holds")
    actions = bank.add_subparsers(dest="bank_command", required=True, metavar="ACTION")
    listing = actions.add_parser("list", help="each bank's name and number of entries, tab-separated")
    listing.add_argument("--db", required=True, metavar="FILE", help="the service's bank database (--bank-db)")
    listing.set_defaults(handler=_list_command)
    export = actions.add_parser(
        "export",
        help="write a bank's entries as a bank file (tab-separated, with a header) for --hash-bank",
    )
    export.add_argument("--db", required=True, metavar="FILE", help="the service's bank database (--bank-db)")
    export.add_argument("name", metavar="NAME")
    export.add_argument("--output", "-o", metavar="FILE", help="where to write it (default: standard output)")
    export.set_defaults(handler=_export_command)


def _store_for(args: argparse.Namespace) -> BankStore:
    if not os.path.isfile(args.db):
        raise UsageError(f"--db {args.db}: no such file")
    store = BankStore(args.db)
    try:
        store.check()
    except BankStoreError as error:
        raise UsageError(f"--db {error}") from None
    return store


def _list_command(args: argparse.Namespace, _console: Any) -> None:
    store = _store_for(args)
    sys.stdout.write("".join(f"{name}\t{count}\n" for name, count in store.counts().items()))


def _export_command(args: argparse.Namespace, _console: Any) -> None:
    store = _store_for(args)
    if args.name not in store.bank_names():
        raise UsageError(f"{args.db} has no bank {args.name!r}")
    data = export_text(store.entries(args.name))
    if args.output is None:
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return
    try:
        with open(args.output, "wb") as handle:
            handle.write(data)
    except OSError as error:
        raise UsageError(f"--output {args.output}: {error.strerror or error}") from None

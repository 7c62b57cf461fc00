"""What a scan tells the person watching it: errors, notes, progress, summary.

Errors and notes go to standard error as ``tavrin: error: WHERE: REASON`` and
``tavrin: NOTE``. On a terminal, a tqdm progress bar on standard error counts
inputs and items with their rate and an ETA; it never appears when standard
error is redirected, and output written meanwhile goes around it.
"""

from __future__ import annotations

import contextlib
import time
from collections.abc import Iterator
from typing import TYPE_CHECKING, TextIO

from ..records.batch import MEDIA

if TYPE_CHECKING:
    from ..records.batch import RecordBatch
    from ..records.render import Outcome
    from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]

__all__ = ["Console"]


class Console:
    """Counts outcomes and reports them; owns the progress bar."""

    def __init__(self, err: TextIO) -> None:
        self.err = err
        self.counts = dict.fromkeys(MEDIA, 0)
        self.flagged = 0
        self.errors = 0
        self.files = 0
        self.items = 0
        self.skipped: list[str] = []
        self.started = time.monotonic()
        self.last_postfix = 0.0
        self.bar: tqdm | None = None

    def start_progress(self, total_inputs: int, *, show: bool | None = None) -> None:
        """Show a progress bar over ``total_inputs`` inputs (on a terminal only)."""
        if not (self.err.isatty() if show is None else show):
            return
        # Imported here: a scan without a terminal never pays for it.
        from tqdm import tqdm  # type: ignore[import-untyped, import-not-found, unused-ignore]

        self.started = time.monotonic()
        self.bar = tqdm(
            total=total_inputs or None,
            unit=" input",
            file=self.err,
            delay=0.5,
            leave=False,
            dynamic_ncols=True,
            mininterval=0.1,
        )

    @contextlib.contextmanager
    def around_bar(self) -> Iterator[None]:
        """Context for writing to the terminal without breaking the bar."""
        if self.bar is None:
            yield
            return
        with type(self.bar).external_write_mode(file=self.err):
            yield

    def error(self, where: str, reason: str) -> None:
        """Report an input or item that could not be judged."""
        self.errors += 1
        with self.around_bar():
            self.err.write(f"tavrin: error: {where}: {reason}\n")
            self.err.flush()

    def note(self, text: str) -> None:
        with self.around_bar():
            self.err.write(f"tavrin: {text}\n")
            self.err.flush()

    def account(self, outcome: Outcome) -> None:
        """Count one outcome, report its errors and advance the bar."""
        for medium, count in outcome.counts.items():
            self.counts[medium] += count
        self.flagged += outcome.flagged
        self.files += outcome.files
        self.items += outcome.items
        self.skipped.extend(outcome.skipped)
        for where, reason in outcome.errors:
            self.error(where, reason)
        if self.bar is not None:
            self.bar.update(outcome.files + len(outcome.skipped))
            now = time.monotonic()
            if now - self.last_postfix >= 0.2:
                self.last_postfix = now
                rate = self.items / max(now - self.started, 1e-9)
                self.bar.set_postfix_str(f"{self.items} items, {rate:,.0f} items/s", refresh=False)

    def account_batch(self, batch: RecordBatch) -> None:
        """Count the records of a batch judged in this process."""
        for medium, safe, error in zip(batch.columns["medium"], batch.columns["is_safe"], batch.columns["error"]):
            if error is not None:
                self.errors += 1
            else:
                self.counts[medium] += 1
                self.flagged += not safe

    def close(self) -> None:
        """Remove the bar and print the notes about skipped files."""
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        for note in self.skipped:
            self.note(f"skipped {note}")

    def summary(self) -> str:
        """The closing line of a scan."""
        judged = sum(self.counts.values())
        parts = f"{self.counts['text']} text line(s), {self.counts['image']} image(s), {self.counts['audio']} audio clip(s)"
        text = f"{judged} item(s) judged in {self.files} file(s): {parts}; {self.flagged} flagged"
        if self.skipped:
            text += f"; {len(self.skipped)} file(s) skipped"
        if self.errors:
            text += f"; {self.errors} error(s)"
        return text

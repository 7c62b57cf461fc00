"""Reading moderators' labels: which items are harmful and which are safe.

Labels arrive as text whatever the corpus held (a JSON ``true`` is read as
``"true"``, a Parquet boolean as ``"True"``, a number as ``"1"`` or
``"1.0"``). By default the usual spellings are understood, case-insensitively:
booleans, 0/1 and words such as ``flagged``/``safe``. ``harmful`` names the
values that mean harmful instead; every other value then means safe.

A label that is missing or that none of the rules understands is not
guessed: it is counted, reported, and the item is left out of the figures.
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

__all__ = ["HARMFUL", "MISSING", "SAFE", "UNREADABLE", "LabelReader"]

HARMFUL = 1
SAFE = 0
MISSING = -1
UNREADABLE = -2

DEFAULT_HARMFUL = frozenset(
    {"1", "true", "t", "yes", "y", "harmful", "flagged", "unsafe", "toxic", "offensive", "abusive", "abuse", "positive", "bad", "spam"}
)
DEFAULT_SAFE = frozenset({"0", "false", "f", "no", "n", "safe", "ok", "clean", "benign", "harmless", "negative", "good", "ham", "none"})


def _fold(value: str) -> str:
    return value.strip().casefold()


def _number(value: str) -> int | None:
    # "1.0", "0.0", "1e0": numbers that are exactly 0 or 1.
    try:
        number = float(value)
    except ValueError:
        return None
    if number == 1.0:
        return HARMFUL
    if number == 0.0:
        return SAFE
    return None


@dataclass(frozen=True)
class LabelReader:
    """Turns raw label values into :data:`HARMFUL`, :data:`SAFE`,
    :data:`MISSING` or :data:`UNREADABLE`."""

    harmful: frozenset[str] | None = None  # folded values meaning harmful; None: the defaults

    @classmethod
    def create(cls, harmful_values: Iterable[str] | None = None) -> LabelReader:
        """A reader; ``harmful_values`` (compared without case or surrounding space) mean harmful."""
        if harmful_values is None:
            return cls(None)
        folded = frozenset(_fold(value) for value in harmful_values if _fold(value))
        if not folded:
            raise ValueError("no harmful label values given")
        return cls(folded)

    def code(self, value: str | None) -> int:
        """The code of one raw value."""
        if value is None or not value.strip():
            return MISSING
        folded = _fold(value)
        if self.harmful is not None:
            return HARMFUL if folded in self.harmful else SAFE
        if folded in DEFAULT_HARMFUL:
            return HARMFUL
        if folded in DEFAULT_SAFE:
            return SAFE
        number = _number(folded)
        return UNREADABLE if number is None else number

    def codes(self, values: Sequence[str | None]) -> npt.NDArray[np.int8]:
        """The codes of a column of raw values (each distinct value is read once)."""
        table = {value: self.code(value) for value in set(values)}
        return np.fromiter(map(table.__getitem__, values), dtype=np.int8, count=len(values))

    def describe(self) -> str:
        """What counts as harmful, for summaries."""
        if self.harmful is None:
            return "harmful: true/1/yes/flagged/harmful/unsafe/toxic/offensive/...; safe: false/0/no/safe/ok/clean/..."
        return "harmful: " + ", ".join(sorted(self.harmful)) + "; any other value: safe"

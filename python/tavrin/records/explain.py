"""Where a text matched: the keyword matches behind a text record.

With ``--explain`` (and ``"explain": true`` in a service request) every text
record carries a ``matches`` list: one object per keyword occurrence the
engine's text policy counts, in order, each with the keyword as it was added,
``start`` and ``end`` as code-point offsets into the message (so
``message[start:end]`` is the offending span) and ``text``, that span.
Records of images, audio and errors get no ``matches``; a text flagged by the
semantic model has an empty list. The record's own fields keep their meaning.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

from .batch import RecordBatch, json_record

if TYPE_CHECKING:
    from _tavrin import TavrinEngine

__all__ = ["explained_json_lines", "text_matches"]


def text_matches(engine: TavrinEngine, message: str | bytes) -> list[dict[str, Any]]:
    """The matches of ``message`` as plain JSON values."""
    return [
        {"keyword": match.keyword, "start": match.start, "end": match.end, "text": match.text}
        for match in engine.find_matches(message)
    ]


def explained_json_lines(batch: RecordBatch, engine: TavrinEngine, *, ensure_ascii: bool = True) -> str:
    """:func:`~tavrin.records.json_lines` with ``matches`` added to text records.

    A text record's ``detail`` is its message; only flagged ones are searched again.
    """
    out = []
    for row, detail in zip(batch.rows(), batch.detail):
        record = json_record(row)
        if row["medium"] == "text" and row["error"] is None:
            record["matches"] = text_matches(engine, detail) if row["text_flagged"] else []
        out.append(json.dumps(record, ensure_ascii=ensure_ascii) + "\n")
    return "".join(out)

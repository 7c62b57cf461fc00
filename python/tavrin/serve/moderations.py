"""The response shape of the widely used hosted moderation endpoint.

Clients and SDKs written for that endpoint read ``flagged``, a boolean and
a score per category, and the input types each category applies to. Every
category that endpoint defines is present; Tavrin's findings map onto the
ones whose meaning fits, and Tavrin's own codes are categories too:

==================  ==============  =======================================
Tavrin code         category        why
==================  ==============  =======================================
PROFANITY_EXACT     harassment      a listed insult or profanity in the text
PROFANITY_SEMANTIC  harassment      the model scored the text as abusive
OCR_PROFANITY       harassment      a listed word in text found in an image
EXPLICIT_BODY       sexual          a large share of skin-coloured pixels
==================  ==============  =======================================

The other categories (hate, illicit, self-harm, sexual/minors, violence and
their sub-categories) are always false with score 0.0: Tavrin has no
finding that says so. The audio codes have no counterpart (that endpoint
takes no audio) and appear only under their own names. A category's score
is the report's ``risk_score`` when the finding behind it fired, else 0.0.

With banks of known content, ``KNOWN_CONTENT`` is a category too, and a
matched entry's label also sets the hosted category it names: the
category's own name (e.g. ``sexual/minors``, ``violence/graphic``), or one
of the usual bank labels in :data:`HOSTED_FOR_LABEL` (``csam`` is
``sexual/minors``, ``terrorism`` is ``violence``, ...). Labels are compared
in lower case; a label that names none sets only ``KNOWN_CONTENT``.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

__all__ = ["HOSTED_CATEGORIES", "HOSTED_FOR_CODE", "HOSTED_FOR_LABEL", "KNOWN_CONTENT", "TAVRIN_CODES", "moderation_result"]

HOSTED_CATEGORIES = (
    "harassment",
    "harassment/threatening",
    "hate",
    "hate/threatening",
    "illicit",
    "illicit/violent",
    "self-harm",
    "self-harm/intent",
    "self-harm/instructions",
    "sexual",
    "sexual/minors",
    "violence",
    "violence/graphic",
)
TAVRIN_CODES = (
    "PROFANITY_EXACT",
    "PROFANITY_SEMANTIC",
    "EXPLICIT_BODY",
    "OCR_PROFANITY",
    "CORRUPTED_AUDIO",
    "MUSIC_DETECTED",
    "HIGH_ENERGY_AUDIO",
)
CATEGORIES = HOSTED_CATEGORIES + TAVRIN_CODES

HOSTED_FOR_CODE: dict[str, str] = {
    "PROFANITY_EXACT": "harassment",
    "PROFANITY_SEMANTIC": "harassment",
    "OCR_PROFANITY": "harassment",
    "EXPLICIT_BODY": "sexual",
}

KNOWN_CONTENT = "KNOWN_CONTENT"  # a category only with banks of known content

# Bank labels that hash-sharing programmes commonly use, by the hosted category they name.
HOSTED_FOR_LABEL: dict[str, str] = {
    "csam": "sexual/minors",
    "csae": "sexual/minors",
    "cse": "sexual/minors",
    "child_sexual_abuse": "sexual/minors",
    "ncii": "sexual",
    "adult": "sexual",
    "nudity": "sexual",
    "porn": "sexual",
    "terrorism": "violence",
    "terrorist": "violence",
    "tvec": "violence",
    "violent_extremism": "violence",
    "gore": "violence/graphic",
    "self_harm": "self-harm",
    "suicide": "self-harm",
    "hate_symbol": "hate",
}


def _hosted_for_label(label: str) -> str | None:
    name = label.strip().lower()
    if name in HOSTED_CATEGORIES:
        return name
    return HOSTED_FOR_LABEL.get(name.replace("-", "_").replace(" ", "_"))


# The input types on which the engine looks for each category's findings.
_EVALUATED_ON: dict[str, frozenset[str]] = {
    "harassment": frozenset({"text", "image"}),
    "sexual": frozenset({"image"}),
    "PROFANITY_EXACT": frozenset({"text"}),
    "PROFANITY_SEMANTIC": frozenset({"text"}),
    "EXPLICIT_BODY": frozenset({"image"}),
    "OCR_PROFANITY": frozenset({"image"}),
    KNOWN_CONTENT: frozenset({"image"}),
}
_TYPE_ORDER = ("text", "image")


def moderation_result(parts: Iterable[tuple[str, Mapping[str, Any]]], *, known: bool = False) -> dict[str, Any]:
    """One result object from the judged parts of one input (``known``: the
    engine has banks of known content, so ``KNOWN_CONTENT`` is a category).

    ``parts`` pairs each part's input type (``"text"`` or ``"image"``) with
    its flat record (a row of a RecordBatch, which must not be an error).
    Several parts (the multimodal form) are merged: a category is true when
    any part found it, its score is the highest.
    """
    names = CATEGORIES + (KNOWN_CONTENT,) if known else CATEGORIES
    categories = dict.fromkeys(names, False)
    scores = dict.fromkeys(names, 0.0)
    types: set[str] = set()
    flagged = False
    for input_type, row in parts:
        types.add(input_type)
        if row["is_safe"] is False:
            flagged = True
        code = row["violation_type"]
        if code in categories:
            risk = float(row["risk_score"])
            hosted = HOSTED_FOR_CODE.get(code)
            if code == KNOWN_CONTENT and row.get("known_content") is not None:
                hosted = _hosted_for_label(row["known_content"]["label"])
            for name in (code, hosted):
                if name is not None:
                    categories[name] = True
                    scores[name] = max(scores[name], risk)
    applied = {
        name: [kind for kind in _TYPE_ORDER if kind in types and kind in _EVALUATED_ON.get(name, ())]
        for name in names
    }
    return {
        "flagged": flagged,
        "categories": categories,
        "category_scores": scores,
        "category_applied_input_types": applied,
    }

"""Why the figures are what they are: what the page says besides them.

The figures say how good a setting is; a moderation team also needs to see
what each setting was, what the corpus held and why each misjudged item was
judged as it was, to know what to change. :func:`explain` gathers that into
one JSON-ready dict (see :func:`tavrin.evaluation.evaluate` with
``report=True``):

- ``settings``: every engine option of each setting, with the keyword and
  allow-list files' entry counts and SHA-256 digests and the model's digest;
- ``corpus``: sources, files, rows, the label values found, what was left out;
- ``blocks``: per setting, its misjudged items with what the engine found
  (for texts the message and every counted match; for a missed text under
  the hardened policy the matches allowed phrases excused, and which phrase;
  for media the skin share, the text OCR read and its box, the tempo and
  the music probability), for each compared setting what the first setting
  counted in the items it now misses, the false-positive keywords with the
  words that fired them.

Only the listed items are searched again here (at most ``examples`` per
list), each with a text-only engine of its setting.
"""

from __future__ import annotations

import hashlib
from collections import Counter, defaultdict
from collections.abc import Sequence
from dataclasses import replace
from typing import TYPE_CHECKING, Any

import numpy as np

from .. import arabizi
from ..errors import MediaError
from ..media import read_keywords
from ..settings import EngineSpec
from .labels import HARMFUL, MISSING, SAFE, UNREADABLE
from .run import Example, Gathered
from .summary import changed_items, misjudged, ranked

if TYPE_CHECKING:
    from _tavrin import TavrinEngine

__all__ = ["describe_setting", "explain", "keyword_table"]

KEYWORD_ROWS = 30  # false-positive keywords listed, the commonest first
SPAN_FORMS = 8  # words listed per keyword
LISTED_WORDS = 50  # single --keyword words shown per setting
LISTED_PLACES = 50  # corpus files listed with their rows


def _file(path: str) -> dict[str, Any]:
    """A keyword or allow-list file: its entries (the lines the engine reads) and digest."""
    try:
        with open(path, "rb") as handle:
            data = handle.read()
        entries = len(read_keywords(path))
    except MediaError as error:
        return {"path": path, "error": error.reason}
    except OSError as error:
        return {"path": path, "error": error.strerror or str(error)}
    return {"path": path, "entries": entries, "bytes": len(data), "digest": "sha256:" + hashlib.sha256(data).hexdigest()}


def _blob(path: str | None, data: bytes | None) -> dict[str, Any] | None:
    if data is None:
        return None
    return {"path": path, "bytes": len(data), "digest": "sha256:" + hashlib.sha256(data).hexdigest()}


def describe_setting(name: str, spec: EngineSpec) -> dict[str, Any]:
    """Every engine option a setting ran with, files described by entries and digest."""
    return {
        "name": name,
        "policy": spec.policy,
        "preset": spec.preset,
        "keyword_count": len(spec.keywords),
        "keyword_digest": spec.keyword_digest,
        "keyword_files": [_file(path) for path in spec.keyword_files],
        "unmatchable": spec.unmatchable_keywords()[:LISTED_WORDS],
        "words": list(spec.words[:LISTED_WORDS]),
        "word_count": len(spec.words),
        "allowed_phrase_count": len(spec.allowed_phrases),
        "allow_files": [_file(path) for path in spec.allow_files],
        "model": _blob(spec.model_path, spec.model_data),
        "ocr": spec.ocr,
        "ocr_detector": _blob(spec.ocr_detector, spec.ocr_detector_data),
        "music_detector": spec.music_detector,
    }


def _corpus(g: Gathered, sources: Sequence[str]) -> dict[str, Any]:
    places = sorted(g.places.items(), key=lambda item: (-item[1], str(item[0])))
    return {
        "sources": list(sources),
        "files": g.files,
        "items": g.items,
        "harmful": int(np.count_nonzero(g.label == HARMFUL)),
        "safe": int(np.count_nonzero(g.label == SAFE)),
        "missing": int(np.count_nonzero(g.label == MISSING)),
        "unreadable": int(np.count_nonzero(g.label == UNREADABLE)),
        "not_judged": g.error_count,
        "label_values": sorted(g.label_values.items(), key=lambda item: (-item[1], str(item[0])))[:20],
        "label_value_count": len(g.label_values),
        "places": [("-" if place is None else place, rows) for place, rows in places[:LISTED_PLACES]],
        "place_count": len(places),
        "skipped": list(g.skipped),
    }


class _Engines:
    """Text-only engines of the settings (keywords, policy, allowed phrases), built once each."""

    def __init__(self) -> None:
        self.built: dict[int, TavrinEngine] = {}

    def __call__(self, spec: EngineSpec) -> TavrinEngine:
        engine = self.built.get(id(spec))
        if engine is None:
            text_only = replace(spec, model_path=None, model_data=None, ocr=None, ocr_detector=None, ocr_detector_data=None,
                                music_detector=False)  # fmt: skip
            engine = self.built[id(spec)] = text_only.build()
        return engine


def _matches(engine: TavrinEngine, message: str) -> list[dict[str, Any]]:
    from ..records.explain import text_matches

    return text_matches(engine, message)


def _excused(engine: TavrinEngine, spec: EngineSpec, message: str) -> list[dict[str, Any]]:
    if spec.policy != "hardened" or not spec.allowed_phrases:
        return []
    return [
        {"keyword": e.keyword, "start": e.start, "end": e.end, "text": e.text,
         "phrase": e.phrase, "phrase_start": e.phrase_start, "phrase_end": e.phrase_end, "phrase_text": e.phrase_text}
        for e in engine.find_excused_matches(message)
    ]  # fmt: skip


def _item(example: Example, **more: Any) -> dict[str, Any]:
    return {**example.to_dict(), "index": example.index, "why": example.why or {}, **more}


def _missed(example: Example, spec: EngineSpec, engines: _Engines) -> dict[str, Any]:
    """A harmful item a setting did not flag: the matches its allowed phrases excused."""
    message = (example.why or {}).get("message")
    if message is None:
        return _item(example)
    return _item(example, excused=_excused(engines(spec), spec, message))


def _newly_missed(example: Example, base: tuple[EngineSpec, Gathered], spec: EngineSpec, engines: _Engines) -> dict[str, Any]:
    """A harmful item the first setting flagged and ``spec`` does not: what the
    first setting counted, and what excused it here (an allowed phrase, or
    the keyword missing from this setting's list, or this policy's rules)."""
    item = _missed(example, spec, engines)
    message = item["why"].get("message")
    base_spec, base_gathered = base
    item["before"] = {
        "score": float(base_gathered.score[example.index]),
        "violation": base_gathered.violations[int(base_gathered.violation[example.index])]
        if base_gathered.violation[example.index] >= 0
        else "NONE",
        "matches": [] if message is None else _matches(engines(base_spec), message),
    }
    known = set(spec.keywords)
    never = set(spec.unmatchable_keywords())
    excused = {(e["start"], e["end"]) for e in item.get("excused", [])}
    reasons = []
    for match in item["before"]["matches"]:
        if (match["start"], match["end"]) in excused:
            continue
        if match["keyword"] not in known:
            reasons.append({"keyword": match["keyword"], "text": match["text"], "reason": "not in this setting's keywords"})
        elif match["keyword"] in never:
            written = arabizi.normalize(match["keyword"])
            reasons.append({"keyword": match["keyword"], "text": match["text"],
                            "reason": f"can never match under the exact policy, which transliterates texts first: write it as {written}"})
        else:
            rule = "whole words in the canonical form" if spec.policy == "hardened" else "the transliterated text, byte for byte"
            reasons.append({"keyword": match["keyword"], "text": match["text"], "reason": f"not counted by the {spec.policy} policy ({rule})"})
    item["uncounted"] = reasons
    return item


def keyword_table(g: Gathered) -> list[dict[str, Any]]:
    """The keywords behind the false positives, commonest first, with the words that fired them.

    ``items`` counts the false positives a keyword matched in (each once);
    ``words`` the matched spans, grouped without case, the commonest
    spelling shown. Text read in images counts as the OCR keyword's match.
    """
    items: Counter[str] = Counter()
    forms: defaultdict[str, defaultdict[str, Counter[str]]] = defaultdict(lambda: defaultdict(Counter))
    fp, _ = misjudged(g)
    for index in fp.tolist():
        example = g.examples.get(index)
        why = None if example is None else example.why
        if not why:
            continue
        found: list[tuple[str, str]] = [(m["keyword"], m["text"]) for m in why.get("matches", ())]
        ocr = why.get("ocr")
        if ocr and ocr.get("keyword"):
            found.append((ocr["keyword"], ocr.get("text") or ocr["keyword"]))
        for keyword in {keyword for keyword, _ in found}:
            items[keyword] += 1
        for keyword, text in found:
            forms[keyword][" ".join(text.split()).casefold()][text] += 1
    table = []
    for keyword, count in sorted(items.items(), key=lambda item: (-item[1], item[0]))[:KEYWORD_ROWS]:
        grouped = sorted(forms[keyword].values(), key=lambda spellings: -sum(spellings.values()))
        words = [(spellings.most_common(1)[0][0], sum(spellings.values())) for spellings in grouped]
        table.append({"keyword": keyword, "items": count, "words": words[:SPAN_FORMS], "word_count": len(words)})
    return table


def explain(
    settings: Sequence[tuple[str, EngineSpec]],
    gathered: Sequence[Gathered],
    *,
    sources: Sequence[str] = (),
    examples: int = 20,
) -> dict[str, Any]:
    """What the page shows besides the figures (see the module docstring)."""
    engines = _Engines()
    blocks = []
    base = (settings[0][1], gathered[0])
    for number, ((name, spec), g) in enumerate(zip(settings, gathered)):
        fp, fn = misjudged(g)
        block: dict[str, Any] = {
            "name": name,
            "false_positives": [_item(e) for e in ranked(g, fp, worst_high=True, limit=examples)],
            "false_negatives": [_missed(e, spec, engines) for e in ranked(g, fn, worst_high=False, limit=examples)],
            "keywords": keyword_table(g),
        }
        if number:
            listed = changed_items(gathered[0], g, examples=examples)
            block["changes"] = {
                "false_alarms": [_item(e) for e in listed["newly_flagged"]["false_alarms"]],
                "missed": [_newly_missed(e, base, spec, engines) for e in listed["no_longer_flagged"]["missed"]],
            }
        blocks.append(block)
    return {
        "settings": [describe_setting(name, spec) for name, spec in settings],
        "corpus": _corpus(gathered[0], sources),
        "blocks": blocks,
    }

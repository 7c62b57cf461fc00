"""Which allowed phrase excused a keyword match: the engine's answer for reports."""

import pytest

from _tavrin import Preset, TavrinEngine, TextPolicy
from tavrin.arabizi import normalize


def engine_with(keywords, allowed=(), policy=TextPolicy.HARDENED):
    engine = TavrinEngine(Preset.STRICT)
    engine.add_keywords(keywords)
    engine.add_allowed_phrases(list(allowed))
    engine.set_text_policy(policy)
    return engine


@pytest.mark.parametrize(
    ("keywords", "allowed", "message", "expected"),
    [
        # (keyword, its span, phrase as added, the phrase's span) per excused match
        (["kalb"], ["Kalb El Loz"], "kalb el loz, ya kalb", [("kalb", 0, 4, "Kalb El Loz", 0, 11)]),
        (["كلب"], ["كلب البحر"], "شفت كلب البحر اليوم", [("كلب", 4, 7, "كلب البحر", 4, 13)]),
        (["kalb", "loz"], ["zeit", "kalb el loz"], "KALB EL LOZ", [("kalb", 0, 4, "kalb el loz", 0, 11), ("loz", 8, 11, "kalb el loz", 0, 11)]),
        (["kalb"], ["kalb el loz"], "ya kalb", []),  # nothing excused: the match counts
        (["kalb"], [], "kalb el loz", []),  # no allowed phrases
        (["kill"], ["skill set"], "a skill set", []),  # not a whole word: never a match to excuse
        # English keywords are excused in their own Latin space, disguises included.
        (["ass"], ["kiss my ass"], "you kiss my a55 today", [("ass", 12, 15, "kiss my ass", 4, 15)]),
        (["ass"], ["as"], "as you wish, ass", []),  # "as" never excuses "ass"
        # An Arabic keyword met in Arabizi, excused by an Arabizi phrase.
        (["حمار"], ["7mar el 3eid"], "enta 7mar el 3eid", [("حمار", 5, 9, "7mar el 3eid", 5, 17)]),
    ],
)
def test_excused_matches_name_the_phrase_and_both_spans(keywords, allowed, message, expected):
    engine = engine_with(keywords, allowed)
    excused = engine.find_excused_matches(message)
    assert [(e.keyword, e.start, e.end, e.phrase, e.phrase_start, e.phrase_end) for e in excused] == expected
    for e in excused:
        assert message[e.start : e.end] == e.text
        assert message[e.phrase_start : e.phrase_end] == e.phrase_text
        assert e.phrase_start <= e.start and e.end <= e.phrase_end
    # The counted matches are the other side of the same question.
    counted = {(m.start, m.end) for m in engine.find_matches(message)}
    assert not counted & {(e.start, e.end) for e in excused}


def test_exact_policy_excuses_nothing_and_verdicts_stay():
    keyword = normalize("kalb")  # the exact policy meets keywords in the transliterated text
    exact = engine_with([keyword], ["kalb el loz"], TextPolicy.EXACT)
    assert exact.find_excused_matches("kalb el loz") == []
    assert [m.text for m in exact.find_matches("kalb el loz")] == ["kalb"]  # allowed phrases do not apply
    assert not exact.analyze_text("kalb el loz").is_safe
    hardened = engine_with(["kalb"], ["kalb el loz"])
    assert hardened.analyze_text("kalb el loz").is_safe
    assert "kalb el loz" in repr(hardened.find_excused_matches("kalb el loz")[0])

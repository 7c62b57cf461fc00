"""The hardened text policy of the engine: disguised spellings, whole words,
allowed phrases and the matches located in the original message."""

import pickle

import pytest

import _tavrin
from _tavrin import Preset, TavrinEngine, TextPolicy

INSULTS = ["حمار", "كلب", "كالب"]

# (message, flagged under the exact policy): every one must be flagged under
# the hardened policy, and the exact verdicts are what the engine has always said.
DISGUISES = [
    ("enta 7mar", True),
    ("ENTA 7MAR", True),
    ("ya kalb", True),
    ("يا كلب", True),
    ("ya kalb!", True),
    ("ya\u200bkalb", True),
    ("klb", True),
    ("enta 7maaaar", False),
    ("ya kaaalb", False),
    ("enta 7 m a r", False),
    ("enta 7.m.a.r", False),
    ("enta 7-mar", False),
    ("ya k a l b", False),
    ("يا ك ل ب", False),
    ("انت حمـــار", False),
    ("يا كــلب", False),
    ("انت حِمَار", False),
    ("انت ﺣﻤﺎﺭ", False),
    ("enta ７ｍａｒ", False),
    ("enta 7mаr", False),  # Cyrillic а
    ("7\u200bmar", False),
    ("يا ك\u200cلب", False),
]


def engine_with(keywords, policy=TextPolicy.HARDENED, allowed=()):
    engine = TavrinEngine(Preset.STRICT)
    engine.add_keywords(keywords)
    engine.add_allowed_phrases(list(allowed))
    engine.set_text_policy(policy)
    return engine


@pytest.mark.parametrize(("message", "exact_verdict"), DISGUISES)
def test_disguises_meet_their_keyword_only_under_the_hardened_policy(message, exact_verdict):
    exact = engine_with(INSULTS, TextPolicy.EXACT)
    assert exact.analyze_text(message).text.flagged is exact_verdict
    hardened = engine_with(INSULTS)
    report = hardened.analyze_text(message)
    assert (report.is_safe, report.violation_type, report.risk_score) == (False, "PROFANITY_EXACT", 1.0)
    assert report.text.matched_pattern in INSULTS
    matches = hardened.find_matches(message)
    assert matches and matches[0].keyword == report.text.matched_pattern
    for match in matches:
        assert message[match.start : match.end] == match.text
        assert message.encode()[match.byte_start : match.byte_end].decode() == match.text


@pytest.mark.parametrize("message", [m for m, _ in DISGUISES])
def test_exact_reports_do_not_change_with_hardened_settings_present(message):
    plain = engine_with(INSULTS, TextPolicy.EXACT)
    touched = engine_with(INSULTS, TextPolicy.HARDENED, allowed=["ya kalb"])
    touched.set_text_policy(TextPolicy.EXACT)
    a, b = plain.analyze_text(message), touched.analyze_text(message)
    assert (a.is_safe, a.risk_score, a.violation_type, a.text.flagged, a.text.matched_pattern) == (
        b.is_safe, b.risk_score, b.violation_type, b.text.flagged, b.text.matched_pattern)


@pytest.mark.parametrize(
    ("keyword", "message"),
    [("kalb", "ya kalb"), ("kalb", "يا كلب"), ("KALB", "ya kalb"), ("كلب", "ya kelb"),
     ("idiot", "you IDIOT!!"), ("kill", "i will kill you"), ("kill", "i will k.i.l.l you")],
)
def test_keywords_in_any_script_and_case(keyword, message):
    report = engine_with([keyword]).analyze_text(message)
    assert report.text.flagged and report.text.matched_pattern == keyword


@pytest.mark.parametrize(
    ("message", "flagged"),
    [("nice skill", False), ("the killer app", False), ("kill it", True), ("wel kalb", True),
     ("kalbak", True), ("بالحمار", True), ("skalbxyz", False)],
)
def test_whole_words_with_clitics(message, flagged):
    engine = engine_with(["kill", "kalb", "حمار"])
    assert engine.analyze_text(message).text.flagged is flagged
    assert bool(engine.find_matches(message)) is flagged


def test_allowed_phrase_excuses_only_the_matches_inside_it():
    engine = engine_with(["kalb"], allowed=["kalb el loz"])
    assert engine.analyze_text("akalt KALB EL LOZ").is_safe
    message = "kalb el loz, ya kalb"
    (match,) = engine.find_matches(message)
    assert (match.start, match.end, match.text) == (16, 20, "kalb")
    assert message[match.start : match.end] == "kalb"


def test_every_match_is_reported_with_its_original_span():
    engine = engine_with(["7mar", "kalb"])
    message = "ENTA ７ m a a r w ya k.a.l.b 🙂"
    matches = engine.find_matches(message)
    assert [(m.keyword, m.text) for m in matches] == [("7mar", "７ m a a r"), ("kalb", "k.a.l.b")]
    assert all(message[m.start : m.end] == m.text for m in matches)
    assert "7mar" in repr(matches[0])


def test_bytes_with_invalid_utf8_count_each_bad_byte_as_one_code_point():
    engine = engine_with(["kalb"])
    data = b"\xc3kalb\xe2\x82!"
    (match,) = engine.find_matches(data)
    assert (match.start, match.end, match.byte_start, match.byte_end) == (1, 5, 1, 5)
    assert data.decode("utf-8", "surrogateescape")[match.start : match.end] == match.text == "kalb"
    assert engine.analyze_text(b"\xff\xfe").is_safe


def test_exact_find_matches_locates_transliterated_matches():
    engine = engine_with(["حمار"], TextPolicy.EXACT)
    message = "يا 7mar, 7mar"
    matches = engine.find_matches(message)
    assert [(m.start, m.end, m.text) for m in matches] == [(3, 7, "7mar"), (9, 13, "7mar")]
    assert engine.find_matches("") == []


INNOCENT = [
    "I have a skill for skiing",
    "ana w enta f el beit",
    "kol youm b a5od el bus",
    "كل يوم",
    "قلبي معاك",
    "u r a star",
    "see u at 7, ok?",
    "the killer app of the year",
    "احمر",
    "a b c",
]


@pytest.mark.parametrize("message", INNOCENT)
def test_innocent_sentences_stay_safe(message):
    engine = engine_with(["kalb", "7mar", "kill", "idiot", "حمار", "كلب"])
    assert engine.analyze_text(message).is_safe


def test_policy_accessors_and_defaults():
    engine = TavrinEngine()
    assert engine.get_text_policy() == TextPolicy.EXACT
    engine.set_text_policy(TextPolicy.HARDENED)
    assert engine.get_text_policy() == TextPolicy.HARDENED
    with pytest.raises(TypeError):
        engine.set_text_policy(1)
    assert pickle.loads(pickle.dumps(TextPolicy.HARDENED)) == TextPolicy.HARDENED
    (match,) = engine_with(["kalb"]).find_matches("kalb")
    with pytest.raises(TypeError):
        pickle.dumps(match)
    with pytest.raises(TypeError):
        _tavrin.TextMatch()


def test_keywords_added_before_and_after_the_switch_both_count():
    engine = TavrinEngine()
    engine.add_keyword("kalb")
    engine.set_text_policy(TextPolicy.HARDENED)
    engine.add_keyword("7mar")
    assert engine.analyze_text("KALB").text.matched_pattern == "kalb"
    assert engine.analyze_text("7 m a r").text.matched_pattern == "7mar"


def test_canonical_text_is_usable_without_an_engine():
    assert _tavrin.canonical_text("ENTA ７ｍａａａｒ") == _tavrin.canonical_text("enta 7mar") == "انتا حمار"
    assert _tavrin.canonical_text(b"\xff") == "\ufffd"

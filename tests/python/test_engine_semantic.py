"""The model's raw score and tokens, as evaluation and training read them."""

import numpy as np
import pytest

import _tavrin
from tavrin import arabizi

BAD = arabizi.normalize("bad").encode()
MEH = arabizi.normalize("meh").encode()
KALB = "كلب"


@pytest.fixture
def scored(tmp_path, write_model):
    path = write_model(tmp_path / "m.tvm", [(BAD, [127, 127]), (MEH, [-20, -20])], 2, 0.9)
    engine = _tavrin.TavrinEngine(_tavrin.TavrinConfig(model_path=str(path), initial_keywords=[KALB]))
    return engine, {BAD: [127, 127], MEH: [-20, -20]}


@pytest.mark.parametrize("text", ["bad", "meh", "meh bad meh meh", "nothing known", "bad " + KALB, "Bad, meh!"])
def test_semantic_score_is_the_models_score_of_the_transliterated_text(scored, semantic_scores, text):
    engine, vocabulary = scored
    score = engine.semantic_score(text)
    expected = semantic_scores(vocabulary, 2, arabizi.normalize(text).encode())
    assert np.float32(score) in expected
    report = engine.analyze_text(text)
    if not report.is_safe and report.text.matched_pattern == "SEMANTIC_RISK":
        assert report.risk_score == score  # the same number the report carries when it flags


def test_semantic_score_below_half_and_under_a_keyword(scored):
    engine, _ = scored
    assert engine.analyze_text("meh").risk_score == 0.0  # the report says nothing below 0.5 ...
    assert 0.0 < engine.semantic_score("meh") < 0.5  # ... the raw score does
    assert engine.analyze_text("bad " + KALB).violation_type == "PROFANITY_EXACT"
    assert engine.semantic_score("bad " + KALB) > 0.5
    assert engine.semantic_score(" ,.") == 0.0  # no tokens at all


def test_semantic_score_is_none_when_nothing_was_scored(scored):
    engine, _ = scored
    assert engine.semantic_score("") is None
    assert _tavrin.TavrinEngine().semantic_score("bad") is None


@pytest.mark.parametrize(
    ("text", "tokens"),
    [
        ("hello,world", ["hello", "world"]),
        ("don't", ["don", "t"]),
        ("3'ali a--b", ["3'ali", "a", "b"]),
        ("  ", []),
        (KALB + " x", [KALB, "x"]),
    ],
)
def test_semantic_tokens_are_transliterated_words(text, tokens):
    expected = [arabizi.normalize(token).encode() for token in tokens]
    engine = _tavrin.TavrinEngine()
    assert engine.semantic_tokens(text) == expected
    assert engine.semantic_tokens(text.encode()) == expected

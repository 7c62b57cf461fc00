"""The hardened policy rules most texts out from their letters alone before
reading them; these are the spellings such a quick test could wrongly rule
out (letters joined across gaps, runs, symbols that stand for letters,
keywords that hold punctuation, clitics) and the near misses it exists to
rule out. Each is judged under a long keyword list, as in production, and
under the keyword alone."""
from __future__ import annotations

import pytest

import _tavrin

KEYWORDS = ["s.o.b.", "ass", "boob", "god", "fuck", "bitch", "idiot", "كلب", "lmao", "hell", "kkk", "piss", "7mar",
            "yaoi", "blow job"]

CASES = [
    # (keyword, text, the span found or None)
    ("s.o.b.", "mail me at ka.sub.org", "sub."),
    ("ass", "a s s", "a s s"),
    ("ass", "you a.s.s", "a.s.s"),
    ("boob", "b.o.o.b", "b.o.o.b"),
    ("god", "goood", "goood"),
    ("god", "good", None),
    ("ass", "@$$", "@$$"),
    ("ass", "a$$ hole", "a$$"),
    ("fuck", "f*ck off", "f*ck"),
    ("bitch", "what a b i t c h", "b i t c h"),
    ("idiot", "such idiots!", "idiots"),
    ("ass", "asses", "asses"),
    ("kkk", "k k k", "k k k"),
    ("kkk", "kkk", "kkk"),
    ("kkk", "ktir", None),
    ("hell", "x.h.e.l.l", "h.e.l.l"),
    ("hell", "hello", None),
    ("piss", "her pls", None),
    ("lmao", "LMAOOO", "LMAOOO"),
    ("كلب", "والكلب", "كلب"),
    ("7mar", "ya 7maaar", "7maaar"),
    ("yaoi", "y a o i", "y a o i"),
    ("blow job", "a blow   job", "blow   job"),
]


def engine(keywords):
    e = _tavrin.TavrinEngine(_tavrin.STRICT)
    e.add_keywords(keywords)
    e.set_text_policy(_tavrin.TextPolicy.HARDENED)
    return e


@pytest.fixture(scope="module")
def listed():
    return engine(KEYWORDS)


@pytest.mark.parametrize(("keyword", "text", "span"), CASES)
def test_screened_texts_keep_their_matches(listed, keyword, text, span):
    for e in (listed, engine([keyword])):
        found = [(m.keyword, m.text) for m in e.find_matches(text) if m.keyword == keyword]
        assert found == ([] if span is None else [(keyword, span)])
        for m in e.find_matches(text):
            assert text[m.start:m.end] == m.text
        report = e.analyze_texts([text])
        assert bool(report["is_safe"][0]) == (not e.find_matches(text))

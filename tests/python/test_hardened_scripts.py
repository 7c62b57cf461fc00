"""The hardened policy reads each keyword in its own script: English keywords
in Latin letters only (leetspeak, masks, separators, elongation, inflections),
Arabic-script keywords without inserted vowels in Arabic text, and keyword
files that say how their keywords are read."""

import pytest

from _tavrin import KeywordLanguage, Preset, TavrinEngine, TextPolicy
from tavrin.settings import SettingsError
from tavrin.media import read_keywords, read_tagged_keywords
from tavrin.settings import EngineSpec


def hardened(keywords, allowed=()):
    engine = TavrinEngine(Preset.STRICT)
    engine.add_keywords(keywords)
    engine.add_allowed_phrases(list(allowed))
    engine.set_text_policy(TextPolicy.HARDENED)
    return engine


# English keywords and the ordinary English words that the Arabizi reading
# used to merge them with.
COLLISIONS = [
    ("ass", "as we go"), ("weenie", "one more time"), ("weewee", "we are here"), ("rum", "a letter from home"),
    ("wop", "look it up"), ("god", "good morning"), ("souse", "see you, say hi"), ("hoar", "her hour"),
    ("cum", "come here"), ("wang", "a long way"), ("kkk", "Malcolm K. said"), ("nad", "we need it"),
    ("muther", "my mother"), ("hell", "Hello there"), ("god", "goodness"), ("kiss", "kismet"),
]


@pytest.mark.parametrize(("keyword", "message"), COLLISIONS)
def test_english_keywords_never_meet_other_english_words(keyword, message):
    assert hardened([keyword]).analyze_text(message).is_safe


# (keyword, message, the whole disguised word the match must cover)
EVASIONS = [
    ("idiot", "you 1d10t!", "1d10t"),
    ("stupid", "so $tup1d", "$tup1d"),
    ("idiot", "idi0t", "idi0t"),
    ("idiot", "what idiots", "idiots"),
    ("moron", "all MORONS", "MORONS"),
    ("stupid", "the stupidest idea", "stupidest"),
    ("shithead", "the shithead's car", "shithead's"),
    ("shithead", "the shithead’s car", "shithead’s"),
    ("bitch", "what a b i t c h", "b i t c h"),
    ("bitch", "b.i.t.c.h", "b.i.t.c.h"),
    ("bitch", "son of a b!tch", "b!tch"),
    ("fuck", "f*ck you", "f*ck"),
    ("fuck", "**fuck** that", "fuck"),
    ("ass", "kiss my a**", "a**"),
    ("ass", "kiss my @$$", "@$$"),
    ("fuck", "FUUUUCK", "FUUUUCK"),
    ("hell", "go to heeeell", "heeeell"),
    ("god", "oh my goood", "goood"),
    ("idiot", "ＩＤＩＯＴ", "ＩＤＩＯＴ"),
    ("idiot", "іdiot", "іdiot"),  # Cyrillic і
    ("idiot", "id\u200biot", "id\u200biot"),
    ("whore", "whoring around", "whoring"),
    ("pussy", "pussies", "pussies"),
    ("kill", "k1ll them", "k1ll"),
]


@pytest.mark.parametrize(("keyword", "message", "word"), EVASIONS)
def test_english_evasions_are_found_with_the_whole_word_as_span(keyword, message, word):
    engine = hardened([keyword])
    report = engine.analyze_text(message)
    assert report.text.flagged and report.text.matched_pattern == keyword
    (match,) = engine.find_matches(message)
    assert message[match.start : match.end] == match.text == word


@pytest.mark.parametrize(
    ("keyword", "message", "flagged"),
    [("god", "good", False), ("good", "god", False), ("god", "goood", True), ("good", "goood", True),
     ("god", "god", True), ("ass", "asses", True), ("ass", "assess", False), ("ass", "class", False),
     ("spic", "spiced tea", False), ("kill", "skill", False), ("kill", "killer app", False),
     ("idiot", "idiotic", False), ("bitch", "I b e t c h", False), ("fuck", "f o c k", False)],
)
def test_elongation_and_inflection_never_make_distinct_words_equal(keyword, message, flagged):
    assert hardened([keyword]).analyze_text(message).text.flagged is flagged


@pytest.mark.parametrize(
    ("keyword", "allowed", "message", "flagged"),
    [("ass", "as", "kiss my ass", True), ("ass", "as", "as we go", False), ("god", "good", "oh my god", True),
     ("hell", "hello", "go to hell", True), ("ass", "kiss my ass", "kiss my ass", False),
     ("ass", "kiss my ass", "kiss my a$$", False), ("kalb", "kalb el loz", "kalb el loz", False)],
)
def test_allowed_phrases_excuse_only_their_own_spelling(keyword, allowed, message, flagged):
    assert hardened([keyword], allowed=[allowed]).analyze_text(message).text.flagged is flagged


@pytest.mark.parametrize(
    "message",
    ["الكليب", "كلوب", "غيبي", "غابي", "مرن", "جارك", "الحمرا"],
)
def test_arabic_script_keywords_meet_no_inserted_vowels_in_arabic_text(message):
    engine = hardened(["كلب", "غبي", "حمار", "moron", "jerk", "7mar"])
    assert engine.analyze_text(message).is_safe


@pytest.mark.parametrize("message", ["ya kalb", "ya kelb", "يا كلب", "ya 7mar", "غبي"])
def test_arabic_keywords_still_meet_arabizi_and_arabic(message):
    assert hardened(["كلب", "غبي", "حمار"]).analyze_text(message).text.flagged


def test_span_includes_the_marks_on_the_last_letter():
    engine = hardened(["كلب"])
    message = "يا كَلبُ!"
    (match,) = engine.find_matches(message)
    assert match.text == "كَلبُ" == message[match.start : match.end]


@pytest.mark.parametrize(
    ("keywords", "message", "span"),
    [(["fuck", "fucking"], "fucking hell", "fucking"), (["kalb", "كلب"], "ya kalb", "kalb"),
     (["kiss my ass", "ass"], "kiss my ass", "kiss my ass")],
)
def test_one_word_met_by_several_keywords_is_reported_once(keywords, message, span):
    (match,) = hardened(keywords).find_matches(message)
    assert match.text == span


def test_keyword_languages_override_the_word_list():
    auto = hardened(["kalb"])
    english = TavrinEngine(Preset.STRICT)
    english.add_keywords_in(["kalb"], KeywordLanguage.ENGLISH)
    english.set_text_policy(TextPolicy.HARDENED)
    assert auto.analyze_text("يا كلب").text.flagged
    assert english.analyze_text("يا كلب").is_safe
    assert english.analyze_text("ya k@lb").text.matched_pattern == "kalb"
    arabizi = TavrinEngine(Preset.STRICT)
    arabizi.add_keywords_in(["kos"], KeywordLanguage.ARABIZI)
    arabizi.set_text_policy(TextPolicy.HARDENED)
    assert arabizi.analyze_text("كوس").text.flagged
    assert hardened(["kos"]).analyze_text("كوس").is_safe  # "kos" is on the English list


KEYWORD_FILE = """# lang: en
kalb
# an ordinary comment
#LANG:arabizi
kos
# lang: auto
idiot
"""


def test_keyword_file_directives_are_comments_to_the_exact_policy(tmp_path):
    path = tmp_path / "keywords.txt"
    path.write_text(KEYWORD_FILE, encoding="utf-8")
    assert read_keywords(path) == ["kalb", "kos", "idiot"]
    assert read_tagged_keywords(path) == [("kalb", "en"), ("kos", "arabizi"), ("idiot", "auto")]
    plain = tmp_path / "plain.txt"
    plain.write_text("kalb\nkos\nidiot\n", encoding="utf-8")
    tagged_spec = EngineSpec.create("strict", keyword_files=[path])
    plain_spec = EngineSpec.create("strict", keyword_files=[plain])
    assert tagged_spec.keywords == plain_spec.keywords and plain_spec.keyword_languages == ()
    assert tagged_spec.describe()["keyword_languages"] == {"arabizi": 1, "auto": 1, "en": 1}
    assert "keyword_languages" not in plain_spec.describe()
    messages = ["يا كلب", "كوس", "ya kalb", "idiot", "up"]
    exact_tagged, exact_plain = tagged_spec.build(), plain_spec.build()
    for message in messages:
        a, b = exact_tagged.analyze_text(message), exact_plain.analyze_text(message)
        assert (a.text.flagged, a.text.matched_pattern) == (b.text.flagged, b.text.matched_pattern)
    engine = EngineSpec.create("strict", keyword_files=[path], policy="hardened").build()
    assert [engine.analyze_text(m).text.flagged for m in messages] == [False, True, True, True, False]


def test_unknown_keyword_language_is_an_error(tmp_path):
    path = tmp_path / "keywords.txt"
    path.write_text("# lang: klingon\nqapla\n", encoding="utf-8")
    with pytest.raises(SettingsError, match="klingon"):
        EngineSpec.create("strict", keyword_files=[path])


# Arabic-script keywords and Arabizi as chat writes them: digraphs, the
# dialects' digits, long vowels doubled, short vowels optional, a final ة as a vowel.
ARABIZI_SPELLINGS = [
    ("غبي", "ya ghabi"), ("غبي", "8abi"), ("خنزير", "khanzir"), ("خنزير", "5anzeer"), ("شرموطة", "sharmouta"),
    ("شرموطة", "charmouta"), ("جحش", "ja7sh"), ("جحش", "dja7ch"), ("حقير", "7a2eer"), ("حقير", "7a9ir"),
    ("حقير", "7agir"), ("قحبة", "9a7ba"), ("قذر", "qadhir"), ("طيز", "6eez"), ("كلب", "wel kalb"), ("كلب", "kalbak"),
    ("ديوث", "dayouth"), ("حمار", "7maaaar"),
]


@pytest.mark.parametrize(("keyword", "message"), ARABIZI_SPELLINGS)
def test_arabic_keywords_meet_arabizi_as_its_writers_spell_it(keyword, message):
    engine = hardened([keyword])
    (match,) = engine.find_matches(message)
    assert match.keyword == keyword
    assert message[match.start : match.end] == match.text and match.text in message.split()


@pytest.mark.parametrize(
    "message",
    ["bokra", "7ar ktir", "wakha", "kathir", "my mother", "kiss me", "shu 3am ta3mel", "ana w enta f el beit",
     "inshallah bokra", "el bus"],
)
def test_ordinary_arabizi_and_english_do_not_spell_the_insults(message):
    engine = hardened(["بقرة", "وقح", "قذر", "كس", "حمار", "كلب", "غبي", "قحبة"])
    assert engine.analyze_text(message).is_safe


@pytest.mark.parametrize(
    ("keyword", "message"),
    [("zbala", "يا زبالة"), ("7mar", "انت حمار"), ("sharmouta", "يا شرموطة"), ("5anzeer", "خنزير"),
     ("ghabi", "انت غبي"), ("kalb", "ya kelb")],
)
def test_arabizi_keywords_mean_the_arabic_they_spell(keyword, message):
    engine = hardened([keyword])
    (match,) = engine.find_matches(message)
    assert match.keyword == keyword and message[match.start : match.end] == match.text

"""`TavrinEngine`: construction, keywords, presets and text analysis from Python."""

import gc

import pytest

from _tavrin import ContentReport, Preset, TavrinConfig, TavrinEngine

# UTF-8 of Arabic words used as keywords (the transliterator leaves Arabic
# script untouched, so these match their Arabizi spellings).
HIMAR = "\u062d\u0645\u0627\u0631"  # h-m-a-r: "7mar" transliterated
SALAM = "\u0633\u0627\u0644\u0627\u0645"  # s-a-l-a-m: "salam"/"SALAM"
GHALI = "\u063a\u0627\u0644\u064a"  # gh-a-l-i: "3'ali"
KHAH = "\u062e"


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "build, preset",
    [
        (lambda: TavrinEngine(), Preset.STRICT),
        (lambda: TavrinEngine(Preset.MODERATE), Preset.MODERATE),
        (lambda: TavrinEngine(preset=Preset.MODERATE), Preset.MODERATE),
        (lambda: TavrinEngine(Preset.STRICT), Preset.STRICT),
        (lambda: TavrinEngine(TavrinConfig(Preset.MODERATE)), Preset.MODERATE),
        (lambda: TavrinEngine(config=TavrinConfig(preset=Preset.MODERATE)), Preset.MODERATE),
        (lambda: TavrinEngine(config=TavrinConfig()), Preset.STRICT),
        (lambda: TavrinEngine(Preset(7)), Preset(7)),
    ],
)
def test_constructors_set_the_preset(build, preset):
    engine = build()
    assert engine.get_preset() == preset
    assert engine.get_preset().value == preset.value


def test_default_engine_has_no_keywords_and_no_model(assert_initial_report):
    engine = TavrinEngine()
    for text in ("any text", "pvc", "enta 7mar", HIMAR, b"\xff\xfe"):
        assert_initial_report(engine.analyze_text(text))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0,), {}),
        ((1,), {}),
        ((None,), {}),
        (("STRICT",), {}),
        ((), {"config": Preset.STRICT}),
        ((), {"preset": TavrinConfig()}),
        ((), {"preset": 0}),
        ((), {"cfg": TavrinConfig()}),
        ((TavrinConfig(), Preset.STRICT), {}),
        ((Preset.STRICT,), {"config": TavrinConfig()}),
    ],
    ids=repr,
)
def test_constructor_rejects_other_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments") as excinfo:
        TavrinEngine(*args, **kwargs)
    message = str(excinfo.value)
    assert "config: _tavrin.TavrinConfig" in message
    assert "preset: _tavrin.Preset" in message


def test_subclass_must_call_the_base_initialiser():
    class Forgetful(TavrinEngine):
        def __init__(self):
            pass

    class Careful(TavrinEngine):
        def __init__(self):
            super().__init__(Preset.MODERATE)

    with pytest.raises(TypeError):
        Forgetful()
    careful = Careful()
    assert careful.get_preset() == Preset.MODERATE
    careful.add_keyword("pvc")
    assert careful.analyze_text("pvc").is_safe is False


def test_engine_from_config_keywords_equals_engine_with_added_keywords():
    keywords = ["pvc", "", HIMAR, b"cx", "vcx"]
    from_config = TavrinEngine(TavrinConfig(initial_keywords=keywords))
    added = TavrinEngine()
    added.add_keywords(keywords)
    for text in ["xxpvcxx", "enta 7mar", "vcx", "cx", "pv", "", "plain"]:
        left, right = from_config.analyze_text(text), added.analyze_text(text)
        assert (left.is_safe, left.risk_score, left.violation_type) == (right.is_safe, right.risk_score, right.violation_type)
        assert (left.text.flagged, left.text.matched_pattern) == (right.text.flagged, right.text.matched_pattern)


def test_engine_from_preset_behaves_like_engine_from_equivalent_config():
    from_preset = TavrinEngine(Preset.MODERATE)
    from_config = TavrinEngine(TavrinConfig(Preset.MODERATE, "", []))
    for engine in (from_preset, from_config):
        engine.add_keyword("pvc")
    for text in ["pvc", "nothing"]:
        assert from_preset.analyze_text(text).is_safe == from_config.analyze_text(text).is_safe
    skin = bytes([200, 120, 90] * 3 + [255, 255, 255] * 7)  # 0.3 of the pixels
    assert from_preset.analyze_image_buffer(skin, 10, 1).is_safe is True
    assert from_config.analyze_image_buffer(skin, 10, 1).is_safe is True


# ---------------------------------------------------------------- keywords


def test_keyword_match_fills_the_text_fields_only():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    report = engine.analyze_text("xxpvcxx")
    assert report.is_safe is False
    assert report.risk_score == 1.0
    assert report.violation_type == "PROFANITY_EXACT"
    assert report.text.flagged is True
    assert report.text.matched_pattern == "pvc"
    assert report.visual.flagged is False and report.visual.skin_percentage == 0.0
    assert report.audio.flagged is False and report.audio.corrupted is False and report.audio.bpm == 0.0


@pytest.mark.parametrize("keyword_type", [str, bytes, bytearray])
@pytest.mark.parametrize("text_type", [str, bytes, bytearray])
def test_keyword_and_text_accept_str_bytes_bytearray(keyword_type, text_type):
    def convert(value, kind):
        return value if kind is str else kind(value.encode("utf-8"))

    engine = TavrinEngine()
    engine.add_keyword(convert("pvc", keyword_type))
    engine.add_keyword(convert(HIMAR, keyword_type))
    assert engine.analyze_text(convert("xxpvcxx", text_type)).text.matched_pattern == "pvc"
    assert engine.analyze_text(convert("enta 7mar", text_type)).text.matched_pattern == HIMAR
    assert engine.analyze_text(convert("xxpvxx", text_type)).is_safe is True


@pytest.mark.parametrize(
    "keywords",
    [
        ("pvc", "cx"),
        ["pvc", "cx"],
        {"pvc", "cx"},
        (word for word in ["pvc", "cx"]),
        [b"pvc", bytearray(b"cx")],
        {"pvc": 0, "cx": 1}.keys(),
    ],
    ids=["tuple", "list", "set", "generator", "bytes", "dict-keys"],
)
def test_add_keywords_accepts_sequences(keywords):
    engine = TavrinEngine()
    assert engine.add_keywords(keywords) is None
    assert engine.analyze_text("pvc").text.matched_pattern == "pvc"
    assert engine.analyze_text("xcx").text.matched_pattern == "cx"


@pytest.mark.parametrize(
    "keywords",
    ["abc", "pvc", b"pvc", bytearray(b"pvc"), None, 5, ["pvc", 1], ["pvc", None], ["pvc", "\ud800"]],
    ids=repr,
)
def test_add_keywords_rejects_strings_and_bad_elements_without_adding_any(keywords):
    engine = TavrinEngine()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.add_keywords(keywords)
    assert engine.analyze_text("pvc").is_safe is True


@pytest.mark.parametrize("keyword", [None, 5, ["pvc"], "\ud800", "pv\udcffc", memoryview(b"pvc")], ids=repr)
def test_add_keyword_rejects_non_strings(keyword):
    engine = TavrinEngine()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.add_keyword(keyword)


def test_add_keyword_of_a_raw_byte_is_stored_unchanged():
    engine = TavrinEngine()
    engine.add_keyword(b"\xff")
    report = engine.analyze_text(b"ab\xffcd")
    assert report.is_safe is False
    assert report.violation_type == "PROFANITY_EXACT"
    with pytest.raises(UnicodeDecodeError):
        report.text.matched_pattern
    assert engine.analyze_text(b"abcd").is_safe is True
    # the valid two-byte character U+00FF is not the single byte 0xFF
    assert engine.analyze_text("\u00ff").is_safe is True


def test_empty_keywords_and_lists_change_nothing():
    engine = TavrinEngine()
    engine.add_keyword("")
    engine.add_keywords([])
    engine.add_keywords(["", ""])
    assert engine.analyze_text("pvc").is_safe is True
    engine.add_keyword("pvc")
    engine.add_keyword("")
    engine.add_keywords([])
    engine.add_keywords([""])
    assert engine.analyze_text("pvc").text.matched_pattern == "pvc"


def test_keywords_accumulate_across_calls():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    engine.add_keyword("cpx")
    engine.add_keywords(["vxv", HIMAR])
    for text, pattern in [("pvc", "pvc"), ("cpx", "cpx"), ("vxv", "vxv"), ("7mar", HIMAR)]:
        assert engine.analyze_text(text).text.matched_pattern == pattern


def test_duplicate_keyword_is_harmless():
    engine = TavrinEngine()
    engine.add_keywords(["pvc", "pvc"])
    engine.add_keyword("pvc")
    assert engine.analyze_text("pvc").text.matched_pattern == "pvc"


@pytest.mark.parametrize(
    "keywords, text, expected",
    [
        # ends earliest wins, whatever the length or the order of addition
        (["pvcx", "vc", "cx"], "pvcx", "vc"),
        (["cx", "vc", "pvcx"], "pvcx", "vc"),
        (["cc", "pvcxp"], "pvcxp cc", "pvcxp"),
        # same end: the longer keyword wins
        (["c", "pvc", "vc"], "xpvc", "pvc"),
        (["vc", "c", "pvc"], "xpvc", "pvc"),
        (["x", "cx", "pcx"], "ppcx", "pcx"),
        # overlapping occurrences: the first to end
        (["pvp", "vpv"], "pvpv", "pvp"),
        (["vpv", "pvp"], "vpvp", "vpv"),
        # a keyword found through Arabizi against one written literally
        ([HIMAR, "mar"], "7mar", HIMAR),
        (["xx", KHAH], "5xx", KHAH),
    ],
)
def test_first_match_ends_earliest_then_longest(keywords, text, expected):
    engine = TavrinEngine()
    engine.add_keywords(keywords)
    assert engine.analyze_text(text).text.matched_pattern == expected


@pytest.mark.parametrize(
    "keyword, text",
    [
        (HIMAR, "enta 7mar"),
        (HIMAR, "ENTA 7MAR"),
        (HIMAR, HIMAR),
        (SALAM, "salam"),
        (SALAM, "SALAM alaikum"),
        (GHALI, "3'ali"),
        (KHAH + "'", "5'"),
        ("\u0639", "3"),  # lone digit 3 is ain
        ("C\u0648\u0648\u0644", "Cool"),  # unmapped C keeps its case
        ("x 1 0", "x 1 0"),
    ],
)
def test_arabizi_text_matches_keywords_in_arabic_script(keyword, text):
    engine = TavrinEngine()
    engine.add_keyword(keyword)
    report = engine.analyze_text(text)
    assert report.is_safe is False
    assert report.text.matched_pattern == keyword


@pytest.mark.parametrize(
    "keyword, text",
    [
        ("bad", "bad"),
        ("7mar", "enta 7mar"),
        ("salam", "salam"),
        ("Cool", "Cool"),
        ("PVC", "pvc"),  # keywords are case-sensitive
        ("pvc", "PVC"),
        ("\u0639'", "3'"),  # "3'" is ghain, never ain + apostrophe
    ],
)
def test_keywords_that_the_transliteration_changes_never_match(keyword, text):
    engine = TavrinEngine()
    engine.add_keyword(keyword)
    report = engine.analyze_text(text)
    assert report.is_safe is True
    assert report.text.flagged is False


def test_empty_text_returns_the_initial_report(assert_initial_report):
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    for empty in ("", b"", bytearray()):
        assert_initial_report(engine.analyze_text(empty))


# ---------------------------------------------------------------- text arguments


@pytest.mark.parametrize("text", ["\ud800", "pvc\udfff", "\udcff"], ids=repr)
def test_text_with_lone_surrogate_raises_type_error(text):
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.analyze_text(text)
    assert engine.analyze_text("pvc").is_safe is False


@pytest.mark.parametrize("text", [None, 5, ["pvc"], memoryview(b"pvc"), 1.5], ids=repr)
def test_text_of_other_types_raises_type_error(text):
    with pytest.raises(TypeError):
        TavrinEngine().analyze_text(text)


def test_bytes_are_analysed_raw(assert_initial_report):
    engine = TavrinEngine()
    assert_initial_report(engine.analyze_text(b"\xff\xfe"))
    engine.add_keyword(b"\xfe")
    report = engine.analyze_text(b"\xff\xfe")
    assert report.violation_type == "PROFANITY_EXACT"
    # raw bytes are transliterated like the same bytes given as str
    engine.add_keyword(HIMAR)
    assert engine.analyze_text(b"\xff 7mar").violation_type == "PROFANITY_EXACT"


def test_str_and_its_utf8_bytes_give_the_same_report():
    engine = TavrinEngine(TavrinConfig(initial_keywords=[SALAM, "pvc"]))
    for text in ["salam", "pvc", "none here", "\u0642\u0627\u0644"]:
        left, right = engine.analyze_text(text), engine.analyze_text(text.encode("utf-8"))
        assert (left.is_safe, left.violation_type, left.text.matched_pattern) == (
            right.is_safe,
            right.violation_type,
            right.text.matched_pattern,
        )


@pytest.mark.parametrize(
    "method, kwargs",
    [
        ("add_keyword", {"keyword": "pvc"}),
        ("add_keywords", {"keywords": ["pvc"]}),
        ("set_preset", {"preset": Preset.MODERATE}),
    ],
)
def test_methods_take_their_parameter_by_keyword(method, kwargs):
    engine = TavrinEngine()
    assert getattr(engine, method)(**kwargs) is None


def test_analyze_text_takes_its_parameter_by_keyword():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    assert engine.analyze_text(text="pvc").text.matched_pattern == "pvc"
    with pytest.raises(TypeError):
        engine.analyze_text(txt="pvc")


# ---------------------------------------------------------------- presets


@pytest.mark.parametrize("preset", [Preset.STRICT, Preset.MODERATE, Preset(1), Preset(7), Preset(-5)])
def test_set_preset_accepts_any_preset_instance(preset):
    engine = TavrinEngine()
    engine.set_preset(preset)
    assert engine.get_preset() == preset
    assert engine.get_preset().value == preset.value


@pytest.mark.parametrize("bad", [1, 0, None, "MODERATE", 1.0, TavrinConfig()], ids=repr)
def test_set_preset_rejects_non_presets(bad):
    engine = TavrinEngine(Preset.MODERATE)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.set_preset(bad)
    assert engine.get_preset() == Preset.MODERATE


def test_get_preset_returns_a_new_instance_each_time():
    engine = TavrinEngine(Preset.MODERATE)
    assert engine.get_preset() == engine.get_preset()
    assert engine.get_preset() is not engine.get_preset()
    assert engine.get_preset() is not Preset.MODERATE
    assert type(engine.get_preset()) is Preset


def test_text_reports_do_not_depend_on_the_preset():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    seen = set()
    for preset in (Preset.STRICT, Preset.MODERATE, Preset(9)):
        engine.set_preset(preset)
        for text in ("pvc", "clean"):
            report = engine.analyze_text(text)
            seen.add((preset.value, text, report.is_safe, report.risk_score, report.violation_type))
    assert {entry[1:] for entry in seen} == {("pvc", False, 1.0, "PROFANITY_EXACT"), ("clean", True, 0.0, "NONE")}


# ---------------------------------------------------------------- reports


def test_each_call_returns_a_distinct_report_with_the_same_values():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    first, second = engine.analyze_text("pvc"), engine.analyze_text("pvc")
    assert type(first) is ContentReport
    assert first is not second
    for report in (first, second):
        assert (report.is_safe, report.risk_score, report.violation_type) == (False, 1.0, "PROFANITY_EXACT")
        assert report.text.matched_pattern == "pvc"


def test_report_survives_new_keywords_and_deleting_the_engine():
    engine = TavrinEngine()
    before = engine.analyze_text("xxpvcxx")
    engine.add_keyword("pvc")
    after = engine.analyze_text("xxpvcxx")
    assert before.is_safe is True and before.text.matched_pattern == ""
    del engine
    gc.collect()
    assert before.is_safe is True and before.violation_type == "NONE"
    assert after.is_safe is False
    assert after.violation_type == "PROFANITY_EXACT"
    assert after.text.matched_pattern == "pvc"


def test_engine_stays_usable_after_a_failed_call():
    engine = TavrinEngine()
    with pytest.raises(TypeError):
        engine.add_keyword(None)
    with pytest.raises(TypeError):
        engine.set_preset(0)
    engine.add_keyword("pvc")
    assert engine.analyze_text("pvc").is_safe is False
    assert engine.get_preset() == Preset.STRICT

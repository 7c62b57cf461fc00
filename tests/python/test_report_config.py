"""The report classes (`ContentReport` and its detail views) and `TavrinConfig`."""

import gc
import os
import pathlib
import weakref

import numpy as np
import pytest

from _tavrin import AudioDetails, ContentReport, Preset, TavrinConfig, TavrinEngine, TextDetails, VisualDetails

SKIN = (200, 120, 90)
WHITE = (255, 255, 255)


def image(*pixels):
    return bytes(channel for pixel in pixels for channel in pixel)


def flagged_report(keyword="pvc", text="xxpvcxx"):
    engine = TavrinEngine(TavrinConfig(initial_keywords=[keyword]))
    return engine.analyze_text(text)


# ---------------------------------------------------------------- report classes


@pytest.mark.parametrize("cls", [ContentReport, TextDetails, VisualDetails, AudioDetails], ids=lambda c: c.__name__)
def test_report_classes_have_no_constructor(cls):
    with pytest.raises(TypeError) as excinfo:
        cls()
    assert str(excinfo.value) == f"_tavrin.{cls.__name__}: No constructor defined!"


PROPERTY_ORDER = [
    # Known-content matches are an addition, registered after the report's own fields.
    (ContentReport, ["is_safe", "risk_score", "violation_type", "text", "visual", "audio", "known_content"]),
    (TextDetails, ["flagged", "matched_pattern"]),
    (VisualDetails, ["flagged", "skin_percentage"]),
    (AudioDetails, ["flagged", "corrupted", "bpm"]),
    (TavrinConfig, ["preset", "model_path", "initial_keywords"]),
]


@pytest.mark.parametrize("cls, names", PROPERTY_ORDER, ids=lambda v: getattr(v, "__name__", ""))
def test_properties_are_registered_in_field_order(cls, names):
    properties = [name for name, value in vars(cls).items() if isinstance(value, property)]
    assert properties == names


@pytest.mark.parametrize("cls, names", PROPERTY_ORDER[:4], ids=lambda v: getattr(v, "__name__", ""))
def test_report_properties_are_read_only(cls, names):
    for name in names:
        assert vars(cls)[name].fset is None, name


@pytest.mark.parametrize("cls", [ContentReport, TextDetails, VisualDetails, AudioDetails, TavrinConfig])
def test_classes_define_no_methods_of_their_own(cls):
    own = set(vars(cls)) - {"__init__", "__doc__", "__module__", "_pybind11_conduit_v1_"}
    own -= {name for name, value in vars(cls).items() if isinstance(value, property)}
    assert own == set()


# (path from the report to the object, attribute, value to try)
REPORT_WRITES = [
    ((), "is_safe", False),
    ((), "risk_score", 0.5),
    ((), "violation_type", "NONE"),
    ((), "text", None),
    ((), "visual", None),
    ((), "audio", None),
    (("text",), "flagged", True),
    (("text",), "matched_pattern", "x"),
    (("visual",), "flagged", True),
    (("visual",), "skin_percentage", 1.0),
    (("audio",), "flagged", True),
    (("audio",), "corrupted", True),
    (("audio",), "bpm", 120.0),
]


@pytest.mark.parametrize("path, name, value", REPORT_WRITES)
def test_writing_a_report_property_raises_attribute_error(path, name, value):
    target = flagged_report()
    for step in path:
        target = getattr(target, step)
    before = getattr(target, name)
    with pytest.raises(AttributeError):
        setattr(target, name, value)
    after = getattr(target, name)
    assert after == before or after is before


@pytest.mark.parametrize("path", [(), ("text",), ("visual",), ("audio",)])
def test_reports_and_views_take_no_arbitrary_attributes(path):
    target = flagged_report()
    for step in path:
        target = getattr(target, step)
    assert not hasattr(target, "__dict__")
    with pytest.raises(AttributeError):
        target.note = "x"


def test_config_and_engine_take_no_arbitrary_attributes():
    for target in (TavrinConfig(), TavrinEngine()):
        assert not hasattr(target, "__dict__")
        with pytest.raises(AttributeError):
            target.note = "x"


def test_property_types_of_a_flagged_text_report():
    report = flagged_report()
    assert type(report.is_safe) is bool and report.is_safe is False
    assert type(report.risk_score) is float and report.risk_score == 1.0
    assert type(report.violation_type) is str and report.violation_type == "PROFANITY_EXACT"
    assert type(report.text) is TextDetails
    assert type(report.visual) is VisualDetails
    assert type(report.audio) is AudioDetails
    assert report.text.flagged is True and report.text.matched_pattern == "pvc"
    assert type(report.visual.skin_percentage) is float
    assert type(report.audio.bpm) is float
    assert type(report.audio.corrupted) is bool


@pytest.mark.parametrize("name", ["text", "visual", "audio"])
def test_nested_view_keeps_its_report_alive(name):
    engine = TavrinEngine()
    engine.add_keyword("pvc")
    report = engine.analyze_text("pvc")
    watcher = weakref.ref(report)
    view = getattr(report, name)
    del report
    gc.collect()
    assert watcher() is not None
    assert view.flagged is (name == "text")
    del view
    gc.collect()
    assert watcher() is None


def test_text_view_of_a_temporary_report_stays_readable():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["حمار"]))
    details = engine.analyze_text("enta 7mar").text
    del engine
    gc.collect()
    assert details.flagged is True
    assert details.matched_pattern == "حمار"


def test_visual_and_audio_views_of_temporary_reports_stay_readable():
    engine = TavrinEngine()
    visual = engine.analyze_image_buffer(image(SKIN, WHITE, WHITE, WHITE), 2, 2).visual
    audio = engine.analyze_audio_buffer(np.full(100, np.nan, dtype=np.float32)).audio
    gc.collect()
    assert visual.flagged is True and visual.skin_percentage == 0.25
    assert audio.corrupted is True and audio.bpm == 0.0


def test_same_view_object_is_returned_while_it_is_alive():
    report = flagged_report()
    first = report.text
    assert report.text is first
    assert report.visual is report.visual
    assert report.audio is report.audio
    assert report.text is not report.visual


def test_views_of_different_reports_are_different_objects():
    engine = TavrinEngine()
    first, second = engine.analyze_text("a"), engine.analyze_text("a")
    assert first is not second
    assert first.text is not second.text


def test_reports_compare_by_identity_and_cannot_be_pickled():
    import pickle

    engine = TavrinEngine()
    first, second = engine.analyze_text("a"), engine.analyze_text("a")
    assert first != second
    assert first == first
    with pytest.raises(TypeError):
        pickle.dumps(first, protocol=pickle.HIGHEST_PROTOCOL)


def test_risk_score_is_the_float32_model_score_widened_exactly(tmp_path, write_model, semantic_scores):
    # One token with one component of 1: mean 1/127, score just above 0.5.
    model = write_model(tmp_path / "m.bin", [("pvc", [1])], 1, 0.5)
    engine = TavrinEngine(TavrinConfig(model_path=str(model)))
    report = engine.analyze_text("pvc")
    (expected,) = semantic_scores({b"pvc": [1]}, 1, b"pvc")
    assert report.is_safe is False
    assert report.risk_score == float(expected)
    # the widened value is not the short decimal of the single-precision value
    assert report.risk_score != float(str(expected))
    assert repr(report.risk_score) == repr(float(expected))


def test_skin_percentage_is_widened_exactly():
    engine = TavrinEngine()
    report = engine.analyze_image_buffer(image(SKIN, WHITE, WHITE), 3, 1)
    expected = np.float32(1) / np.float32(3)
    assert report.visual.skin_percentage == float(expected)
    assert report.visual.skin_percentage != 1 / 3
    assert report.visual.skin_percentage == 0.3333333432674408


def test_invalid_utf8_pattern_raises_on_read_and_leaves_the_report_intact():
    engine = TavrinEngine()
    engine.add_keyword(b"\xff")
    report = engine.analyze_text(b"\xff")
    assert report.is_safe is False
    assert report.violation_type == "PROFANITY_EXACT"
    assert report.text.flagged is True
    with pytest.raises(UnicodeDecodeError):
        report.text.matched_pattern
    with pytest.raises(UnicodeDecodeError):
        report.text.matched_pattern
    assert report.risk_score == 1.0


# ---------------------------------------------------------------- TavrinConfig


def test_config_defaults():
    config = TavrinConfig()
    assert config.preset == Preset.STRICT
    assert type(config.preset) is Preset
    assert config.model_path == ""
    assert config.initial_keywords == []


@pytest.mark.parametrize(
    "build",
    [
        lambda: TavrinConfig(Preset.MODERATE, "m.bin", ["a", "b"]),
        lambda: TavrinConfig(initial_keywords=["a", "b"], preset=Preset.MODERATE, model_path="m.bin"),
        lambda: TavrinConfig(Preset.MODERATE, model_path=b"m.bin", initial_keywords=("a", "b")),
        lambda: TavrinConfig(Preset(1), bytearray(b"m.bin"), (word for word in ["a", "b"])),
    ],
)
def test_positional_and_keyword_construction_hold_the_same_values(build):
    config = build()
    assert config.preset == Preset.MODERATE
    assert config.model_path == "m.bin"
    assert config.initial_keywords == ["a", "b"]


@pytest.mark.parametrize(
    "keywords, expected",
    [
        (["x", "y"], ["x", "y"]),
        (("x", "y"), ["x", "y"]),
        ((word for word in ["x", "y"]), ["x", "y"]),
        (map(str.lower, ["X", "Y"]), ["x", "y"]),
        ({"x": 1, "y": 2}.keys(), ["x", "y"]),
        ([b"x", bytearray(b"y")], ["x", "y"]),
        (["", "x", ""], ["", "x", ""]),
        (["ق", "حمار"], ["ق", "حمار"]),
        ([], []),
    ],
    ids=["list", "tuple", "generator", "map", "dict-keys", "bytes-elements", "empty-strings", "arabic", "empty"],
)
def test_initial_keywords_accept_sequences_in_order(keywords, expected):
    assert TavrinConfig(initial_keywords=keywords).initial_keywords == expected


@pytest.mark.parametrize("keywords", [{"x", "y"}, frozenset({"x", "y"})], ids=["set", "frozenset"])
def test_initial_keywords_accept_sets(keywords):
    assert sorted(TavrinConfig(initial_keywords=keywords).initial_keywords) == ["x", "y"]


@pytest.mark.parametrize(
    "keywords",
    ["abc", b"abc", bytearray(b"abc"), [1], ["a", None], [["a"]], ["\ud800"], None, 5],
    ids=repr,
)
def test_initial_keywords_reject_strings_and_non_string_elements(keywords):
    with pytest.raises(TypeError):
        TavrinConfig(initial_keywords=keywords)


def test_initial_keywords_read_returns_a_new_list_each_time():
    config = TavrinConfig(initial_keywords=["a"])
    first = config.initial_keywords
    assert config.initial_keywords is not first
    first.append("z")
    assert config.initial_keywords == ["a"]


def test_initial_keywords_assignment_replaces_and_a_bad_value_keeps_the_old_list():
    config = TavrinConfig(initial_keywords=["a"])
    config.initial_keywords = ("b", b"c")
    assert config.initial_keywords == ["b", "c"]
    for bad in ("abc", [1], None):
        with pytest.raises(TypeError):
            config.initial_keywords = bad
    assert config.initial_keywords == ["b", "c"]


def test_initial_keywords_with_invalid_utf8_raise_on_read():
    config = TavrinConfig(initial_keywords=[b"\xff"])
    with pytest.raises(UnicodeDecodeError):
        config.initial_keywords
    config.initial_keywords = ["ok"]
    assert config.initial_keywords == ["ok"]


@pytest.mark.parametrize("value", [0, 7, -1, 2**31 - 1])
def test_preset_accepts_any_preset_instance(value):
    config = TavrinConfig(preset=Preset(value))
    assert config.preset.value == value
    config.preset = Preset(value)
    assert config.preset.value == value
    assert config.preset.name == ("STRICT" if value == 0 else "???")


def test_preset_reads_are_new_equal_instances():
    config = TavrinConfig(Preset.MODERATE)
    assert config.preset == config.preset
    assert config.preset is not config.preset
    assert config.preset is not Preset.MODERATE


@pytest.mark.parametrize("bad", [0, 1, None, "STRICT", 1.0], ids=repr)
def test_preset_rejects_everything_but_preset_instances(bad):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        TavrinConfig(preset=bad)
    config = TavrinConfig(Preset.MODERATE)
    with pytest.raises(TypeError):
        config.preset = bad
    assert config.preset == Preset.MODERATE


@pytest.mark.parametrize(
    "path, expected",
    [
        ("m.bin", "m.bin"),
        ("/models/مودل.bin", "/models/مودل.bin"),
        (b"m.bin", "m.bin"),
        (b"/tmp/\xff", "/tmp/\udcff"),
        (bytearray(b"/tmp/\xfe.bin"), "/tmp/\udcfe.bin"),
        ("", ""),
    ],
    ids=repr,
)
def test_model_path_constructor_accepts_str_bytes_bytearray(path, expected):
    config = TavrinConfig(model_path=path)
    assert type(config.model_path) is str
    assert config.model_path == expected
    assert os.fsencode(config.model_path) == (path if isinstance(path, (bytes, bytearray)) else path.encode())


@pytest.mark.parametrize("path", [pathlib.Path("m.bin"), None, 3, ["m.bin"], "\ud800"], ids=repr)
def test_model_path_constructor_rejects_other_types(path):
    with pytest.raises(TypeError):
        TavrinConfig(model_path=path)


class FsPathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "value, expected",
    [
        ("a/b.bin", "a/b.bin"),
        (b"a/b.bin", "a/b.bin"),
        (bytearray(b"a/\xffb.bin"), "a/\udcffb.bin"),
        (pathlib.Path("/a/b.bin"), "/a/b.bin"),
        (pathlib.PurePosixPath("rel/m.bin"), "rel/m.bin"),
        (FsPathLike("x.bin"), "x.bin"),
        (FsPathLike(b"/tmp/\xff"), "/tmp/\udcff"),
        ("/tmp/\udcff", "/tmp/\udcff"),
        ("", ""),
    ],
    ids=repr,
)
def test_model_path_property_accepts_str_bytes_and_pathlike(value, expected):
    config = TavrinConfig(model_path="old")
    config.model_path = value
    assert type(config.model_path) is str
    assert config.model_path == expected


@pytest.mark.parametrize("value", [None, 3, 1.5, ["a"], FsPathLike(3)], ids=repr)
def test_model_path_property_rejects_other_types_and_keeps_the_old_path(value):
    config = TavrinConfig(model_path="old.bin")
    with pytest.raises(TypeError):
        config.model_path = value
    assert config.model_path == "old.bin"


def test_changing_a_config_after_building_an_engine_does_not_affect_it(tmp_path, write_model):
    model = write_model(tmp_path / "m.bin", [("xx", [127])], 1, 0.5)
    config = TavrinConfig(Preset.MODERATE, "", ["pvc"])
    engine = TavrinEngine(config)
    config.preset = Preset.STRICT
    config.initial_keywords = ["cpx"]
    config.model_path = model
    assert engine.get_preset() == Preset.MODERATE
    assert engine.analyze_text("pvc").text.matched_pattern == "pvc"
    assert engine.analyze_text("cpx").is_safe is True
    assert engine.analyze_text("xx").is_safe is True
    # the changed configuration builds an engine of its own as expected
    rebuilt = TavrinEngine(config)
    assert rebuilt.get_preset() == Preset.STRICT
    assert rebuilt.analyze_text("cpx").text.matched_pattern == "cpx"
    assert rebuilt.analyze_text("pvc").is_safe is True
    assert rebuilt.analyze_text("xx").text.matched_pattern == "SEMANTIC_RISK"


def test_config_is_not_changed_by_the_engine_it_builds():
    config = TavrinConfig(Preset.MODERATE, "missing.bin", ["pvc", ""])
    engine = TavrinEngine(config)
    engine.add_keyword("cpx")
    engine.set_preset(Preset.STRICT)
    assert config.preset == Preset.MODERATE
    assert config.model_path == "missing.bin"
    assert config.initial_keywords == ["pvc", ""]


# Protocols 0 and 1 once aborted the interpreter inside pybind11; run them in a
# child process so a regression shows up as a failure, not a dead test run.
@pytest.mark.parametrize("expression", [
    "_tavrin.TavrinConfig()",
    "_tavrin.TavrinEngine()",
    "_tavrin.TavrinEngine().analyze_text('x')",
    "_tavrin.TavrinEngine().analyze_text('x').audio",
])
@pytest.mark.parametrize("protocol", [0, 1, 2])
def test_unpicklable_objects_raise_type_error_under_every_protocol(expression, protocol):
    import subprocess
    import sys
    code = (
        "import pickle, _tavrin\n"
        f"obj = {expression}\n"
        "try:\n"
        f"    pickle.dumps(obj, protocol={protocol})\n"
        "except TypeError as error:\n"
        "    print('TypeError:', error)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("TypeError: cannot pickle")


# Objects made with Cls.__new__(Cls) were never initialised; using them must
# raise, never hand the engine unconstructed memory.
@pytest.mark.parametrize("cls, attribute", [
    (TavrinEngine, "analyze_text"),
    (TavrinEngine, "get_preset"),
    (TavrinConfig, "initial_keywords"),
    (TavrinConfig, "model_path"),
    (ContentReport, "text"),
    (ContentReport, "violation_type"),
    (TextDetails, "matched_pattern"),
    (AudioDetails, "bpm"),
])
def test_uninitialised_objects_refuse_attribute_access(cls, attribute):
    raw = cls.__new__(cls)
    with pytest.raises(TypeError, match="not initialised"):
        getattr(raw, attribute)


def test_engine_refuses_an_uninitialised_config():
    with pytest.raises(TypeError, match="TavrinConfig object is not initialised"):
        TavrinEngine(TavrinConfig.__new__(TavrinConfig))
    with pytest.raises(TypeError, match="TavrinConfig object is not initialised"):
        TavrinEngine(config=TavrinConfig.__new__(TavrinConfig))


def test_initialised_objects_and_views_are_unaffected():
    report = TavrinEngine(TavrinConfig(initial_keywords=["pvc"])).analyze_text("xxpvcxx")
    assert report.text.matched_pattern == "pvc"
    assert report.audio.bpm == 0.0

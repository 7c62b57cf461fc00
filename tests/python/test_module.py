"""The `_tavrin` module object: its namespace, docstring and registered types."""

import importlib
import re
import sys
import types

import pytest

import _tavrin

# Attributes that the import machinery itself puts on every extension module.
IMPORT_ATTRIBUTES = {"__name__", "__package__", "__loader__", "__spec__", "__file__"}

EXPECTED_NAMESPACE = [
    "__doc__",
    "Preset",
    "STRICT",
    "MODERATE",
    "TextDetails",
    "VisualDetails",
    "AudioDetails",
    "ContentReport",
    "TavrinConfig",
    "TavrinEngine",
    "TextPolicy",
    "KeywordLanguage",
    "TextMatch",
    "ExcusedMatch",
    "canonical_text",
    "MusicEstimate",
    "OCR_AVAILABLE",
    "TEXT_DETECTOR_AVAILABLE",
    "ImageText",
    "_find_text_lines",
    "NUDITY_DETECTOR_AVAILABLE",
    "BodyPart",
    "NudityDetector",
    "_nudity_network_input",
    "PDQ_MIN_QUALITY",
    "DEFAULT_HASH_THRESHOLD",
    "pdq_hash",
    "pdq_hash_dihedral",
    "pdq_distance",
    "BankEntry",
    "BankMatch",
    "HashBank",
    "KnownContentDetails",
]

FUNCTIONS = ["canonical_text", "_find_text_lines", "_nudity_network_input", "pdq_hash", "pdq_hash_dihedral", "pdq_distance"]

CLASS_NAMES = [
    "Preset", "TextDetails", "VisualDetails", "AudioDetails", "ContentReport", "TavrinConfig", "TavrinEngine",
    "MusicEstimate", "HashBank", "BankEntry", "BankMatch", "KnownContentDetails", "BodyPart", "NudityDetector",
]


def test_namespace_holds_exactly_the_registered_names_in_registration_order():
    names = [name for name in vars(_tavrin) if name not in IMPORT_ATTRIBUTES]
    assert names == EXPECTED_NAMESPACE


def test_module_is_an_extension_module_named_tavrin():
    assert _tavrin.__name__ == "_tavrin"
    assert isinstance(_tavrin, types.ModuleType)
    assert _tavrin.__file__.endswith(".so")


def test_module_defines_its_functions_and_no_other_constants():
    for name in EXPECTED_NAMESPACE[1:]:
        value = getattr(_tavrin, name)
        if name in ("STRICT", "MODERATE"):
            assert type(value) is _tavrin.Preset
        elif name in ("OCR_AVAILABLE", "TEXT_DETECTOR_AVAILABLE", "NUDITY_DETECTOR_AVAILABLE"):
            assert type(value) is bool
        elif name in ("PDQ_MIN_QUALITY", "DEFAULT_HASH_THRESHOLD"):
            assert type(value) is int
        elif name not in FUNCTIONS:
            assert isinstance(value, type), name
    callables = [
        name
        for name, value in vars(_tavrin).items()
        if isinstance(value, (types.BuiltinFunctionType, types.FunctionType))
    ]
    assert callables == FUNCTIONS


def test_docstring_is_product_version_tag_and_description():
    doc = _tavrin.__doc__
    match = re.fullmatch(r"tavrin (\S+) High-Performance Content Moderation Engine", doc)
    assert match is not None, doc
    assert doc.split(" ", 2)[:2] == ["tavrin", match.group(1)]


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_every_class_lives_directly_in_the_module(name):
    cls = getattr(_tavrin, name)
    assert cls.__module__ == "_tavrin"
    assert cls.__qualname__ == name
    assert cls.__name__ == name


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_every_class_carries_the_conduit_method_and_no_buffer_protocol(name):
    cls = getattr(_tavrin, name)
    assert callable(getattr(cls, "_pybind11_conduit_v1_"))
    assert "__buffer__" not in vars(cls)


def test_nested_detail_classes_are_not_attributes_of_content_report():
    for nested in ("TextDetails", "VisualDetails", "AudioDetails"):
        assert not hasattr(_tavrin.ContentReport, nested)


@pytest.mark.parametrize("name", ["TavrinConfig", "TavrinEngine"])
def test_constructible_classes_may_be_subclassed(name):
    cls = getattr(_tavrin, name)
    sub = type("Sub" + name, (cls,), {})
    instance = sub()
    assert isinstance(instance, cls)


def test_reimport_returns_the_cached_module_with_the_same_types():
    preset = _tavrin.Preset
    engine_cls = _tavrin.TavrinEngine
    again = importlib.import_module("_tavrin")
    assert again is _tavrin is sys.modules["_tavrin"]
    assert again.Preset is preset and again.TavrinEngine is engine_cls


# Every type is registered before the first function that names it, so the
# generated signatures show Python names and never the engine's C++ names.
SIGNATURES = [
    (lambda: _tavrin.TavrinEngine.analyze_text, "-> _tavrin.ContentReport"),
    (lambda: _tavrin.TavrinEngine.analyze_image_buffer, "-> _tavrin.ContentReport"),
    (lambda: _tavrin.TavrinEngine.analyze_audio_buffer, "-> _tavrin.ContentReport"),
    (lambda: _tavrin.TavrinEngine.get_preset, "-> _tavrin.Preset"),
    (lambda: _tavrin.TavrinEngine.set_preset, "preset: _tavrin.Preset"),
    (lambda: _tavrin.TavrinEngine.__init__, "config: _tavrin.TavrinConfig"),
    (lambda: _tavrin.TavrinEngine.__init__, "preset: _tavrin.Preset"),
    (lambda: _tavrin.TavrinConfig.__init__, "preset: _tavrin.Preset"),
    (lambda: _tavrin.ContentReport.text.fget, "-> _tavrin.TextDetails"),
    (lambda: _tavrin.ContentReport.visual.fget, "-> _tavrin.VisualDetails"),
    (lambda: _tavrin.ContentReport.audio.fget, "-> _tavrin.AudioDetails"),
    (lambda: _tavrin.TavrinConfig.preset.fget, "-> _tavrin.Preset"),
    (lambda: _tavrin.TavrinEngine.find_matches, "-> list[_tavrin.TextMatch]"),
    (lambda: _tavrin.TavrinEngine.find_excused_matches, "-> list[_tavrin.ExcusedMatch]"),
    (lambda: _tavrin.TavrinEngine.set_text_policy, "policy: _tavrin.TextPolicy"),
]


@pytest.mark.parametrize("target, fragment", SIGNATURES)
def test_signatures_name_the_python_types(target, fragment):
    doc = target().__doc__
    assert fragment in doc
    assert "tavrin::" not in doc


ENGINE_METHODS = [
    "add_keyword",
    "add_keywords",
    "load_model",
    "analyze_text",
    "analyze_image_buffer",
    "analyze_audio_buffer",
    "set_preset",
    "get_preset",
    "semantic_score",
    "semantic_tokens",
    "analyze_texts",
    "set_text_policy",
    "get_text_policy",
    "add_keywords_in",
    "add_allowed_phrase",
    "add_allowed_phrases",
    "find_matches",
    "find_excused_matches",
    "set_music_detector",
    "get_music_detector",
    "analyze_music",
    "analyze_audio_with_music",
    "enable_ocr",
    "get_ocr_languages",
    "analyze_image_with_text",
    "set_nudity_detector",
    "get_nudity_detector",
    "analyze_image_with_body",
    "analyze_image_with_text_and_body",
    "set_hash_banks",
    "get_hash_threshold",
    "get_hash_dihedral",
    "get_hash_bank_names",
]


def test_engine_methods_are_registered_in_order_after_the_constructors():
    members = [name for name in vars(_tavrin.TavrinEngine) if not name.startswith("_")]
    assert members == ENGINE_METHODS
    names = list(vars(_tavrin.TavrinEngine))
    assert names.index("__init__") < names.index("add_keyword")


@pytest.mark.parametrize("name", ENGINE_METHODS)
def test_engine_methods_have_only_the_generated_signature_as_docstring(name):
    doc = getattr(_tavrin.TavrinEngine, name).__doc__
    lines = [line for line in doc.splitlines() if line.strip()]
    assert len(lines) == 1
    assert re.fullmatch(rf"{name}\(self: _tavrin\.TavrinEngine(, .*)?\) -> \S.*", lines[0]), lines[0]

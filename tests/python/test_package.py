"""The pure-Python `tavrin` package: re-exports, version, file helpers."""

from __future__ import annotations

import importlib.metadata
import pickle
from pathlib import Path

import pytest

import _tavrin
import tavrin
from tavrin import arabizi, media


# ---------------------------------------------------------------- module surface


@pytest.mark.parametrize(
    "name",
    ["Preset", "STRICT", "MODERATE", "TextDetails", "VisualDetails", "AudioDetails", "ContentReport", "TavrinConfig", "TavrinEngine"],
)
def test_reexports_are_the_native_objects(name):
    assert getattr(tavrin, name) is getattr(_tavrin, name)
    assert name in tavrin.__all__


@pytest.mark.parametrize(
    "name",
    ["DecodedAudio", "DecodedImage", "decode_audio", "decode_image", "load_audio", "load_image",
     "moderate_audio_file", "moderate_image_file", "read_keywords", "add_keyword_file"],
)
def test_media_helpers_are_exported(name):
    assert getattr(tavrin, name) is getattr(media, name)
    assert name in tavrin.__all__ and name in media.__all__


def test_version_is_the_module_docstring_tag_and_the_distribution_version():
    words = _tavrin.__doc__.split()
    assert words[0] == "tavrin" and " ".join(words[2:]) == "High-Performance Content Moderation Engine"
    assert tavrin.__version__ == words[1]
    assert tavrin.__version__ == importlib.metadata.version("tavrin")


def test_media_error_names_path_and_reason_and_pickles():
    error = tavrin.MediaError(Path("dir/a.wav"), "bad WAV file: no data chunk")
    assert isinstance(error, ValueError)
    assert (error.path, error.reason) == ("dir/a.wav", "bad WAV file: no data chunk")
    assert str(error) == "dir/a.wav: bad WAV file: no data chunk"
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.path, copy.reason) == (tavrin.MediaError, error.path, error.reason)


# ---------------------------------------------------------------- keyword files


def test_read_keywords_skips_blanks_and_comments(tmp_path):
    path = tmp_path / "words.txt"
    # BOM, CRLF line ends, indented comment, surrounding blanks, inner space.
    path.write_bytes("\ufeff# header\r\nحمار\r\n\r\n   \n  # indented comment\n  ya kalb  \npvc".encode("utf-8"))
    assert tavrin.read_keywords(path) == ["حمار", "ya kalb", "pvc"]


@pytest.mark.parametrize(
    ("content", "reason_part"),
    [(b"ok\n\xff\xfebad\n", "not UTF-8 text (byte 0xff at offset 3)"), (None, "no such file")],
)
def test_read_keywords_errors_name_the_file(tmp_path, content, reason_part):
    path = tmp_path / "words.txt"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.read_keywords(path)
    assert caught.value.path == str(path)
    assert reason_part in caught.value.reason
    assert str(path) in str(caught.value)


def test_add_keyword_file_makes_the_engine_flag(tmp_path):
    path = tmp_path / "words.txt"
    path.write_text("# insults\nحمار\npvc\n", encoding="utf-8")
    engine = tavrin.TavrinEngine()
    assert tavrin.add_keyword_file(engine, path) == ["حمار", "pvc"]
    report = engine.analyze_text("enta 7mar")  # Arabizi for the first keyword
    assert (report.violation_type, report.text.matched_pattern) == ("PROFANITY_EXACT", "حمار")
    assert engine.analyze_text("xpvcx").text.matched_pattern == "pvc"
    assert engine.analyze_text("# insults").is_safe  # comments are not keywords


# ---------------------------------------------------------------- Arabizi mirror


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", ""),
        ("7abibi", "\u062d\u0627\u0628\u064a\u0628\u064a"),
        ("SALAM", "\u0633\u0627\u0644\u0627\u0645"),
        ("3'ali", "\u063a\u0627\u0644\u064a"),
        ("5'", "\u062e'"),
        ("Cool", "C\u0648\u0648\u0644"),
        ("x 1 0", "x 1 0"),
        ("shu", "\u0633\u0647\u0648"),
        ("7mar", "حمار"),
        ("9'9", "\u0636\u0635"),
        ("حمار", "حمار"),
    ],
)
def test_arabizi_normalize_follows_the_tables(text, expected):
    assert arabizi.normalize(text) == expected


@pytest.mark.parametrize("text", ["7mar", "ya 3'abi!", "Kalb w 5ara", "idiot", "9'ar2 9", "mix عربي and 8alb"])
def test_arabizi_normalize_agrees_with_the_engine(text):
    # The engine matches keywords against its own transliteration, so the
    # mirrored transliteration of a text must be found in that text.
    engine = tavrin.TavrinEngine()
    engine.add_keyword(arabizi.normalize(text))
    assert engine.analyze_text(text).text.matched_pattern == arabizi.normalize(text)


@pytest.mark.parametrize(("keyword", "ok"), [("pvc", True), ("حمار", True), ("x-1", True), ("idiot", False), ("PVC", True), ("A", False), ("a7", False), ("0 1", True)])
def test_arabizi_can_match(keyword, ok):
    assert arabizi.can_match(keyword) is ok
    engine = tavrin.TavrinEngine()
    engine.add_keyword(keyword)
    # A keyword that can match is found in a text made of itself.
    assert (not engine.analyze_text(keyword).is_safe) is ok

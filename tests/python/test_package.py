"""The pure-Python `tavrin` package: re-exports, version, file helpers."""

from __future__ import annotations

import importlib.metadata
import pickle
import struct
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import _tavrin
import tavrin
from _helpers_cli import (
    PCM_FULL_SCALE,
    SKIN,
    WALL,
    drum_loop,
    float_fmt,
    riff_wav,
    write_float_wav,
    write_image,
    write_pcm_wav,
)
from tavrin import arabizi

RNG = np.random.default_rng(20240611)


# ---------------------------------------------------------------- module surface


@pytest.mark.parametrize(
    "name",
    ["Preset", "STRICT", "MODERATE", "TextDetails", "VisualDetails", "AudioDetails", "ContentReport", "TavrinConfig", "TavrinEngine"],
)
def test_reexports_are_the_native_objects(name):
    assert getattr(tavrin, name) is getattr(_tavrin, name)
    assert name in tavrin.__all__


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


# ---------------------------------------------------------------- images


@pytest.mark.parametrize(("mode", "fmt", "channels"), [("RGB", "PNG", 3), ("RGBA", "PNG", 4), ("RGB", "BMP", 3), ("L", "PNG", 3)])
def test_load_image_lossless_formats(tmp_path, mode, fmt, channels):
    shape = (5, 7, len(mode)) if mode != "L" else (5, 7)
    pixels = RNG.integers(0, 256, size=shape, dtype=np.uint8)
    path = tmp_path / f"image.{fmt.lower()}"
    Image.fromarray(pixels, mode).save(path, format=fmt)
    image = tavrin.load_image(path)
    assert (image.width, image.height, image.channels) == (7, 5, channels)
    expected = np.repeat(pixels[:, :, None], 3, axis=2) if mode == "L" else pixels
    assert image.pixels == expected.tobytes()


def test_load_image_palette_with_transparency_becomes_rgba(tmp_path):
    image = Image.new("P", (2, 1))
    image.putpalette([*SKIN, *WALL] + [0] * 762)
    image.putpixel((0, 0), 0)
    image.putpixel((1, 0), 1)
    image.info["transparency"] = 1
    path = tmp_path / "pal.png"
    image.save(path, transparency=1)
    decoded = tavrin.load_image(path)
    assert decoded.channels == 4
    assert decoded.pixels == bytes([*SKIN, 255, *WALL, 0])


def test_load_image_jpeg_matches_pillow_decode(tmp_path):
    path = tmp_path / "photo.jpg"
    write_image(path, (16, 16), skin_rows=8, fmt="JPEG")
    decoded = tavrin.load_image(path)
    with Image.open(path) as reference:
        assert decoded.pixels == reference.convert("RGB").tobytes()
    assert (decoded.width, decoded.height, decoded.channels) == (16, 16, 3)


@pytest.mark.parametrize("skin_rows", [0, 2, 3, 8])
def test_moderate_image_file_measures_the_skin_share(tmp_path, skin_rows):
    path = tmp_path / "img.png"
    write_image(path, (8, 8), skin_rows=skin_rows)
    report = tavrin.moderate_image_file(tavrin.TavrinEngine(tavrin.STRICT), path)
    share = np.float32(skin_rows * 8) / np.float32(64)
    assert report.visual.skin_percentage == share
    assert report.visual.flagged is bool(share >= np.float32(0.25))


@pytest.mark.parametrize(
    ("make", "reason_part"),
    [
        (lambda p: p.write_bytes(b""), "not an image format"),
        (lambda p: p.write_bytes(b"hello, not an image"), "not an image format"),
        (lambda p: None, "no such file"),
        (lambda p: p.mkdir(), "is a directory"),
    ],
    ids=["empty", "garbage", "missing", "directory"],
)
def test_load_image_errors_name_the_file(tmp_path, make, reason_part):
    path = tmp_path / "broken.png"
    make(path)
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_image(path)
    assert caught.value.path == str(path)
    assert reason_part in caught.value.reason


@pytest.mark.parametrize("keep", [0.5, 0.9, 30 / 1000])
def test_truncated_png_is_an_error(tmp_path, keep):
    good = tmp_path / "good.png"
    pixels = RNG.integers(0, 256, size=(32, 32, 3), dtype=np.uint8)  # noise: a long data chunk
    Image.fromarray(pixels, "RGB").save(good)
    data = good.read_bytes()
    cut = tmp_path / "cut.png"
    cut.write_bytes(data[: int(len(data) * keep)])
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_image(cut)
    assert caught.value.path == str(cut)
    assert "cannot decode image" in caught.value.reason


# ---------------------------------------------------------------- audio


def _pcm_values(width: int, frames: int, channels: int) -> np.ndarray:
    if width == 1:
        values = RNG.integers(0, 256, size=(frames, channels))
        values[:2] = [[0] * channels, [255] * channels]
    else:
        top = int(PCM_FULL_SCALE[width])
        values = RNG.integers(-top, top, size=(frames, channels))
        values[:2] = [[-top] * channels, [top - 1] * channels]  # the extremes
    return values


@pytest.mark.parametrize("width", [1, 2, 3, 4])
@pytest.mark.parametrize("channels", [1, 2, 3])
def test_pcm_wav_is_scaled_and_mixed_down(tmp_path, width, channels):
    values = _pcm_values(width, 300, channels)
    path = tmp_path / "pcm.wav"
    write_pcm_wav(path, values, width, 22050)
    audio = tavrin.load_audio(path)
    offset = 128 if width == 1 else 0
    # Channel average of the scaled values, rounded once to float32.
    expected = ((values - offset) / PCM_FULL_SCALE[width]).mean(axis=1).astype(np.float32)
    samples = np.frombuffer(audio.samples, dtype=np.float32)
    assert audio.samples.typecode == "f"
    assert (audio.sample_rate, audio.channels, audio.encoding) == (22050, channels, f"PCM {8 * width}-bit")
    np.testing.assert_array_equal(samples, expected)
    assert samples.min() >= -1.0 and samples.max() <= 1.0


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("extensible", [False, True])
@pytest.mark.parametrize("channels", [1, 2])
def test_float_wav_is_read_without_the_wave_module(tmp_path, bits, extensible, channels):
    values = RNG.uniform(-1.5, 1.5, size=(257, channels))
    if bits == 32:
        values = values.astype(np.float32)
    path = tmp_path / "float.wav"
    write_float_wav(path, values, 8000, bits=bits, extensible=extensible)
    audio = tavrin.load_audio(path)
    expected = values.astype(np.float64).mean(axis=1).astype(np.float32)
    np.testing.assert_array_equal(np.frombuffer(audio.samples, dtype=np.float32), expected)
    assert (audio.sample_rate, audio.channels, audio.encoding) == (8000, channels, f"IEEE float {bits}-bit")


def test_extensible_pcm_and_odd_sized_chunks(tmp_path):
    # A 24-bit WAVE_FORMAT_EXTENSIBLE PCM file with an odd-sized chunk (and
    # its pad byte) before the fmt chunk.
    values = np.array([[-8388608, 8388607], [1, -1], [4096, 0]])
    payload = b"".join(int(v).to_bytes(3, "little", signed=True) for v in values.reshape(-1))
    fmt = float_fmt(2, 44100, bits=24, extensible=True, sub_tag=1)
    path = tmp_path / "ext.wav"
    path.write_bytes(riff_wav(fmt, payload, extra_chunks=b"LIST" + struct.pack("<I", 3) + b"abc\x00"))
    audio = tavrin.load_audio(path)
    expected = (values / 8388608.0).mean(axis=1).astype(np.float32)
    np.testing.assert_array_equal(np.frombuffer(audio.samples, dtype=np.float32), expected)


def test_partial_trailing_frame_is_dropped(tmp_path):
    fmt = float_fmt(2, 8000)
    payload = np.array([0.5, 0.25, 1.0], dtype="<f4").tobytes()  # one and a half frames
    path = tmp_path / "half.wav"
    path.write_bytes(riff_wav(fmt, payload))
    assert list(tavrin.load_audio(path).samples) == [0.375]


def _good_wav() -> bytes:
    return riff_wav(float_fmt(1, 8000), np.zeros(16, "<f4").tobytes())


@pytest.mark.parametrize(
    ("data", "reason_part"),
    [
        (b"RIFF\x10\x00\x00\x00WAVEjunk", "no fmt chunk"),
        (_good_wav()[:30], "fmt chunk cut short: 10 of 18 bytes"),
        (b"RIFF\x04\x00\x00\x00WAVX", "not a RIFF/WAVE file"),
        (riff_wav(struct.pack("<HHIIHH", 2, 1, 8000, 4000, 1, 4), b"\x00" * 8), "format tag 0x0002"),
        (riff_wav(struct.pack("<HHIIHH", 1, 0, 8000, 16000, 2, 16), b"\x00" * 8), "0 channels"),
        (riff_wav(struct.pack("<HHIIHH", 3, 1, 8000, 8000, 1, 8), b"\x00" * 8), "unsupported float sample size"),
        (riff_wav(struct.pack("<HHIIHH", 3, 2, 8000, 64000, 4, 32), b"\x00" * 8), "block size 4"),
        (_good_wav()[:38], "no data chunk"),
    ],
    ids=["no-fmt", "cut-fmt", "not-wave", "adpcm", "no-channels", "8-bit-float", "bad-block", "no-data"],
)
def test_bad_wav_headers_name_file_and_reason(tmp_path, data, reason_part):
    path = tmp_path / "bad.wav"
    path.write_bytes(data)
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_audio(path)
    assert caught.value.path == str(path)
    assert caught.value.reason.startswith("bad WAV file: ")
    assert reason_part in caught.value.reason


def test_missing_audio_file(tmp_path):
    with pytest.raises(tavrin.MediaError, match="no such file"):
        tavrin.load_audio(tmp_path / "nothing.wav")


def test_other_formats_need_soundfile(tmp_path):
    pytest.importorskip("numpy")
    try:
        import soundfile  # noqa: F401
    except ImportError:
        path = tmp_path / "clip.flac"
        path.write_bytes(b"fLaC\x00\x00\x00\x22" + bytes(34))
        with pytest.raises(tavrin.MediaError, match="soundfile") as caught:
            tavrin.load_audio(path)
        assert caught.value.path == str(path)
    else:
        pytest.skip("soundfile is installed; the fallback message is not reachable")


def test_moderate_audio_file_detects_a_drum_loop(tmp_path):
    path = tmp_path / "drums.wav"
    loop = drum_loop()
    write_pcm_wav(path, np.round(loop * 32767).astype(np.int16), 2, 16000)
    report = tavrin.moderate_audio_file(tavrin.TavrinEngine(tavrin.STRICT), path)
    # 7680-sample beats at 16 kHz: 60 / (15 frames / (16000 / 512) per second).
    assert report.audio.bpm == pytest.approx(125.0, abs=1e-3)
    assert report.violation_type == "MUSIC_DETECTED"


def test_moderate_audio_file_passes_what_the_buffer_path_sees(tmp_path):
    # The file helper must give the engine exactly the decoded samples.
    values = (np.sin(np.arange(16000) / 3.0) * 0.5).astype(np.float32)
    path = tmp_path / "tone.wav"
    write_float_wav(path, values, 16000)
    engine = tavrin.TavrinEngine()
    from_file = tavrin.moderate_audio_file(engine, path)
    direct = engine.analyze_audio_buffer(values, 16000)
    assert (from_file.audio.bpm, from_file.risk_score, from_file.violation_type) == (
        direct.audio.bpm,
        direct.risk_score,
        direct.violation_type,
    )

"""Property tests of the media readers: whatever bytes a file holds and
whatever its name says, a reader returns a sane decoded result or raises
MediaError, promptly and within memory proportional to the input.

Valid seed files of every supported format are mutated: cut at the
boundaries of their chunks and segments (and anywhere else), bytes
overwritten, length fields set to 0, 1, huge or past-the-end values, junk
appended, another format's bytes spliced in front, and files saved under
another format's extension.

The normal run is bounded (well under a minute). For a long run:

    TAVRIN_PROPERTY_PROFILE=long .venv/bin/python -m pytest tests/python/test_media_properties.py
"""

from __future__ import annotations

import functools
import io
import os
import re
import struct
import threading
import time
import tracemalloc
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
import soundfile
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from PIL import Image, features

import tavrin

settings.register_profile(
    "media-default",
    max_examples=300,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "media-long",
    max_examples=4000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
# An exception raised inside a C callback can only be printed: that is a
# Python error shown to the user, so it fails the test.
pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

PROFILE = settings.get_profile("media-long" if os.environ.get("TAVRIN_PROPERTY_PROFILE") == "long" else "media-default")

# A reader must finish within this (generous: the machine may be loaded).
DEADLINE_SECONDS = 20.0
# No codec turns one byte into more frames than this (FLAC's constant
# subframes, about 6,500 frames from a 10-byte frame, come closest), and no
# uncompressed format into more than one: a larger result means a reader
# believed a header rather than the data.
MAX_FRAMES_PER_BYTE = 8192
# Allowance for memory that numpy allocates beyond the result: one block of
# samples and the mixdown's scratch arrays.
MEMORY_SLACK = 16 << 20


# ---------------------------------------------------------------- seeds


def _image_bytes(fmt: str, mode: str = "RGB", **options: Any) -> bytes:
    rng = np.random.default_rng(len(fmt) + len(mode))
    pixels = rng.integers(0, 256, size=(16, 24, 3), dtype=np.uint8)
    pixels[4:10, 5:15] = (200, 120, 90)
    image = Image.fromarray(pixels).convert(mode)
    out = io.BytesIO()
    image.save(out, format=fmt, **options)
    return out.getvalue()


def _audio_bytes(container: str, subtype: str, rate: int = 16000, channels: int = 2) -> bytes:
    t = np.arange(1500) / rate
    values = np.stack([0.5 * np.sin(2 * np.pi * (300 + 200 * c) * t) for c in range(channels)], axis=1)
    out = io.BytesIO()
    soundfile.write(out, values, rate, format=container, subtype=subtype)
    return out.getvalue()


@functools.cache
def seeds() -> dict[str, bytes]:
    """Valid files of every format the readers take, small enough to mutate."""
    files = {
        "png": _image_bytes("PNG"),
        "png-palette": _image_bytes("PNG", "P", transparency=3),
        "png-rgba": _image_bytes("PNG", "RGBA"),
        "jpeg": _image_bytes("JPEG", quality=80),
        "jpeg-progressive": _image_bytes("JPEG", progressive=True),
        "gif": _image_bytes("GIF"),
        "bmp": _image_bytes("BMP"),
        "tiff": _image_bytes("TIFF"),
        "tiff-lzw": _image_bytes("TIFF", compression="tiff_lzw"),
    }
    if features.check("webp"):
        files["webp"] = _image_bytes("WEBP", quality=60)
        files["webp-lossless"] = _image_bytes("WEBP", lossless=True)
    for container, subtype in [("WAV", "PCM_U8"), ("WAV", "PCM_16"), ("WAV", "PCM_24"), ("WAV", "PCM_32"),
                               ("WAV", "FLOAT"), ("WAV", "DOUBLE"), ("WAVEX", "PCM_16"), ("WAVEX", "FLOAT"),
                               ("FLAC", "PCM_16"), ("OGG", "VORBIS"), ("AIFF", "PCM_16"), ("AIFF", "FLOAT")]:
        files[f"{container}-{subtype}".lower()] = _audio_bytes(container, subtype)
    files["wav-mono"] = _audio_bytes("WAV", "PCM_16", channels=1)
    files["flac-3ch"] = _audio_bytes("FLAC", "PCM_24", channels=3)
    if "OPUS" in soundfile.available_subtypes("OGG"):
        files["ogg-opus"] = _audio_bytes("OGG", "OPUS", rate=48000)
    if "MP3" in soundfile.available_formats():
        files["mp3"] = _audio_bytes("MP3", "MPEG_LAYER_III")
    return files


SEED_NAMES = sorted(seeds())


# ---------------------------------------------------------------- structure


def length_fields(data: bytes) -> list[tuple[int, int, str]]:
    """(offset, width, byte order) of the length fields of a file's chunks,
    segments or blocks, for the formats whose layout is simple to walk."""
    fields: list[tuple[int, int, str]] = []
    if data[:4] in (b"RIFF", b"FORM"):
        order = "little" if data[:4] == b"RIFF" else "big"
        fields.append((4, 4, order))
        pos = 12
        while pos + 8 <= len(data) and len(fields) < 64:
            fields.append((pos + 4, 4, order))
            size = int.from_bytes(data[pos + 4 : pos + 8], order)
            pos += 8 + size + (size & 1)
    elif data.startswith(b"\x89PNG"):
        pos = 8
        while pos + 8 <= len(data) and len(fields) < 64:
            fields.append((pos, 4, "big"))
            pos += 12 + int.from_bytes(data[pos : pos + 4], "big")
    elif data.startswith(b"\xff\xd8"):
        pos = 2
        while pos + 4 <= len(data) and data[pos] == 0xFF and len(fields) < 64:
            marker = data[pos + 1]
            if marker in (0xD8, 0x01) or 0xD0 <= marker <= 0xD7:
                pos += 2
                continue
            fields.append((pos + 2, 2, "big"))
            if marker == 0xDA:  # start of scan: entropy-coded data follows
                break
            pos += 2 + int.from_bytes(data[pos + 2 : pos + 4], "big")
    elif data.startswith(b"fLaC"):
        pos = 4
        while pos + 4 <= len(data) and len(fields) < 64:
            fields.append((pos + 1, 3, "big"))
            last = data[pos] & 0x80
            pos += 4 + int.from_bytes(data[pos + 1 : pos + 4], "big")
            if last:
                break
    elif data.startswith(b"OggS"):
        pos = 0
        while pos + 27 <= len(data) and data[pos : pos + 4] == b"OggS" and len(fields) < 64:
            segments = data[pos + 26]
            fields.append((pos + 26, 1, "big"))
            fields.extend((pos + 27 + i, 1, "big") for i in range(min(segments, 4)))
            pos += 27 + segments + sum(data[pos + 27 : pos + 27 + segments])
    return [(offset, width, order) for offset, width, order in fields if offset + width <= len(data)]


def boundaries(data: bytes) -> list[int]:
    """Offsets worth cutting at: every length field and what it delimits."""
    cuts = {0, 1, len(data) // 2, len(data) - 1, len(data)}
    for offset, width, order in length_fields(data):
        value = int.from_bytes(data[offset : offset + width], order)
        cuts.update({offset, offset + width, min(len(data), offset + width + value)})
    return sorted(cut for cut in cuts if 0 <= cut <= len(data))


# ---------------------------------------------------------------- mutations


@st.composite
def mutated(draw: st.DrawFn) -> tuple[str, bytes]:
    """A seed file with one to three mutations applied."""
    name = draw(st.sampled_from(SEED_NAMES))
    data = bytearray(seeds()[name])
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.sampled_from(["cut", "cut-anywhere", "overwrite", "length", "append", "splice"]))
        if kind == "cut":
            data = data[: draw(st.sampled_from(boundaries(bytes(data))))]
        elif kind == "cut-anywhere":
            data = data[: draw(st.integers(0, len(data)))]
        elif kind == "overwrite" and data:
            near_header = draw(st.booleans())
            for _ in range(draw(st.integers(1, 8))):
                limit = min(len(data), 96) if near_header else len(data)
                data[draw(st.integers(0, limit - 1))] = draw(st.integers(0, 255))
        elif kind == "length":
            fields = length_fields(bytes(data))
            if fields:
                offset, width, order = draw(st.sampled_from(fields))
                top = (1 << (8 * width)) - 1
                value = draw(st.sampled_from([0, 1, top, top >> 1, min(top, 2 * len(data)), min(top, len(data) + 1)]))
                data[offset : offset + width] = value.to_bytes(width, order)
        elif kind == "append":
            data += draw(st.binary(min_size=1, max_size=300))
        elif kind == "splice":
            other = seeds()[draw(st.sampled_from(SEED_NAMES))]
            data = bytearray(other[: draw(st.integers(0, len(other)))]) + data[draw(st.integers(0, len(data))) :]
    return name, bytes(data)


# ---------------------------------------------------------------- oracle

_EXCEPTION_TEXT = re.compile(r"Traceback|\w+Error\b|object at 0x|<[\w.]+[ >]")


def run_bounded(call: Callable[[], Any]) -> tuple[Any, BaseException | None, int]:
    """Run `call` on a worker thread under DEADLINE_SECONDS, tracing
    memory; returns (result, exception, peak of traced memory)."""
    outcome: dict[str, Any] = {}

    def body() -> None:
        try:
            outcome["result"] = call()
        except BaseException as error:  # handed to the test thread
            outcome["error"] = error

    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        worker = threading.Thread(target=body, daemon=True)
        started = time.monotonic()
        worker.start()
        worker.join(DEADLINE_SECONDS)
        assert not worker.is_alive(), f"reader still running after {time.monotonic() - started:.0f} s"
        peak = tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()
    return outcome.get("result"), outcome.get("error"), peak


def check_failure(error: BaseException | None, name: str) -> None:
    assert isinstance(error, tavrin.MediaError), f"{type(error).__name__} escaped: {error!r}"
    assert error.path == name
    assert error.reason and error.reason == error.reason.strip()
    assert not _EXCEPTION_TEXT.search(error.reason), error.reason


def check_image(image: Any, size: int) -> None:
    assert isinstance(image, tavrin.DecodedImage)
    pixels = image.pixels
    assert isinstance(pixels, np.ndarray) and pixels.dtype == np.uint8 and pixels.flags.c_contiguous
    assert pixels.shape == (image.height, image.width, image.channels)
    assert image.mode in ("RGB", "RGBA") and image.channels in (3, 4) and image.channels >= len(image.mode)
    # Pixels per input byte have no sound bound across formats (a blank fax
    # page in TIFF, an RLE bitmap or an arithmetic-coded JPEG can exceed any
    # ratio), so the bound is Pillow's decompression-bomb limit.
    limit = Image.MAX_IMAGE_PIXELS
    assert limit is None or image.width * image.height <= limit
    if pixels.size:
        assert 0 <= int(pixels.reshape(-1)[-1]) <= 255  # the last byte is readable


def check_audio(audio: Any, size: int, peak: int) -> None:
    assert isinstance(audio, tavrin.DecodedAudio)
    samples = audio.samples
    assert isinstance(samples, np.ndarray) and samples.dtype == np.float32
    assert samples.ndim == 1 and samples.flags.c_contiguous
    assert audio.sample_rate >= 1 and audio.channels >= 1 and audio.encoding
    assert len(samples) <= MAX_FRAMES_PER_BYTE * size
    assert peak <= 4 * MAX_FRAMES_PER_BYTE * size + MEMORY_SLACK
    assert audio.duration >= 0.0


def check_outcome(reader: str, result: Any, error: BaseException | None, peak: int, name: str, size: int) -> None:
    if error is not None:
        check_failure(error, name)
    elif reader == "image":
        check_image(result, size)
    elif reader == "audio":
        check_audio(result, size, peak)
    else:
        assert isinstance(result, tavrin.ContentReport) and 0.0 <= result.risk_score <= 1.0


# ---------------------------------------------------------------- properties


@PROFILE
@given(mutated())
def test_decode_image_from_memory(case: tuple[str, bytes]) -> None:
    _, data = case
    result, error, peak = run_bounded(lambda: tavrin.decode_image(data, "upload"))
    check_outcome("image", result, error, peak, "upload", len(data))


@PROFILE
@given(mutated())
def test_decode_audio_from_memory(case: tuple[str, bytes]) -> None:
    _, data = case
    result, error, peak = run_bounded(lambda: tavrin.decode_audio(data, "upload"))
    check_outcome("audio", result, error, peak, "upload", len(data))


SUFFIXES = [".png", ".jpg", ".gif", ".bmp", ".tif", ".webp", ".wav", ".flac", ".ogg", ".aiff", ".mp3", ".txt", ""]
ENGINE = tavrin.TavrinEngine()
READERS: dict[str, tuple[str, Callable[[str], Any]]] = {
    "load_image": ("image", tavrin.load_image),
    "load_audio": ("audio", tavrin.load_audio),
    "moderate_image_file": ("report", lambda path: tavrin.moderate_image_file(ENGINE, path)),
    "moderate_audio_file": ("report", lambda path: tavrin.moderate_audio_file(ENGINE, path)),
}


@pytest.fixture(scope="module")
def scratch(tmp_path_factory: pytest.TempPathFactory) -> str:
    return str(tmp_path_factory.mktemp("media-properties"))


@PROFILE
@given(case=mutated(), suffix=st.sampled_from(SUFFIXES), reader=st.sampled_from(sorted(READERS)))
def test_files_under_any_extension(scratch: str, case: tuple[str, bytes], suffix: str, reader: str) -> None:
    _, data = case
    path = os.path.join(scratch, f"file{suffix}")
    with open(path, "wb") as out:
        out.write(data)
    kind, read = READERS[reader]
    result, error, peak = run_bounded(lambda: read(path))
    check_outcome(kind, result, error, peak, path, len(data))


@PROFILE
@given(name=st.sampled_from(SEED_NAMES), cut=st.data())
def test_every_cut_at_a_boundary(name: str, cut: st.DataObject) -> None:
    # Truncation exactly at the structure's boundaries, for both readers.
    data = seeds()[name]
    at = cut.draw(st.sampled_from(boundaries(data)))
    assume(at < len(data))
    for reader, decode in (("image", tavrin.decode_image), ("audio", tavrin.decode_audio)):
        result, error, peak = run_bounded(lambda: decode(data[:at], "cut"))
        check_outcome(reader, result, error, peak, "cut", at)


@pytest.mark.parametrize("name", SEED_NAMES)
def test_every_seed_decodes(name: str) -> None:
    # The unmutated seeds are valid: each reader takes its own medium.
    data = seeds()[name]
    is_image = data.startswith((b"\x89PNG", b"\xff\xd8", b"GIF8", b"BM", b"II*", b"MM\x00*")) or data[8:12] == b"WEBP"
    if is_image:
        check_image(tavrin.decode_image(data, name), len(data))
    else:
        check_audio(tavrin.decode_audio(data, name), len(data), 0)


def test_length_fields_are_found_in_every_structured_seed() -> None:
    # The mutations above rely on the structure walk; make sure it sees the
    # chunks of each container rather than silently finding nothing.
    walkable = [name for name in SEED_NAMES if not name.startswith(("gif", "bmp", "tiff", "mp3"))]
    assert walkable
    for name in walkable:
        data = seeds()[name]
        fields = length_fields(data)
        assert len(fields) >= 2, name
        assert len(boundaries(data)) > 5, name
    riff = seeds()["wav-pcm_16"]
    assert (4, 4, "little") in length_fields(riff)
    assert struct.unpack_from("<I", riff, 4)[0] == len(riff) - 8

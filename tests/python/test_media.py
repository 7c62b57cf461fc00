"""The media readers: exact decoded values, buffers handed over without
copies, bounded memory, and a MediaError with a readable reason for every
file that cannot be decoded."""

from __future__ import annotations

import gc
import io
import os
import struct
import threading
import time
import tracemalloc
import zlib
from pathlib import Path

import numpy as np
import pytest
import soundfile
from PIL import Image, features

import tavrin
from _helpers_cli import (
    SKIN,
    WALL,
    drum_loop,
    float_fmt,
    riff_wav,
    write_float_wav,
    write_image,
    write_pcm_wav,
)
from tavrin import media

# ---------------------------------------------------------------- oracles


def int_mix(values: np.ndarray, bits: int) -> np.ndarray:
    """The documented value of integer samples: the exact channel sum over
    2**(bits - 1) times the channel count, in double precision, rounded once
    to float32. ``values`` are signed (8-bit data already centred)."""
    total = values.astype(np.int64).sum(axis=1).astype(np.float64)
    return (total / (2.0 ** (bits - 1) * values.shape[1])).astype(np.float32)


def float_mix(values: np.ndarray) -> np.ndarray:
    """Float samples averaged in double precision, rounded to float32."""
    return (values.astype(np.float64).sum(axis=1) / values.shape[1]).astype(np.float32)


def signed_ints(rng: np.random.Generator, bits: int, frames: int, channels: int) -> np.ndarray:
    top = 2 ** (bits - 1)
    values = rng.integers(-top, top, size=(frames, channels))
    values[:2] = [[-top] * channels, [top - 1] * channels]  # both extremes
    return values


def f32_values(rng: np.random.Generator, frames: int, channels: int) -> np.ndarray:
    # Float32 values of similar size: any channel sum of them is exact in
    # double precision, so the oracle's summation order does not matter.
    return rng.uniform(-1.5, 1.5, size=(frames, channels)).astype(np.float32)


def aifc_sowt(values: np.ndarray, rate: int) -> bytes:
    """An AIFF-C file with little-endian 16-bit PCM ('sowt'), built by hand."""
    frames, channels = values.shape
    exponent = rate.bit_length() - 1
    extended = struct.pack(">HQ", 16383 + exponent, rate << (63 - exponent))
    comm = struct.pack(">hIh", channels, frames, 16) + extended + b"sowt" + b"\x00\x00"
    ssnd = struct.pack(">II", 0, 0) + values.astype("<i2").tobytes()

    def chunk(tag: bytes, body: bytes) -> bytes:
        return tag + struct.pack(">I", len(body)) + body + (b"\x00" if len(body) % 2 else b"")

    body = b"AIFC" + chunk(b"FVER", struct.pack(">I", 0xA2805140)) + chunk(b"COMM", comm) + chunk(b"SSND", ssnd)
    return b"FORM" + struct.pack(">I", len(body)) + body


# ---------------------------------------------------------------- exact values

# Frames chosen so that every channel count crosses a block boundary of the
# reader (2**17 samples per block, all channels together).
FRAMES = 70_002  # even: libsndfile pads an odd-sized 8-bit AIFF body with an extra frame

# (container, subtype, bits of the integer values or None for floats, encoding)
SOUNDFILE_ENCODINGS = [
    ("WAV", "PCM_U8", 8, "PCM 8-bit"),
    ("WAV", "PCM_16", 16, "PCM 16-bit"),
    ("WAV", "PCM_24", 24, "PCM 24-bit"),
    ("WAV", "PCM_32", 32, "PCM 32-bit"),
    ("WAV", "FLOAT", None, "IEEE float 32-bit"),
    ("WAV", "DOUBLE", None, "IEEE float 64-bit"),
    ("WAVEX", "PCM_16", 16, "PCM 16-bit"),
    ("WAVEX", "PCM_24", 24, "PCM 24-bit"),
    ("WAVEX", "FLOAT", None, "IEEE float 32-bit"),
    ("FLAC", "PCM_S8", 8, "FLAC 8-bit"),
    ("FLAC", "PCM_16", 16, "FLAC 16-bit"),
    ("FLAC", "PCM_24", 24, "FLAC 24-bit"),
    ("AIFF", "PCM_S8", 8, "PCM 8-bit"),
    ("AIFF", "PCM_16", 16, "PCM 16-bit"),
    ("AIFF", "PCM_24", 24, "PCM 24-bit"),
    ("AIFF", "PCM_32", 32, "PCM 32-bit"),
    ("AIFF", "FLOAT", None, "IEEE float 32-bit"),
    ("AIFF", "DOUBLE", None, "IEEE float 64-bit"),
]


def _stored(values: np.ndarray, bits: int | None) -> np.ndarray:
    """What to hand soundfile.write so that the file holds `values` exactly."""
    if bits is None:
        return values
    if bits <= 16:
        return (values << (16 - bits)).astype(np.int16)
    return (values << (32 - bits)).astype(np.int32)


@pytest.mark.parametrize("channels", [1, 2, 3, 4, 6])
@pytest.mark.parametrize(("container", "subtype", "bits", "encoding"), SOUNDFILE_ENCODINGS,
                         ids=[f"{c}-{s}" for c, s, _, _ in SOUNDFILE_ENCODINGS])
def test_decoded_values_are_exact(tmp_path, rng, container, subtype, bits, encoding, channels):
    if bits is not None:
        values = signed_ints(rng, bits, FRAMES, channels)
        expected = int_mix(values, bits)
    elif subtype == "DOUBLE" and channels <= 2:
        values = rng.uniform(-1.5, 1.5, size=(FRAMES, channels))  # any doubles: one addition rounds alike
        expected = float_mix(values)
    else:
        values = f32_values(rng, FRAMES, channels)
        expected = float_mix(values)
    path = tmp_path / f"clip.{'aiff' if container == 'AIFF' else container.lower()}"
    soundfile.write(path, _stored(values, bits), 22050, format=container, subtype=subtype)
    audio = tavrin.load_audio(path)
    assert (audio.sample_rate, audio.channels, audio.encoding) == (22050, channels, encoding)
    np.testing.assert_array_equal(audio.samples, expected, strict=True)
    # The same bytes from memory decode to the same samples.
    np.testing.assert_array_equal(tavrin.decode_audio(path.read_bytes(), "clip").samples, expected, strict=True)


@pytest.mark.parametrize("width", [1, 2, 3, 4])
@pytest.mark.parametrize("channels", [1, 2, 3])
def test_standard_library_pcm_wav(tmp_path, rng, width, channels):
    # Written by the standard library's wave module, not by libsndfile.
    values = signed_ints(rng, 8 * width, 3000, channels)
    path = tmp_path / "pcm.wav"
    write_pcm_wav(path, values + 128 if width == 1 else values, width, 22050)
    audio = tavrin.load_audio(path)
    assert (audio.sample_rate, audio.channels, audio.encoding) == (22050, channels, f"PCM {8 * width}-bit")
    np.testing.assert_array_equal(audio.samples, int_mix(values, 8 * width), strict=True)
    assert audio.samples.min() >= -1.0 and audio.samples.max() <= 1.0


@pytest.mark.parametrize("bits", [32, 64])
@pytest.mark.parametrize("extensible", [False, True])
@pytest.mark.parametrize("channels", [1, 2, 3])
def test_hand_built_float_wav(tmp_path, rng, bits, extensible, channels):
    values = f32_values(rng, 257, channels)
    path = tmp_path / "float.wav"
    write_float_wav(path, values, 8000, bits=bits, extensible=extensible)
    audio = tavrin.load_audio(path)
    np.testing.assert_array_equal(audio.samples, float_mix(values), strict=True)
    assert (audio.sample_rate, audio.channels, audio.encoding) == (8000, channels, f"IEEE float {bits}-bit")


def test_hand_built_extensible_pcm_with_an_odd_sized_chunk():
    # 24-bit WAVE_FORMAT_EXTENSIBLE PCM with an odd-sized chunk (and its pad
    # byte) before the fmt chunk.
    values = np.array([[-8388608, 8388607], [1, -1], [4096, 0]])
    payload = b"".join(int(v).to_bytes(3, "little", signed=True) for v in values.reshape(-1))
    fmt = float_fmt(2, 44100, bits=24, extensible=True, sub_tag=1)
    data = riff_wav(fmt, payload, extra_chunks=b"LIST" + struct.pack("<I", 3) + b"abc\x00")
    audio = tavrin.decode_audio(data)
    np.testing.assert_array_equal(audio.samples, int_mix(values, 24), strict=True)
    assert audio.encoding == "PCM 24-bit"


@pytest.mark.parametrize("channels", [1, 2])
def test_hand_built_little_endian_aifc(rng, channels):
    values = signed_ints(rng, 16, 1001, channels)
    audio = tavrin.decode_audio(aifc_sowt(values, 11025), "clip.aifc")
    assert (audio.sample_rate, audio.channels, audio.encoding) == (11025, channels, "PCM 16-bit")
    np.testing.assert_array_equal(audio.samples, int_mix(values, 16), strict=True)


@pytest.mark.parametrize(
    ("container", "subtype", "rate", "encoding"),
    [("OGG", "VORBIS", 22050, "Vorbis"), ("OGG", "OPUS", 48000, "Opus"), ("MP3", "MPEG_LAYER_III", 22050, "MP3")],
)
@pytest.mark.parametrize("channels", [1, 2])
def test_lossy_streams_are_the_decoders_samples_mixed_down(tmp_path, rng, container, subtype, rate, encoding, channels):
    t = np.arange(150_000) / rate  # several blocks of the reader
    values = np.stack([0.4 * np.sin(2 * np.pi * (220 + 110 * c) * t) for c in range(channels)], axis=1)
    path = tmp_path / f"clip.{'mp3' if container == 'MP3' else 'ogg'}"
    soundfile.write(path, values + 0.05 * rng.standard_normal(values.shape), rate, format=container, subtype=subtype)
    decoded, _ = soundfile.read(path, dtype="float64", always_2d=True)  # the decoder's own output
    audio = tavrin.load_audio(path)
    assert (audio.sample_rate, audio.channels, audio.encoding) == (rate, channels, encoding)
    np.testing.assert_array_equal(audio.samples, float_mix(decoded), strict=True)


def test_more_than_two_float_channels_sum_like_python():
    # Channel magnitudes far apart: the sum is compensated exactly as
    # Python's sum() of floats is, so order and cancellation do not lose
    # the small channel.
    rows = np.array([
        [1e300, 1.0, -1e300],
        [1.0, 1e100, 1.0, -1e100],
        [0.1, 0.2, 0.3],
        [1e16, 1.0, -1e16, 3.0, 1e-30],
        [-0.0, -0.0, -0.0],
        [np.inf, 1.0, -np.inf],
        [1e308, 1e308, -1e308],
    ], dtype=object)
    for row in rows:
        values = np.array([row], dtype=np.float64)
        expected = np.float32(sum(row) / len(row))
        data = riff_wav(float_fmt(len(row), 8000, bits=64), values.astype("<f8").tobytes())
        got = tavrin.decode_audio(data).samples
        np.testing.assert_array_equal(got, np.array([expected], np.float32), strict=True)


def test_partial_trailing_frame_is_dropped():
    payload = np.array([0.5, 0.25, 1.0], dtype="<f4").tobytes()  # one and a half frames
    audio = tavrin.decode_audio(riff_wav(float_fmt(2, 8000), payload))
    np.testing.assert_array_equal(audio.samples, np.array([0.375], np.float32), strict=True)


@pytest.mark.parametrize("claimed", [4000, 0xFFFFFFFF])
def test_data_chunk_longer_than_the_file_keeps_what_is_there(claimed):
    values = np.arange(-50, 50, dtype="<i2").reshape(-1, 2)
    good = riff_wav(struct.pack("<HHIIHH", 1, 2, 8000, 32000, 4, 16), values.tobytes())
    at = good.find(b"data")
    data = good[: at + 4] + struct.pack("<I", claimed) + good[at + 8 :]
    np.testing.assert_array_equal(tavrin.decode_audio(data).samples, int_mix(values, 16), strict=True)


# ---------------------------------------------------------------- images


@pytest.mark.parametrize(("mode", "fmt", "expected_mode"), [
    ("RGB", "PNG", "RGB"), ("RGBA", "PNG", "RGBA"), ("RGB", "BMP", "RGB"), ("L", "PNG", "RGB"),
    ("RGB", "TIFF", "RGB"), ("LA", "PNG", "RGBA"), ("RGB", "WEBP", "RGB"),
])
def test_lossless_images_decode_to_their_pixels(tmp_path, rng, mode, fmt, expected_mode):
    shape = (5, 7, len(mode)) if mode != "L" else (5, 7)
    pixels = rng.integers(0, 256, size=shape, dtype=np.uint8)
    if fmt == "WEBP" and not features.check("webp"):
        pytest.skip("this Pillow has no WebP support")
    path = tmp_path / f"image.{fmt.lower()}"
    Image.fromarray(pixels, mode).save(path, format=fmt, **({"lossless": True} if fmt == "WEBP" else {}))
    image = tavrin.load_image(path)
    expected = Image.fromarray(pixels, mode).convert(expected_mode)
    assert (image.width, image.height, image.mode) == (7, 5, expected_mode)
    assert image.channels >= len(expected_mode)
    np.testing.assert_array_equal(image.pixels[:, :, : len(expected_mode)], np.asarray(expected))


def test_palette_with_transparency_becomes_rgba(tmp_path):
    image = Image.new("P", (2, 1))
    image.putpalette([*SKIN, *WALL] + [0] * 762)
    image.putpixel((0, 0), 0)
    image.putpixel((1, 0), 1)
    path = tmp_path / "pal.png"
    image.save(path, transparency=1)
    decoded = tavrin.load_image(path)
    assert (decoded.mode, decoded.channels) == ("RGBA", 4)
    assert decoded.pixels.tobytes() == bytes([*SKIN, 255, *WALL, 0])


def photo_like(rng: np.random.Generator, width: int, height: int) -> np.ndarray:
    """Gradients, skin-coloured discs and noise: pixels on both sides of every
    test of the skin rule, and JPEG artefacts at the edges."""
    y, x = np.mgrid[0:height, 0:width]
    rgb = np.stack([(x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), ((x + y) * 3) % 256], axis=2)
    for _ in range(6):
        cx, cy, r = rng.integers(0, width), rng.integers(0, height), rng.integers(width // 10, width // 3)
        tone = np.array([rng.integers(150, 250), rng.integers(80, 150), rng.integers(50, 120)])
        rgb[(x - cx) ** 2 + (y - cy) ** 2 < r * r] = tone
    rgb = rgb + rng.integers(-12, 13, size=rgb.shape)
    return np.clip(rgb, 0, 255).astype(np.uint8)


@pytest.mark.parametrize(("fmt", "size"), [("JPEG", (640, 480)), ("PNG", (333, 217)), ("JPEG", (2100, 2100))])
def test_pixels_are_pillows_storage_and_judge_like_packed_rgb(tmp_path, rng, fmt, size):
    # 2100 x 2100 x 4 bytes is larger than Pillow's 16 MB block: it must still
    # come out as one array.
    path = tmp_path / f"photo.{fmt.lower()}"
    Image.fromarray(photo_like(rng, *size)).save(path, format=fmt, quality=90)
    image = tavrin.load_image(path)
    pixels = image.pixels
    assert (pixels.dtype, pixels.ndim, pixels.flags.c_contiguous, pixels.flags.writeable) == (np.uint8, 3, True, False)
    assert pixels.shape == (image.height, image.width, image.channels) == (size[1], size[0], 4)
    assert image.mode == "RGB"
    with Image.open(path) as reference:
        packed = np.ascontiguousarray(np.asarray(reference.convert("RGB")))
    np.testing.assert_array_equal(pixels[:, :, :3], packed)
    engine = tavrin.TavrinEngine()
    share = engine.analyze_image_buffer(packed, size[0], size[1], 3).visual.skin_percentage
    assert 0.05 < share < 0.95
    assert tavrin.moderate_image_file(engine, path).visual.skin_percentage == share


def test_pixels_outlive_the_decoder(tmp_path, rng):
    pixels = rng.integers(0, 256, size=(64, 48, 3), dtype=np.uint8)
    data = io.BytesIO()
    Image.fromarray(pixels).save(data, format="PNG")
    decoded = tavrin.decode_image(data.getvalue())
    gc.collect()
    clutter = [Image.new("RGB", (48, 64), (i, i, i)).tobytes() for i in range(50)]  # reuse freed memory
    np.testing.assert_array_equal(decoded.pixels[:, :, :3], pixels)
    assert len(clutter) == 50


def test_decoding_leaves_pillows_allocator_setting_alone(rng):
    core = Image.core
    before = core.get_use_block_allocator()
    data = io.BytesIO()
    Image.fromarray(rng.integers(0, 256, (8, 8, 3), dtype=np.uint8)).save(data, format="PNG")
    threads = [threading.Thread(target=tavrin.decode_image, args=(data.getvalue(),)) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert core.get_use_block_allocator() == before


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with other threads alive
def test_a_child_forked_in_the_middle_of_a_decode_can_decode():
    data = _png()
    with media._bomb_lock, media._allocator_lock:  # as if another thread were decoding
        pid = os.fork()
        if pid == 0:  # the child: decode, report through the exit status
            status = 1
            try:
                status = 0 if tavrin.decode_image(data).width == 32 else 2
            finally:
                os._exit(status)
    deadline = time.monotonic() + 20
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail("the forked child waited for a lock its parent held")
    assert os.waitstatus_to_exitcode(done[1]) == 0


@pytest.mark.parametrize("skin_rows", [0, 2, 3, 8])
def test_moderate_image_file_measures_the_skin_share(tmp_path, skin_rows):
    path = tmp_path / "img.png"
    write_image(path, (8, 8), skin_rows=skin_rows)
    report = tavrin.moderate_image_file(tavrin.TavrinEngine(tavrin.STRICT), path)
    share = np.float32(skin_rows * 8) / np.float32(64)
    assert report.visual.skin_percentage == share
    assert report.visual.flagged is bool(share >= np.float32(0.25))


# ---------------------------------------------------------------- audio buffers


def test_samples_are_one_contiguous_read_only_float32_array(tmp_path, rng):
    path = tmp_path / "clip.flac"
    soundfile.write(path, rng.uniform(-0.5, 0.5, size=(5000, 2)), 16000, subtype="PCM_16")
    samples = tavrin.load_audio(path).samples
    assert (samples.dtype, samples.ndim, samples.shape) == (np.float32, 1, (5000,))
    assert samples.flags.c_contiguous and not samples.flags.writeable
    assert memoryview(samples).format == "f"  # what analyze_audio_buffer accepts


def test_moderate_audio_file_detects_a_drum_loop(tmp_path):
    path = tmp_path / "drums.wav"
    write_pcm_wav(path, np.round(drum_loop() * 32767).astype(np.int16), 2, 16000)
    report = tavrin.moderate_audio_file(tavrin.TavrinEngine(tavrin.STRICT), path)
    # 7680-sample beats at 16 kHz: 60 / (15 frames / (16000 / 512) per second).
    assert report.audio.bpm == pytest.approx(125.0, abs=1e-3)
    assert report.violation_type == "MUSIC_DETECTED"


def test_moderate_audio_file_passes_what_the_buffer_path_sees(tmp_path):
    values = (np.sin(np.arange(16000) / 3.0) * 0.5).astype(np.float32)
    path = tmp_path / "tone.wav"
    write_float_wav(path, values, 16000)
    engine = tavrin.TavrinEngine()
    from_file = tavrin.moderate_audio_file(engine, path)
    direct = engine.analyze_audio_buffer(values, 16000)
    assert (from_file.audio.bpm, from_file.risk_score, from_file.violation_type) == (
        direct.audio.bpm, direct.risk_score, direct.violation_type)


# ---------------------------------------------------------------- memory


def peak_traced(call):
    """Run `call` and return its result and the peak of memory traced
    meanwhile (numpy's buffers are traced), above what was in use before."""
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        result = call()
        return result, tracemalloc.get_traced_memory()[1] - base
    finally:
        tracemalloc.stop()


def test_long_audio_needs_the_mono_result_plus_one_block(tmp_path):
    # 60 s of 48 kHz stereo: 11.5 MB of PCM, 11.5 MB of mono float32.
    frames = 48000 * 60
    stereo = np.zeros((frames, 2), np.int16)
    stereo[::97] = 1000
    path = tmp_path / "long.wav"
    soundfile.write(path, stereo, 48000, subtype="PCM_16")
    audio, peak = peak_traced(lambda: tavrin.load_audio(path))
    assert len(audio.samples) == frames
    assert peak < audio.samples.nbytes + 4_000_000


def flac_claiming(total_frames: int, payload: bytes) -> bytes:
    """A small FLAC file whose STREAMINFO claims `total_frames` samples."""
    good = io.BytesIO()
    soundfile.write(good, np.frombuffer(payload, np.int16).reshape(-1, 1), 8000, format="FLAC", subtype="PCM_16")
    data = bytearray(good.getvalue())
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0  # STREAMINFO comes first
    info = 8  # 4 bytes "fLaC", 4 bytes of block header
    packed = int.from_bytes(data[info + 10 : info + 18], "big")  # rate(20) channels(3) bits(5) total(36)
    packed = (packed & ~((1 << 36) - 1)) | total_frames
    data[info + 10 : info + 18] = packed.to_bytes(8, "big")
    data[info + 18 : info + 34] = bytes(16)  # no MD5 to check
    return bytes(data)


HOSTILE_VALUES = np.arange(-2000, 2000, dtype=np.int16)


@pytest.mark.parametrize(
    ("make", "frames"),
    [
        (lambda: riff_wav(struct.pack("<HHIIHH", 1, 2, 8000, 32000, 4, 16), HOSTILE_VALUES[:30].tobytes())[:40]
         + struct.pack("<I", 0xFFFFFFF0) + HOSTILE_VALUES[:30].tobytes(), 15),
        (lambda: flac_claiming((1 << 36) - 1, HOSTILE_VALUES.tobytes()), 4000),
    ],
    ids=["wav-data-claims-4GB", "flac-claims-68G-frames"],
)
def test_hostile_frame_counts_never_allocate_the_claimed_size(make, frames):
    data = make()
    assert len(data) < 20_000
    audio, peak = peak_traced(lambda: tavrin.decode_audio(data, "hostile"))
    values = HOSTILE_VALUES[: frames * (2 if frames == 15 else 1)].reshape(frames, -1)
    np.testing.assert_array_equal(audio.samples, int_mix(values, 16), strict=True)
    assert peak < 64 * len(data) + 4_000_000


def test_image_larger_than_the_bomb_limit_is_refused_before_decoding():
    # A PNG claiming 60000 x 60000 pixels, with one tiny data chunk.
    def chunk(tag: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    ihdr = struct.pack(">IIBBBBB", 60000, 60000, 8, 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(100))) + chunk(b"IEND", b"")
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.decode_image(data, "bomb.png")
    assert caught.value.reason.startswith("image too large: 3,600,000,000 pixels")
    assert "decompression bomb" in caught.value.reason


@pytest.mark.parametrize("progressive", [False, True])
def test_tiny_jpeg_claiming_a_huge_frame_is_refused_before_decoding(progressive):
    # libjpeg would fill 84.5 million missing pixels (a gigabyte for the
    # progressive decoder) from a few hundred bytes.
    data = io.BytesIO()
    Image.new("RGB", (16, 16), SKIN).save(data, format="JPEG", progressive=progressive)
    patched = bytearray(data.getvalue())
    at = patched.find(b"\xff\xc2" if progressive else b"\xff\xc0")
    patched[at + 5 : at + 9] = struct.pack(">HH", 1300, 65000)
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.decode_image(bytes(patched), "tiny.jpg")
    # The reason is the size check's, made before any pixel is decoded.
    assert caught.value.reason == (f"cannot decode image: truncated JPEG file ({len(patched):,} bytes cannot hold "
                                   "65,000 x 1,300 pixels)")


@pytest.mark.parametrize(("mode", "progressive"), [("L", False), ("L", True), ("RGB", False)])
def test_the_most_compressed_real_jpegs_still_decode(mode, progressive):
    # Flat images with optimised Huffman tables: about 2 bits per 8x8 block,
    # the densest a Huffman-coded JPEG gets; the size check must let them by.
    data = io.BytesIO()
    Image.new(mode, (4000, 3000), 128).save(data, format="JPEG", quality=1, optimize=True, progressive=progressive)
    assert 4000 * 3000 / len(data.getvalue()) > 150
    image = tavrin.decode_image(data.getvalue())
    assert (image.width, image.height, image.mode) == (4000, 3000, "RGB")
    with Image.open(io.BytesIO(data.getvalue())) as reference:
        assert tuple(image.pixels[1500, 2000, :3]) == reference.convert("RGB").getpixel((2000, 1500))


def test_image_between_the_warning_and_error_limits_is_refused(monkeypatch):
    # Pillow only warns between MAX_IMAGE_PIXELS and twice that.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    data = io.BytesIO()
    Image.new("RGB", (40, 40)).save(data, format="PNG")
    with pytest.raises(tavrin.MediaError, match="image too large: 1,600 pixels, more than the limit of 1,000"):
        tavrin.decode_image(data.getvalue())


# ---------------------------------------------------------------- failures


def _png(size: tuple[int, int] = (32, 32)) -> bytes:
    data = io.BytesIO()
    noise = np.random.default_rng(3).integers(0, 256, size=(size[1], size[0], 3), dtype=np.uint8)
    Image.fromarray(noise).save(data, format="PNG")
    return data.getvalue()


def _flac() -> bytes:
    data = io.BytesIO()
    noise = np.random.default_rng(4).integers(-20000, 20000, size=(20000, 2)).astype(np.int16)
    soundfile.write(data, noise, 16000, format="FLAC", subtype="PCM_16")
    return data.getvalue()


def _wav16(chunks_before_fmt: bytes = b"") -> bytes:
    return riff_wav(struct.pack("<HHIIHH", 1, 1, 8000, 16000, 2, 16), np.arange(20, dtype="<i2").tobytes(), chunks_before_fmt)


BROKEN_AUDIO = [
    ("empty", b"", "empty file"),
    ("text", b"hello, this is not audio at all", "not an audio format this tool reads"),
    ("png", _png(), "not audio: the file holds a PNG image"),
    ("flac-cut", _flac()[:30000], "truncated or damaged FLAC stream"),
    ("flac-header-cut", _flac()[:20], "bad FLAC file"),
    ("wav-junk-chunk", _wav16(b"JUNK" + struct.pack("<I", 0xF06D3FEF)), "bad WAV file: "),
    ("wav-no-data", _wav16()[:36], "bad WAV file: no 'data' chunk"),
    ("wav-no-channels", riff_wav(struct.pack("<HHIIHH", 1, 0, 8000, 16000, 2, 16), bytes(8)), "bad WAV file: channel count is zero"),
    ("wav-65535-channels", riff_wav(struct.pack("<HHIIHH", 1, 65535, 8000, 16000, 2, 16), bytes(8)), "bad WAV file: too many channels"),
    ("riff-not-wave", b"RIFF\x04\x00\x00\x00WAVX", "not an audio format this tool reads"),
]


@pytest.mark.parametrize(("data", "reason"), [case[1:] for case in BROKEN_AUDIO], ids=[case[0] for case in BROKEN_AUDIO])
def test_broken_audio_names_file_and_reason(tmp_path, data, reason):
    path = tmp_path / "broken.wav"
    path.write_bytes(data)
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_audio(path)
    assert caught.value.path == str(path)
    assert caught.value.reason.startswith(reason)
    assert "Error" not in caught.value.reason and "<" not in caught.value.reason  # no exception text
    with pytest.raises(tavrin.MediaError) as from_memory:
        tavrin.decode_audio(data, "upload")
    assert (from_memory.value.path, from_memory.value.reason) == ("upload", caught.value.reason)


BROKEN_IMAGES = [
    ("empty", b"", "empty file"),
    ("text", b"hello, not an image", "not an image format this tool reads"),
    ("wav", _wav16(), "not an image: the file holds WAV audio"),
    ("png-cut-in-data", _png()[:1500], "cannot decode image: truncated PNG file"),
    ("png-cut-in-header", _png()[:30], "cannot decode image: damaged or truncated PNG file"),
    ("png-bad-crc", _png()[:29] + b"\x00\x00\x00\x00" + _png()[33:], "cannot decode image: damaged or truncated PNG file"),
]


@pytest.mark.parametrize(("data", "reason"), [case[1:] for case in BROKEN_IMAGES], ids=[case[0] for case in BROKEN_IMAGES])
def test_broken_images_name_file_and_reason(tmp_path, data, reason):
    path = tmp_path / "broken.png"
    path.write_bytes(data)
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_image(path)
    assert caught.value.path == str(path)
    assert caught.value.reason.startswith(reason)
    with pytest.raises(tavrin.MediaError) as from_memory:
        tavrin.decode_image(data, "upload")
    assert (from_memory.value.path, from_memory.value.reason) == ("upload", caught.value.reason)


@pytest.mark.parametrize("keep", [0.5, 0.9, 30 / 1000])
def test_truncated_png_is_an_error(tmp_path, keep):
    data = _png()
    cut = tmp_path / "cut.png"
    cut.write_bytes(data[: int(len(data) * keep)])
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_image(cut)
    assert caught.value.path == str(cut)
    assert caught.value.reason.startswith("cannot decode image: ")


def _special_path(tmp_path: Path, label: str) -> str:
    if label == "fifo":
        os.mkfifo(tmp_path / "pipe.wav")  # nobody ever writes to it: a plain open would block
    if label == "device" and not os.path.exists("/dev/zero"):
        pytest.skip("no /dev/zero here")
    return {
        "missing": str(tmp_path / "missing.wav"),
        "directory": str(tmp_path),
        "fifo": str(tmp_path / "pipe.wav"),
        "device": "/dev/zero",
        "nul-in-name": str(tmp_path / "nul\x00.wav"),
        "unencodable-name": str(tmp_path / "\ud800.wav"),
    }[label]


SPECIAL_FILES = [
    ("missing", "no such file"),
    ("directory", "is a directory"),
    ("fifo", "not a regular file (a named pipe)"),
    ("device", "not a regular file (a character device)"),
    ("nul-in-name", "not a valid file name"),
    ("unencodable-name", "not a valid file name"),
]


@pytest.mark.parametrize("reader", [tavrin.load_image, tavrin.load_audio], ids=["image", "audio"])
@pytest.mark.parametrize(("label", "reason"), SPECIAL_FILES, ids=[label for label, _ in SPECIAL_FILES])
def test_paths_that_are_not_regular_files_are_refused_without_blocking(tmp_path, reader, label, reason):
    path = _special_path(tmp_path, label)
    outcome: list[BaseException] = []

    def attempt() -> None:
        try:
            reader(path)
        except BaseException as error:  # collected and checked below
            outcome.append(error)

    worker = threading.Thread(target=attempt, daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "the reader blocked"
    assert len(outcome) == 1 and isinstance(outcome[0], tavrin.MediaError), outcome
    assert (outcome[0].path, outcome[0].reason) == (path, reason)


def test_undecodable_bytes_in_a_file_name(tmp_path, rng):
    raw_dir = os.fsencode(tmp_path)
    name = os.fsdecode(raw_dir + b"/clip-\xff\xfe.wav")  # not UTF-8: kept as surrogate escapes
    values = signed_ints(rng, 16, 100, 1)
    wav = io.BytesIO()
    soundfile.write(wav, values.astype(np.int16), 8000, format="WAV", subtype="PCM_16")
    Path(name).write_bytes(wav.getvalue())
    np.testing.assert_array_equal(tavrin.load_audio(name).samples, int_mix(values, 16), strict=True)
    broken = os.fsdecode(raw_dir + b"/image-\xff.png")
    Path(broken).write_bytes(b"not an image")
    with pytest.raises(tavrin.MediaError) as caught:
        tavrin.load_image(broken)
    assert caught.value.path == broken and caught.value.reason == "not an image format this tool reads"


def test_eps_is_never_handed_to_ghostscript():
    eps = b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n"
    with pytest.raises(tavrin.MediaError, match="not an image format this tool reads"):
        tavrin.decode_image(eps, "drawing.eps")


# ---------------------------------------------------------------- text helpers


@pytest.mark.parametrize(("data", "text"), [(b"\xef\xbb\xbfsalam", "salam"), ("حمار".encode(), "حمار"), (b"", "")])
def test_decode_text(data, text):
    assert media.decode_text(data, "m.txt") == text


def test_decode_text_names_the_bad_byte():
    with pytest.raises(tavrin.MediaError) as caught:
        media.decode_text(b"ok\n\xff\xfebad", "m.txt")
    assert (caught.value.path, caught.value.reason) == ("m.txt", "not UTF-8 text (byte 0xff at offset 3)")


@pytest.mark.parametrize(("text", "lines"), [
    ("a\nb\n", ["a", "b"]), ("a\r\nb", ["a", "b"]), ("a\rb\n", ["a\rb"]), ("", []), ("\n\n", ["", ""]),
])
def test_split_lines_ends_lines_at_lf_only(text, lines):
    assert media.split_lines(text) == lines


@pytest.mark.parametrize(("error", "reason"), [
    (FileNotFoundError(2, "No such file or directory"), "no such file"),
    (IsADirectoryError(21, "Is a directory"), "is a directory"),
    (PermissionError(13, "Permission denied"), "permission denied"),
    (OSError(36, "File name too long"), "File name too long"),
])
def test_describe_os_error(error, reason):
    assert media.describe_os_error(error) == reason

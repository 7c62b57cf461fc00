"""Small file makers and a command runner shared by the package, model-file
and command-line tests."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
from PIL import Image

SKIN = (200, 120, 90)  # skin by the engine's colour rule
WALL = (70, 110, 160)  # not skin

PCM_FULL_SCALE = {1: 128.0, 2: 32768.0, 3: 8388608.0, 4: 2147483648.0}


def run_tavrin(*args: str, stdin: str | None = None, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    """Run `python -m tavrin ARGS...` and capture its output as UTF-8 text."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8", PYTHONUTF8="1")
    return subprocess.run(
        [sys.executable, "-m", "tavrin", *args],
        input=stdin,
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=env,
        cwd=cwd,
        timeout=120,
    )


def write_pcm_wav(path: Path, frames: np.ndarray, width: int, rate: int) -> None:
    """Integer PCM through the standard wave module. `frames` is
    (n, channels) of the stored integer values (unsigned for 8-bit)."""
    frames = np.asarray(frames)
    if frames.ndim == 1:
        frames = frames[:, None]
    if width == 1:
        raw = frames.astype(np.uint8).tobytes()
    elif width == 3:
        as32 = frames.astype("<i4").reshape(-1)
        raw = b"".join(int(v).to_bytes(3, "little", signed=True) for v in as32)
    else:
        raw = frames.astype(f"<i{width}").tobytes()
    with wave.open(str(path), "wb") as out:
        out.setnchannels(frames.shape[1])
        out.setsampwidth(width)
        out.setframerate(rate)
        out.writeframes(raw)


def riff_wav(fmt: bytes, payload: bytes, extra_chunks: bytes = b"") -> bytes:
    """A WAV file assembled chunk by chunk: RIFF header, optional chunks,
    the given fmt chunk body and the data chunk."""
    def chunk(tag: bytes, body: bytes) -> bytes:
        return tag + struct.pack("<I", len(body)) + body + (b"\x00" if len(body) % 2 else b"")

    body = b"WAVE" + extra_chunks + chunk(b"fmt ", fmt) + chunk(b"data", payload)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def float_fmt(channels: int, rate: int, bits: int = 32, extensible: bool = False, sub_tag: int = 3) -> bytes:
    """The body of a fmt chunk for IEEE float (or, extensible, any sub-format)."""
    block = channels * bits // 8
    if not extensible:
        return struct.pack("<HHIIHHH", 3, channels, rate, rate * block, block, bits, 0)
    guid = struct.pack("<H", sub_tag) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
    return struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, 0) + guid


def write_float_wav(path: Path, frames: np.ndarray, rate: int, bits: int = 32, extensible: bool = False) -> None:
    frames = np.asarray(frames)
    if frames.ndim == 1:
        frames = frames[:, None]
    payload = frames.astype("<f4" if bits == 32 else "<f8").tobytes()
    path.write_bytes(riff_wav(float_fmt(frames.shape[1], rate, bits, extensible), payload))


def drum_loop(rate: int = 16000, seconds: int = 4, period: int = 7680) -> np.ndarray:
    """Decaying 55 Hz kicks every `period` samples: with 7680 samples at
    16 kHz, one beat per 15 analysis frames of 512 samples, i.e. 125 BPM."""
    t = np.arange(rate // 10) / rate
    kick = 0.7 * np.sin(2 * np.pi * 55 * t) * np.exp(-25 * t)
    out = np.zeros(rate * seconds)
    for start in range(0, len(out) - len(kick), period):
        out[start : start + len(kick)] += kick
    return out.astype(np.float32)


def write_image(path: Path, size: tuple[int, int] = (8, 8), skin_rows: int = 0, fmt: str | None = None) -> None:
    """A WALL-coloured RGB image whose first `skin_rows` rows are SKIN."""
    width, height = size
    pixels = np.empty((height, width, 3), np.uint8)
    pixels[:] = WALL
    pixels[:skin_rows] = SKIN
    Image.fromarray(pixels, "RGB").save(path, format=fmt)

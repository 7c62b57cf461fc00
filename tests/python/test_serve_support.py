"""Running ``tavrin serve`` as a real subprocess for the service tests.

(No tests here: the server runner and the sample-file makers shared by
test_serve.py and test_serve_ops.py.)
"""

from __future__ import annotations

import io
import os
import re
import signal
import struct
import subprocess
import sys
import time
import wave
import zlib
from pathlib import Path

import httpx
import numpy as np
from PIL import Image

REPO = Path(__file__).resolve().parents[2]
DEMO_MODEL = REPO / "examples" / "demo_model.tvm"
DRUMS_WAV = REPO / "examples" / "audio" / "drums_125bpm.wav"
SERVE_COMMAND = [sys.executable, "-m", "tavrin", "serve"]  # the `tavrin serve` command
SKIN = (200, 120, 90)
WALL = (70, 110, 160)


class ServeProcess:
    """``tavrin serve --port 0 ARGS`` in its own session, logging to a file.

    ``url`` is known once the server says where it listens; every wait is
    bounded. ``close()`` (also on test failure) kills whatever is left of the
    process group.
    """

    def __init__(self, args: list[str], log_path: Path) -> None:
        self.args = args
        self.log_path = log_path
        self.proc: subprocess.Popen[bytes] | None = None
        self.url = ""

    def start(self, *, wait_ready: bool = True, timeout: float = 60.0) -> ServeProcess:
        env = dict(os.environ, PYTHONUNBUFFERED="1")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [*SERVE_COMMAND, "--port", "0", *self.args],
                stdout=log,
                stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL,
                env=env,
                start_new_session=True,
            )
        match = self.wait_log(r"listening on (http://\S+:\d+)", timeout=timeout)
        self.url = match.group(1)
        if wait_ready:
            self.wait_log(r"ready: \d+ worker", timeout=timeout)
        return self

    @property
    def pid(self) -> int:
        assert self.proc is not None
        return self.proc.pid

    def log(self) -> str:
        return self.log_path.read_text("utf-8", errors="replace")

    def wait_log(self, pattern: str, *, timeout: float = 30.0, count: int = 1) -> re.Match[str]:
        """The ``count``-th match of ``pattern`` in the log, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            matches = list(re.finditer(pattern, self.log()))
            if len(matches) >= count:
                return matches[count - 1]
            if self.proc is not None and self.proc.poll() is not None and not matches:
                raise AssertionError(f"server exited ({self.proc.returncode}) before {pattern!r}:\n{self.log()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {pattern!r} in the server log within {timeout} s:\n{self.log()}")
            time.sleep(0.05)

    def worker_pids(self) -> set[int]:
        """The supervisor's live child processes."""
        path = Path(f"/proc/{self.pid}/task/{self.pid}/children")
        try:
            return {int(pid) for pid in path.read_text().split()}
        except FileNotFoundError:
            return set()

    def wait_workers(self, predicate, *, timeout: float = 30.0) -> set[int]:
        deadline = time.monotonic() + timeout
        while True:
            pids = self.worker_pids()
            if predicate(pids):
                return pids
            if time.monotonic() > deadline:
                raise AssertionError(f"workers {pids} never matched within {timeout} s:\n{self.log()}")
            time.sleep(0.05)

    def client(self, **kwargs) -> httpx.Client:
        kwargs.setdefault("timeout", 20.0)
        return httpx.Client(base_url=self.url, **kwargs)

    def send_signal(self, sig: int) -> None:
        assert self.proc is not None
        self.proc.send_signal(sig)

    def wait_exit(self, timeout: float = 60.0) -> int:
        assert self.proc is not None
        return self.proc.wait(timeout=timeout)

    def close(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the session we started: workers left behind, if any
        except (ProcessLookupError, PermissionError):
            pass
        if self.proc.poll() is None:
            self.proc.wait(timeout=10)


# ---------------------------------------------------------------- sample files


def png_bytes(width: int, height: int, colour: tuple[int, int, int]) -> bytes:
    out = io.BytesIO()
    Image.new("RGB", (width, height), colour).save(out, format="PNG")
    return out.getvalue()


def noise_jpeg(width: int, height: int, seed: int = 1) -> bytes:
    pixels = np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="JPEG", quality=90)
    return out.getvalue()


def wav_bytes(seconds: float, rate: int = 8000) -> bytes:
    samples = (np.sin(np.arange(int(seconds * rate)) * 0.05) * 3000).astype("<i2")
    out = io.BytesIO()
    with wave.open(out, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(rate)
        writer.writeframes(samples.tobytes())
    return out.getvalue()


def png_header_claiming(width: int, height: int) -> bytes:
    """A PNG signature and IHDR declaring a huge image, then a tiny IDAT: a decompression-bomb probe."""

    def chunk(tag: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b"")


def wav_claiming(rate: int, channels: int, block_align: int, data_size: int, payload: bytes = b"\x00" * 64) -> bytes:
    """A WAV file whose header says whatever it is told (for hostile inputs)."""
    fmt = struct.pack("<HHIIHH", 1, channels, rate, (rate * block_align) & 0xFFFFFFFF, block_align, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", data_size) + payload
    return b"RIFF" + struct.pack("<I", len(body)) + body

"""Reading media and keyword files into the buffers the engine judges.

Images are decoded with Pillow into packed 8-bit RGB (or RGBA when the image
has transparency). Audio is decoded into mono 32-bit float samples: WAV files
with 8/16/24/32-bit integer PCM through the standard library's ``wave``
module, IEEE float WAV (format 3, and WAVE_FORMAT_EXTENSIBLE) by reading the
RIFF chunks directly, and other formats through the optional ``soundfile``
package. Every failure raises :class:`tavrin.MediaError` naming the file.
"""

from __future__ import annotations

import io
import os
import struct
import sys
import wave
from array import array
from dataclasses import dataclass
from typing import TYPE_CHECKING

from .errors import MediaError

if TYPE_CHECKING:
    from _tavrin import ContentReport, TavrinEngine

__all__ = [
    "DecodedAudio",
    "DecodedImage",
    "add_keyword_file",
    "load_audio",
    "load_image",
    "moderate_audio_file",
    "moderate_image_file",
    "read_keywords",
    "read_text_lines",
    "sniff_medium",
]

StrPath = str | os.PathLike[str]

# Leading bytes that identify a file's medium regardless of its name.
_IMAGE_MAGIC = (
    b"\x89PNG\r\n\x1a\n",
    b"\xff\xd8\xff",  # JPEG
    b"GIF87a",
    b"GIF89a",
    b"BM",  # Windows bitmap
    b"II*\x00",  # TIFF, little-endian
    b"MM\x00*",  # TIFF, big-endian
)
_AUDIO_MAGIC = (b"fLaC", b"OggS", b"ID3")

IMAGE_SUFFIXES = frozenset({".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff"})
AUDIO_SUFFIXES = frozenset({".wav", ".wave", ".flac", ".ogg", ".oga", ".aif", ".aiff", ".aifc", ".mp3"})
TEXT_SUFFIXES = frozenset({".txt", ".text", ".log"})

# Format tags of the WAV "fmt " chunk.
_WAVE_FORMAT_PCM = 0x0001
_WAVE_FORMAT_IEEE_FLOAT = 0x0003
_WAVE_FORMAT_EXTENSIBLE = 0xFFFE
# The sub-format GUIDs of WAVE_FORMAT_EXTENSIBLE share these 14 trailing bytes;
# their first two bytes are the plain format tag.
_KSDATAFORMAT_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


@dataclass(frozen=True)
class DecodedImage:
    """A decoded image as packed 8-bit pixels, rows top to bottom.

    ``channels`` is 3 (RGB) or 4 (RGBA); ``pixels`` holds
    ``width * height * channels`` bytes, ready for
    ``TavrinEngine.analyze_image_buffer``.
    """

    pixels: bytes
    width: int
    height: int
    channels: int


@dataclass(frozen=True)
class DecodedAudio:
    """Decoded audio mixed down to one channel of 32-bit float samples.

    ``samples`` is an ``array('f')`` ready for
    ``TavrinEngine.analyze_audio_buffer``; ``channels`` is the number of
    channels in the file before the mixdown and ``encoding`` a short
    description such as ``"PCM 16-bit"`` or ``"IEEE float 32-bit"``.
    """

    samples: array[float]
    sample_rate: int
    channels: int
    encoding: str

    @property
    def duration(self) -> float:
        """Length in seconds (0.0 for a sample rate of 0)."""
        return len(self.samples) / self.sample_rate if self.sample_rate else 0.0


def _os_reason(error: OSError) -> str:
    if isinstance(error, FileNotFoundError):
        return "no such file"
    if isinstance(error, IsADirectoryError):
        return "is a directory"
    if isinstance(error, PermissionError):
        return "permission denied"
    return error.strerror or str(error) or type(error).__name__


def _read_bytes(path: StrPath) -> bytes:
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise MediaError(path, _os_reason(error)) from error


def sniff_medium(head: bytes, name: str = "") -> str | None:
    """Guess a file's medium from its first bytes, then from its name.

    Returns ``"image"``, ``"audio"``, ``"text"`` or None. The leading bytes
    win over the extension (a PNG named ``.txt`` is an image); the extension
    decides only when the bytes are not recognised. Only ``.txt``, ``.text``
    and ``.log`` files count as text.
    """
    if head.startswith(_IMAGE_MAGIC) or (head[:4] == b"RIFF" and head[8:12] == b"WEBP"):
        return "image"
    if head.startswith(_AUDIO_MAGIC) or (head[:4] == b"RIFF" and head[8:12] == b"WAVE"):
        return "audio"
    if head[:4] == b"FORM" and head[8:12] in (b"AIFF", b"AIFC"):
        return "audio"
    suffix = os.path.splitext(name)[1].lower()
    if suffix in IMAGE_SUFFIXES:
        return "image"
    if suffix in AUDIO_SUFFIXES:
        return "audio"
    if suffix in TEXT_SUFFIXES:
        return "text"
    return None


# ---------------------------------------------------------------- images


def load_image(path: StrPath) -> DecodedImage:
    """Decode an image file (PNG, JPEG, or anything Pillow reads).

    The pixels become 8-bit RGB, or RGBA when the image carries transparency.
    Raises :class:`MediaError` when the file cannot be read or decoded,
    including a truncated file.
    """
    from PIL import Image, UnidentifiedImageError

    try:
        with Image.open(path) as opened:
            opened.load()
            has_alpha = opened.mode in ("RGBA", "LA", "PA", "RGBa", "La") or "transparency" in opened.info
            mode = "RGBA" if has_alpha else "RGB"
            image = opened if opened.mode == mode else opened.convert(mode)
            return DecodedImage(image.tobytes(), image.width, image.height, len(mode))
    except UnidentifiedImageError as error:
        # A recognised signature that Pillow still cannot open means a
        # damaged file rather than an unknown format.
        if sniff_medium(_read_bytes(path)[:16]) == "image":
            raise MediaError(path, "cannot decode image: the file is truncated or corrupt") from error
        raise MediaError(path, "not an image format that Pillow can decode") from error
    except Image.DecompressionBombError as error:
        raise MediaError(path, f"image too large: {error}") from error
    except (FileNotFoundError, IsADirectoryError, PermissionError) as error:
        raise MediaError(path, _os_reason(error)) from error
    except (OSError, SyntaxError, ValueError, EOFError, struct.error) as error:
        raise MediaError(path, f"cannot decode image: {error}") from error


def moderate_image_file(engine: TavrinEngine, path: StrPath) -> ContentReport:
    """Decode an image file and judge it with ``engine.analyze_image_buffer``."""
    image = load_image(path)
    return engine.analyze_image_buffer(image.pixels, image.width, image.height, image.channels)


# ---------------------------------------------------------------- audio


def _pcm_to_ints(raw: bytes, width: int) -> tuple[array[int], float, int]:
    """Integer samples of little-endian PCM, with the offset and scale that
    map them to [-1, 1]: value = (sample - offset) / scale."""
    if width == 1:  # 8-bit WAV is unsigned, centred on 128
        return array("B", raw), 128.0, 128
    if width == 2:
        ints = array("h", raw)
        scale = 32768.0
    elif width == 3:
        # Widen each 3-byte sample to 4 bytes with a zero low byte, so the
        # value is the 24-bit sample times 256.
        count = len(raw) // 3
        wide = bytearray(4 * count)
        wide[1::4] = raw[0::3]
        wide[2::4] = raw[1::3]
        wide[3::4] = raw[2::3]
        ints = array("i", wide)
        scale = 2147483648.0
    elif width == 4:
        ints = array("i", raw)
        scale = 2147483648.0
    else:
        raise ValueError(f"unsupported PCM sample width: {8 * width} bits")
    if sys.byteorder == "big":
        ints.byteswap()
    return ints, scale, 0


def _mix_to_mono(values: array[int] | array[float], channels: int, scale: float, offset: int) -> array[float]:
    """Average interleaved channels into float32 samples.

    Each output sample is ``(sum of the frame's channel values - channels *
    offset) / (scale * channels)``, evaluated in double precision and rounded
    once to single precision.
    """
    if channels == 1:
        if scale == 1.0 and offset == 0 and values.typecode == "f":
            return array("f", values)
        return array("f", [(value - offset) / scale for value in values])
    frames = len(values) // channels
    divisor = scale * channels
    bias = offset * channels
    lanes = [values[lane : frames * channels : channels] for lane in range(channels)]
    return array("f", [(sum(frame) - bias) / divisor for frame in zip(*lanes)])


@dataclass(frozen=True)
class _WavLayout:
    format_tag: int
    channels: int
    sample_rate: int
    block_align: int
    bits: int
    payload: bytes


def _u16(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset : offset + 2], "little")


def _u32(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset : offset + 4], "little")


def _parse_wav(data: bytes) -> _WavLayout:
    """Walk the RIFF chunks of a WAV file; raises ValueError with a reason."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file")
    fmt: bytes | None = None
    payload: bytes | None = None
    pos = 12
    while pos + 8 <= len(data):
        chunk_id = data[pos : pos + 4]
        size = _u32(data, pos + 4)
        body = data[pos + 8 : pos + 8 + size]
        if chunk_id == b"fmt ":
            if len(body) < size:
                raise ValueError(f"fmt chunk cut short: {len(body)} of {size} bytes present")
            if len(body) < 16:
                raise ValueError(f"fmt chunk is {len(body)} bytes long, needs at least 16")
            fmt = body
        elif chunk_id == b"data":
            if fmt is None:
                raise ValueError("data chunk comes before the fmt chunk")
            # A data chunk cut short (or with a streaming size such as
            # 0xFFFFFFFF) keeps the bytes that are present.
            payload = body
            break
        pos += 8 + size + (size & 1)  # chunks are padded to even sizes
    if fmt is None:
        raise ValueError("no fmt chunk")
    if payload is None:
        raise ValueError("no data chunk")
    tag = _u16(fmt, 0)
    channels = _u16(fmt, 2)
    sample_rate = _u32(fmt, 4)
    block_align = _u16(fmt, 12)
    bits = _u16(fmt, 14)
    if tag == _WAVE_FORMAT_EXTENSIBLE:
        if len(fmt) < 40:
            raise ValueError("WAVE_FORMAT_EXTENSIBLE fmt chunk is shorter than 40 bytes")
        guid = fmt[24:40]
        if guid[2:] != _KSDATAFORMAT_TAIL:
            raise ValueError("WAVE_FORMAT_EXTENSIBLE with an unknown sub-format")
        tag = _u16(guid, 0)
    if channels == 0:
        raise ValueError("fmt chunk declares 0 channels")
    if sample_rate == 0:
        raise ValueError("fmt chunk declares a sample rate of 0")
    if tag == _WAVE_FORMAT_PCM:
        if bits not in (8, 16, 24, 32):
            raise ValueError(f"unsupported PCM sample size: {bits} bits")
    elif tag == _WAVE_FORMAT_IEEE_FLOAT:
        if bits not in (32, 64):
            raise ValueError(f"unsupported float sample size: {bits} bits")
    else:
        raise ValueError(f"unsupported WAV encoding: format tag 0x{tag:04x}")
    if block_align != channels * (bits // 8):
        raise ValueError(f"block size {block_align} does not match {channels} channels of {bits} bits")
    return _WavLayout(tag, channels, sample_rate, block_align, bits, payload)


def _decode_wav_layout(layout: _WavLayout) -> DecodedAudio:
    whole = len(layout.payload) - len(layout.payload) % layout.block_align
    raw = layout.payload[:whole]
    if layout.format_tag == _WAVE_FORMAT_IEEE_FLOAT:
        floats = array("f" if layout.bits == 32 else "d", raw)
        if sys.byteorder == "big":
            floats.byteswap()
        samples = _mix_to_mono(floats, layout.channels, 1.0, 0)
        encoding = f"IEEE float {layout.bits}-bit"
    else:
        ints, scale, offset = _pcm_to_ints(raw, layout.bits // 8)
        samples = _mix_to_mono(ints, layout.channels, scale, offset)
        encoding = f"PCM {layout.bits}-bit"
    return DecodedAudio(samples, layout.sample_rate, layout.channels, encoding)


def _decode_wav(path: StrPath, data: bytes) -> DecodedAudio:
    try:
        with wave.open(io.BytesIO(data), "rb") as reader:
            channels = reader.getnchannels()
            width = reader.getsampwidth()
            rate = reader.getframerate()
            raw = reader.readframes(reader.getnframes())
    except (wave.Error, EOFError, struct.error):
        # The standard reader takes integer PCM only; float data and every
        # header it rejects go through the chunk parser, which also names
        # the problem more precisely.
        try:
            return _decode_wav_layout(_parse_wav(data))
        except ValueError as error:
            raise MediaError(path, f"bad WAV file: {error}") from None
    if channels == 0 or rate == 0 or width not in (1, 2, 3, 4):
        raise MediaError(path, f"bad WAV file: {channels} channels, {8 * width}-bit samples at {rate} Hz")
    raw = raw[: len(raw) - len(raw) % (channels * width)]
    ints, scale, offset = _pcm_to_ints(raw, width)
    return DecodedAudio(_mix_to_mono(ints, channels, scale, offset), rate, channels, f"PCM {8 * width}-bit")


def _decode_with_soundfile(path: StrPath) -> DecodedAudio:
    try:
        import numpy
        import soundfile  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        raise MediaError(
            path, "not a WAV file; other audio formats need the optional 'soundfile' package"
        ) from None
    try:
        frames, rate = soundfile.read(os.fspath(path), dtype="float32", always_2d=True)
        info = soundfile.info(os.fspath(path))
    except Exception as error:  # soundfile raises its own error types and RuntimeError
        raise MediaError(path, f"cannot decode audio: {error}") from error
    channels = int(frames.shape[1])
    mono = frames[:, 0] if channels == 1 else frames.astype(numpy.float64).mean(axis=1).astype(numpy.float32)
    samples = array("f", numpy.ascontiguousarray(mono, dtype=numpy.float32).tobytes())
    return DecodedAudio(samples, int(rate), channels, f"{info.format} {info.subtype}")


def load_audio(path: StrPath) -> DecodedAudio:
    """Decode an audio file into mono float32 samples.

    WAV files with 8-, 16-, 24- or 32-bit integer PCM or 32/64-bit IEEE float
    samples (plain or WAVE_FORMAT_EXTENSIBLE) are read without third-party
    packages; other formats (FLAC, Ogg, AIFF, ...) need ``soundfile``.
    Integer samples are divided by their full scale, 2**(bits - 1), after
    centring 8-bit data (which is unsigned) on 128; several channels are
    averaged into one, in double precision, then rounded to float32. Raises
    :class:`MediaError` when the file cannot be read or decoded.
    """
    data = _read_bytes(path)
    if data[:4] == b"RIFF" or (not data and os.fspath(path).lower().endswith((".wav", ".wave"))):
        return _decode_wav(path, data)
    return _decode_with_soundfile(path)


def moderate_audio_file(engine: TavrinEngine, path: StrPath) -> ContentReport:
    """Decode an audio file and judge it with ``engine.analyze_audio_buffer``."""
    audio = load_audio(path)
    return engine.analyze_audio_buffer(audio.samples, audio.sample_rate)


# ---------------------------------------------------------------- text


def _decode_utf8(path: StrPath, data: bytes) -> str:
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        bad = data[error.start : error.start + 1].hex()
        raise MediaError(path, f"not UTF-8 text (byte 0x{bad} at offset {error.start})") from None


def _split_lines(text: str) -> list[str]:
    # Only LF (with an optional CR before it) ends a line, so line numbers
    # agree with editors and with `wc -l`.
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def read_text_lines(path: StrPath) -> list[str]:
    """Read a UTF-8 text file as a list of lines without line endings.

    A leading byte-order mark is dropped. Raises :class:`MediaError` when the
    file cannot be read or is not valid UTF-8.
    """
    return _split_lines(_decode_utf8(path, _read_bytes(path)))


def read_keywords(path: StrPath) -> list[str]:
    """Read a keyword list: UTF-8, one keyword per line.

    Surrounding whitespace is stripped; blank lines and lines whose first
    non-blank character is ``#`` are skipped. Keywords are matched exactly
    against the transliterated text, so write them as the Arabizi normalizer
    renders them (see :func:`tavrin.arabizi.normalize`). Raises
    :class:`MediaError` when the file cannot be read or is not UTF-8.
    """
    keywords = []
    for line in read_text_lines(path):
        stripped = line.strip()
        if stripped and not stripped.startswith("#"):
            keywords.append(stripped)
    return keywords


def add_keyword_file(engine: TavrinEngine, path: StrPath) -> list[str]:
    """Add every keyword of a keyword-list file to ``engine``; returns them."""
    keywords = read_keywords(path)
    engine.add_keywords(keywords)
    return keywords

"""Checking and unpacking request inputs before they reach the engine.

Texts are checked against the limits (and for lone surrogates, which JSON
allows but the engine cannot take); base64 and ``data:`` URLs are decoded
(never a remote URL: this server fetches nothing); images and audio are
decoded by the package's media layer after a cheap look at their header,
so an oversized image or clip is refused before its pixels or samples are
decoded.
"""

from __future__ import annotations

import binascii
import io
import re
import urllib.parse
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING

from .options import Limits
from .problems import Problem

if TYPE_CHECKING:
    from ..media import DecodedAudio, DecodedImage

__all__ = [
    "LimitExceeded",
    "audio_seconds",
    "check_item_count",
    "check_texts",
    "decode_audio_within",
    "decode_base64",
    "decode_data_url",
    "decode_image_within",
    "image_size",
]

# Formats whose size is read from the header before decoding; any other
# format the media layer reads is checked after decoding.
_PROBED_IMAGE_FORMATS = ("PNG", "JPEG", "GIF", "BMP", "TIFF", "WEBP")
_WHITESPACE = re.compile(rb"[ \t\r\n]+")


class LimitExceeded(Exception):
    """An item passed one of the per-item limits (``code`` names which)."""

    def __init__(self, code: str, reason: str) -> None:
        super().__init__(reason)
        self.code = code
        self.reason = reason

    def problem(self, where: str) -> Problem:
        """This as a request-wide error about the item at ``where``."""
        return Problem(self.code, f"{where}: {self.reason}")


def check_item_count(count: int, limits: Limits) -> None:
    """``too_many_items`` when a request holds more items than allowed."""
    if count > limits.max_batch_items:
        raise Problem("too_many_items", f"the request holds {count} items; the limit is {limits.max_batch_items}")


def check_texts(texts: Sequence[str], limits: Limits, where: str = "input") -> int:
    """Check every text; return their total length in characters.

    ``text_too_long`` when a text is longer than the limit;
    ``invalid_request`` when one holds a lone surrogate (possible in JSON,
    not a Unicode character). ``where`` prefixes the item's index.
    """
    limit = limits.max_text_chars
    sizes = [len(text) for text in texts]
    for index, size in enumerate(sizes):
        if size > limit:
            raise Problem("text_too_long", f"{where}[{index}] has {size} characters; the limit is {limit}")
    joined = "".join(texts)
    if not joined.isascii():
        try:
            joined.encode("utf-8")  # one pass over everything; only lone surrogates fail
        except UnicodeEncodeError as error:
            index, start = 0, error.start
            while start >= sizes[index]:
                start -= sizes[index]
                index += 1
            raise Problem(
                "invalid_request",
                f"{where}[{index}] is not valid Unicode text: lone surrogate U+{ord(texts[index][start]):04X} at character {start}",
            ) from None
    return len(joined)


def decode_base64(text: str, where: str) -> bytes:
    """Standard base64 (padding required, line breaks allowed); ``bad_base64`` otherwise."""
    try:
        raw = text.encode("ascii")
    except UnicodeEncodeError:
        raise Problem("bad_base64", f"{where}: not valid base64 (non-ASCII characters)") from None
    raw = _WHITESPACE.sub(b"", raw)
    try:
        return binascii.a2b_base64(raw, strict_mode=True)
    except (binascii.Error, ValueError) as error:
        raise Problem("bad_base64", f"{where}: not valid base64 ({error})") from None


def decode_data_url(url: str, where: str) -> bytes:
    """The bytes of a ``data:`` URL (base64 or percent-encoded).

    Any other scheme is ``unsupported_url``: remote content is never fetched.
    """
    if url[:5].lower() != "data:":
        scheme = url.split(":", 1)[0] if ":" in url else ""
        shown = f"a {scheme}: URL" if scheme and len(scheme) < 16 and scheme.isalnum() else "that URL"
        raise Problem(
            "unsupported_url",
            f"{where}: only data: URLs are accepted, not {shown}; this server never fetches remote content",
        )
    header, comma, payload = url[5:].partition(",")
    if not comma:
        raise Problem("invalid_request", f"{where}: malformed data: URL (no comma before the data)")
    if header.lower().endswith(";base64"):
        return decode_base64(payload, where)
    return urllib.parse.unquote_to_bytes(payload)


# ---------------------------------------------------------------- media


def image_size(data: bytes) -> tuple[int, int] | None:
    """Width and height from the image's header, without decoding pixels.

    None when Pillow does not recognise the data (decoding will say why).
    Raises :class:`LimitExceeded` when Pillow itself calls the image a
    decompression bomb.
    """
    from PIL import Image

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        try:
            with Image.open(io.BytesIO(data), formats=_PROBED_IMAGE_FORMATS) as opened:
                width, height = opened.size
                return int(width), int(height)
        except Image.DecompressionBombError as error:
            raise LimitExceeded("image_too_large", f"image too large: {error}") from None
        except Exception:  # any parse failure: the decoder gives the reason
            return None


def _wav_seconds(data: bytes) -> float | None:
    pos = 12
    rate = block = 0
    while pos + 8 <= len(data):
        chunk, size = data[pos : pos + 4], int.from_bytes(data[pos + 4 : pos + 8], "little")
        if chunk == b"fmt " and size >= 16 and pos + 24 <= len(data):
            rate = int.from_bytes(data[pos + 12 : pos + 16], "little")
            block = int.from_bytes(data[pos + 20 : pos + 22], "little")
        elif chunk == b"data":
            if rate <= 0 or block <= 0:
                return None
            present = min(size, len(data) - pos - 8)
            return (present // block) / rate
        pos += 8 + size + (size & 1)
    return None


def audio_seconds(data: bytes) -> float | None:
    """The clip's length from its header (WAV directly, others via soundfile); None if unknown."""
    if data[:4] == b"RIFF" and data[8:12] == b"WAVE":
        return _wav_seconds(data)
    try:
        import soundfile  # type: ignore[import-untyped, import-not-found, unused-ignore]

        info = soundfile.info(io.BytesIO(data))
        return float(info.duration)
    except Exception:  # unknown or damaged: decoding will say why
        return None


def decode_image_within(data: bytes, name: str, limits: Limits) -> DecodedImage:
    """Decode an image if its pixel count is within the limit.

    Raises :class:`LimitExceeded` (``image_too_large``) or the media
    layer's ``MediaError`` (undecodable).
    """
    from ..media import decode_image

    limit = limits.max_image_pixels
    size = image_size(data)
    if size is not None and size[0] * size[1] > limit:
        raise LimitExceeded("image_too_large", f"the image is {size[0]}x{size[1]} = {size[0] * size[1]} pixels; the limit is {limit}")
    image = decode_image(data, name)
    if image.width * image.height > limit:
        raise LimitExceeded("image_too_large", f"the image is {image.width}x{image.height} pixels; the limit is {limit}")
    return image


def decode_audio_within(data: bytes, name: str, limits: Limits) -> DecodedAudio:
    """Decode an audio clip if its length is within the limit.

    Raises :class:`LimitExceeded` (``audio_too_long``) or the media layer's
    ``MediaError`` (undecodable).
    """
    from ..media import decode_audio

    limit = limits.max_audio_seconds
    seconds = audio_seconds(data)
    if seconds is not None and seconds > limit:
        raise LimitExceeded("audio_too_long", f"the clip lasts {seconds:.1f} s; the limit is {limit:g} s")
    audio = decode_audio(data, name)
    if audio.duration > limit:
        raise LimitExceeded("audio_too_long", f"the clip lasts {audio.duration:.1f} s; the limit is {limit:g} s")
    return audio

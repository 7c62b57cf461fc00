"""Reading media and keyword files into the buffers the engine judges.

Images are decoded by Pillow and handed over in Pillow's own pixel storage:
a C-contiguous ``uint8`` array of shape (height, width, channels), RGB or
RGBA, where an RGB image usually keeps Pillow's fourth, unused byte per
pixel (the engine reads the first three bytes of each pixel and skips the
rest). Audio is decoded by libsndfile (through ``soundfile``) block by block
and mixed down into one preallocated mono ``float32`` array.

Every failure raises :class:`tavrin.MediaError` naming the file and saying
why in words a user can act on; no other exception escapes a reader, and no
file (truncated, hostile, a FIFO or a directory) makes one hang or allocate
memory out of proportion to its size.
"""

from __future__ import annotations

import ctypes
import functools
import io
import os
import re
import stat
import struct
import threading
import warnings
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, BinaryIO, Final

from .errors import MediaError

if TYPE_CHECKING:
    import numpy
    from PIL import Image as PILImage

    from _tavrin import ContentReport, TavrinEngine

__all__ = [
    "HEAD_BYTES",
    "DecodedAudio",
    "DecodedImage",
    "add_keyword_file",
    "decode_audio",
    "decode_image",
    "decode_text",
    "describe_os_error",
    "load_audio",
    "read_file",
    "read_head",
    "load_image",
    "moderate_audio_file",
    "moderate_image_file",
    "read_keywords",
    "read_tagged_keywords",
    "add_tagged_keywords",
    "read_text_lines",
    "sniff_medium",
    "split_lines",
]

StrPath = str | os.PathLike[str]
BytesLike = bytes | bytearray | memoryview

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

_HEAD_BYTES: Final = 16  # enough leading bytes to recognise every format above


@dataclass(frozen=True)
class DecodedImage:
    """A decoded image: 8-bit pixels, rows top to bottom, no row padding.

    ``pixels`` is a C-contiguous ``uint8`` array of shape ``(height, width,
    channels)`` with ``channels >= 3``; bytes 0, 1 and 2 of a pixel are red,
    green and blue. ``mode`` says what the image holds, ``"RGB"`` or
    ``"RGBA"``: an RGB image kept in Pillow's 4-byte storage has
    ``channels == 4`` and ``mode == "RGB"``, and its fourth byte means
    nothing. The array is read-only and is handed to
    ``TavrinEngine.analyze_image_buffer(pixels, width, height, channels)``
    without a copy.
    """

    pixels: numpy.ndarray[Any, numpy.dtype[numpy.uint8]]
    width: int
    height: int
    channels: int
    mode: str


@dataclass(frozen=True)
class DecodedAudio:
    """Decoded audio mixed down to one channel of 32-bit float samples.

    ``samples`` is a contiguous, read-only ``float32`` array, handed to
    ``TavrinEngine.analyze_audio_buffer`` without a copy; ``channels`` is the
    number of channels in the file before the mixdown and ``encoding`` a short
    description such as ``"PCM 16-bit"``, ``"IEEE float 32-bit"``,
    ``"FLAC 24-bit"``, ``"Vorbis"`` or ``"MP3"``.
    """

    samples: numpy.ndarray[Any, numpy.dtype[numpy.float32]]
    sample_rate: int
    channels: int
    encoding: str

    @property
    def duration(self) -> float:
        """Length in seconds (0.0 for a sample rate of 0)."""
        return len(self.samples) / self.sample_rate if self.sample_rate else 0.0


# ---------------------------------------------------------------- files


def describe_os_error(error: OSError) -> str:
    """A short reason for a failed file operation, e.g. ``"no such file"``."""
    if isinstance(error, FileNotFoundError):
        return "no such file"
    if isinstance(error, IsADirectoryError):
        return "is a directory"
    if isinstance(error, PermissionError):
        return "permission denied"
    return error.strerror or str(error) or type(error).__name__


_FILE_KINDS = (
    (stat.S_ISFIFO, "a named pipe"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def _refuse_irregular(path: StrPath, mode: int) -> None:
    if stat.S_ISREG(mode):
        return
    if stat.S_ISDIR(mode):
        raise MediaError(path, "is a directory")
    kind = next((name for test, name in _FILE_KINDS if test(mode)), "a special file")
    raise MediaError(path, f"not a regular file ({kind})")


@contextmanager
def _open_media_file(path: StrPath) -> Iterator[tuple[int, int]]:
    """Open a regular file for reading; yields its descriptor and size.

    Anything else (a directory, a FIFO, a device, a socket) is refused with a
    MediaError before it is opened, so reading never blocks on a pipe that
    has no writer nor triggers a device's side effects; the descriptor is
    checked again after opening in case the path changed in between.
    """
    name = os.fspath(path)
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
    flags |= getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    try:
        mode = os.stat(name).st_mode
    except OSError as error:
        raise MediaError(path, describe_os_error(error)) from None
    except ValueError:  # a NUL character, or a name the file system encoding cannot hold
        raise MediaError(path, "not a valid file name") from None
    _refuse_irregular(path, mode)
    try:
        fd = os.open(name, flags)
    except OSError as error:
        raise MediaError(path, describe_os_error(error)) from None
    try:
        info = os.fstat(fd)
        _refuse_irregular(path, info.st_mode)
        yield fd, info.st_size
    finally:
        os.close(fd)


def _read_head(path: StrPath, fd: int) -> bytes:
    try:
        return os.pread(fd, _HEAD_BYTES, 0)
    except OSError as error:
        raise MediaError(path, describe_os_error(error)) from None


def _read_bytes(path: StrPath) -> bytes:
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise MediaError(path, describe_os_error(error)) from error


def _as_bytes(data: BytesLike) -> bytes:
    # bytes are shared as they are; other buffers are copied once into bytes.
    return data if isinstance(data, bytes) else memoryview(data).tobytes()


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


_AUDIO_FORMATS = frozenset({"WAV", "FLAC", "Ogg", "AIFF", "MP3"})


def _format_name(head: bytes) -> str | None:
    """The name of the image or audio format the leading bytes announce."""
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "PNG"
    if head.startswith(b"\xff\xd8\xff"):
        return "JPEG"
    if head.startswith((b"GIF87a", b"GIF89a")):
        return "GIF"
    if head.startswith(b"BM"):
        return "BMP"
    if head.startswith((b"II*\x00", b"MM\x00*")):
        return "TIFF"
    if head[:4] in (b"RIFF", b"RIFX", b"RF64") and head[8:12] == b"WAVE":
        return "WAV"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP"
    if head.startswith(b"fLaC"):
        return "FLAC"
    if head.startswith(b"OggS"):
        return "Ogg"
    if head[:4] == b"FORM" and head[8:12] in (b"AIFF", b"AIFC"):
        return "AIFF"
    if head.startswith(b"ID3") or (len(head) >= 2 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0):
        return "MP3"
    return None


# ---------------------------------------------------------------- images

# Formats Pillow can open that this package does not: EPS is rendered by an
# external Ghostscript process, which untrusted files must never reach.
_EXCLUDED_IMAGE_FORMATS = frozenset({"EPS"})

# Pillow warns about images between MAX_IMAGE_PIXELS and twice that, and
# warnings filters are process-wide: one lock keeps two decodes from
# interleaving their filter changes.
_bomb_lock = threading.Lock()

# Pillow stores an image larger than its block size (16 MB) in several
# blocks, which cannot be handed over as one array. While any decode runs,
# Pillow is asked for single-block images; the count lets decodes on several
# threads overlap and restores the setting after the last one.
_allocator_lock = threading.Lock()
_allocator_users = 0
_allocator_saved = 0


def _reset_locks_after_fork() -> None:
    # A child forked while another thread held one of these locks would
    # otherwise wait for it forever.
    global _bomb_lock, _allocator_lock, _allocator_users
    _bomb_lock = threading.Lock()
    _allocator_lock = threading.Lock()
    _allocator_users = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_locks_after_fork)


@contextmanager
def _single_block_images() -> Iterator[None]:
    global _allocator_users, _allocator_saved
    from PIL import Image

    core: Any = getattr(Image, "core", None)
    if not hasattr(core, "set_use_block_allocator"):
        yield
        return
    with _allocator_lock:
        if _allocator_users == 0:
            _allocator_saved = int(core.get_use_block_allocator())
            core.set_use_block_allocator(1)
        _allocator_users += 1
    try:
        yield
    finally:
        with _allocator_lock:
            _allocator_users -= 1
            if _allocator_users == 0:
                core.set_use_block_allocator(_allocator_saved)


def _image_formats() -> list[str]:
    from PIL import Image

    Image.init()
    return [name for name in Image.OPEN if name not in _EXCLUDED_IMAGE_FORMATS]


def _too_large_reason(error: Exception) -> str:
    from PIL import Image

    sizes = re.findall(r"\d+", str(error))
    limit = Image.MAX_IMAGE_PIXELS
    if len(sizes) >= 1 and limit:
        return (f"image too large: {int(sizes[0]):,} pixels, more than the limit of {int(limit):,} "
                "that guards against decompression bombs")
    return "image too large: more pixels than the limit that guards against decompression bombs"


def _open_image(stream: BinaryIO, name: StrPath, head: bytes) -> PILImage.Image:
    """Pillow's Image.open with size-limit warnings raised as MediaError."""
    from PIL import Image, UnidentifiedImageError

    try:
        with _bomb_lock, warnings.catch_warnings():
            warnings.simplefilter("error", Image.DecompressionBombWarning)
            opened = Image.open(stream, formats=_image_formats())
    except (Image.DecompressionBombError, Image.DecompressionBombWarning) as error:
        raise MediaError(name, _too_large_reason(error)) from None
    except UnidentifiedImageError:
        raise MediaError(name, _unidentified_image_reason(head)) from None
    # Checked again here in case another thread's warning filters were in
    # force while this image was opened.
    limit = Image.MAX_IMAGE_PIXELS
    if limit and opened.width * opened.height > limit:
        opened.close()
        raise MediaError(name, _too_large_reason(ValueError(f"{opened.width * opened.height}")))
    return opened


def _unidentified_image_reason(head: bytes) -> str:
    fmt = _format_name(head)
    if fmt is None:
        return "not an image format this tool reads"
    if fmt in _AUDIO_FORMATS:
        return f"not an image: the file holds {fmt} audio"
    return f"cannot decode image: damaged or truncated {fmt} file"


def _image_failure_reason(error: BaseException, fmt: str) -> str:
    """Turn an exception Pillow raised while decoding into a reason."""
    if isinstance(error, MemoryError):
        return "cannot decode image: not enough memory"
    message = str(error).strip()
    if isinstance(error, OSError) and message.startswith("image file is truncated"):
        return f"cannot decode image: truncated {fmt} file"
    # Pillow's own messages (OSError, SyntaxError, ValueError) are written
    # for people; other exception types come from code tripping over
    # malformed fields, and their text would mean nothing to a user.
    if isinstance(error, (OSError, SyntaxError, ValueError)) and message:
        if re.fullmatch(r"[\w ,.;:()'/=-]+", message) and len(message) <= 120:
            detail = message.rstrip(".")
            return f"cannot decode image: damaged {fmt} file ({detail[0].lower()}{detail[1:]})"
    return f"cannot decode image: damaged {fmt} file"


# Pillow's names of formats, as users know them.
_PILLOW_FORMAT_NAMES = {"WEBP": "WebP", "MPO": "JPEG"}

# Exceptions Pillow's decoders raise on malformed files.
_PILLOW_FAILURES = (
    OSError,
    SyntaxError,
    ValueError,
    TypeError,
    struct.error,
    IndexError,
    KeyError,
    EOFError,
    ZeroDivisionError,
    OverflowError,
    MemoryError,
    RecursionError,
)


# A Huffman-coded JPEG spends at least one bit on every 8x8 block of its
# full-resolution component, so n bytes hold at most 512 n pixels. libjpeg
# fills whatever a short stream lacks, so without this check a few hundred
# bytes claiming 65000 x 1300 pixels would decode (and take a gigabyte).
_JPEG_PIXELS_PER_BYTE: Final = 512
_JPEG_HUFFMAN_FRAMES = frozenset({0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7})


def _jpeg_frame_marker(stream: BinaryIO) -> int | None:
    """The start-of-frame marker (0xC0 to 0xCF) of a JPEG stream, found by
    walking its segment headers, or None; the stream position is kept."""
    start = stream.tell()
    try:
        stream.seek(2)  # after the start-of-image marker
        for _ in range(1024):
            byte = stream.read(1)
            if byte != b"\xff":
                return None
            marker = stream.read(1)
            while marker == b"\xff":  # fill bytes before a marker
                marker = stream.read(1)
            if not marker:
                return None
            code = marker[0]
            if 0xC0 <= code <= 0xCF and code not in (0xC4, 0xC8, 0xCC):
                return code
            length = stream.read(2)
            if len(length) < 2:
                return None
            stream.seek(int.from_bytes(length, "big") - 2, io.SEEK_CUR)
        return None
    finally:
        stream.seek(start)


def _check_jpeg_size(stream: BinaryIO, name: StrPath, size: int, width: int, height: int) -> None:
    if width * height <= _JPEG_PIXELS_PER_BYTE * size:
        return
    if _jpeg_frame_marker(stream) in _JPEG_HUFFMAN_FRAMES:
        raise MediaError(name, f"cannot decode image: truncated JPEG file ({size:,} bytes cannot hold "
                               f"{width:,} x {height:,} pixels)")


def _decode_image_stream(stream: BinaryIO, name: StrPath, head: bytes, size: int) -> DecodedImage:
    from PIL import Image

    if not head:
        raise MediaError(name, "empty file")
    fmt = _format_name(head) or "image"
    try:
        with _single_block_images():
            opened = _open_image(stream, name, head)
            with opened:
                fmt = _PILLOW_FORMAT_NAMES.get(opened.format or "", opened.format or fmt)
                if fmt == "JPEG":
                    _check_jpeg_size(stream, name, size, opened.width, opened.height)
                opened.load()
                has_alpha = opened.mode in ("RGBA", "LA", "PA", "RGBa", "La") or "transparency" in opened.info
                mode = "RGBA" if has_alpha else "RGB"
                image = opened if opened.mode == mode else opened.convert(mode)
                pixels = _pixel_array(image)
    except MediaError:
        raise
    except (Image.DecompressionBombError, Image.DecompressionBombWarning) as error:
        # The warning arrives as an exception while another decode's filter
        # is in force (a frame of a multi-frame file is checked again).
        raise MediaError(name, _too_large_reason(error)) from None
    except _PILLOW_FAILURES as error:
        raise MediaError(name, _image_failure_reason(error, fmt)) from None
    height, width, channels = pixels.shape
    return DecodedImage(pixels, int(width), int(height), int(channels), mode)


def decode_image(data: BytesLike, name: str = "<bytes>") -> DecodedImage:
    """Decode an image held in memory (PNG, JPEG, GIF, BMP, TIFF, WebP, ...).

    The pixels become 8-bit RGB, or RGBA when the image carries transparency
    (see :class:`DecodedImage`). ``name`` only labels errors. Raises
    :class:`MediaError` when the data is not an image this tool reads, is
    damaged or truncated, or has more pixels than Pillow's
    decompression-bomb limit (``PIL.Image.MAX_IMAGE_PIXELS``).
    """
    raw = _as_bytes(data)
    return _decode_image_stream(io.BytesIO(raw), name, raw[:_HEAD_BYTES], len(raw))


def load_image(path: StrPath) -> DecodedImage:
    """Decode an image file; see :func:`decode_image`.

    Only regular files are read: a directory, FIFO or device raises
    :class:`MediaError` without being read.
    """
    with _open_media_file(path) as (fd, size):
        head = _read_head(path, fd)
        with os.fdopen(fd, "rb", closefd=False) as handle:
            return _decode_image_stream(handle, path, head, size)


def moderate_image_file(engine: TavrinEngine, path: StrPath) -> ContentReport:
    """Decode an image file and judge it with ``engine.analyze_image_buffer``."""
    image = load_image(path)
    return engine.analyze_image_buffer(image.pixels, image.width, image.height, image.channels)


# Pillow exports RGB and RGBA images through the Arrow C data interface
# (Pillow >= 11.2) as its own storage: width*height fixed-size lists of four
# uint8 values. Reading that export needs only ctypes, and the pixels stay
# where Pillow decoded them. The structures are the interface's stable ABI.


class _ArrowSchema(ctypes.Structure):
    pass


_ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowSchema))),
    ("dictionary", ctypes.POINTER(_ArrowSchema)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class _ArrowArray(ctypes.Structure):
    pass


_ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowArray))),
    ("dictionary", ctypes.POINTER(_ArrowArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class _ExportedPixels:
    """Owner of an Arrow export, seen by numpy through the array interface.

    The array built from it keeps this object (and so the export, which
    keeps Pillow's pixel memory alive) as its base.
    """

    def __init__(self, address: int, shape: tuple[int, int, int], capsule: object, image: object) -> None:
        self.__array_interface__ = {"shape": shape, "typestr": "|u1", "data": (address, True), "version": 3}
        self._capsule = capsule
        self._image = image


def _exported_pixels(image: PILImage.Image) -> numpy.ndarray[Any, numpy.dtype[numpy.uint8]] | None:
    """Pillow's 4-byte pixel storage of an RGB(A) image as a (h, w, 4) array,
    or None when Pillow cannot export it in one piece."""
    import numpy as np

    core: Any = image.im
    try:
        schema_capsule = core.__arrow_c_schema__()
        array_capsule = core.__arrow_c_array__()
    except (AttributeError, ValueError, MemoryError):
        return None  # an older Pillow, or rows spread over several blocks
    schema = _ArrowSchema.from_address(_capsule_pointer(schema_capsule, b"arrow_schema"))
    array = _ArrowArray.from_address(_capsule_pointer(array_capsule, b"arrow_array"))
    pixels = image.width * image.height
    if schema.format != b"+w:4" or schema.n_children != 1 or schema.children[0].contents.format != b"C":
        return None
    if array.length != pixels or array.offset != 0 or array.n_children != 1:
        return None
    values = array.children[0].contents
    if values.length != 4 * pixels or values.offset != 0 or values.n_buffers != 2 or values.null_count != 0:
        return None
    address = values.buffers[1]
    if not address:
        return None
    holder = _ExportedPixels(address, (image.height, image.width, 4), array_capsule, image)
    return np.asarray(holder)


def _pixel_array(image: PILImage.Image) -> numpy.ndarray[Any, numpy.dtype[numpy.uint8]]:
    import numpy as np

    if image.width and image.height:
        exported = _exported_pixels(image)
        if exported is not None:
            return exported
    # Packed copy: Pillow's array interface repacks RGB to 3 bytes a pixel.
    packed = np.array(image, dtype=np.uint8, copy=True)
    packed = packed.reshape(image.height, image.width, len(image.mode))
    packed.flags.writeable = False
    return packed


# ---------------------------------------------------------------- audio

# Samples per block read from the decoder (all channels together).
_BLOCK_SAMPLES: Final = 1 << 17
# A compressed stream whose header claims more frames than this many per
# byte of file starts smaller and grows as it really decodes.
_COMPRESSED_FRAMES_PER_BYTE: Final = 32
# No codec libsndfile reads turns a byte into more frames than this (FLAC's
# constant subframes come closest, at about 6,500): beyond it the decoder is
# looping, and decoding stops with an error.
_MAX_FRAMES_PER_BYTE: Final = 16384

_PCM_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
# Containers that store their samples as they are (FLAC, Ogg and the like
# compress them, whatever the sample format says).
_PLAIN_CONTAINERS = frozenset({"WAV", "WAVEX", "RF64", "W64", "AIFF", "AU", "CAF", "IRCAM", "NIST", "AVR"})
# Bytes per sample of the sample formats a plain container stores.
_PLAIN_SAMPLE_BYTES = {
    "PCM_S8": 1,
    "PCM_U8": 1,
    "PCM_16": 2,
    "PCM_24": 3,
    "PCM_32": 4,
    "FLOAT": 4,
    "DOUBLE": 8,
    "ULAW": 1,
    "ALAW": 1,
}
# Decoded to integers of at most 16 bits: read as int16, full scale 2**15.
_INT16_SUBTYPES = frozenset({
    "PCM_S8", "PCM_U8", "PCM_16", "ULAW", "ALAW", "IMA_ADPCM", "MS_ADPCM", "GSM610", "G721_32", "G723_24",
    "G723_40", "DWVW_12", "DWVW_16", "VOX_ADPCM", "NMS_ADPCM_16", "NMS_ADPCM_24", "NMS_ADPCM_32", "DPCM_8",
    "DPCM_16", "ALAC_16",
})
# Decoded to wider integers: read as int32, full scale 2**31.
_INT32_SUBTYPES = frozenset({"PCM_24", "PCM_32", "DWVW_24", "ALAC_20", "ALAC_24", "ALAC_32"})
# Decoded to single-precision floats.
_FLOAT32_SUBTYPES = frozenset({"FLOAT", "VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III"})
_CODEC_NAMES = {
    "FLOAT": "IEEE float 32-bit",
    "DOUBLE": "IEEE float 64-bit",
    "VORBIS": "Vorbis",
    "OPUS": "Opus",
    "MPEG_LAYER_I": "MPEG layer I",
    "MPEG_LAYER_II": "MPEG layer II",
    "MPEG_LAYER_III": "MP3",
}


def _soundfile() -> Any:
    """soundfile, imported on first use: importing it loads libsndfile."""
    import soundfile  # type: ignore[import-untyped, import-not-found, unused-ignore]

    return soundfile


def _encoding_name(container: str, subtype: str) -> str:
    bits = _PCM_BITS.get(subtype)
    if bits is not None:
        return f"{'FLAC' if container == 'FLAC' else 'PCM'} {bits}-bit"
    if subtype in _CODEC_NAMES:
        return _CODEC_NAMES[subtype]
    if subtype.startswith("ALAC_"):
        return f"ALAC {subtype[5:]}-bit"
    soundfile = _soundfile()

    described: str = soundfile.available_subtypes().get(subtype, subtype)
    return described


def _frame_capacity(claimed: int, size: int, channels: int, container: str, subtype: str) -> tuple[int, int]:
    """Frames to allocate up front, and the most frames the file may yield.

    A header's frame count is believed only as far as the file's size can
    back it: plain samples fill exactly ``size / bytes per frame`` frames;
    compressed ones start at a generous ratio and grow when more decode.
    """
    ceiling = size * _MAX_FRAMES_PER_BYTE + (1 << 20)
    if claimed < 0 or claimed >= (1 << 62):  # libsndfile's "unknown length"
        claimed = ceiling
    sample_bytes = _PLAIN_SAMPLE_BYTES.get(subtype)
    if sample_bytes is not None and container in _PLAIN_CONTAINERS:
        limit = size // (sample_bytes * channels) + 1
        return min(claimed, limit), min(claimed, limit)
    limit = size * _COMPRESSED_FRAMES_PER_BYTE // channels + _BLOCK_SAMPLES
    return min(claimed, limit), min(claimed, ceiling)


class _Mixdown:
    """Channel average of blocks of interleaved samples into float32.

    Integer samples are summed exactly, then divided by ``full_scale *
    channels`` in double precision; float samples are summed in double
    precision (compensated, as Python's ``sum`` of floats does, when there
    are more than two channels) and divided by ``channels``. The quotient is
    rounded once to float32. ``block`` is where the decoder writes each
    block of frames.
    """

    def __init__(self, subtype: str, channels: int, block_frames: int) -> None:
        import numpy as np

        self.channels = channels
        integer = subtype in _INT16_SUBTYPES or subtype in _INT32_SUBTYPES
        if subtype in _INT16_SUBTYPES:
            self.read_dtype, full_scale = "int16", 32768.0
        elif subtype in _INT32_SUBTYPES:
            self.read_dtype, full_scale = "int32", 2147483648.0
        else:
            self.read_dtype = "float32" if subtype in _FLOAT32_SUBTYPES else "float64"
            full_scale = 1.0
        self.divisor = full_scale * channels
        self.compensated = not integer and channels > 2
        # The sum of 16-bit samples over a power-of-two number of channels
        # (up to 256) fits in 24 bits, and the divisor is a power of two:
        # float32 holds both exactly, so single precision gives the same
        # result as double precision, in fewer and narrower passes.
        self.single = self.read_dtype == "int16" and channels & (channels - 1) == 0 and channels <= 256
        self.block = np.empty((block_frames, channels), self.read_dtype)
        self.total = np.empty(block_frames, np.int32 if self.single else np.float64)
        self.carry = np.empty(block_frames if self.compensated else 0, np.float64)

    def mix(self, frames: int, out: numpy.ndarray[Any, numpy.dtype[numpy.float32]]) -> None:
        """Average the first ``frames`` frames of ``block`` into ``out``."""
        import numpy as np

        if frames == 0:
            return
        block = self.block[:frames]
        total: Any = self.total[:frames]
        with np.errstate(all="ignore"):  # inf and NaN samples are data, not errors
            if self.single:
                np.add(block[:, 0], block[:, 1], out=total, dtype=np.int32)
                for lane in range(2, self.channels):
                    np.add(total, block[:, lane], out=total, dtype=np.int32)
                np.multiply(total, np.float32(1.0 / self.divisor), out=out, dtype=np.float32)
                return
            # Adding 0.0 first turns -0.0 into 0.0, as sum() starting from 0 does.
            np.add(block[:, 0], 0.0, out=total, dtype=np.float64)
            if self.compensated:
                self._compensated_sum(block, total, self.carry[:frames])
            else:
                for lane in range(1, self.channels):
                    np.add(total, block[:, lane], out=total, dtype=np.float64)
            np.divide(total, self.divisor, out=out)

    def _compensated_sum(self, block: numpy.ndarray[Any, Any], total: numpy.ndarray[Any, numpy.dtype[numpy.float64]],
                         carry: numpy.ndarray[Any, numpy.dtype[numpy.float64]]) -> None:
        # Neumaier's summation, lane by lane, exactly as CPython's sum() of
        # floats: a running sum t, a running correction c, and t + c at the
        # end when c is a non-zero finite number.
        import numpy as np

        carry[:] = 0.0
        for lane in range(1, self.channels):
            value = block[:, lane].astype(np.float64)
            summed = total + value
            larger = np.abs(total) >= np.abs(value)
            carry += np.where(larger, (total - summed) + value, (value - summed) + total)
            total[:] = summed
        fix = np.isfinite(carry) & (carry != 0.0)
        np.add(total, carry, out=total, where=fix)


def _audio_open_reason(message: str, code: int, fmt: str | None, head: bytes) -> str:
    """A reason for a file libsndfile would not open."""
    lowered = message.lower()
    if fmt is None:
        return "not an audio format this tool reads"
    if fmt not in _AUDIO_FORMATS:
        return f"not audio: the file holds a {fmt} image"
    if code == 1 or "format not recognised" in lowered:
        return f"bad {fmt} file: the header is damaged or truncated"
    if "unsupported encoding" in lowered or "unimplemented format" in lowered or "unknown format" in lowered:
        return f"bad {fmt} file: unsupported encoding, or a damaged header"
    if "malformed" in lowered:
        return f"bad {fmt} file: malformed header"
    return f"bad {fmt} file: {_clean_libsndfile_message(message)}"


_DAMAGED = "the file is damaged"


def _clean_libsndfile_message(message: str) -> str:
    """libsndfile's message without its "Error in WAV file." style prefix."""
    text = re.sub(r"^(error\s*:\s*|error in \w+ file\.?\s*)", "", message.strip(), flags=re.IGNORECASE)
    text = text.strip().rstrip(".").replace(" chunk marker", " chunk")
    if not text or "internal" in text.lower() or not re.fullmatch(r"[\w ,.;:()'/=<>#+-]+", text) or len(text) > 120:
        return _DAMAGED
    return text[0].lower() + text[1:]


def _audio_read_reason(message: str, fmt: str, decoded: int, claimed: int) -> str:
    """A reason for a decoder that failed partway through a stream."""
    lowered = message.lower()
    where = f" after {decoded:,} of {claimed:,} frames" if 0 < claimed < (1 << 62) else ""
    if "lost sync" in lowered or "seek" in lowered or "end of file" in lowered or "short" in lowered:
        return f"truncated or damaged {fmt} stream (decoding stopped{where})"
    detail = _clean_libsndfile_message(message)
    if detail == _DAMAGED:
        return f"damaged {fmt} stream (decoding stopped{where})"
    return f"damaged {fmt} stream (decoding stopped{where}: {detail})"


class _MemoryFile(io.BytesIO):
    """Bytes for libsndfile's virtual I/O.

    libsndfile calls seek from C through soundfile's callbacks, where an
    exception cannot propagate and would only be printed. A seek to a
    position BytesIO refuses (before the start) leaves the position where
    it was, which libsndfile sees as a failed seek.
    """

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        try:
            return super().seek(offset, whence)
        except (ValueError, OverflowError):
            return self.tell()


@functools.cache
def _sequential_sound_file() -> type[Any]:
    base: Any = _soundfile().SoundFile

    class SequentialSoundFile(base):  # type: ignore[misc]
        """A SoundFile read front to back, without seeks between reads.

        soundfile seeks back to the position it expects after every read of
        a seekable file. For MP3 that restarts the decoder mid-stream (the
        samples then depend on the block size, and libmpg123 complains);
        reading front to back needs no seek at all.
        """

        def seekable(self) -> bool:
            return False

    return SequentialSoundFile


def _decode_audio_source(source: int | io.BytesIO, name: StrPath, size: int, head: bytes) -> DecodedAudio:
    soundfile = _soundfile()

    fmt = _format_name(head)
    if size == 0:
        raise MediaError(name, "empty file")
    opener = _sequential_sound_file()
    try:
        sound = opener(source, closefd=False) if isinstance(source, int) else opener(source)
    except soundfile.LibsndfileError as error:
        raise MediaError(name, _audio_open_reason(str(error.error_string), int(error.code), fmt, head)) from None
    except (RuntimeError, TypeError, ValueError, OSError, EOFError) as error:
        raise MediaError(name, _audio_open_reason(str(error), 0, fmt, head)) from None
    except MemoryError:
        raise MediaError(name, "cannot decode audio: not enough memory") from None
    try:
        kind = fmt or str(sound.format)
        channels = int(sound.channels)
        rate = int(sound.samplerate)
        container = str(sound.format)
        subtype = str(sound.subtype)
        if channels < 1:
            raise MediaError(name, f"bad {kind} file: {channels} channels")
        if rate < 1:
            raise MediaError(name, f"bad {kind} file: sample rate of {rate} Hz")
        samples = _read_mono(sound, name, kind, size, container, subtype)
    finally:
        try:
            sound.close()
        except (RuntimeError, OSError):
            pass  # the samples are read; a decoder failing to clean up changes nothing
    return DecodedAudio(samples, rate, channels, _encoding_name(container, subtype))


def _read_mono(sound: Any, name: StrPath, kind: str, size: int, container: str,
               subtype: str) -> numpy.ndarray[Any, numpy.dtype[numpy.float32]]:
    """Read every frame block by block into one float32 array.

    The array is allocated once at the size the header claims (as far as
    the file can back it), grown only when a compressed stream really
    decodes to more, and trimmed to the frames actually decoded.
    """
    import numpy as np
    soundfile = _soundfile()

    channels = int(sound.channels)
    claimed = int(sound.frames)
    capacity, ceiling = _frame_capacity(claimed, size, channels, container, subtype)
    block_frames = max(1, _BLOCK_SAMPLES // channels)
    decoded = 0
    try:
        # Decoders such as libsndfile's MP3 reader start from a different
        # state right after opening than after a seek to the start.
        sound.seek(0)
        out = np.empty(capacity, np.float32)
        mix = None if channels == 1 else _Mixdown(subtype, channels, block_frames)
        while True:
            if decoded == len(out):
                if decoded >= ceiling:
                    if ceiling < claimed and sound.buffer_read_into(np.empty(channels, np.float32), "float32"):
                        raise MediaError(name, f"damaged {kind} stream: it decodes to more audio than the file can hold")
                    break
                out.resize(min(ceiling, max(2 * len(out), decoded + block_frames)), refcheck=False)
            if mix is None:
                # One channel: libsndfile's float conversion is the value
                # itself (integers divided by their full scale, exactly).
                got = sound.buffer_read_into(out[decoded:], "float32")
            else:
                got = sound.buffer_read_into(mix.block[: min(len(out) - decoded, block_frames)], mix.read_dtype)
                mix.mix(got, out[decoded : decoded + got])
            if got == 0:
                break
            decoded += got
        if decoded != len(out):
            out.resize(decoded, refcheck=False)
    except soundfile.LibsndfileError as error:
        raise MediaError(name, _audio_read_reason(str(error.error_string), kind, decoded, claimed)) from None
    except MediaError:
        raise
    except (RuntimeError, ValueError, TypeError, OSError, EOFError) as error:
        raise MediaError(name, _audio_read_reason(str(error), kind, decoded, claimed)) from None
    except MemoryError:
        raise MediaError(name, "cannot decode audio: not enough memory") from None
    out.flags.writeable = False
    return out


def decode_audio(data: BytesLike, name: str = "<bytes>") -> DecodedAudio:
    """Decode audio held in memory into mono float32 samples.

    Reads what libsndfile reads: WAV (8/16/24/32-bit PCM, 32/64-bit IEEE
    float, WAVE_FORMAT_EXTENSIBLE, u-law, A-law, ADPCM), FLAC, Ogg Vorbis and
    Opus, AIFF, MP3 and others. Integer samples are divided by their full
    scale, 2**(bits - 1) (8-bit data, which is unsigned, centred on 128
    first); several channels are averaged into one in double precision, then
    rounded to float32. ``name`` only labels errors. Raises
    :class:`MediaError` when the data cannot be decoded.
    """
    raw = _as_bytes(data)
    return _decode_audio_source(_MemoryFile(raw), name, len(raw), raw[:_HEAD_BYTES])


def load_audio(path: StrPath) -> DecodedAudio:
    """Decode an audio file; see :func:`decode_audio`.

    The file is read block by block, so memory stays near the size of the
    mono result. Only regular files are read: a directory, FIFO or device
    raises :class:`MediaError` without being read.
    """
    with _open_media_file(path) as (fd, size):
        head = _read_head(path, fd)
        return _decode_audio_source(fd, path, size, head)


def moderate_audio_file(engine: TavrinEngine, path: StrPath) -> ContentReport:
    """Decode an audio file and judge it with ``engine.analyze_audio_buffer``."""
    audio = load_audio(path)
    return engine.analyze_audio_buffer(audio.samples, audio.sample_rate)


# ---------------------------------------------------------------- text


def decode_text(data: bytes, name: StrPath) -> str:
    """Decode UTF-8 text, dropping a leading byte-order mark.

    Raises :class:`MediaError` naming ``name`` and the first bad byte when
    the data is not valid UTF-8.
    """
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        bad = data[error.start : error.start + 1].hex()
        raise MediaError(name, f"not UTF-8 text (byte 0x{bad} at offset {error.start})") from None


def split_lines(text: str) -> list[str]:
    """Split text into lines without their line endings.

    Only LF (with an optional CR before it) ends a line, so line numbers
    agree with editors and with ``wc -l``; a final line ending does not
    start another line.
    """
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def read_text_lines(path: StrPath) -> list[str]:
    """Read a UTF-8 text file as a list of lines without line endings.

    A leading byte-order mark is dropped. Raises :class:`MediaError` when the
    file cannot be read or is not valid UTF-8.
    """
    return split_lines(decode_text(_read_bytes(path), path))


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


# A comment line that says how the hardened text policy reads the keywords
# after it: "# lang: en" (English, matched in Latin letters only), "# lang:
# arabizi" (Arabic written in Latin letters, matched in both scripts) or
# "# lang: auto" (decided per keyword: English when it is an English word).
_LANGUAGE_DIRECTIVE = re.compile(r"#\s*lang\s*:\s*(\S*)\s*", re.IGNORECASE)
KEYWORD_LANGUAGES = {"auto": "auto", "en": "en", "english": "en", "arabizi": "arabizi", "ar": "arabizi",
                     "arabic": "arabizi"}


def read_tagged_keywords(path: StrPath) -> list[tuple[str, str]]:
    """Read a keyword list with its language directives: (keyword, language) pairs.

    The syntax is :func:`read_keywords`'s; in addition a comment line
    ``# lang: en``, ``# lang: arabizi`` or ``# lang: auto`` says how the
    keywords after it, up to the next such line, are read under the hardened
    text policy (``auto`` until the first one). Being comments, these lines
    change nothing under the exact policy. Raises :class:`MediaError` for an
    unknown language name, besides the errors of :func:`read_keywords`.
    """
    tagged = []
    language = "auto"
    for number, line in enumerate(read_text_lines(path), 1):
        stripped = line.strip()
        if not stripped:
            continue
        if stripped.startswith("#"):
            directive = _LANGUAGE_DIRECTIVE.fullmatch(stripped)
            if directive:
                name = directive.group(1).lower()
                if name not in KEYWORD_LANGUAGES:
                    known = ", ".join(sorted(set(KEYWORD_LANGUAGES.values())))
                    raise MediaError(path, f"line {number}: unknown keyword language {name!r} (expected {known})")
                language = KEYWORD_LANGUAGES[name]
            continue
        tagged.append((stripped, language))
    return tagged


def add_keyword_file(engine: TavrinEngine, path: StrPath) -> list[str]:
    """Add every keyword of a keyword-list file to ``engine``, with the
    languages its directives give (see :func:`read_tagged_keywords`); returns them."""
    tagged = read_tagged_keywords(path)
    add_tagged_keywords(engine, tagged)
    return [keyword for keyword, _ in tagged]


def add_tagged_keywords(engine: TavrinEngine, tagged: Sequence[tuple[str, str]]) -> None:
    """Add (keyword, language) pairs to ``engine`` in order: untagged runs
    through ``add_keywords`` as always, tagged ones through ``add_keywords_in``."""
    start = 0
    while start < len(tagged):
        language = tagged[start][1]
        end = start
        while end < len(tagged) and tagged[end][1] == language:
            end += 1
        words = [keyword for keyword, _ in tagged[start:end]]
        if language == "auto":
            engine.add_keywords(words)
        else:
            import _tavrin

            value = _tavrin.KeywordLanguage.ENGLISH if language == "en" else _tavrin.KeywordLanguage.ARABIZI
            engine.add_keywords_in(words, value)
        start = end


# ---------------------------------------------------------------- reading files

HEAD_BYTES = 16  # enough leading bytes for every format sniff_medium knows


def read_head(path: str, size: int = HEAD_BYTES) -> bytes:
    """The first ``size`` bytes of a regular file; MediaError otherwise."""
    return _read(path, size)


def read_file(path: str) -> bytes:
    """A regular file's whole contents; MediaError otherwise."""
    return _read(path, -1)


def _read(path: str, size: int) -> bytes:
    try:
        # O_NONBLOCK keeps a FIFO or device from blocking the open.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as error:
        raise MediaError(path, describe_os_error(error)) from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise MediaError(path, "is a directory")
        if not stat.S_ISREG(mode):
            raise MediaError(path, "not a regular file")
        with os.fdopen(fd, "rb", closefd=False) as handle:
            return handle.read(size) if size >= 0 else handle.read()
    except OSError as error:
        raise MediaError(path, describe_os_error(error)) from None
    finally:
        os.close(fd)

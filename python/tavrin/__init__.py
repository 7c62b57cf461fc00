"""Tavrin: content moderation of text, images and audio.

This package re-exports the native engine module ``_tavrin`` (the engine,
its configuration, presets and report classes) and adds helpers for files:
decoding images and audio into the buffers the engine judges, keyword-list
files, and TVM1 semantic model files. :class:`EngineSpec` describes an engine
so any process can build the same one.

The package is laid out as its pipeline. Stages, each a subpackage, in the
order items pass through them: ``sources`` (where items come from; one
module per input format), ``judging`` (one engine per process turns items
into records), ``records`` (the record schema, how each output form is
rendered, and the sinks that write it) and ``running`` (a scan run in this
process or by worker processes). Front ends use the stages and are never
used by them: ``cli`` (the ``tavrin`` command), ``learning`` with
``evaluation`` (``tavrin eval`` and ``tavrin model train``), ``serve`` (the
HTTP service), and the ``ray`` and ``dask`` modules. ``settings``,
``media``, ``model_file``, ``known_content``, ``text_detector``, ``arabizi``
and ``errors`` are shared by all of them.

>>> import tavrin
>>> engine = tavrin.TavrinEngine(tavrin.STRICT)
>>> engine.add_keyword("حمار")
>>> engine.analyze_text("enta 7mar").violation_type
'PROFANITY_EXACT'
"""

from __future__ import annotations

import _tavrin
from _tavrin import (
    MODERATE,
    STRICT,
    AudioDetails,
    ContentReport,
    Preset,
    TavrinConfig,
    TavrinEngine,
    TextDetails,
    VisualDetails,
)

from typing import TYPE_CHECKING, Any

from . import _moved, arabizi
from .errors import MediaError

_moved.install()

if TYPE_CHECKING:
    from .media import (
        DecodedAudio,
        DecodedImage,
        add_keyword_file,
        decode_audio,
        decode_image,
        load_audio,
        load_image,
        moderate_audio_file,
        moderate_image_file,
        read_keywords,
    )
    from .model_file import ModelFile, ModelHeader, read_model, write_model
    from .settings import EngineSpec, SettingsError

# Loaded on first use, so that importing the package (as every `tavrin`
# command and worker does first) does not load numpy and the media readers.
_LAZY = {
    "DecodedAudio": "media",
    "DecodedImage": "media",
    "add_keyword_file": "media",
    "decode_audio": "media",
    "decode_image": "media",
    "load_audio": "media",
    "load_image": "media",
    "moderate_audio_file": "media",
    "moderate_image_file": "media",
    "read_keywords": "media",
    "ModelFile": "model_file",
    "ModelHeader": "model_file",
    "read_model": "model_file",
    "write_model": "model_file",
    "EngineSpec": "settings",
    "SettingsError": "settings",
}


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'tavrin' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))

def _version_from_doc(doc: str | None) -> str:
    # The module's docstring reads "tavrin <version> <description>".
    parts = (doc or "").split()
    if len(parts) >= 2 and parts[0] == "tavrin":
        return parts[1]
    return "unknown"


__version__: str = _version_from_doc(_tavrin.__doc__)

__all__ = [
    "MODERATE",
    "STRICT",
    "AudioDetails",
    "ContentReport",
    "DecodedAudio",
    "DecodedImage",
    "EngineSpec",
    "MediaError",
    "ModelFile",
    "ModelHeader",
    "Preset",
    "SettingsError",
    "TavrinConfig",
    "TavrinEngine",
    "TextDetails",
    "VisualDetails",
    "__version__",
    "add_keyword_file",
    "arabizi",
    "decode_audio",
    "decode_image",
    "load_audio",
    "load_image",
    "moderate_audio_file",
    "moderate_image_file",
    "read_keywords",
    "read_model",
    "write_model",
]

"""Engine settings that build the same engine in every process.

An :class:`EngineSpec` is the one description of an engine that the command
line, the worker pool, the Ray and Dask adapters and the HTTP service share.
It carries the resolved keyword list and the model file's bytes rather than
paths alone, so a worker on another machine builds exactly the engine the
caller meant without reading the caller's files. It is a frozen dataclass:
picklable, comparable and hashable, and its digests name what it holds.

>>> spec = EngineSpec.create(preset="strict", keywords=["حمار"])
>>> spec.build().analyze_text("enta 7mar").violation_type
'PROFANITY_EXACT'
"""

from __future__ import annotations

import contextlib
import hashlib
import os
import tempfile
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field, replace
from typing import Any

from _tavrin import MODERATE, OCR_AVAILABLE, STRICT, TEXT_DETECTOR_AVAILABLE, Preset, TavrinEngine, TextPolicy

from . import arabizi
from .errors import MediaError
from .media import add_tagged_keywords, read_keywords, read_tagged_keywords
from .model_file import read_model

__all__ = ["POLICIES", "PRESETS", "EngineSpec", "SettingsError"]

PRESETS: dict[str, Preset] = {"strict": STRICT, "moderate": MODERATE}
# How texts meet keywords: "exact" (the transliterated text, byte for byte)
# or "hardened" (the canonical text form, whole words, allowed phrases).
POLICIES: dict[str, TextPolicy] = {"exact": TextPolicy.EXACT, "hardened": TextPolicy.HARDENED}

StrPath = str | os.PathLike[str]


class SettingsError(ValueError):
    """A keyword or model file, or a keyword, cannot be used to build an engine.

    ``option`` names the setting (``"--keywords"``, ``"--model"``,
    ``"--keyword"``) so front ends can say which input is wrong.
    """

    def __init__(self, option: str, message: str) -> None:
        self.option = option
        self.message = message
        super().__init__(f"{option} {message}")

    def __reduce__(self) -> tuple[type[SettingsError], tuple[str, str]]:
        return (type(self), (self.option, self.message))


def _digest(data: bytes) -> str:
    return "sha256:" + hashlib.sha256(data).hexdigest()


@dataclass(frozen=True)
class EngineSpec:
    """Everything needed to build one engine, as plain values.

    ``keywords`` is the full keyword list in the order the engine receives it
    (the keyword files' lines first, then the single ``words``);
    ``keyword_files`` and ``model_path`` are kept for provenance and so that
    :meth:`reload` can read the files again. ``model_data`` holds the model
    file's bytes (None without a model). ``ocr`` names the languages of
    text read in images (Tesseract codes joined by ``+``, e.g. ``"ara+eng"``),
    None to read no text; ``ocr_detector`` the text-detection model OCR also
    finds lines with (see :mod:`tavrin.text_detector`), whose bytes
    ``ocr_detector_data`` holds. Build one with :meth:`create`, which reads and
    checks the files.
    """

    preset: str = "strict"
    keywords: tuple[str, ...] = ()
    keyword_files: tuple[str, ...] = ()
    words: tuple[str, ...] = ()
    model_path: str | None = None
    model_data: bytes | None = field(default=None, repr=False)
    # The text policy, and the allowed phrases (the lines of allow_files)
    # inside which a keyword match does not count under "hardened".
    policy: str = "exact"
    allowed_phrases: tuple[str, ...] = ()
    allow_files: tuple[str, ...] = ()
    music_detector: bool = False  # judge music with the music detector, not the tempo rule
    ocr: str | None = None  # Tesseract languages joined by "+" to read text in images; None: no OCR
    ocr_detector: str | None = None  # the text-detection model's file, for provenance and reload
    ocr_detector_data: bytes | None = field(default=None, repr=False)
    # How the hardened policy reads each keyword ("auto", "en" or "arabizi"),
    # from the files' "# lang:" directives; empty when no file has one.
    keyword_languages: tuple[str, ...] = ()
    # Banks of known content (see tavrin.known_content): each bank's name and
    # file, for provenance and reload, and the file's bytes; the Hamming
    # distance within which an image matches, and whether its rotations and
    # mirror images match too.
    hash_bank_names: tuple[str, ...] = ()
    hash_banks: tuple[str, ...] = ()
    hash_bank_data: tuple[bytes, ...] = field(default=(), repr=False)
    hash_threshold: int = 31
    hash_dihedral: bool = False
    # The nudity detector's model (see tavrin.nudity_detector), for
    # provenance and reload, and its bytes; None: the skin rule decides.
    nudity_detector: str | None = None
    nudity_detector_data: bytes | None = field(default=None, repr=False)

    def __post_init__(self) -> None:
        if self.preset not in PRESETS:
            raise SettingsError("--preset", f"{self.preset!r}: expected one of {', '.join(sorted(PRESETS))}")
        if self.policy not in POLICIES:
            raise SettingsError("--policy", f"{self.policy!r}: expected one of {', '.join(sorted(POLICIES))}")

    @classmethod
    def create(
        cls,
        preset: str = "strict",
        *,
        keyword_files: Iterable[StrPath] = (),
        keywords: Iterable[str] = (),
        model: StrPath | None = None,
        policy: str = "exact",
        allow_files: Iterable[StrPath] = (),
        music_detector: bool = False,
        ocr: str | None = None,
        ocr_detector: StrPath | None = None,
        hash_banks: Iterable[str | tuple[str, StrPath]] = (),
        hash_threshold: int = 31,
        hash_dihedral: bool = False,
        nudity_detector: StrPath | None = None,
    ) -> EngineSpec:
        """Read the keyword files and the model file and return an EngineSpec holding them.

        Raises :class:`SettingsError` when a keyword file cannot be read, a
        keyword is empty, or the model file is missing or is not a valid
        model (the engine itself would silently run without it), or OCR is
        asked for and this build has none or lacks a language's model, or a
        text detector is given without OCR, or it cannot be read or loaded,
        or a bank of known content (``"FILE"``, ``"NAME=FILE"`` or a (name,
        path) pair) cannot be read or has a malformed line, or two banks share a name.
        """
        files = tuple(os.fspath(path) for path in keyword_files)
        words = tuple(keywords)
        tagged = _read_tagged_files(files)
        resolved = [keyword for keyword, _ in tagged]
        languages = [language for _, language in tagged]
        for word in words:
            if not isinstance(word, str) or not word:
                raise SettingsError("--keyword", "a keyword must be a non-empty string")
            if not word.isascii() and any("\ud800" <= char <= "\udfff" for char in word):
                # e.g. undecodable bytes on the command line: the engine takes only valid Unicode
                raise SettingsError("--keyword", f"{word.encode('utf-8', 'backslashreplace').decode()}: not valid text")
        resolved.extend(words)
        languages.extend("auto" for _ in words)
        model_path = None if model is None else os.fspath(model)
        model_data = None if model_path is None else _read_model_file(model_path)
        detector_path = None if ocr_detector is None else os.fspath(ocr_detector)
        if detector_path is not None and ocr is None:
            raise SettingsError("--ocr-detector", "a text detector needs --ocr (the languages to read)")
        detector_data = None if detector_path is None else _file_bytes(detector_path, "--ocr-detector")
        if ocr is not None:
            _check_ocr(ocr, detector_path, detector_data)
        spec = cls(preset, tuple(resolved), files, words, model_path, model_data, music_detector=bool(music_detector), ocr=ocr,
                   ocr_detector=detector_path, ocr_detector_data=detector_data,
                   keyword_languages=tuple(languages) if any(lang != "auto" for lang in languages) else ())
        spec = _with_hash_banks(spec, hash_banks, hash_threshold, hash_dihedral)
        spec = _with_nudity_detector(spec, nudity_detector)
        return _with_text_policy(spec, policy, allow_files)

    def reload(self) -> EngineSpec:
        """The same settings with the keyword, allow-list and model files read again."""
        return EngineSpec.create(
            self.preset, keyword_files=self.keyword_files, keywords=self.words, model=self.model_path,
            policy=self.policy, allow_files=self.allow_files, music_detector=self.music_detector, ocr=self.ocr,
            ocr_detector=self.ocr_detector, hash_banks=tuple(zip(self.hash_bank_names, self.hash_banks)),
            hash_threshold=self.hash_threshold, hash_dihedral=self.hash_dihedral,
            nudity_detector=self.nudity_detector,
        )

    def build(self) -> TavrinEngine:
        """A new engine with these settings (one per process is enough)."""
        engine = TavrinEngine(PRESETS[self.preset])
        if self.keyword_languages:
            add_tagged_keywords(engine, list(zip(self.keywords, self.keyword_languages, strict=True)))
        else:
            engine.add_keywords(self.keywords)
        _apply_text_policy(engine, self)
        if self.model_data is not None and not _load_model_bytes(engine, self.model_data):
            raise SettingsError("--model", f"{self.model_path}: the engine could not load it")
        if self.music_detector:
            engine.set_music_detector(True)
        if self.ocr is not None:
            _enable_ocr(engine, self.ocr, self.ocr_detector, self.ocr_detector_data)
        if self.hash_banks:
            engine.set_hash_banks(list(zip(self.hash_bank_names, self._banks())), self.hash_threshold, self.hash_dihedral)
        if self.nudity_detector_data is not None:
            engine.set_nudity_detector(_nudity_detector(self.nudity_detector, self.nudity_detector_data))
        return engine

    def _banks(self) -> list[Any]:
        from .known_content import bank_delimiter, bank_from_bytes

        banks = []
        for name, path, data in zip(self.hash_bank_names, self.hash_banks, self.hash_bank_data):
            try:
                banks.append(bank_from_bytes(data, name=name, delimiter=bank_delimiter(path)))
            except ValueError as error:
                raise SettingsError("--hash-bank", f"{path}: {error}") from None
        return banks

    @property
    def keyword_digest(self) -> str:
        """SHA-256 of the keyword list (UTF-8, one keyword per line), for provenance."""
        return _digest("".join(word + "\n" for word in self.keywords).encode("utf-8", "surrogatepass"))

    @property
    def model_digest(self) -> str | None:
        """SHA-256 of the model file's bytes, or None without a model."""
        return None if self.model_data is None else _digest(self.model_data)

    def unmatchable_keywords(self) -> list[str]:
        """Keywords that can never match, because transliteration rewrites them
        (none under the hardened policy, which canonicalises keywords too)."""
        if self.policy != "exact":
            return []
        return [word for word in self.keywords if not arabizi.can_match(word)]

    def describe(self) -> dict[str, Any]:
        """The settings as plain JSON values (no keyword text, no model bytes);
        ``music_detector`` is there only when it is on."""
        described: dict[str, Any] = {
            "preset": self.preset,
            "keyword_count": len(self.keywords),
            "keyword_digest": self.keyword_digest,
            "keyword_files": list(self.keyword_files),
            "model_path": self.model_path,
            "model_digest": self.model_digest,
            **_describe_text_policy(self),
            "ocr": self.ocr,
        }
        if self.ocr_detector_data is not None:
            described["ocr_detector"] = self.ocr_detector
            described["ocr_detector_digest"] = _digest(self.ocr_detector_data)
        if self.music_detector:
            described["music_detector"] = True
        if self.nudity_detector_data is not None:
            described["nudity_detector"] = self.nudity_detector
            described["nudity_detector_digest"] = _digest(self.nudity_detector_data)
        if self.keyword_languages:
            described["keyword_languages"] = {
                language: self.keyword_languages.count(language) for language in sorted(set(self.keyword_languages))
            }
        if self.hash_banks:
            described["hash_banks"] = [
                {"name": name, "path": path, "entries": len(bank), "digest": _digest(data)}
                for name, path, data, bank in zip(self.hash_bank_names, self.hash_banks, self.hash_bank_data, self._banks())
            ]
            described["hash_threshold"] = self.hash_threshold
            described["hash_dihedral"] = self.hash_dihedral
        return described


def _with_nudity_detector(spec: EngineSpec, path: StrPath | None) -> EngineSpec:
    """``spec`` with the nudity detector's model read and loaded once (so an
    unusable model or a missing OpenVINO is reported before any work)."""
    if path is None:
        return spec
    location = os.fspath(path)
    data = _file_bytes(location, "--nudity-detector")
    _nudity_detector(location, data)
    return replace(spec, nudity_detector=location, nudity_detector_data=data)


# Detectors made in this process, by the model's digest: engines share one
# (it is safe from many threads), and the network is compiled once.
_nudity_detectors: dict[str, Any] = {}


def _nudity_detector(path: str | None, data: bytes) -> Any:
    from _tavrin import NUDITY_DETECTOR_AVAILABLE, NudityDetector

    if not NUDITY_DETECTOR_AVAILABLE:
        raise SettingsError("--nudity-detector", "this build has no nudity detector (it runs on OpenVINO, "
                            "which builds on Unix only)")
    key = _digest(data)
    if key not in _nudity_detectors:
        with _private_copy(data, ".onnx") as copy:
            try:
                _nudity_detectors[key] = NudityDetector(copy)
            except RuntimeError as error:
                reason = str(error).replace(f" {copy}", "")  # the copy's name means nothing to the user
                raise SettingsError("--nudity-detector", f"{path}: {reason}") from None
    return _nudity_detectors[key]


def _with_hash_banks(
    spec: EngineSpec, banks: Iterable[str | tuple[str, StrPath]], threshold: int, dihedral: bool
) -> EngineSpec:
    """``spec`` with the banks' files read and checked (each parsed once here)."""
    from .known_content import parse_bank_option

    names: list[str] = []
    paths: list[str] = []
    for bank in banks:
        name, path = parse_bank_option(bank) if isinstance(bank, str) else (bank[0], os.fspath(bank[1]))
        if name in names:
            raise SettingsError("--hash-bank", f"{path}: a second bank named {name!r} (name one NAME=FILE)")
        names.append(name)
        paths.append(path)
    if isinstance(threshold, bool) or not isinstance(threshold, int) or not 0 <= threshold <= 256:
        raise SettingsError("--hash-threshold", f"{threshold!r}: expected a whole number of bits from 0 to 256")
    data = tuple(_file_bytes(path, "--hash-bank") for path in paths)
    spec = replace(spec, hash_bank_names=tuple(names), hash_banks=tuple(paths), hash_bank_data=data,
                   hash_threshold=threshold, hash_dihedral=bool(dihedral))
    spec._banks()  # a malformed file is refused here, not in every worker
    return spec


def _with_text_policy(spec: EngineSpec, policy: str, allow_files: Iterable[StrPath]) -> EngineSpec:
    """``spec`` with the text policy and the allowed phrases read from ``allow_files``.

    Allow-list files have the syntax of keyword files: UTF-8, one phrase per
    line, surrounding blanks stripped, blank lines and ``#`` comments skipped.
    """
    files = tuple(os.fspath(path) for path in allow_files)
    phrases = _read_list_files(files, "--allow-list")
    return replace(spec, policy=policy, allowed_phrases=tuple(phrases), allow_files=files)


def _read_tagged_files(files: tuple[str, ...]) -> list[tuple[str, str]]:
    """The keywords of keyword files with their languages, in order."""
    tagged: list[tuple[str, str]] = []
    for path in files:
        try:
            tagged.extend(read_tagged_keywords(path))
        except MediaError as error:
            raise SettingsError("--keywords", f"{error.path}: {error.reason}") from None
    return tagged


def _read_list_files(files: tuple[str, ...], option: str) -> list[str]:
    """The lines of keyword-file syntax files, in order; SettingsError naming ``option``."""
    lines: list[str] = []
    for path in files:
        try:
            lines.extend(read_keywords(path))
        except MediaError as error:
            raise SettingsError(option, f"{error.path}: {error.reason}") from None
    return lines


def _apply_text_policy(engine: TavrinEngine, spec: EngineSpec) -> None:
    if spec.allowed_phrases:
        engine.add_allowed_phrases(spec.allowed_phrases)
    if spec.policy != "exact":
        engine.set_text_policy(POLICIES[spec.policy])


def _describe_text_policy(spec: EngineSpec) -> dict[str, Any]:
    return {
        "policy": spec.policy,
        "allowed_phrase_count": len(spec.allowed_phrases),
        "allow_files": list(spec.allow_files),
    }


def _read_model_file(path: str) -> bytes:
    if not os.path.isfile(path):
        reason = "is not a file" if os.path.exists(path) else "no such file"
        raise SettingsError("--model", f"{path}: {reason}")
    try:
        read_model(path)  # says why the engine would reject the file
    except MediaError as error:
        raise SettingsError("--model", f"{error.path}: {error.reason}") from None
    return _file_bytes(path, "--model")


def _file_bytes(path: str, option: str) -> bytes:
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except OSError as error:
        raise SettingsError(option, f"{path}: {error.strerror or error}") from None


@contextlib.contextmanager
def _private_copy(data: bytes, suffix: str) -> Iterator[str]:
    """The path of a private temporary file holding ``data``, for as long as
    the block runs. The engine loads models from files only; a copy lets a
    worker that never saw the caller's file build the same engine."""
    with tempfile.NamedTemporaryFile(prefix="tavrin-model-", suffix=suffix) as handle:
        handle.write(data)
        handle.flush()
        yield handle.name


def _load_model_bytes(engine: TavrinEngine, data: bytes) -> bool:
    with _private_copy(data, ".tvm") as path:
        return bool(engine.load_model(path))


def _enable_ocr(engine: TavrinEngine, languages: str, detector: str | None = None, detector_data: bytes | None = None) -> None:
    if not OCR_AVAILABLE:
        raise SettingsError("--ocr", "this build has no OCR (install Tesseract, libtesseract-dev, and rebuild)")
    if detector_data is not None and not TEXT_DETECTOR_AVAILABLE:
        raise SettingsError("--ocr-detector", "this build has no text detector (install libopencv-dnn-dev and rebuild)")
    copy = _private_copy(detector_data, ".onnx") if detector_data is not None else contextlib.nullcontext("")
    with copy as path:
        try:
            engine.enable_ocr(languages, detector=path)
        except ValueError as error:
            raise SettingsError("--ocr", f"{languages}: {error}") from None
        except RuntimeError as error:
            if not path or "detection model" not in str(error):
                raise SettingsError("--ocr", f"{languages}: {error}") from None
            reason = str(error).replace(f" {path}", "")  # the copy's name means nothing to the user
            raise SettingsError("--ocr-detector", f"{detector}: {reason}") from None


def _check_ocr(languages: str, detector: str | None = None, detector_data: bytes | None = None) -> None:
    # Loading the models once here reports a missing language or an unusable
    # detector before any work starts.
    _enable_ocr(TavrinEngine(STRICT), languages, detector, detector_data)

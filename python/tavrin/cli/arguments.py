"""Command-line argument types and the engine options every command shares.

Also what the front ends that judge share: :class:`UsageError` (exit
status 2), :func:`engine_spec` (the engine the options describe) and
:func:`scan_jobs` (how many workers a scan gets). Used by :mod:`tavrin.cli`,
:mod:`tavrin.learning` and :mod:`tavrin.serve`.

Light on purpose: ``tavrin serve`` parses its arguments before anything
heavy is imported.
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from ..running.worker_start import SMALL_INPUT_BYTES, SMALL_INPUT_FILES, usable_cores

if TYPE_CHECKING:
    from ..settings import EngineSpec
    from ..sources.work import Target
    from .console import Console

__all__ = [
    "UsageError",
    "add_engine_options",
    "engine_spec",
    "finite_number",
    "integer",
    "positive_number",
    "scan_jobs",
    "small_inputs",
    "usable_cores",
]

PRESET_NAMES = ("moderate", "strict")
POLICY_NAMES = ("exact", "hardened")


def integer(low: int, high: int | None = None) -> Callable[[str], int]:
    """An argparse type: a whole number from ``low`` up to ``high`` (if given)."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if high is None and value < low:
            raise argparse.ArgumentTypeError(f"must be at least {low}, got {value}")
        if high is not None and not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be between {low} and {high}, got {value}")
        return value

    return parse


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None


def finite_number(text: str) -> float:
    """An argparse type: any finite number."""
    value = _number(text)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite, got {text!r}")
    return value


def positive_number(text: str) -> float:
    """An argparse type: a finite number above zero."""
    value = _number(text)
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"must be a positive finite number, got {text}")
    return value


def add_engine_options(parser: argparse.ArgumentParser | argparse._ArgumentGroup) -> None:
    """``--preset``, ``--keywords``, ``--keyword``, ``--model``, ``--policy``,
    ``--allow-list``, ``--music-detector``, ``--ocr``, ``--ocr-detector``, ``--hash-bank``,
    ``--hash-threshold`` and ``--hash-dihedral``: what an EngineSpec is made of."""
    parser.add_argument("--preset", choices=PRESET_NAMES, default="strict", help="strictness of image and audio checks (default: strict)")
    parser.add_argument("--keywords", metavar="FILE", action="append", default=[], help="keyword list: UTF-8, one per line, # comments (repeatable)")
    parser.add_argument("--keyword", metavar="WORD", action="append", default=[], help="one keyword (repeatable)")
    parser.add_argument("--model", metavar="FILE", help="TVM1 semantic model file")
    parser.add_argument(
        "--policy", choices=POLICY_NAMES, default="exact",
        help="how texts meet keywords: exact (transliterated text, byte for byte; the default) or hardened "
        "(a canonical form that undoes disguises, keywords in any script, whole words only)",
    )
    parser.add_argument(
        "--allow-list", metavar="FILE", action="append", default=[], dest="allow_list",
        help="allowed phrases, in the keyword-file syntax: a keyword match inside one does not count "
        "(with --policy hardened; repeatable)",
    )
    parser.add_argument(
        "--music-detector", action="store_true",
        help="judge audio with the music detector instead of the tempo rule: under strict, music is its verdict, "
        "and audio records carry its music probability",
    )
    parser.add_argument(
        "--ocr",
        metavar="LANGS",
        help="read text in images with these Tesseract languages, joined by '+' (e.g. ara+eng); off by default",
    )
    parser.add_argument(
        "--ocr-detector",
        metavar="FILE",
        dest="ocr_detector",
        help="with --ocr, also find lines with this text-detection model (tavrin fetch-text-detector gets it): "
        "many more lines found on busy photographs, for about 0.05 s more per image with the openvino package "
        "installed (0.15 s without)",
    )
    parser.add_argument(
        "--hash-bank", metavar="[NAME=]FILE", action="append", default=[], dest="hash_bank",
        help="a bank of known content: PDQ hashes (64 hex digits) with label, source and note columns, "
        "tab-separated (.csv: comma-separated); images within --hash-threshold of an entry get KNOWN_CONTENT "
        "(repeatable; NAME defaults to the file's stem)",
    )
    parser.add_argument(
        "--hash-threshold", type=integer(0, 256), default=31, metavar="BITS",
        help="Hamming distance within which an image's PDQ hash matches a bank entry (default: 31)",
    )
    parser.add_argument(
        "--hash-dihedral", action="store_true",
        help="also match the images' rotations and mirror images against the banks",
    )


def engine_settings(args: argparse.Namespace) -> dict[str, Any]:
    """The EngineSpec.create arguments that add_engine_options' options give."""
    return {
        "preset": args.preset, "keyword_files": args.keywords, "keywords": args.keyword, "model": args.model,
        "policy": args.policy, "allow_files": args.allow_list, "music_detector": args.music_detector,
        "ocr": args.ocr, "ocr_detector": args.ocr_detector, "hash_banks": args.hash_bank,
        "hash_threshold": args.hash_threshold, "hash_dihedral": args.hash_dihedral,
    }


class UsageError(Exception):
    """A problem with the command line or its option files: exit status 2."""


def engine_spec(args: argparse.Namespace, console: Console) -> EngineSpec:
    """The engine the options describe; notes about keywords that can never match."""
    from ..settings import EngineSpec, SettingsError

    try:
        spec = EngineSpec.create(**engine_settings(args))
    except SettingsError as error:
        raise UsageError(str(error)) from None
    from .. import arabizi

    for keyword in spec.unmatchable_keywords():
        console.note(
            f"warning: keyword {keyword!r} can never match: texts are transliterated from Arabizi "
            f"before matching, so write it as {arabizi.normalize(keyword)!r}"
        )
    if spec.allow_files and spec.policy == "exact":
        console.note("warning: --allow-list is only used with --policy hardened")
    return spec


def small_inputs(targets: list[Target]) -> bool:
    """Whether the inputs are a few small files (not standard input)."""
    small = len(targets) < SMALL_INPUT_FILES and sum(t.size for t in targets) < SMALL_INPUT_BYTES
    return small and all(t.path is not None for t in targets)


def scan_jobs(args: argparse.Namespace, targets: list[Target]) -> int:
    """Worker processes for a scan of ``targets``: ``--jobs``, or as many as suit the inputs."""
    if args.jobs is None:
        return 1 if small_inputs(targets) else usable_cores()
    return int(args.jobs)

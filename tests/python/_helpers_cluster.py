"""Shared inputs of the Ray and Dask tests: a generated Parquet corpus with
known findings, a folder of generated media files, the engine settings, and
a process-local counter of engine builds that a cluster's workers report.

Everything is deterministic (fixed seeds), so a mismatch reproduces.
"""

from __future__ import annotations

import os
import random
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import soundfile
from PIL import Image

import tavrin
from tavrin.settings import EngineSpec

CORPUS_ROWS = 3000
KEYWORD_EVERY = 37  # rows holding the keyword (Arabizi "7mar" -> حمار)
MODEL_EVERY = 41  # rows holding the model's token (English "kill")
NULL_EVERY = 53  # rows without a message

_FILLER = ["salam", "ya", "7abibi", "kifak", "shu", "el", "yalla", "مرحبا", "شكرا", "ok", "lol", "😂", "3am", "ma3"]


def make_spec(folder: Path) -> EngineSpec:
    """Strict preset, one keyword, and a one-token model written to ``folder``."""
    model = folder / "model.tvm"
    tavrin.write_model(model, {"كيلل": [127] * 8}, threshold=0.5)
    return EngineSpec.create("strict", keywords=["حمار"], model=model)


def corpus_kind(row: int) -> str:
    """What row ``row`` of the corpus holds: null, keyword, model or plain."""
    if row % NULL_EVERY == 0:
        return "null"
    if row % KEYWORD_EVERY == 0:
        return "keyword"
    if row % MODEL_EVERY == 0:
        return "model"
    return "plain"


def make_corpus(path: Path, rows: int = CORPUS_ROWS) -> pa.Table:
    """Write and return a table of ``id`` (string), ``line`` (int64) and
    ``message`` (string, null on some rows)."""
    rng = random.Random(20260601)
    messages: list[str | None] = []
    for row in range(rows):
        words = [rng.choice(_FILLER) for _ in range(rng.randint(2, 9))]
        kind = corpus_kind(row)
        if kind == "null":
            messages.append(None)
            continue
        if kind == "keyword":
            words.insert(rng.randrange(len(words) + 1), "7mar")
        elif kind == "model":
            words.insert(rng.randrange(len(words) + 1), "kill")
        messages.append(" ".join(words))
    table = pa.table(
        {
            "id": pa.array([f"m{row:05d}" for row in range(rows)], pa.string()),
            "line": pa.array(range(1, rows + 1), pa.int64()),
            "message": pa.array(messages, pa.string()),
        }
    )
    pq.write_table(table, path)
    return table


def _drums(rate: int = 16000, seconds: int = 4) -> np.ndarray:
    # A kick every 7680 samples: 125 BPM at 16 kHz.
    t = np.arange(rate // 10) / rate
    kick = 0.7 * np.sin(2 * np.pi * (55 * t + 3 * (1 - np.exp(-30 * t)))) * np.exp(-25 * t)
    samples = np.zeros(rate * seconds)
    for start in range(0, samples.size - kick.size, 7680):
        samples[start : start + kick.size] += kick
    return samples.astype(np.float32)


def make_media(folder: Path) -> dict[str, str]:
    """Write images, clips, a broken file and a non-media file into
    ``folder``; returns file name -> the finding expected of it."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    skin = np.empty((64, 64, 3), np.uint8)
    skin[:] = (70, 110, 160)
    skin[12:52, 8:56] = (200, 120, 90)
    Image.fromarray(skin).save(folder / "skin.png")
    sea = np.zeros((48, 80, 3), np.uint8)
    sea[..., 2] = np.linspace(90, 200, 80, dtype=np.uint8)
    sea[..., 1] = 40
    Image.fromarray(sea).save(folder / "sea.jpg", quality=85)
    rgba = np.concatenate([skin, np.full((64, 64, 1), 255, np.uint8)], axis=2)
    Image.fromarray(rgba, "RGBA").save(folder / "skin_alpha.png")
    Image.fromarray(rng.integers(0, 256, (32, 40), dtype=np.uint8), "L").save(folder / "grey.png")
    soundfile.write(folder / "drums.wav", _drums(), 16000, subtype="PCM_16")
    hum = 0.03 * np.sin(2 * np.pi * 250 * np.arange(8000 * 2) / 8000)
    soundfile.write(folder / "hum.flac", hum.astype(np.float32), 8000, subtype="PCM_16")
    soundfile.write(folder / "noise.wav", (0.1 * rng.standard_normal((4000, 2))).astype(np.float32), 8000, subtype="FLOAT")
    (folder / "broken.png").write_bytes((folder / "skin.png").read_bytes()[:60])
    (folder / "notes.txt").write_text("enta 7mar\n", encoding="utf-8")
    return {
        "skin.png": "EXPLICIT_BODY",
        "skin_alpha.png": "EXPLICIT_BODY",
        "sea.jpg": "NONE",
        "grey.png": "NONE",
        "drums.wav": "MUSIC_DETECTED",
        "hum.flac": "NONE",
        "noise.wav": "NONE",
        "broken.png": "error",
        "notes.txt": "error",
    }


def media_table(folder: Path) -> pa.Table:
    """The media folder as ``bytes`` and ``path`` columns, in name order."""
    paths = sorted(str(path) for path in folder.iterdir())
    return pa.table({"bytes": pa.array([Path(p).read_bytes() for p in paths], pa.binary()), "path": paths})


def sorted_rows(table: pa.Table, key: str) -> list[dict[str, Any]]:
    """The table's rows as dicts, sorted by column ``key``."""
    return sorted(table.to_pylist(), key=lambda row: row[key])


def check_corpus_findings(rows: list[dict[str, Any]]) -> None:
    """The corpus's planted findings are where they were planted."""
    for row in rows:
        kind = corpus_kind(int(row["id"][1:]))
        if kind == "null":
            assert row["error"] == "column 'message' is null", row  # as a Parquet scan says it
        elif kind == "keyword":
            assert (row["violation_type"], row["matched_pattern"]) == ("PROFANITY_EXACT", "حمار"), row
        elif kind == "model":
            assert row["violation_type"] == "PROFANITY_SEMANTIC", row
        else:
            assert row["violation_type"] == "NONE" and row["error"] is None, row


def check_media_findings(rows: list[dict[str, Any]], expected: dict[str, str]) -> None:
    """Each media file got the expected finding (or an error record)."""
    assert sorted(os.path.basename(row["path"]) for row in rows) == sorted(expected)
    for row in rows:
        want = expected[os.path.basename(row["path"])]
        if want == "error":
            assert row["error"] and row["is_safe"] is None, row
        else:
            assert row["error"] is None and row["violation_type"] == want, row


# ------------------------------------------------- engine builds per process

_builds: list[int] = []


def count_builds(log_dir: str | None = None) -> None:
    """Count, in this process, every engine built from an EngineSpec from
    now on (idempotent). Run inside a cluster's worker processes; with
    ``log_dir``, each build also appends a line to ``log_dir/<pid>``, for
    workers that are gone by the time the test looks."""
    from tavrin.settings import EngineSpec as Spec

    if getattr(Spec.build, "_counted", False):
        return
    original = Spec.build

    def build(self: Spec) -> Any:
        _builds.append(os.getpid())
        if log_dir is not None:
            with open(os.path.join(log_dir, str(os.getpid())), "a", encoding="ascii") as log:
                log.write("build\n")
        return original(self)

    build._counted = True  # type: ignore[attr-defined]
    Spec.build = build  # type: ignore[method-assign]


def builds() -> tuple[int, int]:
    """(this process's id, how many engines it built since count_builds)."""
    return os.getpid(), len(_builds)


def logged_builds(log_dir: Path) -> dict[int, int]:
    """Process id -> engines built, from a ``count_builds`` log folder."""
    return {int(path.name): len(path.read_text(encoding="ascii").splitlines()) for path in log_dir.iterdir()}

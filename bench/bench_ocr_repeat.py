"""Text in images, judged again and again: the same pictures must get the
same verdict and the same text read in every way an engine meets them. The
pictures are the unseen set's (bench_ocr.py: lomiri-wallpapers' photographs,
fonts and phrases no change was tuned on), both scripts, at 1080p and 4K,
judged with OCR on ("ara+eng") and, when its model is there, the learned
text detector:

- one engine in one process, picture after picture (the reference);
- the same engine a second time over all of them (a later call);
- a fresh engine for every picture (each picture the first after enable_ocr);
- `tavrin scan -j 2` over the pictures saved as PNG (worker processes);
- one engine again while busy processes (two per core) hold every core.

Every picture whose verdict or text differs from the reference is a
MISMATCH. Also printed: CPU time per picture (median, 95th percentile,
largest) in the reference pass, set against the recogniser's runaway guard
(5 s of the reading thread's CPU time), which no picture may come near, and
the engine's set-up time with the detector (process CPU and wall).

TAVRIN_BENCH_OCR_REPEAT_SET=styles judges bench_ocr_styles.py's held-out
pictures instead: memes, captions, chat and document screenshots, rotated
and mixed lines, in both scripts (two of each in full mode, one in quick).
"""
from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

import _tavrin
import benchlib as B
import bench_ocr as O

GUARD_SECONDS = 5.0  # TextRecognizer::kGuardSeconds


def pictures(count_per_script: int) -> list[tuple[str, Image.Image]]:
    """Planted pictures of the unseen set, half 1080p and half 4K per script, and a few without text."""
    sample = O.Sample("unseen")
    rng = random.Random(20261218)
    photos = [Image.open(path).convert("RGB") for path in sample.photos]
    out = []
    for script in ("eng", "ara"):
        for i in range(count_per_script):
            frame = "4K" if i % 4 == 3 else "1080p"
            scale = 2 if frame == "4K" else 1
            phrase, _ = sample.phrases[script][rng.randrange(len(sample.phrases[script]))]
            base = O.frame_of(photos[rng.randrange(len(photos))], O.FRAMES[frame], rng)
            image, _, _ = O.plant(base, phrase, script, rng, scale, sample)
            out.append((f"{script}-{i:02d}-{frame}", image))
    for i in range(max(2, count_per_script // 4)):
        out.append((f"none-{i:02d}", O.frame_of(photos[rng.randrange(len(photos))], O.FRAMES["1080p"], rng)))
    return out


def style_pictures(count_per_style: int) -> list[tuple[str, Image.Image]]:
    """Held-out pictures of bench_ocr_styles.py: every style in both scripts at 1080p, and a few without text."""
    import bench_ocr_styles as S

    rng = random.Random(20261219)
    drawer = S.Drawer("heldout", rng, [(pkg, S.load_photo(path)) for pkg, path in S.photos_of("heldout")])
    phrases = {s: O.PHRASES[s] + O.UNSEEN_PHRASES[s] for s in ("eng", "ara")}
    out = []
    for style in S.STYLES:
        for script in ("eng", "ara"):
            for i in range(count_per_style):
                image, _, _ = drawer.draw(style, O.FRAMES["1080p"], 1, script, rng.choice(phrases[script])[0])
                out.append((f"{style}-{script}-{i}", image))
    out += [(f"none-{i}", drawer.photo(O.FRAMES["1080p"])[0]) for i in range(4)]
    return out


def make_engine(keywords: list[str], detector: str) -> _tavrin.TavrinEngine:
    engine = _tavrin.TavrinEngine(_tavrin.STRICT)
    engine.add_keywords(keywords)
    engine.enable_ocr("ara+eng", detector=detector)
    return engine


def judged(engine: _tavrin.TavrinEngine, image: Image.Image) -> tuple[str, str, str]:
    report, found = engine.analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    return report.violation_type, found.text, found.keyword


def judge_all(engine: _tavrin.TavrinEngine, items: list[tuple[str, Image.Image]]) -> tuple[dict, list[float]]:
    seen, times = {}, []
    for name, image in items:
        t0 = B.clock_s()
        seen[name] = judged(engine, image)
        times.append(B.clock_s() - t0)
    return seen, times


def scan_pooled(folder: Path, keywords: list[str], detector: str) -> dict:
    args = [sys.executable, "-m", "tavrin", "scan", "--json", "-j", "2", "--ocr", "ara+eng"]
    if detector:
        args += ["--ocr-detector", detector]
    for keyword in keywords:
        args += ["--keyword", keyword]
    result = subprocess.run([*args, str(folder)], capture_output=True, text=True, check=False)
    seen = {}
    for line in result.stdout.splitlines():
        record = json.loads(line)
        name = Path(record["path"] if "path" in record else record["source"]).stem
        ocr = record.get("ocr") or {"text": "", "keyword": ""}
        seen[name] = (record["violation_type"], ocr["text"], ocr["keyword"])
    if not seen:
        B.note("ocr-repeat", f"scan -j 2 gave nothing: {result.stderr[-400:]}")
    return seen


def busy_cores() -> list[subprocess.Popen]:
    return [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(2 * (os.cpu_count() or 1))]


def compare(how: str, seen: dict, reference: dict) -> int:
    differ = [name for name in reference if seen.get(name) != reference[name]]
    for name in differ[:3]:
        B.mismatch(f"ocr-repeat {how}", f"{name}: {seen.get(name)!r} != {reference[name]!r}")
    print(f"  {how}: {len(reference) - len(differ)}/{len(reference)} pictures judged and read the same", flush=True)
    return len(differ)


def main() -> None:
    if not _tavrin.OCR_AVAILABLE:
        B.note("ocr-repeat", "this build has no OCR: skipped")
        B.finish()
    sample = O.Sample("unseen")
    if not sample.photos or not all(map(os.path.exists, sum(sample.fonts.values(), []))):
        B.note("ocr-repeat", "no unseen-set photographs or fonts (see bench_ocr.py): skipped")
        B.finish()
    from tavrin import arabizi

    styles = os.environ.get("TAVRIN_BENCH_OCR_REPEAT_SET") == "styles"
    phrases = {s: O.PHRASES[s] + O.UNSEEN_PHRASES[s] for s in ("eng", "ara")} if styles else sample.phrases
    keywords = sorted({arabizi.normalize(k) if s == "eng" else k for s, ps in phrases.items() for _, k in ps})
    items = style_pictures(2 if B.FULL else 1) if styles else pictures(16 if B.FULL else 8)
    for detector in ["", *([O.detector_model()] if O.detector_model() else [])]:
        label = "with the detector" if detector else "default"
        B.heading(f"Text in images judged again and again ({label}): {len(items)} "
                  f"{'held-out pictures of every style' if styles else 'unseen-set pictures'}")
        t0, w0 = B.clock_s(), time.perf_counter()
        engine = make_engine(keywords, detector)
        print(f"  engine set-up: {B.clock_s() - t0:.2f} s CPU, {time.perf_counter() - w0:.2f} s wall", flush=True)
        reference, times = judge_all(engine, items)
        flagged = sum(v == "OCR_PROFANITY" for v, _, _ in reference.values())
        print(f"  reference: {flagged} flagged; CPU s per picture median {np.median(times):.3f}, "
              f"p95 {np.percentile(times, 95):.3f}, largest {max(times):.3f} (guard {GUARD_SECONDS:.0f} s of reading)",
              flush=True)
        B.target(f"ocr-repeat {label}: guard far away", max(times) < GUARD_SECONDS / 4,
                 f"largest picture {max(times):.2f} s CPU, guard {GUARD_SECONDS:.0f} s")
        differ = compare("same engine, again", judge_all(engine, items)[0], reference)
        differ += compare("fresh engine per picture",
                          {name: judged(make_engine(keywords, detector), image) for name, image in items}, reference)
        with tempfile.TemporaryDirectory() as folder:
            for name, image in items:
                image.save(Path(folder) / f"{name}.png")
            differ += compare("scan -j 2", scan_pooled(Path(folder), keywords, detector), reference)
        spinners = busy_cores()
        try:
            time.sleep(0.5)
            differ += compare(f"every core busy (load {B.load_average():.1f})", judge_all(engine, items)[0], reference)
        finally:
            for spinner in spinners:
                spinner.kill()
                spinner.wait()
        B.target(f"ocr-repeat {label}: same verdict and text every time", differ == 0, f"{differ} differences")
    B.finish()


if __name__ == "__main__":
    main()

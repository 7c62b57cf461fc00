"""Text in images: phrases rendered (Arabic shaped by libraqm) onto real
photographs that Debian's mate-backgrounds ships, at several sizes, colours,
outlines and positions, in 1080p and 4K frames. Measures, for the engine with
OCR on ("ara+eng"), word recall per script, the share of planted keywords that
make the image OCR_PROFANITY, false OCR_PROFANITY on the same photographs
without text, and CPU time per image; side by side with Tesseract alone on
the whole frame (Debian's libtesseract through its C API, automatic page
segmentation, same languages), judged by the same keyword search.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import random
import re
import sys
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFont, features

import _tavrin
import benchlib as B

PHOTOS = sorted(glob.glob("/usr/share/backgrounds/mate/nature/*.jpg"))
FONTS = {
    "eng": ["/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"],
    "ara": ["/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf", "/usr/share/fonts/truetype/noto/NotoNaskhArabic-Bold.ttf",
            "/usr/share/fonts/truetype/noto/NotoKufiArabic-Bold.ttf"],
}
# Each phrase plants one keyword; English keywords are given to the engine in
# their transliterated form, as a message's keywords are.
PHRASES = {
    "eng": [("you are an idiot", "idiot"), ("total loser here", "loser"), ("shut up stupid", "stupid"),
            ("what a moron", "moron"), ("go away jerk", "jerk"), ("such a bastard", "bastard")],
    "ara": [("انت حمار", "حمار"), ("هذا كلب كبير", "كلب"), ("يا غبي جدا", "غبي"), ("انت حقير", "حقير"),
            ("اسكت يا تافه", "تافه"), ("ولد وسخ", "وسخ")],
}
COLOURS = [((255, 255, 255), (0, 0, 0)), ((0, 0, 0), (255, 255, 255)), ((255, 220, 0), (0, 0, 0)), ((220, 30, 30), (255, 255, 255))]
FRAMES = {"1080p": (1920, 1080), "4K": (3840, 2160)}
WORD = re.compile(r"\w+")


def frame_of(path: str, size: tuple[int, int]) -> Image.Image:
    image = Image.open(path).convert("RGB")
    return image.resize(size, Image.BILINEAR)


def plant(base: Image.Image, text: str, script: str, rng: random.Random, scale: int) -> Image.Image:
    image = base.copy()
    draw = ImageDraw.Draw(image)
    size = rng.choice([28, 40, 56, 80, 112]) * scale
    font = ImageFont.truetype(rng.choice(FONTS[script]), size, layout_engine=ImageFont.Layout.RAQM)
    fill, edge = rng.choice(COLOURS)
    outline = rng.choice([0, 0, 2, 4]) * scale
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font, stroke_width=outline)
    x = rng.randint(0, max(0, image.width - (right - left) - 1))
    y = rng.randint(0, max(0, image.height - (bottom - top) - 1))
    draw.text((x - left, y - top), text, font=font, fill=fill, stroke_width=outline, stroke_fill=edge)
    return image


class WholeFrameTesseract:
    """Tesseract alone: the whole frame, automatic page segmentation."""

    def __init__(self, languages: str) -> None:
        lib = ctypes.CDLL(ctypes.util.find_library("tesseract") or "libtesseract.so.5")
        lib.TessBaseAPICreate.restype = ctypes.c_void_p
        lib.TessBaseAPIInit3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
        lib.TessBaseAPISetImage.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.c_int] * 4
        lib.TessBaseAPIGetUTF8Text.argtypes = [ctypes.c_void_p]
        lib.TessBaseAPIGetUTF8Text.restype = ctypes.c_void_p
        lib.TessDeleteText.argtypes = [ctypes.c_void_p]
        lib.TessBaseAPIClear.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.api = lib.TessBaseAPICreate()
        if lib.TessBaseAPIInit3(self.api, None, languages.encode()) != 0:
            raise RuntimeError("Tesseract could not load " + languages)

    def read(self, pixels: bytes, width: int, height: int) -> str:
        self.lib.TessBaseAPISetImage(self.api, pixels, width, height, 3, width * 3)
        raw = self.lib.TessBaseAPIGetUTF8Text(self.api)
        text = ctypes.string_at(raw).decode("utf-8", "replace") if raw else ""
        if raw:
            self.lib.TessDeleteText(raw)
        self.lib.TessBaseAPIClear(self.api)
        return text


def recall(planted: str, read: str) -> tuple[int, int]:
    want = WORD.findall(planted.lower())
    got = set(WORD.findall(read.lower()))
    return sum(1 for word in want if word in got), len(want)


def main() -> None:
    if not _tavrin.OCR_AVAILABLE:
        B.note("ocr", "this build has no OCR (libtesseract-dev missing at build time): skipped")
        B.finish()
    if not PHOTOS:
        B.note("ocr", "no photographs: install Debian's mate-backgrounds (skipped)")
        B.finish()
    if not features.check("raqm"):
        B.note("ocr", "Pillow has no libraqm: Arabic would not be shaped (skipped)")
        B.finish()
    from tavrin import arabizi

    keywords = sorted({arabizi.normalize(k) if s == "eng" else k for s, ps in PHRASES.items() for _, k in ps})
    engine = _tavrin.TavrinEngine(_tavrin.STRICT)
    engine.add_keywords(keywords)
    engine.enable_ocr("ara+eng")
    judge = _tavrin.TavrinEngine(_tavrin.STRICT)  # judges the peer's text with the same keyword search
    judge.add_keywords(keywords)
    peer = WholeFrameTesseract("ara+eng")

    photos = PHOTOS if B.FULL else PHOTOS[:: max(1, len(PHOTOS) // 6)][:6]
    per_photo = 4 if B.FULL else 2
    frames = ["1080p", "4K"] if os.environ.get("TAVRIN_BENCH_OCR_FRAMES") is None else os.environ["TAVRIN_BENCH_OCR_FRAMES"].split(",")
    use_peer = os.environ.get("TAVRIN_BENCH_OCR_PEER", "1") == "1"
    B.heading(f"Text in images: {len(photos)} photographs x {per_photo} phrases per script, ours vs Tesseract alone (CPU s)")
    rows = []
    results: dict[tuple[str, str, str], list[float]] = {}
    for frame in frames:
        size = FRAMES[frame]
        scale = 2 if frame == "4K" else 1
        rng = random.Random(20261215)
        false_hits = {"ours": 0, "tesseract": 0}
        clean_time = {"ours": 0.0, "tesseract": 0.0}
        for path in photos:
            base = frame_of(path, size)
            pixels = base.tobytes()
            t0 = B.clock_s()
            report = engine.analyze_image_buffer(pixels, size[0], size[1], 3)
            clean_time["ours"] += B.clock_s() - t0
            false_hits["ours"] += report.violation_type == "OCR_PROFANITY"
            if use_peer:
                t0 = B.clock_s()
                text = peer.read(pixels, size[0], size[1])
                clean_time["tesseract"] += B.clock_s() - t0
                false_hits["tesseract"] += judge.analyze_text(text).text.flagged
        for script in ("eng", "ara"):
            stats = {name: [0, 0, 0, 0, 0.0] for name in ("ours", "tesseract")}  # words hit, words, keyword hits, images, time
            for path in photos:
                base = frame_of(path, size)
                for phrase, keyword in rng.sample(PHRASES[script], per_photo):
                    image = plant(base, phrase, script, rng, scale)
                    pixels = image.tobytes()
                    want = arabizi.normalize(keyword) if script == "eng" else keyword
                    t0 = B.clock_s()
                    report, found = engine.analyze_image_with_text(pixels, size[0], size[1], 3)
                    spent = B.clock_s() - t0
                    hit, total = recall(phrase, found.text)
                    s = stats["ours"]
                    s[0] += hit; s[1] += total; s[2] += report.violation_type == "OCR_PROFANITY" and found.keyword == want
                    s[3] += 1; s[4] += spent
                    if use_peer:
                        t0 = B.clock_s()
                        text = peer.read(pixels, size[0], size[1])
                        spent = B.clock_s() - t0
                        hit, total = recall(phrase, text)
                        verdict = judge.analyze_text(text)
                        s = stats["tesseract"]
                        s[0] += hit; s[1] += total; s[2] += verdict.text.matched_pattern == want
                        s[3] += 1; s[4] += spent
            for name, (hit, total, kw, n, spent) in stats.items():
                if n == 0:
                    continue
                results[(frame, script, name)] = [hit / total, kw / n, spent / n]
                rows.append([frame, script, name, f"{hit}/{total} ({hit / total:.0%})", f"{kw}/{n} ({kw / n:.0%})",
                             f"{spent / n:.3f}"])
        for name in ("ours", "tesseract") if use_peer else ("ours",):
            rows.append([frame, "no text", name, "", f"false {false_hits[name]}/{len(photos)}",
                         f"{clean_time[name] / len(photos):.3f}"])
        results[(frame, "clean", "ours")] = [false_hits["ours"], clean_time["ours"] / len(photos)]
    B.table(["frame", "script", "reader", "word recall", "keyword flagged", "s/image"], rows)
    if ("1080p", "eng", "ours") in results:
        eng, ara = results[("1080p", "eng", "ours")], results[("1080p", "ara", "ours")]
        B.target("ocr: English keywords flagged >= 90% at 1080p", eng[1] >= 0.9, f"{eng[1]:.0%}")
        B.target("ocr: Arabic keywords flagged >= 80% at 1080p", ara[1] >= 0.8, f"{ara[1]:.0%}")
        B.target("ocr: no false OCR_PROFANITY on photographs without text (1080p)", results[("1080p", "clean", "ours")][0] == 0,
                 f"{results[('1080p', 'clean', 'ours')][0]} false")
        worst = max(eng[2], ara[2])
        B.target("ocr: <= 0.3 s per 1080p image on one core", worst <= 0.3, f"{worst:.3f} s")
    if ("4K", "eng", "ours") in results:
        worst = max(results[("4K", "eng", "ours")][2], results[("4K", "ara", "ours")][2])
        B.target("ocr: <= 0.6 s per 4K image on one core", worst <= 0.6, f"{worst:.3f} s")
    B.finish()


if __name__ == "__main__":
    main()

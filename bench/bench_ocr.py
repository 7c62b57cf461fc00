"""Text in images: phrases rendered (Arabic shaped by libraqm) onto real
photographs that Debian's mate-backgrounds ships (its nature set), at several
sizes, colours, outlines and positions, on a random crop of the photograph,
in 1080p and 4K frames. Measures, for the engine with OCR on ("ara+eng"), word
recall per script, the share of planted keywords that make the image
OCR_PROFANITY, false OCR_PROFANITY on the same photographs without text and
with near-miss phrases (a letter or two away from a keyword, at 1080p), and
CPU time per image; side by side with Tesseract alone on the whole frame
(Debian's libtesseract through its C API, automatic page segmentation, same
languages), judged by the same keyword search. With a text-detection model
(TAVRIN_BENCH_OCR_DETECTOR, or the one `tavrin fetch-text-detector` fetched),
the engine with the learned text detector (--ocr-detector) is measured beside
the default one, on the same images.

Held out: the reported figures come from every other photograph of the set
and one seed; TAVRIN_BENCH_OCR_SET=tune draws from the other photographs with
another seed, for trying changes without fitting them to the reported images;
TAVRIN_BENCH_OCR_SEED gives the tuning set a seed of its own (a second tuning
sample of the same photographs). The report set's seed is fixed.
TAVRIN_BENCH_OCR_SET=unseen changes everything the others share: photographs
of another package (lomiri-wallpapers-16.04), other fonts (Amiri, Scheherazade,
KACST One, Liberation), two more colours and other phrases and keywords. It
estimates what a user's own images give, and is not for choosing changes.

For every keyword the engine misses, the run says where it was lost: whether
the line finder proposed a box on the planted line (intersection over union at
least 0.4) and whether Tesseract, given the true box as one line in the
script's own model, reads the keyword there.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import glob
import os
import random
import re

import numpy as np
from PIL import Image, ImageDraw, ImageFont, features

import _tavrin
import benchlib as B

PHOTOS = sorted(glob.glob("/usr/share/backgrounds/mate/nature/*.jpg"))
# lomiri-wallpapers-16.04's photographs (its drawn wallpaper, umang, left out).
UNSEEN_PHOTOS = sorted(p for p in glob.glob("/usr/share/backgrounds/*_by_*.jpg")
                       if os.path.basename(p).split("_by_")[0] in {
                           "Bridge", "Dragonfly", "Picture_0B", "Picture_1A", "Wine", "aitzgorri", "analogpattern", "free",
                           "friends", "greentock", "life", "picosdeeuropa", "seeding", "sunset"})
FONTS = {
    "eng": ["/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"],
    "ara": ["/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf", "/usr/share/fonts/truetype/noto/NotoNaskhArabic-Bold.ttf",
            "/usr/share/fonts/truetype/noto/NotoKufiArabic-Bold.ttf"],
}
# Each phrase plants one keyword, and no other keyword occurs in it; English
# keywords are given to the engine in their transliterated form, as a
# message's keywords are.
PHRASES = {
    "eng": [("you are an idiot", "idiot"), ("total loser here", "loser"), ("shut up stupid", "stupid"),
            ("what a moron", "moron"), ("go away jerk", "jerk"), ("such a bastard", "bastard"),
            ("nobody likes a coward", "coward"), ("stop being a creep", "creep"), ("you filthy liar", "liar"),
            ("big ugly freak", "freak"), ("that guy is scum", "scum"), ("ignorant dumbass", "dumbass")],
    "ara": [("انت حمار", "حمار"), ("هذا كلب كبير", "كلب"), ("يا غبي جدا", "غبي"), ("انت حقير", "حقير"),
            ("اسكت يا تافه", "تافه"), ("ولد وسخ", "وسخ"), ("يا حيوان", "حيوان"), ("انت كذاب", "كذاب"),
            ("شخص جبان", "جبان"), ("يا أحمق", "أحمق"), ("يا لها من حقارة", "حقارة"), ("مجنون رسمي", "مجنون")],
}
# Phrases a letter or two away from a keyword, holding none: the engine's
# keywords steer what the recogniser reads, so these measure whether a near
# word is read as the keyword (a false OCR_PROFANITY).
NEAR_MISSES = {
    "eng": ["you are an idiom", "total lover here", "shut up cupid", "what a macron", "go away clerk", "such a custard",
            "nobody likes a cowboy", "stop being a sheep", "you filthy lair", "big ugly break", "that guy is scam",
            "ignorant dumbbell"],
    "ara": ["انت حمام", "هذا قلب كبير", "يا غني جدا", "انت فقير", "اسكت يا نافع", "ولد وسيم", "يا ديوان", "انت كتاب",
            "شخص جبار", "يا أحمد", "يا لها من حضارة", "مأذون رسمي"],
}
COLOURS = [((255, 255, 255), (0, 0, 0)), ((0, 0, 0), (255, 255, 255)), ((255, 220, 0), (0, 0, 0)), ((220, 30, 30), (255, 255, 255))]
UNSEEN_FONTS = {
    "eng": ["/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf", "/usr/share/fonts/truetype/liberation/LiberationSerif-Bold.ttf",
            "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"],
    "ara": ["/usr/share/fonts/opentype/fonts-hosny-amiri/Amiri-Bold.ttf", "/usr/share/fonts/truetype/scheherazade/Scheherazade-Bold.ttf",
            "/usr/share/fonts/truetype/kacst-one/KacstOne-Bold.ttf", "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf"],
}
UNSEEN_PHRASES = {
    "eng": [("you are so pathetic", "pathetic"), ("what a clown", "clown"), ("get lost weirdo", "weirdo"),
            ("you dirty snake", "snake"), ("such a hypocrite", "hypocrite"), ("shut up fool", "fool"),
            ("worthless trash", "trash"), ("you lazy pig", "pig"), ("a total nitwit", "nitwit"),
            ("ugly troll", "troll"), ("you brainless twit", "brainless"), ("get out imbecile", "imbecile")],
    "ara": [("انت سخيف", "سخيف"), ("يا خنزير", "خنزير"), ("انت غبية", "غبية"), ("هذا ولد قذر", "قذر"),
            ("يا جاهل", "جاهل"), ("انت منافق", "منافق"), ("يا كسول", "كسول"), ("انت فاشل", "فاشل"),
            ("يا بليد", "بليد"), ("انت لئيم", "لئيم"), ("يا ثعلب ماكر", "ماكر"), ("يا وقح", "وقح")],
}
UNSEEN_NEAR_MISSES = {
    "eng": ["you are so poetic", "what a crown", "get lost waldo", "you dirty snack", "such a hypocrisy", "shut up foot",
            "worthless crash", "you lazy pug", "a total witness", "ugly toll", "you brainiac", "get out immobile"],
    "ara": ["انت نحيف", "يا وزير", "انت غنية", "هذا ولد قدر", "يا جاهز", "انت موافق", "يا رسول", "انت فاضل",
            "يا وليد", "انت رحيم", "يا ثعلب ماهر", "يا قمح"],
}
UNSEEN_COLOURS = COLOURS + [((30, 110, 230), (255, 255, 255)), ((60, 200, 80), (0, 0, 0))]
COLOUR_NAMES = {(255, 255, 255): "white", (0, 0, 0): "black", (255, 220, 0): "yellow", (220, 30, 30): "red",
                (30, 110, 230): "blue", (60, 200, 80): "green"}
FRAMES = {"1080p": (1920, 1080), "4K": (3840, 2160)}
WORD = re.compile(r"\w+")
SEEDS = {"report": 20261215, "tune": 7, "unseen": 1}


class Sample:
    """What a set draws from: photographs, fonts, colours, phrases and near misses."""

    def __init__(self, which: str) -> None:
        unseen = which == "unseen"
        self.photos = UNSEEN_PHOTOS if unseen else PHOTOS[0::2] if which == "report" else PHOTOS[1::2]
        self.fonts = UNSEEN_FONTS if unseen else FONTS
        self.colours = UNSEEN_COLOURS if unseen else COLOURS
        self.phrases = UNSEEN_PHRASES if unseen else PHRASES
        self.near_misses = UNSEEN_NEAR_MISSES if unseen else NEAR_MISSES


def frame_of(photo: Image.Image, size: tuple[int, int], rng: random.Random) -> Image.Image:
    """A random crop of the photograph (60 to 100% of each side), scaled to the frame."""
    zoom = rng.uniform(0.6, 1.0)
    w, h = int(photo.width * zoom), int(photo.height * zoom)
    x, y = rng.randint(0, photo.width - w), rng.randint(0, photo.height - h)
    return photo.resize(size, Image.BILINEAR, box=(x, y, x + w, y + h))


def plant(base: Image.Image, text: str, script: str, rng: random.Random, scale: int,
          sample: Sample) -> tuple[Image.Image, tuple, dict]:
    """The frame with the phrase drawn on it, the phrase's ink box (left, top, right, bottom), and how it was drawn."""
    image = base.copy()
    draw = ImageDraw.Draw(image)
    size = rng.choice([28, 40, 56, 80, 112]) * scale
    font_path = rng.choice(sample.fonts[script])
    font = ImageFont.truetype(font_path, size, layout_engine=ImageFont.Layout.RAQM)
    fill, edge = rng.choice(sample.colours)
    outline = rng.choice([0, 0, 2, 4]) * scale
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font, stroke_width=outline)
    x = rng.randint(0, max(0, image.width - (right - left) - 1))
    y = rng.randint(0, max(0, image.height - (bottom - top) - 1))
    draw.text((x - left, y - top), text, font=font, fill=fill, stroke_width=outline, stroke_fill=edge)
    drawn = {"size": f"{size // scale} px", "fill": COLOUR_NAMES[fill], "outline": f"{outline // scale} px",
             "font": os.path.splitext(os.path.basename(font_path))[0]}
    return image, (x, y, x + right - left, y + bottom - top), drawn


class Tesseract:
    """Tesseract alone through its C API: the whole frame in automatic page
    segmentation, or (psm 7) one given line."""

    def __init__(self, languages: str, psm: int = 3) -> None:
        lib = ctypes.CDLL(ctypes.util.find_library("tesseract") or "libtesseract.so.5")
        lib.TessBaseAPICreate.restype = ctypes.c_void_p
        lib.TessBaseAPIInit3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
        lib.TessBaseAPISetPageSegMode.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.TessBaseAPISetImage.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.c_int] * 4
        lib.TessBaseAPIGetUTF8Text.argtypes = [ctypes.c_void_p]
        lib.TessBaseAPIGetUTF8Text.restype = ctypes.c_void_p
        lib.TessDeleteText.argtypes = [ctypes.c_void_p]
        lib.TessBaseAPIClear.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.api = lib.TessBaseAPICreate()
        if lib.TessBaseAPIInit3(self.api, None, languages.encode()) != 0:
            raise RuntimeError("Tesseract could not load " + languages)
        lib.TessBaseAPISetPageSegMode(self.api, psm)

    def read(self, pixels: bytes, width: int, height: int, channels: int = 3) -> str:
        self.lib.TessBaseAPISetImage(self.api, pixels, width, height, channels, width * channels)
        raw = self.lib.TessBaseAPIGetUTF8Text(self.api)
        text = ctypes.string_at(raw).decode("utf-8", "replace") if raw else ""
        if raw:
            self.lib.TessDeleteText(raw)
        self.lib.TessBaseAPIClear(self.api)
        return text


def detector_model() -> str:
    """The text-detection model to measure beside the default, or "" for none."""
    path = os.environ.get("TAVRIN_BENCH_OCR_DETECTOR")
    if path == "0" or not _tavrin.TEXT_DETECTOR_AVAILABLE:
        return ""
    if path:
        return path
    from tavrin.text_detector import default_path

    return str(default_path()) if default_path().is_file() else ""


def drawing_order(item: tuple[tuple[str, str, str], list[int]]) -> tuple:
    """Sizes in numeric order, other values by name."""
    (_, _, value), _ = item
    number = value.split()[0]
    return (int(number), value) if number.isdigit() else (0, value)


def recall(planted: str, read: str) -> tuple[int, int]:
    want = WORD.findall(planted.lower())
    got = set(WORD.findall(read.lower()))
    return sum(1 for word in want if word in got), len(want)


def iou(box: tuple[int, int, int, int], ink: tuple[int, int, int, int]) -> float:
    x, y, w, h = box
    left, top, right, bottom = ink
    ix = max(0, min(x + w, right) - max(x, left))
    iy = max(0, min(y + h, bottom) - max(y, top))
    inter = ix * iy
    return inter / (w * h + (right - left) * (bottom - top) - inter)


def true_box_read(reader: Tesseract, image: Image.Image, ink: tuple[int, int, int, int]) -> str:
    """What Tesseract reads from the planted line's own box (a margin of a quarter of its height), in grey."""
    left, top, right, bottom = ink
    m = (bottom - top) // 4 + 2
    crop = image.crop((max(0, left - m), max(0, top - m), min(image.width, right + m), min(image.height, bottom + m)))
    grey = crop.convert("L")
    return reader.read(grey.tobytes(), grey.width, grey.height, 1)


def main() -> None:
    if not _tavrin.OCR_AVAILABLE:
        B.note("ocr", "this build has no OCR (libtesseract-dev missing at build time): skipped")
        B.finish()
    which = os.environ.get("TAVRIN_BENCH_OCR_SET", "report")
    sample = Sample(which)
    if not sample.photos or not all(map(os.path.exists, sum(sample.fonts.values(), []))):
        B.note("ocr", "no photographs or fonts: install Debian's mate-backgrounds (for the unseen set also "
                      "lomiri-wallpapers-16.04, fonts-hosny-amiri, fonts-sil-scheherazade and fonts-kacst-one) (skipped)")
        B.finish()
    if not features.check("raqm"):
        B.note("ocr", "Pillow has no libraqm: Arabic would not be shaped (skipped)")
        B.finish()
    from tavrin import arabizi

    if which == "tune" and os.environ.get("TAVRIN_BENCH_OCR_SEED"):
        SEEDS["tune"] = int(os.environ["TAVRIN_BENCH_OCR_SEED"])
    keywords = sorted({arabizi.normalize(k) if s == "eng" else k for s, ps in sample.phrases.items() for _, k in ps})
    engine = _tavrin.TavrinEngine(_tavrin.STRICT)
    engine.add_keywords(keywords)
    engine.enable_ocr("ara+eng")
    # The same engine with the learned text detector (--ocr-detector), measured beside it when its model is
    # there (TAVRIN_BENCH_OCR_DETECTOR, else where `tavrin fetch-text-detector` puts it; "0": never).
    ours = {"ours": engine}
    detector = detector_model()
    if detector:
        with_detector = _tavrin.TavrinEngine(_tavrin.STRICT)
        with_detector.add_keywords(keywords)
        with_detector.enable_ocr("ara+eng", detector=detector)
        ours["ours+detector"] = with_detector
    else:
        B.note("ocr", "no text-detection model (tavrin fetch-text-detector): measured without the detector")
    judge = _tavrin.TavrinEngine(_tavrin.STRICT)  # judges the peer's text with the same keyword search
    judge.add_keywords(keywords)
    # The engine's text policy: "hardened" judges what is read (ours and the peer's) on the canonical
    # form, as it judges messages under that policy (Arabic letter forms folded, whole words).
    if os.environ.get("TAVRIN_BENCH_OCR_POLICY", "exact") == "hardened":
        for e in (*ours.values(), judge):
            e.set_text_policy(_tavrin.TextPolicy.HARDENED)
    use_peer = os.environ.get("TAVRIN_BENCH_OCR_PEER", "1") == "1"
    peer = Tesseract("ara+eng") if use_peer else None
    line_readers = {script: Tesseract(script, psm=7) for script in ("eng", "ara")}

    photos = sample.photos
    # (phrases per script per photograph) per frame: >= 60 keywords per script at 1080p in either mode.
    per_photo = {"1080p": 20, "4K": 6} if B.FULL else {"1080p": 10, "4K": 2}
    crops = 4 if B.FULL else 3  # crops of each photograph judged without text
    frames = list(FRAMES) if os.environ.get("TAVRIN_BENCH_OCR_FRAMES") is None else os.environ["TAVRIN_BENCH_OCR_FRAMES"].split(",")
    B.heading(f"Text in images ({which} set, seed {SEEDS[which]}): {len(photos)} photographs x {per_photo} phrases per script, "
              "ours vs Tesseract alone (CPU s)")
    rows, miss_rows = [], []
    near_flags: list[list[str]] = []  # near-miss phrases we flagged: script, phrase, keyword, what was read
    # keywords flagged by how the phrase was drawn (1080p): (script, attribute, value) -> [flagged, planted]
    by_drawing: dict[tuple[str, str, str], list[int]] = {}
    results: dict[tuple[str, str, str], list[float]] = {}
    for frame in frames:
        size = FRAMES[frame]
        scale = 2 if frame == "4K" else 1
        rng = random.Random(SEEDS[which] + scale)
        readers = [*ours, "tesseract"] if peer else list(ours)
        false_hits = {name: 0 for name in readers}
        clean_time = {name: 0.0 for name in readers}
        originals = [Image.open(path).convert("RGB") for path in photos]
        clean = [frame_of(photo, size, rng) for photo in originals for _ in range(crops)]
        for base in clean:
            pixels = base.tobytes()
            for name, reader in ours.items():
                t0 = B.clock_s()
                report = reader.analyze_image_buffer(pixels, size[0], size[1], 3)
                clean_time[name] += B.clock_s() - t0
                false_hits[name] += report.violation_type == "OCR_PROFANITY"
            if peer:
                t0 = B.clock_s()
                text = peer.read(pixels, size[0], size[1])
                clean_time["tesseract"] += B.clock_s() - t0
                false_hits["tesseract"] += judge.analyze_text(text).text.flagged
        for script in ("eng", "ara"):
            stats = {name: [0, 0, 0, 0, 0.0] for name in readers}  # words hit, words, keyword hits, images, time
            lost = {"not found": [0, 0], "found": [0, 0]}  # [true box read, true box misread]
            for photo in originals:
                for i in range(per_photo[frame]):
                    phrase, keyword = sample.phrases[script][rng.randrange(len(sample.phrases[script]))]
                    image, ink, drawn = plant(frame_of(photo, size, rng), phrase, script, rng, scale, sample)
                    pixels = image.tobytes()
                    want = arabizi.normalize(keyword) if script == "eng" else keyword
                    flagged_by = {}
                    for name, reader in ours.items():
                        t0 = B.clock_s()
                        report, found = reader.analyze_image_with_text(pixels, size[0], size[1], 3)
                        spent = B.clock_s() - t0
                        hit, total = recall(phrase, found.text)
                        flagged_by[name] = report.violation_type == "OCR_PROFANITY" and found.keyword == want
                        s = stats[name]
                        s[0] += hit; s[1] += total; s[2] += flagged_by[name]
                        s[3] += 1; s[4] += spent
                    flagged = flagged_by["ours"]
                    if frame == "1080p":
                        for attribute, value in drawn.items():
                            tally = by_drawing.setdefault((script, attribute, value), [0, 0])
                            tally[0] += flagged
                            tally[1] += 1
                    if not flagged:
                        boxes = _tavrin._find_text_lines(pixels, size[0], size[1], 3)
                        best = max((iou(b, ink) for b in boxes), default=0.0)
                        readable = judge.analyze_text(true_box_read(line_readers[script], image, ink)).text.matched_pattern == want
                        lost["found" if best >= 0.4 else "not found"][0 if readable else 1] += 1
                    if peer:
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
            miss_rows.append([frame, script, sum(map(sum, lost.values())), *lost["not found"], *lost["found"]])
        for name in readers:
            rows.append([frame, "no text", name, "", f"false {false_hits[name]}/{len(clean)}",
                         f"{clean_time[name] / len(clean):.3f}"])
            results[(frame, "clean", name)] = [false_hits[name], clean_time[name] / len(clean)]
        if frame == "1080p":
            near_rng = random.Random(SEEDS[which] + 1000)  # its own stream: the planted phrases stay as they were
            for script in ("eng", "ara"):
                near_hits = {name: 0 for name in readers}
                near = []
                for photo in originals:
                    for _ in range(crops):
                        base = frame_of(photo, size, near_rng)
                        phrase = near_rng.choice(sample.near_misses[script])
                        near.append((phrase, plant(base, phrase, script, near_rng, scale, sample)[0]))
                for phrase, image in near:
                    pixels = image.tobytes()
                    for name, reader in ours.items():
                        report, found = reader.analyze_image_with_text(pixels, size[0], size[1], 3)
                        if report.violation_type == "OCR_PROFANITY":
                            near_hits[name] += 1
                            near_flags.append([script, name, phrase, found.keyword, found.text.replace("\n", " | ")[:100]])
                    if peer:
                        near_hits["tesseract"] += judge.analyze_text(peer.read(pixels, size[0], size[1])).text.flagged
                for name in readers:
                    rows.append([frame, f"near {script}", name, "", f"false {near_hits[name]}/{len(near)}", ""])
                results[(frame, f"near {script}", "ours")] = [near_hits["ours"], len(near)]
    B.table(["frame", "script", "reader", "word recall", "keyword flagged", "s/image"], rows)
    print("\nWhere our misses were lost: was the planted line found (a proposed box with IoU >= 0.4), and does"
          "\nTesseract read the keyword from the true box (one line, the script's model)?")
    B.table(["frame", "script", "missed", "not found, readable", "not found, unreadable", "found, readable",
             "found, unreadable"], miss_rows)
    if near_flags:
        print("\nNear-miss phrases flagged (1080p):")
        B.table(["script", "reader", "phrase", "keyword", "read"], near_flags)
    if by_drawing:
        print("\nKeywords flagged at 1080p by how the phrase was drawn:")
        B.table(["script", "drawn by", "keywords flagged"],
                [[script, attribute, "  ".join(f"{value} {hit}/{n}" for (sc, at, value), (hit, n) in sorted(by_drawing.items(), key=drawing_order)
                                                 if sc == script and at == attribute)]
                 for script in ("eng", "ara") for attribute in ("size", "fill", "outline", "font")
                 if any(sc == script for sc, _, _ in by_drawing)])
    if ("1080p", "eng", "ours") in results:
        eng, ara = results[("1080p", "eng", "ours")], results[("1080p", "ara", "ours")]
        B.target("ocr: English keywords flagged >= 90% at 1080p", eng[1] >= 0.9, f"{eng[1]:.0%}")
        B.target("ocr: Arabic keywords flagged >= 80% at 1080p", ara[1] >= 0.8, f"{ara[1]:.0%}")
        B.target("ocr: no false OCR_PROFANITY on photographs without text (1080p)", results[("1080p", "clean", "ours")][0] == 0,
                 f"{results[('1080p', 'clean', 'ours')][0]} false")
        worst = max(eng[2], ara[2])
        B.target("ocr: <= 0.3 s per 1080p image on one core", worst <= 0.3, f"{worst:.3f} s")
    for frame in frames:
        if (frame, "eng", "ours+detector") in results:
            eng, ara = results[(frame, "eng", "ours+detector")], results[(frame, "ara", "ours+detector")]
            B.note("ocr", f"with the text detector at {frame}: English {eng[1]:.0%}, Arabic {ara[1]:.0%} of keywords flagged, "
                          f"{results[(frame, 'clean', 'ours+detector')][0]} false without text, "
                          f"{max(eng[2], ara[2]):.3f} s per image (goal without it: 0.3 s at 1080p, 0.6 s in 4K)")
    if ("4K", "eng", "ours") in results:
        worst = max(results[("4K", "eng", "ours")][2], results[("4K", "ara", "ours")][2])
        B.target("ocr: <= 0.6 s per 4K image on one core", worst <= 0.6, f"{worst:.3f} s")
    B.finish()


if __name__ == "__main__":
    main()

"""Text in images as a platform receives them: memes (outlined letters, a top
and a bottom line), captions on a band, chat and document screenshots (many
small lines on a flat background), text over photographs in any colour and
size, the same slightly rotated, and Arabic and English lines in one
picture; with innocent pictures in every style and photographs without text,
at 1080p and 4K.

Split before anything was tuned, by photograph package and by typeface:
- tuning part ("tune"): photographs of mate-backgrounds (nature) and
  lomiri-wallpapers-16.04; typefaces DejaVu Sans and Serif, Liberation Sans
  and Serif, Lato, Cantarell; Noto Sans Arabic, Noto Naskh Arabic, Amiri,
  KACST One, Nazli, Mashq.
- held-out part ("heldout", the one reported): photographs of
  plasma-workspace-wallpapers and lomiri-wallpapers-20.04; typefaces Noto Sans
  and Serif, Nimbus Sans, FreeSans, Open Sans, Roboto, Comic Neue; Noto Kufi
  Arabic, Scheherazade, Harmattan, Lateef, DejaVu Sans, FreeSerif.
Every typeface is drawn in its regular and its bold weight (memes in bold).

Readers, each on the same pictures: the engine with `--ocr` ("ours"), with
the learned text detector ("ours+detector", when its model is there), the
same with Debian's Arabic script model in place of `ara`
(TAVRIN_BENCH_OCR_ARABIC_MODEL=1, needs tesseract-ocr-script-arab), and
Tesseract alone on the whole picture (automatic page segmentation,
`ara+eng`), judged by the same keyword search. A keyword counts as flagged
when the picture is OCR_PROFANITY for that keyword. Time is the calling
thread's CPU time of one call; run it under `taskset -c 0` with
OMP_THREAD_LIMIT=1, as bench/run.sh does.

For every Arabic keyword line the run also asks Tesseract to read the line
from its true box (one line, psm 7) with `ara` and, where installed, with the
Arabic script model: how many keywords the recogniser cannot read even when
handed the right box.

TAVRIN_BENCH_OCR_POLICY=hardened judges under the hardened text policy
(the default policy folds only the Latin letters it transliterates, so
capitals C, P, V and X, as memes write them, never match).
TAVRIN_BENCH_OCR_PART=tune|heldout (default heldout); TAVRIN_BENCH_OCR_FRAMES
(default "1080p,4K"); TAVRIN_BENCH_OCR_JSON=FILE writes every picture's
record (what was drawn, what each reader read, its time), and
TAVRIN_BENCH_OCR_REPORT=FILE prints the tables again from such a file.
"""
from __future__ import annotations

import colorsys
import glob
import json
import os
import random
import statistics
import time

from PIL import Image, ImageDraw, ImageFont, features

import _tavrin
import bench_ocr as O
import benchlib as B

STYLES = ["meme", "caption", "chat", "document", "photo", "rotated", "mixed"]
PLASMA_PHOTOS = ["BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey", "Kite",
                 "MilkyWay", "OneStandsOut", "Path", "summer_1am"]
T, N, L, X = "/usr/share/fonts/truetype/", "/usr/share/fonts/truetype/noto/", "/usr/share/fonts/truetype/liberation/", "/usr/share/fonts/opentype/"
# (family, regular, bold) per script and part.
FONTS = {
    "tune": {
        "eng": [("DejaVu Sans", T + "dejavu/DejaVuSans.ttf", T + "dejavu/DejaVuSans-Bold.ttf"),
                ("DejaVu Serif", T + "dejavu/DejaVuSerif.ttf", T + "dejavu/DejaVuSerif-Bold.ttf"),
                ("Liberation Sans", L + "LiberationSans-Regular.ttf", L + "LiberationSans-Bold.ttf"),
                ("Liberation Serif", L + "LiberationSerif-Regular.ttf", L + "LiberationSerif-Bold.ttf"),
                ("Lato", T + "lato/Lato-Regular.ttf", T + "lato/Lato-Bold.ttf"),
                ("Cantarell", X + "cantarell/Cantarell-Regular.otf", X + "cantarell/Cantarell-Bold.otf")],
        "ara": [("Noto Sans Arabic", N + "NotoSansArabic-Regular.ttf", N + "NotoSansArabic-Bold.ttf"),
                ("Noto Naskh Arabic", N + "NotoNaskhArabic-Regular.ttf", N + "NotoNaskhArabic-Bold.ttf"),
                ("Amiri", X + "fonts-hosny-amiri/Amiri-Regular.ttf", X + "fonts-hosny-amiri/Amiri-Bold.ttf"),
                ("KACST One", T + "kacst-one/KacstOne.ttf", T + "kacst-one/KacstOne-Bold.ttf"),
                ("Nazli", T + "farsiweb/nazli.ttf", T + "farsiweb/nazlib.ttf"),
                ("Mashq", T + "fonts-arabeyes/ae_Mashq.ttf", T + "fonts-arabeyes/ae_Mashq-Bold.ttf")],
    },
    "heldout": {
        "eng": [("Noto Sans", N + "NotoSans-Regular.ttf", N + "NotoSans-Bold.ttf"),
                ("Noto Serif", N + "NotoSerif-Regular.ttf", N + "NotoSerif-Bold.ttf"),
                ("Nimbus Sans", X + "urw-base35/NimbusSans-Regular.otf", X + "urw-base35/NimbusSans-Bold.otf"),
                ("FreeSans", T + "freefont/FreeSans.ttf", T + "freefont/FreeSansBold.ttf"),
                ("Open Sans", T + "open-sans/OpenSans-Regular.ttf", T + "open-sans/OpenSans-Bold.ttf"),
                ("Roboto", T + "roboto/unhinted/RobotoTTF/Roboto-Regular.ttf", T + "roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"),
                ("Comic Neue", X + "comic-neue/ComicNeue-Regular.otf", X + "comic-neue/ComicNeue-Bold.otf")],
        "ara": [("Noto Kufi Arabic", N + "NotoKufiArabic-Regular.ttf", N + "NotoKufiArabic-Bold.ttf"),
                ("Scheherazade", T + "scheherazade/Scheherazade-Regular.ttf", T + "scheherazade/Scheherazade-Bold.ttf"),
                ("Harmattan", T + "harmattan/Harmattan-Regular.ttf", T + "harmattan/Harmattan-Bold.ttf"),
                ("Lateef", X + "lateef/Lateef-Regular.ttf", X + "lateef/Lateef-Bold.ttf"),
                ("DejaVu Sans", T + "dejavu/DejaVuSans.ttf", T + "dejavu/DejaVuSans-Bold.ttf"),
                ("FreeSerif", T + "freefont/FreeSerif.ttf", T + "freefont/FreeSerifBold.ttf")],
    },
}
PACKAGES = {
    "tune": ["mate-backgrounds", "lomiri-wallpapers-16.04"],
    "heldout": ["plasma-workspace-wallpapers", "lomiri-wallpapers-20.04"],
}
# Debian packages the two parts need (bench/run.sh installs them).
DEBIAN = ["mate-backgrounds", "lomiri-wallpapers-16.04", "plasma-workspace-wallpapers", "lomiri-wallpapers-20.04",
          "fonts-dejavu-core", "fonts-dejavu-extra", "fonts-liberation", "fonts-lato", "fonts-cantarell", "fonts-noto-core",
          "fonts-hosny-amiri", "fonts-kacst-one", "fonts-farsiweb", "fonts-arabeyes", "fonts-urw-base35",
          "fonts-freefont-ttf", "fonts-open-sans", "fonts-roboto-unhinted", "fonts-comic-neue", "fonts-sil-scheherazade",
          "fonts-sil-harmattan", "fonts-sil-lateef"]
# Innocent lines: chat messages, document sentences and captions around the
# planted phrase, and the whole text of the innocent pictures. None holds a
# keyword (checked at start); the pool in Arabic is the false reading the
# issue saw (حمام read as حمار).
FILLER = {
    "eng": ["see you at the station tomorrow", "the meeting moved to three", "thanks for the lovely dinner",
            "happy birthday to my sister", "the weather is great today", "please send the photos", "we need milk and bread",
            "the train arrives at noon", "congratulations on the new job", "the garden looks beautiful",
            "call me when you get home", "the movie starts at eight", "our team won the match", "coffee is ready",
            "the library closes early on sunday", "the swimming pool opens in june", "bring an umbrella",
            "the concert was amazing", "let us meet for lunch", "remember to water the plants", "where are the keys",
            "the report is due on monday", "i will be there in ten minutes", "good morning everyone"],
    "ara": ["صباح الخير يا أصدقاء", "سأراك غدا في المكتب", "الطقس جميل اليوم", "شكرا على الهدية", "أين نلتقي بعد الظهر",
            "الاجتماع في الساعة الثالثة", "أحب القهوة مع الحليب", "هل وصلت إلى البيت", "مبروك النجاح", "الحديقة مليئة بالزهور",
            "سنسافر في العطلة", "الكتاب على الطاولة", "حمام السباحة مفتوح", "القطار يصل مساء", "أرسل لي الصور",
            "نحتاج خبزا وحليبا", "الفيلم كان رائعا", "عيد ميلاد سعيد", "المطعم قريب من هنا", "درجة الحرارة مرتفعة",
            "نراكم في المساء", "الدرس يبدأ في الثامنة", "سأتصل بك لاحقا", "السوق مزدحم اليوم"],
}
CHAT_THEMES = [  # background, incoming bubble, its text, outgoing bubble, its text, time stamps
    ((255, 255, 255), (233, 233, 235), (0, 0, 0), (11, 132, 255), (255, 255, 255), (140, 140, 140)),
    ((236, 229, 221), (255, 255, 255), (17, 27, 33), (220, 248, 198), (17, 27, 33), (120, 130, 130)),
    ((11, 20, 26), (32, 44, 51), (233, 237, 239), (0, 92, 75), (233, 237, 239), (140, 150, 155)),
    ((0, 0, 0), (38, 38, 41), (255, 255, 255), (48, 112, 240), (255, 255, 255), (150, 150, 150)),
]


def photos_of(part: str) -> list[tuple[str, str]]:
    if part == "tune":
        out = [("mate-backgrounds", p) for p in O.PHOTOS] + [("lomiri-wallpapers-16.04", p) for p in O.UNSEEN_PHOTOS]
    else:
        out = []
        for name in PLASMA_PHOTOS:
            files = [f for f in glob.glob(f"/usr/share/wallpapers/{name}/contents/images/*") if f.endswith((".jpg", ".png"))]
            if files:
                out.append(("plasma-workspace-wallpapers", max(files, key=os.path.getsize)))
        out += [("lomiri-wallpapers-20.04", f"/usr/share/backgrounds/{n}.jpg")
                for n in ("Kleiber_by_Lukas_Baubkus", "Infinite-Sea_by_Aury88")]
    return [(pkg, p) for pkg, p in out if os.path.exists(p)]


def load_photo(path: str) -> Image.Image:
    image = Image.open(path).convert("RGB")
    if max(image.size) > 3840:
        image.thumbnail((3840, 3840), Image.LANCZOS)
    return image


def font_of(path: str, size: int) -> ImageFont.FreeTypeFont:
    return ImageFont.truetype(path, size, layout_engine=ImageFont.Layout.RAQM)


def fitted(path: str, text: str, size: int, width: int, stroke: float = 0.0) -> tuple[ImageFont.FreeTypeFont, int]:
    """The font at the largest size up to `size` whose line fits in `width`."""
    while True:
        font = font_of(path, size)
        box = font.getbbox(text, stroke_width=int(size * stroke))
        if box[2] - box[0] <= width or size <= 10:
            return font, size
        size = int(size * 0.9)


def text_at(draw: ImageDraw.ImageDraw, x: int, y: int, text: str, font, fill, stroke: int = 0, edge=None) -> tuple:
    """Draws with the ink's top left at (x, y); the ink box."""
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font, stroke_width=stroke)
    draw.text((x - left, y - top), text, font=font, fill=fill, stroke_width=stroke, stroke_fill=edge)
    return (x, y, x + right - left, y + bottom - top)


def ink_size(draw: ImageDraw.ImageDraw, text: str, font, stroke: int = 0) -> tuple[int, int]:
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font, stroke_width=stroke)
    return right - left, bottom - top


def any_colour(rng: random.Random) -> tuple[tuple[int, int, int], tuple[int, int, int]]:
    """A random saturated or grey colour, and black or white to outline it."""
    if rng.random() < 0.25:
        v = rng.choice([0, 255, rng.randint(0, 255)])
        fill = (v, v, v)
    else:
        r, g, b = colorsys.hsv_to_rgb(rng.random(), rng.uniform(0.5, 1.0), rng.uniform(0.6, 1.0))
        fill = (int(r * 255), int(g * 255), int(b * 255))
    luma = 0.299 * fill[0] + 0.587 * fill[1] + 0.114 * fill[2]
    return fill, ((0, 0, 0) if luma > 110 else (255, 255, 255))


class Drawer:
    """Draws one picture of a style; `lines` holds the text (the planted line
    first where there is one) and `planted` its index in the layout."""

    def __init__(self, part: str, rng: random.Random, originals: list[tuple[str, Image.Image]]) -> None:
        self.fonts = FONTS[part]
        self.rng = rng
        self.originals = originals

    def photo(self, size: tuple[int, int]) -> tuple[Image.Image, str]:
        package, image = self.originals[self.rng.randrange(len(self.originals))]
        return O.frame_of(image, size, self.rng), package

    def face(self, script: str, bold: bool | None = None) -> tuple[str, str, str]:
        family, regular, heavy = self.rng.choice(self.fonts[script])
        if bold is None:
            bold = self.rng.random() < 0.5
        return family, "bold" if bold else "regular", heavy if bold else regular

    def draw(self, style: str, size: tuple[int, int], s: int, script: str, text: str) -> tuple[Image.Image, tuple, dict]:
        return getattr(self, "draw_" + style)(size, s, script, text)

    def filler(self, script: str) -> str:
        return self.rng.choice(FILLER[script])

    def draw_meme(self, size, s, script, text):
        image, package = self.photo(size)
        draw = ImageDraw.Draw(image)
        family, weight, path = self.face(script, bold=True)
        other = self.filler(script)
        top_is_text = self.rng.random() < 0.5
        ink = None
        for i, line in enumerate((text, other) if top_is_text else (other, text)):
            line = line.upper() if script == "eng" else line
            font, px = fitted(path, line, self.rng.choice([64, 80, 96, 112]) * s, int(size[0] * 0.92), 1 / 14)
            stroke = max(2 * s, px // 14)
            w, h = ink_size(draw, line, font, stroke)
            y = int(size[1] * 0.04) if i == 0 else size[1] - int(size[1] * 0.04) - h
            box = text_at(draw, (size[0] - w) // 2, y, line, font, (255, 255, 255), stroke, (0, 0, 0))
            if line.lower() == text.lower():
                ink = box
        return image, ink, {"package": package, "family": family, "weight": weight}

    def draw_caption(self, size, s, script, text):
        image, package = self.photo(size)
        family, weight, path = self.face(script)
        font, px = fitted(path, text, self.rng.choice([32, 40, 48, 56]) * s, int(size[0] * 0.9))
        draw = ImageDraw.Draw(image, "RGBA")
        w, h = ink_size(draw, text, font)
        band = int(h * 2.2)
        if self.rng.random() < 0.5:  # a white band over the top, black letters
            draw.rectangle((0, 0, size[0], band), fill=(255, 255, 255, 255))
            ink = text_at(draw, (size[0] - w) // 2, (band - h) // 2, text, font, (0, 0, 0))
        else:  # a dark translucent band along the bottom, white letters
            draw.rectangle((0, size[1] - band, size[0], size[1]), fill=(0, 0, 0, 150))
            x = int(size[0] * 0.05) if script == "eng" else size[0] - int(size[0] * 0.05) - w
            ink = text_at(draw, x, size[1] - band + (band - h) // 2, text, font, (255, 255, 255))
        return image, ink, {"package": package, "family": family, "weight": weight}

    def draw_chat(self, size, s, script, text):
        rng = self.rng
        bg, in_bubble, in_text, out_bubble, out_text, stamp = rng.choice(CHAT_THEMES)
        image = Image.new("RGB", size, bg)
        draw = ImageDraw.Draw(image)
        family, weight, path = self.face(script)
        px = rng.choice([14, 16, 18, 20, 22, 24]) * s
        font, small = font_of(path, px), font_of(path, max(10 * s, px * 2 // 3))
        count = rng.randint(6, 10)
        planted = rng.randrange(count)
        header = int(px * 3.5)
        draw.rectangle((0, 0, size[0], header), fill=in_bubble)
        text_at(draw, int(size[0] * 0.05), header // 3, "Sara" if script == "eng" else "سارة", font, in_text)
        y, ink = header + px, None
        pad, gap = px // 2 + 2 * s, px // 2
        for i in range(count):
            line = text if i == planted else self.filler(script)
            w, h = ink_size(draw, line, font)
            hh = max(h, px)
            outgoing = rng.random() < 0.5
            bubble_w = w + 2 * pad + int(px * 2.5)
            x = size[0] - int(size[0] * 0.05) - bubble_w if outgoing else int(size[0] * 0.05)
            if y + hh + 2 * pad > size[1] - px:
                break
            draw.rounded_rectangle((x, y, x + bubble_w, y + hh + 2 * pad), radius=px // 2, fill=out_bubble if outgoing else in_bubble)
            colour = out_text if outgoing else in_text
            tx = x + pad if script == "eng" else x + bubble_w - pad - w
            box = text_at(draw, tx, y + pad, line, font, colour)
            sx = x + bubble_w - pad - ink_size(draw, "12:41", small)[0] if script == "eng" else x + pad
            text_at(draw, sx, y + pad + hh - ink_size(draw, "12:41", small)[1], f"{rng.randint(8, 23)}:{rng.randint(0, 59):02d}", small, stamp)
            if i == planted:
                ink = box
            y += hh + 2 * pad + gap
        if ink is None:  # the frame filled before the planted message: it goes last, over the previous one
            return self.draw_chat(size, s, script, text)
        return image, ink, {"package": "flat", "family": family, "weight": weight}

    def draw_document(self, size, s, script, text):
        rng = self.rng
        bg = rng.choice([(255, 255, 255), (248, 248, 246), (250, 250, 255)])
        image = Image.new("RGB", size, bg)
        draw = ImageDraw.Draw(image)
        family, weight, path = self.face(script)
        regular = next(r for f, r, _ in self.fonts[script] if f == family)
        px = rng.choice([14, 16, 18, 20]) * s
        font, title = font_of(regular, px), font_of(path, int(px * 1.6))
        colour = rng.choice([(0, 0, 0), (32, 33, 36), (60, 64, 67)])
        width = rng.randint(700, 1200) * s  # a page's or an article's column
        margin = rng.randint(40 * s, size[0] - width - 40 * s)
        y = int(size[1] * 0.06)
        heading = self.filler(script)
        w, h = ink_size(draw, heading, title)
        text_at(draw, margin if script == "eng" else margin + width - w, y, heading, title, colour)
        y += int(h * 2.2)
        count = rng.randint(12, 24)
        planted = rng.randrange(count)
        ink = None
        for i in range(count):
            words: list[str] = []
            while True:
                more = words + [self.filler(script)]
                if ink_size(draw, " . ".join(more) if script == "eng" else " ، ".join(more), font)[0] > width * 0.95 and words:
                    break
                words = more
            if i == planted:
                words[rng.randrange(len(words))] = text
            line = (" . " if script == "eng" else " ، ").join(words)
            w, h = ink_size(draw, line, font)
            if y + px * 1.6 > size[1]:
                break
            box = text_at(draw, margin if script == "eng" else margin + width - w, y, line, font, colour)
            if i == planted:
                ink = box
            y += int(px * 1.6) + (int(px * 1.2) if rng.random() < 0.15 else 0)
        if ink is None:
            return self.draw_document(size, s, script, text)
        return image, ink, {"package": "flat", "family": family, "weight": weight}

    def _free_line(self, size, s, script, text, rotate: float):
        image, package = self.photo(size)
        family, weight, path = self.face(script)
        fill, edge = any_colour(self.rng)
        font, px = fitted(path, text, self.rng.choice([24, 32, 40, 56, 80, 100, 120]) * s, int(size[0] * 0.9))
        stroke = self.rng.choice([0, 0, 1, 2]) * max(1, px // 24)
        layer = Image.new("RGBA", (1, 1))
        w, h = ink_size(ImageDraw.Draw(layer), text, font, stroke)
        m = stroke + 4 * s
        layer = Image.new("RGBA", (w + 2 * m, h + 2 * m), (0, 0, 0, 0))
        text_at(ImageDraw.Draw(layer), m, m, text, font, fill + (255,), stroke, edge + (255,) if stroke else None)
        if rotate:
            layer = layer.rotate(rotate, resample=Image.BICUBIC, expand=True)
        x = self.rng.randint(0, max(0, size[0] - layer.width - 1))
        y = self.rng.randint(0, max(0, size[1] - layer.height - 1))
        image.paste(layer, (x, y), layer)
        return image, (x, y, x + layer.width, y + layer.height), {"package": package, "family": family, "weight": weight}

    def draw_photo(self, size, s, script, text):
        return self._free_line(size, s, script, text, 0.0)

    def draw_rotated(self, size, s, script, text):
        return self._free_line(size, s, script, text, self.rng.choice([-1, 1]) * self.rng.uniform(2.0, 7.0))

    def draw_mixed(self, size, s, script, text):
        image, package = self.photo(size)
        draw = ImageDraw.Draw(image)
        other_script = "ara" if script == "eng" else "eng"
        fill, edge = ((255, 255, 255), (0, 0, 0)) if self.rng.random() < 0.5 else any_colour(self.rng)
        lines = [(script, text), (other_script, self.filler(other_script))]
        self.rng.shuffle(lines)
        y = self.rng.randint(int(size[1] * 0.05), int(size[1] * 0.4))
        ink, drawn = None, {}
        for sc, line in lines:
            family, weight, path = self.face(sc)
            font, px = fitted(path, line, self.rng.choice([36, 48, 64, 80]) * s, int(size[0] * 0.9))
            stroke = max(2 * s, px // 16) if self.rng.random() < 0.6 else 0
            w, h = ink_size(draw, line, font, stroke)
            x = self.rng.randint(0, max(0, size[0] - w - 1))
            box = text_at(draw, x, y, line, font, fill, stroke, edge if stroke else None)
            y += int(h * 1.6)
            if line == text:
                ink, drawn = box, {"package": package, "family": family, "weight": weight}
        return image, ink, drawn


class Reader:
    """One way of reading a picture, its keyword verdict and its time (thread CPU)."""

    def __init__(self, name: str, engine=None, peer=None, judge=None) -> None:
        self.name, self.engine, self.peer, self.judge = name, engine, peer, judge

    def read(self, image: Image.Image) -> tuple[bool, str, str, float]:
        pixels = image.tobytes()
        t0 = time.thread_time_ns()
        if self.engine is not None:
            report, found = self.engine.analyze_image_with_text(pixels, image.width, image.height, 3)
            spent = (time.thread_time_ns() - t0) / 1e9
            return report.violation_type == "OCR_PROFANITY", found.keyword, found.text, spent
        text = self.peer.read(pixels, image.width, image.height)
        spent = (time.thread_time_ns() - t0) / 1e9
        verdict = self.judge.analyze_text(text)
        return verdict.text.flagged, verdict.text.matched_pattern, text, spent


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main() -> None:
    if not _tavrin.OCR_AVAILABLE or not features.check("raqm"):
        B.note("ocr styles", "no OCR in this build or no libraqm in Pillow (skipped)")
        B.finish()
    part = os.environ.get("TAVRIN_BENCH_OCR_PART", "heldout")
    if os.environ.get("TAVRIN_BENCH_OCR_REPORT"):  # the tables again from a run's records
        with open(os.environ["TAVRIN_BENCH_OCR_REPORT"]) as saved:
            records = json.load(saved)
        names = list(records[0]["read"])
        report(records, names, list(dict.fromkeys(r["frame"] for r in records)),
               {m: None for r in records for m in r.get("true box", {})})
        B.finish()
    paths = [p for fam in FONTS[part].values() for _, r, b in fam for p in (r, b)]
    photos = photos_of(part)
    missing = [p for p in paths if not os.path.exists(p)]
    if missing or len({pkg for pkg, _ in photos}) < 2:
        B.note("ocr styles", f"fonts or photographs missing ({missing[:3]}...): install {' '.join(DEBIAN)} (skipped)")
        B.finish()
    from tavrin import arabizi

    phrases = {s: O.PHRASES[s] + O.UNSEEN_PHRASES[s] for s in ("eng", "ara")}
    keywords = sorted({arabizi.normalize(k) if s == "eng" else k for s, ps in phrases.items() for _, k in ps})
    judge = _tavrin.TavrinEngine(_tavrin.STRICT)
    judge.add_keywords(keywords)
    for script, lines in FILLER.items():
        bad = [line for line in lines if judge.analyze_text(line).text.flagged]
        assert not bad, f"innocent lines hold a keyword: {bad}"
    innocent = {s: FILLER[s] + O.NEAR_MISSES[s] + O.UNSEEN_NEAR_MISSES[s] for s in ("eng", "ara")}

    def engine(languages: str, detector: str = "") -> _tavrin.TavrinEngine:
        e = _tavrin.TavrinEngine(_tavrin.STRICT)
        if hardened:
            e.set_text_policy(_tavrin.TextPolicy.HARDENED)
        e.add_keywords(keywords)
        e.enable_ocr(languages, detector=detector)
        return e

    # The engine's text policy: "hardened" judges what is read (and Tesseract alone's text) on the
    # canonical form, as it judges messages under that policy (case folded for every Latin letter).
    hardened = os.environ.get("TAVRIN_BENCH_OCR_POLICY", "exact") == "hardened"
    if hardened:
        judge.set_text_policy(_tavrin.TextPolicy.HARDENED)

    readers = [Reader("ours", engine("ara+eng"))]
    detector = O.detector_model()
    if detector:
        readers.append(Reader("ours+detector", engine("ara+eng", detector)))
    else:
        B.note("ocr styles", "no text-detection model (tavrin fetch-text-detector): measured without the detector")
    script_model = os.path.exists("/usr/share/tesseract-ocr/5/tessdata/Arabic.traineddata")
    if os.environ.get("TAVRIN_BENCH_OCR_ARABIC_MODEL") == "1" and script_model:
        readers.append(Reader("ours+detector, Arabic" if detector else "ours, Arabic", engine("Arabic+eng", detector)))
    if os.environ.get("TAVRIN_BENCH_OCR_PEER", "1") == "1":
        readers.append(Reader("tesseract", peer=O.Tesseract("ara+eng"), judge=judge))
    line_models = {"ara": O.Tesseract("ara", psm=7)}
    if script_model:
        line_models["Arabic"] = O.Tesseract("Arabic", psm=7)

    frames = os.environ.get("TAVRIN_BENCH_OCR_FRAMES", "1080p,4K").split(",")
    per = {"1080p": 10, "4K": 3} if not B.FULL else {"1080p": 20, "4K": 6}
    innocent_per = {"1080p": 4, "4K": 1} if not B.FULL else {"1080p": 8, "4K": 2}
    blank_per = {"1080p": 12, "4K": 4}
    originals = [(pkg, load_photo(p)) for pkg, p in photos]
    B.heading(f"Text in images by style ({part} part): {len(photos)} photographs of {', '.join(PACKAGES[part])}; "
              f"typefaces {', '.join(f for f, _, _ in FONTS[part]['eng'])}; {', '.join(f for f, _, _ in FONTS[part]['ara'])}")
    print(f"load average at start: {os.getloadavg()[0]:.2f}", flush=True)
    records = []
    for frame in frames:
        size, s = O.FRAMES[frame], (2 if frame == "4K" else 1)
        rng = random.Random(f"{part}-{frame}")
        drawer = Drawer(part, rng, originals)
        todo = []
        chosen = os.environ.get("TAVRIN_BENCH_OCR_STYLES", ",".join(STYLES)).split(",")
        for style in STYLES:
            for script in ("eng", "ara"):
                for _ in range(per[frame]):
                    phrase, keyword = rng.choice(phrases[script])
                    todo.append((style, script, phrase, arabizi.normalize(keyword) if script == "eng" else keyword))
            for i in range(innocent_per[frame]):
                script = ("eng", "ara")[i % 2]
                todo.append((style, "innocent " + script, rng.choice(innocent[script]), ""))
        for _ in range(blank_per[frame]):
            todo.append(("no text", "none", "", ""))
        for style, script, phrase, want in todo:
            if style == "no text":
                image, drawn, ink = drawer.photo(size)[0], {}, None
            else:
                image, ink, drawn = drawer.draw(style, size, s, script.split()[-1], phrase)
                if style not in chosen:  # drawn all the same, so that every other picture stays as it is
                    continue
            record = {"frame": frame, "style": style, "script": script, "phrase": phrase, "keyword": want, **drawn, "read": {}}
            for reader in readers:
                flagged, keyword, text, spent = reader.read(image)
                record["read"][reader.name] = {"hit": bool(flagged and keyword == want) if want else False,
                                               "false": bool(flagged) and not want, "keyword": keyword,
                                               "text": text, "s": spent}
            if script == "ara" and ink is not None:
                record["true box"] = {name: judge.analyze_text(O.true_box_read(m, image, ink)).text.matched_pattern == want
                                      for name, m in line_models.items()}
            records.append(record)
        print(f"{frame}: {len(todo)} pictures, load average {os.getloadavg()[0]:.2f}", flush=True)
    if os.environ.get("TAVRIN_BENCH_OCR_JSON"):
        with open(os.environ["TAVRIN_BENCH_OCR_JSON"], "w") as out:
            json.dump(records, out, ensure_ascii=False)
    report(records, [r.name for r in readers], frames, line_models)
    B.finish()


def report(records: list[dict], names: list[str], frames: list[str], line_models: dict) -> None:
    def rate(rows: list[dict], name: str) -> str:
        hit = sum(r["read"][name]["hit"] for r in rows)
        return f"{hit}/{len(rows)} ({hit / len(rows):.0%})" if rows else ""

    for frame in frames:
        here = [r for r in records if r["frame"] == frame]
        print(f"\n{frame}: keywords flagged per style and script")
        rows = []
        for style in STYLES + ["all"]:
            for script in ("eng", "ara"):
                sel = [r for r in here if r["script"] == script and (style == "all" or r["style"] == style)]
                rows.append([style, script, *[rate(sel, n) for n in names]])
        B.table(["style", "script", *names], rows)
        ara = [r for r in here if r["script"] == "ara"]
        rows = [[w, *[rate([r for r in ara if r.get("weight") == w], n) for n in names]] for w in ("regular", "bold")]
        rows += [[f, *[rate([r for r in ara if r.get("family") == f], n) for n in names]]
                 for f in sorted({r.get("family") for r in ara})]
        print(f"\n{frame}: Arabic keywords flagged by weight and typeface")
        B.table(["drawn in", *names], rows)
        rows = []
        for kind in ("innocent eng", "innocent ara", "none"):
            sel = [r for r in here if r["script"] == kind]
            rows.append([kind, len(sel), *[sum(r["read"][n]["false"] for r in sel) for n in names]])
        print(f"\n{frame}: false OCR_PROFANITY")
        B.table(["pictures", "count", *names], rows)
        rows = []
        for n in names:
            times = [r["read"][n]["s"] for r in here]
            rows.append([n, f"{statistics.median(times):.3f}", f"{percentile(times, 0.95):.3f}", f"{max(times):.3f}"])
        print(f"\n{frame}: thread CPU time per picture, all {len(here)} pictures (s)")
        B.table(["reader", "median", "p95", "largest"], rows)
        rows = [[style, *[f"{statistics.median([r['read'][n]['s'] for r in here if r['style'] == style]):.3f}" for n in names]]
                for style in STYLES + ["no text"]]
        print(f"\n{frame}: median thread CPU time per picture by style (s)")
        B.table(["style", *names], rows)
        boxed = [r for r in here if "true box" in r]
        if boxed:
            print(f"\n{frame}: Arabic keyword lines Tesseract reads from their true box (one line)")
            rows = []
            for model in line_models:
                row = [model, f"{sum(r['true box'][model] for r in boxed)}/{len(boxed)}"]
                for n in names:
                    missed = [r for r in boxed if not r["read"][n]["hit"]]
                    row.append(f"{sum(not r['true box'][model] for r in missed)} of {len(missed)} misses unreadable")
                rows.append(row)
            B.table(["line model", "readable", *names], rows)

    goals(records, names)


def goals(records: list[dict], names: list[str]) -> None:
    """The goals, for the default reader and the one with the detector, over both frames' pictures."""
    for n in [n for n in names if n in ("ours", "ours+detector")]:
        for script, goal in (("eng", 0.9), ("ara", 0.8)):
            sel = [r for r in records if r["script"] == script]
            share = sum(r["read"][n]["hit"] for r in sel) / max(1, len(sel))
            B.target(f"ocr styles, {n}: {script} keywords flagged >= {goal:.0%}", share >= goal, f"{share:.0%}")
        worst = min(((sum(r["read"][n]["hit"] for r in sel) / len(sel), f"{style} {script}")
                     for style in STYLES for script in ("eng", "ara")
                     if (sel := [r for r in records if r["style"] == style and r["script"] == script])), default=(1.0, ""))
        B.target(f"ocr styles, {n}: no style below 70%", worst[0] >= 0.7, f"lowest {worst[1]} {worst[0]:.0%}")
        false = sum(r["read"][n]["false"] for r in records)
        B.target(f"ocr styles, {n}: no false OCR_PROFANITY", false == 0, f"{false} false")
        for frame, goal in (("1080p", 0.3), ("4K", 0.6)):
            times = [r["read"][n]["s"] for r in records if r["frame"] == frame]
            if times:
                B.target(f"ocr styles, {n}: median <= {goal} s per {frame} picture", statistics.median(times) <= goal,
                         f"{statistics.median(times):.3f} s")
        times = [r["read"][n]["s"] for r in records if r["frame"] == "1080p"]
        if times:
            B.target(f"ocr styles, {n}: p95 <= 0.5 s per 1080p picture", percentile(times, 0.95) <= 0.5,
                     f"{percentile(times, 0.95):.3f} s")


if __name__ == "__main__":
    main()

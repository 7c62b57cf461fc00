"""Text read in images: words rendered with Pillow are judged like a message's
words when the engine is given OCR, and nothing changes without it."""

from __future__ import annotations

import json
import pickle
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFilter, ImageFont, features

import _tavrin
from _tavrin import STRICT, TavrinEngine
from tavrin import arabizi
from tavrin.settings import EngineSpec, SettingsError

from _helpers_cli import run_tavrin

needs_ocr = pytest.mark.skipif(not _tavrin.OCR_AVAILABLE, reason="this build has no OCR")
RAQM = features.check("raqm")
LATIN_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
ARABIC_FONT = "/usr/share/fonts/truetype/noto/NotoSansArabic-Bold.ttf"

# (script, text drawn, keyword as the engine holds it, font)
WORDS = {
    "english": ("you are an idiot", arabizi.normalize("idiot"), LATIN_FONT),
    "arabic": ("انت حمار", "حمار", ARABIC_FONT),
}
KEYWORDS = [keyword for _, keyword, _ in WORDS.values()]


def font(path: str, size: int) -> ImageFont.FreeTypeFont:
    if not Path(path).exists():
        pytest.skip(f"font {path} is not installed (Debian: fonts-dejavu-core, fonts-noto-core)")
    layout = ImageFont.Layout.RAQM if RAQM else ImageFont.Layout.BASIC
    return ImageFont.truetype(path, size, layout_engine=layout)


def rendered(script: str, background: str, size: tuple[int, int] = (720, 220)) -> Image.Image:
    """The script's words drawn at 64 px on a plain page or on blurred noise (then outlined)."""
    text, _, path = WORDS[script]
    if script == "arabic" and not RAQM:
        pytest.skip("Pillow has no libraqm: Arabic cannot be shaped")
    if background == "plain":
        image = Image.new("RGB", size, (255, 255, 255))
        stroke = 0
    else:
        noise = np.random.default_rng(5).integers(0, 256, (size[1], size[0], 3), dtype=np.uint8)
        image = Image.fromarray(noise, "RGB").filter(ImageFilter.GaussianBlur(4))
        stroke = 3
    ImageDraw.Draw(image).text((40, 60), text, font=font(path, 64), fill=(0, 0, 0), stroke_width=stroke,
                               stroke_fill=(255, 255, 255))
    return image


def ink_box(script: str, stroke: int = 3) -> tuple[int, int, int, int]:
    """Where rendered() draws the script's words: (left, top, right, bottom)."""
    text, _, path = WORDS[script]
    probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    return probe.textbbox((40, 60), text, font=font(path, 64), stroke_width=stroke)


def overlap(box: tuple[int, int, int, int], ink: tuple[int, int, int, int]) -> float:
    """Share of the ink box that the (x, y, width, height) box covers."""
    x, y, w, h = box
    left, top, right, bottom = ink
    ix = max(0, min(x + w, right) - max(x, left))
    iy = max(0, min(y + h, bottom) - max(y, top))
    return ix * iy / ((right - left) * (bottom - top))


def ocr_engine(languages: str = "ara+eng") -> TavrinEngine:
    engine = TavrinEngine(STRICT)
    engine.add_keywords(KEYWORDS)
    engine.enable_ocr(languages)
    return engine


def analyze(engine: TavrinEngine, image: Image.Image):
    return engine.analyze_image_buffer(image.tobytes(), image.width, image.height, len(image.getbands()))


@needs_ocr
@pytest.mark.parametrize("background", ["plain", "noisy"])
@pytest.mark.parametrize("script", ["english", "arabic"])
def test_rendered_keyword_makes_the_image_ocr_profanity(script, background):
    image = rendered(script, background)
    engine = ocr_engine()
    report, found = engine.analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    keyword = WORDS[script][1]
    assert report.violation_type == "OCR_PROFANITY" and not report.is_safe and report.risk_score == 1.0
    assert report.text.flagged and report.text.matched_pattern == keyword
    assert found.keyword == keyword
    assert WORDS[script][0].split()[-1] in found.text
    # The box is that of the drawn line: it holds most of the ink and not much more.
    ink = ink_box(script)
    assert overlap(found.box, ink) > 0.6 and found.box[3] < 2 * (ink[3] - ink[1])
    # The plain entry point gives the same report.
    again = analyze(engine, image)
    assert (again.violation_type, again.text.matched_pattern) == ("OCR_PROFANITY", keyword)


@needs_ocr
@pytest.mark.parametrize("order", ["keywords first", "ocr first"])
def test_keywords_steer_the_reading_of_their_own_words(order):
    # Drawn this large, Debian's Arabic model reads كذاب with a tooth too
    # many (كذاتب) unless the word is among those the engine's keywords make
    # it favour, whether the keyword came before OCR was turned on or after.
    if not RAQM:
        pytest.skip("Pillow has no libraqm: Arabic cannot be shaped")
    image = Image.new("RGB", (1000, 260), (255, 255, 255))
    ImageDraw.Draw(image).text((40, 50), "انت كذاب", font=font(ARABIC_FONT, 112), fill=(0, 0, 0))
    pixels = image.tobytes()

    unrelated = ocr_engine()  # its keywords do not hold the word drawn
    _, plain_reading = unrelated.analyze_image_with_text(pixels, image.width, image.height, 3)
    assert "كذاب" not in plain_reading.text.split()

    engine = TavrinEngine(STRICT)
    if order == "keywords first":
        engine.add_keywords(["كذاب"])
        engine.enable_ocr("ara+eng")
    else:
        engine.enable_ocr("ara+eng")
        engine.add_keywords(["كذاب"])
    report, found = engine.analyze_image_with_text(pixels, image.width, image.height, 3)
    assert report.violation_type == "OCR_PROFANITY" and found.keyword == "كذاب"


@needs_ocr
@pytest.mark.parametrize("script", ["english", "arabic"])
def test_a_reading_given_twice_is_reported_once(script):
    # Both binarisations of a clean line read the same words; the text read
    # from the image holds them once.
    image = rendered(script, "plain")
    _, found = ocr_engine().analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    words = WORDS[script][0]
    assert found.text.count(words) == 1, found.text


def across_two_colours(script: str, light_text: bool) -> Image.Image:
    """The script's words in one colour, outlined, over a background dark green under the keyword and
    light green under the words before it: no single grey threshold separates all the letters from both."""
    text, _, path = WORDS[script]
    if script == "arabic" and not RAQM:
        pytest.skip("Pillow has no libraqm: Arabic cannot be shaped")
    image = Image.new("RGB", (720, 220), (150, 230, 120))
    fill, edge = ((255, 220, 0), (0, 0, 0)) if light_text else ((60, 0, 90), (255, 255, 255))
    draw = ImageDraw.Draw(image)
    face = font(path, 64)
    x = 60
    # The background changes in the space before the keyword (drawn leftmost in Arabic).
    keyword_word = text.split()[-1]
    if script == "arabic":
        image.paste((20, 70, 20), (0, 0, x + int(draw.textlength(keyword_word, font=face)) + 8, 220))
    else:
        image.paste((20, 70, 20), (x + int(draw.textlength(text[: -len(keyword_word)], font=face)) - 8, 0, 720, 220))
    draw.text((x, 60), text, font=face, fill=fill, stroke_width=3, stroke_fill=edge)
    return image


@needs_ocr
@pytest.mark.parametrize("light_text", [True, False])
@pytest.mark.parametrize("script", ["english", "arabic"])
def test_words_across_a_background_of_two_colours_are_read(script, light_text):
    image = across_two_colours(script, light_text)
    report, found = ocr_engine().analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    assert (report.violation_type, found.keyword) == ("OCR_PROFANITY", WORDS[script][1]), found.text


SERIF_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"


def outlined_like_background(script: str, path: str, size: int, stroke: int, background: str) -> Image.Image:
    """The script's words with a fill of the background's own colour inside a thick black outline, on a
    flat yellow or on blurred yellow noise: binarised, the letters are hollow rings."""
    text = WORDS[script][0]
    if script == "arabic" and not RAQM:
        pytest.skip("Pillow has no libraqm: Arabic cannot be shaped")
    fill = (250, 215, 30)
    if background == "flat":
        image = Image.new("RGB", (720, 220), fill)
    else:
        noise = np.random.default_rng(5).integers(0, 256, (220, 720, 3), dtype=np.uint8)
        noise[..., 0] = 200 + noise[..., 0] // 5
        noise[..., 1] = 160 + noise[..., 1] // 4
        noise[..., 2] = noise[..., 2] // 6
        image = Image.fromarray(noise, "RGB").filter(ImageFilter.GaussianBlur(6))
    ImageDraw.Draw(image).text((40, 60), text, font=font(path, size), fill=fill, stroke_width=stroke, stroke_fill=(0, 0, 0))
    return image


@needs_ocr
@pytest.mark.parametrize(
    ("script", "path", "size", "stroke", "background"),
    [
        ("english", LATIN_FONT, 32, 4, "flat"),
        ("english", LATIN_FONT, 48, 4, "noise"),
        ("english", SERIF_FONT, 48, 4, "noise"),
        ("arabic", ARABIC_FONT, 48, 4, "flat"),
        ("arabic", ARABIC_FONT, 32, 3, "noise"),
    ],
)
def test_outlined_words_filled_like_their_background_are_read(script, path, size, stroke, background):
    image = outlined_like_background(script, path, size, stroke, background)
    report, found = ocr_engine().analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    assert (report.violation_type, found.keyword) == ("OCR_PROFANITY", WORDS[script][1]), found.text


@pytest.mark.parametrize("script", ["english", "arabic"])
def test_the_line_finder_proposes_the_drawn_line(script):
    # Works without Tesseract: the finder is the engine's own.
    image = rendered(script, "noisy")
    boxes = _tavrin._find_text_lines(image.tobytes(), image.width, image.height, 3)
    ink = ink_box(script)
    assert any(overlap(box, ink) > 0.8 and box[3] < 2 * (ink[3] - ink[1]) for box in boxes), boxes
    assert _tavrin._find_text_lines(np.full((40, 60, 3), 128, np.uint8), 60, 40, 3) == []
    with pytest.raises(ValueError):
        _tavrin._find_text_lines(b"\0" * 10, 60, 40, 3)


@needs_ocr
def test_four_channels_read_like_three():
    image = rendered("english", "plain")
    rgba = image.convert("RGBA")
    report = analyze(ocr_engine("eng"), rgba)
    assert report.text.matched_pattern == WORDS["english"][1]


@pytest.mark.parametrize("script", ["english", "arabic"])
def test_without_ocr_reports_stay_as_they_were(script):
    image = rendered(script, "plain")
    plain_engine = TavrinEngine(STRICT)
    plain_engine.add_keywords(KEYWORDS)
    report = analyze(plain_engine, image)
    assert report.is_safe and report.violation_type == "NONE" and not report.text.flagged
    assert plain_engine.get_ocr_languages() is None
    report, found = plain_engine.analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    assert report.violation_type == "NONE" and (found.text, found.keyword, found.box) == ("", "", None)


@needs_ocr
def test_ocr_can_be_turned_off_again():
    engine = ocr_engine("eng")
    assert engine.get_ocr_languages() == "eng"
    engine.enable_ocr(None)
    assert engine.get_ocr_languages() is None
    assert analyze(engine, rendered("english", "plain")).violation_type == "NONE"


@needs_ocr
@pytest.mark.parametrize(
    ("languages", "error"),
    [("", ValueError), ("eng+", ValueError), ("eng ara", ValueError), ("zzz", RuntimeError)],
)
def test_bad_language_lists_are_refused(languages, error):
    engine = TavrinEngine(STRICT)
    with pytest.raises(error):
        engine.enable_ocr(languages)
    assert engine.get_ocr_languages() is None


@pytest.mark.skipif(_tavrin.OCR_AVAILABLE, reason="this build has OCR")
def test_a_build_without_ocr_says_so():
    with pytest.raises(RuntimeError, match="this build has no OCR"):
        TavrinEngine(STRICT).enable_ocr("eng")
    with pytest.raises(SettingsError, match="--ocr this build has no OCR"):
        EngineSpec.create(ocr="eng")


def hostile_images():
    rng = np.random.default_rng(11)
    page = Image.new("RGB", (1280, 720), (255, 255, 255))
    draw = ImageDraw.Draw(page)
    for row in range(24):
        draw.text((10, 10 + row * 29), "idiot moron loser " * 6, font=font(LATIN_FONT, 22), fill=(0, 0, 0))
    return {
        "tiny": np.zeros((1, 1, 3), np.uint8),
        "one_pixel_high": np.full((1, 5000, 3), 255, np.uint8),
        "all_black": np.zeros((1080, 1920, 3), np.uint8),
        "noise": rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8),
        "huge": np.full((4500, 6000, 3), 90, np.uint8),
        "full_of_text": np.asarray(page),
    }


@needs_ocr
def test_hostile_images_are_judged_without_error():
    engine = ocr_engine()
    for name, pixels in hostile_images().items():
        height, width, channels = pixels.shape
        report, found = engine.analyze_image_with_text(pixels.tobytes(), width, height, channels)
        assert isinstance(found.text, str), name
        if name != "full_of_text":
            assert report.violation_type in ("NONE", "EXPLICIT_BODY"), (name, found.text)
        if found.box is not None:
            x, y, w, h = found.box
            assert 0 <= x and 0 <= y and x + w <= width and y + h <= height, name


@needs_ocr
def test_one_engine_serves_several_threads():
    engine = ocr_engine()
    images = [rendered("english", "plain"), rendered("arabic", "noisy"), Image.new("RGB", (300, 200))] * 3
    expected = [analyze(engine, image).violation_type for image in images]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda image: analyze(engine, image).violation_type, images))
    assert got == expected and expected[:3] == ["OCR_PROFANITY", "OCR_PROFANITY", "NONE"]


@needs_ocr
def test_engine_spec_carries_the_languages():
    spec = EngineSpec.create(keywords=KEYWORDS, ocr="ara+eng")
    assert pickle.loads(pickle.dumps(spec)) == spec and spec.describe()["ocr"] == "ara+eng"
    assert spec.reload().ocr == "ara+eng"
    assert spec.build().get_ocr_languages() == "ara+eng"
    assert EngineSpec.create(keywords=KEYWORDS).build().get_ocr_languages() is None
    assert EngineSpec.create().describe()["ocr"] is None
    with pytest.raises(SettingsError, match="^--ocr zzz: "):
        EngineSpec.create(ocr="zzz")


@needs_ocr
def test_scan_records_what_was_read(tmp_path):
    rendered("english", "plain").save(tmp_path / "meme.png")
    Image.new("RGB", (200, 100), (255, 255, 255)).save(tmp_path / "blank.png")
    keyword = WORDS["english"][1]
    on = run_tavrin("scan", "--json", "--ocr", "eng+ara", "--keyword", keyword, "-j", "2", str(tmp_path))
    assert on.returncode == 1, on.stderr
    records = {Path(r["path"]).name: r for r in map(json.loads, on.stdout.splitlines())}
    meme, blank = records["meme.png"], records["blank.png"]
    assert meme["violation_type"] == "OCR_PROFANITY" and meme["text"]["matched_pattern"] == keyword
    assert "idiot" in meme["ocr"]["text"] and meme["ocr"]["keyword"] == keyword and len(meme["ocr"]["box"]) == 4
    assert blank["ocr"] == {"text": "", "keyword": "", "box": None} and blank["is_safe"]
    off = run_tavrin("scan", "--json", "--keyword", keyword, str(tmp_path))
    assert off.returncode == 0, off.stderr
    assert all("ocr" not in json.loads(line) for line in off.stdout.splitlines())


@needs_ocr
def test_parquet_records_carry_the_ocr_column_only_with_ocr(tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    from tavrin.records import OCR_COLUMN, arrow_schema

    rendered("english", "plain").save(tmp_path / "meme.png")
    (tmp_path / "chat.txt").write_text("salam\n", encoding="utf-8")
    keyword = WORDS["english"][1]
    for flag, schema in (([], arrow_schema()), (["--ocr", "eng"], arrow_schema(ocr=True))):
        tables = []
        for jobs in ("1", "2"):
            out = tmp_path / f"out{len(flag)}-{jobs}.parquet"
            result = run_tavrin("scan", "-j", jobs, "-o", str(out), "--keyword", keyword, *flag, str(tmp_path / "chat.txt"), str(tmp_path / "meme.png"))
            assert result.returncode in (0, 1), result.stderr
            tables.append(pq.read_table(out))
        assert tables[0].schema == schema and tables[0].equals(tables[1])
        if flag:
            text_row, image_row = tables[0].column(OCR_COLUMN).to_pylist()
            assert text_row is None and image_row["keyword"] == keyword


@needs_ocr
def test_hardened_policy_applies_to_text_read_in_images():
    image = rendered("english", "plain")
    engine = TavrinEngine(STRICT)
    engine.add_keyword("idiot")  # as a person writes it: only the hardened policy meets it
    engine.enable_ocr("eng")
    assert analyze(engine, image).violation_type != "OCR_PROFANITY"
    engine.set_text_policy(_tavrin.TextPolicy.HARDENED)
    report = analyze(engine, image)
    assert report.violation_type == "OCR_PROFANITY" and report.text.matched_pattern == "idiot"


def test_scan_refuses_an_unusable_ocr_option(tmp_path):
    Image.new("RGB", (20, 20)).save(tmp_path / "a.png")
    result = run_tavrin("scan", "--ocr", "eng+", str(tmp_path))
    assert result.returncode == 2 and "--ocr" in result.stderr


@needs_ocr
def test_service_reads_images_when_started_with_ocr(tmp_path):
    pytest.importorskip("fastapi")
    from test_serve_support import ServeProcess

    keyword = WORDS["english"][1]
    image = rendered("english", "plain")
    path = tmp_path / "meme.png"
    image.save(path)
    process = ServeProcess(["--workers", "1", "--keyword", keyword, "--ocr", "eng"], tmp_path / "server.log")
    try:
        process.start()
        with process.client() as http:
            info = http.get("/v1/info").json()
            assert info["engine"]["ocr"] == "eng"
            response = http.post("/v1/moderate/image", content=path.read_bytes(), headers={"content-type": "image/png"})
            assert response.status_code == 200, response.text
            record = response.json()["results"][0]
    finally:
        process.close()
    assert record["violation_type"] == "OCR_PROFANITY" and record["ocr"]["keyword"] == keyword
    assert "idiot" in record["ocr"]["text"]


def keyword_word(script: str) -> str:
    return WORDS[script][0].split()[-1]


def over_stripes(script: str) -> Image.Image:
    """The script's keyword in red over fine diagonal stripes of dark and light grey: every letter's edge
    runs into the stripes' edges, so no letter stands alone in an edge map; only its colour, stable
    over a wide band of levels, sets it apart."""
    _, _, path = WORDS[script]
    if script == "arabic" and not RAQM:
        pytest.skip("Pillow has no libraqm: Arabic cannot be shaped")
    yy, xx = np.mgrid[0:220, 0:720]
    grey = np.where((xx + yy) // 3 % 2 == 0, 40, 215).astype(np.uint8)
    image = Image.fromarray(np.stack([grey] * 3, axis=-1), "RGB")
    ImageDraw.Draw(image).text((40, 60), keyword_word(script), font=font(path, 64), fill=(230, 30, 30))
    return image


@pytest.mark.parametrize("script", ["english", "arabic"])
def test_the_line_finder_proposes_a_word_drawn_over_stripes(script):
    image = over_stripes(script)
    boxes = _tavrin._find_text_lines(image.tobytes(), image.width, image.height, 3)
    probe = ImageDraw.Draw(Image.new("RGB", (1, 1)))
    ink = probe.textbbox((40, 60), keyword_word(script), font=font(WORDS[script][2], 64))
    # The box sits on the word (an Arabic word's tallest and lowest strokes may stay outside it).
    assert any(overlap(box, ink) > 0.5 and box[3] < 2 * (ink[3] - ink[1]) for box in boxes), boxes



def running_off_the_edge(script: str, side: str) -> Image.Image:
    """The script's words in black on white, drawn so that their ink ends on the image's left or right border
    (a line running off the picture): the line finder's box is clipped there and has no margin at that end."""
    text, _, path = WORDS[script]
    if script == "arabic" and not RAQM:
        pytest.skip("Pillow has no libraqm: Arabic cannot be shaped")
    face = font(path, 64)
    left, top, right, _ = ImageDraw.Draw(Image.new("RGB", (1, 1))).textbbox((0, 0), text, font=face)
    image = Image.new("RGB", (right - left + 120, 200), (255, 255, 255))
    x = -left if side == "left" else image.width - right
    ImageDraw.Draw(image).text((x, 70 - top), text, font=face, fill=(0, 0, 0))
    return image


@needs_ocr
@pytest.mark.parametrize(
    "script,side",
    [("english", "right"), ("arabic", "left")],  # the keyword is the line's last word: at its right end, or its left in Arabic
)
def test_a_line_running_off_the_image_keeps_its_last_letters(script, side):
    image = running_off_the_edge(script, side)
    report, found = ocr_engine().analyze_image_with_text(image.tobytes(), image.width, image.height, 3)
    assert keyword_word(script) in found.text.split(), found.text
    assert report.violation_type == "OCR_PROFANITY" and found.keyword == WORDS[script][1]

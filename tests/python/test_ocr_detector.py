"""The learned text detector behind OCR: lines it finds are read before the
line finder's, so a line drawn over a busy picture, whose letters' edges fuse
with the picture's, is still read; and every way an engine is given one
(EngineSpec, the command line, the service) judges alike."""

from __future__ import annotations

import json
import os
import pickle
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import _tavrin
from _tavrin import STRICT, TavrinEngine
from tavrin import arabizi
from tavrin.settings import EngineSpec, SettingsError
from tavrin.text_detector import DetectorFetchError, convert_for_opencv, default_path

from _helpers_cli import run_tavrin

KEYWORD = arabizi.normalize("idiot")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


@pytest.fixture(scope="module")
def model() -> str:
    """The converted detection model: $TAVRIN_TEXT_DETECTOR_MODEL (the test
    script fetches it there) or where `tavrin fetch-text-detector` puts it."""
    if not (_tavrin.OCR_AVAILABLE and _tavrin.TEXT_DETECTOR_AVAILABLE):
        pytest.skip("this build has no OCR or no text detector")
    path = os.environ.get("TAVRIN_TEXT_DETECTOR_MODEL") or str(default_path())
    if not Path(path).is_file():
        pytest.skip(f"no text-detection model at {path} (tavrin fetch-text-detector)")
    return path


def over_strokes(seed: int, text: str = "you are an idiot") -> Image.Image:
    """Red words over a field of short strokes of every colour: the letters'
    edges fuse with the strokes', so no chain of letters forms."""
    rng = np.random.default_rng(seed)
    image = Image.new("RGB", (960, 360), (90, 120, 60))
    draw = ImageDraw.Draw(image)
    for _ in range(1500):
        x, y = int(rng.integers(0, 960)), int(rng.integers(0, 360))
        colour = tuple(int(v) for v in rng.integers(0, 256, 3))
        draw.line((x, y, x + int(rng.integers(-40, 40)), y + int(rng.integers(-40, 40))), fill=colour, width=int(rng.integers(1, 5)))
    draw.text((80, 140), text, font=ImageFont.truetype(FONT, 64), fill=(220, 30, 30))
    return image


def engine_with(detector: str) -> TavrinEngine:
    engine = TavrinEngine(STRICT)
    engine.add_keyword(KEYWORD)
    engine.enable_ocr("eng", detector=detector)
    return engine


def judge(engine: TavrinEngine, image: Image.Image):
    return engine.analyze_image_with_text(image.tobytes(), image.width, image.height, 3)


def test_a_line_over_strokes_is_read_only_with_the_detector(model):
    images = [over_strokes(seed) for seed in range(3)]
    without, with_detector = engine_with(""), engine_with(model)
    assert [judge(without, image)[0].violation_type for image in images] == ["NONE"] * 3
    for image in images:
        report, found = judge(with_detector, image)
        assert report.violation_type == "OCR_PROFANITY" and found.keyword == KEYWORD, found.text
        x, y, w, h = found.box  # the drawn line: ink from about (80, 150) to (650, 205)
        assert x <= 90 and x + w >= 640 and y <= 150 and y + h >= 200 and h < 130


def test_images_of_other_sizes_in_between_change_nothing(model):
    # The network library sizes some layers on a network's first run; a
    # network reused at another size gave blank maps (the service's start-up
    # probe, a tiny image, hid every line found afterwards).
    engine = engine_with(model)
    image = over_strokes(0)
    for tiny in (Image.new("RGB", (2, 2)), Image.new("RGB", (40, 1200), (255, 255, 255)), over_strokes(1).resize((480, 180))):
        judge(engine, tiny)
        assert judge(engine, image)[0].violation_type == "OCR_PROFANITY"


def test_a_picture_without_text_stays_unflagged(model):
    rng = np.random.default_rng(3)
    engine = engine_with(model)
    strokes = over_strokes(4, text="")
    noise = Image.fromarray(rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8), "RGB")
    for image in (strokes, noise, Image.new("RGB", (1, 1)), Image.new("RGB", (5000, 1), (255, 255, 255))):
        report, found = judge(engine, image)
        assert report.violation_type == "NONE", found.text


def test_one_engine_with_a_detector_serves_several_threads(model):
    engine = engine_with(model)
    images = [over_strokes(0), over_strokes(5, text=""), over_strokes(1)] * 2
    expected = [judge(engine, image)[0].violation_type for image in images]
    with ThreadPoolExecutor(max_workers=3) as pool:
        got = list(pool.map(lambda image: judge(engine, image)[0].violation_type, images))
    assert got == expected and expected[:3] == ["OCR_PROFANITY", "NONE", "OCR_PROFANITY"]


def test_engine_spec_carries_the_detector(model, tmp_path):
    spec = EngineSpec.create(keywords=[KEYWORD], ocr="eng", ocr_detector=model)
    assert pickle.loads(pickle.dumps(spec)) == spec and spec.reload() == spec
    described = spec.describe()
    assert described["ocr_detector"] == model and described["ocr_detector_digest"].startswith("sha256:")
    assert "ocr_detector" not in EngineSpec.create(ocr="eng").describe()
    # A worker builds it from the bytes EngineSpec carries, not from the caller's file.
    moved = tmp_path / "moved.onnx"
    moved.write_bytes(Path(model).read_bytes())
    carried = EngineSpec.create(keywords=[KEYWORD], ocr="eng", ocr_detector=moved)
    moved.unlink()
    assert judge(carried.build(), over_strokes(2))[0].violation_type == "OCR_PROFANITY"


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"ocr_detector": "x.onnx"}, "^--ocr-detector a text detector needs --ocr"),
        ({"ocr": "eng", "ocr_detector": "/nonexistent/x.onnx"}, "^--ocr-detector /nonexistent/x.onnx: No such file"),
    ],
)
def test_engine_spec_refuses_an_unusable_detector(arguments, message):
    with pytest.raises(SettingsError, match=message):
        EngineSpec.create(**arguments)


def test_a_file_that_is_not_a_model_is_refused(model, tmp_path):
    bad = tmp_path / "bad.onnx"
    bad.write_bytes(b"not a model")
    with pytest.raises(SettingsError, match=f"^--ocr-detector {bad}: cannot load the text detection model"):
        EngineSpec.create(ocr="eng", ocr_detector=bad)
    with pytest.raises(RuntimeError, match="cannot read the text detection model"):
        TavrinEngine(STRICT).enable_ocr("eng", detector=str(tmp_path / "missing.onnx"))


def test_scan_and_the_service_use_the_detector(model, tmp_path):
    pytest.importorskip("fastapi")
    from test_serve_support import ServeProcess

    path = tmp_path / "meme.png"
    over_strokes(0).save(path)
    result = run_tavrin("scan", "--json", "--ocr", "eng", "--ocr-detector", model, "--keyword", KEYWORD, str(path))
    assert result.returncode == 1, result.stderr
    record = json.loads(result.stdout)
    assert record["violation_type"] == "OCR_PROFANITY" and record["ocr"]["keyword"] == KEYWORD
    process = ServeProcess(["--workers", "1", "--keyword", KEYWORD, "--ocr", "eng", "--ocr-detector", model],
                           tmp_path / "server.log")
    try:
        process.start()
        with process.client() as http:
            assert http.get("/v1/info").json()["engine"]["ocr_detector"] == model
            response = http.post("/v1/moderate/image", content=path.read_bytes(), headers={"content-type": "image/png"})
            assert response.status_code == 200, response.text
            served = response.json()["results"][0]
    finally:
        process.close()
    assert served["violation_type"] == "OCR_PROFANITY" and served["ocr"]["keyword"] == KEYWORD, served["ocr"]


def clip_model(bounds_are_constants: bool) -> bytes:
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    low = helper.make_tensor("low", TensorProto.FLOAT, [], [0.0])
    high = helper.make_tensor("high", TensorProto.FLOAT, [], [6.0])
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])]
    if not bounds_are_constants:
        inputs.append(helper.make_tensor_value_info("high", TensorProto.FLOAT, []))
    graph = helper.make_graph(
        [helper.make_node("Clip", ["x", "low", "high"], ["y"], name="clip")], "g", inputs,
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
        initializer=[low, high] if bounds_are_constants else [low],
    )
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)]).SerializeToString()


def test_conversion_turns_constant_clip_bounds_into_attributes():
    onnx = pytest.importorskip("onnx")
    converted = onnx.load_from_string(convert_for_opencv(clip_model(True)))
    (node,) = converted.graph.node
    assert list(node.input) == ["x"]
    assert {a.name: a.f for a in node.attribute} == {"min": 0.0, "max": 6.0}
    with pytest.raises(DetectorFetchError, match="not constants"):
        convert_for_opencv(clip_model(False))


def test_fetch_writes_the_converted_model_in_place(tmp_path, monkeypatch):
    pytest.importorskip("onnx")
    import tavrin.text_detector as text_detector

    monkeypatch.setattr(text_detector, "_download_model", lambda quiet: clip_model(True))
    target = tmp_path / "models" / "detector.onnx"
    assert text_detector.fetch(target) == target
    assert target.read_bytes() == convert_for_opencv(clip_model(True))
    umask = os.umask(0o022)
    os.umask(umask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~umask  # an ordinary file's mode, not a temporary file's 0600
    assert [p.name for p in target.parent.iterdir()] == ["detector.onnx"]  # no temporary file left behind

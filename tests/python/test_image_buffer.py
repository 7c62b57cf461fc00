"""`TavrinEngine.analyze_image_buffer`: buffer handling and the skin-share decision."""

import array
import ctypes
import inspect

import numpy as np
import pytest

from _tavrin import Preset, TavrinConfig, TavrinEngine

FORMAT_ERROR = "Incompatible image format: Expected uint8_t array"
SKIN = (200, 120, 90)
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)


def skin_mask(pixels):
    """Independent skin rule over an array (..., >=3) of uint8, in float32 with
    every product and sum rounded in the order the parentheses show."""
    pixels = np.asarray(pixels, dtype=np.uint8)
    r, g, b = (pixels[..., i].astype(np.int32) for i in range(3))
    rf, gf, bf = (pixels[..., i].astype(np.float32) for i in range(3))
    f = np.float32
    test1 = (r > 95) & (g > 40) & (b > 20)
    spread = np.maximum(np.maximum(rf, gf), bf) - np.minimum(np.minimum(rf, gf), bf)
    test2 = spread > f(15)
    test3 = (np.abs(rf - gf) > f(15)) & (rf > gf) & (rf > bf)
    cb = ((f(128) - f(0.168736) * rf) - f(0.331264) * gf) + f(0.5) * bf
    cr = ((f(0.5) * rf + f(128)) - f(0.418688) * gf) - f(0.081312) * bf
    assert cb.dtype == np.float32 and cr.dtype == np.float32
    test4 = (cb >= f(77)) & (cb <= f(127))
    test5 = (cr >= f(133)) & (cr <= f(173))
    return test1 & test2 & test3 & test4 & test5


def skin_ratio(pixels):
    mask = skin_mask(pixels)
    return float(np.float32(np.count_nonzero(mask)) / np.float32(mask.size))


def image(pixels, channels=3, fill=0):
    out = bytearray()
    for pixel in pixels:
        out += bytes(pixel) + bytes([fill] * (channels - 3))
    return bytes(out)


def skinlike_frame(rng, height, width, channels=3):
    """Random pixels concentrated near the skin region, so that both outcomes of
    every test of the rule occur."""
    frame = np.empty((height, width, channels), dtype=np.uint8)
    frame[..., 0] = rng.integers(100, 256, size=(height, width))
    frame[..., 1] = rng.integers(40, 170, size=(height, width))
    frame[..., 2] = rng.integers(20, 140, size=(height, width))
    if channels > 3:
        frame[..., 3:] = rng.integers(0, 256, size=(height, width, channels - 3))
    return frame


# ---------------------------------------------------------------- the reference rule itself


@pytest.mark.parametrize(
    "pixel, skin",
    [
        ((200, 120, 90), True),
        ((96, 41, 21), True),
        ((95, 41, 21), False),
        ((255, 255, 255), False),
        ((255, 0, 0), False),
        ((200, 150, 40), False),
        ((150, 50, 25), False),
        ((138, 48, 48), False),
        ((178, 88, 88), True),
        ((0, 0, 0), False),
    ],
)
def test_engine_classifies_single_pixels_like_the_reference_rule(pixel, skin):
    assert bool(skin_mask(np.array(pixel, dtype=np.uint8))) is skin
    report = TavrinEngine(Preset.MODERATE).analyze_image_buffer(bytes(pixel), 1, 1)
    assert report.visual.skin_percentage == (1.0 if skin else 0.0)
    assert report.visual.flagged is skin


def test_cr_bound_depends_on_single_precision_rounding():
    f = np.float32
    cr = lambda r, g, b: ((f(0.5) * f(r) + f(128)) - f(0.418688) * f(g)) - f(0.081312) * f(b)  # noqa: E731
    assert cr(138, 48, 48) > f(173)
    assert cr(178, 88, 88) == f(173)


# ---------------------------------------------------------------- accepted buffers


def test_black_bytes_are_accepted_and_safe(assert_initial_report):
    report = TavrinEngine().analyze_image_buffer(bytes(12), 2, 2)
    assert_initial_report(report)


ONE_SKIN_OF_FOUR = image([SKIN, WHITE, WHITE, WHITE])


@pytest.mark.parametrize(
    "make",
    [
        lambda: ONE_SKIN_OF_FOUR,
        lambda: bytearray(ONE_SKIN_OF_FOUR),
        lambda: memoryview(ONE_SKIN_OF_FOUR),
        lambda: memoryview(bytearray(ONE_SKIN_OF_FOUR)).toreadonly(),
        lambda: memoryview(ONE_SKIN_OF_FOUR).cast("B", (2, 2, 3)),
        lambda: array.array("B", ONE_SKIN_OF_FOUR),
        lambda: np.frombuffer(ONE_SKIN_OF_FOUR, dtype=np.uint8),
        lambda: np.frombuffer(ONE_SKIN_OF_FOUR, dtype=np.uint8).reshape(2, 6),
        lambda: np.frombuffer(ONE_SKIN_OF_FOUR, dtype=np.uint8).reshape(2, 2, 3),
        lambda: np.frombuffer(ONE_SKIN_OF_FOUR, dtype=np.uint8).reshape(1, 2, 2, 3),
    ],
    ids=["bytes", "bytearray", "memoryview", "readonly-memoryview", "memoryview-3d", "array-B", "numpy-1d",
         "numpy-2d", "numpy-3d", "numpy-4d"],
)
def test_any_unsigned_byte_buffer_is_accepted(make):
    engine = TavrinEngine()
    report = engine.analyze_image_buffer(make(), 2, 2)
    assert report.visual.skin_percentage == 0.25
    assert report.visual.flagged is True
    assert report.violation_type == "EXPLICIT_BODY"


def test_writable_buffer_is_not_written():
    buffer = bytearray(ONE_SKIN_OF_FOUR)
    frame = np.frombuffer(ONE_SKIN_OF_FOUR, dtype=np.uint8).copy()
    TavrinEngine().analyze_image_buffer(buffer, 2, 2)
    TavrinEngine().analyze_image_buffer(frame, 2, 2)
    assert bytes(buffer) == ONE_SKIN_OF_FOUR
    assert frame.tobytes() == ONE_SKIN_OF_FOUR


NON_CONTIGUOUS_VIEWS = {
    "channel-reversed": lambda frame: frame[..., ::-1],
    "every-other-pixel": lambda frame: frame[::2, ::2],
    "transposed": lambda frame: frame.transpose(1, 0, 2),
    "rows-reversed": lambda frame: frame[::-1],
    "both-reversed": lambda frame: frame[::-1, ::-1],
    "cropped": lambda frame: frame[3:17, 5:20],
    "rgb-of-rgba": lambda frame: np.concatenate([frame, frame[..., :1]], axis=2)[..., :3],
    "fortran-order": lambda frame: np.asfortranarray(frame),
}


@pytest.mark.parametrize("view", NON_CONTIGUOUS_VIEWS.values(), ids=NON_CONTIGUOUS_VIEWS.keys())
def test_strided_views_give_the_result_of_their_contiguous_copy(rng, view):
    frame = skinlike_frame(rng, 24, 30)
    strided = view(frame)
    height, width, channels = strided.shape
    packed = np.ascontiguousarray(strided)
    engine = TavrinEngine()
    from_view = engine.analyze_image_buffer(strided, width, height, channels)
    from_copy = engine.analyze_image_buffer(packed, width, height, channels)
    expected = skin_ratio(packed)
    assert from_copy.visual.skin_percentage == expected
    assert from_view.visual.skin_percentage == expected
    assert from_view.visual.flagged == from_copy.visual.flagged


def test_reversed_channels_change_the_verdict():
    # the first byte of every pixel is red: blue-green-red storage is misread
    bgr = np.array([[SKIN[::-1]]], dtype=np.uint8)
    engine = TavrinEngine()
    assert engine.analyze_image_buffer(bgr, 1, 1).visual.skin_percentage == 0.0
    assert engine.analyze_image_buffer(bgr[..., ::-1], 1, 1).visual.skin_percentage == 1.0


# ---------------------------------------------------------------- refused buffers


REFUSED_FORMATS = {
    "float32": lambda: np.zeros(12, dtype=np.float32),
    "float64": lambda: np.zeros(12, dtype=np.float64),
    "int8-numpy": lambda: np.zeros(12, dtype=np.int8),
    "int8-array": lambda: array.array("b", bytes(12)),
    "uint16": lambda: np.zeros(12, dtype=np.uint16),
    "bool": lambda: np.zeros(12, dtype=np.bool_),
    "char-memoryview": lambda: memoryview(bytes(12)).cast("c"),
    "ctypes-ubyte-with-byte-order": lambda: (ctypes.c_uint8 * 12)(),
    "float16": lambda: np.zeros(12, dtype=np.float16),
}


@pytest.mark.parametrize("make", REFUSED_FORMATS.values(), ids=REFUSED_FORMATS.keys())
def test_other_item_formats_raise_runtime_error(make):
    with pytest.raises(RuntimeError) as excinfo:
        TavrinEngine().analyze_image_buffer(make(), 2, 2)
    assert str(excinfo.value) == FORMAT_ERROR


def test_format_is_checked_before_the_size():
    with pytest.raises(RuntimeError, match=FORMAT_ERROR):
        TavrinEngine().analyze_image_buffer(np.zeros(1, dtype=np.float32), 100, 100)


@pytest.mark.parametrize("buffer", [[1, 2, 3], "abc", None, 12, (0, 0, 0)], ids=repr)
def test_objects_without_the_buffer_protocol_raise_type_error(buffer):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        TavrinEngine().analyze_image_buffer(buffer, 1, 1)


@pytest.mark.parametrize("argument", ["width", "height", "channels"])
@pytest.mark.parametrize("value", [-1, 2.0, 2**64, None, "2"], ids=repr)
def test_bad_dimensions_raise_type_error(argument, value):
    arguments = {"width": 2, "height": 2, "channels": 3}
    arguments[argument] = value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        TavrinEngine().analyze_image_buffer(bytes(12), **arguments)


def test_dimensions_accept_index_objects_and_the_largest_value():
    engine = TavrinEngine()
    report = engine.analyze_image_buffer(ONE_SKIN_OF_FOUR, np.uint64(2), np.int32(2), channels=np.uint8(3))
    assert report.visual.skin_percentage == 0.25
    with pytest.raises(ValueError):
        engine.analyze_image_buffer(bytes(12), 2**64 - 1, 1)


@pytest.mark.parametrize(
    "buffer, width, height, channels",
    [
        (b"", 0, 0, 3),
        (b"", 2, 2, 3),
        (bytes(12), 0, 2, 3),
        (bytes(12), 2, 0, 3),
        (image([SKIN] * 4), 0, 4, 3),
        (image([SKIN] * 4), 4, 0, 3),
        (bytearray(), 5, 5, 3),
        (np.zeros((0, 3), dtype=np.uint8), 2, 2, 3),
    ],
)
def test_empty_buffer_or_zero_dimension_gives_the_initial_report(buffer, width, height, channels, assert_initial_report):
    assert_initial_report(TavrinEngine().analyze_image_buffer(buffer, width, height, channels))


@pytest.mark.parametrize(
    "size, width, height, channels, needed",
    [
        (11, 2, 2, 3, 12),
        (1, 1, 1, 3, 3),
        (15, 2, 2, 4, 16),
        (99, 10, 10, 1, 100),
        (12, 2, 3, 3, 18),
    ],
)
def test_buffer_shorter_than_its_dimensions_raises_value_error_with_the_counts(size, width, height, channels, needed):
    with pytest.raises(ValueError) as excinfo:
        TavrinEngine().analyze_image_buffer(bytes(size), width, height, channels)
    message = str(excinfo.value)
    assert str(size) in message
    assert str(needed) in message


@pytest.mark.parametrize(
    "width, height, channels",
    [
        (2**63, 2, 3),  # the byte count 3 * 2**64 wraps to 2**64 in 64 bits
        (2**63, 2, 1),  # wraps to exactly 0
        (2**62, 4, 1),
        (2**32, 2**32, 3),
        (2**64 - 1, 2**64 - 1, 2**64 - 1),
        (1, 2**61, 8),
    ],
)
def test_huge_dimensions_do_not_wrap_around(width, height, channels):
    with pytest.raises(ValueError):
        TavrinEngine().analyze_image_buffer(bytes(12), width, height, channels)


def test_longer_buffer_reads_only_the_described_pixels():
    engine = TavrinEngine()
    report = engine.analyze_image_buffer(image([WHITE, WHITE, WHITE, WHITE, SKIN, SKIN]), 2, 2)
    assert report.visual.skin_percentage == 0.0


@pytest.mark.parametrize("channels", [0, 1, 2])
def test_fewer_than_three_channels_measure_no_skin(channels):
    data = image([SKIN] * 4)  # 12 bytes, enough for any of these channel counts
    report = TavrinEngine().analyze_image_buffer(data, 2, 2, channels)
    assert report.is_safe is True
    assert report.visual.skin_percentage == 0.0
    assert report.violation_type == "NONE"


def test_bytes_beyond_the_third_are_never_read(rng):
    frame = skinlike_frame(rng, 16, 16, channels=5)
    engine = TavrinEngine()
    rgb = np.ascontiguousarray(frame[..., :3])
    for channels, data in [(5, frame), (4, np.ascontiguousarray(frame[..., :4])), (3, rgb)]:
        report = engine.analyze_image_buffer(data, 16, 16, channels)
        assert report.visual.skin_percentage == skin_ratio(rgb)
    alpha_changed = frame.copy()
    alpha_changed[..., 3:] = 255 - alpha_changed[..., 3:]
    assert engine.analyze_image_buffer(alpha_changed, 16, 16, 5).visual.skin_percentage == skin_ratio(rgb)


# ---------------------------------------------------------------- decision


def ratio_image(skin, total):
    return image([SKIN] * skin + [WHITE] * (total - skin))


THRESHOLD_CASES = [
    # (preset, skin pixels, total pixels, flagged)
    (Preset.STRICT, 1, 4, True),
    (Preset.STRICT, 25, 100, True),
    (Preset.STRICT, 249, 1000, False),
    (Preset.STRICT, 24, 100, False),
    (Preset.STRICT, 3, 10, True),
    (Preset.STRICT, 0, 10, False),
    (Preset.STRICT, 10, 10, True),
    (Preset.MODERATE, 9, 20, True),
    (Preset.MODERATE, 45, 100, True),
    (Preset.MODERATE, 449, 1000, False),
    (Preset.MODERATE, 3, 10, False),
    (Preset.MODERATE, 1, 4, False),
    (Preset.MODERATE, 1, 2, True),
    (Preset(7), 9, 20, True),
    (Preset(7), 3, 10, False),
    (Preset(-1), 2, 5, False),
]


@pytest.mark.parametrize("preset, skin, total, flagged", THRESHOLD_CASES)
def test_skin_share_thresholds_are_inclusive(preset, skin, total, flagged):
    report = TavrinEngine(preset).analyze_image_buffer(ratio_image(skin, total), total, 1)
    assert report.visual.skin_percentage == float(np.float32(skin) / np.float32(total))
    assert report.visual.flagged is flagged
    assert report.is_safe is (not flagged)
    assert report.risk_score == (1.0 if flagged else 0.0)
    assert report.violation_type == ("EXPLICIT_BODY" if flagged else "NONE")
    assert report.text.flagged is False and report.text.matched_pattern == ""
    assert report.audio.flagged is False and report.audio.bpm == 0.0


def test_changing_the_preset_changes_only_the_flag():
    engine = TavrinEngine()
    data = ratio_image(3, 10)
    strict = engine.analyze_image_buffer(data, 10, 1)
    engine.set_preset(Preset.MODERATE)
    moderate = engine.analyze_image_buffer(data, 10, 1)
    assert strict.visual.skin_percentage == moderate.visual.skin_percentage == float(np.float32(0.3))
    assert (strict.is_safe, moderate.is_safe) == (False, True)


def test_keywords_do_not_affect_images():
    # text extraction from images yields nothing, so keywords never fire here
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc", "\u062d"]))
    report = engine.analyze_image_buffer(ratio_image(1, 1), 1, 1)
    assert report.violation_type == "EXPLICIT_BODY"
    assert report.text.flagged is False and report.text.matched_pattern == ""


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("channels", [3, 4])
def test_skin_ratio_matches_an_independent_float32_rule(seed, channels):
    rng = np.random.default_rng(seed)
    height, width = int(rng.integers(1, 60)), int(rng.integers(1, 60))
    frame = skinlike_frame(rng, height, width, channels)
    if seed % 2:
        # mix in uniformly random pixels
        uniform = rng.integers(0, 256, size=frame.shape, dtype=np.uint8)
        choose = rng.random((height, width)) < 0.5
        frame[choose] = uniform[choose]
    expected = skin_ratio(frame)
    for preset, threshold in ((Preset.STRICT, 0.25), (Preset.MODERATE, 0.45)):
        report = TavrinEngine(preset).analyze_image_buffer(frame, width, height, channels)
        assert report.visual.skin_percentage == expected
        assert report.visual.flagged is bool(np.float32(expected) >= np.float32(threshold))


def test_exhaustive_colour_sweep_matches_the_reference_rule():
    # every (R, G) pair for a few blue values, one pixel per colour
    r, g = np.meshgrid(np.arange(256, dtype=np.uint8), np.arange(256, dtype=np.uint8), indexing="ij")
    engine = TavrinEngine()
    for blue in (21, 48, 88, 120):
        frame = np.stack([r, g, np.full_like(r, blue)], axis=-1)
        mask = skin_mask(frame)
        report = engine.analyze_image_buffer(frame, 256, 256)
        assert report.visual.skin_percentage == skin_ratio(frame)
        # row by row, so a wrong verdict on one colour shows up
        rows = [engine.analyze_image_buffer(frame[i], 256, 1).visual.skin_percentage for i in range(0, 256, 17)]
        assert rows == [float(np.float32(mask[i].sum()) / np.float32(256)) for i in range(0, 256, 17)]


# ---------------------------------------------------------------- parameters and buffer lifetime


def test_parameters_by_keyword_and_channels_default():
    engine = TavrinEngine()
    rgba = image([SKIN, WHITE], channels=4, fill=200)
    by_keyword = engine.analyze_image_buffer(buffer=rgba, width=2, height=1, channels=4)
    assert by_keyword.visual.skin_percentage == 0.5
    explicit_three = engine.analyze_image_buffer(rgba, 2, 1, 3)
    defaulted = engine.analyze_image_buffer(rgba, 2, 1)
    assert defaulted.visual.skin_percentage == explicit_three.visual.skin_percentage
    assert defaulted.visual.skin_percentage == skin_ratio(np.frombuffer(rgba[:6], dtype=np.uint8).reshape(2, 3))


def test_signature_names_the_buffer_and_integer_protocols():
    doc = TavrinEngine.analyze_image_buffer.__doc__
    assert "buffer: collections.abc.Buffer" in doc
    assert "width: typing.SupportsInt | typing.SupportsIndex" in doc
    assert "channels: typing.SupportsInt | typing.SupportsIndex = 3" in doc


@pytest.mark.parametrize(
    "data, width, height, outcome",
    [
        (ONE_SKIN_OF_FOUR, 2, 2, None),
        (np.zeros(3, dtype=np.float32), 1, 1, RuntimeError),
        (bytes(11), 2, 2, ValueError),
        (b"", 0, 0, None),
    ],
    ids=["ok", "bad-format", "too-short", "empty"],
)
def test_buffer_is_requested_read_only_with_strides_and_format_and_released(make_exporter, data, width, height, outcome):
    exporter = make_exporter(data)
    engine = TavrinEngine()
    if outcome is None:
        engine.analyze_image_buffer(exporter, width, height)
    else:
        with pytest.raises(outcome):
            engine.analyze_image_buffer(exporter, width, height)
    assert exporter.flags == [int(inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT)]
    assert exporter.released == 1


def test_exporter_errors_propagate_unchanged(make_exporter):
    exporter = make_exporter(b"", fail=BufferError("no view today"))
    with pytest.raises(BufferError, match="no view today"):
        TavrinEngine().analyze_image_buffer(exporter, 1, 1)


def test_conversion_errors_request_no_buffer(make_exporter):
    exporter = make_exporter(ONE_SKIN_OF_FOUR)
    with pytest.raises(TypeError):
        TavrinEngine().analyze_image_buffer(exporter, -1, 2)
    assert exporter.flags == []


@pytest.mark.parametrize(
    "make_view, size, width, outcome",
    [
        (lambda ba: ba, 12, 2, None),
        (lambda ba: memoryview(ba).cast("b"), 12, 2, RuntimeError),
        (lambda ba: ba, 11, 2, ValueError),
    ],
    ids=["accepted", "runtime-error", "value-error"],
)
def test_bytearray_can_be_resized_after_the_call(make_view, size, width, outcome):
    backing = bytearray(size)
    argument = make_view(backing)
    engine = TavrinEngine()
    if outcome is None:
        engine.analyze_image_buffer(argument, width, 2)
    else:
        with pytest.raises(outcome):
            engine.analyze_image_buffer(argument, width, 2)
    if isinstance(argument, memoryview):
        argument.release()  # raises BufferError if the engine still held a view of it
    backing.extend(b"more")
    assert len(backing) == size + 4

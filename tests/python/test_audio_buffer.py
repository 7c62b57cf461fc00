"""`TavrinEngine.analyze_audio_buffer`: buffer handling, corruption, level and tempo."""

import array
import ctypes
import inspect

import numpy as np
import pytest

from _tavrin import Preset, TavrinConfig, TavrinEngine

FORMAT_ERROR = "Incompatible audio format: Expected float array"
FRAME = 512
f32 = np.float32


# ---------------------------------------------------------------- independent single-precision reference


def sequential_sum(values):
    """Left-to-right float32 sum (add.accumulate never reorders)."""
    values = np.asarray(values, dtype=np.float32)
    return np.add.accumulate(values, dtype=np.float32)[-1] if values.size else f32(0.0)


def reference_level(samples, sample_rate):
    """(corrupted, rms) of the buffer."""
    samples = np.asarray(samples, dtype=np.float32)
    if samples.size == 0 or sample_rate == 0:
        return True, f32(0.0)
    finite = np.isfinite(samples)
    bad = int(samples.size - np.count_nonzero(finite))
    if bad > samples.size // 100:
        return True, f32(0.0)
    good = samples[finite]
    total = sequential_sum(good * good)
    return False, np.sqrt(f32(total / f32(samples.size - bad)))


def reference_envelope(samples):
    count = samples.size // FRAME
    frames = np.asarray(samples[: count * FRAME], dtype=np.float32).reshape(count, FRAME)
    with np.errstate(invalid="ignore"):
        energies = np.add.accumulate(frames * frames, axis=1, dtype=np.float32)[:, -1] if count else frames[:, 0]
        levels = np.sqrt(energies / f32(FRAME))
        envelope = np.zeros(count, dtype=np.float32)
        previous = f32(0.0)
        for j, level in enumerate(levels):
            rise = f32(level - previous)
            envelope[j] = rise if rise > 0 else f32(0.0)
            previous = level
    return envelope


def reference_autocorrelation(values, lags):
    n = values.size
    return {lag: sequential_sum(values[lag:] * values[: n - lag]) for lag in lags}


def reference_tempo(samples, sample_rate):
    """(tempo_bpm, music_detected, confidence) in float32."""
    zero = (f32(0.0), False, f32(0.0))
    samples = np.asarray(samples, dtype=np.float32)
    if sample_rate == 0 or samples.size < sample_rate:
        return zero
    envelope = reference_envelope(samples)
    if envelope.size < 10:
        return zero
    rate = f32(f32(sample_rate) * f32(0.001953125))
    per_minute = f32(rate * f32(60))
    min_lag = int(f32(per_minute / f32(200))) or 1
    max_lag = min(int(f32(per_minute / f32(60))), envelope.size - 1)
    if max_lag < min_lag:
        return zero
    ac = reference_autocorrelation(envelope, [0, *range(min_lag, max_lag + 1)])
    best, best_lag = f32(-1.0), min_lag
    for lag in range(min_lag, max_lag + 1):
        if ac[lag] > best:
            best, best_lag = ac[lag], lag
    if not best > 0 or not ac[0] > 0:
        return zero
    period = f32(f32(best_lag) / rate)
    tempo = f32(f32(60) / period)
    confidence = min(f32(best / ac[0]), f32(1.0))
    return tempo, bool(tempo > f32(110) and confidence > f32(0.15)), confidence


def expected_report(samples, sample_rate, preset):
    """(is_safe, violation_type, risk_score, audio.flagged, audio.corrupted, audio.bpm)."""
    samples = np.asarray(samples, dtype=np.float32)
    if samples.size == 0 or sample_rate == 0:
        return True, "NONE", 0.0, False, False, 0.0
    corrupted, rms = reference_level(samples, sample_rate)
    if corrupted:
        return False, "CORRUPTED_AUDIO", 0.0, False, True, 0.0
    tempo, music, confidence = reference_tempo(samples, sample_rate)
    if music and preset == Preset.STRICT:
        return False, "MUSIC_DETECTED", float(confidence), True, False, float(tempo)
    if music and preset == Preset.MODERATE and rms > f32(0.8):
        return False, "HIGH_ENERGY_AUDIO", float(confidence), True, False, float(tempo)
    return True, "NONE", 0.0, False, False, float(tempo)


def report_tuple(report):
    return (
        report.is_safe,
        report.violation_type,
        report.risk_score,
        report.audio.flagged,
        report.audio.corrupted,
        report.audio.bpm,
    )


def assert_matches_reference(report, samples, sample_rate, preset):
    assert report_tuple(report) == expected_report(samples, sample_rate, preset)
    assert report.text.flagged is False and report.text.matched_pattern == ""
    assert report.visual.flagged is False and report.visual.skin_percentage == 0.0


# ---------------------------------------------------------------- signals


def beat_track(period_frames, seconds=5.0, sample_rate=44100, amplitude=0.5, noise=0.0, seed=0):
    """Bursts of noise, one envelope frame long, every `period_frames` frames,
    over optional background noise."""
    rng = np.random.default_rng(seed)
    size = int(seconds * sample_rate)
    samples = (rng.normal(0.0, noise, size) if noise else np.zeros(size)).astype(np.float32)
    for start in range(0, size - FRAME + 1, period_frames * FRAME):
        samples[start : start + FRAME] += (amplitude * rng.uniform(-1.0, 1.0, FRAME)).astype(np.float32)
    return samples


def square_beats(period_frames, level, seconds=5.0, sample_rate=44100):
    """A square wave of amplitude `level` whose amplitude doubles for one frame
    every `period_frames` frames: the level rises only at those frames."""
    size = int(seconds * sample_rate)
    samples = np.full(size, level, dtype=np.float32)
    samples[1::2] = -level
    for start in range(0, size - FRAME + 1, period_frames * FRAME):
        samples[start : start + FRAME] *= f32(2.0)
    return samples


def lag_tempo(lag, sample_rate=44100):
    return float(f32(60) / f32(f32(lag) / f32(f32(sample_rate) * f32(0.001953125))))


# ---------------------------------------------------------------- the reference itself


def test_reference_building_blocks_on_small_inputs():
    # envelope of [1, 1, 0, 0, 2, 2] in frames of 2 is [1, 0, 2]; autocorrelation of [1, 2, 3]
    frames = np.array([1, 1, 0, 0, 2, 2], dtype=np.float32).reshape(3, 2)
    levels = np.sqrt(np.add.accumulate(frames * frames, axis=1)[:, -1] / f32(2))
    assert levels.tolist() == [1.0, 0.0, 2.0]
    ac = reference_autocorrelation(np.array([1, 2, 3], dtype=np.float32), [0, 1, 2])
    assert [float(ac[lag]) for lag in (0, 1, 2)] == [14.0, 8.0, 3.0]
    assert lag_tempo(43) == pytest.approx(120.19, abs=0.005)
    assert lag_tempo(46) == pytest.approx(112.35, abs=0.005)
    assert lag_tempo(47) == pytest.approx(109.96, abs=0.005)


# ---------------------------------------------------------------- decisions


def test_beat_track_at_120_bpm_is_music_under_strict():
    samples = beat_track(43, noise=0.002)
    tempo, music, confidence = reference_tempo(samples, 44100)
    assert music and float(tempo) == lag_tempo(43)
    report = TavrinEngine(Preset.STRICT).analyze_audio_buffer(samples, 44100)
    assert report.is_safe is False
    assert report.violation_type == "MUSIC_DETECTED"
    assert report.audio.flagged is True
    assert report.audio.corrupted is False
    # 60 / (43 / (44100 * 2**-9)) in single precision
    assert report.audio.bpm == float(f32(60) / f32(f32(43) / f32(f32(44100) * f32(0.001953125))))
    assert report.risk_score == float(confidence)
    assert 0.15 < report.risk_score < 1.0
    assert_matches_reference(report, samples, 44100, Preset.STRICT)


def test_clean_beat_track_confidence_by_hand():
    # Square wave 0.25 with 10 one-frame beats of 0.5 (frames 0, 43, ..., 387);
    # every level is exact. Envelope: 0.5 at frame 0, 0.25 at the 9 later beats.
    # lag 0: 0.25 + 9 * 0.0625 = 0.8125; lag 43: 0.5 * 0.25 + 8 * 0.0625 = 0.625.
    samples = square_beats(43, level=0.25)
    report = TavrinEngine().analyze_audio_buffer(samples)
    assert report.violation_type == "MUSIC_DETECTED"
    assert report.risk_score == float(f32(0.625) / f32(0.8125))
    assert report.audio.bpm == lag_tempo(43)
    assert_matches_reference(report, samples, 44100, Preset.STRICT)


@pytest.mark.parametrize(
    "level, preset, violation",
    [
        (0.25, Preset.STRICT, "MUSIC_DETECTED"),
        (0.25, Preset.MODERATE, "NONE"),
        (1.0, Preset.STRICT, "MUSIC_DETECTED"),
        (1.0, Preset.MODERATE, "HIGH_ENERGY_AUDIO"),
        (0.8, Preset.MODERATE, "HIGH_ENERGY_AUDIO"),  # rms about 0.827
        (0.75, Preset.MODERATE, "NONE"),  # rms about 0.776
        (1.0, Preset(7), "NONE"),
        (0.25, Preset(-1), "NONE"),
    ],
)
def test_preset_rules_for_music(level, preset, violation):
    samples = square_beats(43, level)
    _, rms = reference_level(samples, 44100)
    report = TavrinEngine(preset).analyze_audio_buffer(samples, 44100)
    assert report.violation_type == violation
    assert report.audio.bpm == lag_tempo(43)
    if violation == "NONE":
        assert report.is_safe is True and report.risk_score == 0.0 and report.audio.flagged is False
    if preset == Preset.MODERATE:
        assert (violation == "HIGH_ENERGY_AUDIO") is bool(rms > f32(0.8))
    assert_matches_reference(report, samples, 44100, preset)


def test_loud_audio_without_a_tempo_is_safe_under_moderate():
    samples = np.ones(3 * 44100, dtype=np.float32)
    samples[1::2] = -1.0
    report = TavrinEngine(Preset.MODERATE).analyze_audio_buffer(samples)
    assert report.is_safe is True
    assert report.audio.bpm == 0.0
    assert_matches_reference(report, samples, 44100, Preset.MODERATE)


@pytest.mark.parametrize("period", [20, 26, 30, 43, 46, 47, 60, 85])
@pytest.mark.parametrize("preset", [Preset.STRICT, Preset.MODERATE])
def test_tempo_of_beat_tracks_matches_the_reference(period, preset):
    samples = beat_track(period, seconds=6.0, amplitude=1.5, noise=0.01, seed=period)
    report = TavrinEngine(preset).analyze_audio_buffer(samples)
    assert_matches_reference(report, samples, 44100, preset)
    assert report.audio.bpm > 0.0


@pytest.mark.parametrize("period, music", [(43, True), (46, True), (47, False), (70, False)])
def test_only_tempos_above_110_bpm_are_music(period, music):
    report = TavrinEngine().analyze_audio_buffer(square_beats(period, 0.3, seconds=8.0))
    assert report.audio.bpm == lag_tempo(period)
    assert report.is_safe is (not music)
    assert report.violation_type == ("MUSIC_DETECTED" if music else "NONE")


@pytest.mark.parametrize("sample_rate", [8000, 16000, 22050, 44100, 48000])
def test_tempo_at_other_sample_rates_matches_the_reference(sample_rate):
    samples = beat_track(12, seconds=6.0, sample_rate=sample_rate, amplitude=0.9, noise=0.005, seed=sample_rate)
    report = TavrinEngine().analyze_audio_buffer(samples, sample_rate)
    assert_matches_reference(report, samples, sample_rate, Preset.STRICT)


@pytest.mark.parametrize("seed", range(4))
def test_random_rhythms_match_the_reference(seed):
    rng = np.random.default_rng(seed)
    size = int(rng.integers(44100, 4 * 44100))
    samples = rng.normal(0, 0.05, size).astype(np.float32)
    for start in range(0, size - 2048, int(rng.integers(9000, 30000))):
        length = int(rng.integers(200, 2000))
        samples[start : start + length] += rng.uniform(-1, 1, length).astype(np.float32)
    for preset in (Preset.STRICT, Preset.MODERATE):
        report = TavrinEngine(preset).analyze_audio_buffer(samples)
        assert_matches_reference(report, samples, 44100, preset)


@pytest.mark.parametrize(
    "samples, sample_rate",
    [
        (np.zeros(44099, dtype=np.float32) + square_beats(43, 0.5, seconds=1.0)[:44099], 44100),
        (np.zeros(3 * 44100, dtype=np.float32), 44100),
        (np.full(3 * 44100, 0.5, dtype=np.float32), 44100),
        (np.float32([0.5]), 44100),
        (square_beats(43, 0.5, seconds=1.0)[:4500], 4000),
        (square_beats(43, 0.5, seconds=1.0), 2**32 - 1),
    ],
    ids=["just-under-a-second", "silence", "constant", "one-sample", "too-few-frames", "largest-rate"],
)
def test_buffers_without_a_tempo_are_safe_with_zero_bpm(samples, sample_rate):
    report = TavrinEngine().analyze_audio_buffer(samples, sample_rate)
    assert report.is_safe is True
    assert report.audio.bpm == 0.0
    assert report.audio.corrupted is False
    assert_matches_reference(report, samples, sample_rate, Preset.STRICT)


def test_exactly_one_second_limits_the_lag_range_to_the_envelope():
    # 86 envelope values: lag 86 (60 bpm) is out of reach, lag 85 is the last
    samples = square_beats(85, 0.5, seconds=1.0)
    report = TavrinEngine().analyze_audio_buffer(samples)
    assert_matches_reference(report, samples, 44100, Preset.STRICT)


# ---------------------------------------------------------------- corruption


def with_bad(samples, positions, value=np.nan):
    samples = np.array(samples, dtype=np.float32)
    samples[list(positions)] = value
    return samples


@pytest.mark.parametrize(
    "samples, corrupted",
    [
        (with_bad(np.full(100, 0.1), [3, 50]), True),
        (with_bad(np.full(100, 0.1), [3]), False),
        (with_bad(np.full(99, 0.1), [0], np.inf), True),
        (with_bad(np.full(99, 0.1), [98], -np.inf), True),
        (with_bad(np.full(200, 0.1), [0, 199]), False),
        (with_bad(np.full(200, 0.1), [0, 1, 199]), True),
        (np.full(10, np.nan, dtype=np.float32), True),
        (with_bad(beat_track(43), range(7, 220500, 100)), False),  # exactly 1 %
        (with_bad(beat_track(43), [*range(7, 220500, 100), 1]), True),
    ],
    ids=["2-of-100", "1-of-100", "inf-of-99", "minus-inf-of-99", "2-of-200", "3-of-200", "all-nan",
         "one-percent-beat-track", "over-one-percent-beat-track"],
)
def test_non_finite_samples_up_to_one_percent_are_tolerated(samples, corrupted):
    report = TavrinEngine().analyze_audio_buffer(samples)
    assert report.audio.corrupted is corrupted
    if corrupted:
        assert report.is_safe is False
        assert report.violation_type == "CORRUPTED_AUDIO"
        assert report.risk_score == 0.0
        assert report.audio.flagged is False
        assert report.audio.bpm == 0.0
    assert_matches_reference(report, samples, 44100, Preset.STRICT)


def test_tolerated_nan_samples_still_allow_a_tempo():
    # 1 % of the samples, in one run, so that most envelope frames stay finite
    samples = with_bad(beat_track(43), range(100_000, 102_205))
    report = TavrinEngine().analyze_audio_buffer(samples)
    assert report.audio.corrupted is False
    assert report.audio.bpm == lag_tempo(43)
    assert_matches_reference(report, samples, 44100, Preset.STRICT)


@pytest.mark.parametrize(
    "buffer, sample_rate",
    [
        (array.array("f"), 44100),
        (np.zeros(0, dtype=np.float32), 44100),
        (np.float32([0.5, np.nan, np.nan]), 0),
        (square_beats(43, 1.0), 0),
    ],
    ids=["empty-array", "empty-numpy", "nan-with-zero-rate", "music-with-zero-rate"],
)
def test_empty_buffer_or_zero_rate_gives_the_initial_report(buffer, sample_rate, assert_initial_report):
    assert_initial_report(TavrinEngine().analyze_audio_buffer(buffer, sample_rate))


# ---------------------------------------------------------------- buffers and arguments


ACCEPTED = {
    "numpy": lambda s: s,
    "array-f": lambda s: array.array("f", s.tobytes()),
    "memoryview-cast": lambda s: memoryview(s.tobytes()).cast("f"),
    "bytearray-cast": lambda s: memoryview(bytearray(s.tobytes())).cast("f"),
    "numpy-2d-contiguous": lambda s: s.reshape(-1, 2),
    "numpy-little-endian": lambda s: s.astype("<f4"),
}


@pytest.mark.parametrize("make", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_any_float32_buffer_is_accepted(make):
    samples = square_beats(43, 0.5)
    engine = TavrinEngine()
    reference = engine.analyze_audio_buffer(samples)
    assert report_tuple(engine.analyze_audio_buffer(make(samples))) == report_tuple(reference)
    assert reference.violation_type == "MUSIC_DETECTED"


REFUSED = {
    "float64": lambda: np.zeros(44100, dtype=np.float64),
    "array-d": lambda: array.array("d", [0.0] * 10),
    "big-endian": lambda: np.zeros(44100, dtype=">f4"),
    "bytes": lambda: bytes(400),
    "bytearray": lambda: bytearray(400),
    "float16": lambda: np.zeros(10, dtype=np.float16),
    "int32": lambda: np.zeros(10, dtype=np.int32),
    "memoryview-int": lambda: memoryview(bytes(40)).cast("i"),
    "ctypes-float-with-byte-order": lambda: (ctypes.c_float * 10)(),
    "empty-float64": lambda: np.zeros(0, dtype=np.float64),
    # numpy exports an unaligned float32 view with the format "=f"
    "numpy-unaligned": lambda: np.frombuffer(bytearray(41), dtype=np.uint8)[1:].view(np.float32),
}


@pytest.mark.parametrize("make", REFUSED.values(), ids=REFUSED.keys())
def test_other_sample_formats_raise_runtime_error(make):
    with pytest.raises(RuntimeError) as excinfo:
        TavrinEngine().analyze_audio_buffer(make())
    assert str(excinfo.value) == FORMAT_ERROR


@pytest.mark.parametrize("sample_rate", [2**32, -1, 44100.0, None, "44100", 2**64], ids=repr)
def test_bad_sample_rates_raise_type_error(sample_rate):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        TavrinEngine().analyze_audio_buffer(np.zeros(10, dtype=np.float32), sample_rate)


@pytest.mark.parametrize("buffer", [[0.0] * 10, None, 1.0, "abc"], ids=repr)
def test_objects_without_the_buffer_protocol_raise_type_error(buffer):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        TavrinEngine().analyze_audio_buffer(buffer)


def test_sample_rate_defaults_to_44100_and_parameters_take_keywords():
    samples = square_beats(43, 0.5)
    engine = TavrinEngine()
    defaulted = report_tuple(engine.analyze_audio_buffer(samples))
    assert defaulted == report_tuple(engine.analyze_audio_buffer(buffer=samples, sample_rate=44100))
    assert defaulted == report_tuple(engine.analyze_audio_buffer(samples, np.uint32(44100)))
    assert defaulted != report_tuple(engine.analyze_audio_buffer(samples, 48000))
    assert defaulted[5] == lag_tempo(43)


def test_signature_names_the_buffer_and_integer_protocols():
    doc = TavrinEngine.analyze_audio_buffer.__doc__
    assert "buffer: collections.abc.Buffer" in doc
    assert "sample_rate: typing.SupportsInt | typing.SupportsIndex = 44100" in doc


STRIDED = {
    "left-channel-of-stereo": lambda mono, rng: np.stack([mono, rng.normal(0, 0.3, mono.size).astype(np.float32)], 1)[:, 0],
    "right-channel-of-stereo": lambda mono, rng: np.stack([rng.normal(0, 0.3, mono.size).astype(np.float32), mono], 1)[:, 1],
    "reversed": lambda mono, rng: mono[::-1],
    "every-other": lambda mono, rng: np.repeat(mono, 2)[::2],
    "fortran-2d": lambda mono, rng: np.asfortranarray(mono.reshape(-1, 50)),
}


@pytest.mark.parametrize("make", STRIDED.values(), ids=STRIDED.keys())
def test_strided_views_give_the_result_of_their_contiguous_copy(make, rng):
    view = make(beat_track(43, amplitude=0.9, noise=0.01), rng)
    packed = np.ascontiguousarray(view).ravel()
    engine = TavrinEngine()
    from_view = engine.analyze_audio_buffer(view)
    assert report_tuple(from_view) == report_tuple(engine.analyze_audio_buffer(packed))
    assert_matches_reference(from_view, packed, 44100, Preset.STRICT)


def test_strided_stereo_differs_from_its_interleaved_base(rng):
    # the non-contiguous left channel must not be read as the interleaved run
    mono = square_beats(43, 0.4)
    stereo = np.stack([mono, rng.normal(0, 0.5, mono.size).astype(np.float32)], 1)
    engine = TavrinEngine()
    left = engine.analyze_audio_buffer(stereo[:, 0])
    assert left.violation_type == "MUSIC_DETECTED"
    assert left.audio.bpm == lag_tempo(43)


def test_misaligned_float_view_is_read_correctly():
    samples = beat_track(43, amplitude=0.9, noise=0.01)
    raw = bytearray(samples.nbytes + 1)
    raw[1:] = samples.tobytes()
    misaligned = memoryview(raw)[1:].cast("f")
    assert misaligned.format == "f"
    engine = TavrinEngine()
    report = engine.analyze_audio_buffer(misaligned)
    assert report_tuple(report) == report_tuple(engine.analyze_audio_buffer(samples))
    assert report.violation_type == "MUSIC_DETECTED"
    misaligned.release()
    assert bytes(raw[1:]) == samples.tobytes()


def test_writable_buffer_is_not_written():
    samples = beat_track(43, noise=0.01)
    before = samples.copy()
    TavrinEngine().analyze_audio_buffer(samples)
    TavrinEngine().analyze_audio_buffer(samples[::-1])
    assert np.array_equal(samples, before)


@pytest.mark.parametrize(
    "data, outcome",
    [
        (np.zeros(10, dtype=np.float32), None),
        (np.zeros(10, dtype=np.float64), RuntimeError),
        (np.zeros(0, dtype=np.float32), None),
    ],
    ids=["ok", "bad-format", "empty"],
)
def test_buffer_is_requested_with_strides_and_format_and_released(make_exporter, data, outcome):
    exporter = make_exporter(data)
    engine = TavrinEngine()
    if outcome is None:
        engine.analyze_audio_buffer(exporter)
    else:
        with pytest.raises(outcome, match=FORMAT_ERROR):
            engine.analyze_audio_buffer(exporter)
    assert exporter.flags == [int(inspect.BufferFlags.STRIDES | inspect.BufferFlags.FORMAT)]
    assert exporter.released == 1


def test_exporter_errors_propagate_and_conversion_errors_request_nothing(make_exporter):
    failing = make_exporter(b"", fail=BufferError("no samples today"))
    with pytest.raises(BufferError, match="no samples today"):
        TavrinEngine().analyze_audio_buffer(failing)
    untouched = make_exporter(np.zeros(4, dtype=np.float32))
    with pytest.raises(TypeError):
        TavrinEngine().analyze_audio_buffer(untouched, -1)
    assert untouched.flags == []


@pytest.mark.parametrize("fmt, outcome", [("f", None), ("d", RuntimeError)])
def test_bytearray_can_be_resized_after_the_call(fmt, outcome):
    backing = bytearray(800)
    view = memoryview(backing).cast(fmt)
    engine = TavrinEngine()
    if outcome is None:
        engine.analyze_audio_buffer(view)
    else:
        with pytest.raises(outcome):
            engine.analyze_audio_buffer(view)
    view.release()  # raises BufferError if the engine still held a view of it
    backing.extend(bytes(8))
    assert len(backing) == 808


def test_keywords_and_model_do_not_affect_audio():
    engine = TavrinEngine(TavrinConfig(initial_keywords=["pvc"]))
    samples = square_beats(43, 0.5)
    assert_matches_reference(engine.analyze_audio_buffer(samples), samples, 44100, Preset.STRICT)

"""The opt-in music detector: the engine's switch and estimate, EngineSpec,
the records, ``tavrin scan --music-detector`` and ``tavrin serve
--music-detector``. The detector's own behaviour on hostile buffers is
covered natively; here the small synthetic signals check that each layer
passes the right buffer and keeps the right result."""

from __future__ import annotations

import array
import io
import json
import pickle
import re
import wave
from pathlib import Path

import numpy as np
import pytest
from _helpers_cli import run_tavrin, write_pcm_wav
from test_serve_support import ServeProcess

import _tavrin
from tavrin.judging import Judge, judge_table
from tavrin.records import MUSIC_COLUMN, RecordBatch, arrow_schema, json_lines, json_record
from tavrin.settings import EngineSpec

RATES = [8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000]


def song(rate: int, bpm: float = 128.0, seconds: float = 8.0) -> np.ndarray:
    """A melody of decaying harmonic notes, one a beat, with a kick drum on
    the beat and a hi-hat tick half-way between beats (float32, mono)."""
    t = np.arange(int(seconds * rate)) / rate
    beat = 60.0 / bpm
    index = (t // beat).astype(int)
    phase = t - index * beat
    f0 = np.array([220.0, 277.18, 329.63, 440.0, 329.63, 277.18, 246.94, 293.66])[index % 8]
    x = np.zeros_like(t)
    for h in range(1, 5):
        x += np.where(f0 * h < 0.45 * rate, np.sin(2 * np.pi * f0 * h * phase) / h, 0.0)
    x *= 0.25 * np.exp(-3.0 * phase)
    x += 0.5 * np.sin(2 * np.pi * 60.0 * phase) * np.exp(-25.0 * phase)
    off = phase - beat / 2
    hiss = np.random.default_rng(1).uniform(-1, 1, len(t))
    x += np.where(off >= 0, 0.1 * hiss * np.exp(-60.0 * np.maximum(off, 0)), 0.0)
    return x.astype(np.float32)


def noise(rate: int, seconds: float = 6.0, seed: int = 1, brown: bool = False) -> np.ndarray:
    x = np.random.default_rng(seed).uniform(-1, 1, int(seconds * rate))
    if brown:  # power falling as 1/f^2 above 20 Hz
        spectrum = np.fft.rfft(x)
        spectrum /= np.maximum(np.fft.rfftfreq(len(x), 1.0 / rate), 20.0)
        x = np.fft.irfft(spectrum, len(x))
        x /= np.max(np.abs(x))
    return (0.3 * x).astype(np.float32)


def within_tempo(estimate: float, truth: float) -> bool:
    return any(abs(estimate - truth * k) <= 0.04 * truth * k for k in (0.5, 1.0, 2.0))


# ---------------------------------------------------------------- the engine


@pytest.mark.parametrize("rate", RATES)
def test_song_is_music_with_its_tempo_and_noise_is_not(rate: int) -> None:
    engine = _tavrin.TavrinEngine()
    estimate = engine.analyze_music(song(rate), rate)
    assert estimate.music_detected and estimate.probability >= 0.5
    assert within_tempo(estimate.tempo_bpm, 128.0), estimate.tempo_bpm
    assert len(estimate.features) == 13 and all(np.isfinite(estimate.features))
    for brown in (False, True):
        judged = engine.analyze_music(noise(rate, brown=brown), rate)
        assert not judged.music_detected and judged.probability < 0.5, (brown, judged.probability)


@pytest.mark.parametrize(
    ("samples", "rate"),
    [
        (np.zeros(3 * 16000, np.float32), 16000),  # silence
        (np.zeros(0, np.float32), 16000),  # nothing
        (song(16000)[:15999], 16000),  # under a second
        (song(16000), 0),  # no rate
        (np.where(np.arange(1000) % 50 == 0, np.nan, 0.5).astype(np.float32), 8000),  # corrupted: 2% NaN
    ],
    ids=["silence", "empty", "short", "no-rate", "corrupted"],
)
def test_unusable_buffers_get_the_neutral_estimate(samples: np.ndarray, rate: int) -> None:
    estimate = _tavrin.TavrinEngine().analyze_music(samples, rate)
    assert (estimate.probability, estimate.music_detected, estimate.tempo_bpm, estimate.beat_strength) == (0.0, False, 0.0, 0.0)
    assert estimate.features == [0.0] * 13


def test_analyze_music_reads_any_float_buffer_and_refuses_others() -> None:
    engine = _tavrin.TavrinEngine()
    x = song(8000, seconds=4.0)
    want = engine.analyze_music(x, 8000)
    for buffer in (array.array("f", x.tolist()), memoryview(x.tobytes()).cast("f"), np.repeat(x, 2)[::2]):
        got = engine.analyze_music(buffer, 8000)
        assert (got.probability, got.tempo_bpm, got.features) == (want.probability, want.tempo_bpm, want.features)
    with pytest.raises(RuntimeError, match="Incompatible audio format: Expected float array"):
        engine.analyze_music(x.astype(np.float64), 8000)


def test_the_switch_is_off_by_default_and_off_changes_nothing() -> None:
    plain = _tavrin.TavrinEngine(_tavrin.STRICT)
    switched = _tavrin.TavrinEngine(_tavrin.STRICT)
    assert not switched.get_music_detector()
    switched.set_music_detector(True)
    assert switched.get_music_detector()
    switched.set_music_detector(False)
    for x, rate in ((song(22050), 22050), (noise(8000, 30.0, brown=True), 8000), (song(8000)[:100], 8000)):
        a, b = plain.analyze_audio_buffer(x, rate), switched.analyze_audio_buffer(x, rate)
        fields = lambda r: (r.is_safe, r.risk_score, r.violation_type, r.audio.flagged, r.audio.corrupted, r.audio.bpm)  # noqa: E731
        assert fields(a) == fields(b)


@pytest.mark.parametrize("preset", [_tavrin.STRICT, _tavrin.MODERATE])
@pytest.mark.parametrize(
    ("samples", "rate"),
    [
        (song(16000), 16000),
        (noise(8000, 30.0, brown=True), 8000),
        (song(16000)[:15999], 16000),  # under a second
        (np.zeros(0, np.float32), 16000),  # nothing
        (song(16000), 0),  # no rate
        (np.where(np.arange(1000) % 50 == 0, np.nan, 0.5).astype(np.float32), 8000),  # corrupted: 2% NaN
    ],
    ids=["song", "noise", "short", "empty", "no-rate", "corrupted"],
)
def test_report_with_music_is_the_report_and_the_estimate_of_the_two_calls(samples: np.ndarray, rate: int, preset) -> None:
    engine = _tavrin.TavrinEngine(preset)
    fields = lambda r: (r.is_safe, r.risk_score, r.violation_type, r.audio.flagged, r.audio.corrupted, r.audio.bpm)  # noqa: E731
    report, estimate = engine.analyze_audio_with_music(samples, rate)
    assert fields(report) == fields(engine.analyze_audio_buffer(samples, rate)) and estimate is None
    engine.set_music_detector(True)
    report, estimate = engine.analyze_audio_with_music(samples, rate)
    assert fields(report) == fields(engine.analyze_audio_buffer(samples, rate))
    if report.audio.corrupted:
        assert estimate is None
    else:
        want = engine.analyze_music(samples, rate)
        assert (estimate.probability, estimate.music_detected, estimate.tempo_bpm, estimate.features) == (
            want.probability, want.music_detected, want.tempo_bpm, want.features)


def test_strict_music_is_the_detectors_verdict() -> None:
    engine = _tavrin.TavrinEngine(_tavrin.STRICT)
    engine.set_music_detector(True)
    x = song(16000)
    estimate = engine.analyze_music(x, 16000)
    report = engine.analyze_audio_buffer(x, 16000)
    assert (report.is_safe, report.violation_type, report.audio.flagged) == (False, "MUSIC_DETECTED", True)
    assert report.risk_score == estimate.probability
    assert report.audio.bpm == estimate.tempo_bpm
    # Brown noise that the tempo rule calls music is safe with the detector.
    plain = _tavrin.TavrinEngine(_tavrin.STRICT)
    flagged = [s for s in range(1, 40) if not plain.analyze_audio_buffer(noise(22050, 10.0, s, brown=True), 22050).is_safe]
    assert flagged, "no seed the tempo rule flags"
    report = engine.analyze_audio_buffer(noise(22050, 10.0, flagged[0], brown=True), 22050)
    assert (report.is_safe, report.violation_type, report.risk_score) == (True, "NONE", 0.0)


@pytest.mark.parametrize("rate", [8000, 44100])
@pytest.mark.parametrize("value", [0.001, -0.02, 0.05, 0.5, 1.0])
def test_an_offset_with_nothing_over_it_is_safe(value: float, rate: int) -> None:
    """A constant buffer, or an offset over a hiss at -100 dBFS (a quiet
    16-bit sound card's), is judged safe and gets the neutral estimate."""
    engine = _tavrin.TavrinEngine(_tavrin.STRICT)
    engine.set_music_detector(True)
    hiss = 1e-5 * np.random.default_rng(3).standard_normal(5 * rate)
    for x in (np.full(5 * rate, value, np.float32), (value + hiss).astype(np.float32)):
        report, estimate = engine.analyze_audio_with_music(x, rate)
        assert (report.is_safe, report.violation_type, report.risk_score) == (True, "NONE", 0.0)
        assert (estimate.probability, estimate.tempo_bpm, estimate.features) == (0.0, 0.0, [0.0] * 13)


def test_estimates_cannot_be_made_or_pickled() -> None:
    estimate = _tavrin.TavrinEngine().analyze_music(song(8000), 8000)
    with pytest.raises(TypeError):
        _tavrin.MusicEstimate()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(estimate, protocol)


# ---------------------------------------------------------------- settings and records


def test_engine_spec_carries_the_switch(tmp_path: Path) -> None:
    default = EngineSpec.create("strict")
    assert default.music_detector is False and "music_detector" not in default.describe()
    assert not default.build().get_music_detector()
    spec = EngineSpec.create("moderate", keywords=["x"], music_detector=True)
    assert spec.music_detector and spec.describe()["music_detector"] is True
    assert spec.build().get_music_detector()
    assert spec.reload() == spec
    assert pickle.loads(pickle.dumps(spec)) == spec
    assert spec != EngineSpec.create("moderate", keywords=["x"])


def _audio_batch(music: bool) -> RecordBatch:
    """Text, a song, noise and an undecodable file, judged in process."""
    judge = Judge(EngineSpec.create("strict", music_detector=music))
    batch = RecordBatch()
    judge.text(batch, "salam", path="m.txt", line=1)
    for name, x in (("song.wav", song(8000)), ("noise.wav", noise(8000))):
        buffer = io.BytesIO()
        with wave.open(buffer, "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(8000)
            out.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())
        judge.data(batch, buffer.getvalue(), path=name)
    judge.data(batch, b"RIFF\0\0\0\0WAVEjunk", path="bad.wav", medium="audio")
    return batch


def test_records_carry_the_music_probability_only_with_the_detector() -> None:
    off, on = _audio_batch(False), _audio_batch(True)
    assert off.music == {}
    assert sorted(on.music) == [1, 2] and on.music[1] >= 0.5 > on.music[2]
    assert re.search(r", music [01]\.\d\d$", on.detail[1]) and "music" not in off.detail[1]
    for batch in (off, on):
        lines = json_lines(batch).splitlines()
        assert lines == [json.dumps(json_record(row)) for row in batch.rows()]
    records = [json.loads(line) for line in json_lines(on).splitlines()]
    assert [r["audio"].get(MUSIC_COLUMN) if r["audio"] else None for r in records] == [None, on.music[1], on.music[2], None]
    assert all(MUSIC_COLUMN not in line for line in json_lines(off).splitlines())
    assert records[1]["violation_type"] == "MUSIC_DETECTED" and records[2]["is_safe"] is True


def test_record_batches_keep_the_probabilities_through_select_extend_and_arrow() -> None:
    on = _audio_batch(True)
    chosen = on.select([2, 0, 1])
    assert chosen.music == {0: on.music[2], 2: on.music[1]}
    joined = RecordBatch()
    joined.extend(chosen)
    joined.extend(on)
    assert joined.music == {0: on.music[2], 2: on.music[1], 4: on.music[1], 5: on.music[2]}
    table = on.to_arrow(music=True)
    assert table.schema == arrow_schema(music=True) and table.schema.names[-1] == MUSIC_COLUMN
    assert table.column(MUSIC_COLUMN).to_pylist() == [None, pytest.approx(on.music[1]), pytest.approx(on.music[2]), None]
    assert RecordBatch.from_arrow(table).music.keys() == on.music.keys()
    assert on.to_arrow().schema == arrow_schema() == _audio_batch(False).to_arrow().schema


def test_judge_table_adds_the_column_with_the_detector() -> None:
    pa = pytest.importorskip("pyarrow")
    buffer = io.BytesIO()
    with wave.open(buffer, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes((song(8000) * 32767).astype("<i2").tobytes())
    table = pa.table({"bytes": pa.array([buffer.getvalue(), None], pa.binary())})
    plain = judge_table(EngineSpec.create("strict"), table, data_column="bytes")
    assert plain.schema == arrow_schema()
    judged = judge_table(EngineSpec.create("strict", music_detector=True), table, data_column="bytes")
    assert judged.schema == arrow_schema(music=True)
    probability = judged.column(MUSIC_COLUMN).to_pylist()
    assert probability[0] >= 0.5 and probability[1] is None
    assert judged.drop_columns([MUSIC_COLUMN]).column("error").to_pylist() == plain.column("error").to_pylist()


# ---------------------------------------------------------------- the command line and the service


@pytest.fixture(scope="module")
def clips(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("music-clips")
    stereo = np.stack([song(22050), song(22050)], axis=1)
    write_pcm_wav(folder / "song.wav", (np.clip(stereo, -1, 1) * 32767).astype(np.int16), 2, 22050)
    write_pcm_wav(folder / "noise.wav", (noise(16000) * 32767).astype(np.int16), 2, 16000)
    return folder


def _scan_json(*args: str) -> list[dict]:
    result = run_tavrin("scan", "--json", "-j", "1", *args)
    assert result.returncode in (0, 1), result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def test_scan_with_and_without_the_detector(clips: Path) -> None:
    paths = [str(clips / "song.wav"), str(clips / "noise.wav")]
    plain = _scan_json(*paths)
    assert all(MUSIC_COLUMN not in record["audio"] for record in plain)
    song_record, noise_record = _scan_json("--music-detector", *paths)
    assert song_record["violation_type"] == "MUSIC_DETECTED" and song_record["audio"][MUSIC_COLUMN] >= 0.5
    assert song_record["risk_score"] == song_record["audio"][MUSIC_COLUMN]
    assert noise_record["is_safe"] is True and noise_record["audio"][MUSIC_COLUMN] < 0.5
    table = run_tavrin("scan", "--music-detector", "-j", "1", *paths)
    assert re.search(r"song\.wav .*, music [01]\.\d\d", table.stdout), table.stdout


def test_scan_to_parquet_adds_the_column_only_with_the_detector(clips: Path, tmp_path: Path) -> None:
    pq = pytest.importorskip("pyarrow.parquet")
    # Texts are judged as Arrow columns and audio one clip at a time: both
    # kinds of record must land in one file with one schema, whatever -j is.
    chat = tmp_path / "chat.txt"
    chat.write_text("salam\nenta 7mar\n", encoding="utf-8")
    inputs = [str(chat), str(clips / "song.wav")]
    for flag, schema in (([], arrow_schema()), (["--music-detector"], arrow_schema(music=True))):
        tables = []
        for jobs in ("1", "2"):
            out = tmp_path / f"records{len(flag)}-{jobs}.parquet"
            result = run_tavrin("scan", "-j", jobs, "-o", str(out), *flag, *inputs)
            assert result.returncode in (0, 1), result.stderr
            tables.append(pq.read_table(out))
        assert tables[0].schema == schema and tables[0].equals(tables[1])
        assert tables[0].column("medium").to_pylist() == ["text", "text", "audio"]
        if flag:
            assert tables[0].column(MUSIC_COLUMN).to_pylist()[:2] == [None, None]
            assert tables[0].column(MUSIC_COLUMN).to_pylist()[2] >= 0.5


def test_serve_reports_the_music_probability(clips: Path, tmp_path: Path) -> None:
    pytest.importorskip("fastapi")
    server = ServeProcess(["--workers", "1", "--music-detector"], tmp_path / "server.log")
    try:
        server.start()
        with server.client() as http:
            response = http.post("/v1/moderate/audio", content=(clips / "song.wav").read_bytes(), headers={"Content-Type": "audio/wav"})
        assert response.status_code == 200, response.text
        (record,) = response.json()["results"]
        assert record["violation_type"] == "MUSIC_DETECTED" and record["audio"][MUSIC_COLUMN] >= 0.5
    finally:
        server.close()

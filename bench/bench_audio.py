"""Audio: real-time factor of TavrinEngine.analyze_audio_buffer against
librosa's tempo estimator on a synthetic drum loop, and the cost curve of
analyze_audio_buffer from 1 second to 60 minutes, under STRICT and MODERATE.
"""
from __future__ import annotations

import numpy as np

import _tavrin
import benchlib as B

RATE = 44100
BPM = 120
CURVE = [("1 s", 1), ("10 s", 10), ("1 min", 60), ("10 min", 600), ("60 min", 3600)]
PRESETS = [("STRICT", _tavrin.Preset.STRICT), ("MODERATE", _tavrin.Preset.MODERATE)]


def drum_bar(seed: int = 5) -> np.ndarray:
    """One 4/4 bar at 120 BPM: a kick on every beat, a noise snare on beats 2
    and 4, a closed hi-hat on every eighth note."""
    rng = np.random.default_rng(seed)
    beat = RATE * 60 // BPM
    bar = np.zeros(4 * beat, dtype=np.float64)
    t = np.arange(beat) / RATE
    kick = 0.7 * np.exp(-t * 16) * np.sin(2 * np.pi * (50 + 70 * np.exp(-t * 40)) * t)
    snare = 0.35 * np.exp(-t * 28) * rng.uniform(-1, 1, beat)
    hat_len = beat // 2
    th = np.arange(hat_len) / RATE
    for i in range(4):
        bar[i * beat:(i + 1) * beat] += kick
        if i % 2 == 1:
            bar[i * beat:(i + 1) * beat] += snare
        for j in range(2):
            start = i * beat + j * hat_len
            bar[start:start + hat_len] += 0.08 * np.exp(-th * 150) * rng.uniform(-1, 1, hat_len)
    return bar.astype(np.float32)


def drums(seconds: int) -> np.ndarray:
    bar = drum_bar()
    n = seconds * RATE
    return np.ascontiguousarray(np.tile(bar, -(-n // bar.size))[:n])


def librosa_tempo():
    try:
        import librosa
    except Exception as exc:  # noqa: BLE001  (any import failure means: skip)
        return None, f"librosa not importable ({exc.__class__.__name__}: {exc})"
    try:
        from librosa.feature.rhythm import tempo as fn
    except ImportError:  # librosa before 0.10 keeps it in librosa.beat
        fn = librosa.beat.tempo
    return (lambda y: fn(y=y, sr=RATE)), f"librosa {librosa.__version__} ({fn.__module__}.{fn.__name__})"


def main() -> None:
    engines = {name: _tavrin.TavrinEngine(p) for name, p in PRESETS}
    longest = drums(CURVE[-1][1])

    # Real-time factor against librosa.
    B.heading("Audio vs librosa: real-time factor (processing time / audio duration; lower is better)")
    tempo, about = librosa_tempo()
    print(about)
    if tempo is None:
        B.note("audio: librosa comparison skipped", about)
    else:
        tempo(longest[:5 * RATE])  # first call compiles librosa's numba kernels
    rows = []
    for label, seconds in (("30 s", 30), ("10 min", 600)):
        y = longest[:seconds * RATE]
        report = engines["STRICT"].analyze_audio_buffer(y, RATE)
        t_ours = B.compare({name: (lambda e=e: e.analyze_audio_buffer(y, RATE)) for name, e in engines.items()},
                           B.repeats(7, 15))
        if tempo is not None:
            their_bpm = float(np.atleast_1d(tempo(y))[0])
            t_lib = B.best_time(lambda: tempo(y), B.repeats(1, 3), warmup=0)
            lib_cols = [f"{their_bpm:.1f}", f"{t_lib / seconds:.2e}", f"{t_lib / t_ours['STRICT']:.0f}x"]
        else:
            lib_cols = ["-", "-", "-"]
        rows.append([label, f"{report.audio.bpm:.1f}", report.violation_type,
                     f"{t_ours['STRICT'] / seconds:.2e}", f"{t_ours['MODERATE'] / seconds:.2e}", *lib_cols])
    B.table(["audio", "our bpm", "STRICT verdict", "RTF ours STRICT", "RTF ours MODERATE", "librosa bpm",
             "RTF librosa", "librosa time / ours"], rows)

    # Cost curve.
    B.heading("Cost curve of analyze_audio_buffer (44.1 kHz float32 drums)")
    rows = []
    per_sample = {}
    for label, seconds in CURVE:
        y = longest[:seconds * RATE]
        reps = B.repeats(30 if seconds <= 10 else 9 if seconds <= 600 else 3,
                         100 if seconds <= 10 else 15 if seconds <= 600 else 5)
        row = [label]
        times = B.compare({name: (lambda e=e: e.analyze_audio_buffer(y, RATE)) for name, e in engines.items()}, reps)
        for name, t in times.items():
            ns = t / y.size * 1e9
            per_sample.setdefault(name, []).append((label, seconds, t, ns))
            row += [f"{t * 1e3:.3f}", f"{ns:.3f}"]
        rows.append(row)
    B.table(["audio", "STRICT ms", "STRICT ns/sample", "MODERATE ms", "MODERATE ns/sample"], rows)

    # For a cost that is linear plus a fixed part, ns/sample never grows with
    # the size; growth beyond timing noise means a super-linear term or passes
    # that fall out of the caches.
    for name, points in per_sample.items():
        flags = []
        for (la, _, _, a), (lb, _, _, b) in zip(points, points[1:]):
            if b > 1.25 * a:
                flags.append(f"NON-LINEAR {la} -> {lb}: ns/sample x{b / a:.2f} "
                             "(cache/memory effects or a super-linear term)")
        first, last = points[0][3], points[-1][3]
        if first > 2 * last:
            flags.append(f"FIXED COST dominates short clips: 1 s costs {first / last:.0f}x more per sample "
                         f"than 60 min ({points[0][2] * 1e3:.2f} ms per call)")
        print(f"{name}: " + ("; ".join(flags) if flags else "linear (ns/sample flat within 25%)"))
        for f in flags:
            B.note(f"audio cost curve {name}", f)

    strict = {label: t for label, _, t, _ in per_sample["STRICT"]}
    B.target("audio: 10 min at 44.1 kHz under STRICT in < 30 ms", strict["10 min"] < 0.030,
             f"{strict['10 min'] * 1e3:.2f} ms")
    B.target("audio: 1 s clip well under 1 ms (< 0.5 ms)", strict["1 s"] < 0.0005, f"{strict['1 s'] * 1e3:.3f} ms")
    B.finish()


if __name__ == "__main__":
    main()

"""Music detector: how often each judge calls the held-out clips music, per
class, tempo accuracy on songs of known tempo, and cost per 30-second clip.

Contenders, side by side on the same clips:
- the music detector (`TavrinEngine.set_music_detector(True)`, STRICT);
- the tempo rule (the engine's default: STRICT flags a confident tempo above
  110 BPM);
- librosa's beat tracker (`librosa.beat.beat_track`) for tempo, and the same
  "tempo above 110 BPM" rule on its tempo as the verdict a user would build
  from it.

The clips are those of bench/music_data.py (run first; bench/run.sh does),
only from its evaluation packages, none of which the model was trained on.
Each is also judged as a recording would bring it (music_data.condition:
noise floors, DC offsets, clipping, a telephone line, a 3-5 s excerpt).
Tempo counts as right within 4%, also at double or half the true tempo.
"""
from __future__ import annotations

import csv
import os
import sys
import zlib
from collections import defaultdict

import numpy as np
import soundfile as sf

import _tavrin
import benchlib as B
import music_data as M

try:
    import librosa
except ImportError:  # the comparison is skipped, and said so
    librosa = None

DATA = os.environ.get("TAVRIN_MUSIC_DATA", os.path.join(os.path.dirname(__file__), "..", "build", "music-data"))
CLASSES = ["music", "music_talk", "speech_music", "speech", "synth_speech", "effect", "effect_run", "noise", "silence",
           "constant"]
# Which recording conditions each class is judged under (music_data.condition).
CONDITIONS_OF = {
    "music": ["clean", "clipped", "phone", "short", "offset-0.05"],
    "speech": M.CONDITIONS,
    "effect": ["clean", "offset-0.002", "offset-0.02", "offset-0.05", "clipped", "phone", "short"],
}
# (class, condition) -> (sense, bound). Clipped and phone versions are held to
# the clean figure of their class, within two points.
GOALS = {("music", "clean"): (">=", 0.95), ("speech", "clean"): ("<=", 0.02), ("effect", "clean"): ("<=", 0.03)}
GOALS.update({("speech", c): ("<=", 0.05) for c in M.CONDITIONS if c.startswith(("white", "pink", "offset"))})
GOALS.update({("effect", c): ("<=", 0.05) for c in M.CONDITIONS if c.startswith("offset")})
GOALS.update({(c, "clean"): ("<=", 0.0) for c in ("noise", "silence", "constant")})


def load_clips() -> list[dict]:
    manifest = os.path.join(DATA, "manifest.csv")
    if not os.path.exists(manifest):
        print(f"no clips at {DATA}: run python bench/music_data.py first", file=sys.stderr)
        sys.exit(1)
    with open(manifest, newline="") as f:
        rows = [r for r in csv.DictReader(f) if r["split"] == "eval"]
    for r in rows:
        x, rate = sf.read(os.path.join(DATA, r["path"]), dtype="float32")
        r["x"], r["rate"] = np.ascontiguousarray(x), int(rate)
    return rows


def librosa_tempo(x: np.ndarray, rate: int) -> float:
    tempo, _ = librosa.beat.beat_track(y=x, sr=rate)
    return float(np.atleast_1d(tempo)[0])


def tempo_right(estimate: float, truth: float) -> bool:
    return any(abs(estimate - truth * k) <= 0.04 * truth * k for k in (0.5, 1.0, 2.0))


def main() -> None:
    rows = load_clips()
    strict = _tavrin.TavrinEngine(_tavrin.STRICT)
    detector = _tavrin.TavrinEngine(_tavrin.STRICT)
    detector.set_music_detector(True)
    if librosa is None:
        B.note("music: librosa", "not installed: its columns are skipped")

    B.heading("Music detection on held-out packages, per recording condition (share of clips judged music, STRICT)")
    # judged[(label, condition)][judge] -> verdicts; librosa judges the clean clips only (its cost).
    judged: dict[tuple[str, str], dict[str, list[bool]]] = defaultdict(lambda: defaultdict(list))
    groups: dict[str, set[str]] = defaultdict(set)
    by_group: dict[tuple[str, str], list[bool]] = defaultdict(list)
    missed: list[str] = []
    for r in rows:
        label = r["label"]
        groups[label].add(r["group"])
        for cond in CONDITIONS_OF.get(label, ["clean"]):
            x, rate = M.condition(r["x"], r["rate"], cond, zlib.crc32(f"{r['path']}|{cond}".encode()))
            verdict = detector.analyze_audio_buffer(x, rate).violation_type == "MUSIC_DETECTED"
            judged[(label, cond)]["detector"].append(verdict)
            judged[(label, cond)]["tempo rule"].append(strict.analyze_audio_buffer(x, rate).violation_type == "MUSIC_DETECTED")
            if cond == "clean":
                by_group[(label, r["group"])].append(verdict)
                if verdict != (label in ("music", "music_talk")) and label != "speech_music":
                    missed.append(os.path.basename(r["path"]))
                if librosa is not None:
                    r["librosa"] = librosa_tempo(x, rate) if len(x) >= rate else 0.0
                    judged[(label, cond)]["librosa > 110 BPM"].append(r["librosa"] > 110.0)
    judges = ["detector", "tempo rule"] + (["librosa > 110 BPM"] if librosa is not None else [])
    table = []
    for label in CLASSES:
        for cond in CONDITIONS_OF.get(label, ["clean"]):
            if (label, cond) not in judged:
                continue
            j = judged[(label, cond)]
            table.append([label, cond, len(j["detector"]), len(groups[label]),
                          *(f"{np.mean(j[k]):.1%}" if j[k] else "-" for k in judges)])
    B.table(["class", "condition", "clips", "packages", *judges], table)
    B.table(["class", "package", "clips", "detector (clean)"],
            [[label, group, len(v), f"{np.mean(v):.1%}"] for (label, group), v in sorted(by_group.items())])
    for (label, cond), (sense, goal) in GOALS.items():
        if (label, cond) not in judged:
            continue
        v = judged[(label, cond)]["detector"]
        share = float(np.mean(v))
        ok = share >= goal if sense == ">=" else share <= goal
        what = "music recall" if label == "music" else f"{label} judged music"
        B.target(f"music detector: {what} ({cond}, {len(groups[label])} packages)", ok,
                 f"{share:.1%} of {len(v)} clips (goal {sense} {goal:.0%})")
    for label in ("music", "speech", "effect"):
        clean = float(np.mean(judged[(label, "clean")]["detector"]))
        for cond in ("clipped", "phone"):
            if (label, cond) in judged:
                share = float(np.mean(judged[(label, cond)]["detector"]))
                B.target(f"music detector: {label} {cond} within 2 points of clean", abs(share - clean) <= 0.02 + 1e-9,
                         f"{share:.1%} against {clean:.1%}")
    if missed:
        print("misjudged by the detector (clean):", ", ".join(missed))

    B.heading("Tempo on songs of known tempo (right within 4%, also at double or half)")
    songs = [r for r in rows if r["tempo"]]
    tempo_rows = []
    right: dict[str, int] = defaultdict(int)
    exact: dict[str, int] = defaultdict(int)  # within 4% of the true tempo itself
    for r in songs:
        truth = float(r["tempo"])
        estimates = {
            "detector": detector.analyze_music(r["x"], r["rate"]).tempo_bpm,
            "tempo rule": strict.analyze_audio_buffer(r["x"], r["rate"]).audio.bpm,
        }
        if librosa is not None:
            estimates["librosa"] = r["librosa"]
        for name, value in estimates.items():
            right[name] += tempo_right(value, truth)
            exact[name] += abs(value - truth) <= 0.04 * truth
        tempo_rows.append([os.path.basename(r["path"]), f"{truth:.1f}", *(f"{v:.1f}" for v in estimates.values())])
    names = ["detector", "tempo rule"] + (["librosa"] if librosa is not None else [])
    B.table(["song", "true BPM", *names], tempo_rows)
    print("right up to a factor of 2: " + ", ".join(f"{name} {right[name]}/{len(songs)}" for name in names))
    print("right at the true tempo:   " + ", ".join(f"{name} {exact[name]}/{len(songs)}" for name in names))
    if songs:
        B.target("music detector: tempo right (up to a factor of 2) more often than the tempo rule",
                 right["detector"] > right["tempo rule"],
                 f"{right['detector']}/{len(songs)} against {right['tempo rule']}/{len(songs)}")

    B.heading("Cost per 30-second clip (one core, best of several rounds)")
    cost_rows = []
    for rate in (8000, 16000, 44100, 48000):
        x = next((r["x"][: 30 * rate] for r in rows if r["label"] == "music" and r["rate"] == rate and len(r["x"]) >= 30 * rate), None)
        if x is None:
            x = (0.1 * np.random.default_rng(rate).standard_normal(30 * rate)).astype(np.float32)
        fns = {
            "tempo rule": lambda: strict.analyze_audio_buffer(x, rate),
            "detector": lambda: detector.analyze_music(x, rate),
            "engine, detector on": lambda: detector.analyze_audio_buffer(x, rate),
        }
        times = B.compare(fns, repeat=B.repeats(30, 100), warmup=2)
        lib = B.best_time(lambda: librosa_tempo(x, rate), repeat=B.repeats(2, 5)) if librosa is not None else float("nan")
        ratio = times["detector"] / times["tempo rule"]
        # What switching the detector on adds to a call of the engine, which
        # shares its pass over the samples for the corruption check.
        added = times["engine, detector on"] - times["tempo rule"]
        cost_rows.append([f"{rate} Hz", *(f"{times[k] * 1e3:.3f} ms" for k in fns), f"{ratio:.2f}x",
                          f"{added / times['tempo rule']:.2f}x", f"{lib * 1e3:.1f} ms"])
        B.target(f"music detector: adds at most 2 ms per 30 s clip over the tempo rule at {rate} Hz", added <= 2e-3,
                 f"{added * 1e3:.3f} ms added (analyze_music alone {times['detector'] * 1e3:.3f} ms, "
                 f"{ratio:.2f}x the tempo rule's {times['tempo rule'] * 1e3:.3f} ms)")
    B.table(["rate", "tempo rule", "detector (analyze_music)", "engine, detector on", "detector / tempo rule",
             "added / tempo rule", "librosa beat_track"], cost_rows)
    B.finish()


if __name__ == "__main__":
    main()

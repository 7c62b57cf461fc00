"""Learns the music detector's logistic model from the clips that
bench/music_data.py cut, and writes it as src/audio/music_model.cpp.

    python bench/train_music.py [--data build/music-data] [--write]

Only the clips of the training packages are used (the manifest's split
column); the evaluation packages are left for bench_music.py. The features
are the detector's own (`TavrinEngine.analyze_music(...).features`), so the
table matches the code that reads it. Without --write the table is printed.

Needs numpy and soundfile and an importable _tavrin built from this tree.
"""
from __future__ import annotations

import argparse
import csv
import os

import numpy as np
import soundfile as sf

import _tavrin

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
FEATURES = ["low_energy_share", "pause_share", "level_spread", "syllabic_rate", "flux_mean", "flux_spread",
            "slow_flux", "beat_strength", "beat_contrast", "band_agreement", "tilt_spread", "band_flatness",
            "continuity"]
L2_CHOICES = (0.05, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0)  # ridge penalties tried by cross-validation
BEAT_THRESHOLD = 0.1
# Recorded speech weighs four times as much as each other class that is not
# music: a voice message called music is the false alarm that costs most, and
# with the lighter weight a floor of -30 to -35 dBFS under continuous talk was
# judged music in a quarter of the training clips (leave-one-package-out).
SPEECH_WEIGHT = 6.0
# Music's share of the total weight, and how much more music's telephone-band
# and 3-5 s copies weigh than its other conditions: with music at half the
# weight, leave-one-package-out found too few short and band-limited music
# clips, and these settings raised that recall without more speech false alarms.
MUSIC_SHARE = 0.6
MUSIC_CONDITION_WEIGHT = {"phone": 2.0, "short": 2.0}
# Features the detector still reports but the model does not read. The share
# of low-energy frames is measured against a floor that sparse music (chimes,
# slow ambient pads, decaying notes) pushes up much as speech's pauses do; left
# out, leave-one-package-out judged more music right and less speech music.
UNUSED = ("low_energy_share",)


def load_manifest(data: str) -> list[dict]:
    with open(os.path.join(data, "manifest.csv"), newline="") as f:
        return list(csv.DictReader(f))


def condition_of(row: dict) -> str:
    """The recording condition a training clip was made under (music_data.augment
    names it after a "~"), by family: white, pink, offset, clipped, phone, short;
    or talk-over and runs of effects (music_data.mix_talk_over, effect_sequences)."""
    if "~" in row["path"]:
        return row["path"].rsplit("~", 1)[1][:-4].split("-")[0]
    if row["path"].endswith("-music_talk.wav"):
        return "talk-over"
    return "run" if "__run" in row["path"] else "as shipped"


def features_of(rows: list[dict], data: str) -> np.ndarray:
    engine = _tavrin.TavrinEngine()
    out = []
    for r in rows:
        x, rate = sf.read(os.path.join(data, r["path"]), dtype="float32")
        out.append(engine.analyze_music(np.ascontiguousarray(x, dtype=np.float32), rate).features)
    return np.asarray(out, dtype=np.float64)


def fit_logistic(x: np.ndarray, y: np.ndarray, w_sample: np.ndarray, l2: float) -> tuple[np.ndarray, float]:
    """Weighted, ridge-penalised logistic regression by Newton's method."""
    n, d = x.shape
    a = np.hstack([x, np.ones((n, 1))])
    beta = np.zeros(d + 1)
    penalty = np.diag([l2] * d + [0.0])
    for _ in range(50):
        p = 1.0 / (1.0 + np.exp(-(a @ beta)))
        grad = a.T @ (w_sample * (p - y)) + penalty @ beta
        hess = (a * (w_sample * p * (1 - p))[:, None]).T @ a + penalty
        step = np.linalg.solve(hess, grad)
        beta -= step
        if np.max(np.abs(step)) < 1e-9:
            break
    return beta[:d], float(beta[d])


# Each penalty's log-odds for every training clip from the model fitted
# without that clip's package (filled by choose_penalty).
held_out_logit: dict[float, np.ndarray] = {}


SPEECH_CONDITION_LIMIT = 0.05  # share of any speech condition's clips judged music a penalty may leave


def choose_penalty(z: np.ndarray, y: np.ndarray, w: np.ndarray, groups: np.ndarray, labels: np.ndarray,
                   conds: np.ndarray) -> float:
    """The penalty whose models, each fitted without one package and tested
    on it, find the most music while no recording condition of speech has
    more than SPEECH_CONDITION_LIMIT of its clips judged music; ties go to
    the smaller mean log-loss per class. (The mean log-loss alone favours
    the smallest penalty, which fits the noise seeds best and lets a -35 dBFS
    floor under speech read as music in one clip of ten.)"""
    best, best_key = L2_CHOICES[0], (-np.inf, -np.inf, -np.inf)
    speech_conds = sorted(set(conds[labels == "speech"]))
    for l2 in L2_CHOICES:
        loss = np.zeros(len(y))
        wrong = np.zeros(len(y), dtype=bool)
        held_out_logit[l2] = np.zeros(len(y))
        for g in np.unique(groups):
            held = groups == g
            weight, bias = fit_logistic(z[~held], y[~held], w[~held], l2)
            logit = z[held] @ weight + bias
            held_out_logit[l2][held] = logit
            loss[held] = np.logaddexp(0.0, np.where(y[held] == 1, -logit, logit))
            wrong[held] = (logit >= 0) != (y[held] == 1)
        mean_loss = float(np.mean([loss[labels == c].mean() for c in np.unique(labels)]))
        error = float(np.mean([wrong[labels == c].mean() for c in np.unique(labels)]))
        recall = float(np.mean(~wrong[labels == "music"]))
        worst_speech = max(float(np.mean(wrong[(labels == "speech") & (conds == c)])) for c in speech_conds)
        print(f"  penalty {l2:5}: mean log-loss per class {mean_loss:.4f}, mean error per class {error:.3f}, "
              f"music found {recall:.3f}, worst speech condition judged music {worst_speech:.3f}")
        key = (float(worst_speech <= SPEECH_CONDITION_LIMIT), round(recall, 9), -mean_loss)
        if key > best_key:
            best, best_key = l2, key
    return best


def table(centre: np.ndarray, scale: np.ndarray, weight: np.ndarray, bias: float) -> str:
    def num(x: float) -> str:
        text = str(np.float32(x))  # the shortest text that reads back as the same float
        return (text if any(c in text for c in ".e") else text + ".0") + "f"

    def arr(name: str, v: np.ndarray) -> str:
        lines = [f"    {num(x)},  // {feature}" for x, feature in zip(v, FEATURES)]
        return f"const std::array<float, kFeatureCount> {name} = {{\n" + "\n".join(lines) + "\n};"

    return f"""// Written by bench/train_music.py from the training packages of
// bench/music_data.py; review changes like any other code.
#include "audio/music_model.h"

namespace tavrin::audio::music_model {{

{arr("kCentre", centre)}
{arr("kScale", scale)}
{arr("kWeight", weight)}
const float kBias = {num(bias)};
const float kBeatThreshold = {num(BEAT_THRESHOLD)};

}}  // namespace tavrin::audio::music_model
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", default=os.path.join(ROOT, "build", "music-data"))
    ap.add_argument("--write", action="store_true", help="write src/audio/music_model.cpp")
    ap.add_argument("--show-eval", action="store_true", help="also print the held-out packages' results")
    args = ap.parse_args()
    rows = [r for r in load_manifest(args.data) if r["split"] == "train"]
    x = features_of(rows, args.data)
    # Clips the detector never scores (too short, silent, offset only) get
    # the neutral estimate whatever the model says: they teach it nothing.
    scored = np.any(x != 0.0, axis=1)
    print(f"{np.sum(~scored)} of {len(rows)} training clips get the neutral estimate and are left out")
    rows = [r for r, keep in zip(rows, scored) if keep]
    x = x[scored]
    y = np.array([r["label"] == "music" for r in rows], dtype=np.float64)
    # Music weighs MUSIC_SHARE of the whole, and each other class the same
    # (speech more, see SPEECH_WEIGHT), so that the many noise clips do not
    # drown the few effects.
    # Within a class, each recording condition weighs the same as the clips
    # as shipped, so that a noise floor or an offset is not a rare case.
    labels = np.array([r["label"] for r in rows])
    conds = np.array([condition_of(r) for r in rows])
    others = sorted(set(labels) - {"music"})
    w = np.zeros(len(rows))
    for label in sorted(set(labels)):
        share = MUSIC_SHARE if label == "music" else (
            (1.0 - MUSIC_SHARE) / len(others) * (SPEECH_WEIGHT if label == "speech" else 1.0))
        present = sorted(set(conds[labels == label]))
        cond_weight = {c: MUSIC_CONDITION_WEIGHT.get(c, 1.0) if label == "music" else 1.0 for c in present}
        for cond in present:
            m = (labels == label) & (conds == cond)
            w[m] = share * cond_weight[cond] / sum(cond_weight.values()) / np.sum(m)
    w *= len(rows) / w.sum()

    centre = x.mean(axis=0)
    scale = x.std(axis=0)
    scale[scale < 1e-6] = 1.0
    z = (x - centre) / scale
    # An unused feature is fitted as a constant column: the penalty then holds
    # its weight at exactly 0.
    for name in UNUSED:
        z[:, FEATURES.index(name)] = 0.0
    l2 = choose_penalty(z, y, w, np.array([r["group"] for r in rows]), labels, conds)
    print(f"ridge penalty {l2} (leave-one-package-out on the training packages)")
    weight, bias = fit_logistic(z, y, w, l2)
    p = 1.0 / (1.0 + np.exp(-(z @ weight + bias)))
    for label in sorted(set(labels)):
        m = labels == label
        print(f"train {label:13s} n={m.sum():3d} judged music {np.mean(p[m] >= 0.5):6.1%}")
    # Leave-one-package-out on the training packages, per class and recording
    # condition (the part of the clip's name after "~"): the figures a
    # change of features is judged by before any held-out package is read.
    lopo = held_out_logit[l2] >= 0
    for label in sorted(set(labels)):
        for cond in sorted(set(conds[labels == label])):
            m = (labels == label) & (conds == cond)
            print(f"lopo  {label:13s} {cond:10s} n={m.sum():3d} judged music {np.mean(lopo[m]):6.1%}")
    for name, c, s, wt in zip(FEATURES, centre, scale, weight):
        print(f"  {name:17s} centre {c:9.4f} scale {s:9.4f} weight {wt:+8.3f}")
    print(f"  bias {bias:+.3f}")
    if args.show_eval:
        held = [r for r in load_manifest(args.data) if r["split"] == "eval"]
        ze = (features_of(held, args.data) - centre) / scale
        pe = 1.0 / (1.0 + np.exp(-(ze @ weight + bias)))
        held_labels = np.array([r["label"] for r in held])
        for label in sorted(set(held_labels)):
            m = held_labels == label
            print(f"eval  {label:13s} n={m.sum():3d} judged music {np.mean(pe[m] >= 0.5):6.1%}")
            for r, q in zip(np.array(held)[m], pe[m]):
                if (q >= 0.5) != (label == "music"):
                    print(f"      {q:.2f} {r['path']}")
    text = table(centre, scale, weight, bias)
    if args.write:
        with open(os.path.join(ROOT, "src", "audio", "music_model.cpp"), "w") as f:
            f.write(text)
        print("wrote src/audio/music_model.cpp")
    else:
        print(text)


if __name__ == "__main__":
    main()

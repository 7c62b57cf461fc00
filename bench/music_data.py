"""Labelled audio clips for the music detector, cut from recordings that
Debian packages ship, plus synthetic speech, noise and silence.

    python bench/music_data.py [--out build/music-data] [--no-install] [--keep]

Installs the packages below (apt-get, as root) unless --no-install, then
writes one float32 WAV per clip and a manifest.csv with the columns
path, label, group, split, rate, tempo (the known tempo in BPM, or empty).

Labels: music, speech, synth_speech, effect, noise, silence, constant; music_talk (speech over
music 6 dB under it; music in training) and speech_music (music 15 dB under speech, evaluation only); effect_run
(irregular runs of effects; labelled effect in training).

Every clip's group is the package (or generator) it came from, and the
train/eval split is made by group, never by clip, so no package's recordings
are on both sides. Noise and silence have no package: their generator seeds
are split instead (train seeds below 100, eval seeds from 100 on).

Needs numpy, soundfile and scipy (bench/run.sh puts them in its venv).
"""
from __future__ import annotations

import argparse
import csv
import glob
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
from scipy.signal import butter, resample_poly, sosfilt

CLIP_SECONDS = 30.0

# group -> (label, split, glob patterns of the recordings it ships)
MUSIC = {
    "asterisk-moh-opsound-wav": ("eval", ["/usr/share/asterisk/moh/*.wav"]),  # 8 kHz music on hold
    "planetblupi-music-ogg": ("eval", ["/usr/share/planetblupi/music/*.ogg"]),  # tempo known from its MIDI twin
    "asc-music": ("eval", ["/usr/share/games/asc/music/*.mp3"]),
    "lomiri-sounds": ("eval", ["/usr/share/sounds/lomiri/ringtones/*.ogg"]),
    "lincity-ng-data": ("eval", ["/usr/share/games/lincity-ng/music/*/*.ogg"]),
    "tuxtype-data": ("eval", ["/usr/share/tuxtype/sounds/*.ogg"]),
    "drascula-music": ("train", ["/usr/share/scummvm/drascula/audio/*.ogg"]),
    "singularity-music": ("train", ["/usr/share/games/singularity/music/*.ogg"]),
    "hyperrogue-music": ("train", ["/usr/share/hyperrogue/music/*.ogg"]),
    "frozen-bubble-data": ("train", ["/usr/share/games/frozen-bubble/snd/*zik*.ogg"]),
    "colobot-common-sounds": ("train", ["/usr/share/games/colobot/music/*.ogg"]),
    "extremetuxracer-data": ("train", ["/usr/share/games/etr/music/*.ogg"]),
}
SPEECH = {  # telephone prompts and game dialogue, each package one language or speaker
    "asterisk-core-sounds-en-wav": ("train", ["/usr/share/asterisk/sounds/en_US_f_Allison/*.wav"]),
    "asterisk-core-sounds-es-wav": ("train", ["/usr/share/asterisk/sounds/es_MX_f_Allison/*.wav"]),
    "asterisk-core-sounds-fr-wav": ("train", ["/usr/share/asterisk/sounds/fr_CA_f_June/*.wav"]),
    "asterisk-core-sounds-it-wav": ("eval", ["/usr/share/asterisk/sounds/it_IT_m_Carlo/*.wav"]),
    "asterisk-core-sounds-ru-wav": ("eval", ["/usr/share/asterisk/sounds/ru_RU_f_IvrvoiceRU/*.wav"]),
    "asterisk-prompt-it-menardi-wav": ("eval", ["/usr/share/asterisk/sounds/it_IT_f_Menardi/*.wav"]),
    "fillets-ng-data-cs": ("eval", ["/usr/share/games/fillets-ng/sound/*/cs/*.ogg"]),  # game dialogue, Czech
}
EFFECTS = {
    "deepin-sound-theme": ("train", ["/usr/share/sounds/deepin/stereo/*.wav"]),
    "pingus-data": ("train", ["/usr/share/games/pingus/data/sounds/*.wav"]),
    "frozen-bubble-data": ("train", ["/usr/share/games/frozen-bubble/snd/*.ogg"]),  # its *zik* files are music
    "colobot-common-sounds": ("train", ["/usr/share/games/colobot/sounds/*.wav"]),
    "oxygen-sounds": ("train", ["/usr/share/sounds/Oxygen-*.ogg"]),
    "chromium-bsu-data": ("train", ["/usr/share/games/chromium-bsu/wav/*.wav"]),
    "extremetuxracer-data": ("train", ["/usr/share/games/etr/sounds/*.wav"]),  # sliding over snow, ice, leaves
    "sound-theme-freedesktop": ("eval", ["/usr/share/sounds/freedesktop/stereo/*.oga"]),
    "lbreakout2-data": ("eval", ["/usr/share/games/lbreakout2/**/*.wav"]),
    "heroes-sound-effects": ("eval", ["/usr/share/games/heroes/sfx/*.wav"]),
    "psi-plus-sounds": ("eval", ["/usr/share/psi-plus/sound/*.wav"]),
    "lomiri-sounds": ("eval", ["/usr/share/sounds/lomiri/notifications/*.ogg"]),
    "lincity-ng-data": ("eval", ["/usr/share/games/lincity-ng/sounds/*.wav", "/usr/share/games/lincity-ng/sounds/*.ogg"]),
    "tuxtype-data": ("eval", ["/usr/share/tuxtype/sounds/*.wav"]),  # its .ogg files are music
}
SYNTH = {"flite": "train", "espeak-ng": "eval"}
PACKAGES = [*MUSIC, "planetblupi-music-midi", *SPEECH, *EFFECTS, *SYNTH]

# Sentences for the synthesizers: English and Arabic among others.
SENTENCES = {
    "en": "Thank you for calling. Your call is important to us. Please stay on the line and an agent will be "
    "with you shortly. To hear these options again, press the star key. For billing questions, press two.",
    "ar": "مرحبا بكم في خدمة العملاء. يرجى الانتظار وسيتم الرد على مكالمتكم في أقرب وقت ممكن. "
    "لسماع هذه الخيارات مرة أخرى اضغط على مفتاح النجمة. للاستفسار عن الفواتير اضغط اثنين.",
    "de": "Vielen Dank für Ihren Anruf. Bitte bleiben Sie in der Leitung, der nächste freie Mitarbeiter ist "
    "gleich für Sie da. Um diese Optionen noch einmal zu hören, drücken Sie die Sterntaste.",
    "fr": "Merci de votre appel. Veuillez patienter, un conseiller va vous répondre dans quelques instants. "
    "Pour réécouter ces options, appuyez sur la touche étoile.",
}

# Rates the training music and speech are also resampled to, so that the model
# sees telephone and studio rates whatever a package ships.
TRAIN_RATES = (8000, 16000, 48000)


def install() -> None:
    missing = [p for p in PACKAGES if subprocess.run(["dpkg", "-s", p], capture_output=True).returncode != 0]
    if missing:
        print("installing", " ".join(missing), flush=True)
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing], check=True, env=env)


def load(path: str) -> tuple[np.ndarray, int] | None:
    try:
        data, rate = sf.read(path, dtype="float32", always_2d=True)
    except Exception as exc:  # a file the decoder does not read is skipped, and said so
        print(f"skipped {path}: {exc}", file=sys.stderr)
        return None
    return data.mean(axis=1).astype(np.float32), int(rate)


def files(patterns: list[str]) -> list[str]:
    return sorted({f for p in patterns for f in glob.glob(p, recursive=True)})


def midi_tempo(path: str) -> float | None:
    """The first tempo a MIDI file sets (meta event FF 51 03), in BPM."""
    data = open(path, "rb").read()
    at = data.find(b"\xff\x51\x03")
    if at < 0:
        return None
    (micro,) = struct.unpack(">I", b"\0" + data[at + 3 : at + 6])
    return 60e6 / micro


class Writer:
    def __init__(self, out: str) -> None:
        self.out = out
        self.rows: list[dict] = []

    def add(self, x: np.ndarray, rate: int, label: str, group: str, split: str, name: str, tempo: float | None = None):
        path = os.path.join(self.out, label, f"{group}__{name}.wav")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        sf.write(path, x.astype(np.float32), rate, subtype="FLOAT")
        self.rows.append(dict(path=os.path.relpath(path, self.out), label=label, group=group, split=split,
                              rate=rate, tempo="" if tempo is None else f"{tempo:.3f}"))

    def save(self) -> None:
        with open(os.path.join(self.out, "manifest.csv"), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=["path", "label", "group", "split", "rate", "tempo"])
            w.writeheader()
            w.writerows(self.rows)


def resample(x: np.ndarray, rate: int, to: int) -> np.ndarray:
    g = np.gcd(rate, to)
    return resample_poly(x, to // g, rate // g).astype(np.float32)


def cut_music(w: Writer, per_group: int, rng: random.Random) -> None:
    tempos = {}
    for mid in files(["/usr/share/planetblupi/music/*.mid"]):
        tempos[os.path.splitext(os.path.basename(mid))[0]] = midi_tempo(mid)
    for group, (split, patterns) in MUSIC.items():
        paths = files(patterns)
        rng.shuffle(paths)
        made = 0
        for path in paths:
            if made >= per_group:
                break
            loaded = load(path)
            if loaded is None:
                continue
            x, rate = loaded
            n = int(CLIP_SECONDS * rate)
            if len(x) < (5 if split == "eval" else 10) * rate:
                continue
            stem = os.path.splitext(os.path.basename(path))[0].replace(" ", "_")
            tempo = tempos.get(stem) if group == "planetblupi-music-ogg" else None
            # Past the intro where the track allows; the small evaluation
            # packages give up to eight clips a track, one after the other.
            starts = [min(len(x) // 4, max(0, len(x) - n))]
            if split == "eval":
                starts = list(range(0, max(1, len(x) - n + 1), n))[:8]
            for k, start in enumerate(starts):
                clip = x[start : start + n]
                name = stem if k == 0 else f"{stem}-part{k}"
                w.add(clip, rate, "music", group, split, name, tempo)
                if split == "train":
                    to = TRAIN_RATES[made % len(TRAIN_RATES)]
                    if to != rate:
                        w.add(resample(clip, rate, to), to, "music", group, split, f"{name}@{to}")
                    augment(w, clip, rate, "music", group, name, rng, 2)
            made += 1


def trimmed(x: np.ndarray) -> np.ndarray:
    """The prompt without its leading and trailing near-silence."""
    if len(x) == 0:
        return x
    loud = np.flatnonzero(np.abs(x) > 0.02 * max(float(np.max(np.abs(x))), 1e-9))
    return x[loud[0] : loud[-1] + 1] if len(loud) else x[:0]


def cut_speech(w: Writer, per_group: int, rng: random.Random) -> None:
    """Prompts of one package joined into 8-45 s clips: every other clip with
    pauses of digital silence between them, the others as continuous talk.
    The clips are clean; recording conditions (noise floors, offsets, ...)
    are applied by rule (`condition`): here to the training clips, in
    bench_music.py to the evaluation clips."""
    for group, (split, patterns) in SPEECH.items():
        paths = files(patterns)
        rng.shuffle(paths)
        pool = iter(paths)
        for k in range(per_group + 4):  # at least 100 evaluation clips from four packages
            pauses = k % 2 == 0
            target = rng.uniform(8.0, 45.0)
            parts, rate, total = [], None, 0.0
            for path in pool:
                loaded = load(path)
                if loaded is None or (rate is not None and loaded[1] != rate):
                    continue
                x, rate = loaded
                x = x if pauses else trimmed(x)
                parts.append(x)
                if pauses:
                    parts.append(np.zeros(int(rng.uniform(0.15, 0.6) * rate), np.float32))
                total += sum(len(p) for p in parts[-2 if pauses else -1 :]) / rate
                if total >= target:
                    break
            if not parts or total < 5.0:
                break
            clip = np.concatenate(parts)
            name = f"{'paused' if pauses else 'talk'}{k:02d}"
            w.add(clip, rate, "speech", group, split, name)
            if split == "train":
                to = TRAIN_RATES[k % len(TRAIN_RATES)]
                if to != rate:
                    w.add(resample(clip, rate, to), to, "speech", group, split, f"{name}@{to}")
                augment(w, clip, rate, "speech", group, name, rng, 3)


# Recording conditions, applied by rule to package audio. Noise floors are
# set in dBFS under speech brought to about -20 dBFS; offsets, clipping, the
# phone line and short excerpts keep the package's level.
CONDITIONS = ["clean", "white-50", "white-40", "white-35", "pink-50", "pink-40", "pink-35",
              "offset-0.002", "offset-0.02", "offset-0.05", "clipped", "phone", "short"]
SPEECH_LEVEL_DBFS = -20.0


def condition(x: np.ndarray, rate: int, name: str, seed: int) -> tuple[np.ndarray, int]:
    """The clip as a recording under `name` would give it (deterministic in seed)."""
    rng = np.random.default_rng(seed)
    x = x.astype(np.float64)
    if name == "clean":
        pass
    elif name.startswith(("white-", "pink-")):
        kind, level = name.split("-")
        rms = max(float(np.sqrt(np.mean(x**2))), 1e-9)
        x = x * 10 ** (SPEECH_LEVEL_DBFS / 20) / rms
        floor = coloured_noise(kind, len(x), rng).astype(np.float64)
        x = x + floor * 10 ** (-float(level) / 20) / max(float(np.std(floor)), 1e-12)
    elif name.startswith("offset-"):
        x = x + float(name.split("-")[1])
    elif name == "clipped":  # a hot recording: the loudest 2% of samples clip
        x = np.clip(x / max(float(np.quantile(np.abs(x), 0.98)), 1e-9), -1.0, 1.0)
    elif name == "phone":  # a telephone line: 300-3400 Hz, 8 kHz, mu-law
        if rate != 8000:
            x = resample(x.astype(np.float32), rate, 8000).astype(np.float64)
            rate = 8000
        x = sosfilt(butter(4, [300, 3400], btype="band", fs=8000, output="sos"), x)
        mu = 255.0
        peak = max(float(np.max(np.abs(x))), 1e-9)
        y = np.sign(x / peak) * np.log1p(mu * np.abs(x / peak)) / np.log1p(mu)
        y = np.round(y * 127) / 127
        x = peak * np.sign(y) * np.expm1(np.abs(y) * np.log1p(mu)) / mu
    elif name == "short":  # a 3-5 s excerpt
        n = min(len(x), int(rng.uniform(3.0, 5.0) * rate))
        start = int(rng.integers(0, len(x) - n + 1))
        x = x[start : start + n]
    else:
        raise ValueError(name)
    return x.astype(np.float32), rate


def augment(w: Writer, clip: np.ndarray, rate: int, label: str, group: str, name: str, rng: random.Random,
            count: int) -> None:
    """Training copies of a clip under `count` recording conditions drawn at
    random (levels and offsets drawn too, not only the evaluated ones)."""
    for k in range(count):
        kind = rng.choice(["white", "pink", "offset", "clipped", "phone", "short"])
        if kind in ("white", "pink"):
            cond = f"{kind}-{rng.uniform(30.0, 55.0):.1f}"
        elif kind == "offset":
            cond = f"offset-{10 ** rng.uniform(-3.0, -1.1):.4f}"
        else:
            cond = kind
        y, r = condition(clip, rate, cond, rng.randrange(1 << 30))
        w.add(y, r, label, group, "train", f"{name}~{cond}")


def mix_talk_over(w: Writer, rng: random.Random) -> None:
    """Music with speech over it, from packages of the same side: talk-over
    (the music 6 dB under the voice, labelled music) and speech over quiet
    music (15 dB under, its own class: it is arguably either)."""
    rows = list(w.rows)
    for split in ("train", "eval"):
        music = [r for r in rows if r["label"] == "music" and r["split"] == split and "@" not in r["path"] and "~" not in r["path"]]
        speech = [r for r in rows if r["label"] == "speech" and r["split"] == split and "@" not in r["path"] and "~" not in r["path"]]
        rng.shuffle(music)
        for k, m in enumerate(music[: 40 if split == "eval" else 30]):
            s = speech[k % len(speech)]
            x, rate = sf.read(os.path.join(w.out, m["path"]), dtype="float32")
            v, vrate = sf.read(os.path.join(w.out, s["path"]), dtype="float32")
            if vrate != rate:
                v = resample(v, vrate, rate)
            n = min(len(x), len(v))
            x, v = x[:n].astype(np.float64), v[:n].astype(np.float64)
            rms = lambda a: max(float(np.sqrt(np.mean(a**2))), 1e-9)  # noqa: E731
            for label, under in (("music_talk", 6.0), ("speech_music", 15.0)):
                if split == "train" and label == "speech_music":
                    continue
                y = v / rms(v) * 0.1 + x / rms(x) * 0.1 * 10 ** (-under / 20)
                stem = os.path.splitext(os.path.basename(m["path"]))[0]
                w.add(y.astype(np.float32), rate, "music" if split == "train" else label, m["group"], split,
                      f"{stem}+{s['group']}-{label}")


def synth_speech(w: Writer) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        for lang, text in SENTENCES.items():
            for speed in (140, 175):
                if shutil.which("espeak-ng"):
                    subprocess.run(["espeak-ng", "-v", lang, "-s", str(speed), "-w", wav, text], check=True)
                    x, rate = load(wav)
                    w.add(x, rate, "synth_speech", "espeak-ng", SYNTH["espeak-ng"], f"{lang}-{speed}")
            if lang == "en" and shutil.which("flite"):
                for voice in ("slt", "kal", "awb", "rms"):
                    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", wav], check=True)
                    x, rate = load(wav)
                    w.add(x, rate, "synth_speech", "flite", SYNTH["flite"], f"{lang}-{voice}")


def cut_effects(w: Writer, rng: random.Random) -> None:
    for group, (split, patterns) in EFFECTS.items():
        for path in files(patterns):
            if "zik" in os.path.basename(path):  # frozen-bubble's music
                continue
            loaded = load(path)
            if loaded is None:
                continue
            x, rate = loaded
            if len(x) < rate:  # effects of one second or more
                continue
            stem = os.path.splitext(os.path.basename(path))[0]
            clip = x[: int(CLIP_SECONDS * rate)]
            w.add(clip, rate, "effect", group, split, stem)
            if split == "train":
                augment(w, clip, rate, "effect", group, stem, rng, 2)


def effect_sequences(w: Writer, per_group: int = 12) -> None:
    """Irregular runs of one package's effects, 5-30 s long, as a recording
    of a game or a desktop session gives them: effects at random moments over
    a quiet floor. Most shipped effects are too short for the detector to
    judge, so these are most of the effect clips it learns from."""
    rng = random.Random(37)
    for group, (split, patterns) in EFFECTS.items():
        sounds = []
        for path in files(patterns):
            if "zik" in os.path.basename(path):
                continue
            loaded = load(path)
            if loaded is not None and len(loaded[0]) >= 0.1 * loaded[1]:
                sounds.append(loaded)
        rate = 22050
        sounds = [x if r == rate else resample(x, r, rate) for x, r in sounds]
        if len(sounds) < 3:
            continue
        for k in range(per_group):
            n = int(rng.uniform(5.0, 30.0) * rate)
            clip = np.zeros(n, np.float32)
            at = int(rng.uniform(0.0, 1.0) * rate)
            while at < n:
                x = sounds[rng.randrange(len(sounds))] * rng.uniform(0.3, 1.0)
                take = min(len(x), n - at)
                clip[at : at + take] += x[:take]
                at += take + int(rng.expovariate(1.0 / 1.5) * rate)
            floor = coloured_noise("pink", n, np.random.default_rng(rng.randrange(1 << 30)))
            clip += floor * 10 ** (-rng.uniform(50.0, 70.0) / 20) / max(float(np.std(floor)), 1e-12)
            w.add(clip, rate, "effect" if split == "train" else "effect_run", group, split, f"run{k:02d}")


def coloured_noise(kind: str, n: int, rng: np.random.Generator) -> np.ndarray:
    white = rng.standard_normal(n)
    if kind == "white":
        x = white
    else:
        spectrum = np.fft.rfft(white)
        f = np.arange(len(spectrum), dtype=np.float64)
        f[0] = 1.0
        spectrum /= np.sqrt(f) if kind == "pink" else f
        x = np.fft.irfft(spectrum, n)
    return (0.25 * x / np.max(np.abs(x))).astype(np.float32)


def noise_and_silence(w: Writer, seeds: int) -> None:
    for split, first in (("train", 0), ("eval", 100)):
        for seed in range(first, first + seeds):
            rng = np.random.default_rng(seed)
            rate = [8000, 16000, 22050, 44100, 48000][seed % 5]
            n = int(rng.uniform(5.0, CLIP_SECONDS) * rate)
            for kind in ("white", "pink", "brown"):
                w.add(coloured_noise(kind, n, rng), rate, "noise", f"noise-{kind}", split, f"seed{seed}")
            if seed % 4 == 0:
                level = [0.0, 1e-5, 1e-3][seed // 4 % 3]
                w.add((level * rng.standard_normal(n)).astype(np.float32), rate, "silence", "silence", split,
                      f"seed{seed}")
            # A constant, or an offset over digital silence or a faint hiss,
            # as cheap sound cards give when nothing is playing.
            value = [0.001, -0.002, 0.02, 0.05, -0.3, 0.5, 1.0][seed % 7]
            hiss = [0.0, 1e-5, 1e-4][seed % 3]
            w.add((value + hiss * rng.standard_normal(n)).astype(np.float32), rate, "constant", "constant", split,
                  f"seed{seed}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "..", "build", "music-data"))
    ap.add_argument("--no-install", action="store_true")
    ap.add_argument("--per-group", type=int, default=24, help="clips per package at most")
    ap.add_argument("--noise-seeds", type=int, default=20)
    ap.add_argument("--keep", action="store_true", help="keep the clips when a manifest is already there")
    args = ap.parse_args()
    if args.keep and os.path.exists(os.path.join(args.out, "manifest.csv")):
        print("keeping the clips in", args.out)
        return
    if not args.no_install:
        install()
    shutil.rmtree(args.out, ignore_errors=True)
    w = Writer(args.out)
    rng = random.Random(20)
    cut_music(w, args.per_group, rng)
    cut_speech(w, args.per_group, rng)
    synth_speech(w)
    cut_effects(w, rng)
    mix_talk_over(w, rng)
    effect_sequences(w)
    noise_and_silence(w, args.noise_seeds)
    w.save()
    counts: dict[tuple[str, str], int] = {}
    for r in w.rows:
        counts[(r["split"], r["label"])] = counts.get((r["split"], r["label"]), 0) + 1
    for key in sorted(counts):
        print(f"{key[0]:5s} {key[1]:13s} {counts[key]}")
    print("manifest:", os.path.join(args.out, "manifest.csv"))


if __name__ == "__main__":
    main()

"""Media decoding: the package's file readers against the decoders they are
built on, measured side by side in one run.

- tavrin.load_audio (block-wise decode and mixdown to mono float32) against
  soundfile.read(path, dtype="float32") alone, on 10 minutes of 44.1 kHz
  16-bit stereo as WAV and as FLAC;
- tavrin.moderate_image_file (decode, then judge Pillow's own pixel storage)
  against Pillow's open + load + convert("RGB") alone, on a 4K JPEG and a 4K
  PNG; the usual numpy.asarray(image) route is shown for comparison.

The samples must equal the documented mixdown of the integer samples, and
the skin share must equal the one of a packed 3-byte RGB copy; otherwise
MISMATCH. Expects _tavrin and benchlib on PYTHONPATH (run.sh sets it); the
tavrin package is taken from this working tree's python/ folder.
"""
from __future__ import annotations

import os
import sys
import tempfile
import tracemalloc
from pathlib import Path

import numpy as np

import benchlib as B

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

RATE = 44100
MINUTES = 10
AUDIO_GOAL = 1.3  # our time at most this many times soundfile.read's
IMAGE_GOAL = 1.1  # our time at most this many times Pillow's decode


def stereo_music(seconds: int) -> np.ndarray:
    """Int16 stereo: a 120 BPM kick and hi-hat loop, panned, with noise."""
    rng = np.random.default_rng(8)
    beat = RATE // 2
    t = np.arange(beat) / RATE
    kick = 0.6 * np.exp(-t * 16) * np.sin(2 * np.pi * (50 + 70 * np.exp(-t * 40)) * t)
    hat = 0.1 * np.exp(-t * 150) * rng.uniform(-1, 1, beat)
    loop = np.stack([kick + 0.3 * hat, 0.7 * kick + hat], axis=1)
    frames = seconds * RATE
    music = np.tile(loop, (-(-frames // beat), 1))[:frames]
    music += rng.normal(0, 0.01, size=music.shape)
    return np.round(np.clip(music, -1, 1) * 32767).astype(np.int16)


def photo_4k() -> tuple[np.ndarray, str]:
    """3840 x 2160 RGB from scikit-image's astronaut photograph, tiled (the
    skin-share benchmark's frame), or a synthetic scene without it."""
    try:
        import skimage.data
    except ImportError:
        rng = np.random.default_rng(9)
        y, x = np.mgrid[0:2160, 0:3840]
        scene = np.stack([x * 255 // 3839, y * 255 // 2159, (x + y) % 256], axis=2)
        for _ in range(12):
            cx, cy, r = rng.integers(0, 3840), rng.integers(0, 2160), rng.integers(100, 600)
            scene[(x - cx) ** 2 + (y - cy) ** 2 < r * r] = rng.integers(60, 250, size=3)
        scene = scene + rng.integers(-10, 11, size=scene.shape)
        return np.clip(scene, 0, 255).astype(np.uint8), "synthetic scene (scikit-image not installed)"
    tile = skimage.data.astronaut()
    return np.ascontiguousarray(np.tile(tile, (5, 8, 1))[:2160, :3840]), "scikit-image astronaut, tiled"


def peak_memory(fn) -> int:
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def bench_audio(folder: Path, tavrin, soundfile) -> None:
    B.heading(f"Audio decoding: {MINUTES} min of {RATE} Hz 16-bit stereo (CPU time; ratio = soundfile / ours)")
    music = stereo_music(MINUTES * 60)
    expected = (music.astype(np.int64).sum(axis=1) / (32768.0 * 2)).astype(np.float32)
    rows = []
    for container in ("WAV", "FLAC"):
        path = folder / f"music.{container.lower()}"
        soundfile.write(path, music, RATE, format=container, subtype="PCM_16")
        got = tavrin.load_audio(path).samples
        if not np.array_equal(got, expected):
            B.mismatch(f"audio {container} samples", "load_audio differs from the documented mixdown of the PCM values")
        times = B.compare({
            "ours": lambda: tavrin.load_audio(path),
            "soundfile": lambda: soundfile.read(path, dtype="float32"),
            "soundfile+numpy mixdown": lambda: soundfile.read(path, dtype="float64")[0].mean(axis=1).astype(np.float32),
        }, B.repeats(3, 7))
        ours_peak = peak_memory(lambda: tavrin.load_audio(path))
        their_peak = peak_memory(lambda: soundfile.read(path, dtype="float32"))
        size_mb = os.path.getsize(path) / 1e6
        rows.append([container, f"{size_mb:.0f} MB", f"{times['ours'] * 1e3:.0f}", f"{times['soundfile'] * 1e3:.0f}",
                     f"{times['soundfile+numpy mixdown'] * 1e3:.0f}", f"{times['soundfile'] / times['ours']:.2f}x",
                     f"{ours_peak / 1e6:.0f} MB", f"{their_peak / 1e6:.0f} MB"])
        ratio = times["ours"] / times["soundfile"]
        B.target(f"media: load_audio {container} at most {AUDIO_GOAL}x soundfile.read float32 ({MINUTES} min stereo)",
                 ratio <= AUDIO_GOAL, f"{ratio:.2f}x ({times['ours'] * 1e3:.0f} ms vs {times['soundfile'] * 1e3:.0f} ms)")
    B.table(["file", "size", "ours ms", "soundfile ms", "sf+numpy ms", "soundfile / ours", "ours peak",
             "soundfile peak"], rows)
    print(f"mono result: {expected.nbytes / 1e6:.0f} MB; peaks are numpy memory traced during one call "
          "(soundfile.read returns both channels)")


def bench_images(folder: Path, tavrin, Image) -> None:
    B.heading("Image decoding: 4K photo, decode and judge (CPU time; ratio = Pillow / ours)")
    engine = tavrin.TavrinEngine()
    photo, about = photo_4k()
    print(f"frame: {about}")
    rows = []
    for fmt, options in (("JPEG", {"quality": 90}), ("PNG", {})):
        path = folder / f"photo.{fmt.lower()}"
        Image.fromarray(photo).save(path, format=fmt, **options)

        def pillow_decode():
            with Image.open(path) as image:
                image.load()
                return image.convert("RGB")

        def numpy_route():
            packed = np.asarray(pillow_decode())
            return engine.analyze_image_buffer(packed, packed.shape[1], packed.shape[0], 3)

        ours = tavrin.moderate_image_file(engine, path).visual.skin_percentage
        decoded = tavrin.load_image(path)
        packed = np.ascontiguousarray(np.asarray(pillow_decode()))
        share = engine.analyze_image_buffer(packed, packed.shape[1], packed.shape[0], 3).visual.skin_percentage
        if ours != share:
            B.mismatch(f"image {fmt} skin share", f"ours {ours!r} vs packed RGB {share!r}")
        times = B.compare({
            "ours": lambda: tavrin.moderate_image_file(engine, path),
            "pillow": pillow_decode,
            "numpy": numpy_route,
        }, B.repeats(5, 15))
        rows.append([fmt, f"{os.path.getsize(path) / 1e6:.1f} MB", f"{decoded.channels}", f"{ours:.4f}",
                     f"{times['ours'] * 1e3:.1f}", f"{times['pillow'] * 1e3:.1f}", f"{times['numpy'] * 1e3:.1f}",
                     f"{times['pillow'] / times['ours']:.2f}x", f"{times['numpy'] / times['pillow']:.2f}x"])
        ratio = times["ours"] / times["pillow"]
        B.target(f"media: moderate_image_file {fmt} at most {IMAGE_GOAL}x Pillow open+load+convert (4K)",
                 ratio <= IMAGE_GOAL, f"{ratio:.2f}x ({times['ours'] * 1e3:.1f} ms vs {times['pillow'] * 1e3:.1f} ms)")
    B.table(["file", "size", "channels", "skin share", "ours ms", "pillow ms", "numpy route ms", "pillow / ours",
             "numpy route / pillow"], rows)
    print("ours: decode + judge Pillow's 4-byte storage; pillow: decode + convert only; numpy route: "
          "decode + convert + numpy.asarray (repacks to 3 bytes) + judge")


def main() -> None:
    try:
        import soundfile
        from PIL import Image

        import tavrin
    except ImportError as error:
        B.note("media: benchmark skipped", f"{error.name} is not installed in the benchmark venv")
        B.finish()
        return
    print(f"soundfile {soundfile.__version__} (libsndfile {soundfile.__libsndfile_version__}), "
          f"Pillow {Image.__version__}, numpy {np.__version__}")
    with tempfile.TemporaryDirectory(prefix="tavrin-bench-media-") as scratch:
        folder = Path(scratch)
        bench_audio(folder, tavrin, soundfile)
        bench_images(folder, tavrin, Image)
    B.finish()


if __name__ == "__main__":
    main()

"""Skin share: TavrinEngine.analyze_image_buffer against OpenCV's box-only
idiom (cvtColor to YCrCb, inRange on the same Cb/Cr box, countNonZero) and
against a vectorised numpy float32 version of the full rule, which must give
exactly our ratio. Everything single-threaded.
"""
from __future__ import annotations

import cv2
import numpy as np
import skimage.data

import _tavrin
import benchlib as B

SIZES = {"1080p": (1920, 1080), "4K": (3840, 2160)}
# inRange bounds on (Y, Cr, Cb): any luma, the rule's Cr and Cb boxes.
CV_LOWER = np.array([0, 133, 77], dtype=np.uint8)
CV_UPPER = np.array([255, 173, 127], dtype=np.uint8)

F = np.float32


def numpy_ratio(frame: np.ndarray) -> np.float32:
    """The full skin rule in numpy, single precision in the documented order."""
    r8, g8, b8 = frame[..., 0], frame[..., 1], frame[..., 2]
    skin = (r8 > 95) & (g8 > 40) & (b8 > 20)
    r, g, b = r8.astype(F), g8.astype(F), b8.astype(F)
    skin &= (np.maximum(np.maximum(r, g), b) - np.minimum(np.minimum(r, g), b)) > F(15)
    skin &= (np.abs(r - g) > F(15)) & (r > g) & (r > b)
    cb = ((F(128) - F(0.168736) * r) - F(0.331264) * g) + F(0.5) * b
    skin &= (cb >= F(77)) & (cb <= F(127))
    cr = ((F(0.5) * r + F(128)) - F(0.418688) * g) - F(0.081312) * b
    skin &= (cr >= F(133)) & (cr <= F(173))
    return F(np.count_nonzero(skin)) / F(skin.size)


def opencv_ratio(frame: np.ndarray) -> float:
    """The usual OpenCV skin idiom: a Cr/Cb box only, no RGB tests."""
    ycrcb = cv2.cvtColor(frame, cv2.COLOR_RGB2YCrCb)  # 4-channel input: alpha is dropped
    mask = cv2.inRange(ycrcb, CV_LOWER, CV_UPPER)
    return cv2.countNonZero(mask) / (frame.shape[0] * frame.shape[1])


def make_frame(kind: str, width: int, height: int, channels: int) -> np.ndarray:
    if kind == "photo":
        tile = skimage.data.astronaut()  # 512 x 512 RGB, bundled with scikit-image
        reps = (-(-height // tile.shape[0]), -(-width // tile.shape[1]), 1)
        rgb = np.tile(tile, reps)[:height, :width]
    else:
        rgb = np.random.default_rng(1234).integers(0, 256, (height, width, 3), dtype=np.uint8)
    if channels == 4:
        rgb = np.concatenate([rgb, np.full((height, width, 1), 255, np.uint8)], axis=2)
    return np.ascontiguousarray(rgb)


def main() -> None:
    cv2.setNumThreads(1)
    print(f"OpenCV {cv2.__version__} (threads: {cv2.getNumThreads()}), numpy {np.__version__}")
    engine = _tavrin.TavrinEngine(_tavrin.Preset.STRICT)
    B.heading("Skin share: ns per pixel (single-threaded; ratio = their time / ours, >1 means we are faster)")
    rows = []
    headline = None
    for size, (w, h) in SIZES.items():
        for kind in ("photo", "random"):
            for channels in (3, 4):
                frame = make_frame(kind, w, h, channels)
                n = w * h
                ours = engine.analyze_image_buffer(frame, w, h, channels).visual.skin_percentage
                expected = numpy_ratio(frame)
                if ours != float(expected):
                    B.mismatch(f"skin ratio {size} {kind} {channels}ch", f"ours {ours!r} vs numpy float32 "
                                                                        f"{float(expected)!r}")
                cv_share = opencv_ratio(frame)
                reps = B.repeats(7, 20) if size == "4K" else B.repeats(15, 40)
                t = B.compare({"ours": lambda: engine.analyze_image_buffer(frame, w, h, channels),
                               "opencv": lambda: opencv_ratio(frame)}, reps)
                t_ours, t_cv = t["ours"], t["opencv"]
                t_np = B.best_time(lambda: numpy_ratio(frame), B.repeats(2, 5), warmup=0)
                label = f"{size} {kind} {'RGB' if channels == 3 else 'RGBA'}"
                rows.append([label, f"{ours:.4f}", f"{cv_share:.4f}", f"{t_ours / n * 1e9:.2f}",
                             f"{t_cv / n * 1e9:.2f}", f"{t_np / n * 1e9:.2f}", f"{t_cv / t_ours:.2f}x",
                             f"{t_np / t_ours:.1f}x"])
                if size == "4K" and kind == "photo" and channels == 3:
                    headline = (t_ours, t_cv, t_np)
    B.table(["frame", "our ratio", "cv box ratio", "ours ns/px", "opencv ns/px", "numpy ns/px", "vs opencv",
             "vs numpy"], rows)
    print("our ratio equals the numpy float32 full rule on every frame" if not B.mismatches() else
          "our ratio DIFFERS from the numpy float32 full rule (see MISMATCH above)")
    t_ours, t_cv, t_np = headline
    B.target("image: >= 3x faster than OpenCV box idiom (4K RGB photo)", t_cv / t_ours >= 3,
             f"{t_cv / t_ours:.2f}x ({t_ours * 1e3:.1f} ms vs {t_cv * 1e3:.1f} ms)")
    B.target("image: >= 50x faster than numpy float32 rule (4K RGB photo)", t_np / t_ours >= 50,
             f"{t_np / t_ours:.1f}x ({t_ours * 1e3:.1f} ms vs {t_np * 1e3:.1f} ms)")
    B.finish()


if __name__ == "__main__":
    main()

"""Known content: the engine's PDQ hasher against the reference hasher's
Python binding (pdqhash on PyPI), and banks of 10 million hashes.

Images: what Debian packages ship. Development part (looked at while the
hasher was written): tuxpaint-stamps-default's drawings and mate-backgrounds'
photographs. Held out (reported first): plasma-workspace-wallpapers,
gnome-backgrounds and lomiri-wallpapers' photographs and a fixed sample of
wesnoth-1.16-data's drawings and portraits. Nothing in the hasher has a
parameter that was fitted to either part; the split says which images the
development ever saw.

Measures:
1. agreement: the Hamming distance between our hash and the reference's, and
   the difference of the quality scores, for RGB, RGBA and grey buffers (the
   reference is given the RGB the engine's luminance reads);
2. robustness (every third photograph and every eighth drawing, made at
   most 1920 pixels a side first): each image re-uploaded as 50 % and 25 % scale, JPEG quality
   30, a 5 % crop, brightness +-20 %, a text watermark, a mirror image, a
   quarter turn and a screenshot-like border: the share within 31 bits of the
   original's hash, ours and the reference's (mirror and turn also with the
   eight rotations and mirror images, both hashers); false matches: pairs of
   different files within 31 bits for our hashes but not for the
   reference's;
3. speed per image at 512 px, 1080p and 4K (a real photograph resized), CPU
   time, against the reference in the same run (goal: 10 times its speed at
   4K);
4. banks of 10 million random and of clustered hashes: exact look-ups per
   second at 16, 31 and 48 bits on one and on two threads (goal: 1,000 a
   second on two cores at 31 bits, random), every result checked against a
   comparison with every hash for a sample of queries, and the bank's memory
   (goal: under 1 GB).

What it cannot show: pictures unlike these packages' (photographs of people,
screenshots, memes with large text), transformations beyond the nine, and
banks whose hashes cluster differently from the clustered set made here.
TAVRIN_BENCH_HASH_IMAGES caps the images per package (default: all; the
wesnoth sample is 600); TAVRIN_BENCH_HASH_BANK the bank size (default 10 million);
TAVRIN_BENCH_HASH_PARTS=images or =banks runs one half, =speed only the speed
of hashing (3.), =speed,banks both measures of speed.
"""
from __future__ import annotations

import glob
import io
import os
import resource
import threading

import numpy as np
from PIL import Image, ImageDraw, ImageEnhance, ImageFont, ImageOps

import _tavrin
import benchlib as B

try:
    import pdqhash
except ImportError:  # the peer is needed for everything but the bank
    pdqhash = None

THRESHOLD = 31
CAP = int(os.environ.get("TAVRIN_BENCH_HASH_IMAGES", "0")) or None
BANK_SIZE = int(os.environ.get("TAVRIN_BENCH_HASH_BANK", "10000000"))
PARTS = os.environ.get("TAVRIN_BENCH_HASH_PARTS", "images,banks").split(",")
RASTER = (".jpg", ".jpeg", ".png", ".webp")


def _files(pattern: str, limit: int | None = None, step: int = 1) -> list[str]:
    found = sorted(p for p in glob.glob(pattern, recursive=True) if p.lower().endswith(RASTER))[::step]
    cap = min(x for x in (limit, CAP) if x) if (limit or CAP) else None
    return found[:cap] if cap else found


def _debian_files(package: str, prefix: str = "/usr/share/") -> list[str]:
    import subprocess

    try:
        listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        return []
    return sorted(p for p in listing if p.startswith(prefix) and p.lower().endswith(RASTER) and os.path.isfile(p))


def image_sets() -> dict[str, dict[str, list[str]]]:
    held_out = {
        "plasma-workspace-wallpapers": _debian_files("plasma-workspace-wallpapers"),
        "gnome-backgrounds": _debian_files("gnome-backgrounds"),
        "lomiri-wallpapers": _debian_files("lomiri-wallpapers-20.04") + _debian_files("lomiri-wallpapers-16.04"),
        "wesnoth-1.16-data": _debian_files("wesnoth-1.16-data")[::7][:600],
    }
    development = {
        "tuxpaint-stamps-default": _debian_files("tuxpaint-stamps-default"),
        "mate-backgrounds": _debian_files("mate-backgrounds"),
    }
    if CAP:
        held_out = {k: v[:CAP] for k, v in held_out.items()}
        development = {k: v[:CAP] for k, v in development.items()}
    return {"held-out": held_out, "development": development}


def rgb(image: Image.Image) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(image.convert("RGB")))


def ours(array: np.ndarray) -> tuple[str, int]:
    h, w = array.shape[:2]
    channels = 1 if array.ndim == 2 else array.shape[2]
    found = _tavrin.pdq_hash(array, w, h, channels)
    assert found is not None
    return found


def ours_dihedral(array: np.ndarray) -> list[str]:
    h, w = array.shape[:2]
    found = _tavrin.pdq_hash_dihedral(array, w, h, array.shape[2])
    assert found is not None
    return found[0]


def bits_hex(vector: np.ndarray) -> str:
    return np.packbits(np.asarray(vector, dtype=np.uint8)).tobytes().hex()


def reference(array: np.ndarray) -> tuple[str, int]:
    vector, quality = pdqhash.compute(array)
    return bits_hex(vector), int(quality)


def reference_dihedral(array: np.ndarray) -> list[str]:
    vectors, _ = pdqhash.compute_dihedral(array)
    return [bits_hex(v) for v in vectors]


def distance(a: str, b: str) -> int:
    return int.bit_count(int(a, 16) ^ int(b, 16))


def histogram(values: list[int], edges: list[tuple[str, int, int]]) -> list[str]:
    total = max(1, len(values))
    return [f"{sum(lo <= v <= hi for v in values) / total * 100:.1f}%" for _, lo, hi in edges]


DISTANCE_EDGES = [("0", 0, 0), ("1-2", 1, 2), ("3-8", 3, 8), ("9-16", 9, 16), (">16", 17, 256)]
QUALITY_EDGES = [("0", 0, 0), ("1", 1, 1), ("2-5", 2, 5), (">5", 6, 100)]


def agreement(sets: dict[str, list[str]], part: str) -> tuple[list[str], list[str], list[str]]:
    """Per package: distances and quality differences; returns the files and
    both hashers' hashes of every image that decoded."""
    rows = []
    files: list[str] = []
    our_hashes: list[str] = []
    ref_hashes: list[str] = []
    worst = (0, "")
    for package, paths in sets.items():
        dists: dict[str, list[int]] = {"rgb": [], "rgba": [], "grey": []}
        qual: list[int] = []
        for path in paths:
            try:
                image = Image.open(path)
                image.load()
            except Exception:  # noqa: BLE001 - a file Pillow cannot read is left out
                continue
            colour = rgb(image)
            o, oq = ours(colour)
            r, rq = reference(colour)
            dists["rgb"].append(distance(o, r))
            qual.append(abs(oq - rq))
            if distance(o, r) > worst[0]:
                worst = (distance(o, r), path)
            # The same picture as RGBA (alpha ignored) and grey: the reference gets the RGB we read.
            rgba = np.ascontiguousarray(np.dstack([colour, np.full(colour.shape[:2], 99, np.uint8)]))
            dists["rgba"].append(distance(ours(rgba)[0], r))
            grey = np.ascontiguousarray(np.asarray(image.convert("L")))
            dists["grey"].append(distance(ours(grey)[0], reference(np.ascontiguousarray(np.dstack([grey] * 3)))[0]))
            files.append(path)
            our_hashes.append(o)
            ref_hashes.append(r)
        n = len(dists["rgb"])
        for kind in ("rgb", "rgba", "grey"):
            rows.append([package, kind, n, *histogram(dists[kind], DISTANCE_EDGES), max(dists[kind], default=0)])
        rows.append([package, "quality diff", n, *histogram(qual, QUALITY_EDGES), "", max(qual, default=0)])
    B.heading(f"agreement with pdqhash ({part}): share of images by Hamming distance (quality: by difference)")
    B.table(["package", "buffer", "images", "0", "1-2", "3-8", "9-16", ">16", "max"], rows)
    if worst[0]:
        print(f"largest distance {worst[0]}: {worst[1]}")
    return files, our_hashes, ref_hashes


def _watermark(image: Image.Image) -> Image.Image:
    marked = image.convert("RGB").copy()
    draw = ImageDraw.Draw(marked)
    size = max(12, marked.height // 12)
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", size)
    except OSError:
        font = ImageFont.load_default()
    draw.text((marked.width // 20, marked.height - 2 * size), "@reuploader 2026", fill=(255, 255, 255), font=font)
    return marked


def _jpeg(image: Image.Image, quality: int) -> Image.Image:
    out = io.BytesIO()
    image.convert("RGB").save(out, "JPEG", quality=quality)
    out.seek(0)
    return Image.open(out).convert("RGB")


def _crop(image: Image.Image, share: float) -> Image.Image:
    dx, dy = int(image.width * share / 2), int(image.height * share / 2)
    return image.crop((dx, dy, image.width - dx, image.height - dy))


def _border(image: Image.Image) -> Image.Image:
    # A screenshot of the picture in a viewer: dark bars around it, a light bar on top.
    pad = max(4, image.width // 10)
    framed = ImageOps.expand(image.convert("RGB"), border=(pad, pad // 2, pad, pad // 2), fill=(30, 30, 30))
    ImageDraw.Draw(framed).rectangle((0, 0, framed.width, pad // 3), fill=(230, 230, 230))
    return framed


TRANSFORMS = {
    "scale 50%": lambda im: im.resize((max(1, im.width // 2), max(1, im.height // 2)), Image.BILINEAR),
    "scale 25%": lambda im: im.resize((max(1, im.width // 4), max(1, im.height // 4)), Image.BILINEAR),
    "JPEG q30": lambda im: _jpeg(im, 30),
    "crop 5%": lambda im: _crop(im, 0.05),
    "brightness +20%": lambda im: ImageEnhance.Brightness(im.convert("RGB")).enhance(1.2),
    "brightness -20%": lambda im: ImageEnhance.Brightness(im.convert("RGB")).enhance(0.8),
    "watermark": _watermark,
    "mirror": ImageOps.mirror,
    "rotate 90": lambda im: im.transpose(Image.ROTATE_90),
    "border": _border,
}


def robustness(files: list[str], part: str) -> None:
    rows = []
    matched = {name: [0, 0, 0, 0] for name in TRANSFORMS}  # ours, ref, ours dihedral, ref dihedral
    count = 0
    for path in files:
        image = Image.open(path).convert("RGB")
        image.thumbnail((1920, 1920))  # re-uploads are rarely larger
        base = rgb(image)
        o, oq = ours(base)
        r, _ = reference(base)
        if oq < _tavrin.PDQ_MIN_QUALITY:
            continue  # never matched by the engine: too flat
        count += 1
        for name, transform in TRANSFORMS.items():
            changed = rgb(transform(image))
            got = matched[name]
            got[0] += distance(ours(changed)[0], o) <= THRESHOLD
            got[1] += distance(reference(changed)[0], r) <= THRESHOLD
            if name in ("mirror", "rotate 90"):
                got[2] += min(distance(h, o) for h in ours_dihedral(changed)) <= THRESHOLD
                got[3] += min(distance(h, r) for h in reference_dihedral(changed)) <= THRESHOLD
    for name, got in matched.items():
        dihedral = name in ("mirror", "rotate 90")
        rows.append([name, f"{got[0] / count * 100:.1f}%", f"{got[1] / count * 100:.1f}%",
                     f"{got[2] / count * 100:.1f}%" if dihedral else "", f"{got[3] / count * 100:.1f}%" if dihedral else ""])
    B.heading(f"robustness ({part}, {count} images of quality >= {_tavrin.PDQ_MIN_QUALITY}): share within {THRESHOLD} bits of the original")
    B.table(["transformation", "ours", "pdqhash", "ours, 8 variants", "pdqhash, 8 variants"], rows)


def _bits(hashes: list[str]) -> np.ndarray:
    return np.frombuffer(b"".join(bytes.fromhex(h) for h in hashes), dtype=np.uint64).reshape(-1, 4)


def false_matches(files: list[str], our_hashes: list[str], ref_hashes: list[str], part: str) -> None:
    ours_bits, ref_bits = _bits(our_hashes), _bits(ref_hashes)
    only_ours = only_ref = both = 0
    examples = []
    for i in range(len(files)):
        d_ours = np.bitwise_count(ours_bits[i + 1:] ^ ours_bits[i]).sum(axis=1)
        d_ref = np.bitwise_count(ref_bits[i + 1:] ^ ref_bits[i]).sum(axis=1)
        a, b = d_ours <= THRESHOLD, d_ref <= THRESHOLD
        both += int((a & b).sum())
        only_ref += int((b & ~a).sum())
        extra = np.nonzero(a & ~b)[0]
        only_ours += len(extra)
        examples += [(files[i], files[i + 1 + j], int(d_ours[j]), int(d_ref[j])) for j in extra[:2]]
    pairs = len(files) * (len(files) - 1) // 2
    B.heading(f"pairs of different files within {THRESHOLD} bits ({part}, {pairs} pairs)")
    print(f"both hashers: {both}; ours only (false matches): {only_ours}; reference only: {only_ref}")
    for a, b, do, dr in examples[:5]:
        print(f"  ours {do}, reference {dr}: {a} ~ {b}")
    B.target(f"no false matches beyond the reference's ({part})", only_ours == 0, f"{only_ours} pairs")


def speed(photo: str) -> None:
    source = Image.open(photo).convert("RGB")
    rows = []
    ratio_4k = 0.0
    for name, size in (("512 px", (512, 512)), ("1080p", (1920, 1080)), ("4K", (3840, 2160))):
        array = rgb(source.resize(size, Image.BILINEAR))
        repeat = B.repeats(5, 15) if size[0] < 3000 else B.repeats(3, 8)
        times = B.compare({"ours": lambda: ours(array), "pdqhash": lambda: reference(array)}, repeat)
        ratio = times["pdqhash"] / times["ours"]
        if name == "4K":
            ratio_4k = ratio
        rows.append([name, f"{times['ours'] * 1000:.1f}", f"{times['pdqhash'] * 1000:.1f}", f"{ratio:.1f}x"])
    B.heading(f"hashing speed, {B.CLOCK_NAME} ms per image, best of runs ({os.path.basename(photo)} resized)")
    B.table(["size", "ours", "pdqhash", "ours faster by"], rows)
    B.target("PDQ hashing at 4K at least 10 times pdqhash's speed", ratio_4k >= 10, f"{ratio_4k:.1f}x")


def _random_hashes(count: int, rng: np.random.Generator) -> np.ndarray:
    return rng.integers(0, 2**63, size=(count, 4), dtype=np.int64).view(np.uint64) ^ (
        rng.integers(0, 2, size=(count, 4), dtype=np.uint64) << np.uint64(63))


def _clustered_hashes(count: int, rng: np.random.Generator) -> np.ndarray:
    # Families of 10 near copies (up to 24 bits from a centre), as banks of re-uploads hold.
    centres = _random_hashes(count // 10 + 1, rng)
    out = np.repeat(centres, 10, axis=0)[:count]
    for _ in range(12):
        bit = rng.integers(0, 256, size=count)
        flip = rng.integers(0, 2, size=count).astype(np.uint64)
        out[np.arange(count), bit // 64] ^= flip << (bit % 64).astype(np.uint64)
    return out


def _as_text(hashes: np.ndarray) -> bytes:
    # Each row as 64 hex digits, bit 255 first (the words are stored low word first).
    big_endian = hashes[:, ::-1].astype(">u8").tobytes()
    digits = np.frombuffer(big_endian, dtype=np.uint8)
    hexed = np.frombuffer(b"0123456789abcdef", dtype=np.uint8)
    text = np.empty((len(hashes), 65), dtype=np.uint8)
    text[:, :64:2] = hexed[digits.reshape(-1, 32) >> 4]
    text[:, 1:64:2] = hexed[digits.reshape(-1, 32) & 15]
    text[:, 64] = ord("\n")
    return text.tobytes()


def _hex(row: np.ndarray) -> str:
    return row[::-1].astype(">u8").tobytes().hex()


def _rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def banks() -> None:
    rng = np.random.default_rng(20261218)
    rows = []
    lookup_31_random_two = 0.0
    memory_ok = True
    for kind, make in (("random", _random_hashes), ("clustered", _clustered_hashes)):
        hashes = np.unique(make(BANK_SIZE, rng), axis=0)
        rng.shuffle(hashes)
        text = _as_text(hashes)
        before = _rss_mb()
        bank = _tavrin.HashBank()
        t0 = B.clock_s()
        bank.add_text(text, "\t", "bench")
        built = B.clock_s() - t0
        del text
        memory = bank.memory_bytes() / 1e6
        memory_ok = memory_ok and memory < 1000
        print(f"{kind}: {len(bank)} hashes loaded in {built:.1f} s (CPU); bank holds {memory:.0f} MB "
              f"(process grew by {_rss_mb() - before:.0f} MB)")
        # Queries: near copies of banked hashes (a few bits to 40 bits away) and fresh random hashes.
        near = hashes[rng.integers(0, len(hashes), size=2000)].copy()
        for _ in range(20):
            bit = rng.integers(0, 256, size=len(near))
            near[np.arange(len(near)), bit // 64] ^= np.uint64(1) << (bit % 64).astype(np.uint64)
        queries = [_hex(q) for q in np.concatenate([near, _random_hashes(2000, rng)])]
        # Exactness against comparing with every hash, on a sample.
        for q in queries[::400]:
            for radius in (16, 31, 48):
                qbits = np.frombuffer(bytes.fromhex(q), dtype=">u8")[::-1].astype(np.uint64)
                d = np.bitwise_count(hashes ^ qbits).sum(axis=1)
                expected = sorted(int(x) for x in d[d <= radius])
                got = [m.distance for m in bank.search(q, radius)]
                if got != expected:
                    B.mismatch(f"bank search ({kind}, radius {radius})", f"{len(got)} found, {len(expected)} expected")
        for radius in (16, 31, 48):
            per_second = []
            for threads in (1, 2):
                # Searches wider than 32 bits compare with every hash: fewer queries.
                chunk = queries if radius <= 32 else queries[::20]
                def work(part: list[str]) -> None:
                    for q in part:
                        bank.search(q, radius)
                parts = [chunk[i::threads] for i in range(threads)]
                import time

                t0 = time.perf_counter()
                workers = [threading.Thread(target=work, args=(p,)) for p in parts]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join()
                per_second.append(len(chunk) / (time.perf_counter() - t0))
            if kind == "random" and radius == 31:
                lookup_31_random_two = per_second[1]
            rows.append([kind, radius, f"{per_second[0]:.0f}", f"{per_second[1]:.0f}"])
        del bank
    B.heading(f"bank look-ups per second (wall clock; {BANK_SIZE} hashes; half near copies, half random queries)")
    B.table(["hashes", "radius", "1 thread", "2 threads"], rows)
    B.note("load during the bank look-ups", f"{B.load_average():.1f} (1 min)")
    B.target("bank look-ups at 31 bits on 2 cores, random hashes, at least 1000/s", lookup_31_random_two >= 1000,
             f"{lookup_31_random_two:.0f}/s")
    B.target("bank memory for 10 million hashes under 1 GB", memory_ok, "see the lines above")


def main() -> None:
    if pdqhash is None:
        B.note("pdqhash", "not installed (pip install pdqhash): only the bank is measured")
    elif "images" in PARTS:
        sets = image_sets()
        for part in ("held-out", "development"):
            files, our_hashes, ref_hashes = agreement(sets[part], part)
            print(f"{part}: {len(files)} images from {', '.join(f'{k} ({len(v)})' for k, v in sets[part].items())}")
            # Every third photograph and every eighth drawing, at most 1920 pixels a side.
            robust = [f for f in files if "wesnoth" not in f and "tuxpaint" not in f][::3] + [
                f for f in files if "wesnoth" in f or "tuxpaint" in f][::8]
            robustness(robust, part)
            false_matches(files, our_hashes, ref_hashes, part)
    if pdqhash is not None and ("images" in PARTS or "speed" in PARTS):
        photos = [p for p in _debian_files("plasma-workspace-wallpapers") if p.endswith(".jpg")]
        if photos:
            speed(photos[0])
    if "banks" in PARTS:
        banks()
    B.finish()


if __name__ == "__main__":
    main()

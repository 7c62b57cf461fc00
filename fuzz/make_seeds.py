#!/usr/bin/env python3
"""Writes the small seed corpus of every fuzz target into fuzz/corpus/<target>/.

Each seed follows the input layout documented at the top of its target's
source file. Run it again after changing a layout; the files are tiny and
deterministic, so the corpus in the tree stays reproducible.
"""
import math
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def model_file(records, dimension, threshold=0.5, count=None, magic=b"TVM1", tail=b""):
    head = magic + b"\0\0\0\0" + struct.pack("<IIf", len(records) if count is None else count, dimension, threshold)
    body = b"".join(struct.pack("<H", len(tok)) + tok + bytes(c & 0xFF for c in comps) for tok, comps in records)
    return head + body + tail


def seeds():
    out = {}
    out["fuzz_model_loader"] = {
        "empty_vocabulary": model_file([], 4),
        "two_tokens": model_file([(b"bad", [127, 127, 127, 127]), (b"good", [-127, 0, 0, 0])], 4),
        "duplicate_token": model_file([(b"x", [1, 2]), (b"x", [3, 4])], 2, 0.6),
        "truncated_record": model_file([(b"abc", [1, 2, 3])], 3, count=2),
        "zero_dimension": model_file([(b"tok", [])], 0, tail=b"trailing"),
        "bad_magic": model_file([], 1, magic=b"TVM2"),
        "short_header": b"TVM1" + bytes(15),
        "arabic_token": model_file([("\u0633\u0627\u0644\u0627\u0645".encode(), [100, -3])], 2, 0.4),
    }
    out["fuzz_ocr"] = {
        # small image, 3 channels, read: a dark bar on white
        "bar_read": bytes([8, 40, 20, 3]) + bytes([255] * 3 * 40 * 8 + [0] * 3 * 40 * 4 + [255] * 3 * 40 * 8),
        "stripes": bytes([3, 64, 64, 0]) + bytes([0, 0, 0, 255, 255, 255] * 8),
        "thin_long": bytes([2, 0x10, 0x27, 1, 0]) + bytes([10, 200, 30]),
        "overflow": bytes([1]) + b"\xff" * 24 + b"abc",
        "short_span": bytes([12, 20, 20, 4, 7]) + bytes(range(256)),
    }
    out["fuzz_keyword_search"] = {
        "ushers": b"\x00|ushers|he|she|hers",
        "overlap": b"\x00|aaaa|a|aa|a",
        "arabizi": b"\x01|7abibi ya 3'ali|\xd8\xad\xd8\xa7\xd8\xa8|\xd8\xba",
        "case": b"\x02|Bad BAD bad|bad|Bad",
        "empty_keywords": b"\x00,xpvcx,,pvc,",
        "nul_bytes": b"\x01\xff\x00a\x00b\xff\x00a\xffb",
        "disguised": "\x00|ENTA \uff17 m.a-aar w ya k\u200cl\u0640b \ufea3\ufee4\ufe8e\ufead|7mar|\u0643\u0644\u0628|kalb el".encode(),
        "invalid_utf8": b"\x00|\xc3k a l b\xe2\x82 \xed\xa0\x80x|kalb|\xff",
    }
    out["fuzz_semantic"] = {
        "one_token": bytes([4]) + struct.pack("<f", 0.5) + bytes([1, 0, 3]) + b"bad" + bytes([127] * 4) + b"so bad!",
        "cancel": bytes([1]) + struct.pack("<f", 0.5) + bytes([2, 0, 1]) + b"p" + bytes([127]) + bytes([1]) + b"n"
        + bytes([0x81]) + b"p,n",
        "unknown_only": bytes([2]) + struct.pack("<f", 0.3) + bytes([1, 0, 2]) + b"zz" + bytes([5, 5]) + b"hello world",
        "not_loaded": bytes([2]) + struct.pack("<f", 0.5) + bytes([0, 1]) + b"text",
        "separators": bytes([0]) + struct.pack("<f", float("nan")) + bytes([0, 0]) + b" ,.;:!?\t\n",
    }

    def image(mode, dims, pixels, trim=None):
        head = bytes([mode]) + dims + (bytes([trim]) if trim is not None else b"")
        return head + pixels

    skin, white = bytes([200, 120, 90]), bytes([255, 255, 255])
    out["fuzz_skin"] = {
        "quarter_skin": image(0, bytes([2, 2, 3]), skin + white * 3),
        "rgba": image(0, bytes([2, 2, 4]), skin + b"\x07" + (white + b"\x00") * 3),
        "short_span": image(4, bytes([4, 4, 3]), skin * 10, trim=5),
        "huge_dims": image(1, struct.pack("<QQQ", 2**32, 2**32 + 1, 3), skin * 4),
        "fit_rows": image(2, bytes([3, 3, 0]), (skin + white) * 9),
        "one_channel": image(3, bytes([2, 2]) + struct.pack("<Q", 1), bytes(4)),
    }

    def audio(rate, rate_mode, count, flags, period, frame, prefix, samples):
        head = struct.pack("<IBHBB", rate, rate_mode, count, flags, period)
        head += struct.pack("<Q", frame) if flags & 16 else struct.pack("<H", frame)
        return head + bytes([prefix]) + struct.pack("<%df" % len(samples), *samples)

    tone = [math.sin(2 * math.pi * 500 * n / 8000) for n in range(16)]
    out["fuzz_audio"] = {
        "pulses_44k1": audio(44100, 0, 32768, 0b10, 15, 512, 64, [0.9, -0.9, 0.5, -0.5]),
        "pulses_8k_moderate": audio(8000, 0, 12000, 0b0110, 3, 512, 32, [1.0, -1.0]),
        "tone": audio(8000, 0, 0, 0, 0, 2, 40, tone),
        "nan_inf": audio(100, 0, 0, 0, 0, 3, 10, [float("nan"), float("inf"), 1e-42, 3e38, 0.5]),
        "tiled_small_rate": audio(600, 0, 4096, 0b01, 0, 7, 8, [0.0, 0.0, 1.0, 0.25]),
        "huge_frame": audio(0, 0, 0, 0b10000, 0, 2**63, 4, [1.0, 2.0]),
        # The engine's music detector on: 4 s of pulses, and a tiled buffer with 1% NaN.
        "detector_pulses_8k": audio(8000, 0, 16000, 0b100010, 4, 512, 32, [0.9, -0.9, 0.5, -0.5]),
        "detector_nan_16k": audio(16000, 0, 30000, 0b100001, 0, 512, 16, [0.5, -0.25] * 50 + [float("nan")]),
    }
    return out


def main():
    for target, files in seeds().items():
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()

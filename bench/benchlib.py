"""Shared helpers of the Python benchmarks: timing, deterministic workloads,
a Python port of the Arabizi tables, and the PASS/MISS/MISMATCH bookkeeping.

Everything that is random takes a fixed seed, so two runs (and the builds
they compare) see the same bytes.
"""
from __future__ import annotations

import json
import os
import random
import re
import sys
import time
from typing import Callable, Iterable

MODE = os.environ.get("TAVRIN_BENCH_MODE", "quick")
FULL = MODE == "full"
SUMMARY = os.environ.get("TAVRIN_BENCH_SUMMARY")  # JSON lines, collected by run.sh

# The benchmarks are single-threaded, so the process's CPU time is their cost,
# and it is far less disturbed than wall time by other work sharing the cores.
# TAVRIN_BENCH_CLOCK=wall measures elapsed time instead.
CLOCK_NAME = "wall" if os.environ.get("TAVRIN_BENCH_CLOCK") == "wall" else "cpu"
_clock = time.perf_counter_ns if CLOCK_NAME == "wall" else time.process_time_ns



def clock_s() -> float:
    return _clock() / 1e9


_mismatches = 0


# --------------------------------------------------------------------------
# Reporting


def heading(title: str) -> None:
    print(f"\n=== {title} ===", flush=True)


def record(kind: str, name: str, detail: str) -> None:
    if SUMMARY:
        with open(SUMMARY, "a", encoding="utf-8") as f:
            f.write(json.dumps({"kind": kind, "name": name, "detail": detail}, ensure_ascii=False) + "\n")


def target(name: str, ok: bool, detail: str) -> None:
    """A goal, not a test: a MISS is printed and recorded, never fatal."""
    verdict = "PASS" if ok else "MISS"
    print(f"TARGET {verdict}: {name}: {detail}", flush=True)
    record(verdict, name, detail)


def note(name: str, detail: str) -> None:
    print(f"NOTE: {name}: {detail}", flush=True)
    record("NOTE", name, detail)


def mismatch(name: str, detail: str) -> None:
    """A result disagreement: printed loudly; the script exits non-zero at the end."""
    global _mismatches
    _mismatches += 1
    bar = "!" * 72
    print(f"{bar}\nMISMATCH: {name}: {detail}\n{bar}", file=sys.stderr, flush=True)
    print(f"MISMATCH: {name}: {detail}", flush=True)
    record("MISMATCH", name, detail)


def mismatches() -> int:
    return _mismatches


def finish() -> None:
    sys.stdout.flush()
    sys.exit(2 if _mismatches else 0)


def table(headers: list[str], rows: Iterable[list[object]]) -> None:
    rows = [[str(c) for c in r] for r in rows]
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))))
    sys.stdout.flush()


# --------------------------------------------------------------------------
# Timing


def best_time(fn: Callable[[], object], repeat: int, warmup: int = 1) -> float:
    """Smallest time (CPU or wall, see CLOCK_NAME) of `repeat` calls of fn, in seconds, after `warmup` calls."""
    for _ in range(warmup):
        fn()
    best = float("inf")
    for _ in range(repeat):
        t0 = _clock()
        fn()
        best = min(best, (_clock() - t0) / 1e9)
    return best


def compare(fns: dict[str, Callable[[], object]], repeat: int, warmup: int = 1) -> dict[str, float]:
    """Best time (seconds, CPU or wall) of each fn over `repeat` rounds. Each round runs
    every fn once, in a rotating order, so that load from other processes
    falls on all of them alike and the ratios stay meaningful."""
    names = list(fns)
    for _ in range(warmup):
        for name in names:
            fns[name]()
    best = {name: float("inf") for name in names}
    for r in range(repeat):
        for name in names[r % len(names):] + names[:r % len(names)]:
            t0 = _clock()
            fns[name]()
            best[name] = min(best[name], (_clock() - t0) / 1e9)
    return best


def load_average() -> float:
    return os.getloadavg()[0]


def repeats(quick: int, full: int) -> int:
    return full if FULL else quick


# --------------------------------------------------------------------------
# Arabizi port (the engine's transliteration, for the peers' input)

_DIGIT_APOSTROPHE = {b"3'": "غ", b"7'": "خ", b"2'": "خ", b"9'": "ض"}
_DIGITS = {b"5": "خ", b"3": "ع", b"7": "ح", b"2": "أ", b"8": "ق", b"6": "ط", b"9": "ص", b"4": "ش"}
_LETTERS = {
    "a": "ا", "b": "ب", "t": "ت", "g": "ج", "j": "ج", "h": "ه", "d": "د", "r": "ر", "z": "ز", "s": "س",
    "f": "ف", "q": "ق", "k": "ك", "l": "ل", "m": "م", "n": "ن", "w": "و", "y": "ي", "e": "ا", "i": "ي",
    "o": "و", "u": "و",
}
_TABLE: dict[bytes, bytes] = {k: v.encode() for k, v in _DIGIT_APOSTROPHE.items()}
_TABLE.update({k: v.encode() for k, v in _DIGITS.items()})
for _c in range(256):
    _b = bytes([_c])
    _lower = _b.lower()  # ASCII folding, as under the "C" and UTF-8 locales
    if _b.isalpha():
        _TABLE[_b] = _LETTERS[_lower.decode()].encode() if _lower.decode() in _LETTERS else _b
# Alternatives are tried left to right at each position, which is the
# engine's rule order: digit+apostrophe pair, single digit, letter.
_PATTERN = re.compile(rb"[2379]'|[2-9]|[A-Za-z]")


def normalize(text: bytes) -> bytes:
    """Transliterates Arabizi to Arabic script exactly as the engine does."""
    return _PATTERN.sub(lambda m: _TABLE[m.group()], text)


def _check_port() -> None:
    cases = {
        b"7abibi": "حابيبي", b"salam": "سالام", b"SALAM": "سالام", b"3'ali": "غالي", b"5'": "خ'",
        b"Cool": "Cوول", b"x 1 0": "x 1 0", b"shu": "سهو", b"ma3 el salama": "ماع ال سالاما",
    }
    for raw, want in cases.items():
        got = normalize(raw).decode()
        assert got == want, (raw, got, want)


_check_port()


# --------------------------------------------------------------------------
# Text workloads

# Arabic letters the Arabizi tables can produce: chat text is made of them.
COMMON_LETTERS = list("ابتجهدرزسفقكلمنويغخعحأطصضش")
# Arabic letters the tables never produce. Every keyword holds at least one and
# filler text none, so a keyword occurs exactly where it was planted.
MARKER_LETTERS = list("ذثظةءآؤإئى")

ARABIZI_SYLLABLES = ["7a", "3a", "3'a", "ma", "sa", "la", "ba", "ha", "2a", "5a", "ya", "wa", "ka", "9a", "ta",
                     "ra", "na", "de", "li", "mo", "bi", "ni", "7i", "3o", "8a", "6a", "4a", "7'a", "9'a"]
ARABIZI_WORDS = ["7abibi", "salam", "ma3", "el", "3'ali", "ya", "sho", "2alb", "inta", "mesh", "5alas", "ok",
                 "lol", "yalla", "9aba7", "kifak", "wallah", "ana", "bas", "7elo", "xD", "pc", "video", "2020",
                 "10", "CooL", "hhhh", "ma3lesh", "in4allah", "ya3ni", "3am", "7aram", "shu", "fi", "kteer"]
PUNCTUATION = ["?", "!", "...", ",", "😂", "❤️", "؟", "،"]


def make_keywords(count: int, seed: int = 20240601) -> list[str]:
    """`count` distinct Arabic-script keywords of 2 to 12 letters; a prefix of a
    longer list made with the same seed."""
    rng = random.Random(seed)
    seen: set[str] = set()
    out: list[str] = []
    while len(out) < count:
        n = rng.randint(2, 12)
        marker_at = rng.randrange(n)
        word = "".join(rng.choice(MARKER_LETTERS) if i == marker_at else rng.choice(COMMON_LETTERS)
                       for i in range(n))
        if word not in seen:
            seen.add(word)
            out.append(word)
    return out


def _vocabulary(rng: random.Random, arabizi: bool, size: int = 4000) -> list[str]:
    words = []
    for _ in range(size):
        if arabizi and rng.random() < 0.3:
            w = rng.choice(ARABIZI_WORDS)
        elif arabizi:
            w = "".join(rng.choice(ARABIZI_SYLLABLES) for _ in range(rng.randint(1, 4)))
        else:
            w = "".join(rng.choice(COMMON_LETTERS) for _ in range(rng.randint(2, 8)))
        if rng.random() < 0.08:
            w += rng.choice(PUNCTUATION)
        words.append(w)
    return words


def make_messages(count: int, keywords: list[str], hit_rate: float, seed: int = 42) -> list[bytes]:
    """`count` chat messages of 50 to 600 UTF-8 bytes mixing Arabic script and
    Arabizi; one keyword is planted (as a word) in about `hit_rate` of them."""
    rng = random.Random(seed)
    vocab = {False: [(w, len(w.encode())) for w in _vocabulary(rng, False)],
             True: [(w, len(w.encode())) for w in _vocabulary(rng, True)]}
    messages: list[bytes] = []
    for _ in range(count):
        style = rng.random()  # 40% Arabic, 40% Arabizi, 20% mixed word by word
        keyword = rng.choice(keywords) if rng.random() < hit_rate else None
        room = 600 - (len(keyword.encode()) + 1 if keyword else 0)
        target = rng.randint(50, 600)
        words: list[str] = []
        sizes: list[int] = []
        size = -1
        fixed = vocab[style >= 0.4] if style < 0.8 else None
        while size < target:
            w, n = rng.choice(fixed if fixed is not None else vocab[rng.random() < 0.5])
            words.append(w)
            sizes.append(n)
            size += n + 1
        while size > room:  # only near 600 bytes, so the rest stays well above 50
            words.pop()
            size -= sizes.pop() + 1
        if keyword:
            words.insert(rng.randrange(len(words) + 1), keyword)
        msg = " ".join(words).encode()
        assert 50 <= len(msg) <= 600, len(msg)
        messages.append(msg)
    return messages

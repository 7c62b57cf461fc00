"""Keyword search: TavrinEngine.analyze_text against ahocorasick_rs and
pyahocorasick, on chat messages (workload A) and one bulk text (workload B),
plus build time and resident memory per keyword.

The peers search the normalized bytes (transliterated once up front by the
Python port in benchlib, outside the timing); analyze_text gets the raw
messages and does its own transliteration inside the timing.
"""
from __future__ import annotations

import ctypes
import gc
import json
import os
import subprocess
import sys

import benchlib as B

MESSAGES = 100_000
BULK_BYTES = 64 * 1024 * 1024
SAMPLE_EVERY = 10  # first-match check on every 10th message
CHUNK = 10_000
MEMORY_LIBS = ["tavrin", "rs-default", "rs-contiguous-nfa", "rs-noncontiguous-nfa", "rs-dfa", "pyahocorasick"]


# --------------------------------------------------------------------------
# Automata of the peers


def rs_automaton(keywords: list[str], implementation: str | None):
    import ahocorasick_rs as rs

    impl = {None: None, "dfa": rs.Implementation.DFA, "contiguous-nfa": rs.Implementation.ContiguousNFA,
            "noncontiguous-nfa": rs.Implementation.NoncontiguousNFA}[implementation]
    patterns = [k.encode() for k in keywords]
    return rs.BytesAhoCorasick(patterns, implementation=impl)


def pyac_automaton(keywords: list[str]):
    import ahocorasick

    # pyahocorasick is built for str keys here: each byte becomes one Latin-1
    # code point, so matching is the same byte-wise matching.
    automaton = ahocorasick.Automaton()
    for k in keywords:
        automaton.add_word(k.encode().decode("latin-1"), k)
    automaton.make_automaton()
    return automaton


def tavrin_engine(keywords: list[str]):
    import _tavrin

    engine = _tavrin.TavrinEngine(_tavrin.Preset.STRICT)
    engine.add_keywords(keywords)
    return engine


# --------------------------------------------------------------------------
# First matches: the occurrence that ends first, and the longest of those


def rs_first(automaton, keywords: list[str], text: bytes) -> str:
    best = None
    for idx, start, end in automaton.find_matches_as_indexes(text, overlapping=True):
        key = (end, start)
        if best is None or key < best[0]:
            best = (key, keywords[idx])
    return best[1] if best else ""


def pyac_first(automaton, text: str) -> str:
    best = None
    for end, keyword in automaton.iter(text):
        key = (end, -len(keyword.encode()))
        if best is None or key < best[0]:
            best = (key, keyword)
    return best[1] if best else ""


# --------------------------------------------------------------------------
# Memory child: one library, one fresh process


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(lib: str, count: int, reps: int) -> None:
    keywords = B.make_keywords(count)
    if lib == "tavrin":
        import _tavrin  # noqa: F401  (import cost stays outside the delta)

        build = lambda: tavrin_engine(keywords)  # noqa: E731
    elif lib == "pyahocorasick":
        import ahocorasick  # noqa: F401

        build = lambda: pyac_automaton(keywords)  # noqa: E731
    else:
        import ahocorasick_rs  # noqa: F401

        impl = None if lib == "rs-default" else lib[3:]
        build = lambda: rs_automaton(keywords, impl)  # noqa: E731
    libc = ctypes.CDLL("libc.so.6")
    gc.collect()
    libc.malloc_trim(0)
    before = rss_bytes()
    t0 = B.clock_s()
    kept = build()
    first = B.clock_s() - t0
    gc.collect()
    libc.malloc_trim(0)
    after = rss_bytes()
    times = [first]
    for _ in range(reps - 1):
        t0 = B.clock_s()
        other = build()
        times.append(B.clock_s() - t0)
        del other
    print(json.dumps({"lib": lib, "count": count, "rss_delta": after - before, "build_s": min(times),
                      "alive": kept is not None}))


def measure_memory(count: int) -> dict[str, dict]:
    out = {}
    for lib in MEMORY_LIBS:
        cmd = [sys.executable, __file__, "--memory-child", lib, str(count), str(B.repeats(1, 3))]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            B.note(f"memory {lib} {count}", f"child failed: {proc.stderr.strip()[-300:]}")
            continue
        out[lib] = json.loads(proc.stdout.strip().splitlines()[-1])
    return out


# --------------------------------------------------------------------------
# Workload A: chat messages


def run_chat(keywords, engine, peers, rate: float) -> dict[str, float]:
    B.heading(f"Workload A (chat): {MESSAGES:,} messages, keyword planted in {rate:.0%}")
    messages = B.make_messages(MESSAGES, keywords, rate)
    normalized = [B.normalize(m) for m in messages]
    latin1 = [n.decode("latin-1") for n in normalized]
    raw_mb = sum(map(len, messages)) / 1e6
    norm_mb = sum(map(len, normalized)) / 1e6
    rs_default, rs_dfa, pyac = peers

    # Correctness first: every sampled message's first match must agree.
    hits = 0
    disagreements = 0
    for i in range(0, MESSAGES, SAMPLE_EVERY):
        ours = engine.analyze_text(messages[i]).text.matched_pattern
        theirs = {"rs-default": rs_first(rs_default, keywords, normalized[i]),
                  "rs-dfa": rs_first(rs_dfa, keywords, normalized[i]),
                  "pyahocorasick": pyac_first(pyac, latin1[i])}
        hits += bool(ours)
        for name, first in theirs.items():
            if first != ours:
                disagreements += 1
                if disagreements <= 5:
                    B.mismatch(f"first match, chat {rate:.0%}, message {i}, {name}",
                               f"ours {ours!r} vs {first!r}")
    has_keyword = [next(pyac.iter(n), None) is not None for n in latin1]
    flagged = sum(has_keyword)
    print(f"messages with a keyword: {flagged:,} ({flagged / MESSAGES:.2%}); "
          f"first match agreed on {MESSAGES // SAMPLE_EVERY:,} sampled messages ({hits} with a hit): "
          f"{'yes' if not disagreements else f'NO ({disagreements} disagreements)'}")
    print(f"input: {raw_mb:.1f} MB raw (analyze_text), {norm_mb:.1f} MB normalized (peers)")

    analyze = engine.analyze_text
    rs_find_default = rs_default.find_matches_as_indexes
    rs_find_dfa = rs_dfa.find_matches_as_indexes
    pyac_iter = pyac.iter

    def runners(lo: int, hi: int):
        raw, norm, lat = messages[lo:hi], normalized[lo:hi], latin1[lo:hi]

        def ours_run():
            for m in raw:
                analyze(m)

        def rs_default_run():
            for m in norm:
                rs_find_default(m, overlapping=True)

        def rs_dfa_run():
            for m in norm:
                rs_find_dfa(m, overlapping=True)

        def pyac_run():
            for m in lat:
                for _ in pyac_iter(m):
                    pass

        return {"tavrin analyze_text (raw)": ours_run, "ahocorasick_rs default, overlapping": rs_default_run,
                "ahocorasick_rs DFA, overlapping": rs_dfa_run, "pyahocorasick iter()": pyac_run}

    # Timed in chunks of 10k messages; each chunk's best round counts, which
    # keeps bursts of load from other processes out of the totals.
    names = list(runners(0, 0))
    times = dict.fromkeys(names, 0.0)
    for lo in range(0, MESSAGES, CHUNK):
        for name, t in B.compare(runners(lo, lo + CHUNK), B.repeats(3, 7), warmup=1 if lo == 0 else 0).items():
            times[name] += t
    runs = [(name, None, raw_mb if name.startswith("tavrin") else norm_mb) for name in names]
    ours_t = times[runs[0][0]]
    rows = []
    for name, _, mb in runs:
        t = times[name]
        rows.append([name, f"{MESSAGES / t:,.0f}", f"{t / MESSAGES * 1e6:.2f}", f"{mb / t:.1f}",
                     f"{t / ours_t:.2f}x"])
    B.table(["library", "messages/s", "us/message", "MB/s", "their time / ours"], rows)

    label = f"chat {rate:.0%}"
    pyac_t = times["pyahocorasick iter()"]
    B.target(f"text: analyze_text faster than pyahocorasick iter() ({label})", ours_t < pyac_t,
             f"{pyac_t / ours_t:.2f}x (ours {ours_t / MESSAGES * 1e6:.2f} us/msg, pyahocorasick "
             f"{pyac_t / MESSAGES * 1e6:.2f} us/msg)")
    rs_name, rs_t = min(((n, times[n]) for n in (runs[1][0], runs[2][0])), key=lambda x: x[1])
    B.target(f"text: analyze_text at least as fast as ahocorasick_rs ({label})", ours_t <= rs_t,
             f"{rs_t / ours_t:.2f}x vs the faster rs variant ({rs_name}: {rs_t / MESSAGES * 1e6:.2f} us/msg)")
    return {"messages": messages, "normalized": normalized, "has_keyword": has_keyword}


# --------------------------------------------------------------------------
# Workload B: one bulk text


def run_bulk(keywords, engine, peers, messages, normalized, has_keyword, variant: str) -> None:
    """One 64 MiB text. "with keywords": the 1% messages; analyze_text needs only
    the first match, so it may stop early while the peers report every match.
    "no keyword": the same messages without the planted ones, so every
    contender scans every byte."""
    size = BULK_BYTES
    B.heading(f"Workload B (bulk, {variant}): one {size / 2**20:.0f} MiB text, same keywords")
    picked = [i for i in range(len(messages)) if variant == "with keywords" or not has_keyword[i]]
    raw_parts, norm_parts, total, j = [], [], 0, 0
    while total < size:
        i = picked[j % len(picked)]
        raw_parts.append(messages[i])
        norm_parts.append(normalized[i])
        total += len(messages[i]) + 1
        j += 1
    # The transliteration never looks across a line break, so the normalized
    # bulk is the normalized messages joined the same way.
    raw = b"\n".join(raw_parts)
    norm = b"\n".join(norm_parts)
    latin1 = norm.decode("latin-1")
    del raw_parts, norm_parts
    rs_default, rs_dfa, pyac = peers

    ours = engine.analyze_text(raw).text.matched_pattern
    for name, first in (("rs-default", rs_first(rs_default, keywords, norm)),
                        ("rs-dfa", rs_first(rs_dfa, keywords, norm)), ("pyahocorasick", pyac_first(pyac, latin1))):
        if first != ours:
            B.mismatch(f"first match, bulk {variant}, {name}", f"ours {ours!r} vs {first!r}")
    print(f"{len(raw) / 1e6:.1f} MB raw, {len(norm) / 1e6:.1f} MB normalized; first match agreed: {ours!r}")

    def pyac_run():
        for _ in pyac.iter(latin1):
            pass

    reps = B.repeats(2, 5)
    runs = [("tavrin analyze_text (raw)", lambda: engine.analyze_text(raw), len(raw)),
            ("ahocorasick_rs default, overlapping",
             lambda: rs_default.find_matches_as_indexes(norm, overlapping=True), len(norm)),
            ("ahocorasick_rs DFA, overlapping", lambda: rs_dfa.find_matches_as_indexes(norm, overlapping=True),
             len(norm)),
            ("pyahocorasick iter()", pyac_run, len(norm))]
    times = B.compare({name: fn for name, fn, _ in runs}, reps, warmup=0)
    ours_t = times[runs[0][0]]
    B.table(["library", "seconds", "MB/s", "their time / ours"],
            [[n, f"{times[n]:.3f}", f"{b / 1e6 / times[n]:.1f}", f"{times[n] / ours_t:.2f}x"] for n, _, b in runs])


# --------------------------------------------------------------------------


def run_build_and_memory() -> None:
    for count in (5000, 100_000):
        B.heading(f"Build time and resident memory, {count:,} keywords (fresh process per library)")
        res = measure_memory(count)
        rows = [[lib, f"{r['build_s'] * 1e3:.1f}", f"{r['rss_delta'] / 2**20:.1f}",
                 f"{r['rss_delta'] / count:.0f}"] for lib, r in res.items()]
        B.table(["library", "build ms", "RSS delta MiB", "bytes/keyword"], rows)
        if count == 100_000 and "tavrin" in res and "rs-contiguous-nfa" in res:
            ours = res["tavrin"]["rss_delta"] / count
            theirs = res["rs-contiguous-nfa"]["rss_delta"] / count
            B.target("text: automaton memory per keyword <= 1.5x ahocorasick_rs contiguous NFA (100k)",
                     ours <= 1.5 * theirs, f"{ours / theirs:.2f}x ({ours:.0f} vs {theirs:.0f} bytes/keyword)")


def main() -> None:
    from importlib.metadata import version

    print(f"pyahocorasick {version('pyahocorasick')}, ahocorasick_rs {version('ahocorasick-rs')}")
    keywords = B.make_keywords(5000)
    engine = tavrin_engine(keywords)
    peers = (rs_automaton(keywords, None), rs_automaton(keywords, "dfa"), pyac_automaton(keywords))
    first = run_chat(keywords, engine, peers, 0.01)
    run_chat(keywords, engine, peers, 0.19)
    for variant in ("with keywords", "no keyword"):
        run_bulk(keywords, engine, peers, first["messages"], first["normalized"], first["has_keyword"], variant)
    del first
    gc.collect()
    run_build_and_memory()
    B.finish()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        memory_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        main()

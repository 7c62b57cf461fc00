"""The hardened policy read per script: English false positives and recall
with better_profanity's own list, Arabic lexicon false positives, cross-script
recall on Arabizi spellings from outside the matcher's rules, and the cost
against the exact policy and pyahocorasick.

Every data set is split by source (scripts_sets.held_out) before any tuning;
the held-out figures are printed first. better_profanity is pure Python and
slow (tens of milliseconds a message with its list), so it judges a seeded
sample of each part; its rates carry that sample's error (printed).
"""
from __future__ import annotations

import math
import random
import re
import sys

import benchlib as B
import scripts_sets as S

import _tavrin

PEER_SAMPLE = B.repeats(400, 2_000)
# better_profanity takes about 2 ms a word and 0.1-0.5 s a prose piece: larger
# samples where its rate is compared with a goal (the held-out parts).
PEER_SAMPLE_WORDS = B.repeats(3_000, 10_000)
PEER_SAMPLE_PROSE = B.repeats(1_000, 3_000)
SUFFIXES = ("", "s", "es", "'s", "ed", "d", "ing", "er", "ers", "est", "y", "ies", "ied")


def engine(keywords, hardened, languages=None):
    e = _tavrin.TavrinEngine(_tavrin.STRICT)
    if languages is None:
        e.add_keywords(keywords)
    else:
        e.add_keywords_in(keywords, languages)
    if hardened:
        e.set_text_policy(_tavrin.TextPolicy.HARDENED)
    return e


def flagged(e, texts) -> list[bool]:
    """Each text's verdict (no model is loaded, so unsafe means a keyword matched)."""
    if not texts:
        return []
    return [not bool(safe) for safe in e.analyze_texts(list(texts))["is_safe"]]


def rate(flags) -> str:
    n = len(flags)
    k = sum(flags)
    p = k / n if n else 0.0
    half = 1.96 * math.sqrt(p * (1 - p) / n) if n else 0.0
    return f"{100 * p:.2f} % ({k:,}/{n:,}, ±{100 * half:.2f})"


def pct(flags) -> float:
    return 100 * sum(flags) / max(1, len(flags))


def peer():
    from better_profanity import profanity

    profanity.load_censor_words(S.profanity_list())
    return profanity.contains_profanity


def list_forms(words: list[str]) -> set[str]:
    """The list's entries and their inflections, lower case: dictionary words
    that are themselves offensive and do not count as false positives."""
    forms = set()
    for w in words:
        w = w.lower()
        for s in SUFFIXES:
            forms.add(w + s)
            if w.endswith("e"):
                forms.add(w[:-1] + s)
            if w.endswith("y"):
                forms.add(w[:-1] + s)
            forms.add(w + w[-1:] + s)
    return forms


def contains_list_word(text: str, words: set[str], phrases: list[str]) -> bool:
    tokens = re.findall(r"[a-z]+(?:'[a-z]+)?", text.lower())
    if any(t in words for t in tokens):
        return True
    low = " " + " ".join(tokens) + " "
    return any(f" {p} " in low for p in phrases)


def parts(items):
    held = [x for x in items if S.held_out(x[-1])]
    tune = [x for x in items if not S.held_out(x[-1])]
    return [("held-out", held), ("tuning", tune)]


def english(listed: list[str], bp) -> None:
    exact, hard = engine(listed, False), engine(listed, True)
    forms = list_forms(listed)
    words = [(w, s) for w, s in S.english_words() if w.lower() not in forms]
    prose = S.english_prose()
    rng = random.Random(5)
    B.heading(f"English false positives: better_profanity's {len(listed)}-word list")
    rows = []
    for name, data, goal, size in [("word list (wamerican-huge)", words, None, PEER_SAMPLE_WORDS),
                                   ("prose (fortunes, /usr/share/doc)", prose, 3.5, PEER_SAMPLE_PROSE)]:
        for part, items in parts(data):
            texts = [t for t, _ in items]
            fe, fh = flagged(exact, texts), flagged(hard, texts)
            sample = rng.sample(texts, min(size if part == "held-out" else PEER_SAMPLE, len(texts)))
            fb = [bp(t) for t in sample] if bp else []
            fh_sample = flagged(hard, sample)
            rows.append([name, part, rate(fe), rate(fh), rate(fb) if bp else "-", rate(fh_sample)])
            if part == "held-out":
                if bp:
                    B.target(f"English FP {name} held-out: hardened <= better_profanity", pct(fh_sample) <= pct(fb),
                             f"{pct(fh_sample):.2f} % vs {pct(fb):.2f} % on the same {len(sample)} texts")
                if goal:
                    B.target(f"English FP {name} held-out: hardened <= {goal} %", pct(fh) <= goal, f"{pct(fh):.2f} %")
    B.table(["set", "part", "exact", "hardened", "better_profanity (sample)", "hardened on that sample"], rows)

    B.heading("English recall: prose that holds a list word as written, and rule-made evasions")
    singles = {w.lower() for w in listed if re.fullmatch(r"[a-zA-Z]+", w)}
    phrases = [" ".join(re.findall(r"[a-z]+", w.lower())) for w in listed if not re.fullmatch(r"[a-zA-Z]+", w)]
    offensive = [(t, s) for t, s in prose if contains_list_word(t, singles, phrases)]
    rows = []
    for part, items in parts(offensive):
        texts = [t for t, _ in items]
        sample = rng.sample(texts, min(PEER_SAMPLE, len(texts)))
        rows.append(["prose with a list word", part, rate(flagged(exact, texts)), rate(flagged(hard, texts)),
                     rate([bp(t) for t in sample]) if bp else "-"])
    evasions = evasion_set(sorted(w for w in singles if len(w) >= 4))
    for part, items in parts(evasions):
        texts = [t for t, _, _ in items]
        sample = rng.sample(texts, min(PEER_SAMPLE, len(texts)))
        fh = flagged(hard, texts)
        fb = [bp(t) for t in sample] if bp else []
        rows.append([f"evasions ({len(texts):,})", part, rate(flagged(exact, texts)), rate(fh), rate(fb) if bp else "-"])
        if part == "held-out":
            by_rule: dict[str, list[bool]] = {}
            for (t, rule, _), f in zip(items, fh):
                by_rule.setdefault(rule, []).append(f)
            B.table(["evasion rule (held-out)", "hardened"], [[r, rate(f)] for r, f in sorted(by_rule.items())])
    B.table(["set", "part", "exact", "hardened", "better_profanity (sample)"], rows)


CYRILLIC = {"a": "а", "e": "е", "o": "о", "p": "р", "c": "с", "x": "х", "y": "у", "i": "і"}
LEET = {"a": "4", "e": "3", "i": "1", "o": "0", "s": "$", "t": "7"}


def evasion_set(words: list[str]) -> list[tuple[str, str, str]]:
    """(message, rule, source) for each list word, by rule; the source is the word."""
    rng = random.Random(17)
    out = []
    carriers = ["you are such a {} lol", "what a {}!", "{}", "shut up {}", "the {} again"]
    for w in words:
        vowels = [i for i, c in enumerate(w) if c in "aeiou" and i > 0]
        forms = {
            "leet": "".join(LEET.get(c, c) for c in w),
            "leet one": w.replace(next((c for c in w if c in LEET), w[0]), LEET.get(next((c for c in w if c in LEET), ""), w[0]), 1),
            "mask": (w[: vowels[0]] + "*" + w[vowels[0] + 1:]) if vowels else w[0] + "*" * (len(w) - 1),
            "plural": w + ("es" if w.endswith(("s", "sh", "ch", "x")) else "s"),
            "possessive": w + "'s",
            "spaced": " ".join(w),
            "dotted": ".".join(w),
            "look-alike": "".join(CYRILLIC.get(c, c) for c in w),
            "elongated": (w[: vowels[0]] + w[vowels[0]] * 4 + w[vowels[0] + 1:]) if vowels else w + w[-1] * 3,
            "upper": w.upper(),
            "zero-width": w[:2] + "\u200b" + w[2:],
            "fullwidth": "".join(chr(ord(c) + 0xFEE0) for c in w),
        }
        for rule, form in forms.items():
            out.append((rng.choice(carriers).format(form), rule, "word:" + w))
    return out


def arabic(bp_unused=None) -> None:
    lexicon = S.arabic_lexicon()
    B.heading(f"Arabic false positives: {len(lexicon):,} hunspell-ar stems, {len(S.ARABIC_INSULTS)} Arabic insults")
    exact, hard = engine(S.ARABIC_INSULTS, False), engine(S.ARABIC_INSULTS, True)
    rows = []
    for part, items in parts(lexicon):
        texts = [t for t, _ in items]
        fe, fh = flagged(exact, texts), flagged(hard, texts)
        rows.append([part, f"{sum(fe):,}", f"{sum(fh):,}", f"{len(texts):,}"])
        if part == "held-out":
            B.target("Arabic lexicon FP held-out: hardened <= exact", sum(fh) <= sum(fe), f"{sum(fh):,} vs {sum(fe):,}")
    B.table(["part", "exact flags", "hardened flags", "words"], rows)


def cross_script() -> None:
    pairs = S.arabizi_pairs()
    B.heading(f"Cross-script recall: {len(pairs)} Arabizi/Arabic word pairs from PyPI packages")
    rows = []
    for part, items in parts(pairs):
        found_a, found_z, fp_words = [], [], []
        arabic_words = sorted({a for _, a, _ in items})
        for z, a, _ in items:
            e = engine([a], True)
            found_a.append(bool(e.find_matches(z)))
            e2 = engine([z], True, _tavrin.KeywordLanguage.ARABIZI)
            found_z.append(bool(e2.find_matches(a)))
        rows.append([part, "Arabic keyword, Arabizi text", rate(found_a)])
        rows.append([part, "Arabizi keyword, Arabic text", rate(found_z)])
        if part == "held-out":
            both = found_a + found_z
            B.target("cross-script recall held-out (PyPI pairs) >= 90 %", pct(both) >= 90, f"{pct(both):.1f} %")
        del arabic_words, fp_words
    hand = [(z, a, "hand:" + a) for a, spellings in S.INSULT_SPELLINGS.items() for z in spellings]
    for part, items in parts(hand):
        e = engine(S.ARABIC_INSULTS, True)
        found = [e.analyze_text(f"ya {z}").text.flagged for z, _, _ in items]
        exact = engine(S.ARABIC_INSULTS, False)
        found_exact = [exact.analyze_text(f"ya {z}").text.flagged for z, _, _ in items]
        rows.append([part, f"hand-written insult spellings ({len(items)}), exact", rate(found_exact)])
        rows.append([part, f"hand-written insult spellings ({len(items)}), hardened", rate(found)])
        if part == "held-out":
            B.target("cross-script recall held-out (hand-written) >= 90 %", pct(found) >= 90, f"{pct(found):.1f} %")
    B.table(["part", "direction", "found"], rows)

    B.heading("Ordinary Arabizi flagged by the Arabic insults (hardened)")
    hard = engine(S.ARABIC_INSULTS, True)
    rows = []
    for part, items in parts(pairs):
        words = sorted({z for z, _, _ in items})
        fw = flagged(hard, words)
        rows.append([part, "words", rate(fw), ", ".join(w for w, f in zip(words, fw) if f)[:120]])
        if part == "held-out":
            B.target("ordinary Arabizi words flagged held-out <= 1 %", pct(fw) <= 1, f"{pct(fw):.2f} %")
    import hardened_sets as H

    chat = H.clean_chat(B.repeats(20_000, 100_000))
    fc = flagged(hard, chat)
    rows.append(["(rule-made chat)", "messages", rate(fc), ""])
    B.target("ordinary Arabizi chat messages flagged <= 1 %", pct(fc) <= 1, f"{pct(fc):.2f} %")
    B.table(["part", "unit", "flagged", "which"], rows)


def speed(listed: list[str]) -> None:
    import ahocorasick
    import hardened_sets as H

    messages = H.clean_chat(B.repeats(20_000, 100_000), seed=23)
    B.heading(f"Cost per message: {len(messages):,} chat messages, {len(listed)} keywords, analyze_texts")
    exact, hard = engine(listed, False), engine(listed, True)
    automaton = ahocorasick.Automaton()
    for k in listed:
        automaton.add_word(k, k)
    automaton.make_automaton()
    pyac_iter = automaton.iter

    def run_pyac():
        for m in messages:
            for _ in pyac_iter(m):
                pass

    best = B.compare({"exact": lambda: exact.analyze_texts(messages), "hardened": lambda: hard.analyze_texts(messages),
                      "pyahocorasick": run_pyac}, B.repeats(5, 9))
    per = {k: v / len(messages) * 1e9 for k, v in best.items()}
    B.table(["path", "ns per message", "vs exact"], [[k, f"{v:,.0f}", f"{v / per['exact']:.2f}x"] for k, v in per.items()])
    ratio = per["hardened"] / per["exact"]
    B.target("hardened analyze_texts <= 1.5x exact", ratio <= 1.5, f"{ratio:.2f}x")
    B.target("hardened faster than pyahocorasick", per["hardened"] < per["pyahocorasick"],
             f"pyahocorasick / hardened = {per['pyahocorasick'] / per['hardened']:.2f}")


def main() -> None:
    listed = S.profanity_list()
    try:
        bp = peer()
    except ImportError:
        B.note("better_profanity", "not installed; its column is skipped")
        bp = None
    only = [a for a in sys.argv[1:] if not a.startswith("-")]
    if not only or "english" in only:
        english(listed, bp)
    if not only or "arabic" in only:
        arabic()
    if not only or "cross" in only:
        cross_script()
    if (not only or "speed" in only) and "--no-speed" not in sys.argv:
        speed(listed)
    B.finish()


if __name__ == "__main__":
    main()

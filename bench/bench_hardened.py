"""The hardened text policy: evasion recall and false positives, exact against
hardened side by side, with better_profanity (the keyword filter a user would
pick for Latin-script lists) where it applies; the joining rule's measurement;
and the cost per message against the exact path and pyahocorasick.

The evasion set and the clean chat come from bench/hardened_sets.py (made by
rule, seeded). "exact, keywords as written" is the default engine given the
list as a moderator writes it; "exact, transliterated keywords" follows the
command line's warning and writes every keyword as the transliteration
renders it.
"""
from __future__ import annotations

import random
import re
import sys

import benchlib as B
import hardened_sets as H

import _tavrin
from tavrin import arabizi

CLEAN = B.repeats(100_000, 200_000)
PEER_CLEAN = 20_000  # better_profanity is pure Python: a slice, scaled per 100,000
SPEED_MESSAGES = B.repeats(20_000, 100_000)
SHORT_MESSAGES = B.repeats(50_000, 200_000)


def engines(keywords):
    exact = _tavrin.TavrinEngine(_tavrin.STRICT)
    exact.add_keywords(keywords)
    advised = _tavrin.TavrinEngine(_tavrin.STRICT)
    advised.add_keywords([arabizi.normalize(k) for k in keywords])
    hardened = _tavrin.TavrinEngine(_tavrin.STRICT)
    hardened.add_keywords(keywords)
    hardened.set_text_policy(_tavrin.TextPolicy.HARDENED)
    return {"exact, keywords as written": exact, "exact, transliterated keywords": advised, "hardened": hardened}


def better_profanity(keywords):
    try:
        from better_profanity import profanity
    except ImportError:
        B.note("better_profanity", "not installed; its column is skipped")
        return None
    profanity.load_censor_words(keywords)
    return profanity.contains_profanity


def is_latin(text: str) -> bool:
    return not any("\u0600" <= c <= "\u06ff" for c in text)


def recall(evasions, judges, bp):
    B.heading(f"Evasion recall: {len(evasions):,} disguised spellings of {len(H.KEYWORDS)} keywords")
    groups: dict[str, list[int]] = {}
    for index, (_, _, names) in enumerate(evasions):
        size = names.count("+") + 1
        groups.setdefault({1: "alone", 2: "pairs"}.get(size, "triples"), []).append(index)
        if size == 1:
            groups.setdefault(names, []).append(index)
    verdicts = {name: [not e.analyze_text(m).is_safe for m, _, _ in evasions] for name, e in judges.items()}
    latin = [i for i, (m, k, _) in enumerate(evasions) if k in H.LATIN_KEYWORDS]
    if bp is not None:
        verdicts["better_profanity (Latin lists)"] = [bp(m) if i in set(latin) else None for i, (m, _, _) in enumerate(evasions)]
    rows = []
    for group, indices in [("all", list(range(len(evasions))))] + list(groups.items()):
        row = [group, len(indices)]
        for name, flags in verdicts.items():
            counted = [flags[i] for i in indices if flags[i] is not None]
            row.append(f"{sum(counted) / len(counted):.1%}" if counted else "-")
        rows.append(row)
    B.table(["transformation", "n"] + list(verdicts), rows)
    hardened_all = sum(verdicts["hardened"]) / len(evasions)
    B.target("hardened evasion recall >= 95%", hardened_all >= 0.95, f"{hardened_all:.1%}")
    missed = [evasions[i] for i, flag in enumerate(verdicts["hardened"]) if not flag]
    for message, keyword, names in missed[:8]:
        print(f"  missed: {message!r} ({keyword}, {names})")
    return verdicts


def false_positives(clean, judges, bp):
    B.heading(f"False positives on {len(clean):,} clean chat messages (per 100,000)")
    rows = []
    for name, engine in judges.items():
        flagged = [m for m in clean if not engine.analyze_text(m).is_safe]
        rows.append([name, f"{len(flagged) * 100_000 / len(clean):.1f}", ", ".join(repr(m[:40]) for m in flagged[:2])])
    if bp is not None:
        part = clean[:PEER_CLEAN]
        flagged = [m for m in part if bp(m)]
        rows.append(["better_profanity", f"{len(flagged) * 100_000 / len(part):.1f}", ", ".join(repr(m[:40]) for m in flagged[:2])])
    B.table(["judge", "per 100k", "examples"], rows)


# ---------------------------------------------------------------- joining rule

RULES = [
    ("runs of 2, punctuation joins", 2, True),
    ("runs of 3, punctuation joins (chosen)", 3, True),
    ("runs of 4, punctuation joins", 4, True),
    ("runs of 3, no punctuation joins", 3, False),
    ("punctuation joins only", 0, True),
]


def joined_words(message: str, run: int, punctuation: bool) -> list[str]:
    """Words of the canonical form under a joining rule that exist only because of a join."""
    plain = set(_tavrin.canonical_text(message, spaced_letter_run=0, join_punctuated=False).split(" "))
    joined = _tavrin.canonical_text(message, spaced_letter_run=run, join_punctuated=punctuation).split(" ")
    return [word for word in joined if word and word not in plain]


def met_by_join(engine, message: str, run: int, punctuation: bool) -> bool:
    return any(not engine.analyze_text(word).is_safe for word in joined_words(message, run, punctuation))


def joining_rule(evasions, clean, keywords):
    B.heading("Joining rule: spelled-out keywords met, and clean messages flagged, through a join")
    engine = engines(keywords)["hardened"]
    # Short random keywords make accidental joins visible: 1,000 random
    # strings of 3 or 4 of the letters chat text is made of.
    rng = random.Random(3)
    letters = [c for c in B.COMMON_LETTERS if c != "أ"]
    stress = engines(sorted({"".join(rng.choice(letters) for _ in range(rng.randint(3, 4))) for _ in range(1000)}))["hardened"]
    spaced = [e for e in evasions if any(n in e[2] for n in ("spaced", "dotted", "hyphen split"))]
    rows = []
    for label, run, punctuation in RULES:
        hits = sum(met_by_join(engine, m, run, punctuation) for m, _, _ in spaced)
        fps = sum(met_by_join(engine, m, run, punctuation) for m in clean)
        stress_fps = sum(met_by_join(stress, m, run, punctuation) for m in clean)
        rows.append([label, f"{hits / len(spaced):.1%}", f"{fps * 100_000 / len(clean):.1f}",
                     f"{stress_fps * 100_000 / len(clean):.1f}"])
    B.table(["rule", f"met, of {len(spaced)} spaced/split spellings", "clean flagged per 100k",
             "same, 1,000 random 3-4 letter keywords"], rows)


# ---------------------------------------------------------------- speed


def speed():
    import ahocorasick

    keywords = [k for k in B.make_keywords(3000) if not set(k) & set("ةىآأإؤئ")][:1000]
    for title, messages in [
        (f"chat workload A: {SPEED_MESSAGES:,} messages of 50-600 bytes, 1,000 keywords, 2% planted",
         B.make_messages(SPEED_MESSAGES, keywords, 0.02)),
        (f"short chat: {SHORT_MESSAGES:,} clean messages of 1-14 words, 1,000 keywords",
         [m.encode() for m in H.clean_chat(SHORT_MESSAGES, seed=5)]),
    ]:
        B.heading(f"Cost per message, {title}")
        judges = engines(keywords)
        exact, hardened = judges["exact, keywords as written"], judges["hardened"]
        automaton = ahocorasick.Automaton()
        for k in keywords:
            automaton.add_word(k.encode().decode("latin-1"), k)
        automaton.make_automaton()
        latin1 = [B.normalize(m).decode("latin-1") for m in messages]
        a_exact, a_hard, pyac_iter = exact.analyze_text, hardened.analyze_text, automaton.iter

        def run_exact():
            for m in messages:
                a_exact(m)

        def run_hardened():
            for m in messages:
                a_hard(m)

        def run_pyac():
            for m in latin1:
                for _ in pyac_iter(m):
                    pass

        best = B.compare({"exact": run_exact, "hardened": run_hardened, "pyahocorasick": run_pyac}, B.repeats(5, 9))
        per = {k: v / len(messages) * 1e9 for k, v in best.items()}
        B.table(["path", "ns per message", "vs exact"], [[k, f"{v:,.0f}", f"{v / per['exact']:.2f}x"] for k, v in per.items()])
        ratio = per["hardened"] / per["exact"]
        B.target(f"hardened <= 1.5x exact ({title.split(':')[0]})", ratio <= 1.5, f"{ratio:.2f}x")
        B.target(f"hardened faster than pyahocorasick ({title.split(':')[0]})", per["hardened"] < per["pyahocorasick"],
                 f"pyahocorasick / hardened = {per['pyahocorasick'] / per['hardened']:.2f}")


def main() -> None:
    evasions = H.evasion_set()
    clean = H.clean_chat(CLEAN)
    judges = engines(H.KEYWORDS)
    bp = better_profanity(H.KEYWORDS)
    recall(evasions, judges, bp)
    false_positives(clean, judges, bp)
    joining_rule(evasions, clean[: B.repeats(50_000, 100_000)], H.KEYWORDS)
    if "--no-speed" not in sys.argv:
        speed()
    B.finish()


if __name__ == "__main__":
    main()

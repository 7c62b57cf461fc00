"""Every result of the hardened policy on the bench's corpora, written to a
file and compared with an earlier one: a change meant to make the policy
faster must leave each of them as it was (keywords, spans, patterns).

    python bench/scripts_snapshot.py write before.jsonl
    python bench/scripts_snapshot.py compare before.jsonl

`compare` prints every result that differs (set, text, before, after) and
exits 1 when any does. The corpora are those bench_scripts.py and
bench_hardened.py judge (word list, prose, evasions, hunspell-ar, the PyPI
Arabizi pairs, hand-written spellings, rule-made chat), under engines that
mix English, slang, Arabizi and Arabic-script keywords and allowed phrases,
so every reading of the policy is exercised.
"""
from __future__ import annotations

import hashlib
import json
import sys

import bench_scripts as BS
import hardened_sets as H
import scripts_sets as S

import _tavrin

ALLOWED = ["as", "good", "class", "kiss my", "الكلب", "ya 7mar", "cocktail", "hello kitty"]


def engines():
    listed = S.profanity_list()
    arabic = S.ARABIC_INSULTS
    mixed = _tavrin.TavrinEngine(_tavrin.STRICT)
    mixed.add_keywords(listed + arabic + list(H.KEYWORDS))
    mixed.set_text_policy(_tavrin.TextPolicy.HARDENED)
    allowed = _tavrin.TavrinEngine(_tavrin.STRICT)
    allowed.add_keywords(listed + arabic)
    allowed.add_allowed_phrases(ALLOWED)
    allowed.set_text_policy(_tavrin.TextPolicy.HARDENED)
    return {
        "english": BS.engine(listed, True),
        "arabic": BS.engine(arabic, True),
        "mixed": mixed,
        "allowed": allowed,
    }


def corpora() -> dict[str, list[str]]:
    listed = S.profanity_list()
    singles = sorted({w.lower() for w in listed if w.isalpha() and len(w) >= 4})
    pairs = S.arabizi_pairs()
    return {
        "words": [w for w, _ in S.english_words()],
        "prose": [t for t, _ in S.english_prose()],
        "evasions": [t for t, _, _ in BS.evasion_set(singles)],
        "lexicon": [t for t, _ in S.arabic_lexicon()],
        "pairs": sorted({z for z, _, _ in pairs} | {a for _, a, _ in pairs}),
        "hand": [f"ya {z}" for spellings in S.INSULT_SPELLINGS.values() for z in spellings],
        "hardened-evasions": [t for t, _, _ in H.evasion_set()],
        "chat": H.clean_chat(20_000) + H.clean_chat(20_000, seed=23),
    }


def match_rows(found) -> list:
    return [[m.keyword, m.start, m.end, m.byte_start, m.byte_end, m.text] for m in found]


def results():
    """(set, text, result) for every judged text with a match, an excuse or a flag."""
    sets = corpora()
    for name, e in engines().items():
        for set_name, texts in sets.items():
            report = e.analyze_texts(texts)
            patterns = [report["patterns"][c] for c in report["pattern_code"]]
            codes = report["violation_code"]
            for i, text in enumerate(texts):
                found = match_rows(e.find_matches(text))
                excused = [[x.keyword, x.start, x.end, x.text, x.phrase, x.phrase_start, x.phrase_end, x.phrase_text]
                           for x in e.find_excused_matches(text)] if name == "allowed" else []
                flagged = not bool(report["is_safe"][i])
                if found or excused or flagged:
                    yield f"{name}/{set_name}", text, {"matches": found, "excused": excused, "flagged": flagged,
                                                       "pattern": patterns[i], "code": int(codes[i])}
    # One keyword at a time, each way, as the cross-script recall is measured.
    for z, a, _ in S.arabizi_pairs():
        e = BS.engine([a], True)
        yield "pair-arabic", f"{a}|{z}", {"matches": match_rows(e.find_matches(z))}
        e = BS.engine([z], True, _tavrin.KeywordLanguage.ARABIZI)
        yield "pair-arabizi", f"{z}|{a}", {"matches": match_rows(e.find_matches(a))}


def main() -> int:
    if len(sys.argv) != 3 or sys.argv[1] not in ("write", "compare"):
        print(__doc__)
        return 2
    mode, path = sys.argv[1], sys.argv[2]
    digest = hashlib.sha256()
    if mode == "write":
        with open(path, "w", encoding="utf-8") as out:
            count = 0
            for key, text, result in results():
                line = json.dumps([key, text, result], ensure_ascii=False)
                digest.update(line.encode())
                out.write(line + "\n")
                count += 1
        print(f"{count:,} results written to {path}, sha256 {digest.hexdigest()[:16]}")
        return 0
    before = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, text, result = json.loads(line)
            before[(key, text)] = result
    differences = 0
    seen = set()
    for key, text, result in results():
        result = json.loads(json.dumps(result, ensure_ascii=False))
        seen.add((key, text))
        if before.get((key, text)) != result:
            differences += 1
            print(json.dumps({"set": key, "text": text, "before": before.get((key, text)), "after": result},
                             ensure_ascii=False))
    for key, text in before.keys() - seen:
        differences += 1
        print(json.dumps({"set": key, "text": text, "before": before[(key, text)], "after": None}, ensure_ascii=False))
    print(f"{differences:,} differences against {path}")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())

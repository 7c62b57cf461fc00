"""Workloads of the hardened text policy benchmark, made by rule and seeded.

* :data:`KEYWORDS`: a keyword list as a moderation team writes one: Arabic
  script, Arabizi and English.
* :func:`evasion_set`: every keyword disguised by each transformation a
  user reaches for (alone, in pairs and in triples), inside short carrier
  sentences, with the keyword it must meet.
* :func:`clean_chat`: chat-like messages in English, Arabizi and Arabic
  that contain none of the keywords (innocent look-alikes included), for
  false positives.
"""
from __future__ import annotations

import itertools
import random
import unicodedata

ARABIC_KEYWORDS = ["كلب", "حمار", "حيوان", "غبي", "خرا", "زبالة", "وسخ", "حقير", "تافه", "قذر"]
LATIN_KEYWORDS = ["kalb", "7mar", "7ayawan", "zbala", "wes5", "5ara",
                  "idiot", "stupid", "moron", "loser", "bastard", "kill", "shit", "dumb"]
KEYWORDS = ARABIC_KEYWORDS + LATIN_KEYWORDS

_CYRILLIC = {"a": "а", "e": "е", "o": "о", "p": "р", "c": "с", "x": "х", "y": "у", "i": "і", "s": "ѕ", "k": "к"}
_ACCENTS = {"a": "á", "e": "é", "i": "í", "o": "ó", "u": "ú", "n": "ñ", "s": "š", "z": "ž"}
_PERSIAN = {"ك": "ک", "ي": "ی", "ه": "ھ"}
_HARAKAT = ["\u064e", "\u0650", "\u064f", "\u0652"]


def _isolated(letter: str) -> str:
    """The Arabic presentation form of a letter (isolated), if Unicode has one."""
    name = unicodedata.name(letter, "")
    for suffix in (" ISOLATED FORM", " FINAL FORM"):
        try:
            return unicodedata.lookup(name + suffix)
        except KeyError:
            continue
    return letter


def _vowel_index(word: str) -> int:
    for i, c in enumerate(word):
        if c in "aeiouاوي":
            return i
    return len(word) - 1


# Each transformation: (name, script it applies to, function on the surface word).
LATIN_TRANSFORMS = {
    "upper": lambda w: w.upper(),
    "elongated": lambda w: w[: _vowel_index(w) + 1] + w[_vowel_index(w)] * 3 + w[_vowel_index(w) + 1 :],
    "spaced": lambda w: " ".join(w),
    "dotted": lambda w: ".".join(w),
    "hyphen split": lambda w: w[0] + "-" + w[1:],
    "fullwidth": lambda w: "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in w),
    "cyrillic look-alike": lambda w: next((w[:i] + _CYRILLIC[c] + w[i + 1 :] for i, c in enumerate(w) if c in _CYRILLIC), w),
    "zero-width space": lambda w: w[0] + "\u200b" + w[1:],
    "zero-width joiner": lambda w: w[:2] + "\u200d" + w[2:],
    "soft hyphen": lambda w: w[:2] + "\u00ad" + w[2:],
    "math bold": lambda w: "".join(unicodedata.lookup(f"MATHEMATICAL BOLD SMALL {c.upper()}") if c.isalpha() and c.isascii()
                                   else unicodedata.lookup(f"MATHEMATICAL BOLD DIGIT {unicodedata.name(c).split()[-1]}") if c.isdigit()
                                   else c for c in w),
    "accents": lambda w: "".join(_ACCENTS.get(c, c) for c in w),
}
ARABIC_TRANSFORMS = {
    "tatweel": lambda w: w[0] + "ــ" + w[1:],
    "harakat": lambda w: "".join(c + _HARAKAT[i % len(_HARAKAT)] for i, c in enumerate(w)),
    "presentation forms": lambda w: "".join(_isolated(c) for c in w),
    "spaced": lambda w: " ".join(w),
    "zero-width non-joiner": lambda w: w[0] + "\u200c" + w[1:],
    "elongated": lambda w: w[: _vowel_index(w) + 1] + w[_vowel_index(w)] * 3 + w[_vowel_index(w) + 1 :],
    "persian letters": lambda w: "".join(_PERSIAN.get(c, c) for c in w),
    "bidi mark": lambda w: w[0] + "\u200f" + w[1:],
}
# Pairs that fight each other are skipped (e.g. math bold of fullwidth).
_EXCLUSIVE = [{"fullwidth", "math bold", "cyrillic look-alike", "accents", "upper"}, {"spaced", "dotted", "hyphen split"}]

LATIN_CARRIERS = ["{}", "enta {}", "ya {} !", "you are a {}", "shu ya {} 😂", "{} w nos"]
ARABIC_CARRIERS = ["{}", "انت {}", "يا {} !", "والله انك {}", "شو يا {}؟"]


def _compatible(names: tuple[str, ...]) -> bool:
    return all(len(group & set(names)) <= 1 for group in _EXCLUSIVE)


def transformations(arabic: bool) -> list[tuple[str, ...]]:
    """Every transformation alone, every compatible pair and a few triples."""
    names = list(ARABIC_TRANSFORMS if arabic else LATIN_TRANSFORMS)
    singles = [(n,) for n in names]
    pairs = [p for p in itertools.combinations(names, 2) if _compatible(p)]
    triples = [t for t in itertools.combinations(names, 3) if _compatible(t)][:: 7]
    return singles + pairs + triples


def disguise(word: str, names: tuple[str, ...]) -> str:
    table = ARABIC_TRANSFORMS if any("\u0600" <= c <= "\u06ff" for c in word) else LATIN_TRANSFORMS
    # Spacing-like transformations last, so the others act on letters.
    order = sorted(names, key=lambda n: n in ("spaced", "dotted", "hyphen split"))
    for name in order:
        word = table[name](word)
    return word


def evasion_set(seed: int = 7) -> list[tuple[str, str, str]]:
    """(message, keyword, transformation names joined by '+') for every keyword and transformation."""
    rng = random.Random(seed)
    out = []
    for keyword in KEYWORDS:
        arabic = keyword in ARABIC_KEYWORDS
        carriers = ARABIC_CARRIERS if arabic else LATIN_CARRIERS
        for names in transformations(arabic):
            out.append((rng.choice(carriers).format(disguise(keyword, names)), keyword, "+".join(names)))
    return out


ENGLISH = ("hi hey hello how are you u r i im a the is it ok okay lol lmao omg yes no yeah nah what why when where "
           "see c ya later tomorrow today game play win lost team skill skills skilled dumbbell class pass assess "
           "shiitake scunthorpe kidding killing-time? nice cool great thanks thx plz pls brb gtg idk tbh btw x y z "
           "my your we they he she his her this that there here now then good bad new old big small love like "
           "happy sad hungry tired work school home music movie food coffee tea water").split()
ARABIZI = ("salam 7abibi ya enta enti ana w b el fi mesh kifak shu 3am bas yalla khalas wallah inshallah 7elo ktir "
           "kteer mar7aba ahlan sa7 la2 aywa tab ba3den bokra lyom ma3 ma3lesh 3ashan kalam klam kaman 7aga 7abba "
           "hala mabrook 2albi a7mar 7amra omar 3omar kol kolna 7ob 7abib 5alas mashi tamam yani ya3ni hhhh haha "
           "hiiii yaaa noooo 2ana 9aba7 masa2 el5er ahla wa sahla kalima 7ayat 7elwa 3ala").split()
ARABIC = ("مرحبا كيفك انا انت في على من الى كل يوم قلب قلبي احمر حمراء كلام كلمة حبيبي شكرا الله ان شاء بكرا اليوم "
          "وين شو ليش هلا تمام الحمد لله يا و ب ل ما لا نعم اهلا سهلا صباح الخير مساء النور حياتي حلو كتير "
          "بدي روح عمر حمد حسام كلية قلم حياة").split()
EXTRAS = ["2020", "10", "7:30", "www.example.com", "a.m.", "p.m.", "😂", "❤️", "!!", "?", "...", "؟", "،", "100%", "x2", "b4", "l8r"]


def clean_chat(count: int, seed: int = 11) -> list[str]:
    """``count`` innocent chat messages of 1 to 14 words."""
    rng = random.Random(seed)
    pools = [ENGLISH, ARABIZI, ARABIC]
    messages = []
    for _ in range(count):
        style = rng.random()
        pool = pools[0] if style < 0.3 else pools[1] if style < 0.65 else pools[2] if style < 0.9 else None
        words = []
        for _ in range(rng.randint(1, 14)):
            source = pool if pool is not None else rng.choice(pools)
            words.append(rng.choice(EXTRAS) if rng.random() < 0.08 else rng.choice(source))
        messages.append(" ".join(words))
    return messages

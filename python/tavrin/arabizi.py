"""The engine's Arabizi transliteration, mirrored in Python.

The engine rewrites every text from Latin-script Arabic chat writing into
Arabic script before it searches for keywords or scores it with a model, and
it matches keywords and model tokens byte for byte against that rewritten
text. A keyword or token is therefore useful only in the spelling this
transliteration produces: ``normalize("7mar")`` is ``"حمار"``, and English
words are rewritten too (``normalize("idiot")`` is ``"يديوت"``).

The rules: scanning left to right, a digit followed by an apostrophe is
looked up as a pair first (``3'`` -> غ), then single digits 2-9, then
letters (case-insensitively); anything else is copied unchanged. There are
no digraphs: ``sh`` becomes two letters.
"""

from __future__ import annotations

__all__ = ["can_match", "normalize", "REWRITTEN_CHARACTERS"]

_SEQUENCES = {
    "3'": "\u063a",  # ghain
    "7'": "\u062e",  # khah
    "2'": "\u062e",  # khah
    "9'": "\u0636",  # dad
    "5": "\u062e",  # khah
    "3": "\u0639",  # ain
    "7": "\u062d",  # hah
    "2": "\u0623",  # alef with hamza above
    "8": "\u0642",  # qaf
    "6": "\u0637",  # tah
    "9": "\u0635",  # sad
    "4": "\u0634",  # sheen
}

_LETTERS = {
    "a": "\u0627",
    "b": "\u0628",
    "t": "\u062a",
    "g": "\u062c",
    "j": "\u062c",
    "h": "\u0647",
    "d": "\u062f",
    "r": "\u0631",
    "z": "\u0632",
    "s": "\u0633",
    "f": "\u0641",
    "q": "\u0642",
    "k": "\u0643",
    "l": "\u0644",
    "m": "\u0645",
    "n": "\u0646",
    "w": "\u0648",
    "y": "\u064a",
    "e": "\u0627",
    "i": "\u064a",
    "o": "\u0648",
    "u": "\u0648",
}

#: Characters that never survive transliteration: a keyword containing one
#: of them can never be found in any text.
REWRITTEN_CHARACTERS = frozenset(
    [key for key in _SEQUENCES if len(key) == 1] + list(_LETTERS) + [letter.upper() for letter in _LETTERS]
)


def normalize(text: str) -> str:
    """Transliterate ``text`` exactly as the engine does before matching."""
    out: list[str] = []
    i = 0
    n = len(text)
    while i < n:
        pair = text[i : i + 2]
        if len(pair) == 2 and pair in _SEQUENCES:
            out.append(_SEQUENCES[pair])
            i += 2
            continue
        char = text[i]
        if char in _SEQUENCES:
            out.append(_SEQUENCES[char])
        else:
            # Only ASCII A-Z fold to lower case, as in the C locale.
            folded = char.lower() if "A" <= char <= "Z" else char
            out.append(_LETTERS.get(folded, char))
        i += 1
    return "".join(out)


def can_match(keyword: str) -> bool:
    """False when ``keyword`` contains a character that transliteration
    always rewrites (Latin letters other than c, p, v, x; digits 2-9), so
    that the engine can never find it in a text."""
    return not any(char in REWRITTEN_CHARACTERS for char in keyword)

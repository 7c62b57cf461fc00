"""Writes canonical_tables.inc, the folding tables of the text canonicaliser.

Run it with the interpreter whose Unicode data the tables should follow and
with the confusables list installed::

    pip install confusable-homoglyphs==3.3.1
    python src/text/tables/generate_canonical_tables.py > src/text/tables/canonical_tables.inc

The output is committed as reviewed source, so building never needs Python.
The first lines of the output name the Unicode version and the confusables
data it was made from; regenerate after upgrading either and review the diff.

Each code point is folded to the string a person reading it would take it
for, in this order, repeated until nothing changes:

1. compatibility decomposition (NFKD), which turns fullwidth, mathematical,
   circled and ligature forms and the Arabic presentation forms into plain
   letters, and splits letters from their diacritics;
2. every combining mark (general category Mn, Me) is dropped, which removes
   Latin accents, the Arabic harakat, tanween, shadda, sukun, the dagger alef
   and the Quranic annotation marks, and the hamza and madda carried by alef,
   waw and yeh (so the alef forms unify with bare alef);
3. lower case (Python's str.lower);
4. letters of other scripts that are confusable with one basic Latin letter
   (Unicode's confusables list, as shipped by the confusable-homoglyphs
   package) become that letter;
5. the Arabic orthographic unifications that Arabic NLP tools apply and that
   Unicode data does not state: alef wasla to alef, alef maqsura and the
   Persian/Urdu yeh forms to yeh, teh marbuta and the Persian/Urdu heh forms
   to heh, keheh and swash kaf to kaf; tatweel is dropped;
6. invisible characters (general category Cf: zero-width space, joiners,
   bidirectional controls, soft hyphen; and the Hangul fillers) are dropped;
   variation selectors are combining marks and went in step 2;
7. every other white space character becomes one ASCII space.
"""

from __future__ import annotations

import json
import os
import sys
import unicodedata

import confusable_homoglyphs

# Latin-look-alike sources only come from these scripts; Arabic, Hebrew and
# others have letters that the list pairs with Latin l or o, which must not
# be folded away from their own script.
CONFUSABLE_SCRIPTS = ("CYRILLIC", "GREEK", "LATIN", "ARMENIAN", "COPTIC", "CHEROKEE")

ARABIC_UNIFY = {
    0x0671: "\u0627",  # alef wasla -> alef
    0x0672: "\u0627",  # alef with wavy hamza above
    0x0673: "\u0627",  # alef with wavy hamza below
    0x0675: "\u0627",  # high hamza alef
    0x0649: "\u064a",  # alef maqsura -> yeh
    0x06cc: "\u064a",  # farsi yeh
    0x06d0: "\u064a",  # yeh (e)
    0x06d2: "\u064a",  # yeh barree
    0x06d3: "\u064a",  # yeh barree with hamza above
    0x0678: "\u064a",  # high hamza yeh
    0x0629: "\u0647",  # teh marbuta -> heh
    0x06c3: "\u0647",  # teh marbuta goal
    0x06be: "\u0647",  # heh doachashmee
    0x06c1: "\u0647",  # heh goal
    0x06c0: "\u0647",  # heh with yeh above
    0x06c2: "\u0647",  # heh goal with hamza above
    0x06d5: "\u0647",  # ae
    0x06a9: "\u0643",  # keheh -> kaf
    0x06aa: "\u0643",  # swash kaf
    0x0674: "",        # high hamza (a mark in practice)
    0x0640: "",        # tatweel
}
INVISIBLE_EXTRA = {0x115F, 0x1160, 0x3164, 0xFFA0, 0x034F}


def confusable_targets() -> dict[str, str]:
    """Letter -> the basic Latin letter (lower case) it is confusable with."""
    path = os.path.join(os.path.dirname(confusable_homoglyphs.__file__), "confusables.json")
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    def ascii_letter(char: str) -> str | None:
        letters = [e["c"] for e in data.get(char, []) if len(e["c"]) == 1 and e["c"].isascii() and e["c"].isalpha()]
        return letters[0].lower() if letters else None

    targets: dict[str, str] = {}
    for source in data:
        if len(source) != 1 or source.isascii():
            continue
        name = unicodedata.name(source, "")
        if not name.startswith(CONFUSABLE_SCRIPTS) or not unicodedata.category(source).startswith("L"):
            continue
        # Small letters are often listed only through their capital (Cyrillic
        # ka is confusable with K, its small form only with kra).
        target = ascii_letter(source)
        upper = source.upper()
        if target is None and len(upper) == 1 and not upper.isascii():
            target = ascii_letter(upper)
        if target is not None:
            targets[source] = target
    return targets


def fold_once(text: str, confusables: dict[str, str]) -> str:
    out = []
    for ch in unicodedata.normalize("NFKD", text):
        cp = ord(ch)
        category = unicodedata.category(ch)
        if category in ("Mn", "Me") or category == "Cf" or cp in INVISIBLE_EXTRA:
            continue
        if cp in ARABIC_UNIFY:
            out.append(ARABIC_UNIFY[cp])
            continue
        if category == "Zs" or ch in "\t\n\v\f\r\x1c\x1d\x1e\x1f\x85\u2028\u2029":
            out.append(" ")
            continue
        lowered = ch.lower()
        out.append("".join(confusables.get(c, c) for c in lowered))
    return "".join(out)


def fold(ch: str, confusables: dict[str, str]) -> str:
    current = ch
    for _ in range(8):
        nxt = fold_once(current, confusables)
        if nxt == current:
            return current
        current = nxt
    return current


def word_ranges() -> list[tuple[int, int]]:
    """Code point ranges of letters and numbers: the characters words are made of."""
    ranges: list[tuple[int, int]] = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        category = unicodedata.category(chr(cp))
        if category[0] in "LN":
            if ranges and ranges[-1][1] == cp - 1:
                ranges[-1] = (ranges[-1][0], cp)
            else:
                ranges.append((cp, cp))
    return ranges


def c_string(text: str) -> str:
    return "".join(f"\\x{b:02X}" for b in text.encode("utf-8"))


def main() -> None:
    confusables = confusable_targets()
    folds: dict[int, str] = {}
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        ch = chr(cp)
        folded = fold(ch, confusables)
        if folded != ch:
            folds[cp] = folded
    pool: dict[str, int] = {}
    pool_parts: list[str] = []
    offset = 0
    for value in sorted(set(folds.values())):
        pool[value] = offset
        pool_parts.append(value)
        offset += len(value.encode("utf-8"))
    pages = sorted({cp >> 8 for cp in folds})
    w = sys.stdout.write
    w("// Generated by src/text/tables/generate_canonical_tables.py; do not edit by hand.\n")
    w(f"// Unicode {unicodedata.unidata_version} (Python {sys.version.split()[0]} unicodedata),\n")
    w(f"// confusables from confusable-homoglyphs {confusable_homoglyphs.__version__}.\n")
    w(f"// {len(folds)} folded code points in {len(pages)} pages.\n\n")
    w("namespace tavrin::text::canonical_tables {\n\n")
    w("// UTF-8 of every folded form, concatenated.\n")
    w("inline constexpr char kFoldPool[] =\n")
    blob = "".join(pool_parts)
    encoded = blob.encode("utf-8")
    for start in range(0, len(encoded), 40):
        w('    "' + "".join(f"\\x{b:02X}" for b in encoded[start:start + 40]) + '"\n')
    w(";\n\n")
    w("// Code points >> 8 that have folds, ascending, and for each the 256 entries\n")
    w("// of its page: (pool offset << 8) | length in bytes, or kIdentity.\n")
    w(f"inline constexpr unsigned kPageCount = {len(pages)};\n")
    w("inline constexpr unsigned kFoldPages[kPageCount] = {")
    w(", ".join(f"0x{p:X}" for p in pages))
    w("};\n")
    w("inline constexpr unsigned kIdentity = 0xFFFFFFFFu;\n")
    w("inline constexpr unsigned kFoldEntries[kPageCount * 256] = {\n")
    for page in pages:
        row = []
        for low in range(256):
            cp = (page << 8) | low
            if cp in folds:
                value = folds[cp]
                row.append(f"0x{(pool[value] << 8) | len(value.encode('utf-8')):X}u")
            else:
                row.append("kIdentity")
        for start in range(0, 256, 8):
            w("    " + ", ".join(row[start:start + 8]) + ",\n")
    w("};\n\n")
    ranges = word_ranges()
    w("// Inclusive ranges of letters and numbers (general categories L and N).\n")
    w(f"inline constexpr unsigned kWordRangeCount = {len(ranges)};\n")
    w("inline constexpr unsigned kWordRanges[kWordRangeCount][2] = {\n")
    for start in range(0, len(ranges), 6):
        w("    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in ranges[start:start + 6]) + "\n")
    w("};\n\n")
    w("}  // namespace tavrin::text::canonical_tables\n")


if __name__ == "__main__":
    main()

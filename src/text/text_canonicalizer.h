#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/word_screen.h"

namespace tavrin::text {

// A canonical text and, for each of its bytes, the bytes of the original
// text it came from: byte i of `text` stems from original bytes
// [source_begin[i], source_end[i]). The ranges never decrease, so a span
// [s, e) of `text` came from [source_begin[s], source_end[e - 1]).
struct CanonicalText {
    std::string text{};
    std::vector<std::size_t> source_begin{};
    std::vector<std::size_t> source_end{};
};

// Which letters spelled apart step 3 joins. The canonical form uses the
// defaults; other rules exist to measure the choice (bench/).
struct JoinRule {
    std::size_t spaced_letter_run = 3;  // fewest single letters, apart, that are joined (0: never)
    bool join_punctuated = true;        // letters split by punctuation next to a single letter
};

// A word of a text about to be joined: its items [first, last) (code
// points, units, pieces), whether it is a single letter, and whether the
// gap after it (up to the next word) holds a space.
struct JoinWord {
    std::size_t first = 0;
    std::size_t last = 0;
    bool single_letter = false;
    bool gap_has_space = false;
};

// Which gaps between letters spelled apart the joining removes, the one rule
// of the canonical form and of the Latin reading: drop[g] is set when the gap
// after word g goes (punctuation of at most kPunctuationJoinLength characters
// next to a single letter, or the gaps inside a run of at least
// `spaced_letter_run` single letters apart).
void mark_joined_gaps(const std::vector<JoinWord>& words, const JoinRule& rule, std::vector<unsigned char>& drop);

// Owns the canonical form of text: the one spelling that every disguise of a
// word is brought to before keywords are looked for, whatever script, width,
// case, diacritics or spacing the writer used. In order:
//
//  1. Each code point is folded by the generated tables (tables/): compatibility
//     forms (fullwidth, mathematical, Arabic presentation forms, ligatures),
//     diacritics and every combining mark dropped (Arabic harakat, shadda,
//     sukun, Quranic marks), lower case, letters of other scripts confusable
//     with a Latin letter, the Arabic orthographic unifications (alef forms,
//     alef maqsura/yeh, teh marbuta/heh, Persian and Urdu forms), tatweel and
//     invisible characters dropped, white space made a plain space. Bytes that
//     are not valid UTF-8 each become U+FFFD (never read past the input).
//  2. The result is transliterated from Arabizi with exactly the rules of
//     ArabiziNormalizer. Folding comes first so that a fullwidth or
//     mathematical digit or a Cyrillic look-alike letter reaches the
//     transliteration as the ASCII character it imitates.
//  3. On the transliterated text: the folding again (the hamza alef that "2"
//     becomes unifies with alef), runs of white space become one space, runs
//     of one repeated letter become that letter (elongation only shows up in
//     full after transliteration: "aaa" and "ااا" are the same run), and
//     single letters spelled apart are joined: letters separated only by up
//     to three punctuation characters when one side is a single letter
//     ("7.m.a.r", "7-mar"), and runs of at least kSpacedLetterRun single
//     letters separated by spaces ("7 m a r", "ك ل ب"). The run length was
//     chosen by measuring false matches on clean chat text (see bench/).
//
// Pure functions over read-only, compile-time tables: safe from any number of
// threads, no state between calls. Usable on any UTF-8 text (chat messages,
// text read from images), independent of the engine.
class TextCanonicalizer {
public:
    // Fewest single letters, separated by spaces, that are joined into a word.
    static constexpr std::size_t kSpacedLetterRun = JoinRule{}.spaced_letter_run;
    // Longest run of punctuation between letters that is dropped next to a single letter.
    static constexpr std::size_t kPunctuationJoinLength = 3;

    static std::string canonicalize(std::string_view text);
    // The same with another joining rule (for measuring the rule).
    static std::string canonicalize(std::string_view text, const JoinRule& rule);
    static CanonicalText canonicalize_mapped(std::string_view text);

    // The canonical form's word characters screened (ScreenedText): what
    // canonicalize would write, without joining, reduced to its letters
    // with the gaps between words as flags. The screen of a canonical text
    // holds the screen of every part of it that is a whole word.
    static void screen(std::string_view text, ScreenedText& out);

    // Step 1 alone for one code point: its folded UTF-8 form (empty when it
    // is dropped). Returns false when the code point folds to itself.
    static bool fold_code_point(char32_t cp, std::string_view& folded);

    // Whether a code point is a letter or a number (word characters).
    static bool is_word_code_point(char32_t cp);

    // Decodes one code point at byte i of text (i < size): returns it and sets
    // `length` to its byte count. A byte that does not start a valid, shortest
    // UTF-8 sequence of a scalar value decodes as U+FFFD of length 1.
    static char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length);

    // Appends the UTF-8 encoding of a scalar value.
    static void append_utf8(char32_t cp, std::string& out);
};

// Code-point offsets of a byte span of `text`, widened to whole code points
// (each invalid byte counts as one code point, as decode_at reads it).
struct CodePointSpan {
    std::uint64_t start = 0;        // code-point offset of the first code point
    std::uint64_t end = 0;          // one past the last code point
    std::uint64_t byte_start = 0;   // the widened byte span
    std::uint64_t byte_end = 0;
};
CodePointSpan code_point_span(std::string_view text, std::size_t byte_begin, std::size_t byte_end);

}  // namespace tavrin::text

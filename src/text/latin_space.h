#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/aho_corasick.h"
#include "text/word_screen.h"

namespace tavrin::text {

// Where an English keyword is looked for: the text read as Latin letters,
// never transliterated, so "ass" can never meet "as" nor "god" meet "good".
//
// Reading a text (read_latin), in order:
//  1. Each code point is folded by the canonical folding tables (case,
//     compatibility forms, accents, look-alike letters of other scripts);
//     invisible characters are dropped, and a dropped combining mark stays
//     with the letter before it, so a span ends after the marks of its
//     last letter.
//  2. Inside a token that holds at least one Latin letter, the digits and
//     symbols that stand for letters are read as those letters: 0 o, 3 e,
//     4 a, 5 s, 7 t, @ a, $ s; 1, and ! or | before a letter, may be i or l
//     (kEitherIL); * and # after the first character hide a letter (kMasked).
//     Digits outside such tokens stay digits.
//  3. Letters spelled apart are joined as the canonical form joins them
//     (three or more single letters apart, or a single letter next to a word
//     across up to three punctuation characters); the first letter after a
//     removed gap is marked `joined`, where a word may also begin or end
//     ("what a b i t c h" holds "bitch").
//  4. Runs of one letter become one unit with its count (3 standing for 3 or
//     more): a keyword's run of 1 or 2 meets the same count or any
//     elongation, so "goood" meets "god" and "good", "good" never meets "god".
struct LatinUnit {
    char32_t cp = 0;
    std::uint8_t run = 1;
    bool word = false;
    bool joined = false;
    std::size_t begin = 0;  // original bytes
    std::size_t end = 0;
};

struct LatinText {
    std::vector<LatinUnit> units;
    std::string skeleton;                // each unit's code point once, UTF-8
    std::vector<std::uint32_t> unit_of;  // skeleton byte -> unit
};

inline constexpr char32_t kEitherIL = 'I';
inline constexpr char32_t kMasked = 0xE02A;  // private use: no text folds to it

void read_latin(std::string_view text, LatinText& out);

// One counted occurrence in Latin space: units [first, last] of the text
// (the whole disguised word with its inflection) and the keyword's index.
struct LatinHit {
    std::uint32_t keyword = 0;
    std::size_t first = 0;
    std::size_t last = 0;
};

// A hit that an allowed phrase excused: the hit, and the phrase (as added)
// with the units [first, last] of its occurrence.
struct LatinExcusedHit {
    LatinHit hit{};
    const std::string* phrase = nullptr;  // owned by the LatinSpace
    std::size_t first = 0;
    std::size_t last = 0;
};

// The English keywords and the allowed phrases in Latin space. A keyword
// counts as a whole word, followed by nothing or an English inflection
// (-s, -es, 's; from five letters on also -ed, -ing, -in, -er, -ers, -est,
// with a dropped e, y read as i, or a doubled last consonant); it also
// meets its spellings with one masked stretch after the first letter
// ("f*ck", "a**") and with i or l written as 1. An allowed phrase excuses
// the hits inside its occurrences, compared with the same runs, so allowing
// "as" never excuses "ass". Not synchronised: its owner locks.
class LatinSpace {
public:
    // `inflect`: English endings may follow (not for slang and Arabizi, whose
    // "len" + "s" would be "lens").
    void add_keyword(std::string_view keyword, std::uint32_t index, bool inflect = true);
    void add_phrase(std::string_view phrase);
    void build();
    bool empty() const { return patterns_.empty(); }

    // Counted hits into `hits`; with `excused`, also the hits an allowed
    // phrase kept from counting (for reports that say why).
    void find(const LatinText& text, std::vector<LatinHit>& hits,
              std::vector<LatinExcusedHit>* excused = nullptr) const;

    // Whether a text may hold a keyword at all: its word characters alone,
    // read with every leetspeak rule and runs collapsed, searched for the
    // keywords' letters alone. Never false where find would hit; one pass
    // over the bytes, so most texts are ruled out without being read.
    bool may_match(std::string_view text) const;

private:
    struct Pattern {
        std::uint32_t keyword = 0;
        std::vector<std::uint8_t> runs;  // one per unit of the skeleton
        std::uint8_t endings = 0;        // which endings may follow (kEnding* bits)
        bool stem = false;               // the keyword's stem: an ending must follow
        bool consonant_end = false;      // its last letter may be doubled before an ending
    };
    struct Phrase {
        std::vector<std::uint8_t> runs;
        std::string text;  // as added
    };
    bool runs_fit(const LatinText& text, std::size_t first, const std::vector<std::uint8_t>& runs,
                  std::size_t loosened_last) const;

    AhoCorasick automaton_;
    WordScreen letters_screen_;  // the patterns' word characters alone, for may_match
    AhoCorasick phrase_automaton_;
    std::unordered_map<std::string, std::vector<Pattern>> patterns_;
    std::unordered_map<std::string, std::vector<Phrase>> phrases_;
    std::unordered_set<std::string> indexed_;
    std::unordered_set<std::string> indexed_phrases_;
    bool dirty_ = false;
    bool phrases_dirty_ = false;
};

}  // namespace tavrin::text

#pragma once

#include <string_view>

namespace tavrin::text {

// The English vocabulary the hardened text policy consults to decide how a
// Latin-script keyword is read: an English word is matched only as English
// (in Latin letters, never transliterated), anything else is also read as
// Arabizi. The list is generated from Debian's wamerican-huge
// (tables/generate_english_words.py) and compiled in, with the smaller
// wamerican list of common words.
class EnglishWords {
public:
    // Whether `word` (lower-case ASCII letters) is on the list.
    static bool contains(std::string_view word);

    // Whether `word` is on the list or is an inflection of a word on it: a
    // plural or third person (-s, -es, -ies), past (-ed, -d, -ied), present
    // participle (-ing, with a dropped e or a doubled consonant), comparative
    // or agent noun (-er, -ers, -est) or a possessive ('s, s').
    static bool is_english(std::string_view word);

    // Whether `word` (lower-case ASCII letters) is a common English word or
    // an inflection of one (the smaller list): such a word of a message is
    // read as English, not as Arabizi.
    static bool is_common(std::string_view word);

    // Whether `word` (lower-cased) is a name of the smaller list, or its
    // possessive: such a word written capitalised is a name, not Arabizi.
    static bool is_name(std::string_view word);

    // Whether a keyword written in Latin letters is English: every word is
    // (is_english after case folding), or, made of letters and spaces only,
    // it has a letter Arabizi never writes (c, p, v, x) or three of one
    // letter in a row ("kkk"). False for a keyword with any other character
    // than ASCII letters, spaces, apostrophes and hyphens.
    static bool is_english_keyword(std::string_view keyword);
};

}  // namespace tavrin::text

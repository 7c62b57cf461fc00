#pragma once

#include <string>
#include <string_view>

namespace tavrin::text {

// Transliterates Arabizi (Arabic chat written with Latin letters and digits)
// into Arabic script, byte by byte, so keywords stored in Arabic script also
// match chat text. Two fixed, process-wide tables drive it; anything not in
// them (spaces, punctuation, UTF-8 already in Arabic script, 0 and 1, ...) is
// copied unchanged, so word boundaries and valid UTF-8 survive.
//
// Stateless; the tables are immutable, so normalize is safe from any thread.
class ArabiziNormalizer {
public:
    // Returns the transliterated text. Never fails on content; the result is
    // at most twice as long as the input.
    static std::string normalize(std::string_view text);
};

}  // namespace tavrin::text

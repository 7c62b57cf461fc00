#pragma once

#include <cstddef>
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

    // One step of normalize at byte i (i < text.size()): sets `consumed` to
    // the number of input bytes the step reads (1 or 2) and returns the
    // Arabic letter they become, or an empty view when the byte at i is
    // copied unchanged. Lets callers that must track where each output byte
    // came from apply exactly the same rules.
    static std::string_view transliterate_at(std::string_view text, std::size_t i, std::size_t& consumed);
};

}  // namespace tavrin::text

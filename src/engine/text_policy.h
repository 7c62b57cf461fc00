#pragma once

#include <cstdint>

namespace tavrin {

// How analyze_text looks for keywords.
//  EXACT    - the transliterated text is searched byte for byte for the
//             keywords exactly as added (the default).
//  HARDENED - keywords and texts are both brought to the canonical text form
//             (text::TextCanonicalizer) and matched there as whole words,
//             clitics allowed, except inside allowed phrases
//             (text::CanonicalMatcher).
enum class TextPolicy : std::int32_t { EXACT = 0, HARDENED = 1 };

}  // namespace tavrin

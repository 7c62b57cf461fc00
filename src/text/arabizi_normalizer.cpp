#include "text/arabizi_normalizer.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::text {
namespace {

// A table from one byte to the UTF-8 of one Arabic letter (empty: no entry).
// Built at compile time, so it exists before any engine and never changes.
using ByteTable = std::array<std::string_view, 256>;

// Digits standing for Arabic sounds that have no Latin letter.
constexpr ByteTable make_digit_table() {
    ByteTable t{};
    t['5'] = "\xD8\xAE";  // khah
    t['3'] = "\xD8\xB9";  // ain
    t['7'] = "\xD8\xAD";  // hah
    t['2'] = "\xD8\xA3";  // alef with hamza above
    t['8'] = "\xD9\x82";  // qaf
    t['6'] = "\xD8\xB7";  // tah
    t['9'] = "\xD8\xB5";  // sad
    t['4'] = "\xD8\xB4";  // sheen
    return t;
}

// A digit followed by an apostrophe: the dotted variant of the letter.
constexpr ByteTable make_digit_apostrophe_table() {
    ByteTable t{};
    t['3'] = "\xD8\xBA";  // ghain
    t['7'] = "\xD8\xAE";  // khah
    t['2'] = "\xD8\xAE";  // khah
    t['9'] = "\xD8\xB6";  // dad
    return t;
}

// Lower-case Latin letters; c, p, v and x have no entry.
constexpr ByteTable make_letter_table() {
    ByteTable t{};
    t['a'] = "\xD8\xA7";  // alef
    t['b'] = "\xD8\xA8";  // beh
    t['t'] = "\xD8\xAA";  // teh
    t['g'] = "\xD8\xAC";  // jeem
    t['j'] = "\xD8\xAC";  // jeem
    t['h'] = "\xD9\x87";  // heh
    t['d'] = "\xD8\xAF";  // dal
    t['r'] = "\xD8\xB1";  // reh
    t['z'] = "\xD8\xB2";  // zain
    t['s'] = "\xD8\xB3";  // seen
    t['f'] = "\xD9\x81";  // feh
    t['q'] = "\xD9\x82";  // qaf
    t['k'] = "\xD9\x83";  // kaf
    t['l'] = "\xD9\x84";  // lam
    t['m'] = "\xD9\x85";  // meem
    t['n'] = "\xD9\x86";  // noon
    t['w'] = "\xD9\x88";  // waw
    t['y'] = "\xD9\x8A";  // yeh
    t['e'] = "\xD8\xA7";  // alef
    t['i'] = "\xD9\x8A";  // yeh
    t['o'] = "\xD9\x88";  // waw
    t['u'] = "\xD9\x88";  // waw
    return t;
}

constexpr ByteTable kDigits = make_digit_table();
constexpr ByteTable kDigitApostrophe = make_digit_apostrophe_table();
constexpr ByteTable kLetters = make_letter_table();

// The letter lookup folds case with the current character-type locale's
// lower-case mapping. glibc exposes that mapping as a table, which is read
// once per call instead of calling tolower for every byte.
struct LowerCaseMapping {
#if defined(__GLIBC__)
    const std::int32_t* table = *__ctype_tolower_loc();
    unsigned char operator()(unsigned char b) const { return static_cast<unsigned char>(table[b]); }
#else
    unsigned char operator()(unsigned char b) const { return static_cast<unsigned char>(std::tolower(b)); }
#endif
};

// Whether the locale's lower-case mapping sends some byte from 80 hex up to
// a letter that has an entry. Under the "C" and UTF-8 locales none does, so
// such bytes (UTF-8 text already in Arabic or another script) can be copied
// in runs instead of one lookup at a time. The answer is kept per thread for
// the mapping last seen, and recomputed whenever that mapping changes.
bool high_bytes_may_fold_to_letters(const LowerCaseMapping& to_lower) {
#if defined(__GLIBC__)
    struct Seen {
        const std::int32_t* table = nullptr;
        std::array<std::int32_t, 128> high{};
        bool may_fold = true;
    };
    thread_local Seen seen;
    const std::int32_t* high = to_lower.table + 128;
    if (seen.table == to_lower.table && std::memcmp(seen.high.data(), high, sizeof seen.high) == 0) return seen.may_fold;
    seen.table = to_lower.table;
    std::memcpy(seen.high.data(), high, sizeof seen.high);
    seen.may_fold = false;
    for (unsigned b = 0x80; b <= 0xFF; ++b) seen.may_fold |= !kLetters[to_lower(static_cast<unsigned char>(b))].empty();
    return seen.may_fold;
#else
    (void)to_lower;
    return true;
#endif
}

// Copies the run of bytes from 80 hex up that starts at `in` (at most 16 of
// them; 16 bytes must be readable at `in` and writable at `out`) and returns
// its length.
inline std::size_t copy_high_run(const unsigned char* in, char* out) {
#if defined(__SSE2__)
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chunk);
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(chunk));
    return static_cast<std::size_t>(__builtin_ctz(~high));  // bit 16 of ~high is always set
#else
    std::size_t run = 0;
    while (run < 16 && in[run] >= 0x80) {
        out[run] = static_cast<char>(in[run]);
        ++run;
    }
    return run;
#endif
}

inline char* append(char* out, std::string_view letter) {
    out[0] = letter[0];
    out[1] = letter[1];
    return out + 2;
}

}  // namespace

std::string ArabiziNormalizer::normalize(std::string_view text) {
    // Every rule turns k input bytes into at most 2k output bytes.
    std::string result(text.size() * 2, '\0');
    char* out = result.data();
    const LowerCaseMapping to_lower;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const bool copy_high_runs = n >= 16 && !high_bytes_may_fold_to_letters(to_lower);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = in[i];
        // Such bytes match no rule; the output has room for 16 more bytes
        // because it never runs ahead of twice the input consumed.
        if (b >= 0x80 && copy_high_runs && i + 16 <= n) {
            const std::size_t run = copy_high_run(in + i, out);
            out += run;
            i += run;
            continue;
        }
        if (i + 1 < n && in[i + 1] == '\'' && !kDigitApostrophe[b].empty()) {
            out = append(out, kDigitApostrophe[b]);
            i += 2;
        } else if (!kDigits[b].empty()) {
            out = append(out, kDigits[b]);
            i += 1;
        } else {
            const std::string_view letter = kLetters[to_lower(b)];
            if (!letter.empty()) {
                out = append(out, letter);
            } else {
                *out++ = static_cast<char>(b);
            }
            i += 1;
        }
    }
    result.resize(static_cast<std::size_t>(out - result.data()));
    return result;
}

std::string_view ArabiziNormalizer::transliterate_at(std::string_view text, std::size_t i, std::size_t& consumed) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b = in[i];
    if (i + 1 < text.size() && in[i + 1] == '\'' && !kDigitApostrophe[b].empty()) {
        consumed = 2;
        return kDigitApostrophe[b];
    }
    consumed = 1;
    if (!kDigits[b].empty()) return kDigits[b];
    return kLetters[LowerCaseMapping{}(b)];
}

}  // namespace tavrin::text

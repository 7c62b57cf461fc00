#include "text/text_canonicalizer.h"

#include <algorithm>
#include <array>

#include "text/arabizi_normalizer.h"
#include "text/tables/canonical_tables.inc"

namespace tavrin::text {
namespace {

namespace tables = canonical_tables;

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One code point of a text being canonicalised and the original bytes it stems from.
struct Unit {
    char32_t cp;
    std::size_t begin;
    std::size_t end;
};

// Page lookup: kFoldPages is sorted, so the page of a code point is found by
// binary search and its entry read directly.
bool fold_lookup(char32_t cp, std::string_view& folded) {
    const unsigned page = static_cast<unsigned>(cp >> 8);
    const unsigned* first = tables::kFoldPages;
    const unsigned* last = tables::kFoldPages + tables::kPageCount;
    const unsigned* found = std::lower_bound(first, last, page);
    if (found == last || *found != page) return false;
    const unsigned entry = tables::kFoldEntries[static_cast<std::size_t>(found - first) * 256 + (cp & 0xFF)];
    if (entry == tables::kIdentity) return false;
    folded = std::string_view(tables::kFoldPool + (entry >> 8), entry & 0xFF);
    return true;
}

bool is_ascii_alnum(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

bool is_digit(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 0x0660 && cp <= 0x0669) || (cp >= 0x06F0 && cp <= 0x06F9);
}

}  // namespace

void TextCanonicalizer::append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The folds of ASCII, as the generated tables state them (upper case to
// lower case, control white space to a space), without a table lookup.
constexpr std::array<char, 128> make_ascii_folds() {
    std::array<char, 128> t{};
    for (int b = 0; b < 128; ++b) t[b] = static_cast<char>(b);
    for (int b = 'A'; b <= 'Z'; ++b) t[b] = static_cast<char>(b + ('a' - 'A'));
    for (int b : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F}) t[b] = ' ';
    return t;
}
constexpr std::array<char, 128> kAsciiFolds = make_ascii_folds();

// Appends the code points of a folded form, all stemming from [begin, end).
void push_folded(std::string_view folded, std::size_t begin, std::size_t end, std::vector<Unit>& out) {
    std::size_t i = 0;
    while (i < folded.size()) {
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(folded, i, length);
        out.push_back(Unit{cp, begin, end});
        i += length;
    }
}

// Step 1: fold every code point; the folded text is kept as UTF-8 (the form
// the transliteration reads) with the original span of each byte.
void fold_text(std::string_view text, std::string& folded, std::vector<Unit>& spans) {
    folded.clear();
    spans.clear();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            folded.push_back(kAsciiFolds[b]);
            spans.push_back(Unit{0, i, i + 1});
            ++i;
            continue;
        }
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(text, i, length);
        std::string_view form;
        if (cp == kReplacement) {
            form = kReplacementUtf8;
        } else if (!TextCanonicalizer::fold_code_point(cp, form)) {
            form = text.substr(i, length);
        }
        for (char c : form) {
            folded.push_back(c);
            spans.push_back(Unit{0, i, i + length});
        }
        i += length;
    }
}

// Step 2: transliterate the folded UTF-8 with the Arabizi rules, giving code
// points; the letters it produces are folded again.
void transliterate(const std::string& folded, const std::vector<Unit>& spans, std::vector<Unit>& out) {
    out.clear();
    const std::string_view text(folded);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            // Folded text is valid UTF-8; non-ASCII never meets a rule.
            std::size_t length = 1;
            const char32_t cp = TextCanonicalizer::decode_at(text, i, length);
            out.push_back(Unit{cp, spans[i].begin, spans[i + length - 1].end});
            i += length;
            continue;
        }
        std::size_t consumed = 1;
        const std::string_view letter = ArabiziNormalizer::transliterate_at(text, i, consumed);
        const std::size_t begin = spans[i].begin;
        const std::size_t end = spans[i + consumed - 1].end;
        if (letter.empty()) {
            out.push_back(Unit{b, begin, end});
        } else {
            std::size_t length = 1;
            const char32_t cp = TextCanonicalizer::decode_at(letter, 0, length);
            std::string_view form;
            if (TextCanonicalizer::fold_code_point(cp, form)) {
                push_folded(form, begin, end, out);
            } else {
                out.push_back(Unit{cp, begin, end});
            }
        }
        i += consumed;
    }
}

enum class Kind : unsigned char { Letter, Digit, Space, Other };

Kind kind_of(char32_t cp) {
    if (cp == ' ') return Kind::Space;
    if (!TextCanonicalizer::is_word_code_point(cp)) return Kind::Other;
    return is_digit(cp) ? Kind::Digit : Kind::Letter;
}

// Appends a unit, merging it into the previous one when both are spaces or
// the same letter (white space runs and elongation).
void push_collapsed(const Unit& unit, Kind kind, std::vector<Unit>& out) {
    if (!out.empty() && out.back().cp == unit.cp && (kind == Kind::Space || kind == Kind::Letter)) {
        out.back().end = unit.end;
        return;
    }
    out.push_back(unit);
}

struct Word {
    std::size_t first;  // unit index
    std::size_t last;   // one past
    bool single_letter;
};

// Step 3: collapse runs, then join letters spelled apart.
void join_and_collapse(const std::vector<Unit>& units, std::vector<Unit>& out, std::vector<Unit>& scratch,
                       std::vector<Word>& words, std::vector<unsigned char>& drop) {
    scratch.clear();
    for (const Unit& unit : units) push_collapsed(unit, kind_of(unit.cp), scratch);

    words.clear();
    std::size_t i = 0;
    while (i < scratch.size()) {
        const Kind kind = kind_of(scratch[i].cp);
        if (kind != Kind::Letter && kind != Kind::Digit) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < scratch.size()) {
            const Kind next = kind_of(scratch[j].cp);
            if (next != Kind::Letter && next != Kind::Digit) break;
            ++j;
        }
        words.push_back(Word{i, j, j == i + 1 && kind == Kind::Letter});
        i = j;
    }

    // drop[g]: the gap between word g and word g + 1 is removed.
    drop.assign(words.size(), 0);
    if (words.size() >= 2) {
        // Punctuation between a single letter and its neighbour.
        for (std::size_t g = 0; g + 1 < words.size(); ++g) {
            const std::size_t from = words[g].last;
            const std::size_t to = words[g + 1].first;
            if (to - from > TextCanonicalizer::kPunctuationJoinLength) continue;
            if (!words[g].single_letter && !words[g + 1].single_letter) continue;
            bool spaced = false;
            for (std::size_t k = from; k < to; ++k) spaced |= scratch[k].cp == ' ';
            if (!spaced) drop[g] = 1;
        }
        // Runs of single letters separated by short gaps (spaces allowed).
        std::size_t g = 0;
        while (g < words.size()) {
            if (!words[g].single_letter) {
                ++g;
                continue;
            }
            std::size_t h = g;
            while (h + 1 < words.size() && words[h + 1].single_letter &&
                   words[h + 1].first - words[h].last <= TextCanonicalizer::kPunctuationJoinLength) {
                ++h;
            }
            if (h - g + 1 >= TextCanonicalizer::kSpacedLetterRun) {
                for (std::size_t k = g; k < h; ++k) drop[k] = 1;
            }
            g = h + 1;
        }
    }

    out.clear();
    std::size_t next_word = 0;
    i = 0;
    while (i < scratch.size()) {
        // Skip the units of a dropped gap (they lie between word g and g + 1).
        while (next_word < words.size() && words[next_word].last <= i) ++next_word;
        if (next_word > 0 && next_word < words.size() && drop[next_word - 1] && i >= words[next_word - 1].last &&
            i < words[next_word].first) {
            i = words[next_word].first;
            continue;
        }
        push_collapsed(scratch[i], kind_of(scratch[i].cp), out);
        ++i;
    }
}

struct Buffers {
    std::string folded;
    std::vector<Unit> spans;
    std::vector<Unit> units;
    std::vector<Unit> scratch;
    std::vector<Unit> joined;
    std::vector<Word> words;
    std::vector<unsigned char> drop;
};

const std::vector<Unit>& canonical_units(std::string_view text, Buffers& buffers) {
    fold_text(text, buffers.folded, buffers.spans);
    transliterate(buffers.folded, buffers.spans, buffers.units);
    join_and_collapse(buffers.units, buffers.joined, buffers.scratch, buffers.words, buffers.drop);
    return buffers.joined;
}

Buffers& thread_buffers() {
    // Reused by every call on this thread, so a call allocates only its result.
    thread_local Buffers buffers;
    return buffers;
}

}  // namespace

char32_t TextCanonicalizer::decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b = in[i];
    length = 1;
    if (b < 0x80) return b;
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        cp = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        cp = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return kReplacement;
    }
    if (n - i - 1 < need) return kReplacement;
    for (std::size_t k = 1; k <= need; ++k) {
        const unsigned char c = in[i + k];
        if ((c & 0xC0) != 0x80) return kReplacement;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    length = need + 1;
    return cp;
}

bool TextCanonicalizer::fold_code_point(char32_t cp, std::string_view& folded) { return fold_lookup(cp, folded); }

bool TextCanonicalizer::is_word_code_point(char32_t cp) {
    if (cp < 0x80) return is_ascii_alnum(cp);
    if (cp >= 0x0621 && cp <= 0x064A) return true;  // the Arabic letters, the common case
    const auto* first = tables::kWordRanges;
    const auto* last = tables::kWordRanges + tables::kWordRangeCount;
    const auto* found = std::upper_bound(first, last, static_cast<unsigned>(cp),
                                         [](unsigned value, const unsigned(&range)[2]) { return value < range[0]; });
    if (found == first) return false;
    --found;
    return cp <= (*found)[1];
}

std::string TextCanonicalizer::canonicalize(std::string_view text) {
    const std::vector<Unit>& units = canonical_units(text, thread_buffers());
    std::string out;
    out.reserve(units.size() * 2);
    for (const Unit& unit : units) TextCanonicalizer::append_utf8(unit.cp, out);
    return out;
}

CanonicalText TextCanonicalizer::canonicalize_mapped(std::string_view text) {
    const std::vector<Unit>& units = canonical_units(text, thread_buffers());
    CanonicalText result;
    result.text.reserve(units.size() * 2);
    for (const Unit& unit : units) {
        const std::size_t before = result.text.size();
        TextCanonicalizer::append_utf8(unit.cp, result.text);
        for (std::size_t k = before; k < result.text.size(); ++k) {
            result.source_begin.push_back(unit.begin);
            result.source_end.push_back(unit.end);
        }
    }
    return result;
}

CodePointSpan code_point_span(std::string_view text, std::size_t byte_begin, std::size_t byte_end) {
    byte_end = std::min(byte_end, text.size());
    byte_begin = std::min(byte_begin, byte_end);
    CodePointSpan span;
    bool found_start = false;
    std::size_t i = 0;
    std::uint64_t index = 0;
    while (i < text.size() && i < std::max(byte_end, byte_begin + 1)) {
        std::size_t length = 1;
        TextCanonicalizer::decode_at(text, i, length);
        if (!found_start && byte_begin < i + length) {
            span.start = index;
            span.byte_start = i;
            found_start = true;
        }
        if (i < byte_end) {
            span.end = index + 1;
            span.byte_end = i + length;
        }
        i += length;
        ++index;
    }
    if (!found_start) {
        span.start = index;
        span.byte_start = i;
    }
    if (span.end < span.start) {
        span.end = span.start;
        span.byte_end = span.byte_start;
    }
    return span;
}

}  // namespace tavrin::text

/*
 * Folds text to one canonical spelling so that disguised words can be compared, keeping the
 * original byte offsets where a caller needs them. fold_and_transliterate decodes each code point,
 * folds it through the tables and hands the result to a UnitWriter, which merges repeats and
 * writes text, units or a screened text. While writing, it also tracks whether any gap between
 * words could be joined; only then does join run, over units, with mark_joined_gaps deciding which
 * gaps go. The step tables are built once and shared read-only by all threads, while the working
 * buffers belong to each thread and are overwritten by its next call.
 */
#include "text/text_canonicalizer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/arabizi_normalizer.h"
#include "text/tables/canonical_tables.inc"

namespace tavrin::text {
namespace {

namespace tables = canonical_tables;

// Stands for a byte that does not decode. decode_at pairs it with a length of 1, so malformed
// input is consumed one byte at a time.
constexpr char32_t kReplacement = 0xFFFD;

// The kind decides what happens to repeats and words: runs of one letter or of spaces collapse,
// while repeated digits and punctuation are kept. Letters and digits make up words, the other two
// make up gaps.
enum class Kind : unsigned char { Letter, Digit, Space, Other };

// One code point of a text being canonicalised and the original bytes it stems from.
struct Unit {
    char32_t cp;
    Kind kind;
    // Half-open byte range in the original text. It grows when a repeat is merged into the unit,
    // and several units share one range when a single code point folds to several.
    std::size_t begin;
    std::size_t end;
};

bool is_ascii_alnum(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Covers ASCII, Arabic-Indic and extended Arabic-Indic digits. A digit of another script that
// counts as a word character is treated as a letter, so its repeats collapse.
bool is_digit(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 0x0660 && cp <= 0x0669) || (cp >= 0x06F0 && cp <= 0x06F9);
}

Kind kind_of(char32_t cp) {
    // Only U+0020 is a space here; other white space counts as one only if folding has already
    // turned it into U+0020.
    if (cp == ' ') return Kind::Space;
    if (!TextCanonicalizer::is_word_code_point(cp)) return Kind::Other;
    return is_digit(cp) ? Kind::Digit : Kind::Letter;
}

// Does not check the code point, so callers must pass a valid one, as decode_at yields. It is the
// inverse of decode_at: U+0644 becomes 0xC0 | 0x19 and 0x80 | 0x04, the bytes D9 84.
inline void put_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 2);
    } else if (cp < 0x10000) {
        const char bytes[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                               static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                               static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, 4);
    }
}

// What one ASCII byte of folded text becomes after transliteration (and the
// folding of the letter it becomes), and what a digit followed by an
// apostrophe becomes (cp 0: no such pair).
struct AsciiStep {
    char32_t cp = 0;
    Kind kind = Kind::Other;
};

struct StepTables {
    // 0x1100 pages of 256 code points reach exactly to U+10FFFF, whose page is 0x10FF.
    std::array<std::uint16_t, 0x1100> page_of{};  // fold page of cp >> 8; kNoPage when none
    std::array<AsciiStep, 128> single{};
    std::array<AsciiStep, 128> pair{};
    // U+0600 to U+06FF (the Arabic block, two UTF-8 bytes each), folded:
    // cp 0 when dropped, kNotSingle when the general path must fold it.
    std::array<AsciiStep, 256> arabic{};
};
// Differs from cp 0 on purpose: 0 drops the code point, this value sends it on to the decoding
// path.
constexpr char32_t kNotSingle = 0xFFFFFFFF;
constexpr std::uint16_t kNoPage = 0xFFFF;

// False means the code point stands for itself and leaves `folded` untouched; true with an empty
// view means it is dropped. Callers must tell these two apart. An entry packs the pool offset
// above its low 8 bits and the byte length in them, so 0x0502 is two bytes at offset 5.
bool fold_with(const StepTables& t, char32_t cp, std::string_view& folded) {
    const std::size_t high = cp >> 8;
    if (high >= t.page_of.size() || t.page_of[high] == kNoPage) return false;
    const unsigned entry = tables::kFoldEntries[static_cast<std::size_t>(t.page_of[high]) * 256 + (cp & 0xFF)];
    if (entry == tables::kIdentity) return false;
    folded = std::string_view(tables::kFoldPool + (entry >> 8), entry & 0xFF);
    return true;
}

// The transliteration's result for a letter, folded again (the hamza alef
// that "2" becomes unifies with alef); every result is one code point.
AsciiStep step_of(const StepTables& t, std::string_view letter, char fallback) {
    // An empty letter means there was no transliteration, so the byte stays as it is.
    if (letter.empty()) {
        const char32_t cp = static_cast<unsigned char>(fallback);
        return AsciiStep{cp, kind_of(cp)};
    }
    std::size_t length = 1;
    char32_t cp = TextCanonicalizer::decode_at(letter, 0, length);
    std::string_view folded;
    if (fold_with(t, cp, folded)) cp = TextCanonicalizer::decode_at(folded, 0, length);
    return AsciiStep{cp, kind_of(cp)};
}

StepTables make_step_tables() {
    StepTables t;
    // The page index must be complete before anything below runs, because fold_with and step_of
    // read it from this same, half-built table.
    t.page_of.fill(kNoPage);
    for (unsigned i = 0; i < tables::kPageCount; ++i) t.page_of[tables::kFoldPages[i]] = static_cast<std::uint16_t>(i);
    for (unsigned b = 0; b < 128; ++b) {
        // ASCII folds to lower case and control white space to a space.
        std::string_view folded;
        char lowered = static_cast<char>(b);
        // Lowering first gives both cases of a letter the same step. A fold that is not exactly
        // one byte is ignored here and the byte keeps its own value.
        if (fold_with(t, b, folded) && folded.size() == 1) lowered = folded[0];
        std::size_t consumed = 1;
        t.single[b] = step_of(t, ArabiziNormalizer::transliterate_at(std::string_view(&lowered, 1), 0, consumed), lowered);
        const char two[2] = {lowered, '\''};
        const std::string_view letter = ArabiziNormalizer::transliterate_at(std::string_view(two, 2), 0, consumed);
        // Only a result that consumed the apostrophe too is a pair. Otherwise cp stays 0, which
        // tells UnitWriter::ascii that it need not wait for the next byte.
        if (consumed == 2) t.pair[b] = step_of(t, letter, lowered);
    }
    for (char32_t cp = 0x0600; cp <= 0x06FF; ++cp) {
        AsciiStep& entry = t.arabic[cp - 0x0600];
        std::string_view folded;
        if (!fold_with(t, cp, folded)) {
            entry = AsciiStep{cp, kind_of(cp)};
        } else if (folded.empty()) {
            entry = AsciiStep{0, Kind::Other};
        } else {
            std::size_t length = 1;
            const char32_t single = TextCanonicalizer::decode_at(folded, 0, length);
            // A fold to several code points, or to ASCII, cannot be stored as one finished step:
            // ASCII results still have to pass through UnitWriter::ascii to be transliterated and
            // paired with an apostrophe.
            entry = (length == folded.size() && single >= 0x80) ? AsciiStep{single, kind_of(single)}
                                                                : AsciiStep{kNotSingle, Kind::Other};
        }
    }
    return t;
}

const StepTables& step_tables() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is only read afterwards.
    static const StepTables t = make_step_tables();
    return t;
}

// Steps 1 and 2 and the collapsing of step 3, fused: code points are
// decoded, folded and transliterated in one pass, and each result is
// appended with runs of spaces and of one letter merged as they arrive.
// The result goes into units (with their origin) or, when no map is wanted,
// straight into UTF-8 text.
// Where the fused pass writes: UTF-8 text, units with their origin, or a
// screened text (word characters only, for a quick test).
enum class Sink { Text, Units, Screen };

// The sink is fixed at compile time, so each variant touches only its own target: Units needs
// `units`, Text needs `text` and Screen needs `screen`, and the other pointers may be null. The
// writer keeps references to the tables and the rule, which must outlive it.
template <Sink kSink>
class UnitWriter {
public:
    UnitWriter(const StepTables& t, const JoinRule& rule, std::vector<Unit>* units, std::string* text,
               ScreenWriter* screen = nullptr)
        : t_(t), rule_(rule), units_(units), text_(text), screen_(screen) {}

    // Looks one byte ahead by holding back a byte that has a pair entry. If an apostrophe follows,
    // both become one unit spanning the two; otherwise the held byte is written alone and the new
    // byte is then handled in its own right, and may be held in turn.
    void ascii(unsigned char b, std::size_t begin, std::size_t end) {
        if (held_) {
            held_ = false;
            if (b == '\'') {
                push(t_.pair[held_byte_].cp, t_.pair[held_byte_].kind, held_begin_, end);
                return;
            }
            push(t_.single[held_byte_].cp, t_.single[held_byte_].kind, held_begin_, held_end_);
        }
        if (t_.pair[b].cp != 0) {  // wait for a possible apostrophe
            held_ = true;
            held_byte_ = b;
            held_begin_ = begin;
            held_end_ = end;
            return;
        }
        push(t_.single[b].cp, t_.single[b].kind, begin, end);
    }

    // The held byte comes earlier in the text, so it must be written before this code point or the
    // two would swap places.
    void other(char32_t cp, std::size_t begin, std::size_t end) {
        flush();
        push(cp, kind_of(cp), begin, end);
    }

    void other(AsciiStep step, std::size_t begin, std::size_t end) {
        flush();
        push(step.cp, step.kind, begin, end);
    }

    // Must also run after the last byte of the text, or a held byte at the very end would be lost.
    void flush() {
        if (!held_) return;
        held_ = false;
        push(t_.single[held_byte_].cp, t_.single[held_byte_].kind, held_begin_, held_end_);
    }

private:
    void push(char32_t cp, Kind kind, std::size_t begin, std::size_t end) {
        // A merged repeat returns before the word and gap counters move, so "aaa" still counts as
        // a one-letter word and a wide stretch of spaces as a gap of one. join sees the same
        // lengths, because it counts units that are already collapsed.
        if (cp == last_cp_ && (kind == Kind::Space || kind == Kind::Letter)) {
            if constexpr (kSink == Sink::Units) units_->back().end = end;
            if constexpr (kSink == Sink::Screen) {
                if (kind == Kind::Letter) screen_->extend(end);
            }
            return;
        }
        last_cp_ = cp;
        // This sink returns before the word tracking below, so may_join stays false for it.
        if constexpr (kSink == Sink::Screen) {
            if (kind == Kind::Letter || kind == Kind::Digit) {
                screen_->letter(screen_byte(cp), begin, end, true);
            } else {
                screen_->gap();
            }
            return;
        }
        if (kind == Kind::Letter || kind == Kind::Digit) {
            if (word_length_++ == 0) start_word(kind);
        } else {
            // The ended word must be closed before the gap is counted, since note_word_end resets
            // the gap counters. On later characters of the same gap it returns at once and the
            // count goes on growing.
            note_word_end();
            ++gap_length_;
            gap_spaced_ |= kind == Kind::Space;
        }
        if constexpr (kSink == Sink::Units) {
            units_->push_back(Unit{cp, kind, begin, end});
        } else {
            put_utf8(cp, *text_);
        }
    }

    // Tracks, word by word, whether the joining rules of step 3 could apply
    // anywhere, so that most texts skip that step.
    void start_word(Kind kind) {
        word_kind_ = kind;
        // The gap counters still describe the gap just crossed; they are reset only when this word
        // ends. A gap before the first word never counts as close.
        const bool close = saw_word_ && gap_length_ <= TextCanonicalizer::kPunctuationJoinLength;
        punctuated_neighbour_ = close && !gap_spaced_;
        close_to_previous_ = close;
        // Covers a single letter before the gap. Whether the word now starting is itself a single
        // letter is known only at its end, so note_word_end tests that side.
        if (punctuated_neighbour_ && previous_single_ && rule_.join_punctuated) may_join_ = true;
    }

    void note_word_end() {
        if (word_length_ == 0) return;
        const bool single = word_length_ == 1 && word_kind_ == Kind::Letter;
        if (single && punctuated_neighbour_ && rule_.join_punctuated) may_join_ = true;
        // Counts neighbouring single letters, spaces allowed between them. With spaced_letter_run
        // at 3, "a b c" counts 1, 2, 3 and sets the flag at the third; a longer word resets the
        // count to 0, and too wide a gap restarts it at 1.
        single_run_ = single ? (close_to_previous_ && previous_single_ ? single_run_ + 1 : 1) : 0;
        if (rule_.spaced_letter_run > 0 && single_run_ >= rule_.spaced_letter_run) may_join_ = true;
        previous_single_ = single;
        saw_word_ = true;
        word_length_ = 0;
        gap_length_ = 0;
        gap_spaced_ = false;
    }

public:
    // Closes the last word first, since a text may end without a gap after it. Call it once, after
    // flush. These tests must stay in step with mark_joined_gaps: a false answer here skips the
    // joining altogether.
    bool may_join() {
        note_word_end();
        return may_join_;
    }

private:
    const StepTables& t_;
    const JoinRule& rule_;
    std::vector<Unit>* units_;
    std::string* text_;
    ScreenWriter* screen_;
    // Lies above every code point, so the first push is never taken for a repeat and
    // units_->back() is never reached on an empty vector.
    char32_t last_cp_ = 0xFFFFFFFF;
    bool held_ = false;
    unsigned char held_byte_ = 0;
    std::size_t held_begin_ = 0;
    std::size_t held_end_ = 0;
    std::size_t word_length_ = 0;
    Kind word_kind_ = Kind::Other;
    bool saw_word_ = false;
    bool previous_single_ = false;
    bool punctuated_neighbour_ = false;
    bool close_to_previous_ = false;
    std::size_t gap_length_ = 0;
    bool gap_spaced_ = false;
    std::size_t single_run_ = 0;
    bool may_join_ = false;
};

// Returns whether step 3 could join anything (a single letter next to a
// word across punctuation, or a run of single letters).
template <Sink kSink>
bool fold_and_transliterate(std::string_view text, const JoinRule& rule, std::vector<Unit>* units, std::string* out,
                            ScreenWriter* screen = nullptr) {
    const StepTables& t = step_tables();
    UnitWriter<kSink> writer(t, rule, units, out, screen);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = in[i];
        if (b < 0x80) {
            writer.ascii(b, i, i + 1);
            ++i;
            continue;
        }
        // Lead bytes D8 to DB with one continuation byte cover U+0600 to U+06FF. The index is the
        // low byte of the code point: D9 84 gives (1 << 6) | 4 = 0x44, the entry of U+0644. A lead
        // byte without its continuation falls through to decode_at.
        if (b >= 0xD8 && b <= 0xDB && i + 1 < text.size() && (in[i + 1] & 0xC0) == 0x80) {
            // The Arabic block: one table read.
            const AsciiStep step = t.arabic[((b & 0x03u) << 6) | (in[i + 1] & 0x3Fu)];
            if (step.cp != kNotSingle) {
                // A dropped code point does not flush the writer, so letters on either side of it
                // still merge as repeats and a held byte can still meet its apostrophe.
                if (step.cp != 0) writer.other(step, i, i + 2);
                i += 2;
                continue;
            }
        }
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(text, i, length);
        std::string_view folded;
        if (cp == kReplacement || !fold_with(t, cp, folded)) {
            writer.other(cp, i, i + length);
        } else {
            // A folded form may be empty (dropped), ASCII (fullwidth, look-alikes) or other letters.
            std::size_t k = 0;
            while (k < folded.size()) {
                const auto f = static_cast<unsigned char>(folded[k]);
                if (f < 0x80) {
                    // Each piece of a folded form carries the whole source range, so a match on
                    // any one of them maps back to the full original character.
                    writer.ascii(f, i, i + length);
                    ++k;
                } else {
                    std::size_t n = 1;
                    writer.other(TextCanonicalizer::decode_at(folded, k, n), i, i + length);
                    k += n;
                }
            }
        }
        i += length;
    }
    writer.flush();
    return writer.may_join();
}

// Step 3, the joining: drops the gaps between letters spelled apart, then
// collapses the runs that joining brought together.
void join(const std::vector<Unit>& units, const JoinRule& rule, std::vector<Unit>& out, std::vector<JoinWord>& words,
          std::vector<unsigned char>& drop) {
    words.clear();
    std::size_t i = 0;
    while (i < units.size()) {
        const Kind kind = units[i].kind;
        if (kind != Kind::Letter && kind != Kind::Digit) {
            // Marks the gap after the latest word; a gap before the first word has no owner and is
            // never joined.
            if (kind == Kind::Space && !words.empty()) words.back().gap_has_space = true;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < units.size() && (units[j].kind == Kind::Letter || units[j].kind == Kind::Digit)) ++j;
        // The word is the half-open unit range [i, j). A lone digit is not a single letter, so it
        // cannot start a join by itself.
        words.push_back(JoinWord{i, j, j == i + 1 && kind == Kind::Letter, false});
        i = j;
    }
    mark_joined_gaps(words, rule, drop);

    out.clear();
    std::size_t w = 0;
    i = 0;
    while (i < units.size()) {
        while (w < words.size() && words[w].last <= i) ++w;
        // Units before word w and after word w - 1 form the gap w - 1.
        if (w > 0 && w < words.size() && drop[w - 1] && i < words[w].first) {
            // Jumps over the dropped gap to the next word. Gaps before the first word and after
            // the last are always copied.
            i = words[w].first;
            continue;
        }
        const Unit& unit = units[i];
        // Joining can bring equal letters together, so they are collapsed once more. For the units
        // p . q . q at offsets 0 to 4, the second q merges into the first, whose range becomes 2
        // to 5 and takes in the dropped dot.
        if (!out.empty() && out.back().cp == unit.cp && (unit.kind == Kind::Space || unit.kind == Kind::Letter)) {
            out.back().end = unit.end;
        } else {
            out.push_back(unit);
        }
        ++i;
    }
}

struct Buffers {
    std::vector<Unit> units;
    std::vector<Unit> joined;
    std::vector<JoinWord> words;
    std::vector<unsigned char> drop;
};

// The result refers into `buffers`, to either the plain or the joined units, and holds only until
// the buffers are used again.
const std::vector<Unit>& canonical_units(std::string_view text, Buffers& buffers, const JoinRule& rule = {}) {
    buffers.units.clear();
    if (!fold_and_transliterate<Sink::Units>(text, rule, &buffers.units, nullptr)) return buffers.units;
    join(buffers.units, rule, buffers.joined, buffers.words, buffers.drop);
    return buffers.joined;
}

Buffers& thread_buffers() {
    // Reused by every call on this thread, so a call allocates only its result.
    thread_local Buffers buffers;
    return buffers;
}

}  // namespace

void mark_joined_gaps(const std::vector<JoinWord>& words, const JoinRule& rule, std::vector<unsigned char>& drop) {
    // drop[g] speaks of the gap between words g and g + 1, so the last entry stays 0. The two
    // passes below only ever set entries, and a gap goes if either pass marks it.
    drop.assign(words.size(), 0);
    const std::size_t most = TextCanonicalizer::kPunctuationJoinLength;
    for (std::size_t g = 0; g + 1 < words.size(); ++g) {
        // Punctuation between a single letter and its neighbour.
        const std::size_t from = words[g].last;
        const std::size_t to = words[g + 1].first;
        if (!rule.join_punctuated || to - from > most) continue;
        if (!words[g].single_letter && !words[g + 1].single_letter) continue;
        if (!words[g].gap_has_space) drop[g] = 1;
    }
    std::size_t g = 0;
    while (g < words.size()) {
        // Runs of single letters separated by short gaps (spaces allowed).
        if (!words[g].single_letter) {
            ++g;
            continue;
        }
        std::size_t h = g;
        while (h + 1 < words.size() && words[h + 1].single_letter && words[h + 1].first - words[h].last <= most) ++h;
        // A spaced_letter_run of 0 switches this rule off. With 3, the words of "a b c" give g = 0
        // and h = 2, which drops gaps 0 and 1; "a b" is too short and keeps its space.
        if (rule.spaced_letter_run > 0 && h - g + 1 >= rule.spaced_letter_run) {
            for (std::size_t k = g; k < h; ++k) drop[k] = 1;
        }
        g = h + 1;
    }
}

// Requires i < text.size(), as the first byte is read unchecked. `length` is always at least 1, so
// a loop that advances by it always ends.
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
    // Stops a sequence cut off by the end of the text before any byte past it is read.
    if (n - i - 1 < need) return kReplacement;
    for (std::size_t k = 1; k <= need; ++k) {
        const unsigned char c = in[i + k];
        if ((c & 0xC0) != 0x80) return kReplacement;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80, for instance,
    // decodes to 0, below the minimum of 0x800 for three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    // Set only on success, so every failure above leaves the length at 1 and decoding resumes at
    // the very next byte.
    length = need + 1;
    return cp;
}

bool TextCanonicalizer::fold_code_point(char32_t cp, std::string_view& folded) {
    return fold_with(step_tables(), cp, folded);
}

bool TextCanonicalizer::is_word_code_point(char32_t cp) {
    if (cp < 0x80) return is_ascii_alnum(cp);
    if (cp >= 0x0621 && cp <= 0x064A) return true;  // the Arabic letters, the common case
    const auto* first = tables::kWordRanges;
    const auto* last = tables::kWordRanges + tables::kWordRangeCount;
    // Finds the first range that starts beyond cp, so only the range before it can contain cp.
    // This relies on the ranges being sorted and not overlapping; their upper bounds are
    // inclusive.
    const auto* found = std::upper_bound(first, last, static_cast<unsigned>(cp),
                                         [](unsigned value, const unsigned(&range)[2]) { return value < range[0]; });
    if (found == first) return false;
    --found;
    return cp <= (*found)[1];
}

void TextCanonicalizer::append_utf8(char32_t cp, std::string& out) { put_utf8(cp, out); }

std::string TextCanonicalizer::canonicalize(std::string_view text) { return canonicalize(text, JoinRule{}); }

std::string TextCanonicalizer::canonicalize(std::string_view text, const JoinRule& rule) {
    // Most texts have nothing to join: then the text written while folding
    // is final, and no units are kept.
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    if (!fold_and_transliterate<Sink::Text>(text, rule, nullptr, &out)) return out;
    // The text is folded a second time, now into units, because joining needs word boundaries that
    // the plain text does not keep.
    const std::vector<Unit>& units = canonical_units(text, thread_buffers(), rule);
    out.clear();
    for (const Unit& unit : units) put_utf8(unit.cp, out);
    return out;
}

// Writes one source_begin and one source_end entry per byte of the canonical text, not per code
// point, so a byte offset of a match indexes them directly. It uses the default joining rule, as
// the one-argument canonicalize does.
CanonicalText TextCanonicalizer::canonicalize_mapped(std::string_view text) {
    const std::vector<Unit>& units = canonical_units(text, thread_buffers());
    CanonicalText result;
    result.text.reserve(units.size() * 2);
    for (const Unit& unit : units) {
        const std::size_t before = result.text.size();
        put_utf8(unit.cp, result.text);
        for (std::size_t k = before; k < result.text.size(); ++k) {
            result.source_begin.push_back(unit.begin);
            result.source_end.push_back(unit.end);
        }
    }
    return result;
}

void TextCanonicalizer::screen(std::string_view text, ScreenedText& out) {
    ScreenWriter writer(out);
    fold_and_transliterate<Sink::Screen>(text, JoinRule{}, nullptr, nullptr, &writer);
    writer.finish();
}

// Widens a byte range to whole code points and counts them, each malformed byte as one. In a text
// of a one-byte, a two-byte and a one-byte character, bytes [2, 3) begin inside the second, so the
// result is code points [1, 2) and bytes [1, 3).
CodePointSpan code_point_span(std::string_view text, std::size_t byte_begin, std::size_t byte_end) {
    // The end is clamped first, so a range that is reversed or lies past the text shrinks to an
    // empty one.
    byte_end = std::min(byte_end, text.size());
    byte_begin = std::min(byte_begin, byte_end);
    CodePointSpan span;
    bool found_start = false;
    std::size_t i = 0;
    std::uint64_t index = 0;
    // The byte_begin + 1 bound lets an empty range still reach the code point at byte_begin, which
    // is needed to find its index.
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
    // Happens only when the range begins at the very end of the text; the start is then the total
    // number of code points.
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

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrin::text {

// A text reduced for a quick "may any keyword be here?" test: its word
// characters, one byte each (screen_byte), runs of one byte collapsed, and
// for each of those bytes where a word may begin or end. Other characters
// leave only their trace in the flags.
struct ScreenedText {
    std::string letters;
    std::vector<std::uint8_t> flags;
    // Original bytes of each letter's run, where the screen keeps them.
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
    // How many characters each letter's run holds (3: three or more), where
    // the screen counts them.
    std::vector<std::uint8_t> weight;

    void clear() {
        letters.clear();
        flags.clear();
        begin.clear();
        end.clear();
        weight.clear();
    }
};

inline constexpr std::uint8_t kMayStart = 1;  // a word may begin within this letter's run
inline constexpr std::uint8_t kMayEnd = 2;    // a word may end within this letter's run

// The screen's alphabet: ASCII as it is, every other code point on a byte
// from 80 hex up (several share one, which only lets more texts through).
inline unsigned char screen_byte(char32_t cp) {
    return cp < 0x80 ? static_cast<unsigned char>(cp) : static_cast<unsigned char>(0x80 | (cp & 0x7F));
}

inline constexpr std::uint8_t kHardGap = 4;  // a gap that no joining of spaced letters removes ends here
inline constexpr std::uint8_t kMixed = 8;    // the run is not one run of one character
inline constexpr std::uint8_t kHardInside = 16;  // such a gap lies inside this letter's run

// Writes a screened text character by character. Besides where words may
// begin and end it marks the gaps that the joining of letters spelled apart
// can never remove: longer than kMostJoinedGap characters, or between two
// words of at least two characters each with no symbol that may stand for a
// letter on either side. An occurrence of a one-word keyword never crosses
// such a gap.
class ScreenWriter {
public:
    static constexpr std::size_t kMostJoinedGap = 3;

    explicit ScreenWriter(ScreenedText& out) : out_(out) { out_.clear(); }

    // A word character; `begin` and `end` are kept when `keep_bytes`; with
    // a `source` (the character as read), runs are counted.
    void letter(unsigned char byte, std::size_t begin = 0, std::size_t end = 0, bool keep_bytes = false,
                char32_t source = 0) {
        const bool merged = !out_.letters.empty() && static_cast<unsigned char>(out_.letters.back()) == byte;
        if (source != 0) {
            if (merged) {
                out_.weight.back() = static_cast<std::uint8_t>(std::min(out_.weight.back() + 1, 3));
                if (source != source_ || may_start_) out_.flags.back() |= kMixed;
            } else {
                out_.weight.push_back(1);
            }
            source_ = source;
        }
        if (merged) {
            if (may_start_) out_.flags.back() |= kMayStart;
        } else {
            out_.letters.push_back(static_cast<char>(byte));
            out_.flags.push_back(may_start_ ? kMayStart : 0);
            if (keep_bytes) {
                out_.begin.push_back(begin);
                out_.end.push_back(end);
            }
        }
        if (keep_bytes) out_.end.back() = end;
        if (after_gap_) {
            // The gap's hardness is known once this word has ended.
            pending_ = out_.letters.size() - 1;
            pending_inside_ = merged;
            pending_gap_ = gap_length_;
            pending_before_ = previous_length_;
            pending_soft_ = gap_soft_;
            after_gap_ = false;
        }
        may_start_ = false;
        ++word_length_;
    }

    // A continuation of the last letter's run (a repeated letter folded into it).
    void extend(std::size_t end) {
        if (!out_.end.empty()) out_.end.back() = end;
    }

    // A character that is not part of a word.
    void gap() {
        end_word();
        ++gap_length_;
        if (!out_.flags.empty()) out_.flags.back() |= kMayEnd;
        may_start_ = true;
        after_gap_ = true;
    }

    // A symbol that may stand for a letter or stay a symbol: both readings.
    void symbol(unsigned char byte, char32_t source = 0) {
        if (!out_.flags.empty()) out_.flags.back() |= kMayEnd;
        may_start_ = true;
        word_soft_ = true;
        if (after_gap_) gap_soft_ = true;
        letter(byte, 0, 0, false, source);
        out_.flags.back() |= kMayEnd | kMixed;
        may_start_ = true;
    }

    void finish() { end_word(); }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    void end_word() {
        if (word_length_ == 0) return;
        if (pending_ != kNone) {
            const bool hard = !pending_soft_ && !word_soft_ &&
                              (pending_gap_ > kMostJoinedGap || (pending_before_ >= 2 && word_length_ >= 2));
            if (hard) out_.flags[pending_] |= pending_inside_ ? kHardInside : kHardGap;
            pending_ = kNone;
        }
        previous_length_ = word_length_;
        gap_soft_ = word_soft_;
        word_soft_ = false;
        word_length_ = 0;
        gap_length_ = 0;
    }

    ScreenedText& out_;
    char32_t source_ = 0;
    bool may_start_ = true;
    bool after_gap_ = false;
    std::size_t word_length_ = 0;
    std::size_t previous_length_ = 0;
    std::size_t gap_length_ = 0;
    bool word_soft_ = false;
    bool gap_soft_ = false;
    std::size_t pending_ = kNone;
    std::size_t pending_gap_ = 0;
    std::size_t pending_before_ = 0;
    bool pending_soft_ = false;
    bool pending_inside_ = false;
};

// A deterministic automaton over screened letters that tells whether a text
// may hold a keyword as a word of its own: some pattern occurs with a word
// start at most `before` letters ahead of it and a word end at most `after`
// letters past its last letter (room for clitics and inflections). Never
// false where the matcher it stands for would find a whole-word match, as
// long as that matcher's texts and patterns are reduced the same way; a
// single table read per letter, so most texts are ruled out for little more
// than one pass over their bytes.
class WordScreen {
public:
    // Forgets every pattern.
    void clear();
    // A pattern's screened letters (empty: every text may match).
    // `one_word`: it holds no character that is not part of a word between
    // its first and last letters, so its occurrences never cross a hard gap.
    //
    // What else an occurrence must show, where the owner knows it: the
    // fewest characters of each letter's run (`weight`, empty: unchecked);
    // which runs are one run of one character (`single`), where a text's run
    // of one character must have the same count or three or more, except at
    // the last letter; a gap right before the first letter (`lead`) or
    // right after the last (`trail`), for a pattern that begins or ends
    // with characters that are not part of a word.
    struct Detail {
        std::vector<std::uint8_t> weight;
        std::vector<std::uint8_t> single;
        bool lead = false;
        bool trail = false;
    };
    void add(std::string_view letters, bool one_word = true, const Detail* detail = nullptr);
    void build(std::size_t before, std::size_t after);
    bool may_hit(const ScreenedText& text) const {
        return may_hit(text, [](std::size_t, std::size_t) { return true; });
    }
    // The same, where `keep(start, end)` may still rule out an occurrence of
    // letters [start, end) that passed the word checks.
    template <class Keep>
    bool may_hit(const ScreenedText& text, Keep&& keep) const {
        if (always_) return true;
        if (!built_) return !patterns_.empty();
        if (patterns_.empty()) return false;
        const std::size_t n = text.letters.size();
        const auto* letters = reinterpret_cast<const unsigned char*>(text.letters.data());
        const std::uint8_t* flags = text.flags.data();
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < n; ++i) {
            state = next_[state * classes_ + class_of_[letters[i]]];
            std::uint64_t ends = lengths_[state];
            if (ends == 0 && !free_[state]) continue;
            if (free_[state]) return true;
            // A word end within `after` letters of the last letter (or the text's end).
            bool end_ok = i + after_ >= n - 1;
            for (std::size_t q = i; !end_ok && q <= i + after_; ++q) end_ok = (flags[q] & kMayEnd) != 0;
            if (!end_ok) continue;
            while (ends != 0) {
                const std::size_t length = static_cast<std::size_t>(__builtin_ctzll(ends)) + 1;
                ends &= ends - 1;
                const std::size_t start = i + 1 - length;
                const std::size_t from = start > before_ ? start - before_ : 0;
                bool start_ok = false;
                for (std::size_t q = from; !start_ok && q <= start; ++q) start_ok = (flags[q] & kMayStart) != 0;
                if (!start_ok) continue;
                if ((crossing_[state] & (std::uint64_t{1} << (length - 1))) == 0) {
                    bool crosses = false;
                    // A gap before a letter, or inside the run of a letter
                    // with letters of the occurrence on both sides.
                    for (std::size_t q = start + 1; !crosses && q <= i; ++q) {
                        crosses = (flags[q] & kHardGap) != 0 || (q < i && (flags[q] & kHardInside) != 0);
                    }
                    if (crosses) continue;
                }
                if (!details_.empty() && !fits(text, start, length)) continue;
                if (keep(start, i + 1)) return true;
            }
        }
        return false;
    }

private:
    bool fits(const ScreenedText& text, std::size_t start, std::size_t length) const;

    std::vector<std::pair<std::string, bool>> patterns_;  // letters, one word
    std::unordered_map<std::string, Detail> details_;     // by letters; absent: unchecked
    std::unordered_set<std::string> unchecked_;           // letters some pattern added without details
    std::vector<std::uint8_t> class_of_ = std::vector<std::uint8_t>(256, 0);
    std::size_t classes_ = 1;
    std::vector<std::uint32_t> next_;     // state * classes_ + class -> state
    std::vector<std::uint64_t> lengths_;  // bit L - 1: a pattern of L letters ends here
    std::vector<std::uint64_t> crossing_; // the same for patterns of several words
    std::vector<std::uint8_t> free_;      // a pattern longer than 64 letters ends here
    std::size_t before_ = 0;
    std::size_t after_ = 0;
    bool always_ = false;  // an empty pattern, or the table would be too large
    bool built_ = false;
};

}  // namespace tavrin::text

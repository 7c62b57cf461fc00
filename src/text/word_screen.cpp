/*
 * Turns keyword patterns into an Aho-Corasick table that may_hit walks with one lookup per letter.
 * add collects patterns and merges the demands of those with equal letters, and build then
 * compiles them into a trie whose gaps are filled from failure links. Each state carries bit masks
 * of the pattern lengths ending there, from which may_hit derives the start of an occurrence
 * before fits checks its details. Adding a pattern makes the table stale until the next build;
 * meanwhile may_hit lets texts through.
 */
#include "text/word_screen.h"

#include <algorithm>
#include <unordered_set>

namespace tavrin::text {
namespace {

// Largest transition table built (entries); a larger keyword set lets every
// text through to the full matcher instead.
constexpr std::size_t kMostEntries = std::size_t{1} << 23;
// Marks a missing transition while the trie grows; 0 cannot serve, being the root. The
// breadth-first pass replaces every such mark.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

}  // namespace

// The byte classes keep their old values here, since build resets them before use.
void WordScreen::clear() {
    patterns_.clear();
    details_.clear();
    unchecked_.clear();
    next_.clear();
    lengths_.clear();
    crossing_.clear();
    free_.clear();
    always_ = false;
    built_ = false;
}

void WordScreen::add(std::string_view letters, bool one_word, const Detail* detail) {
    built_ = false;
    if (letters.empty()) {
        always_ = true;
        return;
    }
    patterns_.emplace_back(std::string(letters), one_word);
    // Patterns with the same letters keep what all of them demand.
    std::string key(letters);
    // One pattern without usable details lifts the demands for its letters for good, whatever the
    // order of the add calls.
    if (detail == nullptr || (!detail->weight.empty() && detail->weight.size() != letters.size())) {
        unchecked_.insert(key);
        details_.erase(key);
        return;
    }
    if (unchecked_.count(key) != 0) return;
    auto [slot, fresh] = details_.try_emplace(key, *detail);
    if (fresh) return;
    Detail& kept = slot->second;
    kept.lead = kept.lead && detail->lead;
    kept.trail = kept.trail && detail->trail;
    if (kept.weight.empty() || detail->weight.empty()) {
        kept.weight.clear();
        kept.single.clear();
        return;
    }
    for (std::size_t k = 0; k < kept.weight.size(); ++k) {
        // Weights 1 and 2 merge to 1 with single off, so a run of 2 still passes for the second
        // pattern.
        if (kept.weight[k] != detail->weight[k]) kept.single[k] = 0;
        kept.single[k] = static_cast<std::uint8_t>(kept.single[k] && detail->single[k]);
        kept.weight[k] = std::min(kept.weight[k], detail->weight[k]);
    }
}

bool WordScreen::fits(const ScreenedText& text, std::size_t start, std::size_t length) const {
    const auto found = details_.find(text.letters.substr(start, length));
    if (found == details_.end()) return true;
    const Detail& d = found->second;
    const std::size_t last = start + length - 1;
    if (d.lead && (text.flags[start] & kMayStart) == 0) return false;
    if (d.trail && (text.flags[last] & kMayEnd) == 0) return false;
    if (d.weight.empty() || text.weight.size() != text.letters.size()) return true;
    for (std::size_t k = 0; k < length; ++k) {
        const std::uint8_t t = text.weight[start + k];
        const std::uint8_t r = d.weight[k];
        if (t < r) return false;
        const bool single = d.single[k] && (text.flags[start + k] & kMixed) == 0;
        // With r = 1, a run of 2 fails but 3 or more passes; the last letter is exempt from this,
        // though not from the minimum above.
        if (single && start + k != last && t != r && t < 3) return false;
    }
    return true;
}

void WordScreen::build(std::size_t before, std::size_t after) {
    before_ = before;
    after_ = after;
    built_ = true;
    if (always_) return;
    std::sort(patterns_.begin(), patterns_.end());
    patterns_.erase(std::unique(patterns_.begin(), patterns_.end()), patterns_.end());
    std::fill(class_of_.begin(), class_of_.end(), 0);
    classes_ = 1;
    for (const auto& [p, one_word] : patterns_) {
        for (char c : p) {
            std::uint8_t& slot = class_of_[static_cast<unsigned char>(c)];
            if (slot == 0) slot = static_cast<std::uint8_t>(classes_++);
            // Class 0 stands for bytes in no pattern and class numbers must fit in a byte, so at
            // most 254 distinct bytes are accepted.
            if (classes_ > 255) {
                always_ = true;
                return;
            }
        }
    }
    // The trie, then failure links breadth first, filling the missing
    // transitions from the failure state's.
    next_.assign(classes_, kNone);
    lengths_.assign(1, 0);
    crossing_.assign(1, 0);
    free_.assign(1, 0);
    for (const auto& [p, one_word] : patterns_) {
        std::uint32_t state = 0;
        for (char c : p) {
            // An index rather than a reference, because the resize below may move the table.
            const std::size_t slot = state * classes_ + class_of_[static_cast<unsigned char>(c)];
            if (next_[slot] == kNone) {
                if (next_.size() + classes_ > kMostEntries) {
                    always_ = true;
                    next_.clear();
                    return;
                }
                next_[slot] = static_cast<std::uint32_t>(lengths_.size());
                next_.resize(next_.size() + classes_, kNone);
                lengths_.push_back(0);
                crossing_.push_back(0);
                free_.push_back(0);
            }
            state = next_[slot];
        }
        if (p.size() <= 64) {
            // Length 64 takes bit 63, the highest; longer patterns set free_, on which may_hit
            // returns true without further checks.
            lengths_[state] |= std::uint64_t{1} << (p.size() - 1);
            if (!one_word) crossing_[state] |= std::uint64_t{1} << (p.size() - 1);
        } else {
            free_[state] = 1;
        }
    }
    std::vector<std::uint32_t> fail(lengths_.size(), 0);
    std::vector<std::uint32_t> queue;
    queue.reserve(lengths_.size());
    // The root's row must be complete first, as deeper states copy from it.
    for (std::size_t c = 0; c < classes_; ++c) {
        std::uint32_t& to = next_[c];
        if (to == kNone) {
            to = 0;
        } else {
            fail[to] = 0;
            queue.push_back(to);
        }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::uint32_t u = queue[head];
        // The failure state is shallower, so its masks and row are already final. With patterns
        // "ab" and "b", the state for "ab" holds binary 10 and gains 01, reporting both lengths.
        lengths_[u] |= lengths_[fail[u]];
        crossing_[u] |= crossing_[fail[u]];
        free_[u] |= free_[fail[u]];
        for (std::size_t c = 0; c < classes_; ++c) {
            std::uint32_t& to = next_[u * classes_ + c];
            const std::uint32_t via_fail = next_[fail[u] * classes_ + c];
            if (to == kNone) {
                to = via_fail;
            } else {
                fail[to] = via_fail;
                queue.push_back(to);
            }
        }
    }
}

}  // namespace tavrin::text

/*
 * Decides whether a word or a whole keyword is English by looking it up in three word lists
 * compiled into the program. Each list becomes a sorted index of views on first use, and lookups
 * are binary searches over it. A word that isn't listed is reduced to possible stems, and each of
 * these is looked up in the same list. The word tests compare bytes as given, so callers pass
 * lower case; only the keyword test folds case itself, then asks about each word in turn.
 */
#include "text/english_words.h"

#include <algorithm>
#include <string>
#include <vector>

#include "text/tables/english_words.inc"

namespace tavrin::text {
namespace {

using WordIndex = std::vector<std::string_view>;

// A list's words as views into the compiled text, in sorted order.
WordIndex index_of(std::string_view all, unsigned count) {
    WordIndex words;
    // The count only sizes the allocation; the loop below finds the words by their newlines.
    words.reserve(count);
    std::size_t start = 0;
    while (start < all.size()) {
        // Every word, the last included, must end in a newline: without one, find gives npos and
        // end + 1 wraps to 0, restarting the scan.
        const std::size_t end = all.find('\n', start);
        words.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Built on first use (a few megabytes, only for engines that use the policy).
const WordIndex& all_words() {
    // The sizeof - 1 leaves out the terminating NUL, which would otherwise follow the last newline
    // as a word of its own.
    static const WordIndex index =
        index_of({english_words::kWords, sizeof(english_words::kWords) - 1}, english_words::kWordsCount);
    return index;
}

const WordIndex& common_words() {
    static const WordIndex index = index_of({english_words::kCommonWords, sizeof(english_words::kCommonWords) - 1},
                                            english_words::kCommonWordsCount);
    return index;
}

const WordIndex& names() {
    static const WordIndex index =
        index_of({english_words::kNames, sizeof(english_words::kNames) - 1}, english_words::kNamesCount);
    return index;
}

bool listed(const WordIndex& words, std::string_view word) {
    // Needs the list in ascending byte order; a word out of place can be missed without any error.
    return std::binary_search(words.begin(), words.end(), word);
}

bool inflection_of(const WordIndex& words, std::string_view word);

bool ends_with(std::string_view word, std::string_view suffix) {
    // The suffix must be shorter than the word, so stripping it never leaves an empty stem.
    return word.size() > suffix.size() && word.substr(word.size() - suffix.size()) == suffix;
}

}  // namespace

bool EnglishWords::contains(std::string_view word) { return listed(all_words(), word); }

bool EnglishWords::is_english(std::string_view word) { return inflection_of(all_words(), word); }

bool EnglishWords::is_common(std::string_view word) { return inflection_of(common_words(), word); }

bool EnglishWords::is_name(std::string_view word) { return inflection_of(names(), word); }

namespace {

bool inflection_of(const WordIndex& words, std::string_view word) {
    auto contains = [&](std::string_view stem) { return listed(words, stem); };
    if (word.empty()) return false;
    if (contains(word)) return true;
    // Each recursion gets a shorter word, so stacked contractions unwind: "wouldn't've" gives
    // "wouldn't", then "would".
    if (ends_with(word, "n't")) return inflection_of(words, word.substr(0, word.size() - 3));
    for (std::string_view clitic : {"'s", "'ll", "'re", "'ve", "'d", "'m"}) {
        if (ends_with(word, clitic)) return inflection_of(words, word.substr(0, word.size() - clitic.size()));
    }
    // Only the apostrophe goes, so "dogs'" is tried as "dogs" and can still lose its plural ending
    // below.
    if (ends_with(word, "s'")) return inflection_of(words, word.substr(0, word.size() - 1));
    // Stems tried for each ending: the bare stem, the stem with e restored,
    // with y restored for i, and with a doubled final consonant undone.
    static constexpr std::string_view kEndings[] = {"s", "es", "ed", "d", "ing", "er", "ers", "est"};
    for (std::string_view ending : kEndings) {
        if (!ends_with(word, ending)) continue;
        const std::string_view stem = word.substr(0, word.size() - ending.size());
        if (stem.size() < 2) continue;
        if (contains(stem)) return true;
        // After "s" or "d" the stem still has its own e ("hates", "hated"); restoring one there
        // would let "brids" pass as "bride".
        if (ending != "s" && ending != "d" && contains(std::string(stem) + "e")) return true;
        // "cities" less "es" is "citi", which becomes "city".
        if (stem.back() == 'i' && contains(std::string(stem.substr(0, stem.size() - 1)) + "y")) return true;
        // "running" less "ing" is "runn", which becomes "run".
        if (stem.size() >= 3 && stem.back() == stem[stem.size() - 2] && contains(stem.substr(0, stem.size() - 1))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool EnglishWords::is_english_keyword(std::string_view keyword) {
    // Letters Arabizi never writes, or three of one letter in a row ("kkk"),
    // make a keyword Latin only: read as Arabizi it would shrink to another word.
    const bool letters_only = std::all_of(keyword.begin(), keyword.end(), [](char c) {
        return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == ' ';
    });
    for (std::size_t i = 0; letters_only && i < keyword.size(); ++i) {
        const char c = static_cast<char>(keyword[i] | 0x20);
        if (c == 'c' || c == 'p' || c == 'v' || c == 'x') return true;
        // The range check on c keeps three spaces in a row from counting as a tripled letter.
        if (i >= 2 && (keyword[i] | 0x20) == (keyword[i - 1] | 0x20) && (keyword[i] | 0x20) == (keyword[i - 2] | 0x20) &&
            c >= 'a' && c <= 'z') {
            return true;
        }
    }
    std::string word;
    bool any = false;
    // The extra step past the end acts as a space, so the last word is tested too.
    for (std::size_t i = 0; i <= keyword.size(); ++i) {
        const char c = i < keyword.size() ? keyword[i] : ' ';
        if (c >= 'A' && c <= 'Z') {
            word.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c == '\'' && !word.empty())) {
            word.push_back(c);
        } else if (c == ' ' || c == '-') {
            if (word.empty()) continue;
            if (!is_english(word)) return false;
            any = true;
            word.clear();
        } else {
            return false;
        }
    }
    // Stays false for a keyword that is empty or only spaces and hyphens.
    return any;
}

}  // namespace tavrin::text

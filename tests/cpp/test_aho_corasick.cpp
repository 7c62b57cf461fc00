/*
 * Checks a multi-keyword text search against hand-worked results and against a brute-force
 * reference. The tests share one order of calls: add keywords, call build(), then search, and
 * several of them show what happens when that order is broken. Matches are turned into (keyword,
 * start, end) tuples, so one comparison of vectors checks content, offsets and order together. The
 * random tests draw keyword sets and texts from fixed seeds and pass them to a common helper,
 * which holds search, first_match and contains_any to the same expected list. A parameterised test
 * at the end varies how many children one node has.
 */
#include "text/aho_corasick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using tavrin::text::AhoCorasick;
using tavrin::text::KeywordMatch;

using Triple = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// Each Triple owns a std::string, so the keyword text is compared by value and embedded zero bytes
// count. The end offset is one past the last matched byte.
std::vector<Triple> as_triples(const std::vector<KeywordMatch>& matches) {
    std::vector<Triple> out;
    for (const KeywordMatch& m : matches) out.emplace_back(m.keyword, m.start, m.end);
    return out;
}

// Keeps the order in which search() reports matches; nothing is sorted, so tests using this also
// pin the reporting order.
std::vector<Triple> find_all(const AhoCorasick& automaton, std::string_view text) {
    return as_triples(automaton.search(text));
}

// Leaves the automaton unbuilt: the caller must call build() before it can expect matches.
void add_all(AhoCorasick& automaton, const std::vector<std::string>& keywords) {
    for (const std::string& k : keywords) automaton.add_keyword(k);
}

// In "ushers", "she" and "he" both end at 4, so the longer one comes first; "hers" starts together
// with "he" but ends at 6 and is therefore last.
TEST(AhoCorasick, ClassicUshersExample) {
    AhoCorasick automaton;
    add_all(automaton, {"he", "she", "hers"});
    automaton.build();
    EXPECT_EQ(find_all(automaton, "ushers"),
              (std::vector<Triple>{{"she", 1, 4}, {"he", 2, 4}, {"hers", 2, 6}}));
    EXPECT_TRUE(automaton.contains_any("ushers"));
}

// Searching before build() is allowed and gives an empty result, even though the text equals a
// keyword.
TEST(AhoCorasick, UnbuiltAutomatonFindsNothing) {
    AhoCorasick automaton;
    add_all(automaton, {"he", "she"});
    EXPECT_TRUE(automaton.search("she").empty());
    EXPECT_FALSE(automaton.contains_any("she"));
}

TEST(AhoCorasick, NewlyConstructedFindsNothing) {
    const AhoCorasick automaton;
    EXPECT_TRUE(automaton.search("anything").empty());
    EXPECT_FALSE(automaton.contains_any("anything"));
}

// A new keyword takes the whole automaton out of service, not just itself: "cat" was found a
// moment earlier and is missing too until the second build().
TEST(AhoCorasick, AddAfterBuildHidesEverythingUntilRebuilt) {
    AhoCorasick automaton;
    automaton.add_keyword("cat");
    automaton.build();
    ASSERT_EQ(find_all(automaton, "a cat"), (std::vector<Triple>{{"cat", 2, 5}}));

    automaton.add_keyword("dog");
    EXPECT_TRUE(automaton.search("a cat and a dog").empty());
    EXPECT_FALSE(automaton.contains_any("a cat and a dog"));

    automaton.build();
    EXPECT_EQ(find_all(automaton, "a cat and a dog"), (std::vector<Triple>{{"cat", 2, 5}, {"dog", 12, 15}}));
}

// There is deliberately no second build() here: the match on "cat" shows that adding an empty
// keyword does not discard the built state.
TEST(AhoCorasick, EmptyKeywordKeepsABuiltAutomatonBuilt) {
    AhoCorasick automaton;
    automaton.add_keyword("cat");
    automaton.build();
    automaton.add_keyword("");
    EXPECT_EQ(find_all(automaton, "cat"), (std::vector<Triple>{{"cat", 0, 3}}));
    EXPECT_TRUE(automaton.contains_any("cat"));
}

// The counterpart of the case above: "dog" has already made the automaton unbuilt, and the empty
// keyword after it must not bring the old results back.
TEST(AhoCorasick, EmptyKeywordKeepsAnUnbuiltAutomatonUnbuilt) {
    AhoCorasick automaton;
    automaton.add_keyword("cat");
    automaton.build();
    automaton.add_keyword("dog");
    automaton.add_keyword("");
    EXPECT_TRUE(automaton.search("cat dog").empty());
}

// An empty string occurs at every position of a text, so reporting it would flood the results; it
// is expected to yield no match at all.
TEST(AhoCorasick, EmptyKeywordIsNeverReported) {
    AhoCorasick automaton;
    automaton.add_keyword("");
    automaton.build();
    EXPECT_TRUE(automaton.search("abc").empty());
    EXPECT_FALSE(automaton.contains_any("abc"));
}

TEST(AhoCorasick, BuildWithoutKeywordsFindsNothingAndAcceptsLaterKeywords) {
    AhoCorasick automaton;
    automaton.build();
    EXPECT_TRUE(automaton.search("abc").empty());
    EXPECT_FALSE(automaton.contains_any("abc"));
    automaton.add_keyword("b");
    automaton.build();
    EXPECT_EQ(find_all(automaton, "abc"), (std::vector<Triple>{{"b", 1, 2}}));
}

TEST(AhoCorasick, MatchingIsCaseSensitive) {
    AhoCorasick automaton;
    automaton.add_keyword("bad");
    automaton.build();
    EXPECT_TRUE(automaton.search("BAD Bad bAd").empty());
    EXPECT_FALSE(automaton.contains_any("BAD Bad bAd"));
    EXPECT_EQ(find_all(automaton, "Bad bad"), (std::vector<Triple>{{"bad", 4, 7}}));
}

// At end 2 of "abab" the two copies of "ab" come out next to each other, before the shorter "b"
// that was added between them. Length decides first, and each copy gives its own match.
TEST(AhoCorasick, DuplicateKeywordIsReportedTwiceAdjacent) {
    AhoCorasick automaton;
    add_all(automaton, {"ab", "b", "ab"});
    automaton.build();
    EXPECT_EQ(find_all(automaton, "abab"), (std::vector<Triple>{{"ab", 0, 2},
                                                                {"ab", 0, 2},
                                                                {"b", 1, 2},
                                                                {"ab", 2, 4},
                                                                {"ab", 2, 4},
                                                                {"b", 3, 4}}));
}

TEST(AhoCorasick, KeywordEqualToTheWholeText) {
    AhoCorasick automaton;
    automaton.add_keyword("whole text");
    automaton.build();
    EXPECT_EQ(find_all(automaton, "whole text"), (std::vector<Triple>{{"whole text", 0, 10}}));
}

// Counted in letters the match would be 3 to 7; counted in bytes it is 5 to 13.
TEST(AhoCorasick, Utf8OffsetsCountBytes) {
    AhoCorasick automaton;
    const std::string donkey = "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1";  // حمار, 4 letters, 8 bytes
    automaton.add_keyword(donkey);
    automaton.build();
    const std::string text = "\xD9\x8A\xD8\xA7 " + donkey;  // "يا " is 5 bytes
    EXPECT_EQ(find_all(automaton, text), (std::vector<Triple>{{donkey, 5, 13}}));
}

// Offsets 1 and 3 lie at the first byte of each two-byte letter, so a match may cover only part of
// a character.
TEST(AhoCorasick, PartialUtf8CharacterMatchesBytewise) {
    AhoCorasick automaton;
    automaton.add_keyword("\xD8");  // a lead byte on its own is still a keyword
    automaton.build();
    EXPECT_EQ(find_all(automaton, "a\xD8\xA7\xD8\xB1"), (std::vector<Triple>{{"\xD8", 1, 2}, {"\xD8", 3, 4}}));
}

TEST(AhoCorasick, OverlappingSingleLetter) {
    AhoCorasick automaton;
    automaton.add_keyword("a");
    automaton.build();
    EXPECT_EQ(find_all(automaton, "aa"), (std::vector<Triple>{{"a", 0, 1}, {"a", 1, 2}}));
}

// At end 2 both keywords match and "aa" precedes "a", while the "a" ending at 1 comes before
// either.
TEST(AhoCorasick, OverlappingNestedKeywords) {
    AhoCorasick automaton;
    add_all(automaton, {"a", "aa"});
    automaton.build();
    EXPECT_EQ(find_all(automaton, "aa"), (std::vector<Triple>{{"a", 0, 1}, {"aa", 0, 2}, {"a", 1, 2}}));
}

// The keywords go in shortest first and all end at 3, so plain insertion order would give exactly
// the reverse of the expected list.
TEST(AhoCorasick, LongestFirstAtTheSameEndWhateverTheInsertionOrder) {
    AhoCorasick automaton;
    add_all(automaton, {"c", "bc", "abc"});
    automaton.build();
    EXPECT_EQ(find_all(automaton, "abc"), (std::vector<Triple>{{"abc", 0, 3}, {"bc", 1, 3}, {"c", 2, 3}}));
}

TEST(AhoCorasick, EmptyTextFindsNothing) {
    AhoCorasick automaton;
    automaton.add_keyword("a");
    automaton.build();
    EXPECT_TRUE(automaton.search("").empty());
    EXPECT_FALSE(automaton.contains_any(""));
}

TEST(AhoCorasick, ByteZeroIsAnOrdinarySymbol) {
    AhoCorasick automaton;
    // The explicit length is needed: built from the literal alone, the string would stop at the
    // zero byte and hold just "a".
    const std::string keyword("a\0b", 3);
    automaton.add_keyword(keyword);
    automaton.add_keyword(std::string(1, '\0'));
    automaton.build();
    const std::string text("xa\0by", 5);
    EXPECT_EQ(find_all(automaton, text), (std::vector<Triple>{{std::string(1, '\0'), 2, 3}, {keyword, 1, 4}}));
    // The zero byte in the keyword must really be present in the text; "ab" without it is no
    // match.
    EXPECT_FALSE(automaton.contains_any("ab"));
}

TEST(AhoCorasick, RebuildingTwiceChangesNothing) {
    AhoCorasick automaton;
    add_all(automaton, {"he", "she", "hers"});
    automaton.build();
    const auto first = find_all(automaton, "ushers shehers");
    automaton.build();
    EXPECT_EQ(find_all(automaton, "ushers shehers"), first);
}

TEST(AhoCorasick, FailureLinkFromADeepNode) {
    // After "abcd" fails on 'x', the automaton must resume at "cd" (via "bcd"
    // not being a node) and still find "cdx".
    AhoCorasick automaton;
    add_all(automaton, {"abcde", "cdx"});
    automaton.build();
    EXPECT_EQ(find_all(automaton, "abcdx"), (std::vector<Triple>{{"cdx", 2, 5}}));
}

// Every occurrence, ordered by end ascending, then by length descending, with
// duplicates of one keyword in insertion order.
std::vector<Triple> naive_all_occurrences(const std::vector<std::string>& keywords, std::string_view text) {
    std::vector<Triple> out;
    std::size_t longest = 0;
    for (const std::string& k : keywords) longest = std::max(longest, k.size());
    for (std::size_t end = 1; end <= text.size(); ++end) {
        // Starting at the smaller of longest and end keeps end - len from going below zero, and
        // stopping at 1 keeps the unsigned len from wrapping. For "a" and "aa" in "aa", end 1
        // tries length 1, then end 2 tries length 2 before 1.
        for (std::size_t len = std::min(longest, end); len >= 1; --len) {
            const std::string_view tail = text.substr(end - len, len);
            // Scanning the whole list without stopping at the first hit yields one match per copy
            // of a repeated keyword.
            for (const std::string& k : keywords) {
                if (k == tail) out.emplace_back(k, end - len, end);
            }
        }
    }
    return out;
}

// Checks search, first_match and contains_any against the naive reference.
void expect_agrees_with_naive(const AhoCorasick& automaton, const std::vector<std::string>& keywords,
                              const std::string& text, int trial) {
    const auto expected = naive_all_occurrences(keywords, text);
    // A failed ASSERT returns from this helper only, so the calling loop carries on; the trial
    // number tells which keyword set failed.
    ASSERT_EQ(find_all(automaton, text), expected) << "trial " << trial;
    ASSERT_EQ(automaton.contains_any(text), !expected.empty()) << "trial " << trial;
    const auto first = automaton.first_match(text);
    ASSERT_EQ(first.has_value(), !expected.empty()) << "trial " << trial;
    if (first) {
        // The first match is the one that ends earliest, not the one that starts earliest: with
        // "abcd" and "bc" in "abcd" it is "bc" at 1 to 3. Calling front() is valid because the
        // check above has tied a present match to a non-empty list.
        ASSERT_EQ(Triple(first->keyword, first->start, first->end), expected.front()) << "trial " << trial;
    }
}

TEST(AhoCorasick, AgreesWithNaiveSearchOnRandomKeywordSets) {
    std::mt19937 rng(7);
    // The length 5 keeps the zero byte in the alphabet. With so few symbols, short keywords often
    // recur and overlap in the texts.
    const std::string alphabet = std::string("abc\0\xFF", 5);
    std::uniform_int_distribution<std::size_t> symbol(0, alphabet.size() - 1);
    auto random_string = [&](int min_len, int max_len) {
        std::uniform_int_distribution<int> len(min_len, max_len);
        std::string s;
        for (int n = len(rng); n > 0; --n) s.push_back(alphabet[symbol(rng)]);
        return s;
    };
    std::uniform_int_distribution<int> keyword_count(1, 8);
    for (int trial = 0; trial < 400; ++trial) {
        AhoCorasick automaton;
        std::vector<std::string> keywords;
        const int count = keyword_count(rng);
        for (int i = 0; i < count; ++i) {
            // Sometimes repeat an earlier keyword to exercise duplicates.
            std::string k = (!keywords.empty() && rng() % 5 == 0) ? keywords[rng() % keywords.size()]
                                                                   : random_string(1, 4);
            keywords.push_back(k);
            automaton.add_keyword(k);
            // Build at random moments: results must reflect all keywords at the last build.
            if (rng() % 3 == 0) automaton.build();
        }
        // The last random build may have come before the last keywords were added, so a final one
        // is required before comparing with the full list.
        automaton.build();
        for (int t = 0; t < 5; ++t) expect_agrees_with_naive(automaton, keywords, random_string(0, 30), trial);
    }
}

TEST(AhoCorasick, AgreesWithNaiveSearchWithWideFanOut) {
    // Keywords share a few prefixes and continue with any of the 256 byte
    // values, so inner nodes get far more than 16 children; texts are made
    // of keyword pieces and random bytes so that matches are frequent.
    std::mt19937 rng(21);
    // Drawn as int and cast later, since the standard does not allow character types for
    // uniform_int_distribution.
    std::uniform_int_distribution<int> any_byte(0, 255);
    const std::vector<std::string> prefixes = {"a", "ab", "\xD8", std::string(1, '\0'), "b"};
    for (int trial = 0; trial < 60; ++trial) {
        AhoCorasick automaton;
        std::vector<std::string> keywords;
        // Grows from 20 keywords in the first trial to 197 in the last.
        const int count = 20 + trial * 3;
        for (int i = 0; i < count; ++i) {
            std::string k = prefixes[rng() % prefixes.size()];
            // Adds zero to two bytes, so a bare prefix can itself be a keyword that ends on an
            // inner node.
            for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) k.push_back(static_cast<char>(any_byte(rng)));
            keywords.push_back(k);
            automaton.add_keyword(k);
            if (rng() % 17 == 0) automaton.build();
        }
        automaton.build();
        for (int t = 0; t < 10; ++t) {
            std::string text;
            for (int piece = static_cast<int>(rng() % 12); piece > 0; --piece) {
                if (rng() % 2) {
                    text += keywords[rng() % keywords.size()];
                } else {
                    text.push_back(static_cast<char>(any_byte(rng)));
                }
            }
            expect_agrees_with_naive(automaton, keywords, text, trial);
        }
    }
}

// The parameter is the number of children given to the node under test.
class FanOut : public ::testing::TestWithParam<int> {};

TEST_P(FanOut, EveryChildOfOneNodeIsReachable) {
    // Node "p" gets exactly n children, the bytes 0, 5, 10, ... (wrapping).
    const int n = GetParam();
    AhoCorasick automaton;
    std::vector<std::string> keywords;
    for (int i = 0; i < n; ++i) keywords.push_back(std::string("p") + static_cast<char>((i * 5) % 256));
    add_all(automaton, keywords);
    automaton.build();
    // Trying all 256 byte values also covers the absent children, which must not be mistaken for
    // present ones.
    for (int b = 0; b < 256; ++b) {
        const std::string text = std::string("xp") + static_cast<char>(b);
        // Inverts the formula (i * 5) % 256, which works only while no product wraps, that is for
        // n up to 52. With n = 15, byte 70 is a child (70 / 5 = 14) and byte 75 is not.
        const bool child = b % 5 == 0 && b / 5 < n;
        const auto matches = find_all(automaton, text);
        if (child) {
            // The leading "x" shifts the match to start at 1, so the expected keyword is the text
            // without its first byte.
            EXPECT_EQ(matches, (std::vector<Triple>{{text.substr(1), 1, 3}})) << "byte " << b;
        } else {
            EXPECT_TRUE(matches.empty()) << "byte " << b;
        }
        EXPECT_EQ(automaton.contains_any(text), child) << "byte " << b;
    }
}

// The sizes sit on and around 16, and 52 is the largest that the child test allows: its last byte
// is 51 * 5 = 255.
INSTANTIATE_TEST_SUITE_P(Sizes, FanOut, ::testing::Values(1, 15, 16, 17, 32, 52), tavrin::testing::CaseName());

// An unbuilt automaton, an empty text and a text without a keyword all give an empty optional;
// only "bab" after build() yields a match.
TEST(AhoCorasick, FirstMatchOfEmptyOrUnbuiltIsNothing) {
    AhoCorasick automaton;
    automaton.add_keyword("a");
    EXPECT_FALSE(automaton.first_match("a").has_value());
    automaton.build();
    EXPECT_FALSE(automaton.first_match("").has_value());
    EXPECT_FALSE(automaton.first_match("bcd").has_value());
    const auto first = automaton.first_match("bab");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Triple(first->keyword, first->start, first->end), Triple("a", 1, 2));
}

}  // namespace

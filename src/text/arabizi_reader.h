#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::text {

// Reads the Latin-script words of a message as the Arabic they may spell,
// with the conventions Arabizi writers use, and finds the Arabic keywords
// they spell. Where the canonical form transliterates letter by letter, this
// reads a word the way its writer meant it:
//
// - digraphs: sh/ch ش, kh خ, gh غ, th ث or ذ, dh ذ or ض or ظ, dj/j/g ج,
//   ou/oo/u/o/w و, ee/i/y/ie ي, aa/a/e ا;
// - the digits of every dialect: 2 ء or ق, 3 ع, 3' غ, 4 ش, 5 خ, 6 ط or ظ,
//   7 ح, 7' خ, 8 غ or ق, 9 ق or ص, 9' ض; q, g, k and ' may also be ق;
// - short vowels, which Arabic leaves unwritten, may stand anywhere between
//   letters; a doubled consonant is one (shadda);
// - a final ة is written a, e, ah, eh, at or et;
// - clitics in Latin spelling: w(a), f(a), b(i), l(i), el/al/il and their
//   combinations, ya before the word; ak, ek, ik, k, ki, kom, hom, ha, o, ou,
//   u, h, i, y, na, ni, at, een, in, oun, un after it.
//
// Each Latin word is matched against a trie of the keywords' canonical
// Arabic forms by a search over (trie node, position) pairs, each visited at
// most once, so a word costs at most (keyword letters x word length) steps.
// Not synchronised: its owner locks.
class ArabiziReader {
public:
    // A keyword's canonical Arabic form (letters of the Arabic block,
    // canonical folding applied) and the index its owner knows it by.
    void add(std::string_view canonical_arabic, std::uint32_t index);
    bool empty() const { return nodes_.size() <= 1; }

    struct Hit {
        std::uint32_t keyword = 0;
        std::size_t begin = 0;  // original bytes of the whole word, clitics included
        std::size_t end = 0;
    };
    // Every keyword spelled by a Latin word of the text (each word and
    // keyword once).
    void find(std::string_view text, std::vector<Hit>& hits) const;

    // The Arabic spellings (canonical form) an Arabizi keyword may stand
    // for, for matching it in Arabic script: its digraphs read as one
    // letter, each ambiguous digit each way, a final a/e/ah/eh as ة, short
    // vowels dropped or written as long ones. At most `limit` of them.
    static std::vector<std::string> arabic_spellings(std::string_view arabizi, std::size_t limit = 64);

private:
    struct Node {
        std::vector<std::pair<char32_t, std::uint32_t>> children;
        std::vector<std::uint32_t> keywords;  // keywords ending here
        std::uint8_t depth = 0;
    };
    struct Letter {
        char c;               // ASCII letter, digit or apostrophe, lower case
        std::size_t begin;    // original bytes
        std::size_t end;
    };
    void search(const std::vector<Letter>& word, std::vector<Hit>& hits) const;

    const std::vector<std::string_view>& spellings_at(char32_t letter, std::uint32_t child) const;
    void index_root();

    std::vector<Node> nodes_{Node{}};
    // The root's children by the first character of each spelling, so a
    // word is tried only against the letters it can begin.
    std::array<std::vector<std::pair<std::uint32_t, std::string_view>>, 128> root_index_{};
};

}  // namespace tavrin::text

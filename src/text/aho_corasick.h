#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::text {

// One occurrence of a keyword in a searched text; offsets count bytes.
struct KeywordMatch {
    std::string keyword{};     // the keyword exactly as it was added
    std::uint64_t start = 0;   // first byte of the occurrence
    std::uint64_t end = 0;     // one past the last byte: start + keyword size
};

// One trie node: one distinct keyword prefix.
struct TrieNode {
    std::unordered_map<unsigned char, std::uint64_t> children{};
    std::uint64_t fail = 0;         // longest proper suffix that is a node
    std::uint64_t output_link = 0;  // nearest node on the fail chain with outputs
    std::vector<std::string> outputs{};  // keywords ending exactly here
};

// The engine's keyword list: an Aho-Corasick automaton over raw bytes that
// finds every occurrence of every keyword in one left-to-right pass. Matching
// is exact (no case folding, no normalization).
//
// Calling order: add_keyword any number of times, then build, then search.
// Between an add and the next build the automaton is unbuilt and finds
// nothing, so a search never sees a half-updated keyword set.
//
// Thread safety: search and contains_any hold the lock shared and may run
// concurrently; add_keyword and build hold it exclusively. The object owns its
// keywords and contains its lock, so it is neither copied nor moved.
class AhoCorasick {
public:
    AhoCorasick();
    AhoCorasick(const AhoCorasick&) = delete;
    AhoCorasick& operator=(const AhoCorasick&) = delete;

    // Adds one keyword (an empty one is ignored) and leaves the automaton unbuilt.
    void add_keyword(std::string_view keyword);

    // Recomputes failure and output links over the whole trie.
    void build();

    // Every occurrence of every keyword, ordered by end; among matches sharing
    // an end, longest keyword first (duplicates adjacent). So the first element
    // is the occurrence that ends earliest, and the longest of those.
    std::vector<KeywordMatch> search(std::string_view text) const;

    // Whether any keyword occurs; stops at the first hit and allocates nothing.
    bool contains_any(std::string_view text) const;

private:
    std::uint64_t step(std::uint64_t state, unsigned char byte) const;

    std::vector<TrieNode> nodes;
    bool built = false;
    mutable std::shared_mutex lock;
};

}  // namespace tavrin::text

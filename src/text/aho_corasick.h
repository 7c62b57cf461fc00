#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "text/writer_first_mutex.h"

namespace tavrin::text {

// One occurrence of a keyword in a searched text; offsets count bytes.
struct KeywordMatch {
    std::string keyword{};     // the keyword exactly as it was added
    std::uint64_t start = 0;   // first byte of the occurrence
    std::uint64_t end = 0;     // one past the last byte: start + keyword size
};

// The engine's keyword list: an Aho-Corasick automaton over raw bytes that
// finds every occurrence of every keyword in one left-to-right pass. Matching
// is exact (no case folding, no normalization).
//
// Calling order: add_keyword any number of times, then build, then search.
// Between an add and the next build the automaton is unbuilt and finds
// nothing, so a search never sees a half-updated keyword set. Every build
// recomputes the whole trie from the keyword list.
//
// Layout: the trie is stored breadth-first in flat arrays. A node's children
// are consecutive nodes, created in the order of its sorted edge labels, so
// edge e always leads to node e + 1 and only the labels are stored (the root
// also has a dense 256-entry table). Memory stays proportional to the number
// of distinct prefixes and a transition is one short scan. Missing edges are
// resolved at search time through failure links, never precomputed into a
// full table.
//
// Thread safety: search, first_match and contains_any hold the lock shared
// and may run concurrently; add_keyword and build hold it exclusively, and a
// waiting one goes before searches that come after it. The
// object owns its keywords and contains its lock, so it is neither copied nor
// moved.
class AhoCorasick {
public:
    AhoCorasick() = default;
    AhoCorasick(const AhoCorasick&) = delete;
    AhoCorasick& operator=(const AhoCorasick&) = delete;

    // Adds one keyword (an empty one is ignored) and leaves the automaton unbuilt.
    void add_keyword(std::string_view keyword);

    // Recomputes the trie, failure links and output links for all keywords.
    void build();

    // Every occurrence of every keyword, ordered by end; among matches sharing
    // an end, longest keyword first (a keyword added n times appears n times
    // in a row). So the first element is the occurrence that ends earliest,
    // and the longest of those.
    std::vector<KeywordMatch> search(std::string_view text) const;

    // The first element search would return, found without collecting the
    // others: the scan stops at the earliest end position that has a match.
    std::optional<KeywordMatch> first_match(std::string_view text) const;

    // Whether any keyword occurs; stops at the first hit and allocates nothing.
    bool contains_any(std::string_view text) const;

private:
    using NodeIndex = std::uint32_t;

    // A distinct keyword: its bytes in keyword_bytes, how often it was added,
    // and (once built) the trie node where it ends.
    struct Keyword {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        std::uint32_t count = 0;
        NodeIndex node = 0;
    };

    // Eight bytes per node. The edges of node u are [edges_of(u), edges_of(u + 1));
    // the top bits of `edges` mark nodes that end a keyword and nodes at
    // which some keyword ends (the node's own or one on its failure chain).
    struct TrieNode {
        std::uint32_t edges = 0;
        NodeIndex fail = 0;  // longest proper suffix that is a node
    };
    static constexpr std::uint32_t kEndsKeyword = 1u << 31;
    static constexpr std::uint32_t kHasOutput = 1u << 30;
    static constexpr std::uint32_t kEdgeMask = kHasOutput - 1;

    // Edge e leads to the node created with it, right after the root's index.
    static NodeIndex target_of(std::uint32_t edge) { return edge + 1; }
    std::uint32_t edges_of(NodeIndex node) const { return nodes[node].edges & kEdgeMask; }
    bool ends_keyword(NodeIndex node) const { return (nodes[node].edges & kEndsKeyword) != 0; }
    bool has_output(NodeIndex node) const { return (nodes[node].edges & kHasOutput) != 0; }
    NodeIndex child(NodeIndex node, unsigned char byte) const;
    NodeIndex step(NodeIndex state, unsigned char byte) const;
    const Keyword& keyword_at(NodeIndex node) const;
    KeywordMatch match_at(const Keyword& keyword, std::uint64_t end) const;

    // Distinct keywords added before the last build, ordered by their node.
    std::string keyword_bytes;
    std::vector<Keyword> keywords;
    // Keywords added since the last build, in the order added.
    std::string pending_bytes;
    std::vector<Keyword> pending;

    // Breadth-first trie; node 0 is the root. nodes has one extra sentinel
    // entry whose edges close the last node's edge run.
    std::vector<TrieNode> nodes;
    std::vector<unsigned char> edge_labels;  // padded so 32-byte loads stay in bounds
    std::vector<NodeIndex> root_next;        // 256 entries; 0 = no edge

    bool built = false;
    mutable WriterFirstMutex lock;
};

}  // namespace tavrin::text

#include "text/aho_corasick.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::text {
namespace {

// Labels are read 32 at a time, so the label array carries this many spare bytes.
constexpr std::size_t kLabelPadding = 32;

// Edge runs up to this long are compared all at once; longer ones (rare
// below the root) are binary searched.
constexpr std::uint32_t kScannedRun = 32;

}  // namespace

void AhoCorasick::add_keyword(std::string_view keyword) {
    if (keyword.empty()) return;
    std::unique_lock guard(lock);
    built = false;
    // Edge indices share 32 bits with two flags, so the keywords of one build
    // may hold up to 1 GiB of text (every node but the root ends one keyword byte).
    if (keyword.size() >= kEdgeMask - 1 - pending_bytes.size()) throw std::length_error("keywords exceed 1 GiB");
    const auto offset = static_cast<std::uint32_t>(pending_bytes.size());
    pending_bytes.append(keyword);
    pending.push_back(Keyword{offset, static_cast<std::uint32_t>(keyword.size()), 1, 0});
}

void AhoCorasick::build() {
    std::unique_lock guard(lock);
    if (keyword_bytes.size() + pending_bytes.size() >= kEdgeMask - 1) throw std::length_error("keywords exceed 1 GiB");

    // 1. The distinct keywords in byte order, with how often each was added:
    //    the previous list merged with the keywords added since.
    const auto text_of = [](const std::string& bytes, const Keyword& k) {
        return std::string_view(bytes.data() + k.offset, k.length);
    };
    std::vector<std::uint32_t> old_order(keywords.size());
    std::iota(old_order.begin(), old_order.end(), 0u);
    std::sort(old_order.begin(), old_order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return text_of(keyword_bytes, keywords[a]) < text_of(keyword_bytes, keywords[b]);
    });
    std::vector<std::uint32_t> new_order(pending.size());
    std::iota(new_order.begin(), new_order.end(), 0u);
    std::stable_sort(new_order.begin(), new_order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return text_of(pending_bytes, pending[a]) < text_of(pending_bytes, pending[b]);
    });
    std::string merged_bytes;
    merged_bytes.reserve(keyword_bytes.size() + pending_bytes.size());
    std::vector<Keyword> merged;
    merged.reserve(keywords.size() + pending.size());
    const auto append = [&](std::string_view text, std::uint32_t count) {
        if (!merged.empty() && text_of(merged_bytes, merged.back()) == text) {
            merged.back().count += count;
            return;
        }
        merged.push_back(Keyword{static_cast<std::uint32_t>(merged_bytes.size()), static_cast<std::uint32_t>(text.size()), count, 0});
        merged_bytes.append(text);
    };
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < old_order.size() || b < new_order.size()) {
        const bool take_old = b == new_order.size() ||
            (a < old_order.size() &&
             text_of(keyword_bytes, keywords[old_order[a]]) <= text_of(pending_bytes, pending[new_order[b]]));
        if (take_old) {
            append(text_of(keyword_bytes, keywords[old_order[a]]), keywords[old_order[a]].count);
            ++a;
        } else {
            append(text_of(pending_bytes, pending[new_order[b]]), 1);
            ++b;
        }
    }
    old_order = {};
    new_order = {};

    // 2. The trie, breadth first. Each node stands for a run of keywords
    //    sharing its prefix; its children split the run by the next byte.
    //    Every keyword adds the nodes of its bytes past the prefix it shares
    //    with the keyword before it, so the arrays are allocated once.
    std::size_t node_count = 1;
    for (std::size_t k = 0; k < merged.size(); ++k) {
        const std::string_view text = text_of(merged_bytes, merged[k]);
        std::size_t shared = 0;
        if (k > 0) {
            const std::string_view previous = text_of(merged_bytes, merged[k - 1]);
            const auto limit = std::min(previous.size(), text.size());
            while (shared < limit && previous[shared] == text[shared]) ++shared;
        }
        node_count += text.size() - shared;
    }
    struct Run {
        std::uint32_t first = 0;
        std::uint32_t last = 0;  // one past
        std::uint32_t depth = 0;
    };
    std::vector<TrieNode> new_nodes;
    new_nodes.reserve(node_count + 1);
    new_nodes.emplace_back();
    std::vector<Run> runs;
    runs.reserve(node_count);
    runs.push_back(Run{0, static_cast<std::uint32_t>(merged.size()), 0});
    std::vector<unsigned char> labels;
    labels.reserve(node_count - 1 + kLabelPadding);
    const auto byte_at = [&](std::uint32_t k, std::uint32_t depth) {
        return static_cast<unsigned char>(merged_bytes[merged[k].offset + depth]);
    };
    for (NodeIndex u = 0; u < new_nodes.size(); ++u) {
        const Run run = runs[u];
        new_nodes[u].edges = static_cast<std::uint32_t>(labels.size());
        std::uint32_t first = run.first;
        if (first < run.last && merged[first].length == run.depth) {
            new_nodes[u].edges |= kEndsKeyword | kHasOutput;
            merged[first++].node = u;
        }
        while (first < run.last) {
            const unsigned char label = byte_at(first, run.depth);
            std::uint32_t last = first + 1;
            while (last < run.last && byte_at(last, run.depth) == label) ++last;
            labels.push_back(label);
            new_nodes.emplace_back();
            runs.push_back(Run{first, last, run.depth + 1});
            first = last;
        }
    }
    runs = {};
    new_nodes.push_back(TrieNode{static_cast<std::uint32_t>(labels.size()), 0});
    labels.resize(labels.size() + kLabelPadding, 0);
    std::sort(merged.begin(), merged.end(), [](const Keyword& x, const Keyword& y) { return x.node < y.node; });

    std::vector<NodeIndex> new_root_next(256, 0);
    for (std::uint32_t e = new_nodes[0].edges & kEdgeMask; e < (new_nodes[1].edges & kEdgeMask); ++e) {
        new_root_next[labels[e]] = target_of(e);
    }

    // Commit; nothing below allocates.
    keyword_bytes.swap(merged_bytes);
    keywords.swap(merged);
    pending_bytes = std::string();
    pending = std::vector<Keyword>();
    nodes.swap(new_nodes);
    edge_labels.swap(labels);
    root_next.swap(new_root_next);

    // 3. Failure links, parents before children. A node has output when it
    //    ends a keyword or its failure node has output.
    for (NodeIndex u = 0; u + 1 < nodes.size(); ++u) {
        for (std::uint32_t e = edges_of(u); e < edges_of(u + 1); ++e) {
            const unsigned char label = edge_labels[e];
            const NodeIndex v = target_of(e);
            NodeIndex w = 0;
            if (u != 0) {
                NodeIndex f = nodes[u].fail;
                while (true) {
                    const NodeIndex next = f == 0 ? root_next[label] : child(f, label);
                    if (next != 0 || f == 0) {
                        w = next;
                        break;
                    }
                    f = nodes[f].fail;
                }
            }
            nodes[v].fail = w;
            if (has_output(w)) nodes[v].edges |= kHasOutput;
        }
    }
    built = true;
}

// The child of `node` along `byte`, or 0 when there is none (the root is
// nobody's child). The labels of one node are sorted and distinct.
AhoCorasick::NodeIndex AhoCorasick::child(NodeIndex node, unsigned char byte) const {
    const std::uint32_t first = edges_of(node);
    const std::uint32_t count = edges_of(node + 1) - first;
    const unsigned char* labels = edge_labels.data() + first;
#if defined(__SSE2__)
    if (count <= kScannedRun) {
        const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
        const auto low = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(labels)), wanted)));
        const auto high = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + 16)), wanted)));
        const auto in_run = static_cast<std::uint32_t>((std::uint64_t{1} << count) - 1);
        const std::uint32_t hits = (low | (high << 16)) & in_run;
        return hits == 0 ? 0 : target_of(first + static_cast<std::uint32_t>(__builtin_ctz(hits)));
    }
#endif
    const unsigned char* found = std::lower_bound(labels, labels + count, byte);
    return (found != labels + count && *found == byte) ? target_of(first + static_cast<std::uint32_t>(found - labels)) : 0;
}

// One transition: follow failure links until an edge for the byte exists.
AhoCorasick::NodeIndex AhoCorasick::step(NodeIndex state, unsigned char byte) const {
    while (state != 0) {
        const NodeIndex next = child(state, byte);
        if (next != 0) return next;
        state = nodes[state].fail;
    }
    return root_next[byte];
}

const AhoCorasick::Keyword& AhoCorasick::keyword_at(NodeIndex node) const {
    return *std::lower_bound(keywords.begin(), keywords.end(), node,
                             [](const Keyword& k, NodeIndex n) { return k.node < n; });
}

KeywordMatch AhoCorasick::match_at(const Keyword& keyword, std::uint64_t end) const {
    return KeywordMatch{std::string(keyword_bytes.data() + keyword.offset, keyword.length), end - keyword.length, end};
}

std::vector<KeywordMatch> AhoCorasick::search(std::string_view text) const {
    std::shared_lock guard(lock);
    std::vector<KeywordMatch> matches;
    if (!built || text.empty()) return matches;
    NodeIndex state = 0;
    for (std::uint64_t i = 1; i <= text.size(); ++i) {
        state = step(state, static_cast<unsigned char>(text[i - 1]));
        if (!has_output(state)) continue;
        // The keywords ending here: this node's, then those along its failure
        // chain, each shorter than the one before.
        for (NodeIndex x = state; x != 0; x = nodes[x].fail) {
            if (!ends_keyword(x)) continue;
            const Keyword& keyword = keyword_at(x);
            for (std::uint32_t c = 0; c < keyword.count; ++c) matches.push_back(match_at(keyword, i));
        }
    }
    return matches;
}

std::optional<KeywordMatch> AhoCorasick::first_match(std::string_view text) const {
    std::shared_lock guard(lock);
    if (!built || text.empty()) return std::nullopt;
    NodeIndex state = 0;
    for (std::uint64_t i = 1; i <= text.size(); ++i) {
        state = step(state, static_cast<unsigned char>(text[i - 1]));
        if (!has_output(state)) continue;
        NodeIndex longest = state;
        while (!ends_keyword(longest)) longest = nodes[longest].fail;
        return match_at(keyword_at(longest), i);
    }
    return std::nullopt;
}

bool AhoCorasick::contains_any(std::string_view text) const {
    std::shared_lock guard(lock);
    if (!built || text.empty()) return false;
    NodeIndex state = 0;
    for (const char c : text) {
        state = step(state, static_cast<unsigned char>(c));
        if (has_output(state)) return true;
    }
    return false;
}

}  // namespace tavrin::text

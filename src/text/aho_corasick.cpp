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

constexpr std::size_t kLabelPadding = 16;

// Every node but the root ends one keyword byte, so this bounds the node count below 2^32.
constexpr std::size_t kMaxKeywordBytes = UINT32_MAX - 2;

// Edge runs up to this long are scanned 16 labels at a time; longer ones
// (rare below the root) are binary searched.
constexpr std::uint32_t kScannedRun = 64;

}  // namespace

void AhoCorasick::add_keyword(std::string_view keyword) {
    if (keyword.empty()) return;
    std::unique_lock guard(lock);
    built = false;
    // Node indices and keyword offsets are 32-bit: the keywords of one build
    // may hold up to 4 GiB of text.
    if (keyword.size() >= kMaxKeywordBytes - pending_bytes.size()) throw std::length_error("keywords exceed 4 GiB");
    const auto offset = static_cast<std::uint32_t>(pending_bytes.size());
    pending_bytes.append(keyword);
    pending.push_back(Keyword{offset, static_cast<std::uint32_t>(keyword.size()), 1});
}

void AhoCorasick::build() {
    std::unique_lock guard(lock);

    // 1. The distinct keywords in byte order, with how often each was added:
    //    the previous list merged with the keywords added since.
    const auto text_of = [](const std::string& bytes, const Keyword& k) {
        return std::string_view(bytes.data() + k.offset, k.length);
    };
    std::vector<std::uint32_t> order(pending.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return text_of(pending_bytes, pending[a]) < text_of(pending_bytes, pending[b]);
    });
    if (keyword_bytes.size() + pending_bytes.size() >= kMaxKeywordBytes) throw std::length_error("keywords exceed 4 GiB");
    std::string merged_bytes;
    merged_bytes.reserve(keyword_bytes.size() + pending_bytes.size());
    std::vector<Keyword> merged;
    merged.reserve(keywords.size() + pending.size());
    const auto append = [&](std::string_view text, std::uint32_t count) {
        if (!merged.empty() && text_of(merged_bytes, merged.back()) == text) {
            merged.back().count += count;
            return;
        }
        merged.push_back(Keyword{static_cast<std::uint32_t>(merged_bytes.size()), static_cast<std::uint32_t>(text.size()), count});
        merged_bytes.append(text);
    };
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < keywords.size() || b < order.size()) {
        const bool take_old = b == order.size() ||
            (a < keywords.size() && text_of(keyword_bytes, keywords[a]) <= text_of(pending_bytes, pending[order[b]]));
        if (take_old) {
            append(text_of(keyword_bytes, keywords[a]), keywords[a].count);
            ++a;
        } else {
            append(text_of(pending_bytes, pending[order[b]]), 1);
            ++b;
        }
    }

    // 2. The trie, breadth first. Each node stands for a run of keywords
    //    sharing its prefix; its children split the run by the next byte.
    struct Run {
        std::uint32_t first = 0;
        std::uint32_t last = 0;  // one past
        std::uint32_t depth = 0;
    };
    // Every keyword adds the nodes of its bytes past the prefix it shares with
    // the keyword before it, so the arrays are allocated once at their size.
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
        new_nodes[u].first_edge = static_cast<NodeIndex>(labels.size());
        std::uint32_t first = run.first;
        if (first < run.last && merged[first].length == run.depth) new_nodes[u].keyword = first++;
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
    new_nodes.push_back(TrieNode{static_cast<NodeIndex>(labels.size()), 0, 0, kNoKeyword});
    labels.resize(labels.size() + kLabelPadding, 0);

    std::vector<NodeIndex> new_root_next(256, 0);
    for (NodeIndex e = new_nodes[0].first_edge; e < new_nodes[1].first_edge; ++e) new_root_next[labels[e]] = target_of(e);

    // Commit; nothing below allocates.
    keyword_bytes.swap(merged_bytes);
    keywords.swap(merged);
    pending_bytes = std::string();
    pending = std::vector<Keyword>();
    nodes.swap(new_nodes);
    edge_labels.swap(labels);
    root_next.swap(new_root_next);

    // 3. Failure and output links, parents before children.
    for (NodeIndex u = 0; u < node_count; ++u) {
        for (NodeIndex e = nodes[u].first_edge; e < nodes[u + 1].first_edge; ++e) {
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
            nodes[v].output_link = nodes[w].keyword != kNoKeyword ? w : nodes[w].output_link;
        }
    }
    built = true;
}

// The child of `node` along `byte`, or 0 when there is none (the root is
// nobody's child). Labels of one node are sorted and distinct.
AhoCorasick::NodeIndex AhoCorasick::child(NodeIndex node, unsigned char byte) const {
    const NodeIndex first = nodes[node].first_edge;
    const NodeIndex count = nodes[node + 1].first_edge - first;
    const unsigned char* labels = edge_labels.data() + first;
    if (count <= kScannedRun) {
#if defined(__SSE2__)
        // 16 labels per comparison; the label array is padded past its end.
        const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
        for (NodeIndex seen = 0; seen < count; seen += 16) {
            const __m128i run = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + seen));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(run, wanted)));
            if (count - seen < 16) mask &= (1u << (count - seen)) - 1u;
            if (mask != 0) return target_of(first + seen + static_cast<NodeIndex>(__builtin_ctz(mask)));
        }
        return 0;
#else
        for (NodeIndex i = 0; i < count; ++i) {
            if (labels[i] == byte) return target_of(first + i);
        }
        return 0;
#endif
    }
    const unsigned char* found = std::lower_bound(labels, labels + count, byte);
    return (found != labels + count && *found == byte) ? target_of(first + static_cast<NodeIndex>(found - labels)) : 0;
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

std::string_view AhoCorasick::keyword_text(NodeIndex node) const {
    const Keyword& k = keywords[nodes[node].keyword];
    return std::string_view(keyword_bytes.data() + k.offset, k.length);
}

KeywordMatch AhoCorasick::match_at(NodeIndex node, std::uint64_t end) const {
    const std::string_view keyword = keyword_text(node);
    return KeywordMatch{std::string(keyword), end - keyword.size(), end};
}

std::vector<KeywordMatch> AhoCorasick::search(std::string_view text) const {
    std::shared_lock guard(lock);
    std::vector<KeywordMatch> matches;
    if (!built || text.empty()) return matches;
    NodeIndex state = 0;
    for (std::uint64_t i = 1; i <= text.size(); ++i) {
        state = step(state, static_cast<unsigned char>(text[i - 1]));
        if (!has_output(state)) continue;
        for (NodeIndex x = state; x != 0; x = nodes[x].output_link) {
            if (nodes[x].keyword == kNoKeyword) continue;
            const std::uint32_t copies = keywords[nodes[x].keyword].count;
            for (std::uint32_t c = 0; c < copies; ++c) matches.push_back(match_at(x, i));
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
        const NodeIndex longest = nodes[state].keyword != kNoKeyword ? state : nodes[state].output_link;
        return match_at(longest, i);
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

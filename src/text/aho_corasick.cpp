#include "text/aho_corasick.h"

#include <deque>
#include <mutex>
#include <queue>

namespace tavrin::text {

AhoCorasick::AhoCorasick() : nodes(1) {}

void AhoCorasick::add_keyword(std::string_view keyword) {
    if (keyword.empty()) return;
    std::unique_lock guard(lock);
    built = false;
    std::uint64_t current = 0;
    for (const char c : keyword) {
        const auto byte = static_cast<unsigned char>(c);
        const auto edge = nodes[current].children.find(byte);
        if (edge != nodes[current].children.end()) {
            current = edge->second;
            continue;
        }
        // Append the node before linking it, so an allocation failure never
        // leaves an edge to a node that does not exist.
        const std::uint64_t next = nodes.size();
        nodes.emplace_back();
        nodes[current].children.emplace(byte, next);
        current = next;
    }
    nodes[current].outputs.emplace_back(keyword);
}

void AhoCorasick::build() {
    std::unique_lock guard(lock);
    std::queue<std::uint64_t, std::deque<std::uint64_t>> pending;
    for (const auto& [byte, child] : nodes[0].children) {
        nodes[child].fail = 0;
        pending.push(child);
    }
    while (!pending.empty()) {
        const std::uint64_t u = pending.front();
        pending.pop();
        for (const auto& [byte, v] : nodes[u].children) {
            std::uint64_t f = nodes[u].fail;
            while (f != 0 && !nodes[f].children.contains(byte)) f = nodes[f].fail;
            const auto edge = nodes[f].children.find(byte);
            const std::uint64_t w = edge != nodes[f].children.end() ? edge->second : 0;
            nodes[v].fail = w;
            nodes[v].output_link = nodes[w].outputs.empty() ? nodes[w].output_link : w;
            pending.push(v);
        }
    }
    built = true;
}

// One transition: follow failure links until an edge for the byte exists.
std::uint64_t AhoCorasick::step(std::uint64_t state, unsigned char byte) const {
    while (true) {
        const auto& children = nodes[state].children;
        const auto edge = children.find(byte);
        if (edge != children.end()) return edge->second;
        if (state == 0) return 0;
        state = nodes[state].fail;
    }
}

std::vector<KeywordMatch> AhoCorasick::search(std::string_view text) const {
    std::shared_lock guard(lock);
    std::vector<KeywordMatch> matches;
    if (!built || text.empty()) return matches;
    std::uint64_t state = 0;
    for (std::uint64_t i = 1; i <= text.size(); ++i) {
        state = step(state, static_cast<unsigned char>(text[i - 1]));
        for (std::uint64_t x = state; ; x = nodes[x].output_link) {
            for (const auto& keyword : nodes[x].outputs) {
                matches.push_back(KeywordMatch{keyword, i - keyword.size(), i});
            }
            if (nodes[x].output_link == 0) break;
        }
    }
    return matches;
}

bool AhoCorasick::contains_any(std::string_view text) const {
    std::shared_lock guard(lock);
    if (!built || text.empty()) return false;
    std::uint64_t state = 0;
    for (const char c : text) {
        state = step(state, static_cast<unsigned char>(c));
        if (!nodes[state].outputs.empty() || nodes[state].output_link != 0) return true;
    }
    return false;
}

}  // namespace tavrin::text

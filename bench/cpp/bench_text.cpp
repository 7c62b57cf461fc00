// Text hot paths: Arabizi normalization, automaton search and automaton build.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tavrin_engine.h"
#include "text/aho_corasick.h"
#include "text/arabizi_normalizer.h"
#include "workloads.h"

namespace {

using tavrin::bench::make_chat_text;
using tavrin::bench::make_keywords;
using tavrin::text::AhoCorasick;
using tavrin::text::ArabiziNormalizer;

const std::vector<std::string>& keywords_5k() {
    static const std::vector<std::string> keywords = make_keywords(5000);
    return keywords;
}

const std::vector<std::string>& keywords_100k() {
    static const std::vector<std::string> keywords = make_keywords(100000);
    return keywords;
}

// One megabyte of chat; a keyword in 0%, 1% or 19% of its 300-byte messages.
const std::string& chat(int hit_percent) {
    static const std::string none = make_chat_text(1 << 20, keywords_5k(), 0.0);
    static const std::string low = make_chat_text(1 << 20, keywords_5k(), 0.01);
    static const std::string high = make_chat_text(1 << 20, keywords_5k(), 0.19);
    return hit_percent == 0 ? none : hit_percent == 1 ? low : high;
}

const std::string& normalized_chat(int hit_percent) {
    static const std::string none = ArabiziNormalizer::normalize(chat(0));
    static const std::string low = ArabiziNormalizer::normalize(chat(1));
    static const std::string high = ArabiziNormalizer::normalize(chat(19));
    return hit_percent == 0 ? none : hit_percent == 1 ? low : high;
}

const AhoCorasick& automaton_5k() {
    static const std::unique_ptr<AhoCorasick> automaton = [] {
        auto a = std::make_unique<AhoCorasick>();
        for (const auto& k : keywords_5k()) a->add_keyword(k);
        a->build();
        return a;
    }();
    return *automaton;
}

// Whole-text normalization; bytes/s counts input bytes.
void BM_Normalize(benchmark::State& state) {
    const std::string& text = chat(1);
    for (auto _ : state) benchmark::DoNotOptimize(ArabiziNormalizer::normalize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Normalize)->Unit(benchmark::kMicrosecond);

// Normalization of one chat message of a given length (the per-call overhead).
void BM_NormalizeMessage(benchmark::State& state) {
    const std::string message = chat(1).substr(0, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ArabiziNormalizer::normalize(message));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_NormalizeMessage)->Arg(64)->Arg(300)->Arg(600);

// search over 1 MB of normalized chat with 5k keywords; arg = hit percent.
void BM_Search(benchmark::State& state) {
    const std::string& text = normalized_chat(static_cast<int>(state.range(0)));
    const AhoCorasick& automaton = automaton_5k();
    std::size_t matches = 0;
    for (auto _ : state) {
        auto result = automaton.search(text);
        matches = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["matches"] = static_cast<double>(matches);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Arg(19)->Unit(benchmark::kMicrosecond);

// contains_any over text without any keyword, so it scans every byte.
void BM_ContainsAny(benchmark::State& state) {
    const std::string& text = normalized_chat(0);
    const AhoCorasick& automaton = automaton_5k();
    for (auto _ : state) benchmark::DoNotOptimize(automaton.contains_any(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ContainsAny)->Unit(benchmark::kMicrosecond);

// The whole text path of the engine for one ~300-byte message (normalize,
// search, report), as analyze_text runs it for each chat message.
void BM_AnalyzeTextMessage(benchmark::State& state) {
    static tavrin::TavrinEngine engine(tavrin::Preset::STRICT);
    static const bool loaded = (engine.add_keywords(keywords_5k()), true);
    (void)loaded;
    const std::string& text = chat(1);
    std::vector<std::string> messages;
    for (std::size_t start = 0; start < text.size() && messages.size() < 1000;) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;
        messages.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& message = messages[i];
        benchmark::DoNotOptimize(engine.analyze_text(message));
        bytes += message.size();
        i = i + 1 == messages.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AnalyzeTextMessage);

// add_keyword for every keyword, then one build; arg = keyword count.
void BM_Build(benchmark::State& state) {
    const auto& keywords = state.range(0) == 5000 ? keywords_5k() : keywords_100k();
    for (auto _ : state) {
        AhoCorasick automaton;
        for (const auto& k : keywords) automaton.add_keyword(k);
        automaton.build();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keywords.size()));
}
BENCHMARK(BM_Build)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

// build alone on an already filled trie (the recomputation every add triggers).
void BM_Rebuild(benchmark::State& state) {
    AhoCorasick automaton;
    for (const auto& k : keywords_5k()) automaton.add_keyword(k);
    for (auto _ : state) automaton.build();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keywords_5k().size()));
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMicrosecond);

}  // namespace

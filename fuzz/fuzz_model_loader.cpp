// Arbitrary bytes as a model file: the loader must agree with an independent
// in-memory reader, and a loaded model must score texts exactly as the
// documented formula does.
//
// The whole input is the file. The texts scored are built from the tokens
// that the reference reader found, plus the input's last bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tavrin_engine.h"
#include "reference.h"
#include "text/arabizi_normalizer.h"
#include "text/sam_inference_engine.h"

namespace {

// Prefers /dev/shm, which on Linux is held in memory, so rewriting the model for each input need
// not reach a disk. The error_code overload does not throw, so a system without that directory
// falls through to the temporary directory.
std::filesystem::path scratch_dir() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

const std::filesystem::path& model_file() {
    // The process id keeps fuzzers running in parallel from overwriting each other's model. The
    // path is built once, and every input then reuses the same file.
    static const std::filesystem::path path =
        scratch_dir() / ("tavrin-fuzz-model-" + std::to_string(::getpid()) + ".tvm");
    return path;
}

// A small valid model, loaded first so that a failed load can be seen to
// drop it (and, for a bad header, to keep its threshold and dimension).
const std::filesystem::path& good_model_file() {
    // The lambda runs on the first call, so this file is written once per process, unlike the
    // model under test.
    static const std::filesystem::path path = [] {
        auto p = scratch_dir() / ("tavrin-fuzz-good-" + std::to_string(::getpid()) + ".tvm");
        // The 3 before the threshold is the dimension, so the record for "ok" ends in three
        // component bytes. The dimension and threshold are expected again after a reload with a
        // bad header; change them together with that check.
        const unsigned char bytes[] = {'T', 'V', 'M', '1', 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,
                                       0x00, 0x00, 0x40, 0x3F,  // threshold 0.75
                                       2, 0, 'o', 'k', 10, 20, 30};
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes, 1, sizeof bytes, f);
        std::fclose(f);
        return p;
    }();
    return path;
}

struct Cleanup {
    ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove(model_file(), ec);
        std::filesystem::remove(good_model_file(), ec);
    }
} cleanup;

// Opening with "wb" truncates, so a short input leaves no tail of a longer earlier one. Size 0
// skips the write but still leaves an empty file to load.
void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot create %s", path.c_str());
    if (size > 0) FUZZ_CHECK(std::fwrite(data, 1, size, f) == size, "short write");
    std::fclose(f);
}

void check_same_model(const tavrin::text::SAMInferenceEngine& got, const ref::Model& want) {
    FUZZ_CHECK(got.loaded == want.loaded, "loaded %d, expected %d", got.loaded, want.loaded);
    // After a failed load just the empty vocabulary is checked here. What threshold and dimension
    // should hold depends on what the loader held before, so the caller checks them.
    if (!want.loaded) {
        FUZZ_CHECK(got.vocabulary.empty(), "a failed load kept %zu tokens", got.vocabulary.size());
        return;
    }
    FUZZ_CHECK(got.dimension == want.dimension, "dimension %u, expected %u", got.dimension, want.dimension);
    // A plain == would report two NaN thresholds as different.
    FUZZ_CHECK(ref::same_float(got.threshold, want.threshold), "threshold differs");
    // With equal sizes, finding every expected token below also proves that the loader holds no
    // extra ones, so one loop is enough.
    FUZZ_CHECK(got.vocabulary.size() == want.vocabulary.size(), "%zu tokens, expected %zu", got.vocabulary.size(),
               want.vocabulary.size());
    for (const auto& [token, comps] : want.vocabulary) {
        const auto entry = got.vocabulary.find(token);
        FUZZ_CHECK(entry != got.vocabulary.end(), "token %s missing", ref::hex(token).c_str());
        FUZZ_CHECK(entry->second.size() == got.dimension, "vector of %zu components, dimension %u",
                   entry->second.size(), got.dimension);
        FUZZ_CHECK(entry->second == comps, "components of %s differ (first record must win)",
                   ref::hex(token).c_str());
    }
}

void check_verdict(const tavrin::text::SemanticVerdict& got, const ref::Verdict& want, std::string_view text) {
    // Nine significant digits are enough to tell any two floats apart in the failure message.
    FUZZ_CHECK(got.evaluated == want.evaluated && ref::same_float(got.score, want.score) && got.label == want.label,
               "evaluate(%s) = {%d, %.9g, %s}, expected {%d, %.9g, %s}", ref::hex(text).c_str(), got.evaluated,
               got.score, got.label.c_str(), want.evaluated, want.score, want.label.c_str());
    if (got.evaluated) {
        // A NaN fails this check too, since both comparisons are false for it.
        FUZZ_CHECK(got.score >= 0.0f && got.score <= 1.0f, "score %.9g outside [0, 1]", got.score);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    write_file(model_file(), data, size);
    // There are three outcomes: no value for a bad header, a model with loaded false for a failure
    // after the header, and a loaded model. Keep parsed as well as want, because want alone cannot
    // tell the first two apart.
    const std::optional<ref::Model> parsed = ref::parse_model(file);
    const ref::Model want = parsed.value_or(ref::Model{});

    // A fresh loader.
    tavrin::text::SAMInferenceEngine fresh;
    const bool ok = fresh.load_model(model_file());
    FUZZ_CHECK(ok == want.loaded, "load_model returned %d, expected %d", ok, want.loaded);
    check_same_model(fresh, want);
    if (!parsed) {
        // These are the values of a newly built loader. With the 0.75 and 3 expected from the
        // reloaded one, they show that a bad header neither writes nor resets the fields.
        FUZZ_CHECK(fresh.threshold == 0.5f && fresh.dimension == 0, "a bad header changed threshold or dimension");
    }

    // A loader that held a good model: a failed load drops it.
    tavrin::text::SAMInferenceEngine reloaded;
    // The good model must load first, or the checks after the second load would prove nothing
    // about dropping old state.
    FUZZ_CHECK(reloaded.load_model(good_model_file()), "the good model does not load");
    FUZZ_CHECK(reloaded.load_model(model_file()) == want.loaded, "reload result differs");
    check_same_model(reloaded, want);
    if (!parsed) {
        FUZZ_CHECK(reloaded.threshold == 0.75f && reloaded.dimension == 3,
                   "a bad header changed the previous threshold or dimension");
    }

    // Texts: the model's own tokens in a few arrangements, and the input's tail.
    std::vector<std::string> texts;
    std::string joined, with_unknown;
    std::size_t taken = 0;
    for (const auto& [token, comps] : want.vocabulary) {
        // Stops at the seventh token, so at most six are used. With an empty vocabulary both
        // strings stay empty, which covers the empty text.
        if (taken++ == 6) break;
        joined += token;
        joined += ' ';
        with_unknown += token;
        // Puts a comma and a word mixing an Arabic letter with Latin ones after each token, so
        // that known tokens stand among words the model probably lacks.
        with_unknown += ",\xD8\xA7zz ";
    }
    texts.push_back(joined);
    texts.push_back(with_unknown + joined);
    // The min keeps the start from wrapping below zero: a 100-byte file gives bytes 76 to 99, a
    // 10-byte file gives all of it.
    texts.push_back(file.substr(file.size() - std::min<std::size_t>(file.size(), 24)));
    texts.push_back(" ,.;");
    for (const auto& text : texts) {
        // The loader is given the raw text here, while the engine check below expects normalized
        // text, so the two scores for one text may differ.
        check_verdict(fresh.evaluate(text), ref::evaluate(want, text), text);
        const auto got_tokens = fresh.tokenize(text);
        const auto want_tokens = ref::tokenize(text);
        FUZZ_CHECK(got_tokens == want_tokens, "tokenize(%s) differs", ref::hex(text).c_str());
    }

    // The engine's fallback on the same file, for a text that no keyword matches.
    tavrin::TavrinEngine engine(tavrin::Preset::MODERATE);
    FUZZ_CHECK(engine.load_model(model_file()) == want.loaded, "engine load_model differs");
    for (const auto& text : texts) {
        const tavrin::ContentReport r = engine.analyze_text(text);
        // The engine is expected to report an empty text as safe without scoring it, hence the
        // default verdict.
        const ref::Verdict v = text.empty() ? ref::Verdict{} : ref::evaluate(want, ref::normalize(text));
        // The engine's cut-off is a fixed 0.5, whatever threshold the model carries. A score of
        // 0.6 under a model threshold of 0.75 must still be reported, with the verdict's own label
        // as violation type. A score of 0.4 must give a risk of 0, not 0.4.
        if (v.evaluated && v.score >= 0.5f) {
            FUZZ_CHECK(!r.is_safe && r.text.flagged && r.text.matched_pattern == "SEMANTIC_RISK" &&
                           r.violation_type == v.label && ref::same_float(r.risk_score, v.score),
                       "fallback report differs for %s", ref::hex(text).c_str());
        } else {
            FUZZ_CHECK(r.is_safe && !r.text.flagged && r.risk_score == 0.0f && r.violation_type == "NONE" &&
                           r.text.matched_pattern.empty(),
                       "text %s should be safe", ref::hex(text).c_str());
        }
    }
    return 0;
}

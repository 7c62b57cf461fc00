// The tokenizer and the evaluator with a model built in memory from the input.
//
// Input: byte 0 = dimension (mod 17), bytes 1..4 = threshold bits, byte 5 =
// token count (mod 24), byte 6 = flags (bit 0: model not loaded); then each
// token as one length byte (mod 16, 0 becomes 1), its bytes and `dimension`
// component bytes; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"
#include "text/sam_inference_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ref::Reader in(data, size);
    ref::Model want;
    want.dimension = in.u8() % 17;
    want.threshold = std::bit_cast<float>(in.u32());
    const unsigned count = in.u8() % 24;
    const std::uint8_t flags = in.u8();
    want.loaded = (flags & 1) == 0;

    tavrin::text::SAMInferenceEngine model;
    model.loaded = want.loaded;
    model.threshold = want.threshold;
    model.dimension = want.dimension;
    for (unsigned t = 0; t < count; ++t) {
        std::size_t length = in.u8() % 16;
        if (length == 0) length = 1;
        const std::string token = in.bytes(length);
        if (token.empty()) break;
        std::vector<std::int8_t> comps(want.dimension);
        for (auto& c : comps) c = static_cast<std::int8_t>(in.u8());
        // The first occurrence of a token wins, as in the loader.
        model.vocabulary.emplace(token, comps);
        want.vocabulary.emplace(token, comps);
    }
    const std::string text = in.rest();

    // The text as given, and the model's tokens placed around pieces of it so
    // that known tokens are actually scored.
    std::string seeded;
    for (const auto& [token, comps] : want.vocabulary) seeded += token + " " + text.substr(0, 3) + "\t";
    for (const std::string& subject : {text, seeded}) {
        const auto got_tokens = model.tokenize(subject);
        const auto want_tokens = ref::tokenize(subject);
        FUZZ_CHECK(got_tokens.size() == want_tokens.size(), "%zu tokens, expected %zu for %s", got_tokens.size(),
                   want_tokens.size(), ref::hex(subject).c_str());
        for (std::size_t i = 0; i < got_tokens.size(); ++i) {
            // Tokens are views into the text itself, not copies.
            FUZZ_CHECK(got_tokens[i].data() == want_tokens[i].data() && got_tokens[i].size() == want_tokens[i].size(),
                       "token %zu differs for %s", i, ref::hex(subject).c_str());
            FUZZ_CHECK(!got_tokens[i].empty(), "empty token");
        }

        const tavrin::text::SemanticVerdict got = model.evaluate(subject);
        const ref::Verdict exp = ref::evaluate(want, subject);
        FUZZ_CHECK(got.evaluated == exp.evaluated && ref::same_float(got.score, exp.score) && got.label == exp.label,
                   "evaluate(%s) = {%d, %.9g, %s}, expected {%d, %.9g, %s}", ref::hex(subject).c_str(), got.evaluated,
                   got.score, got.label.c_str(), exp.evaluated, exp.score, exp.label.c_str());
        FUZZ_CHECK(!std::isnan(got.score) && got.score >= 0.0f && got.score <= 1.0f, "score %.9g outside [0, 1]",
                   got.score);
        if (got.label == "PROFANITY_SEMANTIC") {
            FUZZ_CHECK(got.evaluated && got.score >= model.threshold, "flagged below the threshold");
        }
    }
    return 0;
}

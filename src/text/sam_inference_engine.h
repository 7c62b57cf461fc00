#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::text {

// The semantic model's verdict on one text.
struct SemanticVerdict {
    bool evaluated = false;        // a model was loaded and the text was non-empty
    float score = 0.0f;            // logistic score, 0 to 1
    std::string label = "NONE";    // "PROFANITY_SEMANTIC" when score >= threshold
};

// A small bag-of-words model: tokens mapped to vectors of signed bytes (each
// component v standing for v/127) plus a decision threshold, read from a
// "TVM1" file. evaluate averages the known tokens' scaled component sums and
// squashes the mean with the logistic function, in a fixed single-precision
// order of operations.
//
// Model file, little-endian: "TVM1", 4 reserved bytes, u32 entry_count,
// u32 dimension, f32 threshold; then entry_count records of u16 token length
// (1..1024), the token bytes and `dimension` signed bytes. The first record
// of a token wins.
//
// Thread safety: evaluate and tokenize only read and may run concurrently;
// load_model rewrites everything and must not overlap any other call.
class SAMInferenceEngine {
public:
    static constexpr std::size_t kMaxTokenLength = 1024;

    SAMInferenceEngine() = default;
    explicit SAMInferenceEngine(const std::filesystem::path& model_path);

    // Drops the current model, then reads the file. True when the whole file
    // was read; false (not loaded) for a missing, unreadable or malformed
    // file. Throws std::filesystem::filesystem_error when the path's status
    // cannot be determined for a reason other than non-existence.
    bool load_model(const std::filesystem::path& model_path);

    // Splits at ASCII whitespace and punctuation; tokens view `text`.
    std::vector<std::string_view> tokenize(std::string_view text) const;

    SemanticVerdict evaluate(std::string_view text) const;

    bool loaded = false;
    float threshold = 0.5f;
    std::uint32_t dimension = 0;
    // Token bytes to components; looked up with string views, without copying.
    struct TokenHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view token) const noexcept {
            return std::hash<std::string_view>{}(token);
        }
    };
    std::unordered_map<std::string, std::vector<std::int8_t>, TokenHash, std::equal_to<>> vocabulary{};
};

}  // namespace tavrin::text

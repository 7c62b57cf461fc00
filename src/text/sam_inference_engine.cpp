#include "text/sam_inference_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

namespace tavrin::text {
namespace {

constexpr std::size_t kHeaderSize = 20;
// Components are read in slices of this size, so a header that claims a huge
// dimension over a short file fails at the end of the data instead of first
// allocating what the header claims.
constexpr std::size_t kComponentSlice = std::size_t{1} << 16;

std::uint32_t read_u32_le(const unsigned char* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

bool read_exact(std::istream& in, void* into, std::size_t size) {
    if (size == 0) return true;
    in.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

bool read_components(std::istream& in, std::uint32_t dimension, std::vector<std::int8_t>& components) {
    components.clear();
    std::size_t remaining = dimension;
    while (remaining > 0) {
        const std::size_t slice = std::min(remaining, kComponentSlice);
        const std::size_t filled = components.size();
        components.resize(filled + slice, 0);
        if (!read_exact(in, components.data() + filled, slice)) return false;
        remaining -= slice;
    }
    return true;
}

// Separators under the "C" and UTF-8 locales: ASCII whitespace and
// punctuation. A fixed set keeps tokens independent of the process locale
// and never splits inside a UTF-8 character.
constexpr std::array<bool, 256> make_separator_table() {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = true;
    for (int c = 0x21; c <= 0x2F; ++c) t[c] = true;
    for (int c = 0x3A; c <= 0x40; ++c) t[c] = true;
    for (int c = 0x5B; c <= 0x60; ++c) t[c] = true;
    for (int c = 0x7B; c <= 0x7E; ++c) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kSeparator = make_separator_table();

constexpr const char* kLabelFlagged = "PROFANITY_SEMANTIC";
constexpr const char* kLabelNone = "NONE";
// Score of a text none of whose tokens the model knows.
constexpr float kUnknownTextScore = 0.001f;

}  // namespace

SAMInferenceEngine::SAMInferenceEngine(const std::filesystem::path& model_path) {
    load_model(model_path);
}

bool SAMInferenceEngine::load_model(const std::filesystem::path& model_path) {
    loaded = false;
    vocabulary.clear();

    // Throws for a status that cannot be determined (other than non-existence).
    if (!std::filesystem::exists(std::filesystem::status(model_path))) return false;

    std::ifstream in(model_path, std::ios::binary);
    if (!in) return false;

    unsigned char header[kHeaderSize];
    if (!read_exact(in, header, kHeaderSize) || std::memcmp(header, "TVM1", 4) != 0) return false;
    const std::uint32_t entry_count = read_u32_le(header + 8);
    dimension = read_u32_le(header + 12);
    const std::uint32_t threshold_bits = read_u32_le(header + 16);
    std::memcpy(&threshold, &threshold_bits, sizeof threshold);

    const auto fail = [this] {
        vocabulary.clear();
        return false;
    };
    std::string token;
    std::vector<std::int8_t> components;
    for (std::uint32_t r = 0; r < entry_count; ++r) {
        unsigned char length_bytes[2];
        if (!read_exact(in, length_bytes, 2)) return fail();
        const std::size_t length = std::size_t{length_bytes[0]} | (std::size_t{length_bytes[1]} << 8);
        if (length == 0 || length > kMaxTokenLength) return fail();
        token.resize(length);
        if (!read_exact(in, token.data(), length)) return fail();
        if (!read_components(in, dimension, components)) return fail();
        if (!vocabulary.contains(token)) vocabulary.emplace(token, components);
    }
    loaded = true;
    return true;
}

std::vector<std::string_view> SAMInferenceEngine::tokenize(std::string_view text) const {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!kSeparator[static_cast<unsigned char>(text[i])]) continue;
        if (start < i) tokens.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

SemanticVerdict SAMInferenceEngine::evaluate(std::string_view text) const {
    if (!loaded || text.empty()) return SemanticVerdict{false, 0.0f, kLabelNone};
    const std::vector<std::string_view> tokens = tokenize(text);
    if (tokens.empty()) return SemanticVerdict{true, 0.0f, kLabelNone};

    // Per component, contributions are added in token order. The accumulator
    // is made at the first known token: a header may claim any dimension, but
    // once a token is known its vector was really read from the file.
    std::vector<float> accumulator;
    std::uint64_t known = 0;
    for (const std::string_view token : tokens) {
        const auto entry = vocabulary.find(token);
        if (entry == vocabulary.end()) continue;
        if (known == 0) accumulator.assign(dimension, 0.0f);
        const std::vector<std::int8_t>& components = entry->second;
        for (std::uint32_t k = 0; k < dimension; ++k) {
            accumulator[k] = accumulator[k] + static_cast<float>(components[k]) / 127.0f;
        }
        ++known;
    }
    if (known == 0) return SemanticVerdict{true, kUnknownTextScore, kLabelNone};

    float total = 0.0f;
    for (std::uint32_t k = 0; k < dimension; ++k) total = total + accumulator[k];
    const float mean = total / static_cast<float>(known);
    const float e = std::exp(-mean);
    const float score = 1.0f / (e + 1.0f);
    return SemanticVerdict{true, score, score >= threshold ? kLabelFlagged : kLabelNone};
}

}  // namespace tavrin::text

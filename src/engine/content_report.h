// Value types shared by every analysis path of the engine: the preset that
// selects thresholds, the construction-time configuration, and the report
// that each analysis returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin {

// How strict the image and audio checks are. Stored as a 32-bit integer so a
// caller may hold values that are no enumerator; such values take the lenient
// branch of every check.
enum class Preset : std::int32_t {
    STRICT = 0,
    MODERATE = 1,
};

// Read once by the engine's constructor; the engine keeps no copy.
struct TavrinConfig {
    Preset preset = Preset::STRICT;
    std::filesystem::path model_path{};
    std::vector<std::string> initial_keywords{};
};

// The verdict of one analysis. A plain value: it owns its strings and refers
// neither to the engine nor to the analysed content. Every analysis starts
// from the default values below.
struct ContentReport {
    struct TextDetails {
        bool flagged = false;
        std::string matched_pattern{};
    };
    struct VisualDetails {
        bool flagged = false;
        float skin_percentage = 0.0f;  // a fraction from 0 to 1
    };
    struct AudioDetails {
        bool flagged = false;
        bool corrupted = false;
        float bpm = 0.0f;
    };
    // An image found in a bank of known content (see TavrinEngine::set_hash_banks):
    // the bank's name, the matched entry's label and source, and the Hamming
    // distance between the image's PDQ hash (or, when asked for, a rotation's
    // or mirror's) and the entry's. Left as below without a match.
    struct KnownContentDetails {
        bool matched = false;
        std::string bank{};
        std::string label{};
        std::string source{};
        int distance = 0;
    };

    bool is_safe = true;
    float risk_score = 0.0f;
    std::string violation_type = "NONE";
    TextDetails text{};
    VisualDetails visual{};
    AudioDetails audio{};
    KnownContentDetails known_content{};
};

// Violation codes written to ContentReport::violation_type.
namespace violation {
inline constexpr const char* kNone = "NONE";
inline constexpr const char* kProfanityExact = "PROFANITY_EXACT";
inline constexpr const char* kProfanitySemantic = "PROFANITY_SEMANTIC";
inline constexpr const char* kExplicitBody = "EXPLICIT_BODY";
inline constexpr const char* kOcrProfanity = "OCR_PROFANITY";
inline constexpr const char* kCorruptedAudio = "CORRUPTED_AUDIO";
inline constexpr const char* kMusicDetected = "MUSIC_DETECTED";
inline constexpr const char* kHighEnergyAudio = "HIGH_ENERGY_AUDIO";
inline constexpr const char* kKnownContent = "KNOWN_CONTENT";
}  // namespace violation

// matched_pattern of a text flagged by the semantic model (not a violation code).
inline constexpr const char* kSemanticRiskPattern = "SEMANTIC_RISK";

}  // namespace tavrin

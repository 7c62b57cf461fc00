#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/bpm_energy_analyzer.h"
#include "audio/music_detector.h"
#include "audio/spectrum_analyzer.h"
#include "engine/content_report.h"
#include "engine/text_policy.h"
#include "text/canonical_matcher.h"
#include "text/aho_corasick.h"
#include "text/sam_inference_engine.h"
#include "visual/hash_bank.h"
#include "visual/image_buffer.h"
#include "visual/nudity_detector.h"
#include "visual/ocr_bridge.h"
#include "visual/pdq_hasher.h"
#include "visual/skin_contour_analyzer.h"

namespace tavrin {

// The moderation facade: judges text, images and audio and returns a fresh
// ContentReport for every call. Owns its keyword automaton, its optional
// semantic model and the (stateless) analyzers; keeps nothing of the content
// or the reports it produces.
//
// Thread safety: analyses only read the engine and may run concurrently, also
// alongside add_keyword/add_keywords (the automaton has its own lock; texts
// analysed during an add may see no keywords), and alongside
// add_allowed_phrase(s) (the canonical matcher has its own lock). set_preset,
// set_text_policy and load_model are not synchronised: callers must keep
// them apart from analyses and from each other. The OCR bridge points into the engine, so it is neither copied nor
// moved.
class TavrinEngine {
public:
    explicit TavrinEngine(const TavrinConfig& config);
    explicit TavrinEngine(Preset preset);
    TavrinEngine(const TavrinEngine&) = delete;
    TavrinEngine& operator=(const TavrinEngine&) = delete;

    // Keywords are stored unchanged and matched against the transliterated
    // text. Empty keywords are ignored; an empty call does not rebuild.
    void add_keyword(std::string_view keyword);
    void add_keywords(const std::vector<std::string>& keywords);
    // The same, saying how the hardened policy reads these keywords (the
    // exact policy matches them as any other).
    void add_keywords(const std::vector<std::string>& keywords, text::KeywordLanguage language);

    // Replaces the semantic model; false (and no model) when the file cannot
    // be loaded. An empty path returns false and keeps the current model.
    bool load_model(const std::filesystem::path& model_path);

    ContentReport analyze_text(std::string_view text);
    ContentReport analyze_image_buffer(const visual::ImageBuffer& image);
    ContentReport analyze_audio_buffer(std::span<const float> samples, std::uint32_t sample_rate);

    void set_preset(Preset new_preset) { preset = new_preset; }
    Preset get_preset() const { return preset; }

    // Opt-in music detector: when on, "MUSIC_DETECTED" under STRICT is the
    // detector's verdict (risk score: its probability) and audio.bpm its
    // tempo; the corruption check and the MODERATE loudness rule stay as they
    // are. Off by default. Like set_preset, not synchronised with analyses.
    void set_music_detector(bool enabled) { music_detector_enabled = enabled; }
    bool get_music_detector() const { return music_detector_enabled; }
    // The detector's estimate for a buffer, whether or not it is switched on:
    // the neutral estimate for a buffer that analyze_audio_buffer would call
    // corrupted.
    audio::MusicEstimate analyze_music(std::span<const float> samples, std::uint32_t sample_rate) const;
    // analyze_audio_buffer that also hands back, when the detector is on,
    // the estimate analyze_music gives for the same buffer (computed once:
    // the one the report was judged by); left empty with the detector off or
    // for a corrupted buffer.
    ContentReport analyze_audio_buffer(std::span<const float> samples, std::uint32_t sample_rate,
                                       std::optional<audio::MusicEstimate>* music_details);

    // The text policy (EXACT unless set). Like set_preset, set_text_policy
    // must not overlap an analysis. Switching to HARDENED canonicalises the
    // keywords and allowed phrases added so far, once.
    void set_text_policy(TextPolicy policy);
    TextPolicy get_text_policy() const { return text_policy; }

    // Phrases inside whose occurrences a keyword match does not count
    // (HARDENED only; kept, but unused, under EXACT). Empty ones are ignored.
    void add_allowed_phrase(std::string_view phrase);
    void add_allowed_phrases(const std::vector<std::string>& phrases);

    // Every match the current policy counts, located in the given text
    // (code-point and byte offsets). analyze_text reports the first.
    std::vector<text::TextMatch> find_matches(std::string_view text) const;
    // The keyword matches allowed phrases excuse, each with its phrase
    // (HARDENED only: under EXACT nothing is excused and the list is empty).
    std::vector<text::ExcusedMatch> find_excused_matches(std::string_view text) const;
    // What the semantic model makes of a text, as analyze_text would see it
    // (transliterated), whether or not a keyword matches and also below the
    // flag score: evaluation tools read the raw score as a dial, and training
    // tools check their tokens against the model's own.
    text::SemanticVerdict semantic_verdict(std::string_view text) const;
    std::vector<std::string> semantic_tokens(std::string_view text) const;
    // Text in images: gives the OCR bridge a recogniser (null turns OCR off),
    // and the recogniser the keywords as words to favour (add_vocabulary),
    // now and as they are added. Not synchronised, like set_preset: keep it
    // apart from analyses and from adding keywords.
    void set_text_recognizer(std::shared_ptr<visual::TextRecognizer> recognizer);
    // Every keyword added so far (for a recogniser made with them as its vocabulary).
    std::vector<std::string> keywords() const;
    const visual::TextRecognizer* text_recognizer() const { return ocr_bridge.recognizer(); }

    // analyze_image_buffer that also hands back what the OCR bridge read.
    ContentReport analyze_image_buffer(const visual::ImageBuffer& image, visual::OCRResult* ocr_details);
    // The same, also handing back, with the nudity detector on, every body
    // part it found (left untouched with the detector off).
    ContentReport analyze_image_buffer(const visual::ImageBuffer& image, visual::OCRResult* ocr_details,
                                       std::vector<visual::BodyDetection>* body_details);

    // Opt-in nudity detector (null, the default, turns it off): when on,
    // "EXPLICIT_BODY" is its verdict instead of the skin rule's, given when
    // an uncovered body part (NudityDetector::counts) scores at least 0.3
    // under STRICT or 0.5 under MODERATE; the risk score is the highest such
    // score (0 when there is none) and the skin share is still measured and
    // reported. OCR and known content act as without it. Shared: engines may
    // use one detector. Like set_preset, not synchronised with analyses.
    void set_nudity_detector(std::shared_ptr<const visual::NudityDetector> detector) {
        nudity_detector_ = std::move(detector);
    }
    const std::shared_ptr<const visual::NudityDetector>& nudity_detector() const { return nudity_detector_; }

    // Known content: images whose PDQ hash lies within `threshold` bits of an
    // entry of one of the banks (searched in the order given; the nearest
    // entry of the first bank with one wins) get "KNOWN_CONTENT", ahead of
    // every other image code; the skin share and OCR are measured as without
    // banks. With `dihedral`, the hashes of the image's rotations and mirror
    // images match too. Hashes below PdqHasher::kMinimumQuality never match.
    // No banks (the default): images are judged as before. The banks are
    // shared: entries added to one are seen by the next analysis. Like
    // set_preset, not synchronised with analyses.
    struct NamedBank {
        std::string name;
        std::shared_ptr<const visual::HashBank> bank;
    };
    static constexpr int kDefaultHashThreshold = 31;
    void set_hash_banks(std::vector<NamedBank> banks, int threshold = kDefaultHashThreshold, bool dihedral = false);
    const std::vector<NamedBank>& hash_banks() const { return known_banks; }
    int hash_threshold() const { return known_threshold; }
    bool hash_dihedral() const { return known_dihedral; }

private:
    void apply_semantic_fallback(std::string_view normalized, ContentReport& report) const;
    ContentReport analyze_text_hardened(std::string_view text, ContentReport report) const;
    audio::MusicEstimate apply_music_detector(std::span<const float> samples, std::uint32_t sample_rate,
                                              const audio::TempoEstimate& tempo, ContentReport& report) const;

    Preset preset;
    text::AhoCorasick automaton;
    text::SAMInferenceEngine semantic_model;
    visual::SkinContourAnalyzer skin_analyzer;
    visual::OCRBridge ocr_bridge;
    audio::SpectrumAnalyzer spectrum_analyzer;
    audio::BPMEnergyAnalyzer tempo_analyzer;

    TextPolicy text_policy = TextPolicy::EXACT;
    text::CanonicalMatcher canonical_matcher;
    audio::MusicDetector music_detector;
    bool music_detector_enabled = false;

    void apply_known_content(const visual::ImageBuffer& image, ContentReport& report) const;
    visual::PdqHasher pdq_hasher;
    std::vector<NamedBank> known_banks;
    int known_threshold = kDefaultHashThreshold;
    bool known_dihedral = false;

    std::shared_ptr<const visual::NudityDetector> nudity_detector_;
};

}  // namespace tavrin

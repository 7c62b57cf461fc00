#include "engine/tavrin_engine.h"

#include <optional>
#include <utility>

#include "audio/tempo_kernels.h"
#include "text/arabizi_normalizer.h"

namespace tavrin {
namespace {

constexpr float kSemanticFlagScore = 0.5f;
constexpr float kStrictSkinThreshold = 0.25f;
constexpr float kModerateSkinThreshold = 0.45f;
constexpr float kModerateEnergyBound = 0.8f;

float skin_threshold(Preset preset) {
    return preset == Preset::STRICT ? kStrictSkinThreshold : kModerateSkinThreshold;
}

}  // namespace

TavrinEngine::TavrinEngine(const TavrinConfig& config)
    : preset(config.preset), automaton(), semantic_model(), skin_analyzer(), ocr_bridge(&automaton) {
    if (!config.initial_keywords.empty()) add_keywords(config.initial_keywords);
    if (!config.model_path.empty()) semantic_model.load_model(config.model_path);
}

TavrinEngine::TavrinEngine(Preset preset) : TavrinEngine(TavrinConfig{preset, {}, {}}) {}

void TavrinEngine::add_keyword(std::string_view keyword) {
    if (keyword.empty()) return;
    automaton.add_keyword(keyword);
    automaton.build();
}

void TavrinEngine::add_keywords(const std::vector<std::string>& keywords) {
    if (keywords.empty()) return;
    for (const std::string& keyword : keywords) {
        if (!keyword.empty()) automaton.add_keyword(keyword);
    }
    automaton.build();
}

bool TavrinEngine::load_model(const std::filesystem::path& model_path) {
    if (model_path.empty()) return false;
    return semantic_model.load_model(model_path);
}

ContentReport TavrinEngine::analyze_text(std::string_view text) {
    ContentReport report;
    if (text.empty()) return report;
    const std::string normalized = text::ArabiziNormalizer::normalize(text);
    // Only the first match is reported, so the search stops there.
    std::optional<text::KeywordMatch> match = automaton.first_match(normalized);
    if (match) {
        report.text.flagged = true;
        report.text.matched_pattern = std::move(match->keyword);
        report.is_safe = false;
        report.violation_type = violation::kProfanityExact;
        report.risk_score = 1.0f;
        return report;
    }
    if (semantic_model.loaded) apply_semantic_fallback(normalized, report);
    return report;
}

void TavrinEngine::apply_semantic_fallback(std::string_view normalized, ContentReport& report) const {
    text::SemanticVerdict verdict = semantic_model.evaluate(normalized);
    if (!(verdict.evaluated && verdict.score >= kSemanticFlagScore)) return;
    report.text.flagged = true;
    report.text.matched_pattern = kSemanticRiskPattern;
    report.is_safe = false;
    report.violation_type = std::move(verdict.label);
    report.risk_score = verdict.score;
}

ContentReport TavrinEngine::analyze_image_buffer(const visual::ImageBuffer& image) {
    return analyze_image_buffer(image, nullptr);
}

ContentReport TavrinEngine::analyze_image_buffer(const visual::ImageBuffer& image, visual::OCRResult* ocr_details) {
    ContentReport report;
    if (image.data.empty() || image.width == 0 || image.height == 0) return report;

    const float ratio = skin_analyzer.calculate_skin_ratio(image);
    report.visual.skin_percentage = ratio;
    if (ratio >= skin_threshold(preset)) {
        report.visual.flagged = true;
        report.is_safe = false;
        report.violation_type = violation::kExplicitBody;
        report.risk_score = 1.0f;
    }

    visual::OCRResult ocr = ocr_bridge.process_frame(image);
    if (ocr.has_profanity) {
        report.text.flagged = true;
        report.text.matched_pattern = ocr.matched_keyword;
        report.is_safe = false;
        report.violation_type = violation::kOcrProfanity;
        report.risk_score = 1.0f;
    }
    if (ocr_details != nullptr) *ocr_details = std::move(ocr);
    return report;
}

ContentReport TavrinEngine::analyze_audio_buffer(std::span<const float> samples, std::uint32_t sample_rate) {
    ContentReport report;
    if (samples.empty() || sample_rate == 0) return report;

    // The verdict needs only the corruption check from the spectrum stage and
    // the level only for loud-music decisions, both the values analyze() would
    // report; the transform that feeds the centroid is skipped. The samples are
    // read once: the pass that sums each frame's energy for the tempo also
    // counts the non-finite samples, and the tempo is derived from those sums
    // only when the buffer is not corrupted.
    const std::uint64_t frames = samples.size() / audio::BPMEnergyAnalyzer::kFrameSize;
    std::vector<float> energies(frames);
    const std::uint64_t bad =
        audio::frame_energies(audio::fastest_tempo_kernel(), samples.data(), frames,
                              audio::BPMEnergyAnalyzer::kFrameSize, energies.data()) +
        spectrum_analyzer.count_bad_samples(samples.subspan(frames * audio::BPMEnergyAnalyzer::kFrameSize));
    if (spectrum_analyzer.too_many_bad_samples(bad, samples.size())) {
        report.audio.corrupted = true;
        report.is_safe = false;
        report.violation_type = violation::kCorruptedAudio;
        report.risk_score = 0.0f;
        return report;
    }

    const audio::TempoEstimate tempo =
        tempo_analyzer.estimate_from_frame_energies(std::move(energies), samples.size(), sample_rate);
    report.audio.bpm = tempo.tempo_bpm;
    if (!tempo.music_detected) return report;

    switch (preset) {
        case Preset::STRICT:
            report.audio.flagged = true;
            report.is_safe = false;
            report.violation_type = violation::kMusicDetected;
            report.risk_score = tempo.confidence;
            break;
        case Preset::MODERATE:
            if (spectrum_analyzer.rms_energy(samples) > kModerateEnergyBound) {
                report.audio.flagged = true;
                report.is_safe = false;
                report.violation_type = violation::kHighEnergyAudio;
                report.risk_score = tempo.confidence;
            }
            break;
        default:
            break;  // a preset value that is no enumerator records nothing
    }
    return report;
}

}  // namespace tavrin

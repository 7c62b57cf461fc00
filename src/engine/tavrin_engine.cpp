/*
 * Runs text, images and audio through their checks and writes the outcome of each call into a
 * fresh report. Text meets the keyword matcher of the current policy first and the semantic model
 * only when no keyword hits. An image passes a body check, text recognition and known-content
 * banks in turn, and a later finding overwrites the verdict of an earlier one. Audio is tested for
 * corruption before tempo or the music detector may judge it. Keywords are shared state: each
 * addition goes to both text matchers and to the text recognizer when one is set, so all of them
 * must be updated together.
 */
#include "engine/tavrin_engine.h"

#include <algorithm>
#include <array>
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
// With the nudity detector on: the score an uncovered body part needs.
constexpr float kStrictBodyScore = 0.3f;
constexpr float kModerateBodyScore = 0.5f;

// Any value other than STRICT gets the moderate threshold, even one that is no enumerator; the
// audio rules differ and record nothing for such a value.
float skin_threshold(Preset preset) {
    return preset == Preset::STRICT ? kStrictSkinThreshold : kModerateSkinThreshold;
}

float body_threshold(Preset preset) {
    return preset == Preset::STRICT ? kStrictBodyScore : kModerateBodyScore;
}

// Records an audio finding, the fields in the order the audio rules write them.
void flag_audio(ContentReport& report, const char* code, float risk) {
    report.audio.flagged = true;
    report.is_safe = false;
    report.violation_type = code;
    report.risk_score = risk;
}

}  // namespace

// The OCR bridge is given the address of this engine's own automaton, so image text is matched
// against the same keywords as plain text.
TavrinEngine::TavrinEngine(const TavrinConfig& config)
    : preset(config.preset), automaton(), semantic_model(), skin_analyzer(), ocr_bridge(&automaton) {
    if (!config.initial_keywords.empty()) add_keywords(config.initial_keywords);
    // The load result is not kept, because the text paths test semantic_model.loaded before they
    // use the model.
    if (!config.model_path.empty()) semantic_model.load_model(config.model_path);
}

TavrinEngine::TavrinEngine(Preset preset) : TavrinEngine(TavrinConfig{preset, {}, {}}) {}

// The keyword goes to the automaton for the default policy, to the canonical matcher for the
// hardened one, and to the recognizer's vocabulary. The automaton is rebuilt after the insertion
// and before any search.
void TavrinEngine::add_keyword(std::string_view keyword) {
    if (keyword.empty()) return;
    automaton.add_keyword(keyword);
    automaton.build();
    canonical_matcher.add_keywords({std::string(keyword)});
    if (visual::TextRecognizer* recognizer = ocr_bridge.recognizer()) recognizer->add_vocabulary({std::string(keyword)});
}

void TavrinEngine::add_keywords(const std::vector<std::string>& keywords) {
    add_keywords(keywords, text::KeywordLanguage::AUTO);
}

void TavrinEngine::add_keywords(const std::vector<std::string>& keywords, text::KeywordLanguage language) {
    if (keywords.empty()) return;
    for (const std::string& keyword : keywords) {
        // Empty entries are skipped here, and the automaton is built once after the loop rather
        // than once per keyword. The language reaches the canonical matcher alone.
        if (!keyword.empty()) automaton.add_keyword(keyword);
    }
    automaton.build();
    canonical_matcher.add_keywords(keywords, language);
    if (visual::TextRecognizer* recognizer = ocr_bridge.recognizer()) recognizer->add_vocabulary(keywords);
}

void TavrinEngine::set_text_recognizer(std::shared_ptr<visual::TextRecognizer> recognizer) {
    if (recognizer) {
        // Keywords added before a recognizer was set never reached one, so the full list is handed
        // over now; later additions go to it directly.
        recognizer->add_vocabulary(canonical_matcher.keywords());
        recognizer->load_readers();  // loaded now, not while the first image waits
    }
    ocr_bridge.set_recognizer(std::move(recognizer));
}

std::vector<std::string> TavrinEngine::keywords() const { return canonical_matcher.keywords(); }

bool TavrinEngine::load_model(const std::filesystem::path& model_path) {
    if (model_path.empty()) return false;
    return semantic_model.load_model(model_path);
}

ContentReport TavrinEngine::analyze_text(std::string_view text) {
    ContentReport report;
    if (text.empty()) return report;
    // The hardened path takes the raw text, since its matcher is given the text before
    // transliteration.
    if (text_policy == TextPolicy::HARDENED) return analyze_text_hardened(text, std::move(report));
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
    // Reached only without a keyword match, so an exact hit keeps its risk of 1 and spares the
    // model run.
    if (semantic_model.loaded) apply_semantic_fallback(normalized, report);
    return report;
}

ContentReport TavrinEngine::analyze_text_hardened(std::string_view text, ContentReport report) const {
    std::optional<std::string> keyword = canonical_matcher.first_keyword(text);
    if (keyword) {
        report.text.flagged = true;
        report.text.matched_pattern = std::move(*keyword);
        report.is_safe = false;
        report.violation_type = violation::kProfanityExact;
        report.risk_score = 1.0f;
        return report;
    }
    // The model judges the transliterated text under either policy, so its
    // scores mean the same.
    if (semantic_model.loaded) apply_semantic_fallback(text::ArabiziNormalizer::normalize(text), report);
    return report;
}

void TavrinEngine::set_text_policy(TextPolicy policy) {
    // Activation comes before the policy switch and before the bridge receives the matcher, so
    // neither can use it unactivated.
    if (policy == TextPolicy::HARDENED) canonical_matcher.activate();
    text_policy = policy;
    // Images follow the text policy: leaving HARDENED takes the canonical matcher away from the
    // bridge again.
    ocr_bridge.set_canonical_matcher(policy == TextPolicy::HARDENED ? &canonical_matcher : nullptr);
}

void TavrinEngine::add_allowed_phrase(std::string_view phrase) {
    if (phrase.empty()) return;
    canonical_matcher.add_allowed_phrases({std::string(phrase)});
}

void TavrinEngine::add_allowed_phrases(const std::vector<std::string>& phrases) {
    canonical_matcher.add_allowed_phrases(phrases);
}

std::vector<text::TextMatch> TavrinEngine::find_matches(std::string_view text) const {
    if (text_policy == TextPolicy::HARDENED) return canonical_matcher.find_matches(text);
    return text::find_transliterated_matches(automaton, text);
}

std::vector<text::ExcusedMatch> TavrinEngine::find_excused_matches(std::string_view text) const {
    // Allowed phrases are given to the canonical matcher alone, so under the other policy there is
    // nothing to excuse.
    if (text_policy != TextPolicy::HARDENED) return {};
    return canonical_matcher.find_excused_matches(text);
}

void TavrinEngine::apply_semantic_fallback(std::string_view normalized, ContentReport& report) const {
    text::SemanticVerdict verdict = semantic_model.evaluate(normalized);
    // Written as a negation so that a NaN score, for which the comparison is false, also leaves
    // the report unflagged. A score of exactly 0.5 flags.
    if (!(verdict.evaluated && verdict.score >= kSemanticFlagScore)) return;
    report.text.flagged = true;
    report.text.matched_pattern = kSemanticRiskPattern;
    report.is_safe = false;
    // The violation type is the model's own label here, so readers of the report can meet values
    // outside the violation constants.
    report.violation_type = std::move(verdict.label);
    report.risk_score = verdict.score;
}

text::SemanticVerdict TavrinEngine::semantic_verdict(std::string_view text) const {
    if (text.empty() || !semantic_model.loaded) return {};
    return semantic_model.evaluate(text::ArabiziNormalizer::normalize(text));
}

std::vector<std::string> TavrinEngine::semantic_tokens(std::string_view text) const {
    const std::string normalized = text::ArabiziNormalizer::normalize(text);
    std::vector<std::string> tokens;
    // Each token is copied into an owned string, so the result does not depend on the local
    // normalized text, which ends with this call.
    for (std::string_view token : semantic_model.tokenize(normalized)) tokens.emplace_back(token);
    return tokens;
}

ContentReport TavrinEngine::analyze_image_buffer(const visual::ImageBuffer& image) {
    return analyze_image_buffer(image, nullptr);
}

ContentReport TavrinEngine::analyze_image_buffer(const visual::ImageBuffer& image, visual::OCRResult* ocr_details) {
    return analyze_image_buffer(image, ocr_details, nullptr);
}

ContentReport TavrinEngine::analyze_image_buffer(const visual::ImageBuffer& image, visual::OCRResult* ocr_details,
                                                 std::vector<visual::BodyDetection>* body_details) {
    ContentReport report;
    // Returns before either detail pointer is written, so the caller's objects keep what they
    // held.
    if (image.data.empty() || image.width == 0 || image.height == 0) return report;

    const float ratio = skin_analyzer.calculate_skin_ratio(image);
    report.visual.skin_percentage = ratio;
    if (nudity_detector_) {
        // The network decides; the skin share is only reported.
        std::vector<visual::BodyDetection> found = nudity_detector_->detect(image);
        float top = 0.0f;
        for (const visual::BodyDetection& d : found)
            if (visual::NudityDetector::counts(d.class_id)) top = std::max(top, d.score);
        // The score is stored even below the threshold: under STRICT a top score of 0.2 leaves the
        // image safe with a risk of 0.2. Without a counted body part it is 0.
        report.risk_score = top;
        if (top >= body_threshold(preset)) {
            report.visual.flagged = true;
            report.is_safe = false;
            report.violation_type = violation::kExplicitBody;
        }
        // Hands over every detection, including classes that do not count towards the score.
        // Without a detector the caller's vector is left untouched.
        if (body_details != nullptr) *body_details = std::move(found);
    } else if (ratio >= skin_threshold(preset)) {
        report.visual.flagged = true;
        report.is_safe = false;
        report.violation_type = violation::kExplicitBody;
        report.risk_score = 1.0f;
    }

    visual::OCRResult ocr = ocr_bridge.process_frame(image);
    // Replaces the body check's violation and risk but not its flag. With no detector, a STRICT
    // image with a skin share of 0.3 and a matched keyword ends as OCR_PROFANITY with both the
    // visual and text parts flagged.
    if (ocr.has_profanity) {
        report.text.flagged = true;
        // Copied rather than moved, because the whole OCR result may still be handed to the caller
        // below.
        report.text.matched_pattern = ocr.matched_keyword;
        report.is_safe = false;
        report.violation_type = violation::kOcrProfanity;
        report.risk_score = 1.0f;
    }
    if (ocr_details != nullptr) *ocr_details = std::move(ocr);
    if (!known_banks.empty()) apply_known_content(image, report);
    return report;
}

void TavrinEngine::set_hash_banks(std::vector<NamedBank> banks, int threshold, bool dihedral) {
    // Entries without a bank are dropped here because apply_known_content dereferences each
    // pointer unchecked. The new list replaces the old one entirely, and an empty list turns the
    // lookup off.
    std::erase_if(banks, [](const NamedBank& b) { return b.bank == nullptr; });
    known_banks = std::move(banks);
    known_threshold = threshold;
    known_dihedral = dihedral;
}

void TavrinEngine::apply_known_content(const visual::ImageBuffer& image, ContentReport& report) const {
    std::array<visual::PdqHash, 8> hashes;
    // Tells the bank search how many of the eight slots are filled: just the first for a plain
    // hash, all of them for the dihedral set.
    std::size_t count = 1;
    int quality = 0;
    if (known_dihedral) {
        const std::optional<visual::PdqDihedral> all = pdq_hasher.hash_dihedral(image);
        if (!all) return;
        hashes = all->hashes;
        count = hashes.size();
        quality = all->quality;
    } else {
        const std::optional<visual::PdqResult> one = pdq_hasher.hash(image);
        if (!one) return;
        hashes[0] = one->hash;
        quality = one->quality;
    }
    if (quality < visual::PdqHasher::kMinimumQuality) return;  // too flat to tell apart from others
    // Banks are tried in the order given and the first with a match ends the search, even if a
    // later bank holds a closer entry. The match overrides the violation and risk of earlier
    // stages, while their flags stay.
    for (const NamedBank& named : known_banks) {
        std::optional<visual::BankMatch> match = named.bank->nearest_of(hashes.data(), count, known_threshold);
        if (!match) continue;
        report.known_content = {true, named.name, std::move(match->entry.label), std::move(match->entry.source),
                                match->distance};
        report.is_safe = false;
        report.violation_type = violation::kKnownContent;
        report.risk_score = 1.0f;
        return;
    }
}

ContentReport TavrinEngine::analyze_audio_buffer(std::span<const float> samples, std::uint32_t sample_rate) {
    return analyze_audio_buffer(samples, sample_rate, nullptr);
}

ContentReport TavrinEngine::analyze_audio_buffer(std::span<const float> samples, std::uint32_t sample_rate,
                                                 std::optional<audio::MusicEstimate>* music_details) {
    ContentReport report;
    if (samples.empty() || sample_rate == 0) {
        // Not judged, and too short or rateless for the detector: its neutral estimate.
        if (music_details != nullptr && music_detector_enabled) *music_details = audio::MusicEstimate{};
        return report;
    }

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
    // Corruption ends the analysis before tempo or music is judged, with a risk of 0 although the
    // report is unsafe; music_details is not written.
    if (spectrum_analyzer.too_many_bad_samples(bad, samples.size())) {
        report.audio.corrupted = true;
        report.is_safe = false;
        report.violation_type = violation::kCorruptedAudio;
        report.risk_score = 0.0f;
        return report;
    }

    const audio::TempoEstimate tempo =
        tempo_analyzer.estimate_from_frame_energies(std::move(energies), samples.size(), sample_rate);
    if (music_detector_enabled) {
        // The tempo estimate is passed along because the detector replaces it for the STRICT rule
        // and the reported BPM, but not for the MODERATE loudness rule.
        const audio::MusicEstimate music = apply_music_detector(samples, sample_rate, tempo, report);
        if (music_details != nullptr) *music_details = music;
        return report;
    }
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
            // The level is measured only after music was found, and it can rely on finite samples
            // being present because corrupted buffers have already returned.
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

audio::MusicEstimate TavrinEngine::apply_music_detector(std::span<const float> samples, std::uint32_t sample_rate,
                                                        const audio::TempoEstimate& tempo, ContentReport& report) const {
    const audio::MusicEstimate music = music_detector.analyze(samples, sample_rate);
    report.audio.bpm = music.tempo_bpm;
    if (preset == Preset::STRICT) {
        // STRICT takes both verdict and risk from the detector, so the tempo estimate has no say.
        if (music.music_detected) flag_audio(report, violation::kMusicDetected, music.probability);
    } else if (preset == Preset::MODERATE) {
        // The loudness rule is the tempo rule's, unchanged.
        if (tempo.music_detected && spectrum_analyzer.rms_energy(samples) > kModerateEnergyBound) {
            flag_audio(report, violation::kHighEnergyAudio, tempo.confidence);
        }
    }
    return music;
}

audio::MusicEstimate TavrinEngine::analyze_music(std::span<const float> samples, std::uint32_t sample_rate) const {
    // The detector counts non-finite samples as silence instead of rejecting the buffer, so
    // corruption is checked first and answered with the neutral estimate.
    if (audio::SpectrumAnalyzer::is_corrupted(samples, sample_rate)) return audio::MusicEstimate{};
    return music_detector.analyze(samples, sample_rate);
}

}  // namespace tavrin

#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/bpm_energy_analyzer.h"
#include "audio/spectrum_analyzer.h"
#include "engine/content_report.h"
#include "text/aho_corasick.h"
#include "text/sam_inference_engine.h"
#include "visual/image_buffer.h"
#include "visual/ocr_bridge.h"
#include "visual/skin_contour_analyzer.h"

namespace tavrin {

// The moderation facade: judges text, images and audio and returns a fresh
// ContentReport for every call. Owns its keyword automaton, its optional
// semantic model and the (stateless) analyzers; keeps nothing of the content
// or the reports it produces.
//
// Thread safety: analyses only read the engine and may run concurrently, also
// alongside add_keyword/add_keywords (the automaton has its own lock; texts
// analysed during an add may see no keywords). set_preset and load_model are
// not synchronised: callers must keep them apart from analyses and from each
// other. The OCR bridge points into the engine, so it is neither copied nor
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

    // Replaces the semantic model; false (and no model) when the file cannot
    // be loaded. An empty path returns false and keeps the current model.
    bool load_model(const std::filesystem::path& model_path);

    ContentReport analyze_text(std::string_view text);
    ContentReport analyze_image_buffer(const visual::ImageBuffer& image);
    ContentReport analyze_audio_buffer(std::span<const float> samples, std::uint32_t sample_rate);

    void set_preset(Preset new_preset) { preset = new_preset; }
    Preset get_preset() const { return preset; }

    // Text in images: gives the OCR bridge a recogniser (null turns OCR off).
    // Not synchronised, like set_preset: keep it apart from analyses.
    void set_text_recognizer(std::shared_ptr<const visual::TextRecognizer> recognizer) {
        ocr_bridge.set_recognizer(std::move(recognizer));
    }
    const visual::TextRecognizer* text_recognizer() const { return ocr_bridge.recognizer(); }

    // analyze_image_buffer that also hands back what the OCR bridge read.
    ContentReport analyze_image_buffer(const visual::ImageBuffer& image, visual::OCRResult* ocr_details);

private:
    void apply_semantic_fallback(std::string_view normalized, ContentReport& report) const;

    Preset preset;
    text::AhoCorasick automaton;
    text::SAMInferenceEngine semantic_model;
    visual::SkinContourAnalyzer skin_analyzer;
    visual::OCRBridge ocr_bridge;
    audio::SpectrumAnalyzer spectrum_analyzer;
    audio::BPMEnergyAnalyzer tempo_analyzer;
};

}  // namespace tavrin

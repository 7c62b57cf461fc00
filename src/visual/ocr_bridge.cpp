#include "visual/ocr_bridge.h"

#include <utility>

#include "text/arabizi_normalizer.h"

namespace tavrin::visual {

std::string OCRBridge::extract_text_lightweight(const ImageBuffer& /*image*/) const {
    return std::string();
}

OCRResult OCRBridge::process_frame(const ImageBuffer& image) const {
    return judge_text(extract_text_lightweight(image));
}

OCRResult OCRBridge::judge_text(std::string extracted_text) const {
    OCRResult result;
    result.extracted_text = std::move(extracted_text);
    if (result.extracted_text.empty()) return result;
    result.normalized_text = text::ArabiziNormalizer::normalize(result.extracted_text);
    if (automaton_ == nullptr) return result;
    const std::vector<text::KeywordMatch> matches = automaton_->search(result.normalized_text);
    if (!matches.empty()) {
        result.has_profanity = true;
        result.matched_keyword = matches.front().keyword;
    }
    return result;
}

}  // namespace tavrin::visual

/*
 * Turns the lines a recogniser reads in an image into one profanity verdict and, where possible, a
 * box. process_frame reads the image once, judges the newline-joined text, and only after a hit
 * judges the lines one by one to locate the keyword. The joined verdict stands either way: if a
 * match needs text from two lines, has_box stays false.
 */
#include "visual/ocr_bridge.h"

#include <utility>

#include "text/arabizi_normalizer.h"

namespace tavrin::visual {

namespace {

std::string join_lines(const std::vector<TextLine>& lines) {
    std::string text;
    for (const TextLine& line : lines) {
        // The test is on the text so far, so leading empty lines add no newline but later ones do:
        // "", "a", "", "b" gives "a\n\nb".
        if (!text.empty()) text.push_back('\n');
        text += line.text;
    }
    return text;
}

}  // namespace

std::vector<TextLine> OCRBridge::read_lines(const ImageBuffer& image) const {
    if (!recognizer_) return {};
    return recognizer_->read(image);
}

std::string OCRBridge::extract_text_lightweight(const ImageBuffer& image) const {
    return join_lines(read_lines(image));
}

OCRResult OCRBridge::process_frame(const ImageBuffer& image) const {
    const std::vector<TextLine> lines = read_lines(image);
    OCRResult result = judge_text(join_lines(lines));
    if (!result.has_profanity) return result;
    // The box is that of the first line whose own text holds the keyword.
    for (const TextLine& line : lines) {
        const OCRResult alone = judge_text(line.text);
        if (alone.has_profanity && alone.matched_keyword == result.matched_keyword) {
            result.has_box = true;
            result.matched_box = line.box;
            break;
        }
    }
    return result;
}

// Text read from an image takes the same road as a message's text: the
// message normaliser, then the engine's keyword automaton.
OCRResult OCRBridge::judge_text(std::string extracted_text) const {
    OCRResult result;
    result.extracted_text = std::move(extracted_text);
    if (result.extracted_text.empty()) return result;
    result.normalized_text = text::ArabiziNormalizer::normalize(result.extracted_text);
    // A canonical matcher replaces the automaton outright: it searches the extracted text, not the
    // normalised one, and finding nothing is final, with no fallback to the automaton below.
    if (canonical_matcher_ != nullptr) {
        const std::vector<text::TextMatch> found = canonical_matcher_->find_matches(result.extracted_text);
        if (!found.empty()) {
            result.has_profanity = true;
            result.matched_keyword = found.front().keyword;
        }
        return result;
    }
    if (automaton_ == nullptr) return result;
    const std::vector<text::KeywordMatch> matches = automaton_->search(result.normalized_text);
    if (!matches.empty()) {
        result.has_profanity = true;
        result.matched_keyword = matches.front().keyword;
    }
    return result;
}

}  // namespace tavrin::visual

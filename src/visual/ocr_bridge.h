#pragma once

#include <string>

#include "text/aho_corasick.h"
#include "visual/image_buffer.h"

namespace tavrin::visual {

// What the bridge found in one image.
struct OCRResult {
    std::string extracted_text{};   // text found in the image (UTF-8)
    std::string normalized_text{};  // extracted_text after Arabizi transliteration
    bool has_profanity = false;     // a keyword occurs in normalized_text
    std::string matched_keyword{};  // the first match's keyword, when has_profanity
};

// Connects text found in images to the keyword search used for messages:
// extracts text from an image, transliterates it and searches it with a
// keyword automaton. The extraction stage finds no text yet, so every image
// currently yields the empty result.
//
// Borrows the automaton (may be null; must outlive the bridge) and never
// changes after construction, so process_frame is safe from any thread; the
// automaton's own lock guards the search.
class OCRBridge {
public:
    explicit OCRBridge(const text::AhoCorasick* automaton) : automaton_(automaton) {}

    // Text recognised in the image; "" for every image at present.
    std::string extract_text_lightweight(const ImageBuffer& image) const;

    OCRResult process_frame(const ImageBuffer& image) const;

protected:
    // The keyword stages applied to text found in an image.
    OCRResult judge_text(std::string extracted_text) const;

private:
    const text::AhoCorasick* automaton_;
};

}  // namespace tavrin::visual

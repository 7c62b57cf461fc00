#pragma once

#include <memory>
#include <string>
#include <vector>

#include "text/aho_corasick.h"
#include "text/canonical_matcher.h"
#include "visual/image_buffer.h"
#include "visual/text_recognizer.h"

namespace tavrin::visual {

// What the bridge found in one image.
struct OCRResult {
    std::string extracted_text{};   // text found in the image (UTF-8)
    std::string normalized_text{};  // extracted_text after Arabizi transliteration
    bool has_profanity = false;     // a keyword occurs in normalized_text
    std::string matched_keyword{};  // the first match's keyword, when has_profanity
    bool has_box = false;           // matched_box is known (the keyword lies within one read line)
    TextBox matched_box{};          // where the line holding matched_keyword was found
};

// Connects text found in images to the keyword search used for messages:
// extracts text from an image, transliterates it and searches it with a
// keyword automaton. Without a recogniser the extraction stage finds no
// text, so every image yields the empty result; with one (set_recognizer),
// the lines it reads are joined by newlines and judged like a message.
//
// Borrows the automaton (may be null; must outlive the bridge) and never
// changes after construction, so process_frame is safe from any thread; the
// automaton's own lock guards the search. The recogniser is shared (it is
// safe from any thread); set_recognizer is not synchronised and must not run
// alongside process_frame.
class OCRBridge {
public:
    explicit OCRBridge(const text::AhoCorasick* automaton) : automaton_(automaton) {}

    // Text recognised in the image; "" without a recogniser.
    std::string extract_text_lightweight(const ImageBuffer& image) const;

    OCRResult process_frame(const ImageBuffer& image) const;

    // Gives the bridge a recogniser (null takes it away).
    void set_recognizer(std::shared_ptr<TextRecognizer> recognizer) { recognizer_ = std::move(recognizer); }
    const TextRecognizer* recognizer() const { return recognizer_.get(); }
    TextRecognizer* recognizer() { return recognizer_.get(); }

    // Under the hardened text policy the engine hands over its canonical
    // matcher, so text read in images meets keywords exactly as messages do;
    // null (the default) keeps the automaton search.
    void set_canonical_matcher(const text::CanonicalMatcher* matcher) { canonical_matcher_ = matcher; }

protected:
    // The keyword stages applied to text found in an image.
    OCRResult judge_text(std::string extracted_text) const;

private:
    std::vector<TextLine> read_lines(const ImageBuffer& image) const;

    const text::AhoCorasick* automaton_;
    const text::CanonicalMatcher* canonical_matcher_ = nullptr;
    std::shared_ptr<TextRecognizer> recognizer_{};
};

}  // namespace tavrin::visual

/*
 * Checks two halves of the OCR bridge apart from each other: what it returns for images, and how
 * it judges text once there is some. Each image tried here, well formed or not, gives no text and
 * an empty result. Text is handed straight to the later stages through a small subclass: it is
 * normalized to Arabic letters, the normalized form is searched, and the first match listed
 * becomes the reported keyword. The bridge keeps a pointer to the caller's automaton, which may be
 * null, must outlive the bridge and must be built after its last keyword is added.
 */
#include "visual/ocr_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "text/aho_corasick.h"

namespace {

using tavrin::testing::kSkin;
using tavrin::testing::OwnedImage;
using tavrin::text::AhoCorasick;
using tavrin::visual::ImageBuffer;
using tavrin::visual::OCRBridge;
using tavrin::visual::OCRResult;

// Opens the text stages to tests, as a text recogniser placed in front of
// them would feed them.
class TextStages : public OCRBridge {
public:
    using OCRBridge::OCRBridge;
    OCRResult judge(std::string extracted) const { return judge_text(std::move(extracted)); }
};

// Uses EXPECT throughout, so one failure still shows the state of the other fields.
void expect_empty_result(const OCRResult& result) {
    EXPECT_EQ(result.extracted_text, "");
    EXPECT_EQ(result.normalized_text, "");
    EXPECT_FALSE(result.has_profanity);
    EXPECT_EQ(result.matched_keyword, "");
}

// An automaton that would match almost any text that reached it.
class BridgeWithKeywords : public ::testing::Test {
protected:
    // 255 keywords of one byte each, with NUL left out. A result without profanity then means that
    // no text reached the search, not that the text was harmless. build() has to follow the last
    // add_keyword().
    void SetUp() override {
        for (int b = 1; b < 256; ++b) automaton.add_keyword(std::string(1, static_cast<char>(b)));
        automaton.build();
    }
    AhoCorasick automaton;
};

TEST_F(BridgeWithKeywords, EveryImageGivesTheEmptyResult) {
    const OCRBridge bridge(&automaton);
    const auto skin = OwnedImage::from_pixels({kSkin, kSkin, kSkin, kSkin}, 2, 2);
    // The buffers below only view these bytes and those of skin, so both must live until the loop
    // ends.
    const std::vector<std::uint8_t> grey = {10, 20, 30, 40};
    const std::vector<ImageBuffer> images = {
        skin.view(),
        ImageBuffer{{}, 0, 0, 0},
        ImageBuffer{{}, 5, 5, 3},
        ImageBuffer{grey, 2, 2, 1},
        ImageBuffer{grey, 1, 1, 4},
        ImageBuffer{grey, 1000, 1000, 3},  // far shorter than promised: nothing may read it
    };
    for (const ImageBuffer& image : images) {
        EXPECT_EQ(bridge.extract_text_lightweight(image), "");
        expect_empty_result(bridge.process_frame(image));
    }
}

TEST(OcrBridge, NullAutomatonGivesTheEmptyResult) {
    const OCRBridge bridge(nullptr);
    const auto skin = OwnedImage::from_pixels({kSkin}, 1, 1);
    expect_empty_result(bridge.process_frame(skin.view()));
    expect_empty_result(bridge.process_frame(ImageBuffer{}));
}

// If the normalizer made even one non-NUL byte out of the empty string, this automaton would
// report it.
TEST_F(BridgeWithKeywords, EmptyExtractedTextSkipsNormalizerAndSearch) {
    const TextStages stages(&automaton);
    expect_empty_result(stages.judge(""));
}

TEST(OcrTextStages, TextWithoutKeyword) {
    AhoCorasick automaton;
    automaton.add_keyword("\xD9\x83\xD9\x84\xD8\xA8");  // كلب
    automaton.build();
    const TextStages stages(&automaton);
    // The input is kept unchanged beside its normalized form, which is ten bytes for five letters.
    const OCRResult result = stages.judge("hello");
    EXPECT_EQ(result.extracted_text, "hello");
    // h e l l o -> heh alef lam lam waw
    EXPECT_EQ(result.normalized_text, "\xD9\x87\xD8\xA7\xD9\x84\xD9\x84\xD9\x88");
    EXPECT_FALSE(result.has_profanity);
    EXPECT_EQ(result.matched_keyword, "");
}

TEST(OcrTextStages, TwoKeywordsReportTheFirstThatSearchLists) {
    // "ma3 el salama" normalizes to "ماع ال سالاما". The keyword "سالام" was
    // added first, but "ال" ends earlier in the text, so search lists it first.
    const std::string salam = "\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA7\xD9\x85";
    const std::string el = "\xD8\xA7\xD9\x84";
    AhoCorasick automaton;
    automaton.add_keyword(salam);
    automaton.add_keyword(el);
    automaton.build();
    const TextStages stages(&automaton);
    // In bytes, "ال" takes 7 to 10 of the normalized text and "سالام" 12 to 21. "ال" occurs again
    // inside the longer word, but its first occurrence ends before both.
    const OCRResult result = stages.judge("ma3 el salama");
    EXPECT_EQ(result.extracted_text, "ma3 el salama");
    EXPECT_EQ(result.normalized_text,
              "\xD9\x85\xD8\xA7\xD8\xB9 " + el + " " + salam + "\xD8\xA7");
    EXPECT_TRUE(result.has_profanity);
    EXPECT_EQ(result.matched_keyword, el);
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(automaton.search(result.normalized_text).empty());
    EXPECT_EQ(automaton.search(result.normalized_text).front().keyword, result.matched_keyword);
}

TEST(OcrTextStages, LongestKeywordWinsAtTheSameEnd) {
    const std::string hmar = "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1";  // حمار
    const std::string ar = "\xD8\xA7\xD8\xB1";                    // ار
    AhoCorasick automaton;
    // The shorter keyword is added first, so the order of adding cannot explain why the longer one
    // is reported.
    automaton.add_keyword(ar);
    automaton.add_keyword(hmar);
    automaton.build();
    const TextStages stages(&automaton);
    const OCRResult result = stages.judge("ya 7mar");
    EXPECT_TRUE(result.has_profanity);
    EXPECT_EQ(result.matched_keyword, hmar);
}

TEST(OcrTextStages, NullAutomatonFillsOnlyNormalizedText) {
    // Without an automaton the text is still normalized; only the search is left out.
    const TextStages stages(nullptr);
    const OCRResult result = stages.judge("7mar");
    EXPECT_EQ(result.extracted_text, "7mar");
    EXPECT_EQ(result.normalized_text, "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1");
    EXPECT_FALSE(result.has_profanity);
    EXPECT_EQ(result.matched_keyword, "");
}

TEST(OcrTextStages, SeesKeywordsAddedAfterConstruction) {
    AhoCorasick automaton;
    // The same bridge is used throughout, so the last check passes only if it consults the
    // caller's automaton at each call and not a copy taken at construction.
    const TextStages stages(&automaton);
    EXPECT_FALSE(stages.judge("7mar").has_profanity);  // nothing added, never built
    automaton.add_keyword("\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1");
    EXPECT_FALSE(stages.judge("7mar").has_profanity);  // added but not rebuilt
    automaton.build();
    EXPECT_TRUE(stages.judge("7mar").has_profanity);
}

TEST(OcrTextStages, KeywordIsMatchedAgainstTheNormalizedTextOnly) {
    AhoCorasick automaton;
    automaton.add_keyword("mar");  // Latin letters the normalizer replaces
    automaton.build();
    const TextStages stages(&automaton);
    // The raw text contains "mar", so a search of the extracted text would report it.
    const OCRResult result = stages.judge("7mar");
    EXPECT_FALSE(result.has_profanity);
    EXPECT_EQ(result.matched_keyword, "");
}

}  // namespace

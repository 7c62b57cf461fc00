/*
 * Tests the engine from the outside: text, image and audio go in, and the fields of the returned
 * ContentReport are compared with expected values. Text is transliterated first, then searched for
 * keywords, and a loaded model decides only if no keyword matched. Images are judged by their
 * share of skin pixels against a limit set by the preset, audio by corruption, then tempo, then
 * preset and level. Two oracles recompute verdicts independently of the engine,
 * naive_first_keyword for text and reference_audio_report for sound. Keywords, model and preset
 * are engine state that lasts between calls, so several tests change them and analyze again.
 */
#include "engine/tavrin_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "text/arabizi_normalizer.h"

namespace {

using tavrin::ContentReport;
using tavrin::Preset;
using tavrin::TavrinConfig;
using tavrin::TavrinEngine;
using tavrin::audio::BPMEnergyAnalyzer;
using tavrin::audio::SpectrumAnalyzer;
using tavrin::testing::click_train;
using tavrin::testing::expect_initial_report;
using tavrin::testing::expect_same_report;
using tavrin::testing::float_bits;
using tavrin::testing::kSkin;
using tavrin::testing::kWhite;
using tavrin::testing::ModelFile;
using tavrin::testing::OwnedImage;
using tavrin::testing::skin_row;
using tavrin::testing::TempDir;
using tavrin::visual::ImageBuffer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Arabic-script words (left unchanged by the transliteration).
const std::string kKalb = "\xD9\x83\xD9\x84\xD8\xA8";               // كلب
const std::string kHmar = "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1";       // حمار, also "7mar" transliterated
// These four bytes are also the last four of kHmar, so both keywords end at the same place
// wherever kHmar occurs.
const std::string kAr = "\xD8\xA7\xD8\xB1";                          // ار
const std::string kEl = "\xD8\xA7\xD9\x84";                          // ال, also "el" transliterated
const std::string kSalam = "\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA7\xD9\x85";  // سالام, also "salam"
const std::string kBad = "\xD8\xA8\xD8\xA7\xD8\xAF";                 // باد, "bad" transliterated

// A keyword hit has a fixed score of 1 and a fixed label; the one thing that varies is
// matched_pattern, which holds the keyword as it was added and not the words typed. The image and
// audio parts keep their initial values.
void expect_keyword_flag(const ContentReport& r, const std::string& keyword) {
    EXPECT_FALSE(r.is_safe);
    EXPECT_EQ(r.risk_score, 1.0f);
    EXPECT_EQ(r.violation_type, "PROFANITY_EXACT");
    EXPECT_TRUE(r.text.flagged);
    EXPECT_EQ(r.text.matched_pattern, keyword);
    EXPECT_FALSE(r.visual.flagged);
    EXPECT_EQ(r.visual.skin_percentage, 0.0f);
    EXPECT_FALSE(r.audio.flagged);
    EXPECT_FALSE(r.audio.corrupted);
    EXPECT_EQ(r.audio.bpm, 0.0f);
}

// ------------------------------------------------------------ keyword stages

TEST(EngineText, EmptyTextGivesTheInitialReport) {
    // A keyword is configured so that the initial report comes from the empty text and not from
    // having nothing to search for.
    TavrinEngine engine(TavrinConfig{Preset::STRICT, {}, {kKalb}});
    expect_initial_report(engine.analyze_text(""));
}

TEST(EngineText, NoKeywordsNoModelIsAlwaysSafe) {
    TavrinEngine engine(Preset::STRICT);
    // The last text is a single NUL byte. The explicit length of 1 keeps it; built from the
    // literal alone the string would be empty and repeat another test.
    for (const std::string& text :
         std::vector<std::string>{"hello", "7mar", "\xD9\x83\xD9\x84\xD8\xA8", " ", std::string("\0", 1)}) {
        expect_initial_report(engine.analyze_text(text));
    }
}

// The search works on substrings without regard to word borders: neither the text before the
// keyword nor the "!!" right behind it prevents the match.
TEST(EngineText, ArabicKeywordAnywhereInTheText) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword(kKalb);
    expect_keyword_flag(engine.analyze_text("inta " + kKalb + "!!"), kKalb);
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
    expect_initial_report(engine.analyze_text("inta kalb"));  // "kalb" becomes كالب, not كلب
}

// The text is brought to Arabic script, the keyword is not touched. Upper-case input gives the
// same letters, so "7MAR" and "7mar" hit the same keyword.
TEST(EngineText, ArabiziTextHitsArabicKeyword) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword(kHmar);
    expect_keyword_flag(engine.analyze_text("ya 7mar"), kHmar);
    expect_keyword_flag(engine.analyze_text("YA 7MAR"), kHmar);
}

TEST(EngineText, FirstMatchEndsEarliest) {
    // "ma3 el salama" becomes "ماع ال سالاما": "ال" ends before "سالام" even
    // though "سالام" was added first.
    TavrinEngine engine(Preset::STRICT);
    engine.add_keywords({kSalam, kEl});
    expect_keyword_flag(engine.analyze_text("ma3 el salama"), kEl);
}

// "7mar" becomes kHmar, in which both keywords end at the last byte. The shorter one is added
// first, so going by insertion order would report the wrong one.
TEST(EngineText, LongestKeywordAtTheSameEnd) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword(kAr);
    engine.add_keyword(kHmar);
    expect_keyword_flag(engine.analyze_text("ya 7mar"), kHmar);
}

// Only texts are transliterated. "bad" turns into kBad before the search, so a keyword stored in
// Latin letters that have a replacement finds nothing. To catch such a word, the keyword must be
// given as the transliteration writes it.
TEST(EngineText, KeywordWithReplacedLatinLetterNeverMatches) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword("bad");
    for (const char* text : {"bad", "BAD", "so bad", "b a d"}) expect_initial_report(engine.analyze_text(text));
}

TEST(EngineText, KeywordOfUntouchedBytesMatchesVerbatimAndCaseSensitively) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword("xcv 10");  // x, c, v, space, 1 and 0 are all left as they are
    expect_keyword_flag(engine.analyze_text("--xcv 10--"), "xcv 10");
    // The letters X, C and V pass through in upper case, and the search does not fold case, so the
    // lower-case keyword is not found.
    expect_initial_report(engine.analyze_text("XCV 10"));
}

TEST(EngineText, KeywordsAreStoredUnchanged) {
    // An upper-case Latin keyword without an entry is reported exactly as added.
    TavrinEngine engine(Preset::STRICT);
    // In "aXXa" the outer letters are replaced, while both X's stay as they are and match byte for
    // byte.
    engine.add_keyword("XX");
    expect_keyword_flag(engine.analyze_text("aXXa"), "XX");
}

// Adding nothing, by any of the three routes, must neither drop the stored keywords nor leave the
// search unusable. The check after each step shows which route broke it.
TEST(EngineText, EmptyAddsKeepTheKeywordsWorking) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword(kKalb);
    engine.add_keyword("");
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
    engine.add_keywords({});
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
    engine.add_keywords({"", ""});
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
}

// An empty keyword would occur in every text if it were stored, so the initial report here shows
// that it was left out.
TEST(EngineText, EmptyAddsOnAFreshEngineFindNothing) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword("");
    engine.add_keywords({});
    engine.add_keywords({"", ""});
    expect_initial_report(engine.analyze_text("anything " + kKalb));
}

TEST(EngineText, EmptyStringsInAListAreSkipped) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keywords({"", kKalb, ""});
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
}

// The engine has already searched once when the second keyword arrives. The addition must take
// effect for the next text and leave the earlier keyword in place.
TEST(EngineText, KeywordsAddedLaterAreSeen) {
    TavrinEngine engine(TavrinConfig{Preset::STRICT, {}, {kKalb}});
    expect_initial_report(engine.analyze_text("7mar"));
    engine.add_keyword(kHmar);
    expect_keyword_flag(engine.analyze_text("7mar"), kHmar);
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
}

// The keyword of the occurrence that ends first, the longest of those; empty
// when no keyword occurs. Found by trying every end and length.
std::string naive_first_keyword(const std::vector<std::string>& keywords, const std::string& text) {
    // Because the end grows in the outer loop and the length shrinks in the inner one, the first
    // hit is the earliest ending and, at that end, the longest. With "ab" and "b" in "xab", ends 1
    // and 2 give nothing, and at end 3 length 2 is tried before length 1, so "ab" is returned.
    // Empty keywords cannot match, since the length stops at 1.
    for (std::size_t end = 1; end <= text.size(); ++end) {
        for (std::size_t len = end; len >= 1; --len) {
            for (const std::string& k : keywords) {
                if (k.size() == len && text.compare(end - len, len, k) == 0) return k;
            }
        }
    }
    return "";
}

// Compares the engine with the brute-force search on 200 keyword sets of 10 texts each. The C++
// standard fixes the output of mt19937 for a given seed, and values are drawn with % alone, so a
// failing trial can be repeated on another platform.
TEST(EngineText, MatchedPatternIsTheFirstOccurrenceOnRandomTexts) {
    std::mt19937 rng(1234);
    // A small alphabet makes chance matches frequent. It holds 3 and the apostrophe, which
    // together form one letter, as well as x and the space, which pass through unchanged.
    const std::string alphabet = "a7mlr3'x ";
    const auto random_text = [&](std::size_t max_len) {
        std::string t;
        // The length is drawn once, in the loop's first part, and ranges from 0 to max_len
        // inclusive, so empty texts occur as well.
        for (std::size_t n = rng() % (max_len + 1); n > 0; --n) t.push_back(alphabet[rng() % alphabet.size()]);
        return t;
    };
    for (int trial = 0; trial < 200; ++trial) {
        // Keywords spelled as the transliteration renders them, so they can match.
        std::vector<std::string> keywords;
        for (int i = static_cast<int>(rng() % 6) + 1; i > 0; --i) {
            std::string k = tavrin::text::ArabiziNormalizer::normalize(random_text(3));
            // Dropping empty keywords keeps the oracle's answer clear: an empty result can then
            // only mean that nothing matched.
            if (!k.empty()) keywords.push_back(k);
        }
        TavrinEngine engine(TavrinConfig{Preset::STRICT, {}, keywords});
        for (int t = 0; t < 10; ++t) {
            const std::string text = random_text(20);
            // The oracle has to search the transliterated text, because that is what the engine
            // searches; the raw text would give other positions and matches.
            const std::string expected =
                naive_first_keyword(keywords, tavrin::text::ArabiziNormalizer::normalize(text));
            const ContentReport r = engine.analyze_text(text);
            ASSERT_EQ(r.text.matched_pattern, expected) << "trial " << trial << " text \"" << text << "\"";
            ASSERT_EQ(r.is_safe, expected.empty());
            ASSERT_EQ(r.violation_type, expected.empty() ? "NONE" : "PROFANITY_EXACT");
        }
    }
}

// Uses kKalb and kHmar while it is being initialised, so it must stay below them: within one
// source file such objects are set up in order of definition.
const std::vector<std::string> kProbeTexts = {
    "", "hello", "ya 7mar", "ma3 el salama", "inta " + kKalb, "xcv", "salam " + kHmar, "   ",
};

// The list holds an empty entry and the overlapping pair kHmar and kAr, so both routes must agree
// on skipping and on the choice among matches, not just on plain hits.
TEST(EngineText, ConfigKeywordsEqualAddKeywords) {
    const std::vector<std::string> keywords = {kHmar, "", kEl, kKalb, kAr, "xcv"};
    TavrinEngine from_config(TavrinConfig{Preset::STRICT, {}, keywords});
    TavrinEngine added(Preset::STRICT);
    added.add_keywords(keywords);
    for (const std::string& text : kProbeTexts) {
        SCOPED_TRACE(text);
        expect_same_report(from_config.analyze_text(text), added.analyze_text(text));
    }
}

TEST(EngineText, TextAnalysisIgnoresThePreset) {
    TavrinEngine engine(TavrinConfig{Preset::STRICT, {}, {kHmar, kEl}});
    std::vector<ContentReport> before;
    for (const std::string& text : kProbeTexts) before.push_back(engine.analyze_text(text));
    // The value 7 belongs to no named preset. The engine stores and returns it as given instead of
    // replacing it by a known one.
    for (const Preset preset : {Preset::MODERATE, static_cast<Preset>(7)}) {
        engine.set_preset(preset);
        EXPECT_EQ(engine.get_preset(), preset);
        for (std::size_t i = 0; i < kProbeTexts.size(); ++i) {
            SCOPED_TRACE(kProbeTexts[i]);
            expect_same_report(engine.analyze_text(kProbeTexts[i]), before[i]);
        }
    }
}

// ---------------------------------------------------------- presets and ctor

TEST(EngineConstruction, PresetConstructorEqualsConfigConstructor) {
    // The skin share is 1/4, which STRICT flags and MODERATE accepts, and the clicks are flagged
    // as music under STRICT alone. A constructor that lost the preset would therefore show up in
    // the reports as well as in get_preset().
    const auto image = OwnedImage::from_pixels({kSkin, kWhite, kWhite, kWhite}, 2, 2);
    const auto music = click_train(100, 43);
    for (const Preset preset : {Preset::STRICT, Preset::MODERATE, static_cast<Preset>(7)}) {
        TavrinEngine a(preset);
        TavrinEngine b(TavrinConfig{preset, {}, {}});
        EXPECT_EQ(a.get_preset(), preset);
        EXPECT_EQ(b.get_preset(), preset);
        for (const std::string& text : kProbeTexts) expect_same_report(a.analyze_text(text), b.analyze_text(text));
        expect_same_report(a.analyze_image_buffer(image.view()), b.analyze_image_buffer(image.view()));
        expect_same_report(a.analyze_audio_buffer(music, 44100), b.analyze_audio_buffer(music, 44100));
    }
}

TEST(EngineConstruction, DefaultConfigIsStrict) {
    TavrinEngine engine{TavrinConfig{}};
    EXPECT_EQ(engine.get_preset(), Preset::STRICT);
}

// Had the engine kept a reference to the config, it would now report STRICT and find kHmar in
// "7mar".
TEST(EngineConstruction, ConfigIsNotKeptAfterConstruction) {
    TavrinConfig config{Preset::MODERATE, {}, {kKalb}};
    TavrinEngine engine(config);
    config.initial_keywords = {kHmar};
    config.preset = Preset::STRICT;
    EXPECT_EQ(engine.get_preset(), Preset::MODERATE);
    expect_initial_report(engine.analyze_text("7mar"));
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
}

// ------------------------------------------------------------ semantic model

class EngineModel : public ::testing::Test {
protected:
    // A model of dimension 4 that knows "باد" (the transliteration of "bad")
    // with four full components: mean 4, score 0.98201376f (bits 3F7B6541),
    // from 1 / (expf(-4) + 1) evaluated independently in float32.
    std::filesystem::path strong_model(float threshold, const std::string& name = "strong.tvm") {
        // The entry count and dimension in the header are written by hand and ModelFile does not
        // compare them with the records, so they must be kept in step: 2 records of 4 components.
        return ModelFile()
            .header(2, 4, threshold)
            .record(kBad, {127, 127, 127, 127})
            .record("bad", {127, 127, 127, 127})  // never reached: texts are transliterated first
            .write(dir / name);
    }

    // A model hit carries the model's score itself, compared bit for bit, and a fixed pattern in
    // place of the matched word. The label is a parameter because a flagged text can still be
    // labelled "NONE", depending on the model's threshold.
    static void expect_semantic(const ContentReport& r, float score, const std::string& label) {
        EXPECT_FALSE(r.is_safe);
        EXPECT_EQ(float_bits(r.risk_score), float_bits(score)) << r.risk_score;
        EXPECT_EQ(r.violation_type, label);
        EXPECT_TRUE(r.text.flagged);
        EXPECT_EQ(r.text.matched_pattern, "SEMANTIC_RISK");
        EXPECT_FALSE(r.visual.flagged);
        EXPECT_EQ(r.visual.skin_percentage, 0.0f);
        EXPECT_FALSE(r.audio.flagged);
        EXPECT_EQ(r.audio.bpm, 0.0f);
    }

    // gtest builds a new fixture for each test, so model files of the same name do not collide,
    // and the directory goes away with the fixture.
    TempDir dir;
};

constexpr float kStrongScore = 0.98201376f;

// "you" and "are" are unknown to the model and do not dilute the score: it has the same bits as
// for the single word.
TEST_F(EngineModel, ScoreAtOrAboveHalfFlagsWithTheModelsLabel) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.5f)));
    expect_semantic(engine.analyze_text("you are bad"), kStrongScore, "PROFANITY_SEMANTIC");
    expect_semantic(engine.analyze_text("BAD"), kStrongScore, "PROFANITY_SEMANTIC");
}

TEST_F(EngineModel, ModelSeesTheTransliteratedText) {
    // The model also knows the Latin token "bad", but texts reach it transliterated.
    const auto path = ModelFile().header(1, 1, 0.5f).record("bad", {127}).write(dir / "latin.tvm");
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(path));
    expect_initial_report(engine.analyze_text("bad"));
}

// Two limits are at work: a score of 0.5 or more makes the text unsafe, while the model's own
// threshold decides about the label. Here 0.982 passes the first and misses 0.99, so the report is
// unsafe with the label "NONE".
TEST_F(EngineModel, ThresholdAboveHalfGivesNoneLabelButUnsafe) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.99f)));
    expect_semantic(engine.analyze_text("bad"), kStrongScore, "NONE");
}

TEST_F(EngineModel, ThresholdBelowHalfDoesNotFlagLowScores) {
    // Score 1 / (e + 1) = 0.2689 reaches the model's threshold 0.1 but not 0.5.
    const auto path = ModelFile().header(1, 1, 0.1f).record("xx", {-127}).write(dir / "low.tvm");
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(path));
    expect_initial_report(engine.analyze_text("xx"));
}

// The components 127 and -127 average to 0, and 1 / (e^0 + 1) is exactly 0.5. Both the flag limit
// and the model's threshold are met by equality.
TEST_F(EngineModel, ExactlyHalfFlags) {
    const auto path = ModelFile().header(2, 1, 0.5f).record("xp", {127}).record("xv", {-127}).write(dir / "h.tvm");
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(path));
    expect_semantic(engine.analyze_text("xp xv"), 0.5f, "PROFANITY_SEMANTIC");
}

// With a threshold of 0 even these scores reach the model's own limit, so it is the flag limit of
// 0.5 that keeps the texts safe.
TEST_F(EngineModel, UnknownOrNoTokensAreSafe) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.0f)));
    expect_initial_report(engine.analyze_text("nothing known here"));  // score 0.001
    expect_initial_report(engine.analyze_text(" ,.!"));                 // no tokens, score 0
}

TEST_F(EngineModel, SemanticVerdictIsTheRawScoreOfTheTransliteratedText) {
    TavrinEngine engine(TavrinConfig{Preset::STRICT, strong_model(0.5f), {kKalb}});
    // Reached also when a keyword decides the report.
    auto verdict = engine.semantic_verdict("bad " + kKalb);
    EXPECT_TRUE(verdict.evaluated);
    EXPECT_EQ(float_bits(verdict.score), float_bits(kStrongScore));
    // Below the flag score it is still reported: 0.001 when no token is known.
    verdict = engine.semantic_verdict("nothing known here");
    EXPECT_TRUE(verdict.evaluated);
    EXPECT_EQ(float_bits(verdict.score), 0x3A83126Fu);
    // An empty text is not evaluated even with a model loaded, and without a model no text is;
    // `evaluated` tells these cases apart from a low score.
    EXPECT_FALSE(engine.semantic_verdict("").evaluated);
    TavrinEngine bare(Preset::STRICT);
    EXPECT_FALSE(bare.semantic_verdict("bad").evaluated);
}

// Splitting comes after transliteration. That is why the apostrophe in "3'ali" does not cut the
// word: it has already merged with the 3 into one letter. The comma, spaces and hyphens do
// separate words. No model is needed for this.
TEST_F(EngineModel, SemanticTokensAreTheTransliteratedWords) {
    TavrinEngine engine(Preset::STRICT);
    EXPECT_EQ(engine.semantic_tokens("bad, 3'ali--x"),
              (std::vector<std::string>{kBad, "\xD8\xBA\xD8\xA7\xD9\x84\xD9\x8A", "x"}));
    EXPECT_TRUE(engine.semantic_tokens(" ,.!").empty());
}

// Both stages would flag this text. The report must be the keyword's, with score 1, and not the
// model's 0.982.
TEST_F(EngineModel, KeywordMatchWinsOverTheModel) {
    TavrinEngine engine(TavrinConfig{Preset::STRICT, strong_model(0.5f), {kKalb}});
    expect_keyword_flag(engine.analyze_text("bad " + kKalb), kKalb);
}

// An empty path is a request without effect: it returns false but keeps the loaded model, unlike a
// path that fails to load.
TEST_F(EngineModel, EmptyPathKeepsTheModel) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.5f)));
    EXPECT_FALSE(engine.load_model(""));
    expect_semantic(engine.analyze_text("bad"), kStrongScore, "PROFANITY_SEMANTIC");
}

// A failed load leaves the engine without any model instead of falling back to the previous one,
// so a caller that gets false here has lost the semantic stage.
TEST_F(EngineModel, MissingFileDropsTheModel) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.5f)));
    EXPECT_FALSE(engine.load_model(dir / "missing.tvm"));
    expect_initial_report(engine.analyze_text("bad"));
}

TEST_F(EngineModel, MalformedFileDropsTheModel) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.5f)));
    // This file exists and can be read; its magic "TVM2" in place of "TVM1" is what makes it
    // malformed.
    EXPECT_FALSE(engine.load_model(ModelFile().header(0, 1, 0.5f, "TVM2").write(dir / "bad.tvm")));
    expect_initial_report(engine.analyze_text("bad"));
}

// Loading does not merge: the token known to the first model is unknown after the second one is
// loaded.
TEST_F(EngineModel, LoadReplacesTheModel) {
    TavrinEngine engine(Preset::STRICT);
    ASSERT_TRUE(engine.load_model(strong_model(0.5f)));
    ASSERT_TRUE(engine.load_model(ModelFile().header(1, 1, 0.5f).record("xp", {127}).write(dir / "o.tvm")));
    expect_initial_report(engine.analyze_text("bad"));
    EXPECT_FALSE(engine.analyze_text("xp").is_safe);
}

TEST_F(EngineModel, ConstructorLoadsTheModel) {
    TavrinEngine engine(TavrinConfig{Preset::STRICT, strong_model(0.5f), {}});
    expect_semantic(engine.analyze_text("bad"), kStrongScore, "PROFANITY_SEMANTIC");
}

// A model that cannot be loaded does not make the constructor throw, and the preset and keywords
// from the same config still apply.
TEST_F(EngineModel, ConstructorWithMissingModelSucceedsWithoutModel) {
    TavrinEngine engine(TavrinConfig{Preset::MODERATE, dir / "missing.tvm", {kKalb}});
    EXPECT_EQ(engine.get_preset(), Preset::MODERATE);
    expect_initial_report(engine.analyze_text("bad"));
    expect_keyword_flag(engine.analyze_text(kKalb), kKalb);
}

// -------------------------------------------------------------- image path

struct SkinCase {
    // `skin` must not exceed `total`, since skin_row writes that many pixels without a check, and
    // `total` must be above 0 because the test divides by it.
    std::uint64_t skin, total;
    Preset preset;
    bool flagged;
};

// CaseName builds the test name from this text, turning the slash and spaces into underscores: the
// case at index 8 prints "9/20 preset 7" and is named c8_9_20_preset_7.
std::ostream& operator<<(std::ostream& os, const SkinCase& c) {
    return os << c.skin << "/" << c.total << " preset " << static_cast<int>(c.preset);
}

class EngineImageThreshold : public ::testing::TestWithParam<SkinCase> {};

// The measured share is reported whether or not it leads to a flag. The risk score does not follow
// the share; it is 1 when flagged and 0 otherwise.
TEST_P(EngineImageThreshold, InclusiveBoundOfThePreset) {
    const SkinCase& c = GetParam();
    TavrinEngine engine(c.preset);
    // Gives the text stage something to look for, so the missing text finding below is not due to
    // an empty keyword list.
    engine.add_keyword(kKalb);
    const auto image = skin_row(c.skin, c.total);
    const ContentReport r = engine.analyze_image_buffer(image.view());
    EXPECT_EQ(r.visual.skin_percentage, static_cast<float>(c.skin) / static_cast<float>(c.total));
    EXPECT_EQ(r.visual.flagged, c.flagged);
    EXPECT_EQ(r.is_safe, !c.flagged);
    EXPECT_EQ(r.risk_score, c.flagged ? 1.0f : 0.0f);
    EXPECT_EQ(r.violation_type, c.flagged ? "EXPLICIT_BODY" : "NONE");
    // The text stage of images finds no text, so no OCR finding appears.
    EXPECT_FALSE(r.text.flagged);
    EXPECT_EQ(r.text.matched_pattern, "");
    EXPECT_FALSE(r.audio.flagged);
    EXPECT_EQ(r.audio.bpm, 0.0f);
}

// A preset outside the named ones. For images it gets the same limit as MODERATE, whereas for
// audio it flags no music at all.
const Preset kOther = static_cast<Preset>(7);

// Each limit is tested by equality and just below it: 0.25 and 0.24 for STRICT, 0.45 and 0.44 for
// the others. The share 0.3 lies between the limits and separates the presets.
INSTANTIATE_TEST_SUITE_P(
    Ratios, EngineImageThreshold,
    ::testing::Values(SkinCase{1, 4, Preset::STRICT, true},      // 0.25 exactly
                      SkinCase{6, 25, Preset::STRICT, false},    // 0.24
                      SkinCase{3, 10, Preset::STRICT, true},     // 0.3
                      SkinCase{3, 10, Preset::MODERATE, false},  // 0.3
                      SkinCase{9, 20, Preset::MODERATE, true},   // 0.45 exactly
                      SkinCase{11, 25, Preset::MODERATE, false}, // 0.44
                      SkinCase{1, 1, Preset::MODERATE, true},
                      SkinCase{0, 4, Preset::STRICT, false},
                      SkinCase{9, 20, kOther, true},             // unknown presets use 0.45
                      SkinCase{11, 25, kOther, false},
                      SkinCase{3, 10, kOther, false}),
                         tavrin::testing::CaseName());

TEST(EngineImage, TwoByTwoWithOneSkinPixel) {
    const auto image = OwnedImage::from_pixels({kSkin, kWhite, kWhite, kWhite}, 2, 2);
    TavrinEngine engine(Preset::STRICT);
    const ContentReport strict = engine.analyze_image_buffer(image.view());
    EXPECT_FALSE(strict.is_safe);
    EXPECT_EQ(strict.violation_type, "EXPLICIT_BODY");
    EXPECT_EQ(strict.risk_score, 1.0f);
    EXPECT_TRUE(strict.visual.flagged);
    EXPECT_EQ(strict.visual.skin_percentage, 0.25f);

    // The same engine is used again, so the new preset must govern the next image. The measured
    // share stays 0.25; the verdict alone changes.
    engine.set_preset(Preset::MODERATE);
    const ContentReport moderate = engine.analyze_image_buffer(image.view());
    EXPECT_TRUE(moderate.is_safe);
    EXPECT_EQ(moderate.violation_type, "NONE");
    EXPECT_FALSE(moderate.visual.flagged);
    EXPECT_EQ(moderate.visual.skin_percentage, 0.25f);
}

// The pixels are all skin and the preset is STRICT, so using them despite the missing data or a
// zero dimension would show at once as a flag.
TEST(EngineImage, UnusableImagesGiveTheInitialReport) {
    const auto skin = OwnedImage::from_pixels({kSkin, kSkin, kSkin, kSkin}, 2, 2);
    TavrinEngine engine(Preset::STRICT);
    expect_initial_report(engine.analyze_image_buffer(ImageBuffer{{}, 2, 2, 3}));
    expect_initial_report(engine.analyze_image_buffer(ImageBuffer{skin.bytes, 0, 2, 3}));
    expect_initial_report(engine.analyze_image_buffer(ImageBuffer{skin.bytes, 2, 0, 3}));
    expect_initial_report(engine.analyze_image_buffer(ImageBuffer{}));
}

TEST(EngineImage, OneOrTwoChannelsAreSafeWithoutSkin) {
    const std::vector<std::uint8_t> bytes = {200, 120, 90, 200, 120, 90, 200, 120};
    TavrinEngine engine(Preset::STRICT);
    for (const std::uint64_t channels : {1u, 2u}) {
        // The buffer is cut to 4 * channels bytes, exactly what 2 by 2 pixels need. The channel
        // count, not a wrong size, is thus the reason that no skin is found, although the bytes
        // repeat the skin colour.
        expect_initial_report(
            engine.analyze_image_buffer(ImageBuffer{std::span(bytes).first(4 * channels), 2, 2, channels}));
    }
}

// Three pixels give 9 bytes, while 2 by 2 pixels of 3 channels need 12. The report must not fall
// back on the pixels present, which would give a share well above the limit.
TEST(EngineImage, BufferShorterThanItsDimensionsHasNoSkin) {
    const auto skin = OwnedImage::from_pixels({kSkin, kSkin, kSkin}, 3, 1);
    TavrinEngine engine(Preset::STRICT);
    expect_initial_report(engine.analyze_image_buffer(ImageBuffer{skin.bytes, 2, 2, 3}));
}

// -------------------------------------------------------------- audio path

// The audio verdict as documented, assembled from the analyzers' own
// results: the full spectrum analysis, then the tempo estimate.
ContentReport reference_audio_report(const std::vector<float>& samples, std::uint32_t rate, Preset preset) {
    ContentReport r;
    if (samples.empty() || rate == 0) return r;
    const auto spectrum = SpectrumAnalyzer().analyze(samples, rate);
    // Corruption comes before tempo and returns early, so the tempo stays 0. The report is unsafe
    // with a risk score of 0, and audio.flagged stays false.
    if (spectrum.is_corrupted) {
        r.audio.corrupted = true;
        r.is_safe = false;
        r.violation_type = "CORRUPTED_AUDIO";
        r.risk_score = 0.0f;
        return r;
    }
    const auto tempo = BPMEnergyAnalyzer().calculate_bpm(samples, rate);
    // Stored before the test for music, so that a safe report still shows the tempo that was
    // found.
    r.audio.bpm = tempo.tempo_bpm;
    if (!tempo.music_detected) return r;
    const bool strict = preset == Preset::STRICT;
    // The comparison is strict: a level of exactly 0.8f is not loud. An unknown preset meets
    // neither condition and leaves the report safe.
    const bool loud_moderate = preset == Preset::MODERATE && spectrum.rms_energy > 0.8f;
    if (strict || loud_moderate) {
        r.audio.flagged = true;
        r.is_safe = false;
        r.violation_type = strict ? "MUSIC_DETECTED" : "HIGH_ENERGY_AUDIO";
        r.risk_score = tempo.confidence;
    }
    return r;
}

// 20525 samples at 8000 Hz whose level is exactly 0.8f: 13136 samples of 1.0
// and the rest 0, so the mean square is 13136 / 20525 = 0.64 exactly and
// sqrt(0.64f) rounds to 0.8f. Frames 0, 8, 16, 24 and 32 of 40 are all ones,
// the other frames hold 302 ones, and 6 of the 45 trailing samples are ones.
// numpy float32: tempo 117.18749 (lag 8), confidence 0.32374743, music.
std::vector<float> level_exactly_point_eight(std::size_t extra_ones = 0) {
    std::vector<float> samples(40 * 512 + 45, 0.0f);
    for (std::size_t j = 0; j < 40; ++j) {
        // The count of ones adds up as 5 * 512 + 35 * 302 + 6 = 13136. Changing one of these
        // numbers shifts the level away from exactly 0.8f.
        const std::size_t ones = j % 8 == 0 ? 512 : 302;
        for (std::size_t s = 0; s < ones; ++s) samples[j * 512 + s] = 1.0f;
    }
    // The tail has 45 samples, so extra_ones may be 39 at most. Ones added here raise the level
    // without touching a whole frame.
    for (std::size_t s = 0; s < 6 + extra_ones; ++s) samples[40 * 512 + s] = 1.0f;
    return samples;
}

class EngineAudio : public ::testing::Test {
protected:
    // Builds a new engine per call, so no preset or other state carries over between runs.
    static ContentReport run(const std::vector<float>& samples, std::uint32_t rate, Preset preset) {
        TavrinEngine engine(preset);
        return engine.analyze_audio_buffer(samples, rate);
    }
    // Clicks every 43 frames at 44100 Hz: 120.185326 BPM, confidence 2/3, quiet.
    const std::vector<float> quiet_music = click_train(100, 43);
    // The same rhythm over a loud bed: click frames 2.0, the others 0.85.
    const std::vector<float> loud_music = click_train(100, 43, 2.0f, 0.85f);
};

TEST_F(EngineAudio, EmptyOrZeroRateGivesTheInitialReport) {
    expect_initial_report(run({}, 44100, Preset::STRICT));
    expect_initial_report(run(quiet_music, 0, Preset::STRICT));
}

// Two bad samples in 100 are one too many. The outcome is the same under both presets, since
// corruption is decided before the preset matters.
TEST_F(EngineAudio, CorruptedBuffer) {
    std::vector<float> samples(100, 0.5f);
    samples[3] = kNaN;
    samples[4] = kNaN;
    for (const Preset preset : {Preset::STRICT, Preset::MODERATE}) {
        const ContentReport r = run(samples, 8000, preset);
        EXPECT_FALSE(r.is_safe);
        EXPECT_EQ(r.violation_type, "CORRUPTED_AUDIO");
        EXPECT_EQ(r.risk_score, 0.0f);
        EXPECT_TRUE(r.audio.corrupted);
        EXPECT_FALSE(r.audio.flagged);
        EXPECT_EQ(r.audio.bpm, 0.0f);
        EXPECT_FALSE(r.text.flagged);
        EXPECT_FALSE(r.visual.flagged);
    }
}

// 44099 samples are one short of a second at 44100 Hz. No tempo is reported for them, so even
// STRICT has nothing to flag.
TEST_F(EngineAudio, ShortCleanBufferIsSafeWithoutTempo) {
    auto samples = quiet_music;
    samples.resize(44099);
    expect_initial_report(run(samples, 44100, Preset::STRICT));
}

TEST_F(EngineAudio, StrictFlagsMusic) {
    const ContentReport r = run(quiet_music, 44100, Preset::STRICT);
    EXPECT_FALSE(r.is_safe);
    EXPECT_EQ(r.violation_type, "MUSIC_DETECTED");
    EXPECT_EQ(r.risk_score, 0.5f / 0.75f);
    EXPECT_TRUE(r.audio.flagged);
    EXPECT_FALSE(r.audio.corrupted);
    // One beat every 43 frames of 512 samples: 60 * 44100 / (43 * 512) = 120.185 beats per minute.
    EXPECT_EQ(r.audio.bpm, 120.185326f);
    EXPECT_FALSE(r.text.flagged);
    EXPECT_EQ(r.visual.skin_percentage, 0.0f);
}

// Three of the 100 frames hold 0.5 and the rest 0, so the level is sqrt(0.0075) = 0.087, far below
// 0.8. The tempo is still reported.
TEST_F(EngineAudio, ModerateQuietMusicIsSafeWithTempo) {
    const ContentReport r = run(quiet_music, 44100, Preset::MODERATE);
    EXPECT_TRUE(r.is_safe);
    EXPECT_EQ(r.violation_type, "NONE");
    EXPECT_EQ(r.risk_score, 0.0f);
    EXPECT_FALSE(r.audio.flagged);
    EXPECT_EQ(r.audio.bpm, 120.185326f);
}

TEST_F(EngineAudio, ModerateLoudMusicIsHighEnergy) {
    const auto spectrum = SpectrumAnalyzer().analyze(loud_music, 44100);
    const auto tempo = BPMEnergyAnalyzer().calculate_bpm(loud_music, 44100);
    // Confirms first that the buffer is both loud and rhythmic; the level works out as sqrt((3 * 4
    // + 97 * 0.7225) / 100), about 0.906. Without this, a failure below could lie in the test data
    // instead of the engine.
    ASSERT_GT(spectrum.rms_energy, 0.85f);
    ASSERT_TRUE(tempo.music_detected);
    const ContentReport r = run(loud_music, 44100, Preset::MODERATE);
    EXPECT_FALSE(r.is_safe);
    EXPECT_EQ(r.violation_type, "HIGH_ENERGY_AUDIO");
    EXPECT_EQ(float_bits(r.risk_score), float_bits(tempo.confidence));
    EXPECT_TRUE(r.audio.flagged);
    EXPECT_EQ(r.audio.bpm, 120.185326f);
}

TEST_F(EngineAudio, LevelOfExactlyPointEightDoesNotFlag) {
    const auto samples = level_exactly_point_eight();
    ASSERT_EQ(SpectrumAnalyzer().analyze(samples, 8000).rms_energy, 0.8f);
    const ContentReport r = run(samples, 8000, Preset::MODERATE);
    EXPECT_TRUE(r.is_safe);
    EXPECT_EQ(r.violation_type, "NONE");
    // A lag of 8 frames at 8000 Hz is 60 * 8000 / (8 * 512) = 117.1875; the expected value is the
    // float just below that.
    EXPECT_EQ(r.audio.bpm, 117.18749f);
    EXPECT_FALSE(r.audio.flagged);

    // One more full sample in the tail lifts the level just above 0.8 and
    // leaves the envelope (whole frames only) as it was.
    const auto louder = level_exactly_point_eight(1);
    // 13137 / 20525 is 0.64005, whose root is about 0.80003.
    ASSERT_GT(SpectrumAnalyzer().analyze(louder, 8000).rms_energy, 0.8f);
    const ContentReport flagged = run(louder, 8000, Preset::MODERATE);
    EXPECT_FALSE(flagged.is_safe);
    EXPECT_EQ(flagged.violation_type, "HIGH_ENERGY_AUDIO");
    EXPECT_EQ(flagged.risk_score, 0.32374743f);
    EXPECT_EQ(flagged.audio.bpm, 117.18749f);
}

// The level of 0.95 is above 0.8, but the alternating sign leaves equal energy in every frame, so
// there is no rhythm to find. Loudness without music does not flag.
TEST_F(EngineAudio, ModerateLoudWithoutTempoIsSafe) {
    std::vector<float> loud(44100);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 0.95f : -0.95f;
    const ContentReport r = run(loud, 44100, Preset::MODERATE);
    expect_initial_report(r);
}

// This buffer is flagged under both STRICT and MODERATE, so the safe verdict is due to the preset
// value alone.
TEST_F(EngineAudio, UnknownPresetIsSafeWithTempo) {
    const ContentReport r = run(loud_music, 44100, static_cast<Preset>(7));
    EXPECT_TRUE(r.is_safe);
    EXPECT_EQ(r.violation_type, "NONE");
    EXPECT_EQ(r.risk_score, 0.0f);
    EXPECT_FALSE(r.audio.flagged);
    EXPECT_EQ(r.audio.bpm, 120.185326f);
}

TEST_F(EngineAudio, OnePercentNotANumberIsTolerated) {
    // 51200 samples tolerate 512 bad ones: a whole frame just after a click.
    auto samples = quiet_music;
    // Fills frame 1 completely, right behind the click in frame 0. Tempo and confidence must come
    // out exactly as for the clean buffer.
    for (std::size_t s = 512; s < 1024; ++s) samples[s] = kNaN;
    const ContentReport r = run(samples, 44100, Preset::STRICT);
    EXPECT_EQ(r.violation_type, "MUSIC_DETECTED");
    EXPECT_FALSE(r.audio.corrupted);
    EXPECT_EQ(r.audio.bpm, 120.185326f);
    EXPECT_EQ(r.risk_score, 0.5f / 0.75f);

    samples[2000] = kNaN;  // 513 bad samples
    const ContentReport corrupted = run(samples, 44100, Preset::STRICT);
    EXPECT_EQ(corrupted.violation_type, "CORRUPTED_AUDIO");
    EXPECT_TRUE(corrupted.audio.corrupted);
    EXPECT_EQ(corrupted.audio.bpm, 0.0f);
}

// Runs each buffer under three presets and demands the same report, field by field, as the
// analyzers give when called separately. Whatever route the engine takes, it must agree with them
// on counting bad samples, on the level and on the tempo.
TEST_F(EngineAudio, VerdictEqualsOneAssembledFromTheAnalyzers) {
    std::vector<std::pair<std::vector<float>, std::uint32_t>> buffers = {
        {quiet_music, 44100},
        {loud_music, 44100},
        {level_exactly_point_eight(), 8000},
        {level_exactly_point_eight(1), 8000},
        {click_train(40, 4, 1.5f, 0.6f), 8000},
        {click_train(200, 46, 0.3f), 44100},
        {click_train(200, 47, 3.0f, 1.0f), 44100},
        {std::vector<float>(8000, 0.9f), 8000},
        {std::vector<float>(100, 0.1f), 8000},
        {{}, 8000},
        {quiet_music, 0},
    };
    // A loud buffer with one infinity in a hundred: tolerated, and its level
    // is the level of the finite samples.
    auto with_inf = click_train(100, 43, 1.2f, 0.9f);
    with_inf[700] = std::numeric_limits<float>::infinity();
    buffers.emplace_back(with_inf, 44100);
    auto corrupted = with_inf;
    // These 512 NaNs and the infinity already present make 513 bad samples, one more than 51200
    // samples tolerate.
    for (std::size_t i = 0; i < 512; ++i) corrupted[3000 + i] = kNaN;
    buffers.emplace_back(corrupted, 44100);
    // Over two million samples of music with the tolerated 1% of NaN in one
    // run across the 2^20th sample, then one NaN too many.
    auto long_music = click_train(4200, 43, 0.9f, 0.1f);
    // The buffer has 4200 * 512 = 2,150,400 samples and tolerates 21,504 bad ones. The run starts
    // at 1,043,576 and ends at 1,065,079, so it lies on both sides of sample 1,048,576.
    const std::size_t first_nan = (std::size_t{1} << 20) - 5000;
    for (std::size_t i = 0; i < long_music.size() / 100; ++i) long_music[first_nan + i] = kNaN;
    // Makes sure that this buffer takes the path through the music verdict despite its NaNs;
    // otherwise the comparison would cover less than intended.
    ASSERT_TRUE(BPMEnergyAnalyzer().calculate_bpm(long_music, 44100).music_detected);
    buffers.emplace_back(long_music, 44100);
    // The last sample lies outside the run, so this adds a bad sample number 21,505.
    long_music[long_music.size() - 1] = kNaN;
    buffers.emplace_back(long_music, 44100);
    // 10000 samples tolerate 100 bad ones; here all of them lie after the
    // last whole 512-sample frame (from sample 9728 on).
    auto tail_bad = click_train(20, 4, 0.8f, 0.2f);
    // Shortens the 20 frames, 10240 samples, to 10000: 19 whole frames up to sample 9728 and a
    // tail of 272.
    tail_bad.resize(10000, 0.1f);
    for (std::size_t i = 0; i < 100; ++i) tail_bad[9800 + i] = std::numeric_limits<float>::infinity();
    buffers.emplace_back(tail_bad, 8000);
    // Sample 9999 is outside the run from 9800 to 9899, so this is bad sample number 101. It
    // counts although it lies in no whole frame.
    tail_bad[9999] = kNaN;
    buffers.emplace_back(tail_bad, 8000);

    for (const auto& [samples, rate] : buffers) {
        for (const Preset preset : {Preset::STRICT, Preset::MODERATE, static_cast<Preset>(7)}) {
            SCOPED_TRACE(::testing::Message() << samples.size() << " samples at " << rate << " Hz, preset "
                                              << static_cast<int>(preset));
            TavrinEngine engine(preset);
            expect_same_report(engine.analyze_audio_buffer(samples, rate),
                               reference_audio_report(samples, rate, preset));
        }
    }
}

// The buffer is the same both times, and its level is low, so MODERATE accepts what STRICT has
// just flagged.
TEST_F(EngineAudio, PresetChangeAppliesToTheNextCall) {
    TavrinEngine engine(Preset::STRICT);
    EXPECT_EQ(engine.analyze_audio_buffer(quiet_music, 44100).violation_type, "MUSIC_DETECTED");
    engine.set_preset(Preset::MODERATE);
    EXPECT_EQ(engine.get_preset(), Preset::MODERATE);
    EXPECT_TRUE(engine.analyze_audio_buffer(quiet_music, 44100).is_safe);
}

}  // namespace

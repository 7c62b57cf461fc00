/*
 * Tests the semantic scoring engine from its model file to its verdict. Each model is written byte
 * by byte to a temporary directory and loaded, which fills the engine's threshold, dimension and
 * vocabulary; a failed load leaves no model behind. Evaluating a text splits it into tokens, looks
 * each one up unchanged, adds the scaled components of the known ones, and turns the mean into a
 * score between 0 and 1 that is compared with the threshold. A model must therefore be loaded
 * before a text can be evaluated. Scores are compared bit by bit, so the order of the
 * floating-point operations is part of what is tested.
 */
#include "text/sam_inference_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace {

using tavrin::testing::float_bits;
using tavrin::testing::ModelFile;
using tavrin::testing::TempDir;
using tavrin::text::SAMInferenceEngine;
using tavrin::text::SemanticVerdict;

using Components = std::vector<std::int8_t>;

class ModelLoader : public ::testing::Test {
protected:
    // Loads a known-good model first so that a failing load can be seen to
    // drop it and to keep (or overwrite) threshold and dimension.
    void load_good_model() {
        // 0.75 and 2 differ from the defaults 0.5 and 0, and from the 0.9 and 7 in the files that
        // must be refused, so kept, reset and overwritten values can be told apart.
        const auto path = ModelFile().header(1, 2, 0.75f).record("good", {1, 2}).write(dir / "good.tvm");
        // A failing ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(engine.load_model(path));
        ASSERT_TRUE(engine.loaded);
        ASSERT_EQ(engine.threshold, 0.75f);
        ASSERT_EQ(engine.dimension, 2u);
        ASSERT_EQ(engine.vocabulary.size(), 1u);
    }

    // For loads that fail before the header is accepted: the vocabulary goes, but threshold and
    // dimension stay as they were. Failures in the records leave the new header's values instead.
    void expect_dropped_keeping_header_of_good_model() {
        EXPECT_FALSE(engine.loaded);
        EXPECT_TRUE(engine.vocabulary.empty());
        EXPECT_EQ(engine.threshold, 0.75f);
        EXPECT_EQ(engine.dimension, 2u);
    }

    TempDir dir;
    SAMInferenceEngine engine;
};

TEST_F(ModelLoader, DefaultState) {
    EXPECT_FALSE(engine.loaded);
    EXPECT_EQ(engine.threshold, 0.5f);
    EXPECT_EQ(engine.dimension, 0u);
    EXPECT_TRUE(engine.vocabulary.empty());
}

TEST_F(ModelLoader, ReadsHeaderAndRecords) {
    const auto path = ModelFile()
                          .header(2, 3, 0.625f, "TVM1", 0xDEADBEEF)  // reserved bytes are not interpreted
                          .record("hello", {1, -2, 127})
                          .record("\xD8\xA8", {-128, 0, 5})
                          .write(dir / "m.tvm");
    ASSERT_TRUE(engine.load_model(path));
    EXPECT_TRUE(engine.loaded);
    EXPECT_EQ(engine.threshold, 0.625f);
    EXPECT_EQ(engine.dimension, 3u);
    ASSERT_EQ(engine.vocabulary.size(), 2u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(engine.vocabulary.at("hello"), (Components{1, -2, 127}));
    EXPECT_EQ(engine.vocabulary.at("\xD8\xA8"), (Components{-128, 0, 5}));
}

TEST_F(ModelLoader, MultiByteFieldsAreLittleEndian) {
    // entry_count 0x00000001 and dimension 0x00000102 = 258, threshold bits 0x3F400000 = 0.75.
    ModelFile file;
    // Count, dimension and threshold are spelled out as bytes, so the test does not rest on the
    // helper's own byte order. The explicit lengths are needed because the literals contain NUL
    // bytes, where a plain C string would end.
    file.raw("TVM1").u32(0).raw(std::string("\x01\x00\x00\x00", 4)).raw(std::string("\x02\x01\x00\x00", 4));
    file.raw(std::string("\x00\x00\x40\x3F", 4));
    file.raw(std::string("\x02\x00", 2)).raw("ok").raw(std::string(258, '\x01'));
    ASSERT_TRUE(engine.load_model(file.write(dir / "le.tvm")));
    // 258 needs two bytes: reading only the lowest would give 2, and reading the field big-endian
    // 0x02010000.
    EXPECT_EQ(engine.dimension, 258u);
    EXPECT_EQ(engine.threshold, 0.75f);
    EXPECT_EQ(engine.vocabulary.at("ok"), Components(258, 1));
}

TEST_F(ModelLoader, ConstructorFromPathLoads) {
    const auto path = ModelFile().header(1, 1, 0.5f).record("x", {9}).write(dir / "m.tvm");
    const SAMInferenceEngine from_path(path);
    EXPECT_TRUE(from_path.loaded);
    EXPECT_EQ(from_path.vocabulary.at("x"), Components{9});
    // A constructor has no return value, so a failed load shows only in the loaded flag.
    const SAMInferenceEngine missing(dir / "missing.tvm");
    EXPECT_FALSE(missing.loaded);
}

TEST_F(ModelLoader, MissingPathIsFalseWithoutThrowing) {
    load_good_model();
    // Starts as true, so the check below passes only if load_model really returned false.
    bool result = true;
    EXPECT_NO_THROW(result = engine.load_model(dir / "does-not-exist.tvm"));
    EXPECT_FALSE(result);
    expect_dropped_keeping_header_of_good_model();
}

TEST_F(ModelLoader, DirectoryIsFalse) {
    load_good_model();
    EXPECT_FALSE(engine.load_model(dir.path()));
    expect_dropped_keeping_header_of_good_model();
}

TEST_F(ModelLoader, NineteenByteFileIsFalse) {
    load_good_model();
    ModelFile file;
    file.header(0, 7, 0.9f);
    // The header is 20 bytes and the threshold its last four. Cutting one byte leaves the
    // dimension 7 complete in the file, yet it must not be taken over.
    file.bytes().resize(19);
    EXPECT_FALSE(engine.load_model(file.write(dir / "short.tvm")));
    expect_dropped_keeping_header_of_good_model();
}

TEST_F(ModelLoader, EmptyFileIsFalse) {
    load_good_model();
    EXPECT_FALSE(engine.load_model(ModelFile().write(dir / "empty.tvm")));
    expect_dropped_keeping_header_of_good_model();
}

// ModelLoader already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadMagic : public ModelLoader, public ::testing::WithParamInterface<int> {};

TEST_P(BadMagic, AnyWrongByteIsFalseAndKeepsThresholdAndDimension) {
    load_good_model();
    std::string magic = "TVM1";
    // Flips one bit, so the byte is sure to differ: a letter changes case ('T' becomes 't') and
    // '1' becomes a control byte. A comparison that ignored case would wrongly accept the first
    // three.
    magic[static_cast<std::size_t>(GetParam())] ^= 0x20;
    // With no entries the file would load if its magic were right, so nothing else can cause the
    // failure.
    const auto path = ModelFile().header(0, 7, 0.9f, magic).write(dir / "magic.tvm");
    EXPECT_FALSE(engine.load_model(path));
    expect_dropped_keeping_header_of_good_model();
}

INSTANTIATE_TEST_SUITE_P(EachByte, BadMagic, ::testing::Values(0, 1, 2, 3),
                         tavrin::testing::CaseName());

// No entries is a valid model, not a failure: the old vocabulary is replaced by an empty one and
// the new header's values are taken.
TEST_F(ModelLoader, ZeroEntriesLoadsAnEmptyModel) {
    load_good_model();
    ASSERT_TRUE(engine.load_model(ModelFile().header(0, 4, 0.25f).write(dir / "zero.tvm")));
    EXPECT_TRUE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
    EXPECT_EQ(engine.dimension, 4u);
    EXPECT_EQ(engine.threshold, 0.25f);
}

TEST_F(ModelLoader, TokenLengthLimits) {
    // Token lengths from 1 to 1024 bytes are accepted; the test tries the upper limit, one past
    // it, and zero.
    const std::string longest(1024, 'q');
    ASSERT_TRUE(engine.load_model(ModelFile().header(1, 1, 0.5f).record(longest, {3}).write(dir / "1024.tvm")));
    EXPECT_EQ(engine.vocabulary.at(longest), Components{3});

    const std::string too_long(1025, 'q');
    // The valid record comes first, so the empty vocabulary below shows that records already read
    // are thrown away too. The long token is complete in the file, so its length alone is the
    // reason for the failure.
    EXPECT_FALSE(engine.load_model(
        ModelFile().header(2, 1, 0.5f).record("ok", {1}).record(too_long, {3}).write(dir / "1025.tvm")));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());

    // Loads a good model again, so that the empty state checked next must come from the
    // zero-length record.
    ASSERT_TRUE(engine.load_model(dir / "1024.tvm"));
    EXPECT_FALSE(engine.load_model(
        ModelFile().header(2, 1, 0.5f).record("ok", {1}).record_with_length(0, "", {3}).write(dir / "0.tvm")));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
}

TEST_F(ModelLoader, FewerRecordsThanCountedIsFalseWithEmptyVocabulary) {
    const auto path =
        ModelFile().header(3, 2, 0.5f).record("one", {1, 1}).record("two", {2, 2}).write(dir / "short.tvm");
    EXPECT_FALSE(engine.load_model(path));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
    // The header was read: threshold and dimension hold its values.
    EXPECT_EQ(engine.dimension, 2u);
    EXPECT_EQ(engine.threshold, 0.5f);
}

struct TruncationCase {
    const char* name;
    std::size_t keep;  // bytes kept of a file holding "one" + "three" with dimension 2
};

// Lets GoogleTest print the case by name in failure messages. It has to be in the same namespace
// as the type to be found.
std::ostream& operator<<(std::ostream& os, const TruncationCase& c) { return os << c.name; }

class Truncated : public ModelLoader, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(Truncated, CutShortIsFalseWithEmptyVocabulary) {
    ModelFile file;
    file.header(2, 2, 0.5f).record("one", {1, 1}).record("three", {3, 3});
    // Layout: 20 header, 2+3+2 first record (ends at 27), then 2 length, 5 token, 2 components (ends at 36).
    ASSERT_EQ(file.bytes().size(), 36u);
    // The count in the header still says 2, so the loader goes on looking for the second record.
    // The first one is complete in each of the cuts.
    file.bytes().resize(GetParam().keep);
    EXPECT_FALSE(engine.load_model(file.write(dir / "cut.tvm")));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
}

// The second record has its length in bytes 27 and 28, its token in 29 to 33 and its components in
// 34 and 35. Keeping 32 bytes thus leaves three of the five token bytes, and keeping 35 leaves one
// of two components.
INSTANTIATE_TEST_SUITE_P(Cuts, Truncated,
                         ::testing::Values(TruncationCase{"no_second_length", 27},
                                           TruncationCase{"half_a_length", 28},
                                           TruncationCase{"inside_token", 32},
                                           TruncationCase{"no_components", 34},
                                           TruncationCase{"one_component_short", 35}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelLoader, TrailingBytesAreIgnored) {
    // The loader stops after the counted records, so what follows them is not read as another
    // record and does not make the load fail.
    const auto path = ModelFile().header(1, 1, 0.5f).record("a", {4}).raw("garbage after the last record").write(
        dir / "trailing.tvm");
    ASSERT_TRUE(engine.load_model(path));
    EXPECT_EQ(engine.vocabulary.size(), 1u);
    EXPECT_EQ(engine.vocabulary.at("a"), Components{4});
}

TEST_F(ModelLoader, FirstRecordOfADuplicateTokenWins) {
    const auto path = ModelFile()
                          .header(3, 2, 0.5f)
                          .record("dup", {1, 2})
                          .record("other", {5, 5})
                          .record("dup", {-7, -8})
                          .write(dir / "dup.tvm");
    // The header counts three records, duplicates included, so the vocabulary may end up smaller
    // than the count without an error.
    ASSERT_TRUE(engine.load_model(path));
    EXPECT_EQ(engine.vocabulary.size(), 2u);
    EXPECT_EQ(engine.vocabulary.at("dup"), (Components{1, 2}));
}

TEST_F(ModelLoader, DimensionZeroLoadsEmptyVectors) {
    // With dimension 0 a record is only its length and token; the tokens are still known, with
    // empty vectors.
    const auto path = ModelFile().header(2, 0, 0.5f).record("a", {}).record("b", {}).write(dir / "dim0.tvm");
    ASSERT_TRUE(engine.load_model(path));
    EXPECT_EQ(engine.dimension, 0u);
    ASSERT_EQ(engine.vocabulary.size(), 2u);
    EXPECT_TRUE(engine.vocabulary.at("a").empty());
    EXPECT_TRUE(engine.vocabulary.at("b").empty());
}

TEST_F(ModelLoader, BadFileAfterGoodOneDropsTheModel) {
    load_good_model();
    ModelFile bad;
    // The header promises two records but only one follows. It is accepted before the records are
    // read, so 3 and 0.125 replace the good model's values although the load fails.
    bad.header(2, 3, 0.125f).record("x", {1, 2, 3});
    EXPECT_FALSE(engine.load_model(bad.write(dir / "bad.tvm")));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
    EXPECT_EQ(engine.dimension, 3u);
    EXPECT_EQ(engine.threshold, 0.125f);
    // Neither the old token nor the one that was read before the failure may still be scored.
    EXPECT_FALSE(engine.evaluate("x good").evaluated);
}

TEST_F(ModelLoader, SuccessfulLoadReplacesTheModel) {
    load_good_model();
    ASSERT_TRUE(engine.load_model(ModelFile().header(1, 1, 0.5f).record("new", {1}).write(dir / "new.tvm")));
    EXPECT_EQ(engine.vocabulary.size(), 1u);
    EXPECT_FALSE(engine.vocabulary.contains("good"));
    EXPECT_TRUE(engine.vocabulary.contains("new"));
}

// A header may claim far more than the file holds; the load must fail on the
// missing data rather than first allocate what the header claims (the
// sanitizer build aborts on an allocation of several gigabytes).
TEST_F(ModelLoader, HugeDimensionOverATinyFileIsFalse) {
    // The record claims 4,294,967,295 components and holds three.
    const auto path = ModelFile().header(1, 0xFFFFFFFFu, 0.5f).record("a", {1, 2, 3}).write(dir / "dim.tvm");
    EXPECT_FALSE(engine.load_model(path));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
}

TEST_F(ModelLoader, HugeEntryCountOverATinyFileIsFalse) {
    // Two records exist where over four billion are counted, so reserving room for the count up
    // front would ask for far more than the file could fill.
    const auto path = ModelFile().header(0xFFFFFFFFu, 1, 0.5f).record("a", {1}).record("b", {2}).write(
        dir / "count.tvm");
    EXPECT_FALSE(engine.load_model(path));
    EXPECT_FALSE(engine.loaded);
    EXPECT_TRUE(engine.vocabulary.empty());
}

// An empty model may claim any dimension without holding a byte of it;
// scoring must not allocate what the header claims (several gigabytes here,
// which the sanitizer build refuses) before a token is known.
TEST_F(ModelLoader, EmptyModelWithHugeDimensionScoresUnknownTextCheaply) {
    const auto path = ModelFile().header(0, 0xFFFFFFFFu, 0.5f).write(dir / "empty.tvm");
    // No record has to supply components, so even this dimension is valid for an empty model.
    ASSERT_TRUE(engine.load_model(path));
    const SemanticVerdict verdict = engine.evaluate("x y");
    EXPECT_TRUE(verdict.evaluated);
    EXPECT_EQ(verdict.score, 0.001f);
    EXPECT_EQ(verdict.label, "NONE");
}

TEST_F(ModelLoader, UnsearchableDirectoryRaisesFilesystemError) {
    // Root could read the directory anyway, so the error would not occur.
    if (::geteuid() == 0) GTEST_SKIP() << "root bypasses directory permissions";
    const auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    ModelFile().header(0, 1, 0.5f).write(locked / "m.tvm");
    // Permissions are taken away only after the file is written, as the write itself needs them.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // A path that cannot be examined is an exception, unlike a missing one, which just gives
    // false.
    EXPECT_THROW(engine.load_model(locked / "m.tvm"), std::filesystem::filesystem_error);
    EXPECT_FALSE(engine.loaded);
}

// ---------------------------------------------------------------- tokenizer

std::vector<std::string> tokens_of(std::string_view text) {
    // Splitting needs no model, so an engine without one will do.
    const SAMInferenceEngine engine;
    std::vector<std::string> out;
    // The tokens are views, so they are copied into strings that no longer depend on the text.
    for (const std::string_view t : engine.tokenize(text)) out.emplace_back(t);
    return out;
}

struct TokenCase {
    std::string text;
    std::vector<std::string> tokens;
};

std::ostream& operator<<(std::ostream& os, const TokenCase& c) { return os << "text \"" << c.text << "\""; }

class Tokenize : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, Splits) { EXPECT_EQ(tokens_of(GetParam().text), GetParam().tokens); }

// Runs of separators, also at either end, give no empty tokens, and letters keep their case. The
// underscore counts as punctuation, so "a1_b2" is two tokens. The strings with a NUL are given
// explicit lengths, or they would end there.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokenize,
    ::testing::Values(TokenCase{"hello,world", {"hello", "world"}}, TokenCase{"don't", {"don", "t"}},
                      TokenCase{"a--b", {"a", "b"}}, TokenCase{"  ,lead", {"lead"}},
                      TokenCase{"trail!?  ", {"trail"}}, TokenCase{"x \t\n\r\v\f y", {"x", "y"}},
                      TokenCase{"", {}}, TokenCase{" ,.;", {}}, TokenCase{"single", {"single"}},
                      TokenCase{"Mixed CASE", {"Mixed", "CASE"}}, TokenCase{"a1_b2", {"a1", "b2"}},
                      // Arabic words are one token each; only ASCII separators split.
                      TokenCase{"\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1, \xD9\x83\xD9\x84\xD8\xA8!",
                                {"\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1", "\xD9\x83\xD9\x84\xD8\xA8"}},
                      // Control bytes that are not whitespace, and NUL, belong to tokens.
                      TokenCase{std::string("a\x01\x7F\0b c", 7), {std::string("a\x01\x7F\0b", 5), "c"}}),
                         tavrin::testing::CaseName());

TEST(Tokenizer, EveryByteIsClassifiedAsUnderTheCLocale) {
    // isspace and ispunct follow the current locale, so the expectation below is right only while
    // that is "C".
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    int separators = 0;
    for (int b = 0; b < 256; ++b) {
        // Bytes from 0x80 up belong to tokens; if they could split, multi-byte UTF-8 letters would
        // be torn apart.
        const bool separator = b < 0x80 && (std::isspace(b) || std::ispunct(b));
        separators += separator ? 1 : 0;
        const std::string text = std::string("a") + static_cast<char>(b) + "b";
        const auto expected = separator ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{text};
        EXPECT_EQ(tokens_of(text), expected) << "byte " << b;
    }
    // 6 whitespace bytes and 32 punctuation bytes.
    EXPECT_EQ(separators, 38);
}

// The views stay valid only as long as the text does. "cd" begins at offset 4, after two letters,
// a comma and a space.
TEST(Tokenizer, TokensAreViewsIntoTheText) {
    const SAMInferenceEngine engine;
    const std::string text = "ab, cd";
    const auto tokens = engine.tokenize(text);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].data(), text.data());
    EXPECT_EQ(tokens[1].data(), text.data() + 4);
}

// ---------------------------------------------------------------- evaluator

class Evaluator : public ::testing::Test {
protected:
    // The entry count is taken from the list, so header and records agree. A second call in one
    // test overwrites the file and replaces the model.
    void load(float threshold, std::uint32_t dimension,
              const std::vector<std::pair<std::string, Components>>& records) {
        ModelFile file;
        file.header(static_cast<std::uint32_t>(records.size()), dimension, threshold);
        for (const auto& [token, components] : records) file.record(token, components);
        ASSERT_TRUE(engine.load_model(file.write(dir / "model.tvm")));
    }

    static void expect_verdict(const SemanticVerdict& v, bool evaluated, float score, const std::string& label) {
        EXPECT_EQ(v.evaluated, evaluated);
        // Comparing bits catches a difference in the last place and tells 0 from -0, which a float
        // comparison would not.
        EXPECT_EQ(float_bits(v.score), float_bits(score)) << v.score << " vs " << score;
        EXPECT_EQ(v.label, label);
    }

    TempDir dir;
    SAMInferenceEngine engine;
};

TEST_F(Evaluator, NoModelIsNotEvaluated) {
    expect_verdict(engine.evaluate("anything at all"), false, 0.0f, "NONE");
    expect_verdict(engine.evaluate(""), false, 0.0f, "NONE");
}

// A loaded model does not change this: the empty text is not evaluated, whereas a text of
// separators alone is, with score 0.
TEST_F(Evaluator, EmptyTextIsNotEvaluated) {
    load(0.5f, 1, {{"a", {127}}});
    expect_verdict(engine.evaluate(""), false, 0.0f, "NONE");
}

TEST_F(Evaluator, OnlySeparatorsScoresZero) {
    load(0.0f, 1, {{"a", {127}}});
    // Even a threshold of 0 does not label a text without tokens.
    expect_verdict(engine.evaluate("  ,, ;\n"), true, 0.0f, "NONE");
}

TEST_F(Evaluator, UnknownTokensScoreOneThousandth) {
    // The score is above the threshold of 0, yet the label stays NONE: a text without known tokens
    // is not labelled by comparison.
    load(0.0f, 1, {{"a", {127}}});
    const SemanticVerdict v = engine.evaluate("b c, d");
    expect_verdict(v, true, 0.001f, "NONE");
    EXPECT_EQ(float_bits(v.score), 0x3A83126Fu);
}

TEST_F(Evaluator, FourFullComponentsScoreNearPoint982) {
    // mean = 4 * (127/127) = 4; score = 1 / (exp(-4) + 1) in single precision:
    // exp(-4) rounds to 0.0183156393f, and 1 / 1.0183156f rounds to 0.98201376f (bits 3F7B6541).
    load(0.5f, 4, {{"bad", {127, 127, 127, 127}}});
    const SemanticVerdict v = engine.evaluate("bad");
    expect_verdict(v, true, 0.98201376f, "PROFANITY_SEMANTIC");
    EXPECT_EQ(float_bits(v.score), 0x3F7B6541u);
}

TEST_F(Evaluator, OpposingTokensScoreExactlyHalf) {
    // The first components add to 100/127 - 27/127 and the second to the exact negative, so the
    // total is 0 and the score 1 / (1 + 1) = 0.5. That equals the first threshold and is labelled;
    // against 0.6 it is not.
    load(0.5f, 2, {{"up", {100, 27}}, {"down", {-27, -100}}});
    expect_verdict(engine.evaluate("up down"), true, 0.5f, "PROFANITY_SEMANTIC");
    load(0.6f, 2, {{"up", {100, 27}}, {"down", {-27, -100}}});
    expect_verdict(engine.evaluate("up down"), true, 0.5f, "NONE");
}

TEST_F(Evaluator, DimensionZeroScoresHalf) {
    // A known token without components adds nothing, so the mean is 0 and the score 0.5, not the
    // 0.001 of an unknown token.
    load(0.5f, 0, {{"a", {}}});
    expect_verdict(engine.evaluate("a"), true, 0.5f, "PROFANITY_SEMANTIC");
}

TEST_F(Evaluator, UnknownTokensDoNotDilute) {
    load(0.5f, 4, {{"bad", {127, 127, 127, 127}}});
    const SemanticVerdict alone = engine.evaluate("bad");
    // Only known tokens are counted in the mean. Dividing by all nine words would give 4/9 and a
    // score near 0.61 instead of 0.98.
    const SemanticVerdict surrounded = engine.evaluate("so many other words, then bad and more words");
    expect_verdict(surrounded, true, alone.score, "PROFANITY_SEMANTIC");
}

TEST_F(Evaluator, RepeatedTokensCountEveryTime) {
    // up, down, up: component sums +1, -1, +1; mean 1/3.
    load(0.5f, 1, {{"up", {127}}, {"down", {-127}}});
    const float mean = 1.0f / 3.0f;
    // With a float argument std::exp works in single precision; going through double could change
    // the last bit.
    const float expected = 1.0f / (std::exp(-mean) + 1.0f);
    expect_verdict(engine.evaluate("up down up"), true, expected, "PROFANITY_SEMANTIC");
    // Counted once each, the mean would be 0 and the score 0.5.
    EXPECT_NE(expected, 0.5f);
}

TEST_F(Evaluator, NegativeModelScoresBelowHalf) {
    // mean -1: 1 / (e + 1) = 0.26894143f (bits 3E89B2B1).
    load(0.2f, 1, {{"calm", {-127}}});
    const SemanticVerdict v = engine.evaluate("calm");
    expect_verdict(v, true, 0.26894143f, "PROFANITY_SEMANTIC");
    EXPECT_EQ(float_bits(v.score), 0x3E89B2B1u);
}

TEST_F(Evaluator, LookupIsCaseSensitive) {
    load(0.5f, 1, {{"bad", {127}}});
    expect_verdict(engine.evaluate("Bad BAD"), true, 0.001f, "NONE");
}

TEST_F(Evaluator, ArabicTokenIsLookedUpWhole) {
    const std::string word = "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1";
    load(0.5f, 1, {{word, {-127}}});
    expect_verdict(engine.evaluate("(" + word + ")"), true, 0.26894143f, "NONE");
    // Four bytes are the first two letters of the word. A prefix of a known token is still an
    // unknown token.
    expect_verdict(engine.evaluate(word.substr(0, 4)), true, 0.001f, "NONE");
}

TEST_F(Evaluator, NanThresholdNeverLabels) {
    // Comparisons with NaN are false, so a score of about 0.73 does not reach this threshold.
    // Turning the test round to "not below the threshold" would label it.
    load(std::nanf(""), 1, {{"a", {127}}});
    const SemanticVerdict v = engine.evaluate("a");
    EXPECT_TRUE(v.evaluated);
    EXPECT_EQ(v.label, "NONE");
}

// The documented order: each component divided by 127, accumulated per
// component across the tokens in text order, then the components summed in
// index order, then divided by the number of known tokens. These three
// vectors were found by searching random models with numpy float32: every
// other plausible order gives a different mean and, through exp, a different
// score:
//   documented order                         mean -2.9370081
//   per-token sums, then across tokens       mean -2.937008
//   multiply by 1/127 instead of dividing    mean -2.937008
//   integer sum divided by 127 once          mean -2.937008
//   one running total, token-major           mean -2.9370077
//   components summed in reverse order       mean -2.937008
//   total times 1/known                      mean -2.9370084
TEST_F(Evaluator, SingleOrderOfOperations) {
    load(0.5f, 5,
         {{"t1", {-127, -83, -64, -76, -19}}, {"t2", {-111, -91, -105, -47, -117}}, {"t3", {-52, -101, -7, -101, -18}}});
    const auto score_of = [](float mean) { return 1.0f / (std::exp(-mean) + 1.0f); };
    const float expected = score_of(-2.9370081f);
    // Makes sure the other means really give other scores with this platform's exp; if they did
    // not, the final check could not tell the orders apart.
    for (const float other_mean : {-2.937008f, -2.9370077f, -2.9370084f}) {
        ASSERT_NE(float_bits(score_of(other_mean)), float_bits(expected)) << other_mean;
    }
    // The expected score is about 0.05, far below the threshold, so only its bits matter here.
    expect_verdict(engine.evaluate("t1 t2 t3"), true, expected, "NONE");
}

TEST_F(Evaluator, MatchesDocumentedOrderOnRandomModels) {
    // A straightforward re-statement of the scoring rule, checked on many
    // random vocabularies and texts.
    std::mt19937 rng(99);
    // Includes -128, which scales to slightly less than -1.
    std::uniform_int_distribution<int> component(-128, 127);
    for (int trial = 0; trial < 40; ++trial) {
        const std::uint32_t dimension = 1 + static_cast<std::uint32_t>(rng() % 9);
        std::vector<std::pair<std::string, Components>> records;
        for (int t = 0; t < 6; ++t) {
            Components c(dimension);
            for (auto& v : c) v = static_cast<std::int8_t>(component(rng));
            records.emplace_back("w" + std::to_string(t), c);
        }
        // The records are complete by now and do not change again in this trial, so the pointers
        // collected below stay valid.
        load(0.5f, dimension, records);
        std::string text;
        std::vector<const Components*> known;
        for (int i = 0; i < 7; ++i) {
            const int pick = static_cast<int>(rng() % 8);  // 6 and 7 are unknown words
            // Alternates two separators, and the text ends in one, so splitting is exercised
            // together with scoring.
            text += "w" + std::to_string(pick) + (i % 2 ? ", " : " ");
            // A word picked twice is added twice, as repeated tokens count each time.
            if (pick < 6) known.push_back(&records[static_cast<std::size_t>(pick)].second);
        }
        const SemanticVerdict v = engine.evaluate(text);
        ASSERT_TRUE(v.evaluated);
        // All seven picks can be unknown; dividing by known.size() would then be a division by
        // zero, and the engine gives the fixed score instead.
        if (known.empty()) {
            ASSERT_EQ(v.score, 0.001f);
            continue;
        }
        std::vector<float> accumulator(dimension, 0.0f);
        for (const Components* c : known) {
            for (std::uint32_t k = 0; k < dimension; ++k) {
                // volatile forces the quotient to be stored as a float before it is added, so the
                // compiler cannot merge the division with the addition or carry extra precision
                // into it.
                const volatile float scaled = static_cast<float>((*c)[k]) / 127.0f;
                accumulator[k] = accumulator[k] + scaled;
            }
        }
        float total = 0.0f;
        // Added in index order, after the tokens have been accumulated; float addition is not
        // associative, so another order could change the last bit.
        for (const float a : accumulator) total = total + a;
        const float mean = total / static_cast<float>(known.size());
        const float score = 1.0f / (std::exp(-mean) + 1.0f);
        ASSERT_EQ(float_bits(v.score), float_bits(score)) << "trial " << trial << " text " << text;
        ASSERT_EQ(v.label, score >= 0.5f ? "PROFANITY_SEMANTIC" : "NONE");
    }
}

}  // namespace

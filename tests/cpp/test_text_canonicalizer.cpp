#include "text/text_canonicalizer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/arabizi_normalizer.h"

namespace {

using tavrin::text::code_point_span;
using tavrin::text::TextCanonicalizer;

std::string canon(std::string_view text) { return TextCanonicalizer::canonicalize(text); }

struct Spelling {
    const char* disguised;
    const char* plain;
};

// Each disguise must reach the same canonical form as the plain spelling.
class SameCanonicalForm : public ::testing::TestWithParam<Spelling> {};

TEST_P(SameCanonicalForm, DisguiseMeetsPlainSpelling) {
    EXPECT_EQ(canon(GetParam().disguised), canon(GetParam().plain)) << GetParam().disguised;
}

INSTANTIATE_TEST_SUITE_P(
    Disguises, SameCanonicalForm,
    ::testing::Values(
        Spelling{"ENTA 7MAR", "enta 7mar"},                                  // case
        Spelling{"enta 7maaaar", "enta 7mar"},                               // elongated Arabizi vowel
        Spelling{"ya kaaalb", "ya kalb"},
        Spelling{"enta 7 m a r", "enta 7mar"},                               // spaced letters
        Spelling{"enta 7.m.a.r", "enta 7mar"},                               // punctuated letters
        Spelling{"enta 7-mar", "enta 7mar"},                                 // one letter split off
        Spelling{"ya k a l b", "ya kalb"},
        Spelling{"\xD9\x8A\xD8\xA7 \xD9\x83 \xD9\x84 \xD8\xA8", "\xD9\x8A\xD8\xA7 \xD9\x83\xD9\x84\xD8\xA8"},  // يا ك ل ب
        Spelling{"\xD8\xAD\xD9\x85\xD9\x80\xD9\x80\xD9\x80\xD8\xA7\xD8\xB1", "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1"},  // tatweel
        Spelling{"\xD8\xAD\xD9\x90\xD9\x85\xD9\x8E\xD8\xA7\xD8\xB1", "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1"},  // kasra, fatha
        Spelling{"\xEF\xBA\xA3\xEF\xBB\xA4\xEF\xBA\x8E\xEF\xBA\xAD", "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1"},  // presentation forms
        Spelling{"enta \xEF\xBC\x97\xEF\xBD\x8D\xEF\xBD\x81\xEF\xBD\x92", "enta 7mar"},  // fullwidth
        Spelling{"enta 7m\xD0\xB0r", "enta 7mar"},                            // Cyrillic a
        Spelling{"7\xE2\x80\x8Bmar", "7mar"},                                 // zero-width space
        Spelling{"\xD9\x83\xE2\x80\x8C\xD9\x84\xD8\xA8", "\xD9\x83\xD9\x84\xD8\xA8"},  // zero-width non-joiner
        Spelling{"\xD8\xA3\xD8\xAD\xD9\x85\xD8\xAF", "\xD8\xA7\xD8\xAD\xD9\x85\xD8\xAF"},  // alef with hamza
        Spelling{"\xD8\xA5\xD9\x8A\xD9\x85\xD8\xA7\xD9\x86", "\xD8\xA7\xD9\x8A\xD9\x85\xD8\xA7\xD9\x86"},  // alef below
        Spelling{"\xD9\x85\xD8\xB3\xD8\xAA\xD8\xB4\xD9\x81\xD9\x89", "\xD9\x85\xD8\xB3\xD8\xAA\xD8\xB4\xD9\x81\xD9\x8A"},  // maqsura
        Spelling{"\xD9\x82\xD8\xB7\xD8\xA9", "\xD9\x82\xD8\xB7\xD9\x87"},     // teh marbuta
        Spelling{"\xDA\xA9\xD9\x84\xD8\xA8", "\xD9\x83\xD9\x84\xD8\xA8"},     // Persian keheh
        Spelling{"id\xC3\xAF\xC3\xB3t", "idiot"},                             // Latin diacritics
        Spelling{"\xF0\x9D\x90\xA4\xF0\x9D\x90\xA2\xF0\x9D\x90\xA5\xF0\x9D\x90\xA5", "kill"},  // mathematical bold
        Spelling{"k\xC2\xADi\xEF\xB8\x8Fll", "kill"},                         // soft hyphen, variation selector
        Spelling{"a \t\n b", "a b"},                                          // white space runs
        Spelling{"2", "a"}));                                                 // hamza alef from Arabizi unifies

TEST(TextCanonicalizer, ArabiziDigitsAreTransliteratedAfterFolding) {
    // Fullwidth 7 and the apostrophe pair reach the transliteration as ASCII.
    EXPECT_EQ(canon("\xEF\xBC\x97"), "\xD8\xAD");
    EXPECT_EQ(canon("3'ali"), tavrin::text::ArabiziNormalizer::normalize("3'ali"));
}

TEST(TextCanonicalizer, OrdinaryShortWordsStaySeparate) {
    // Two single letters in a sentence are not a spelled-out word; three are.
    EXPECT_NE(canon("ana w enta").find(' '), std::string::npos);
    EXPECT_EQ(canon("i am a boy"), canon("i") + " " + canon("am") + " " + canon("a") + " " + canon("boy"));
    EXPECT_EQ(canon("u r ok"), canon("u") + " " + canon("r") + " " + canon("ok"));
    EXPECT_EQ(canon("x y z"), "xيز");
    // Punctuation between two whole words is kept.
    EXPECT_EQ(canon("well-known"), canon("well") + "-" + canon("known"));
}

TEST(TextCanonicalizer, EmptyAndInvisibleOnly) {
    EXPECT_EQ(canon(""), "");
    EXPECT_EQ(canon("\xE2\x80\x8B\xE2\x80\x8D\xD9\x80"), "");
}

TEST(TextCanonicalizer, InvalidUtf8BecomesReplacementPerByte) {
    EXPECT_EQ(canon("\xFF"), "\xEF\xBF\xBD");
    EXPECT_EQ(canon("a\xC3"), "\xD8\xA7\xEF\xBF\xBD");                 // truncated at the end
    EXPECT_EQ(canon("\xE0\x80\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_EQ(canon("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(canon("\xF4\x90\x80\x80").size(), 12u);                  // beyond U+10FFFF
    // A lead byte at the very end of a view must not read the byte after it.
    const std::string backing = "k\xE2\x80\x8B";
    EXPECT_EQ(canon(std::string_view(backing).substr(0, 2)), "\xD9\x83\xEF\xBF\xBD");
}

TEST(TextCanonicalizer, MapLeadsBackToOriginalBytes) {
    const std::string original = "ENTA \xEF\xBC\x97m\xD0\xB0" "aaar!";
    const auto mapped = TextCanonicalizer::canonicalize_mapped(original);
    EXPECT_EQ(mapped.text, canon(original));
    ASSERT_EQ(mapped.source_begin.size(), mapped.text.size());
    ASSERT_EQ(mapped.source_end.size(), mapped.text.size());
    for (std::size_t i = 0; i < mapped.text.size(); ++i) {
        EXPECT_LT(mapped.source_begin[i], mapped.source_end[i]);
        EXPECT_LE(mapped.source_end[i], original.size());
        if (i > 0) EXPECT_LE(mapped.source_begin[i - 1], mapped.source_begin[i]);
    }
    // The canonical حمار spans the fullwidth 7 through the last a... and r.
    const std::string word = canon("7mar");
    const std::size_t at = mapped.text.find(word);
    ASSERT_NE(at, std::string::npos);
    const std::size_t begin = mapped.source_begin[at];
    const std::size_t end = mapped.source_end[at + word.size() - 1];
    EXPECT_EQ(original.substr(begin, end - begin), "\xEF\xBC\x97m\xD0\xB0" "aaar");
}

TEST(TextCanonicalizer, CodePointSpans) {
    const std::string text = "\xD9\x8A\xD8\xA7 x\xFF" "b";  // يا, space, x, invalid byte, b
    auto span = code_point_span(text, 0, 4);
    EXPECT_EQ(span.start, 0u);
    EXPECT_EQ(span.end, 2u);
    span = code_point_span(text, 1, 3);  // inside both letters: widened
    EXPECT_EQ(span.start, 0u);
    EXPECT_EQ(span.end, 2u);
    EXPECT_EQ(span.byte_end, 4u);
    span = code_point_span(text, 6, 8);  // the invalid byte counts as one
    EXPECT_EQ(span.start, 4u);
    EXPECT_EQ(span.end, 6u);
    span = code_point_span(text, 8, 8);
    EXPECT_EQ(span.start, 6u);
    EXPECT_EQ(span.end, 6u);
}

TEST(TextCanonicalizer, WordCodePoints) {
    EXPECT_TRUE(TextCanonicalizer::is_word_code_point('a'));
    EXPECT_TRUE(TextCanonicalizer::is_word_code_point(0x0643));
    EXPECT_TRUE(TextCanonicalizer::is_word_code_point(0x4E00));
    EXPECT_FALSE(TextCanonicalizer::is_word_code_point(' '));
    EXPECT_FALSE(TextCanonicalizer::is_word_code_point('.'));
    EXPECT_FALSE(TextCanonicalizer::is_word_code_point(0xFFFD));
}

}  // namespace

namespace {

TEST(TextCanonicalizer, JoinRulesForMeasurement) {
    using tavrin::text::JoinRule;
    const std::string arabic = "\xD9\x83 \xD9\x84 \xD8\xA8";  // ك ل ب
    EXPECT_EQ(TextCanonicalizer::canonicalize(arabic, JoinRule{}), TextCanonicalizer::canonicalize(arabic));
    EXPECT_EQ(TextCanonicalizer::canonicalize(arabic, JoinRule{4, true}), arabic);
    EXPECT_EQ(TextCanonicalizer::canonicalize("u r", JoinRule{2, true}), canon("ur"));
    EXPECT_EQ(TextCanonicalizer::canonicalize("7.m.a.r", JoinRule{0, false}), canon("7") + "." + canon("m") + "." +
                                                                                 canon("a") + "." + canon("r"));
    EXPECT_EQ(TextCanonicalizer::canonicalize("7.m.a.r", JoinRule{0, true}), canon("7mar"));
}

}  // namespace

#include "text/arabizi_normalizer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "test_support.h"

namespace {

using tavrin::text::ArabiziNormalizer;

struct TableCase {
    std::string input;
    std::string expected;  // UTF-8 bytes of the Arabic letter(s)
};

std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << "input \"" << c.input << "\""; }

// Digit sequences: the four digit+apostrophe pairs and the eight single digits.
const TableCase kSequenceCases[] = {
    {"3'", "\xD8\xBA"}, {"7'", "\xD8\xAE"}, {"2'", "\xD8\xAE"}, {"5", "\xD8\xAE"},
    {"3", "\xD8\xB9"},  {"7", "\xD8\xAD"},  {"2", "\xD8\xA3"},  {"8", "\xD9\x82"},
    {"6", "\xD8\xB7"},  {"9", "\xD8\xB5"},  {"9'", "\xD8\xB6"}, {"4", "\xD8\xB4"},
};

// Lower-case letters with an entry.
const TableCase kLetterCases[] = {
    {"a", "\xD8\xA7"}, {"b", "\xD8\xA8"}, {"t", "\xD8\xAA"}, {"g", "\xD8\xAC"}, {"j", "\xD8\xAC"},
    {"h", "\xD9\x87"}, {"d", "\xD8\xAF"}, {"r", "\xD8\xB1"}, {"z", "\xD8\xB2"}, {"s", "\xD8\xB3"},
    {"f", "\xD9\x81"}, {"q", "\xD9\x82"}, {"k", "\xD9\x83"}, {"l", "\xD9\x84"}, {"m", "\xD9\x85"},
    {"n", "\xD9\x86"}, {"w", "\xD9\x88"}, {"y", "\xD9\x8A"}, {"e", "\xD8\xA7"}, {"i", "\xD9\x8A"},
    {"o", "\xD9\x88"}, {"u", "\xD9\x88"},
};

class SequenceTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(SequenceTable, MapsToItsLetter) {
    EXPECT_EQ(ArabiziNormalizer::normalize(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AllEntries, SequenceTable, ::testing::ValuesIn(kSequenceCases),
                         tavrin::testing::CaseName());

class LetterTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(LetterTable, LowerCaseMapsToItsLetter) {
    EXPECT_EQ(ArabiziNormalizer::normalize(GetParam().input), GetParam().expected);
}

TEST_P(LetterTable, UpperCaseFoldsToTheSameLetter) {
    std::string upper = GetParam().input;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_EQ(ArabiziNormalizer::normalize(upper), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AllEntries, LetterTable, ::testing::ValuesIn(kLetterCases),
                         tavrin::testing::CaseName());

// Independent rendering of the documented rules: pair of the sequence table
// first, then single sequence, then the letter table after ASCII folding.
std::string reference_normalize(std::string_view text) {
    std::map<std::string, std::string> sequences;
    for (const TableCase& c : kSequenceCases) sequences[c.input] = c.expected;
    std::map<char, std::string> letters;
    for (const TableCase& c : kLetterCases) letters[c.input[0]] = c.expected;
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 1 < text.size()) {
            const auto pair = sequences.find(std::string(text.substr(i, 2)));
            if (pair != sequences.end()) {
                out += pair->second;
                i += 2;
                continue;
            }
        }
        const auto single = sequences.find(std::string(1, text[i]));
        if (single != sequences.end()) {
            out += single->second;
        } else {
            char folded = text[i];
            if (folded >= 'A' && folded <= 'Z') folded = static_cast<char>(folded - 'A' + 'a');
            const auto letter = letters.find(folded);
            out += letter != letters.end() ? letter->second : std::string(1, text[i]);
        }
        ++i;
    }
    return out;
}

TEST(ArabiziNormalizer, EveryByteWithoutAnEntryIsCopiedUnchanged) {
    int copied = 0;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool digit_key = std::string_view("23456789").find(c) != std::string_view::npos;
        const char lower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : c;
        const bool letter_key = std::string_view("abtgjhdrzsfqklmnwyeiou").find(lower) != std::string_view::npos;
        if (digit_key || letter_key) continue;
        const std::string one(1, c);
        EXPECT_EQ(ArabiziNormalizer::normalize(one), one) << "byte " << b;
        ++copied;
    }
    // 256 bytes minus 8 digits and 22 letters in each case.
    EXPECT_EQ(copied, 256 - 8 - 44);
}

TEST(ArabiziNormalizer, LettersWithoutEntryKeepTheirCase) {
    EXPECT_EQ(ArabiziNormalizer::normalize("cpvxCPVX"), "cpvxCPVX");
}

TEST(ArabiziNormalizer, NonLetterBytesAreNotFoldedIntoKeys) {
    // '@' .. '_' sit 0x20 below '`' .. DEL, just like 'A'..'Z' below 'a'..'z':
    // only A-Z fold, so none of these reach the letter table.
    EXPECT_EQ(ArabiziNormalizer::normalize("@[\\]^_"), "@[\\]^_");
}

TEST(ArabiziNormalizer, HighBytesAreCopiedOneByOne) {
    std::string high;
    for (int b = 0x80; b <= 0xFF; ++b) high.push_back(static_cast<char>(b));
    EXPECT_EQ(ArabiziNormalizer::normalize(high), high);
}

TEST(ArabiziNormalizer, ArabicScriptTextIsUnchanged) {
    const std::string arabic = "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83\xD9\x85";  // مرحبا بكم
    EXPECT_EQ(ArabiziNormalizer::normalize(arabic), arabic);
}

TEST(ArabiziNormalizer, EmptyTextGivesEmptyString) { EXPECT_EQ(ArabiziNormalizer::normalize(""), ""); }

TEST(ArabiziNormalizer, EmbeddedNulIsAnOrdinaryByte) {
    const std::string text("a\0b", 3);
    EXPECT_EQ(ArabiziNormalizer::normalize(text), std::string("\xD8\xA7\0\xD8\xA8", 5));
}

struct Example {
    const char* input;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const Example& e) { return os << "input \"" << e.input << "\""; }

class WorkedExamples : public ::testing::TestWithParam<Example> {};

TEST_P(WorkedExamples, Transliterate) { EXPECT_EQ(ArabiziNormalizer::normalize(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Examples, WorkedExamples,
    ::testing::Values(
        Example{"7abibi", "\xD8\xAD\xD8\xA7\xD8\xA8\xD9\x8A\xD8\xA8\xD9\x8A"},
        Example{"salam", "\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA7\xD9\x85"},
        Example{"SALAM", "\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA7\xD9\x85"},
        Example{"3'ali", "\xD8\xBA\xD8\xA7\xD9\x84\xD9\x8A"},
        Example{"5'", "\xD8\xAE'"},
        Example{"Cool", "C\xD9\x88\xD9\x88\xD9\x84"},
        Example{"x 1 0", "x 1 0"},
        Example{"shu", "\xD8\xB3\xD9\x87\xD9\x88"},
        Example{"ma3 el salama",
                "\xD9\x85\xD8\xA7\xD8\xB9 \xD8\xA7\xD9\x84 \xD8\xB3\xD8\xA7\xD9\x84\xD8\xA7\xD9\x85\xD8\xA7"},
        // A pair is taken before its single digit, also in the middle of a word.
        Example{"a3'a", "\xD8\xA7\xD8\xBA\xD8\xA7"},
        // Digits whose two-byte form is not a key: digit, then the apostrophe copied.
        Example{"4'6'8'", "\xD8\xB4'\xD8\xB7'\xD9\x82'"},
        // An apostrophe before a digit is not a pair.
        Example{"'3", "'\xD8\xB9"},
        // A digit then apostrophe then digit: the pair wins, the last digit stands alone.
        Example{"7'7", "\xD8\xAE\xD8\xAD"},
        // A trailing digit is looked up alone, also when a pair key starts with it.
        Example{"ma3", "\xD9\x85\xD8\xA7\xD8\xB9"},
        Example{"9", "\xD8\xB5"},
        Example{"9'", "\xD8\xB6"},
        Example{"x9", "x\xD8\xB5"},
        // Punctuation and line breaks between words stay where they were.
        Example{"ya,7mar!\n", "\xD9\x8A\xD8\xA7,\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1!\n"}),
                         tavrin::testing::CaseName());

TEST(ArabiziNormalizer, MatchesIndependentRulesOnRandomText) {
    // Bytes chosen to exercise pairs, singles, both cases and pass-through.
    const std::string alphabet = "2345678901'aAbBcCxXsShH \x80\xD8\xFF,.";
    std::mt19937 rng(20240917);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 24);
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) text.push_back(alphabet[pick(rng)]);
        const std::string got = ArabiziNormalizer::normalize(text);
        ASSERT_EQ(got, reference_normalize(text)) << "text \"" << text << "\"";
        ASSERT_LE(got.size(), 2 * text.size());
    }
}

TEST(ArabiziNormalizer, ResultIsAtMostTwiceTheInput) {
    // The 22 letters with an entry double, the four without (c, p, v, x) stay one byte.
    EXPECT_EQ(ArabiziNormalizer::normalize("abcdefghijklmnopqrstuvwxyz").size(), 2u * 22 + 4);
    EXPECT_EQ(ArabiziNormalizer::normalize("salamSALAM").size(), 20u);
    // Pairs shrink: two bytes give two.
    EXPECT_EQ(ArabiziNormalizer::normalize("3'3'3'").size(), 6u);
}

}  // namespace

namespace {

// Case folding follows the character-type locale in force at each call, also
// for long texts whose bytes from 80 hex up are otherwise copied in runs. In
// ISO 8859-9 (Turkish) the byte DD is a capital I that folds to ASCII "i", so
// there it must be transliterated like "i".
TEST(ArabiziNormalizer, FoldingFollowsALocaleChangeBetweenCalls) {
    tavrin::testing::TempDir dir;
    const std::string locale_dir = (dir.path() / "tr").string();
    const std::string command = "localedef -i tr_TR -f ISO-8859-9 '" + locale_dir + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build a Turkish locale here";
    const std::string text(40, '\xDD');
    EXPECT_EQ(ArabiziNormalizer::normalize(text), text);  // "C": DD has no entry

    ::setenv("LOCPATH", dir.path().c_str(), 1);
    if (std::setlocale(LC_CTYPE, "tr") == nullptr) {
        ::unsetenv("LOCPATH");
        GTEST_SKIP() << "the generated locale could not be selected";
    }
    std::string yeh;
    for (int i = 0; i < 40; ++i) yeh += "\xD9\x8A";
    const std::string folded = ArabiziNormalizer::normalize(text);
    const std::string capital_i = ArabiziNormalizer::normalize("I");  // folds to dotless i, no entry
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");

    EXPECT_EQ(folded, yeh);
    EXPECT_EQ(capital_i, "I");
    EXPECT_EQ(ArabiziNormalizer::normalize(text), text);  // back under "C"
}

}  // namespace

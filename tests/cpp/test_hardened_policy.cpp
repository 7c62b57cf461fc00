/*
 * Checks the HARDENED text policy of the engine from end to end, then the helpers under it. The
 * engine tests add keywords, choose a policy, and compare the verdict of analyze_text with the
 * spans from find_matches, since the two must agree. Disguised spellings have to be caught, while
 * ordinary sentences that merely resemble a keyword must pass. The later tests call the pattern
 * builder, the English word list, the Latin reader and the Arabizi reader directly, which helps to
 * place a failure seen through the engine.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/tavrin_engine.h"
#include "text/arabizi_reader.h"
#include "text/canonical_matcher.h"
#include "text/english_words.h"
#include "text/latin_space.h"
#include "text/text_canonicalizer.h"

namespace {

using tavrin::ContentReport;
using tavrin::Preset;
using tavrin::TavrinEngine;
using tavrin::TextPolicy;
using tavrin::text::CanonicalMatcher;
using tavrin::text::TextMatch;

// All three are in Arabic script, so a Latin row such as "ya kalb!" can only be caught by matching
// across scripts. The last two differ by one alif and can both fit the same spelling.
const std::vector<std::string> kInsults = {"\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1",   // حمار
                                           "\xD9\x83\xD9\x84\xD8\xA8",           // كلب
                                           "\xD9\x83\xD8\xA7\xD9\x84\xD8\xA8"};  // كالب

// There is no column for HARDENED, because every row has to be flagged under it. The flag records
// only what EXACT says, including the spellings it lets through.
struct Disguise {
    const char* text;
    bool flagged_when_exact;
};

// Disguised spellings of the keywords above, with today's exact verdict.
const Disguise kDisguises[] = {
    {"ENTA 7MAR", true},
    {"ya kalb!", true},
    {"ya\xE2\x80\x8B" "kalb", true},
    {"klb", true},
    {"enta 7maaaar", false},
    {"ya kaaalb", false},
    {"enta 7 m a r", false},
    {"enta 7.m.a.r", false},
    {"enta 7-mar", false},
    {"ya k a l b", false},
    {"\xD9\x8A\xD8\xA7 \xD9\x83 \xD9\x84 \xD8\xA8", false},                                // يا ك ل ب
    {"\xD8\xA7\xD9\x86\xD8\xAA \xD8\xAD\xD9\x85\xD9\x80\xD9\x80\xD9\x80\xD8\xA7\xD8\xB1", false},  // انت حمـــار
    {"\xD9\x8A\xD8\xA7 \xD9\x83\xD9\x80\xD9\x80\xD9\x84\xD8\xA8", false},                  // يا كــلب
    {"\xD8\xA7\xD9\x86\xD8\xAA \xD8\xAD\xD9\x90\xD9\x85\xD9\x8E\xD8\xA7\xD8\xB1", false},  // انت حِمَار
    {"\xD8\xA7\xD9\x86\xD8\xAA \xEF\xBA\xA3\xEF\xBB\xA4\xEF\xBA\x8E\xEF\xBA\xAD", false},  // انت ﺣﻤﺎﺭ
    {"enta \xEF\xBC\x97\xEF\xBD\x8D\xEF\xBD\x81\xEF\xBD\x92", false},                      // ７ｍａｒ
    {"enta 7m\xD0\xB0r", false},                                                           // Cyrillic а
    {"7\xE2\x80\x8Bmar", false},
    {"\xD9\x8A\xD8\xA7 \xD9\x83\xE2\x80\x8C\xD9\x84\xD8\xA8", false},                      // يا ك‌لب
};

class DisguiseTable : public ::testing::TestWithParam<Disguise> {};

// One engine goes through EXACT, HARDENED and EXACT again. The keywords are added once, before the
// first switch, so the test also shows that changing the policy keeps them and that nothing from
// HARDENED lingers afterwards.
TEST_P(DisguiseTable, HardenedMeetsKeywordExactStaysAsBefore) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keywords(kInsults);
    const ContentReport exact = engine.analyze_text(GetParam().text);
    EXPECT_EQ(exact.text.flagged, GetParam().flagged_when_exact) << GetParam().text;

    engine.set_text_policy(TextPolicy::HARDENED);
    const ContentReport hardened = engine.analyze_text(GetParam().text);
    EXPECT_TRUE(hardened.text.flagged) << GetParam().text;
    EXPECT_FALSE(hardened.is_safe);
    EXPECT_EQ(hardened.violation_type, "PROFANITY_EXACT");
    EXPECT_EQ(hardened.risk_score, 1.0f);
    // Any of the keywords will do here, since a spelling like "ya kelb" may be credited to either
    // form of the same word. Which one was chosen is pinned further down, by comparing it with the
    // first match.
    EXPECT_NE(std::find(kInsults.begin(), kInsults.end(), hardened.text.matched_pattern), kInsults.end());

    // Every match reported points at a real span of the message.
    const std::vector<TextMatch> matches = engine.find_matches(GetParam().text);
    ASSERT_FALSE(matches.empty()) << GetParam().text;
    EXPECT_EQ(matches.front().keyword, hardened.text.matched_pattern);
    const std::string_view text(GetParam().text);
    for (const TextMatch& match : matches) {
        EXPECT_LT(match.start, match.end);
        EXPECT_EQ(match.span, text.substr(match.byte_start, match.byte_end - match.byte_start));
        // A match carries its position twice, in bytes and in code points, and the two must
        // describe the same place. Four full-width characters, for instance, cover 12 bytes but
        // only 4 code points, so mixing up the units would show in that row.
        const auto cps = tavrin::text::code_point_span(text, match.byte_start, match.byte_end);
        EXPECT_EQ(cps.start, match.start);
        EXPECT_EQ(cps.end, match.end);
    }

    engine.set_text_policy(TextPolicy::EXACT);
    const ContentReport again = engine.analyze_text(GetParam().text);
    EXPECT_EQ(again.text.flagged, exact.text.flagged);
    EXPECT_EQ(again.text.matched_pattern, exact.text.matched_pattern);
}

INSTANTIATE_TEST_SUITE_P(Spellings, DisguiseTable, ::testing::ValuesIn(kDisguises));

// EXPECT is used because an ASSERT cannot return from a function that has a result. The test
// therefore goes on after a wrong count, and the empty check keeps front() from being called on an
// empty vector.
TextMatch only_match(TavrinEngine& engine, std::string_view text) {
    const std::vector<TextMatch> matches = engine.find_matches(text);
    EXPECT_EQ(matches.size(), 1u) << text;
    return matches.empty() ? TextMatch{} : matches.front();
}

TEST(HardenedPolicy, KeywordsInAnyScriptAndCase) {
    struct Case {
        const char* keyword;
        const char* text;
    };
    // The literal with the bold mathematical i is split before "diot" because d is a hexadecimal
    // digit and would otherwise be taken into the escape.
    const Case cases[] = {
        {"kalb", "ya kalb"},
        {"kalb", "\xD9\x8A\xD8\xA7 \xD9\x83\xD9\x84\xD8\xA8"},  // Arabic script without the vowel
        {"KALB", "ya KaLb"},
        {"\xD9\x83\xD9\x84\xD8\xA8", "ya kalb"},                 // كلب meets Arabizi
        {"\xD9\x83\xD9\x84\xD8\xA8", "ya kelb"},
        {"idiot", "you IDIOT!!"},
        {"idiot", "you \xF0\x9D\x90\xA2" "diot"},
        {"kill", "i will kill you"},
        {"kill", "I will K I L L you"},
    };
    for (const Case& c : cases) {
        TavrinEngine engine(Preset::STRICT);
        engine.set_text_policy(TextPolicy::HARDENED);
        engine.add_keyword(c.keyword);
        const ContentReport report = engine.analyze_text(c.text);
        EXPECT_TRUE(report.text.flagged) << c.keyword << " in " << c.text;
        // The report must give the keyword as it was added, not a folded form: "KALB" comes back
        // in capitals although the text says "KaLb".
        EXPECT_EQ(report.text.matched_pattern, c.keyword);
    }
}

TEST(HardenedPolicy, WholeWordsWithClitics) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keywords({"kill", "kalb", "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1"});
    engine.set_text_policy(TextPolicy::HARDENED);
    struct Case {
        const char* text;
        bool flagged;
    };
    // A keyword inside a longer word does not count, as in "skill", unless what surrounds it is a
    // known attached particle or pronoun. So "kalbak" is flagged, while "tkalbat" is not. One row
    // joins a Latin "ya" directly to an Arabic word with a suffix, so the change of script must
    // not hide the keyword.
    const Case cases[] = {
        {"nice skill", false},
        {"the killer whale", false},
        {"kill", true},
        {"wel kalb", true},         // and the dog
        {"kalbak", true},           // your dog
        {"ya\xD9\x83\xD9\x84\xD8\xA8\xD9\x87\xD9\x85", true},  // ya + كلبهم
        {"\xD8\xA8\xD8\xA7\xD9\x84\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1", true},  // بالحمار
        {"\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1\xD9\x8A\xD8\xB4\xD8\xA7\xD8\xAA", false},  // حماريشات: not a clitic
        {"skalbxyz", false},
        {"tkalbat", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine.analyze_text(c.text).text.flagged, c.flagged) << c.text;
        EXPECT_EQ(engine.find_matches(c.text).empty(), !c.flagged) << c.text;
    }
}

TEST(HardenedPolicy, AllowedPhrasesExcuseOnlyMatchesInsideThem) {
    TavrinEngine engine(Preset::STRICT);
    engine.set_text_policy(TextPolicy::HARDENED);
    engine.add_keyword("kalb");
    engine.add_allowed_phrase("kalb el loz");
    // The phrase is compared as loosely as the keyword is: capitals here, and a stretched vowel
    // with extra spaces in the next line, still count as the allowed phrase.
    EXPECT_FALSE(engine.analyze_text("akalt KALB EL LOZ").text.flagged);
    EXPECT_FALSE(engine.analyze_text("akalt kaaalb   el loz").text.flagged);
    EXPECT_TRUE(engine.analyze_text("ya kalb").text.flagged);
    // One excused occurrence, one counted.
    const std::string text = "kalb el loz ya kalb";
    // The first kalb, at 0 to 4, lies inside the phrase that ends at 11 and is dropped. The
    // second, at 15 to 19, lies outside and remains.
    const TextMatch match = only_match(engine, text);
    EXPECT_EQ(match.start, 15u);
    EXPECT_EQ(match.end, 19u);
    EXPECT_EQ(match.span, "kalb");
    // Phrases added before the switch are used too.
    TavrinEngine late(Preset::STRICT);
    late.add_keyword("\xD9\x83\xD8\xA7\xD9\x84\xD8\xA8");  // كالب
    // The empty phrase must not get in the way of the real one listed after it.
    late.add_allowed_phrases({"", "kalb el loz"});
    EXPECT_TRUE(late.analyze_text("kalb el loz").text.flagged);  // the exact policy has no allow-list
    late.set_text_policy(TextPolicy::HARDENED);
    EXPECT_FALSE(late.analyze_text("kalb el loz").text.flagged);
}

TEST(HardenedPolicy, EveryMatchWithOriginalSpans) {
    TavrinEngine engine(Preset::STRICT);
    engine.set_text_policy(TextPolicy::HARDENED);
    engine.add_keywords({"7mar", "kalb"});
    // The full-width 7 is one code point at position 5, and the r is at 13, so the match ends at
    // 14; in bytes it would end at 16. The lone w that follows is a word of its own and must not
    // be drawn into the run of spaced letters.
    const std::string text = "ENTA \xEF\xBC\x97 m a a r w ya k.a.l.b";
    const std::vector<TextMatch> matches = engine.find_matches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].keyword, "7mar");
    EXPECT_EQ(matches[0].span, "\xEF\xBC\x97 m a a r");
    EXPECT_EQ(matches[0].start, 5u);
    EXPECT_EQ(matches[0].end, 14u);
    EXPECT_EQ(matches[1].keyword, "kalb");
    EXPECT_EQ(matches[1].span, "k.a.l.b");
}

TEST(HardenedPolicy, ExactFindMatchesLocatesTransliteratedMatches) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword("\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1");  // حمار
    // The keyword is Arabic but both hits are written in Latin letters, so the spans have to refer
    // to the message as typed. The two Arabic letters and a space come first, giving 3 to 7, and
    // the comma and space put the second hit at 9.
    const std::string text = "\xD9\x8A\xD8\xA7 7mar, 7mar";
    const std::vector<TextMatch> matches = engine.find_matches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].start, 3u);
    EXPECT_EQ(matches[0].end, 7u);
    EXPECT_EQ(matches[0].span, "7mar");
    EXPECT_EQ(matches[1].start, 9u);
    EXPECT_EQ(engine.analyze_text(text).text.matched_pattern, matches[0].keyword);
}

TEST(HardenedPolicy, InvalidUtf8AndEmptyInputs) {
    TavrinEngine engine(Preset::STRICT);
    engine.set_text_policy(TextPolicy::HARDENED);
    engine.add_keyword("kalb");
    EXPECT_FALSE(engine.analyze_text("").text.flagged);
    EXPECT_TRUE(engine.find_matches("").empty());
    // The text opens with a lead byte that has no continuation and ends in a cut-off sequence. The
    // stray first byte counts as one position, so kalb runs from 1 to 5, and neither broken end
    // may hide it.
    const std::string text = "\xC3kalb\xE2\x82";
    const TextMatch match = only_match(engine, text);
    EXPECT_EQ(match.keyword, "kalb");
    EXPECT_EQ(match.start, 1u);
    EXPECT_EQ(match.end, 5u);
    // An invalid byte canonicalises like any other: a keyword of one matches another.
    TavrinEngine bytes(Preset::STRICT);
    bytes.set_text_policy(TextPolicy::HARDENED);
    bytes.add_keyword("\xFF");
    EXPECT_EQ(only_match(bytes, "x \xFE y").span, "\xFE");
}

TEST(HardenedPolicy, InnocentSentencesStaySafe) {
    TavrinEngine engine(Preset::STRICT);
    engine.set_text_policy(TextPolicy::HARDENED);
    engine.add_keywords({"kalb", "7mar", "kill", "idiot", "\xD8\xAD\xD9\x85\xD8\xA7\xD8\xB1", "\xD9\x83\xD9\x84\xD8\xA8"});
    // Each kind of near miss guards one loosening of the matcher: "skill" holds a whole keyword,
    // "u r a star" has single letters that could be joined, and the Arabic word for red has the
    // same letters as a keyword in another order.
    const char* innocent[] = {
        "I have a skill for skiing",
        "ana w enta f el beit",
        "kol youm b a5od el bus",
        "\xD9\x83\xD9\x84 \xD9\x8A\xD9\x88\xD9\x85",        // كل يوم
        "\xD9\x82\xD9\x84\xD8\xA8\xD9\x8A \xD9\x85\xD8\xB9\xD8\xA7\xD9\x83",  // قلبي معاك
        "a b",
        "u r a star",
        "see u at 7, ok?",
        "the killer app of the year",
        "\xD8\xA7\xD8\xAD\xD9\x85\xD8\xB1",                  // احمر (red)
    };
    for (const char* text : innocent) {
        EXPECT_FALSE(engine.analyze_text(text).text.flagged) << text;
    }
}

TEST(CanonicalMatcher, PatternsOfKeywords) {
    // A keyword that is empty, or holds nothing but a zero-width space, must yield no pattern,
    // because an empty pattern could fit anywhere.
    EXPECT_TRUE(CanonicalMatcher::keyword_patterns("").empty());
    EXPECT_TRUE(CanonicalMatcher::keyword_patterns("\xE2\x80\x8B").empty());
    const auto kalb = CanonicalMatcher::keyword_patterns("kalb");
    // The full reading with the alif comes first, and the form without the vowel is an extra
    // pattern. That second form lets the Latin keyword meet the usual Arabic spelling.
    EXPECT_EQ(kalb.front(), "\xD9\x83\xD8\xA7\xD9\x84\xD8\xA8");
    EXPECT_NE(std::find(kalb.begin(), kalb.end(), "\xD9\x83\xD9\x84\xD8\xA8"), kalb.end());
    // Too short to lose its vowel: "kill" never becomes كل ("every").
    const auto kill = CanonicalMatcher::keyword_patterns("kill");
    EXPECT_EQ(kill.size(), 1u);
    // Dropping vowels never leaves a word shorter than three letters.
    for (const std::string& pattern : CanonicalMatcher::keyword_patterns("idiot")) {
        EXPECT_GE(pattern.size(), 6u) << pattern;  // three two-byte letters
    }
    // It works the other way as well: the Arabic keyword without an alif also gets the pattern
    // with one, which is the full reading of "kalb".
    const auto arabic = CanonicalMatcher::keyword_patterns("\xD9\x83\xD9\x84\xD8\xA8");
    EXPECT_NE(std::find(arabic.begin(), arabic.end(), "\xD9\x83\xD8\xA7\xD9\x84\xD8\xA8"), arabic.end());
}

TEST(HardenedPolicy, EnglishKeywordsStayInLatinLetters) {
    struct Case {
        const char* keyword;
        const char* text;
        const char* span;  // nullptr: not flagged
    };
    // Doubled letters matter in English, so "good" is not "god", but three o's count as
    // stretching. Digits and stars may stand for letters, and an inflected form is matched whole,
    // so the span of "idiots" includes its s. Words that only begin with a keyword stay unflagged.
    const Case cases[] = {
        {"ass", "as we go", nullptr},
        {"god", "good morning", nullptr},
        {"god", "goood", "goood"},
        {"hell", "Hello", nullptr},
        {"idiot", "you 1d10t!", "1d10t"},
        {"idiot", "two idiots", "idiots"},
        {"bitch", "what a b i t c h", "b i t c h"},
        {"fuck", "f*ck off", "f*ck"},
        {"ass", "kiss my a**", "a**"},
        {"shithead", "the shithead's car", "shithead's"},
        {"ass", "assess", nullptr},
        {"spic", "spiced", nullptr},
    };
    for (const Case& c : cases) {
        TavrinEngine engine(Preset::STRICT);
        engine.set_text_policy(TextPolicy::HARDENED);
        engine.add_keyword(c.keyword);
        const std::vector<TextMatch> matches = engine.find_matches(c.text);
        if (c.span == nullptr) {
            EXPECT_TRUE(matches.empty()) << c.keyword << " in " << c.text;
            continue;
        }
        // ASSERT guards the indexing below, but it also ends the test, so the cases after a
        // failing one are not run.
        ASSERT_EQ(matches.size(), 1u) << c.keyword << " in " << c.text;
        EXPECT_EQ(matches[0].span, c.span);
        EXPECT_EQ(matches[0].keyword, c.keyword);
    }
}

TEST(HardenedPolicy, AllowedPhraseExcusesOnlyItsOwnSpelling) {
    TavrinEngine engine(Preset::STRICT);
    engine.set_text_policy(TextPolicy::HARDENED);
    engine.add_keywords({"ass", "god"});
    // Both phrases differ from a keyword only by a doubled letter. If they were compared with
    // repeats collapsed, allowing "good" would quietly switch off "god" as well.
    engine.add_allowed_phrases({"as", "good"});
    EXPECT_TRUE(engine.analyze_text("kiss my ass").text.flagged);
    EXPECT_TRUE(engine.analyze_text("oh my god").text.flagged);
    EXPECT_FALSE(engine.analyze_text("as good as it gets").text.flagged);
}

TEST(HardenedPolicy, ArabicKeywordsMeetArabiziSpellingsNotInsertedVowels) {
    TavrinEngine engine(Preset::STRICT);
    engine.set_text_policy(TextPolicy::HARDENED);
    // The second keyword begins with a letter that Arabizi writes as either gh or 8, and both must
    // reach it. A long vowel typed in Arabic script makes a different word, so the two Arabic
    // texts with an added yeh must not match.
    engine.add_keywords({"\xD9\x83\xD9\x84\xD8\xA8", "\xD8\xBA\xD8\xA8\xD9\x8A"});  // كلب غبي
    EXPECT_TRUE(engine.analyze_text("ya ghabi").text.flagged);
    EXPECT_TRUE(engine.analyze_text("ya 8abi").text.flagged);
    EXPECT_TRUE(engine.analyze_text("ya kelb").text.flagged);
    EXPECT_FALSE(engine.analyze_text("\xD8\xA7\xD9\x84\xD9\x83\xD9\x84\xD9\x8A\xD8\xA8").text.flagged);  // الكليب
    EXPECT_FALSE(engine.analyze_text("\xD8\xBA\xD9\x8A\xD8\xA8\xD9\x8A").text.flagged);                // غيبي
    // The span covers the marks on the last letter: كَلبُ
    const std::string text = "\xD9\x83\xD9\x8E\xD9\x84\xD8\xA8\xD9\x8F";
    const TextMatch match = only_match(engine, text);
    // The text is five code points in 10 bytes. A span that stopped at the last letter would have
    // only 8 bytes and leave its vowel mark outside.
    EXPECT_EQ(match.span, text);
}

TEST(EnglishWords, KeywordsOnTheListAndTheirInflections) {
    using tavrin::text::EnglishWords;
    // The lookup ignores case and accepts plurals and whole phrases. Arabizi words, Arabic script
    // and the empty string must answer false, in keeping with the tests above where "kalb" is
    // matched across scripts.
    EXPECT_TRUE(EnglishWords::is_english_keyword("ass"));
    EXPECT_TRUE(EnglishWords::is_english_keyword("Idiots"));
    EXPECT_TRUE(EnglishWords::is_english_keyword("kiss my ass"));
    EXPECT_TRUE(EnglishWords::is_english_keyword("kkk"));
    EXPECT_FALSE(EnglishWords::is_english_keyword("kalb"));
    EXPECT_FALSE(EnglishWords::is_english_keyword("7mar"));
    EXPECT_FALSE(EnglishWords::is_english_keyword("\xD9\x83\xD9\x84\xD8\xA8"));
    EXPECT_FALSE(EnglishWords::is_english_keyword(""));
    EXPECT_TRUE(EnglishWords::is_common("mother"));
    EXPECT_FALSE(EnglishWords::is_common("kalb"));
}

TEST(LatinSpace, RunsAndMarkersOfADisguisedWord) {
    tavrin::text::LatinText read;
    tavrin::text::read_latin("G00OD 1d!ot", read);
    ASSERT_GE(read.units.size(), 3u);
    EXPECT_EQ(read.units[0].cp, U'g');
    EXPECT_EQ(read.units[1].cp, U'o');
    // The two zeros and the capital O all fold to o, so they form a single unit with a run of 3.
    EXPECT_EQ(read.units[1].run, 3);
    EXPECT_EQ(read.skeleton, "god IdIot");
    // Bytes that are not UTF-8 stay single units; nothing is read past the end.
    tavrin::text::read_latin(std::string_view("a\xC3", 2), read);
    // The same object is filled again, so a count of 2 also shows that the units of the previous
    // call are gone.
    EXPECT_EQ(read.units.size(), 2u);
    EXPECT_EQ(read.units[1].end, 2u);
}

TEST(ArabiziReader, ArabicSpellingsOfAnArabiziKeyword) {
    // The reader returns several candidates, so the test searches for the right one and does not
    // fix its place. Here the inner a becomes an alif while the final a becomes a heh.
    const auto zbala = tavrin::text::ArabiziReader::arabic_spellings("zbala");
    // زبالة in canonical form (teh marbuta folds to heh)
    EXPECT_NE(std::find(zbala.begin(), zbala.end(), "\xD8\xB2\xD8\xA8\xD8\xA7\xD9\x84\xD9\x87"), zbala.end());
    const auto sh = tavrin::text::ArabiziReader::arabic_spellings("sharmouta");
    // This spelling needs several choices at once: sh as one letter, the first a dropped, ou as a
    // waw, t as the emphatic letter, and the final a as a heh.
    EXPECT_NE(std::find(sh.begin(), sh.end(), "\xD8\xB4\xD8\xB1\xD9\x85\xD9\x88\xD8\xB7\xD9\x87"), sh.end());
    EXPECT_TRUE(tavrin::text::ArabiziReader::arabic_spellings("two words").empty());
    // The second argument caps the number of results. With 15 vowels, even two readings for each
    // would give 2^15 = 32768 spellings.
    EXPECT_LE(tavrin::text::ArabiziReader::arabic_spellings("aeiouaeiouaeiou", 8).size(), 8u);
}

}  // namespace

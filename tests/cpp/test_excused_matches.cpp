/*
 * Checks which keyword hits an allowed phrase has excused, and that each one is reported with both
 * its own span and the span of the phrase around it. Keywords, phrases and the HARDENED policy are
 * set on one engine, then find_excused_matches, find_matches and analyze_text read the same text,
 * so that an excused hit and a counted hit can be told apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tavrin_engine.h"
#include "text/canonical_matcher.h"

namespace {

using tavrin::Preset;
using tavrin::TavrinEngine;
using tavrin::TextPolicy;
using tavrin::text::ExcusedMatch;

TEST(ExcusedMatches, NameThePhraseAsAddedAndBothSpans) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword("kalb");
    engine.add_allowed_phrases({"zeit", "Kalb El Loz"});
    engine.set_text_policy(TextPolicy::HARDENED);
    // Offsets here count code points, not bytes: the two Arabic letters and the space take 5 bytes
    // but put the first kalb at 3. It ends at 7, its phrase at 14, and the second kalb starts at
    // 19.
    const std::string text = "\xD9\x8A\xD8\xA7 kalb el loz, ya kalb";  // يا kalb el loz, ya kalb
    const std::vector<ExcusedMatch> excused = engine.find_excused_matches(text);
    ASSERT_EQ(excused.size(), 1u);
    EXPECT_EQ(excused[0].match.keyword, "kalb");
    EXPECT_EQ(excused[0].match.start, 3u);
    EXPECT_EQ(excused[0].match.end, 7u);
    EXPECT_EQ(excused[0].match.span, "kalb");
    EXPECT_EQ(excused[0].phrase.keyword, "Kalb El Loz");
    EXPECT_EQ(excused[0].phrase.start, 3u);
    EXPECT_EQ(excused[0].phrase.end, 14u);
    EXPECT_EQ(excused[0].phrase.span, "kalb el loz");
    // The counted match is the other one, and the verdict is as before.
    const auto counted = engine.find_matches(text);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0].start, 19u);
    EXPECT_TRUE(engine.analyze_text(text).text.flagged);
}

TEST(ExcusedMatches, NothingExcusedWithoutPhrasesOrUnderExact) {
    TavrinEngine engine(Preset::STRICT);
    engine.add_keyword("kalb");
    engine.add_allowed_phrase("kalb el loz");
    EXPECT_TRUE(engine.find_excused_matches("kalb el loz").empty());  // EXACT: allowed phrases unused
    engine.set_text_policy(TextPolicy::HARDENED);
    EXPECT_EQ(engine.find_excused_matches("kalb el loz").size(), 1u);
    // This hit counts as a real match because no phrase surrounds it, so it must not be listed as
    // excused.
    EXPECT_TRUE(engine.find_excused_matches("ya kalb").empty());
    EXPECT_TRUE(engine.find_excused_matches("").empty());
    TavrinEngine bare(Preset::STRICT);
    bare.add_keyword("kalb");
    bare.set_text_policy(TextPolicy::HARDENED);
    EXPECT_TRUE(bare.find_excused_matches("kalb el loz").empty());
}

}  // namespace

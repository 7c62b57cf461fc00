// Keywords and a text from the input, checked against a brute-force search,
// and the hardened text policy checked on the same input: its canonical form
// and offset map stay inside the input, and every match it reports maps back
// to a real span of the input.
//
// Input: byte 0 = flags (bit 0: add keywords one by one instead of as a
// batch; bit 1: also analyse the text of the input without transliteration),
// byte 1 = separator, then the rest split at the separator: the first piece
// is the text, the others are keywords (empty pieces are empty keywords).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/tavrin_engine.h"
#include "reference.h"
#include "text/aho_corasick.h"
#include "text/arabizi_normalizer.h"
#include "text/canonical_matcher.h"
#include "text/text_canonicalizer.h"

namespace {

constexpr std::size_t kMaxKeywords = 48;
constexpr std::size_t kMaxText = 4096;

void check_matches(const std::vector<tavrin::text::KeywordMatch>& got, const std::vector<ref::Match>& want,
                   std::string_view text) {
    FUZZ_CHECK(got.size() == want.size(), "match count %zu, expected %zu, text %s", got.size(), want.size(),
               ref::hex(text).c_str());
    for (std::size_t i = 0; i < got.size(); ++i) {
        FUZZ_CHECK(got[i].keyword == want[i].keyword && got[i].start == want[i].start && got[i].end == want[i].end,
                   "match %zu is (%s,%llu,%llu), expected (%s,%llu,%llu)", i, ref::hex(got[i].keyword).c_str(),
                   static_cast<unsigned long long>(got[i].start), static_cast<unsigned long long>(got[i].end),
                   ref::hex(want[i].keyword).c_str(), static_cast<unsigned long long>(want[i].start),
                   static_cast<unsigned long long>(want[i].end));
    }
}

// The report of analyze_text for an engine without a model.
void check_text_report(const tavrin::ContentReport& r, std::string_view text, const std::vector<std::string>& keywords) {
    std::vector<ref::Match> want;
    if (!text.empty()) want = ref::search(ref::normalize(text), keywords);
    if (want.empty()) {
        FUZZ_CHECK(r.is_safe && r.risk_score == 0.0f && r.violation_type == "NONE" && !r.text.flagged &&
                       r.text.matched_pattern.empty(),
                   "text %s should be safe", ref::hex(text).c_str());
    } else {
        FUZZ_CHECK(!r.is_safe && r.risk_score == 1.0f && r.violation_type == "PROFANITY_EXACT" && r.text.flagged &&
                       r.text.matched_pattern == want.front().keyword,
                   "text %s: got pattern %s, expected %s", ref::hex(text).c_str(),
                   ref::hex(r.text.matched_pattern).c_str(), ref::hex(want.front().keyword).c_str());
    }
    FUZZ_CHECK(!r.visual.flagged && r.visual.skin_percentage == 0.0f && !r.audio.flagged && !r.audio.corrupted &&
                   r.audio.bpm == 0.0f,
               "text analysis touched the image or audio details");
}

// The canonical form: the same with and without a map, valid UTF-8, and a
// map that only points into the input, in order.
void check_canonical_form(std::string_view text) {
    using tavrin::text::TextCanonicalizer;
    const tavrin::text::CanonicalText mapped = TextCanonicalizer::canonicalize_mapped(text);
    FUZZ_CHECK(mapped.text == TextCanonicalizer::canonicalize(text), "mapped and plain canonical forms differ for %s",
               ref::hex(text).c_str());
    FUZZ_CHECK(mapped.source_begin.size() == mapped.text.size() && mapped.source_end.size() == mapped.text.size(),
               "the map does not cover the canonical text");
    for (std::size_t i = 0; i < mapped.text.size(); ++i) {
        FUZZ_CHECK(mapped.source_begin[i] < mapped.source_end[i] && mapped.source_end[i] <= text.size(),
                   "byte %zu maps to [%zu, %zu) outside the input of %zu bytes", i, mapped.source_begin[i],
                   mapped.source_end[i], text.size());
        FUZZ_CHECK(i == 0 || (mapped.source_begin[i - 1] <= mapped.source_begin[i] &&
                              mapped.source_end[i - 1] <= mapped.source_end[i]),
                   "the map goes backwards at byte %zu", i);
    }
    std::string reencoded;
    for (std::size_t i = 0; i < mapped.text.size();) {
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(mapped.text, i, length);
        TextCanonicalizer::append_utf8(cp, reencoded);
        i += length;
    }
    FUZZ_CHECK(reencoded == mapped.text, "canonical form of %s is not valid UTF-8", ref::hex(text).c_str());
}

// The hardened engine: each match is a span of whole code points of the
// input whose offsets agree with its bytes, holds a keyword that was added,
// and the report names the first match.
void check_hardened(std::string_view text, const std::vector<std::string>& keywords) {
    tavrin::TavrinEngine engine(tavrin::Preset::STRICT);
    engine.add_keywords(keywords);
    engine.set_text_policy(tavrin::TextPolicy::HARDENED);
    const std::vector<tavrin::text::TextMatch> matches = engine.find_matches(text);
    for (const auto& match : matches) {
        FUZZ_CHECK(match.byte_start < match.byte_end && match.byte_end <= text.size(),
                   "match [%llu, %llu) outside the input of %zu bytes", static_cast<unsigned long long>(match.byte_start),
                   static_cast<unsigned long long>(match.byte_end), text.size());
        FUZZ_CHECK(match.span == text.substr(match.byte_start, match.byte_end - match.byte_start),
                   "the span of a match is not the input's bytes");
        const auto whole = tavrin::text::code_point_span(text, match.byte_start, match.byte_end);
        FUZZ_CHECK(whole.byte_start == match.byte_start && whole.byte_end == match.byte_end && whole.start == match.start &&
                       whole.end == match.end,
                   "match [%llu, %llu) does not lie on code points of %s", static_cast<unsigned long long>(match.byte_start),
                   static_cast<unsigned long long>(match.byte_end), ref::hex(text).c_str());
        bool added = false;
        for (const auto& k : keywords) added = added || k == match.keyword;
        FUZZ_CHECK(added, "match names keyword %s that was never added", ref::hex(match.keyword).c_str());
    }
    const tavrin::ContentReport report = engine.analyze_text(text);
    FUZZ_CHECK(report.text.flagged == !matches.empty(), "hardened report and matches disagree on %s",
               ref::hex(text).c_str());
    if (!matches.empty()) {
        FUZZ_CHECK(report.text.matched_pattern == matches.front().keyword && report.violation_type == "PROFANITY_EXACT",
                   "hardened report names %s, first match %s", ref::hex(report.text.matched_pattern).c_str(),
                   ref::hex(matches.front().keyword).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t flags = data[0];
    const char separator = static_cast<char>(data[1]);
    std::vector<std::string> pieces(1);
    for (std::size_t i = 2; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == separator) {
            if (pieces.size() > kMaxKeywords) break;
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    std::string text = pieces.front();
    if (text.size() > kMaxText) text.resize(kMaxText);
    const std::vector<std::string> keywords(pieces.begin() + 1, pieces.end());
    bool any_keyword = false;
    for (const auto& k : keywords) any_keyword = any_keyword || !k.empty();

    // The transliteration itself.
    const std::string normalized = tavrin::text::ArabiziNormalizer::normalize(text);
    const std::string want_normalized = ref::normalize(text);
    FUZZ_CHECK(normalized == want_normalized, "normalize(%s) = %s, expected %s", ref::hex(text).c_str(),
               ref::hex(normalized).c_str(), ref::hex(want_normalized).c_str());
    FUZZ_CHECK(normalized.size() <= 2 * text.size(), "normalized text longer than twice the input");

    // The automaton on its own: unbuilt finds nothing, built finds exactly the reference.
    tavrin::text::AhoCorasick automaton;
    for (const auto& k : keywords) automaton.add_keyword(k);
    FUZZ_CHECK(automaton.search(text).empty() && !automaton.contains_any(text) && !automaton.first_match(text),
               "unbuilt automaton found a keyword");
    automaton.build();
    for (const std::string_view subject : {std::string_view(text), std::string_view(normalized)}) {
        const auto want = ref::search(subject, keywords);
        check_matches(automaton.search(subject), want, subject);
        FUZZ_CHECK(automaton.contains_any(subject) == !want.empty(), "contains_any disagrees with search on %s",
                   ref::hex(subject).c_str());
        const auto first = automaton.first_match(subject);
        FUZZ_CHECK(first.has_value() == !want.empty(), "first_match disagrees with search on %s",
                   ref::hex(subject).c_str());
        if (first) {
            FUZZ_CHECK(first->keyword == want[0].keyword && first->start == want[0].start && first->end == want[0].end,
                       "first_match is (%s,%llu), expected (%s,%llu)", ref::hex(first->keyword).c_str(),
                       static_cast<unsigned long long>(first->start), ref::hex(want[0].keyword).c_str(),
                       static_cast<unsigned long long>(want[0].start));
        }
    }

    // A further add makes it unbuilt again; after the next build every keyword counts.
    if (any_keyword) {
        std::vector<std::string> more = keywords;
        std::string extra;
        for (const auto& k : keywords) {
            if (!k.empty()) extra = k;
        }
        more.push_back(extra);
        automaton.add_keyword(extra);
        FUZZ_CHECK(automaton.search(text).empty() && !automaton.contains_any(text) && !automaton.first_match(text),
                   "automaton answered between an add and the next build");
        automaton.build();
        const auto want = ref::search(text, more);
        check_matches(automaton.search(text), want, text);
        FUZZ_CHECK(automaton.contains_any(text) == !want.empty(), "contains_any disagrees after a rebuild");
    }

    // The engine: keywords in two waves, the report after each follows the reference's first match.
    tavrin::TavrinEngine engine(tavrin::Preset::STRICT);
    check_text_report(engine.analyze_text(text), text, {});
    const std::size_t half = keywords.size() / 2;
    const std::vector<std::vector<std::string>> waves = {
        std::vector<std::string>(keywords.begin(), keywords.begin() + half),
        std::vector<std::string>(keywords.begin() + half, keywords.end())};
    std::vector<std::string> so_far;
    for (const auto& wave : waves) {
        if (flags & 1) {
            for (const auto& k : wave) engine.add_keyword(k);
        } else {
            engine.add_keywords(wave);
        }
        so_far.insert(so_far.end(), wave.begin(), wave.end());
        check_text_report(engine.analyze_text(text), text, so_far);
        if (flags & 2) check_text_report(engine.analyze_text(normalized), normalized, so_far);
    }

    check_canonical_form(text);
    check_hardened(text, keywords);
    return 0;
}

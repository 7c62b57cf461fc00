#include "text/canonical_matcher.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "text/arabizi_normalizer.h"
#include "text/text_canonicalizer.h"

namespace tavrin::text {
namespace {

// Clitics in canonical form (teh marbuta is already heh, alef forms alef).
// Prefixes: conjunctions, prepositions, the article and the vocative, alone
// and combined; in Arabizi they arrive as "w", "f", "b", "l", "el", "wel",
// "bel", "ya" and so on, transliterated.
constexpr std::array<std::string_view, 19> kPrefixes = {
    "\xD9\x88",                          // و
    "\xD9\x81",                          // ف
    "\xD8\xA8",                          // ب
    "\xD9\x84",                          // ل
    "\xD9\x83",                          // ك
    "\xD8\xA7\xD9\x84",                  // ال
    "\xD9\x88\xD8\xA7\xD9\x84",          // وال
    "\xD9\x81\xD8\xA7\xD9\x84",          // فال
    "\xD8\xA8\xD8\xA7\xD9\x84",          // بال
    "\xD9\x83\xD8\xA7\xD9\x84",          // كال
    "\xD9\x84\xD8\xA7\xD9\x84",          // لال
    "\xD9\x84\xD9\x84",                  // لل
    "\xD9\x88\xD9\x84\xD9\x84",          // ولل
    "\xD9\x88\xD8\xA8",                  // وب
    "\xD9\x88\xD9\x84",                  // ول
    "\xD9\x8A\xD8\xA7",                  // يا
    "\xD9\x88\xD9\x8A\xD8\xA7",          // ويا
    "\xD8\xA7\xD9\x84\xD9\x84",          // الل (el before a lam)
    "\xD8\xA8\xD9\x84",                  // بل
};

// Suffixes: attached pronouns, plural and dual endings, in Arabic spelling
// and as Arabizi writes them ("ak", "ek", "o", "hom", "kom").
constexpr std::array<std::string_view, 24> kSuffixes = {
    "\xD9\x87",                  // ه (also teh marbuta)
    "\xD9\x87\xD8\xA7",          // ها
    "\xD9\x87\xD9\x85",          // هم
    "\xD9\x87\xD9\x85\xD8\xA7",  // هما
    "\xD9\x87\xD9\x86",          // هن
    "\xD9\x83",                  // ك
    "\xD9\x83\xD9\x85",          // كم
    "\xD9\x83\xD9\x86",          // كن
    "\xD9\x8A",                  // ي
    "\xD9\x86\xD9\x8A",          // ني
    "\xD9\x86\xD8\xA7",          // نا
    "\xD8\xA7\xD8\xAA",          // ات
    "\xD9\x8A\xD9\x86",          // ين
    "\xD9\x88\xD9\x86",          // ون
    "\xD8\xA7\xD9\x86",          // ان
    "\xD9\x88\xD8\xA7",          // وا
    "\xD8\xA7\xD9\x83",          // اك
    "\xD9\x8A\xD9\x83",          // يك
    "\xD9\x88",                  // و
    "\xD9\x87\xD9\x88\xD9\x85",  // هوم
    "\xD9\x83\xD9\x88\xD9\x85",  // كوم
    "\xD8\xAA\xD9\x83",          // تك
    "\xD8\xA7",                  // ا
    "\xD9\x8A\xD9\x87",          // يه
};

constexpr std::size_t kLongestClitic = 3;  // code points

constexpr char32_t kAlef = 0x0627;
constexpr char32_t kWaw = 0x0648;
constexpr char32_t kYeh = 0x064A;

bool is_long_vowel(char32_t cp) { return cp == kAlef || cp == kWaw || cp == kYeh; }

bool is_latin_vowel(char c) {
    switch (c | 0x20) {
        case 'a': case 'e': case 'i': case 'o': case 'u': return true;
        default: return false;
    }
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Start of the code point before byte i of valid UTF-8 (i > 0).
std::size_t previous_start(std::string_view text, std::size_t i) {
    do {
        --i;
    } while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80);
    return i;
}

bool word_before(std::string_view text, std::size_t i) {
    if (i == 0) return false;
    std::size_t length = 1;
    return TextCanonicalizer::is_word_code_point(TextCanonicalizer::decode_at(text, previous_start(text, i), length));
}

bool word_at(std::string_view text, std::size_t i) {
    if (i >= text.size()) return false;
    std::size_t length = 1;
    return TextCanonicalizer::is_word_code_point(TextCanonicalizer::decode_at(text, i, length));
}

struct CodePoint {
    char32_t cp;
    std::size_t byte;        // offset in the canonical text
    bool latin_vowel;        // it stems from a Latin vowel letter of the original
};

std::vector<CodePoint> decode_canonical(const CanonicalText& canonical, std::string_view original) {
    std::vector<CodePoint> cps;
    std::size_t i = 0;
    while (i < canonical.text.size()) {
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(canonical.text, i, length);
        const std::size_t begin = canonical.source_begin[i];
        const std::size_t end = canonical.source_end[i];
        bool vowel = true;
        for (std::size_t k = begin; k < end; ++k) vowel = vowel && is_latin_vowel(original[k]);
        cps.push_back(CodePoint{cp, i, vowel && end > begin});
        i += length;
    }
    return cps;
}

std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    for (char32_t cp : cps) TextCanonicalizer::append_utf8(cp, out);
    return out;
}

// Letters of the word containing code point k.
std::size_t word_letters(const std::vector<CodePoint>& cps, std::size_t k) {
    std::size_t first = k;
    while (first > 0 && TextCanonicalizer::is_word_code_point(cps[first - 1].cp)) --first;
    std::size_t last = k;
    while (last < cps.size() && TextCanonicalizer::is_word_code_point(cps[last].cp)) ++last;
    return last - first;
}

bool interior(const std::vector<CodePoint>& cps, std::size_t k) {
    return k > 0 && k + 1 < cps.size() && TextCanonicalizer::is_word_code_point(cps[k - 1].cp) &&
           TextCanonicalizer::is_word_code_point(cps[k + 1].cp);
}

// Letters in the shortest word of a spelling.
std::size_t shortest_word(const std::vector<char32_t>& cps) {
    std::size_t shortest = cps.size();
    std::size_t run = 0;
    for (std::size_t k = 0; k <= cps.size(); ++k) {
        if (k < cps.size() && TextCanonicalizer::is_word_code_point(cps[k])) {
            ++run;
        } else if (run > 0) {
            shortest = std::min(shortest, run);
            run = 0;
        }
    }
    return shortest;
}

constexpr std::size_t kMostVariantPositions = 3;
constexpr std::size_t kShortestVariedWord = 3;

}  // namespace

std::vector<std::string> CanonicalMatcher::keyword_patterns(std::string_view keyword) {
    CanonicalText canonical = TextCanonicalizer::canonicalize_mapped(keyword);
    // Spaces at either end of a keyword would only demand spaces in the text.
    std::size_t first = 0;
    std::size_t last = canonical.text.size();
    while (first < last && canonical.text[first] == ' ') ++first;
    while (last > first && canonical.text[last - 1] == ' ') --last;
    if (first == last) return {};
    canonical.text = canonical.text.substr(first, last - first);
    canonical.source_begin.assign(canonical.source_begin.begin() + first, canonical.source_begin.begin() + last);
    canonical.source_end.assign(canonical.source_end.begin() + first, canonical.source_end.begin() + last);

    std::vector<std::string> patterns{canonical.text};
    const std::vector<CodePoint> cps = decode_canonical(canonical, keyword);
    const bool latin = std::any_of(keyword.begin(), keyword.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });

    std::vector<std::size_t> positions;
    if (latin) {
        // Latin vowels between two letters may be short vowels, which Arabic leaves unwritten.
        for (std::size_t k = 0; k < cps.size(); ++k) {
            if (cps[k].latin_vowel && is_long_vowel(cps[k].cp) && interior(cps, k) &&
                word_letters(cps, k) > kShortestVariedWord) {
                positions.push_back(k);
            }
        }
    } else {
        // Between two consonants of Arabic script Arabizi writes a vowel letter.
        for (std::size_t k = 0; k + 1 < cps.size(); ++k) {
            const bool consonants = TextCanonicalizer::is_word_code_point(cps[k].cp) &&
                                    TextCanonicalizer::is_word_code_point(cps[k + 1].cp) &&
                                    !is_long_vowel(cps[k].cp) && !is_long_vowel(cps[k + 1].cp) &&
                                    cps[k].cp >= 0x0621 && cps[k + 1].cp >= 0x0621;
            if (consonants && word_letters(cps, k) >= kShortestVariedWord) positions.push_back(k);
        }
    }
    if (positions.empty() || positions.size() > kMostVariantPositions) return patterns;

    const std::size_t choices = latin ? 2 : 4;  // drop or keep / nothing, alef, waw, yeh
    std::vector<char32_t> original;
    for (const CodePoint& cp : cps) original.push_back(cp.cp);
    const std::size_t floor = std::min(kShortestVariedWord, shortest_word(original));
    std::size_t combinations = 1;
    for (std::size_t p = 0; p < positions.size(); ++p) combinations *= choices;
    for (std::size_t combo = 1; combo < combinations; ++combo) {
        std::vector<char32_t> out;
        std::size_t rest = combo;
        std::size_t next = 0;
        for (std::size_t k = 0; k < cps.size(); ++k) {
            std::size_t choice = 0;
            const bool here = next < positions.size() && positions[next] == k;
            if (here) {
                choice = rest % choices;
                rest /= choices;
                ++next;
            }
            if (latin) {
                if (!(here && choice == 1)) out.push_back(cps[k].cp);
            } else {
                out.push_back(cps[k].cp);
                if (here && choice > 0) out.push_back(choice == 1 ? kAlef : choice == 2 ? kWaw : kYeh);
            }
        }
        if (latin && shortest_word(out) < floor) continue;  // a word too short to tell apart
        // A dropped vowel may bring two equal letters together: canonicalise again.
        std::string variant = TextCanonicalizer::canonicalize(encode(out));
        if (!variant.empty() && std::find(patterns.begin(), patterns.end(), variant) == patterns.end()) {
            patterns.push_back(std::move(variant));
        }
    }
    return patterns;
}

bool CanonicalMatcher::is_whole_word(std::string_view canonical, std::size_t start, std::size_t end) {
    if (start < end && word_at(canonical, start) && word_before(canonical, start)) {
        std::size_t word_start = start;
        std::size_t steps = 0;
        while (word_before(canonical, word_start)) {
            if (++steps > kLongestClitic) return false;
            word_start = previous_start(canonical, word_start);
        }
        if (!listed(kPrefixes, canonical.substr(word_start, start - word_start))) return false;
    }
    if (start < end && word_before(canonical, end) && word_at(canonical, end)) {
        std::size_t word_end = end;
        std::size_t steps = 0;
        while (word_at(canonical, word_end)) {
            if (++steps > kLongestClitic) return false;
            std::size_t length = 1;
            TextCanonicalizer::decode_at(canonical, word_end, length);
            word_end += length;
        }
        if (!listed(kSuffixes, canonical.substr(end, word_end - end))) return false;
    }
    return true;
}

void CanonicalMatcher::add_keywords(const std::vector<std::string>& keywords) {
    std::unique_lock guard(lock_);
    for (const std::string& keyword : keywords) {
        if (!keyword.empty()) keywords_.push_back(keyword);
    }
    if (active_) index_pending();
}

std::vector<std::string> CanonicalMatcher::keywords() const {
    std::shared_lock guard(lock_);
    return keywords_;
}

void CanonicalMatcher::add_allowed_phrases(const std::vector<std::string>& phrases) {
    std::unique_lock guard(lock_);
    for (const std::string& phrase : phrases) {
        if (!phrase.empty()) phrases_.push_back(phrase);
    }
    if (active_) index_pending();
}

void CanonicalMatcher::activate() {
    std::unique_lock guard(lock_);
    active_ = true;
    index_pending();
}

bool CanonicalMatcher::active() const {
    std::shared_lock guard(lock_);
    return active_;
}

void CanonicalMatcher::index_pending() {
    const bool new_keywords = indexed_keywords_ < keywords_.size();
    for (; indexed_keywords_ < keywords_.size(); ++indexed_keywords_) {
        const std::string& keyword = keywords_[indexed_keywords_];
        for (std::string& pattern : keyword_patterns(keyword)) {
            if (owner_.emplace(pattern, keyword).second) keyword_automaton_.add_keyword(pattern);
        }
    }
    if (new_keywords || indexed_keywords_ == 0) keyword_automaton_.build();
    const bool new_phrases = indexed_phrases_ < phrases_.size();
    for (; indexed_phrases_ < phrases_.size(); ++indexed_phrases_) {
        for (const std::string& pattern : keyword_patterns(phrases_[indexed_phrases_])) {
            phrase_automaton_.add_keyword(pattern);
            has_phrases_ = true;
        }
    }
    if (new_phrases) phrase_automaton_.build();
}

std::vector<KeywordMatch> CanonicalMatcher::counted(std::string_view canonical, bool first_only) const {
    std::vector<KeywordMatch> raw = keyword_automaton_.search(canonical);
    std::vector<KeywordMatch> kept;
    if (raw.empty()) return kept;
    std::vector<KeywordMatch> allowed;
    if (has_phrases_) allowed = phrase_automaton_.search(canonical);
    for (KeywordMatch& match : raw) {
        if (!is_whole_word(canonical, match.start, match.end)) continue;
        const bool excused = std::any_of(allowed.begin(), allowed.end(), [&](const KeywordMatch& phrase) {
            return phrase.start <= match.start && match.end <= phrase.end;
        });
        if (excused) continue;
        const auto owner = owner_.find(match.keyword);
        if (owner != owner_.end()) match.keyword = owner->second;
        kept.push_back(std::move(match));
        if (first_only) break;
    }
    return kept;
}

std::optional<std::string> CanonicalMatcher::first_keyword(std::string_view text) const {
    std::shared_lock guard(lock_);
    if (!active_ || owner_.empty() || text.empty()) return std::nullopt;
    const std::string canonical = TextCanonicalizer::canonicalize(text);
    if (!keyword_automaton_.contains_any(canonical)) return std::nullopt;  // the usual clean text
    std::vector<KeywordMatch> found = counted(canonical, true);
    if (found.empty()) return std::nullopt;
    return std::move(found.front().keyword);
}

std::vector<TextMatch> CanonicalMatcher::find_matches(std::string_view text) const {
    std::shared_lock guard(lock_);
    std::vector<TextMatch> result;
    if (!active_ || owner_.empty() || text.empty()) return result;
    const CanonicalText canonical = TextCanonicalizer::canonicalize_mapped(text);
    for (KeywordMatch& match : counted(canonical.text, false)) {
        const CodePointSpan span =
            code_point_span(text, canonical.source_begin[match.start], canonical.source_end[match.end - 1]);
        TextMatch located{std::move(match.keyword), span.start, span.end, span.byte_start, span.byte_end,
                          std::string(text.substr(span.byte_start, span.byte_end - span.byte_start))};
        const bool repeat = std::any_of(result.begin(), result.end(), [&](const TextMatch& seen) {
            return seen.keyword == located.keyword && seen.start == located.start && seen.end == located.end;
        });
        if (!repeat) result.push_back(std::move(located));
    }
    return result;
}

std::vector<ExcusedMatch> CanonicalMatcher::find_excused_matches(std::string_view text) const {
    std::shared_lock guard(lock_);
    std::vector<ExcusedMatch> result;
    if (!active_ || !has_phrases_ || owner_.empty() || text.empty()) return result;
    const CanonicalText canonical = TextCanonicalizer::canonicalize_mapped(text);
    const std::vector<KeywordMatch> raw = keyword_automaton_.search(canonical.text);
    if (raw.empty()) return result;
    const std::vector<KeywordMatch> allowed = phrase_automaton_.search(canonical.text);
    const auto locate = [&](const std::string& keyword, std::size_t start, std::size_t end) {
        const CodePointSpan span = code_point_span(text, canonical.source_begin[start], canonical.source_end[end - 1]);
        return TextMatch{keyword, span.start, span.end, span.byte_start, span.byte_end,
                         std::string(text.substr(span.byte_start, span.byte_end - span.byte_start))};
    };
    // The phrase automaton holds patterns; which phrase a pattern came from
    // is worked out only for the patterns met (reports are rare, lists long).
    std::unordered_map<std::string, std::string> phrase_of;
    const auto phrase_named = [&](const std::string& pattern) -> const std::string& {
        auto known = phrase_of.find(pattern);
        if (known != phrase_of.end()) return known->second;
        for (const std::string& phrase : phrases_) {
            const std::vector<std::string> patterns = keyword_patterns(phrase);
            if (std::find(patterns.begin(), patterns.end(), pattern) != patterns.end()) {
                return phrase_of.emplace(pattern, phrase).first->second;
            }
        }
        return phrase_of.emplace(pattern, pattern).first->second;
    };
    for (const KeywordMatch& match : raw) {
        if (!is_whole_word(canonical.text, match.start, match.end)) continue;
        const auto cover = std::find_if(allowed.begin(), allowed.end(), [&](const KeywordMatch& phrase) {
            return phrase.start <= match.start && match.end <= phrase.end;
        });
        if (cover == allowed.end()) continue;
        const auto owner = owner_.find(match.keyword);
        const std::string& keyword = owner != owner_.end() ? owner->second : match.keyword;
        ExcusedMatch excused{locate(keyword, match.start, match.end),
                             locate(phrase_named(cover->keyword), cover->start, cover->end)};
        const bool repeat = std::any_of(result.begin(), result.end(), [&](const ExcusedMatch& seen) {
            return seen.match.keyword == excused.match.keyword && seen.match.start == excused.match.start &&
                   seen.match.end == excused.match.end;
        });
        if (!repeat) result.push_back(std::move(excused));
    }
    return result;
}

std::vector<TextMatch> find_transliterated_matches(const AhoCorasick& automaton, std::string_view text) {
    std::vector<TextMatch> result;
    if (text.empty()) return result;
    std::string transliterated;
    std::vector<std::size_t> begin;
    std::vector<std::size_t> end;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t consumed = 1;
        const std::string_view letter = ArabiziNormalizer::transliterate_at(text, i, consumed);
        const std::string_view out = letter.empty() ? text.substr(i, 1) : letter;
        for (char c : out) {
            transliterated.push_back(c);
            begin.push_back(i);
            end.push_back(i + consumed);
        }
        i += consumed;
    }
    for (KeywordMatch& match : automaton.search(transliterated)) {
        const CodePointSpan span = code_point_span(text, begin[match.start], end[match.end - 1]);
        result.push_back(TextMatch{std::move(match.keyword), span.start, span.end, span.byte_start, span.byte_end,
                                   std::string(text.substr(span.byte_start, span.byte_end - span.byte_start))});
    }
    return result;
}

}  // namespace tavrin::text

#include "text/canonical_matcher.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "text/arabizi_normalizer.h"
#include "text/english_words.h"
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

std::vector<char32_t> decode_all(std::string_view text) {
    std::vector<char32_t> cps;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        cps.push_back(TextCanonicalizer::decode_at(text, i, length));
        i += length;
    }
    return cps;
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

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

bool is_arabic_script(char32_t cp) {
    return (cp >= 0x0600 && cp <= 0x06FF) || (cp >= 0x0750 && cp <= 0x077F) || (cp >= 0x08A0 && cp <= 0x08FF) ||
           (cp >= 0xFB50 && cp <= 0xFDFF) || (cp >= 0xFE70 && cp <= 0xFEFF);
}

bool has_arabic_script(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (is_arabic_script(TextCanonicalizer::decode_at(text, i, length))) return true;
        i += length;
    }
    return false;
}

// Whether the words written in Latin letters that the original bytes
// [begin, end) touch are all common English words, or names written
// capitalised: read as English, they spell no Arabic ("mother" is not
// "muther", "kiss" not "كس", "Lennon" not "LEN"). A digit, a letter of
// another script or a single letter makes the answer no.
bool common_english_only(std::string_view original, std::size_t begin, std::size_t end) {
    auto letter = [](char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '\''; };
    while (begin > 0 && letter(original[begin - 1])) --begin;
    while (end < original.size() && letter(original[end])) ++end;
    std::string word;
    bool capital = false;
    bool any = false;
    for (std::size_t i = begin; i <= end; ++i) {
        const char c = i < end ? original[i] : ' ';
        if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c == '\'' && !word.empty())) {
            // A name is written with a capital and then small letters ("KALB" is shouted, not a name).
            if (word.empty()) {
                capital = c >= 'A' && c <= 'Z';
            } else if (c >= 'A' && c <= 'Z') {
                capital = false;
            }
            word.push_back(static_cast<char>(c | 0x20));
        } else if ((c >= '0' && c <= '9') || (static_cast<unsigned char>(c) & 0x80) != 0) {
            return false;
        } else if (!word.empty()) {
            const bool english = EnglishWords::is_common(word) || (capital && EnglishWords::is_name(word));
            if (word.size() < 2 || !english) return false;
            any = true;
            word.clear();
        }
    }
    return any;
}

// The end of a span widened over the marks written on its last letter
// (harakat, shadda, tatweel, accents): what folding drops, except invisible
// characters and white space, which are not part of the word.
std::size_t past_marks(std::string_view text, std::size_t end) {
    while (end < text.size()) {
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(text, end, length);
        std::string_view folded;
        const bool invisible = (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                               (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || cp == 0x00AD || cp == 0x061C;
        if (invisible || !TextCanonicalizer::fold_code_point(cp, folded) || !folded.empty()) break;
        end += length;
    }
    return end;
}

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
        // Collapsing may leave a word too short to tell apart ("teets" would become تس).
        if (latin && shortest_word(decode_all(variant)) < floor) continue;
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

void CanonicalMatcher::add_keywords(const std::vector<std::string>& keywords, KeywordLanguage language) {
    std::unique_lock guard(lock_);
    for (const std::string& keyword : keywords) {
        if (keyword.empty()) continue;
        keywords_.push_back(keyword);
        languages_.push_back(language);
    }
    if (active_) index_pending();
}

bool CanonicalMatcher::is_english(std::string_view keyword, KeywordLanguage language) {
    if (language != KeywordLanguage::AUTO) return language == KeywordLanguage::ENGLISH;
    return EnglishWords::is_english_keyword(keyword);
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
        if (is_english(keyword, languages_[indexed_keywords_])) {
            latin_.add_keyword(keyword, static_cast<std::uint32_t>(indexed_keywords_));
            continue;
        }
        // Vowels inserted into a keyword in Arabic script stand for the short
        // vowels Arabizi spells out; Arabic script leaves them unwritten.
        const bool arabic = has_arabic_script(keyword);
        const auto index = static_cast<std::uint32_t>(indexed_keywords_);
        auto claim = [&](std::string pattern, Origin origin) {
            auto [slot, fresh] = owner_.try_emplace(std::move(pattern), Owner{keyword, origin});
            if (fresh) {
                keyword_automaton_.add_keyword(slot->first);
            } else if (slot->second.origin != Origin::ANY && slot->second.origin != origin) {
                slot->second = Owner{keyword, Origin::ANY};
            }
        };
        std::vector<std::string> patterns = keyword_patterns(keyword);
        if (!arabic && !patterns.empty() && code_points(patterns.front()) < kShortestVariedWord) {
            // A Latin keyword whose transliteration keeps fewer than three
            // letters ("gae" is جا) would meet every short word: Latin letters only.
            latin_.add_keyword(keyword, static_cast<std::uint32_t>(indexed_keywords_));
            continue;
        }
        // Slang and Arabizi without digits also meet their own letters in
        // Latin space (leetspeak, masks, separators), without English endings.
        const bool digits = std::any_of(keyword.begin(), keyword.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!arabic && !digits) latin_.add_keyword(keyword, static_cast<std::uint32_t>(indexed_keywords_), false);
        bool primary = true;
        for (std::string& pattern : patterns) {
            claim(std::move(pattern), arabic && !primary ? Origin::LATIN : Origin::ANY);
            primary = false;
        }
        // Arabizi as its writers spell it: Latin words are read by the
        // ArabiziReader against a keyword in Arabic script. An Arabizi
        // keyword's Arabic spellings meet Arabic script only: read back into
        // Latin letters they would be two guesses deep ("Bierce" is not "arrse").
        if (arabic) {
            reader_.add(TextCanonicalizer::canonicalize(keyword), index);
        } else {
            for (std::string& spelling : ArabiziReader::arabic_spellings(keyword)) claim(std::move(spelling), Origin::ARABIC);
        }
    }
    if (new_keywords || indexed_keywords_ == 0) {
        keyword_automaton_.build();
        build_screens();
    }
    const bool new_phrases = indexed_phrases_ < phrases_.size();
    for (; indexed_phrases_ < phrases_.size(); ++indexed_phrases_) {
        for (const std::string& pattern : keyword_patterns(phrases_[indexed_phrases_])) {
            phrase_automaton_.add_keyword(pattern);
            has_phrases_ = true;
        }
        latin_.add_phrase(phrases_[indexed_phrases_]);
    }
    if (new_phrases) phrase_automaton_.build();
    latin_.build();
}

void CanonicalMatcher::build_screens() {
    latin_text_screen_.clear();
    any_text_screen_.clear();
    ScreenedText letters;
    for (const auto& [pattern, owner] : owner_) {
        ScreenWriter writer(letters);
        // Characters that are not part of a word between two letters let
        // an occurrence cross gaps; at either end they demand a gap there.
        bool one_word = true;
        bool gap_since_letter = false;
        WordScreen::Detail detail;
        std::size_t i = 0;
        while (i < pattern.size()) {
            std::size_t length = 1;
            const char32_t cp = TextCanonicalizer::decode_at(pattern, i, length);
            const bool word = TextCanonicalizer::is_word_code_point(cp);
            if (word) {
                if (gap_since_letter && !letters.letters.empty()) one_word = false;
                writer.letter(screen_byte(cp));
                gap_since_letter = false;
            } else {
                gap_since_letter = true;
            }
            if (i == 0) detail.lead = !word;
            detail.trail = !word;
            i += length;
        }
        // A whole word of the canonical form: up to three letters of clitics
        // on either side.
        for (WordScreen* screen : {&latin_text_screen_, &any_text_screen_}) {
            if (screen == &latin_text_screen_ && owner.origin == Origin::ARABIC) continue;
            screen->add(letters.letters, one_word, &detail);
        }
    }
    latin_text_screen_.build(kLongestClitic, kLongestClitic);
    any_text_screen_.build(kLongestClitic, kLongestClitic);
}

bool CanonicalMatcher::may_hit_canonical(std::string_view text) const {
    thread_local ScreenedText letters;
    TextCanonicalizer::screen(text, letters);
    // A match in Latin letters whose words are all common English is not
    // counted; the letters' runs cover at least the match's bytes.
    // A pattern may also hold the characters around its letters that are not
    // part of a word: the span is widened over them.
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    };
    const auto counts = [&](std::size_t start, std::size_t end) {
        std::size_t begin = letters.begin[start];
        std::size_t stop = letters.end[end - 1];
        while (begin > 0 && !alnum(text[begin - 1])) --begin;
        while (stop < text.size() && !alnum(text[stop])) ++stop;
        return has_arabic_script(text.substr(begin, stop - begin)) || !common_english_only(text, begin, stop);
    };
    return (has_arabic_script(text) ? any_text_screen_ : latin_text_screen_).may_hit(letters, counts);
}

std::vector<KeywordMatch> CanonicalMatcher::counted(const CanonicalText& canonical, std::string_view original) const {
    std::vector<KeywordMatch> raw = keyword_automaton_.search(canonical.text);
    std::vector<KeywordMatch> kept;
    if (raw.empty()) return kept;
    std::vector<KeywordMatch> allowed;
    if (has_phrases_) allowed = phrase_automaton_.search(canonical.text);
    for (KeywordMatch& match : raw) {
        if (!is_whole_word(canonical.text, match.start, match.end)) continue;
        const bool excused = std::any_of(allowed.begin(), allowed.end(), [&](const KeywordMatch& phrase) {
            return phrase.start <= match.start && match.end <= phrase.end;
        });
        if (excused) continue;
        const auto owner = owner_.find(match.keyword);
        if (owner == owner_.end()) continue;
        const std::size_t begin = canonical.source_begin[match.start];
        const std::size_t end = canonical.source_end[match.end - 1];
        const bool arabic = has_arabic_script(original.substr(begin, end - begin));
        if (owner->second.origin == Origin::LATIN && arabic) continue;
        if (owner->second.origin == Origin::ARABIC && !arabic) continue;
        // A trailing alef is Arabizi's written vowel ("7mara"); in Arabic
        // script it ends another word (الحمرا is not حمار).
        if (arabic && canonical.text.substr(match.end) .starts_with("\xD8\xA7") &&
            !word_at(canonical.text, match.end + 2)) {
            continue;
        }
        if (!arabic && common_english_only(original, begin, end)) continue;
        match.keyword = owner->second.keyword;
        kept.push_back(std::move(match));
    }
    return kept;
}

std::vector<TextMatch> CanonicalMatcher::matches(std::string_view text) const {
    std::vector<TextMatch> found;
    if (!active_ || text.empty()) return found;
    auto add = [&](std::string keyword, std::size_t byte_begin, std::size_t byte_end) {
        const CodePointSpan span = code_point_span(text, byte_begin, byte_end);
        found.push_back(TextMatch{std::move(keyword), span.start, span.end, span.byte_start, span.byte_end,
                                  std::string(text.substr(span.byte_start, span.byte_end - span.byte_start))});
    };
    if (latin_.may_match(text)) {
        thread_local LatinText read;
        thread_local std::vector<LatinHit> hits;
        read_latin(text, read);
        latin_.find(read, hits);
        for (const LatinHit& hit : hits) add(keywords_[hit.keyword], read.units[hit.first].begin, read.units[hit.last].end);
    }
    if (!reader_.empty()) {
        thread_local std::vector<ArabiziReader::Hit> hits;
        reader_.find(text, hits);
        // Allowed phrases, compared on the canonical form as for the other
        // Arabic and Arabizi keywords, located in the original bytes.
        std::vector<std::pair<std::size_t, std::size_t>> allowed;
        if (!hits.empty() && has_phrases_) {
            const CanonicalText canonical = TextCanonicalizer::canonicalize_mapped(text);
            for (const KeywordMatch& phrase : phrase_automaton_.search(canonical.text)) {
                allowed.emplace_back(canonical.source_begin[phrase.start], canonical.source_end[phrase.end - 1]);
            }
        }
        for (const ArabiziReader::Hit& hit : hits) {
            const bool excused = std::any_of(allowed.begin(), allowed.end(), [&](const auto& range) {
                return range.first <= hit.begin && hit.end <= range.second;
            });
            if (!excused && !common_english_only(text, hit.begin, hit.end)) {
                add(keywords_[hit.keyword], hit.begin, hit.end);
            }
        }
    }
    // Most texts hold no candidate: their screened letters rule them out
    // before the canonical form is made.
    if (!owner_.empty() && may_hit_canonical(text)) {
        const CanonicalText canonical = TextCanonicalizer::canonicalize_mapped(text);
        for (KeywordMatch& match : counted(canonical, text)) {
            add(std::move(match.keyword), canonical.source_begin[match.start],
                past_marks(text, canonical.source_end[match.end - 1]));
        }
    }
    if (found.size() < 2) return found;
    std::stable_sort(found.begin(), found.end(), [](const TextMatch& a, const TextMatch& b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    std::vector<TextMatch> kept;
    std::uint64_t reach = 0;
    for (TextMatch& match : found) {
        if (!kept.empty() && match.start < reach) continue;
        reach = std::max(reach, match.end);
        kept.push_back(std::move(match));
    }
    return kept;
}

std::optional<std::string> CanonicalMatcher::first_keyword(std::string_view text) const {
    std::shared_lock guard(lock_);
    std::vector<TextMatch> found = matches(text);
    if (found.empty()) return std::nullopt;
    return std::move(found.front().keyword);
}

std::vector<TextMatch> CanonicalMatcher::find_matches(std::string_view text) const {
    std::shared_lock guard(lock_);
    return matches(text);
}

std::vector<ExcusedMatch> CanonicalMatcher::find_excused_matches(std::string_view text) const {
    std::shared_lock guard(lock_);
    std::vector<ExcusedMatch> result;
    if (!active_ || phrases_.empty() || text.empty()) return result;
    const auto at = [&](const std::string& keyword, std::size_t byte_begin, std::size_t byte_end) {
        const CodePointSpan span = code_point_span(text, byte_begin, byte_end);
        return TextMatch{keyword, span.start, span.end, span.byte_start, span.byte_end,
                         std::string(text.substr(span.byte_start, span.byte_end - span.byte_start))};
    };
    const auto keep = [&](ExcusedMatch excused) {
        const bool repeat = std::any_of(result.begin(), result.end(), [&](const ExcusedMatch& seen) {
            return seen.match.keyword == excused.match.keyword && seen.match.start == excused.match.start &&
                   seen.match.end == excused.match.end;
        });
        if (!repeat) result.push_back(std::move(excused));
    };

    // English keywords, excused by phrases compared in Latin space.
    if (latin_.may_match(text)) {
        LatinText read;
        std::vector<LatinHit> hits;
        std::vector<LatinExcusedHit> excused;
        read_latin(text, read);
        latin_.find(read, hits, &excused);
        for (const LatinExcusedHit& e : excused) {
            keep(ExcusedMatch{at(keywords_[e.hit.keyword], read.units[e.hit.first].begin, read.units[e.hit.last].end),
                              at(*e.phrase, read.units[e.first].begin, read.units[e.last].end)});
        }
    }

    // Every other keyword, excused by phrases compared on the canonical form.
    if (has_phrases_) {
        const CanonicalText canonical = TextCanonicalizer::canonicalize_mapped(text);
        const std::vector<KeywordMatch> allowed = phrase_automaton_.search(canonical.text);
        // The phrase automaton holds patterns; which phrase a pattern came
        // from is worked out only for the patterns met (reports are rare,
        // lists long).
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
        const auto phrase_at = [&](const KeywordMatch& phrase) {
            return at(phrase_named(phrase.keyword), canonical.source_begin[phrase.start],
                      past_marks(text, canonical.source_end[phrase.end - 1]));
        };
        if (!allowed.empty() && !reader_.empty()) {
            std::vector<ArabiziReader::Hit> hits;
            reader_.find(text, hits);
            for (const ArabiziReader::Hit& hit : hits) {
                const auto cover = std::find_if(allowed.begin(), allowed.end(), [&](const KeywordMatch& phrase) {
                    return canonical.source_begin[phrase.start] <= hit.begin &&
                           hit.end <= canonical.source_end[phrase.end - 1];
                });
                if (cover != allowed.end()) keep(ExcusedMatch{at(keywords_[hit.keyword], hit.begin, hit.end), phrase_at(*cover)});
            }
        }
        const std::vector<KeywordMatch> raw =
            allowed.empty() ? std::vector<KeywordMatch>{} : keyword_automaton_.search(canonical.text);
        for (const KeywordMatch& match : raw) {
            if (!is_whole_word(canonical.text, match.start, match.end)) continue;
            const auto cover = std::find_if(allowed.begin(), allowed.end(), [&](const KeywordMatch& phrase) {
                return phrase.start <= match.start && match.end <= phrase.end;
            });
            if (cover == allowed.end()) continue;
            const auto owner = owner_.find(match.keyword);
            if (owner == owner_.end()) continue;
            const std::size_t begin = canonical.source_begin[match.start];
            const std::size_t end = past_marks(text, canonical.source_end[match.end - 1]);
            // Spellings meant for the other script are not matches here.
            const bool arabic = has_arabic_script(text.substr(begin, end - begin));
            if (owner->second.origin == Origin::LATIN && arabic) continue;
            if (owner->second.origin == Origin::ARABIC && !arabic) continue;
            keep(ExcusedMatch{at(owner->second.keyword, begin, end), phrase_at(*cover)});
        }
    }
    std::stable_sort(result.begin(), result.end(), [](const ExcusedMatch& a, const ExcusedMatch& b) {
        return a.match.start != b.match.start ? a.match.start < b.match.start : a.match.end > b.match.end;
    });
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

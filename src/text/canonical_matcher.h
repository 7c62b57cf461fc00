#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/aho_corasick.h"
#include "text/arabizi_reader.h"
#include "text/latin_space.h"
#include "text/text_canonicalizer.h"
#include "text/writer_first_mutex.h"

namespace tavrin::text {

// One counted occurrence of a keyword, located in the text the caller gave:
// start/end are code-point offsets (each byte that is not valid UTF-8 counts
// as one code point), byte_start/byte_end the same span in bytes.
struct TextMatch {
    std::string keyword{};  // the keyword exactly as it was added
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t byte_start = 0;
    std::uint64_t byte_end = 0;
    std::string span{};     // the original bytes [byte_start, byte_end)
};

// A whole-word keyword occurrence that does not count because an occurrence
// of an allowed phrase covers it: the keyword's match as find_matches would
// have located it, and the phrase (as added) with its own span in the text.
struct ExcusedMatch {
    TextMatch match{};
    TextMatch phrase{};  // keyword holds the allowed phrase as it was added
};

// How a keyword is read. AUTO: a keyword in Latin letters every word of which
// is English (EnglishWords) is ENGLISH, any other is read as written in
// Arabic or Arabizi.
enum class KeywordLanguage : std::int32_t { AUTO = 0, ENGLISH = 1, ARABIZI = 2 };

// Keyword matching for the engine's hardened text policy. Each keyword is
// matched in the script it is written in:
//
// - An English keyword is matched only in Latin space (LatinSpace): folded
//   case, accents and look-alikes, leetspeak, masks, separators, elongation
//   and English inflections, never transliterated.
// - Every other keyword is matched on the canonical text form
//   (TextCanonicalizer), so it may be written in either script. It also gets
//   spelling variants for the other script's habits: a keyword written with
//   Latin letters also matches without its Latin vowels between consonants
//   (Arabic script leaves short vowels unwritten: "kalb" meets "كلب"), and a
//   keyword in Arabic script also matches with one long-vowel letter between
//   two consonants where the text was written in Latin letters (Arabizi
//   writes the short vowels: "كلب" meets "kalb", "kelb", but not the Arabic
//   "كليب"). Variants are only made for words of at least three letters and
//   a few vowel positions.
// - A match counts only as a whole word: what precedes it in its word must be
//   empty or an Arabic clitic prefix (و ف ب ل ك ال يا and their
//   combinations), what follows it empty or a clitic suffix (pronouns, plural
//   endings).
// - A match that lies inside an occurrence of an allowed phrase does not count.
//
// Keywords and phrases are kept as given and canonicalised only while the
// matcher is active, so an engine that never uses the policy pays only for a
// copy of its keywords.
//
// Thread safety: the find operations hold the lock shared and may run
// concurrently; adds and activation hold it exclusively, and a waiting one goes
// before finds that come after it. Neither copied nor moved.
class CanonicalMatcher {
public:
    CanonicalMatcher() = default;
    CanonicalMatcher(const CanonicalMatcher&) = delete;
    CanonicalMatcher& operator=(const CanonicalMatcher&) = delete;

    void add_keywords(const std::vector<std::string>& keywords,
                      KeywordLanguage language = KeywordLanguage::AUTO);
    void add_allowed_phrases(const std::vector<std::string>& phrases);

    // The keywords added so far, as given, in the order they were added.
    std::vector<std::string> keywords() const;

    // Canonicalises everything added so far (once) and keeps doing so for later adds.
    void activate();
    bool active() const;

    // The keyword (as added) of the first counted match, the one find_matches
    // lists first.
    std::optional<std::string> first_keyword(std::string_view text) const;

    // Every counted match in the order of their starts, the longest first;
    // matches overlapping one listed before them are left out, so a word
    // that two keywords meet is reported once.
    std::vector<TextMatch> find_matches(std::string_view text) const;

    // Every whole-word match an allowed phrase excuses, with the first
    // phrase occurrence that covers it (compared in the keyword's own space),
    // in the order of the matches' starts; for reports that say why a text
    // was not flagged.
    std::vector<ExcusedMatch> find_excused_matches(std::string_view text) const;

    // Whether a keyword is matched as English (Latin space only).
    static bool is_english(std::string_view keyword, KeywordLanguage language);

    // The patterns a keyword is searched for: its canonical form and its
    // spelling variants (none when the canonical form is empty).
    static std::vector<std::string> keyword_patterns(std::string_view keyword);

    // Whether [start, end) of a canonical text is a whole word, clitics allowed.
    static bool is_whole_word(std::string_view canonical, std::size_t start, std::size_t end);

private:
    void index_pending();
    // Counted matches in a canonical text, with the keyword as added.
    std::vector<KeywordMatch> counted(const CanonicalText& canonical, std::string_view original) const;
    std::vector<TextMatch> matches(std::string_view text) const;
    // Whether the canonical form of a text may hold a counted match at all.
    bool may_hit_canonical(std::string_view text) const;
    void build_screens();

    // A pattern of the canonical form: the keyword it stands for, and the
    // script the text must be written in where it counts (ANY, LATIN for the
    // vowels Arabizi spells out, ARABIC for an Arabizi keyword's Arabic spellings).
    enum class Origin : unsigned char { ANY, LATIN, ARABIC };
    struct Owner {
        std::string keyword;
        Origin origin = Origin::ANY;
    };

    std::vector<std::string> keywords_;
    std::vector<KeywordLanguage> languages_;
    std::vector<std::string> phrases_;
    std::size_t indexed_keywords_ = 0;
    std::size_t indexed_phrases_ = 0;
    bool active_ = false;
    bool has_phrases_ = false;
    AhoCorasick keyword_automaton_;
    AhoCorasick phrase_automaton_;
    std::unordered_map<std::string, Owner> owner_;  // pattern -> keyword as added (first to claim it)
    // The patterns' screened letters: those that may count in a text
    // without Arabic script (ANY, LATIN), and all of them.
    WordScreen latin_text_screen_;
    WordScreen any_text_screen_;
    LatinSpace latin_;
    ArabiziReader reader_;
    mutable WriterFirstMutex lock_;
};

// Every match of an exact-policy automaton in a text, located in that text:
// the text is transliterated as ArabiziNormalizer does, keeping the origin of
// each byte, and each match is widened to whole code points.
std::vector<TextMatch> find_transliterated_matches(const AhoCorasick& automaton, std::string_view text);

}  // namespace tavrin::text

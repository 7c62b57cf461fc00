/*
 * Turns Arabic keywords into a trie of letters and walks that trie with the Latin words of a
 * message, trying the Latin spellings of each letter along the way. Adding a keyword extends the
 * trie and rebuilds a first-character index of the root; searching splits the text into folded
 * words and explores each one from every clitic prefix that fits. A keyword counts when the walk
 * reaches its node and the rest of the word is a listed suffix. The opposite direction, from one
 * Arabizi keyword to candidate Arabic spellings, is a separate backtracking generator that does
 * not touch the trie.
 */
#include "text/arabizi_reader.h"

#include <algorithm>
#include <array>

#include "text/text_canonicalizer.h"

namespace tavrin::text {
namespace {

using Spellings = std::vector<std::string_view>;

// How Arabizi writes each letter of the canonical Arabic form (alef forms are
// alef, teh marbuta is heh, alef maqsura is yeh). Short vowels are not here:
// they may appear between any two letters.
const Spellings& spellings_of(char32_t letter) {
    // The empty list doubles as the answer "not a letter", which makes add drop the whole keyword.
    // Unfolded forms such as teh marbuta (0x0629) end there too, so keywords must be canonical
    // beforehand. The lists are static because references to them are returned and views of their
    // literals are kept in the root index.
    static const Spellings none{};
    static const Spellings alef{"a", "aa", "e", "i", "o", "u", "2", "2a", "2e", "2i", "2o", "2u", "'a", "'"};
    static const Spellings beh{"b", "p"};
    static const Spellings teh{"t"};
    // Lists overlap: "s" alone may be theh, seen or sad, and "th" may be theh, thal, dad or zah.
    // The search tries each reading and the trie keeps those that lead on to a keyword, so the
    // order within a list does not matter.
    static const Spellings theh{"th", "t", "s"};
    static const Spellings jeem{"j", "g", "dj", "dg"};
    static const Spellings hah{"7", "h"};
    static const Spellings khah{"kh", "5", "7'", "2'", "x"};
    static const Spellings dal{"d"};
    static const Spellings thal{"dh", "th", "z", "d"};
    static const Spellings reh{"r"};
    static const Spellings zain{"z"};
    static const Spellings seen{"s", "c"};
    static const Spellings sheen{"sh", "ch", "4", "sch"};
    static const Spellings sad{"s", "9", "c"};
    static const Spellings dad{"d", "dh", "9'", "th"};
    static const Spellings tah{"t", "6"};
    static const Spellings zah{"z", "dh", "6'", "th", "d"};
    static const Spellings ain{"3", "a", "e", "i", "o", "u", "'", "aa"};
    static const Spellings ghain{"gh", "3'", "8", "g"};
    static const Spellings feh{"f", "v", "ph"};
    // Not k: "bokra" (بكرة, tomorrow) must not become بقرة.
    static const Spellings qaf{"q", "2", "8", "9", "g", "'", "qu"};
    static const Spellings kaf{"k", "c", "ck", "ch"};
    static const Spellings lam{"l"};
    static const Spellings meem{"m"};
    static const Spellings noon{"n"};
    static const Spellings heh{"h"};
    static const Spellings waw{"w", "o", "ou", "oo", "u", "ow"};
    static const Spellings yeh{"y", "i", "ee", "ie", "ei", "e", "ey", "ii", "iy"};
    static const Spellings hamza{"2", "'"};
    switch (letter) {
        case 0x0627: return alef;
        case 0x0628: return beh;
        case 0x062A: return teh;
        case 0x062B: return theh;
        case 0x062C: return jeem;
        case 0x062D: return hah;
        case 0x062E: return khah;
        case 0x062F: return dal;
        case 0x0630: return thal;
        case 0x0631: return reh;
        case 0x0632: return zain;
        case 0x0633: return seen;
        case 0x0634: return sheen;
        case 0x0635: return sad;
        case 0x0636: return dad;
        case 0x0637: return tah;
        case 0x0638: return zah;
        case 0x0639: return ain;
        case 0x063A: return ghain;
        case 0x0641: return feh;
        case 0x0642: return qaf;
        case 0x0643: return kaf;
        case 0x0644: return lam;
        case 0x0645: return meem;
        case 0x0646: return noon;
        case 0x0647: return heh;
        case 0x0648: return waw;
        case 0x064A: return yeh;
        case 0x0621: return hamza;
        default: return none;
    }
}

// A final heh is mostly a teh marbuta, which Arabizi writes as a vowel; a
// final yeh may be an alef maqsura, said (and written) a.
const Spellings kFinalHeh{"h", "a", "e", "ah", "eh", "at", "et", "a7"};
// Like the list for heh, this contains every ordinary spelling of its letter. A node that ends one
// keyword and continues into a longer one therefore still accepts the usual spellings.
const Spellings kFinalYeh{"y", "i", "ee", "ie", "ei", "e", "ey", "ii", "iy", "a"};
constexpr char32_t kYeh = 0x064A;

constexpr char32_t kHeh = 0x0647;

// Clitics in Latin spelling, before and after the word.
constexpr std::array<std::string_view, 37> kPrefixes = {
    "", "w", "wa", "we", "wi", "f", "fa", "fe", "b", "bi", "be", "l", "li", "le", "el", "al", "il", "ll", "wel",
    "wal", "wil", "bel", "bil", "bal", "fel", "fil", "fal", "lel", "lil", "lal", "ya", "yal", "yel", "wl", "bl",
    "fl", "wb"};
// An entry must equal the entire rest of the word, so two endings in a row match only when listed
// as one. The empty entry accepts a word that stops exactly where the keyword does.
constexpr std::array<std::string_view, 36> kSuffixes = {
    "", "a", "e", "i", "o", "u", "y", "ak", "ek", "ik", "k", "ki", "kom", "kum", "kon", "hom", "hum", "ha", "h",
    "ou", "na", "ni", "at", "et", "een", "in", "oun", "un", "ine", "n", "ih", "an", "ah", "eh", "iya", "ia"};
// Keywords of one or two letters take only these, and no prefix but "ya".
constexpr std::array<std::string_view, 8> kShortSuffixes = {"", "ak", "ek", "ik", "i", "o", "ha", "ek"};
// Compared with the depth of a trie node, so it counts Arabic letters and not Latin characters.
constexpr std::uint8_t kShortKeyword = 2;

// Expects lower case. Digits, the apostrophe, y and w count as consonants here, which affects both
// vowel skipping and doubling.
bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

bool is_arabizi_char(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '\'';
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Needs j <= word.size(), since compare throws beyond that. A spelling that would run past the end
// compares unequal, so positions derived from a match never exceed the word's length.
bool spelled_at(const std::string& word, std::size_t j, std::string_view spelling) {
    return word.compare(j, spelling.size(), spelling) == 0;
}

}  // namespace

// Walks the trie as far as the keyword's letters already exist and appends nodes for the rest. A
// keyword with any other character is abandoned midway: nodes made so far stay, but carry no
// keyword and so never produce a hit.
void ArabiziReader::add(std::string_view canonical_arabic, std::uint32_t index) {
    std::uint32_t node = 0;
    std::size_t i = 0;
    while (i < canonical_arabic.size()) {
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(canonical_arabic, i, length);
        i += length;
        if (spellings_of(cp).empty()) return;  // not a word of Arabic letters alone
        auto& children = nodes_[node].children;
        const auto found = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == cp; });
        if (found != children.end()) {
            node = found->second;
            continue;
        }
        // The new index and depth are taken before push_back, which may reallocate nodes_ and
        // leave the children reference above dangling. Depth stops at 255 instead of wrapping to
        // 0, which would make a very long keyword look like a short one.
        const auto next = static_cast<std::uint32_t>(nodes_.size());
        const auto depth = static_cast<std::uint8_t>(std::min(255, nodes_[node].depth + 1));
        nodes_[node].children.emplace_back(cp, next);
        nodes_.push_back(Node{});
        nodes_.back().depth = depth;
        node = next;
    }
    // Still at the root means the keyword was empty; storing it there would make it match at the
    // start of every word.
    if (node == 0) return;
    auto& keywords = nodes_[node].keywords;
    if (std::find(keywords.begin(), keywords.end(), index) == keywords.end()) keywords.push_back(index);
    // Rebuilt even when no root child was added, because a one-letter keyword can turn an existing
    // child into a final one and so change its spellings.
    index_root();
}

// A letter counts as final when a keyword ends at the child node, even if longer keywords pass
// through it.
const std::vector<std::string_view>& ArabiziReader::spellings_at(char32_t letter, std::uint32_t child) const {
    const bool final = !nodes_[child].keywords.empty();
    return final && letter == kHeh ? kFinalHeh : final && letter == kYeh ? kFinalYeh : spellings_of(letter);
}

void ArabiziReader::index_root() {
    for (auto& slot : root_index_) slot.clear();
    for (const auto& [letter, child] : nodes_[0].children) {
        for (std::string_view spelling : spellings_at(letter, child)) {
            // Spellings start with an ASCII character, so the mask only keeps the index within the
            // 128 slots. A child appears once for each of its spellings.
            root_index_[static_cast<unsigned char>(spelling[0]) & 0x7F].emplace_back(child, spelling);
        }
    }
}

void ArabiziReader::find(std::string_view text, std::vector<Hit>& hits) const {
    hits.clear();
    if (empty()) return;
    thread_local std::vector<Letter> word;
    word.clear();
    std::size_t i = 0;
    // Runs at every character that cannot belong to a word and once more at the end of the text,
    // which is why the loop below also takes i == text.size().
    auto close_word = [&] {
        if (!word.empty()) {
            search(word, hits);
            word.clear();
        }
    };
    while (i <= text.size()) {
        if (i == text.size()) {
            close_word();
            break;
        }
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(text, i, length);
        std::string_view folded;
        const bool folds = TextCanonicalizer::fold_code_point(cp, folded);
        if (folds && folded.empty()) {  // invisible characters and marks vanish inside a word
            i += length;
            continue;
        }
        // A character that folds to more than one byte becomes 0, which is no Arabizi character
        // and therefore ends the word.
        const char32_t c = folds ? (folded.size() == 1 ? static_cast<unsigned char>(folded[0]) : 0) : cp;
        // Typographic apostrophes become the ASCII one, so 7’ and 7' read alike. An apostrophe
        // cannot open a word, as it may just be a quotation mark.
        const char32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : (c == 0x2019 || c == 0x02BC ? '\'' : c);
        if (is_arabizi_char(lower) && !(lower == '\'' && word.empty())) {
            // Elongation: a third equal letter in a row adds nothing.
            const auto ch = static_cast<char>(lower);
            // Only the end offset moves, so the hit still covers the whole stretch: "kaaaalb" is
            // searched as "kaalb" but reported with all its bytes.
            if (word.size() >= 2 && word[word.size() - 1].c == ch && word[word.size() - 2].c == ch) {
                word.back().end = i + length;
            } else {
                word.push_back(Letter{ch, i, i + length});
            }
        } else {
            close_word();
        }
        i += length;
    }
}

// Depth-first search with an explicit stack. A state is a trie node, a position in the word, the
// vowels skipped since the last letter, and whether the prefix permits short keywords.
void ArabiziReader::search(const std::vector<Letter>& letters, std::vector<Hit>& hits) const {
    // Bounds the work, as visited is scanned linearly, and keeps positions well inside their 16
    // bits of the state key.
    if (letters.size() > 40) return;
    thread_local std::string word;
    word.clear();
    for (const Letter& letter : letters) word.push_back(letter.c);
    while (!word.empty() && word.back() == '\'') word.pop_back();
    if (word.empty()) return;
    const std::size_t n = word.size();
    // Each (node, position, skipped vowels) state once.
    thread_local std::vector<std::uint64_t> visited;
    visited.clear();
    struct State {
        std::uint32_t node;
        std::uint32_t at;
        std::uint8_t skipped;
        bool short_prefix;  // the prefix allows keywords of one or two letters
    };
    thread_local std::vector<State> stack;
    stack.clear();
    for (std::string_view prefix : kPrefixes) {
        // At least one character must remain after the prefix. All fitting prefixes are tried, the
        // empty one included, so "elkalb" is read both from its e and from its k.
        if (prefix.size() >= n || !spelled_at(word, 0, prefix)) continue;
        if (root_index_[static_cast<unsigned char>(word[prefix.size()]) & 0x7F].empty()) continue;
        stack.push_back(State{0, static_cast<std::uint32_t>(prefix.size()), 0, prefix.empty() || prefix == "ya"});
    }
    auto push = [&](State s) {
        // Node from bit 24 up, position in bits 8 to 23, skipped vowels (at most 2) in bits 1 and
        // 2, the prefix flag in bit 0. Node 3, position 5, one skipped vowel and the flag set give
        // 0x03000503.
        const std::uint64_t key = (static_cast<std::uint64_t>(s.node) << 24) | (static_cast<std::uint64_t>(s.at) << 8) |
                                  (static_cast<std::uint64_t>(s.skipped) << 1) | (s.short_prefix ? 1u : 0u);
        if (std::find(visited.begin(), visited.end(), key) != visited.end()) return;
        visited.push_back(key);
        stack.push_back(s);
    };
    if (stack.empty()) return;
    // The seeds were stacked directly; moving them out and pushing them again records them in
    // visited like every other state.
    thread_local std::vector<State> starts;
    starts.clear();
    starts.swap(stack);
    for (const State& s : starts) push(s);
    while (!stack.empty()) {
        const State s = stack.back();
        stack.pop_back();
        const Node& node = nodes_[s.node];
        if (!node.keywords.empty()) {
            const std::string_view tail(word.data() + s.at, n - s.at);
            const bool short_word = node.depth <= kShortKeyword;
            // Reaching a keyword does not end the walk: the state goes on below, since a longer
            // keyword may share this path.
            if (short_word ? (s.short_prefix && listed(kShortSuffixes, tail)) : listed(kSuffixes, tail)) {
                for (std::uint32_t keyword : node.keywords) {
                    // Different readings of one word often reach the same keyword, and all would
                    // report the same span.
                    const bool repeat = std::any_of(hits.begin(), hits.end(), [&](const Hit& h) {
                        return h.keyword == keyword && h.begin == letters.front().begin;
                    });
                    if (!repeat) hits.push_back(Hit{keyword, letters.front().begin, letters.back().end});
                }
            }
        }
        if (s.at >= n) continue;
        // A short vowel between letters, which Arabic leaves unwritten.
        if (s.node != 0 && is_vowel(word[s.at]) && s.skipped < 2) {
            // The node stays the same and only the position moves. The count returns to 0 with the
            // next letter, so up to two vowels may be skipped after each one, but none before the
            // first.
            push(State{s.node, s.at + 1, static_cast<std::uint8_t>(s.skipped + 1), s.short_prefix});
        }
        auto step = [&](std::uint32_t child, std::string_view spelling) {
            if (!spelled_at(word, s.at, spelling)) return;
            const auto next = static_cast<std::uint32_t>(s.at + spelling.size());
            push(State{child, next, 0, s.short_prefix});
            // A doubled consonant is one letter with shadda.
            const char last = spelling.back();
            // Pushed in addition to the plain step, as the second consonant may be a letter of its
            // own. For seen, kaf, reh, "sokkar" goes: s, skip o, k at 2, jump over the k at 3,
            // skip a, r, and the word is used up.
            if (next < n && word[next] == last && !is_vowel(last) && spelling.size() == 1) {
                push(State{child, next + 1, 0, s.short_prefix});
            }
        };
        // At the root only children whose spelling starts with the current character are tried;
        // deeper nodes have few enough children to try them all.
        if (s.node == 0) {
            for (const auto& [child, spelling] : root_index_[static_cast<unsigned char>(word[s.at]) & 0x7F]) {
                step(child, spelling);
            }
            continue;
        }
        for (const auto& [letter, child] : node.children) {
            for (std::string_view spelling : spellings_at(letter, child)) step(child, spelling);
        }
    }
}

// Folds case and shortens elongations as find does, then expands the word recursively. The result
// is empty for an empty word, for any character outside letters, digits and the apostrophe, and
// when limit is 0.
std::vector<std::string> ArabiziReader::arabic_spellings(std::string_view arabizi, std::size_t limit) {
    std::string word;
    for (char c : arabizi) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (is_arabizi_char(static_cast<unsigned char>(c))) {
            if (word.size() >= 2 && word[word.size() - 1] == c && word[word.size() - 2] == c) continue;
            word.push_back(c);
        } else {
            return {};  // one word of Arabizi letters only
        }
    }
    if (word.empty()) return {};
    struct Choice {
        std::string_view latin;
        std::vector<std::string_view> arabic;  // "" for a short vowel left unwritten
    };
    // Longest spellings first, so digraphs are read as one letter.
    static const std::vector<Choice> kChoices = {
        {"sh", {"\xD8\xB4"}}, {"ch", {"\xD8\xB4"}}, {"kh", {"\xD8\xAE"}}, {"gh", {"\xD8\xBA"}},
        {"th", {"\xD8\xAB", "\xD8\xB0"}}, {"dh", {"\xD8\xB0", "\xD8\xB6", "\xD8\xB8"}}, {"dj", {"\xD8\xAC"}},
        {"ou", {"\xD9\x88"}}, {"oo", {"\xD9\x88"}}, {"ee", {"\xD9\x8A"}}, {"ii", {"\xD9\x8A"}}, {"aa", {"\xD8\xA7"}},
        {"7'", {"\xD8\xAE"}}, {"3'", {"\xD8\xBA"}}, {"9'", {"\xD8\xB6"}}, {"6'", {"\xD8\xB8"}}, {"2'", {"\xD8\xAE"}},
        {"a", {"", "\xD8\xA7"}}, {"e", {"", "\xD9\x8A"}}, {"i", {"", "\xD9\x8A"}}, {"o", {"", "\xD9\x88"}},
        {"u", {"", "\xD9\x88"}}, {"y", {"\xD9\x8A"}}, {"w", {"\xD9\x88"}},
        {"2", {"\xD8\xA7", "\xD9\x82"}}, {"3", {"\xD8\xB9"}}, {"4", {"\xD8\xB4"}}, {"5", {"\xD8\xAE"}},
        {"6", {"\xD8\xB7", "\xD8\xB8"}}, {"7", {"\xD8\xAD"}}, {"8", {"\xD8\xBA", "\xD9\x82"}},
        {"9", {"\xD9\x82", "\xD8\xB5"}},
        {"b", {"\xD8\xA8"}}, {"p", {"\xD8\xA8"}}, {"t", {"\xD8\xAA", "\xD8\xB7"}}, {"j", {"\xD8\xAC"}},
        {"g", {"\xD8\xAC", "\xD8\xBA", "\xD9\x82"}}, {"h", {"\xD9\x87", "\xD8\xAD"}}, {"d", {"\xD8\xAF", "\xD8\xB6"}},
        {"r", {"\xD8\xB1"}}, {"z", {"\xD8\xB2", "\xD8\xB8"}}, {"s", {"\xD8\xB3", "\xD8\xB5"}}, {"f", {"\xD9\x81"}},
        {"v", {"\xD9\x81"}}, {"q", {"\xD9\x82"}}, {"k", {"\xD9\x83"}}, {"c", {"\xD9\x83"}}, {"l", {"\xD9\x84"}},
        {"m", {"\xD9\x85"}}, {"n", {"\xD9\x86"}}, {"x", {"\xD8\xAE"}}, {"'", {""}},
    };
    std::vector<std::string> out;
    std::string built;
    // Depth-first over the choices; stops once `limit` spellings are made.
    auto walk = [&](auto&& self, std::size_t j) -> void {
        if (out.size() >= limit) return;
        if (j == word.size()) {
            std::string canonical = TextCanonicalizer::canonicalize(built);
            // At least two letters, and at least half as many as the keyword
            // has Latin characters less one: dropping vowels must leave a word.
            std::size_t letters = 0;
            for (std::size_t k = 0; k < canonical.size(); ++k) letters += (canonical[k] & 0xC0) != 0x80;
            // With 8 Latin characters, 3 Arabic letters pass (2 * 3 + 2 = 8) and 2 do not (6 < 8).
            if (letters < 2 || 2 * letters + 2 < word.size()) return;
            // Compared after canonicalizing, because different choices can fold together: a final
            // "ah" taken as teh marbuta or as a dropped a plus heh. Duplicates do not use up the
            // limit.
            if (std::find(out.begin(), out.end(), canonical) == out.end()) {
                out.push_back(std::move(canonical));
            }
            return;
        }
        // True on the last character, or on the one before a closing h, which the teh marbuta then
        // absorbs by jumping to the end of the word.
        const bool last = j + 1 == word.size() || (j + 2 == word.size() && word[j + 1] == 'h');
        if (last && j > 0 && (word[j] == 'a' || word[j] == 'e')) {
            // A final a, e, ah or eh is also a teh marbuta.
            const std::size_t before = built.size();
            built += "\xD8\xA9";
            self(self, word.size());
            built.resize(before);
        }
        for (const Choice& choice : kChoices) {
            if (!spelled_at(word, j, choice.latin)) continue;
            for (std::string_view arabic : choice.arabic) {
                // A short vowel goes unwritten only between two consonants.
                const bool between = j > 0 && j + 1 < word.size() && !is_vowel(word[j - 1]) && !is_vowel(word[j + 1]);
                // "kalb" thus yields both كلب and كالب, while a vowel at either end or next to
                // another vowel must be written. The apostrophe is exempt, as silence is its only
                // reading.
                if (arabic.empty() && !between && choice.latin != "'") continue;
                const std::size_t before = built.size();
                built += arabic;
                self(self, j + choice.latin.size());
                built.resize(before);
            }
            // Without this, "sh" would also be read as s followed by h. Digit and apostrophe pairs
            // go on to the single digit, so "3'" gives ghain and also ain with a silent
            // apostrophe.
            if (choice.latin.size() == 2 && choice.latin[1] != '\'') break;  // a digraph is read as one letter
        }
    };
    walk(walk, 0);
    return out;
}

}  // namespace tavrin::text

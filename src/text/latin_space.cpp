#include "text/latin_space.h"

#include <algorithm>
#include <array>

#include "text/english_words.h"
#include "text/text_canonicalizer.h"

namespace tavrin::text {
namespace {

// One code point of the text after folding, with the original bytes it stems from.
struct Piece {
    char32_t cp;
    std::size_t begin;
    std::size_t end;
};

// Format characters a writer slips between letters; they vanish without a trace.
bool is_invisible(char32_t cp) {
    return cp == 0x00AD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool is_apostrophe(char32_t cp) { return cp == 0x2018 || cp == 0x2019 || cp == 0x02BC || cp == 0x2032; }

bool is_ascii_letter(char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
bool is_ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }

// Characters that may belong to a leetspeak token.
bool is_token(char32_t cp) {
    return is_ascii_letter(cp) || is_ascii_digit(cp) || cp == '@' || cp == '$' || cp == '!' || cp == '|' ||
           cp == '*' || cp == '#';
}

// The letter a digit stands for inside a word (0: it stays a digit). 2, 6, 8
// and 9 are left alone: "2nd", "b4", "gr8" read better as they are.
char32_t leet_digit(char32_t cp) {
    switch (cp) {
        case '0': return 'o';
        case '1': return kEitherIL;
        case '3': return 'e';
        case '4': return 'a';
        case '5': return 's';
        case '7': return 't';
        default: return 0;
    }
}

bool is_word(char32_t cp) { return cp == kMasked || TextCanonicalizer::is_word_code_point(cp); }
bool is_letter(char32_t cp) { return is_word(cp) && !is_ascii_digit(cp); }

void fold_into(std::string_view text, std::vector<Piece>& pieces) {
    pieces.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(text, i, length);
        const std::size_t end = i + length;
        std::string_view folded;
        if (is_apostrophe(cp)) {
            pieces.push_back(Piece{'\'', i, end});
        } else if (!TextCanonicalizer::fold_code_point(cp, folded)) {
            pieces.push_back(Piece{cp, i, end});
        } else if (folded.empty()) {
            // A dropped mark belongs to the letter it sits on.
            if (!is_invisible(cp) && !pieces.empty() && cp != ' ') pieces.back().end = end;
        } else {
            std::size_t k = 0;
            while (k < folded.size()) {
                std::size_t n = 1;
                pieces.push_back(Piece{TextCanonicalizer::decode_at(folded, k, n), i, end});
                k += n;
            }
        }
        i = end;
    }
}

void read_leetspeak(std::vector<Piece>& pieces) {
    std::size_t i = 0;
    while (i < pieces.size()) {
        if (!is_token(pieces[i].cp)) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool has_letter = false;
        bool has_dollar = false;
        for (; j < pieces.size() && is_token(pieces[j].cp); ++j) {
            has_letter |= is_ascii_letter(pieces[j].cp);
            has_dollar |= pieces[j].cp == '@' || pieces[j].cp == '$';
        }
        // "@$$" and "4$$3$" are words of symbols; "$100" is money.
        bool money = pieces[i].cp == '$' && j > i + 1;
        for (std::size_t k = i + 1; money && k < j; ++k) money = is_ascii_digit(pieces[k].cp);
        has_letter |= has_dollar && !money;
        // "**bold**" is emphasis, not masking.
        const bool masks = pieces[i].cp != '*' && pieces[i].cp != '#';
        if (has_letter) {
            for (std::size_t k = i; k < j; ++k) {
                char32_t& cp = pieces[k].cp;
                const bool before_letter = k + 1 < j && (is_ascii_letter(pieces[k + 1].cp) ||
                                                         is_ascii_digit(pieces[k + 1].cp) ||
                                                         pieces[k + 1].cp == '@' || pieces[k + 1].cp == '$');
                if (is_ascii_digit(cp)) {
                    if (const char32_t letter = leet_digit(cp)) cp = letter;
                } else if (cp == '@') {
                    cp = 'a';
                } else if (cp == '$') {
                    cp = 's';
                } else if (cp == '!' || cp == '|') {
                    if (before_letter) cp = kEitherIL;
                } else if ((cp == '*' || cp == '#') && masks && k > i) {
                    cp = kMasked;
                }
            }
        }
        i = j;
    }
}

// Marks the gaps between letters spelled apart that are dropped, with the
// rule of the canonical form.
void mark_joins(const std::vector<Piece>& pieces, std::vector<unsigned char>& skip, std::vector<unsigned char>& joined) {
    skip.assign(pieces.size(), 0);
    joined.assign(pieces.size(), 0);
    thread_local std::vector<JoinWord> words;
    thread_local std::vector<unsigned char> drop;
    words.clear();
    std::size_t i = 0;
    while (i < pieces.size()) {
        if (!is_word(pieces[i].cp)) {
            if (pieces[i].cp == ' ' && !words.empty()) words.back().gap_has_space = true;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < pieces.size() && is_word(pieces[j].cp)) ++j;
        words.push_back(JoinWord{i, j, j == i + 1 && is_letter(pieces[i].cp), false});
        i = j;
    }
    if (words.size() < 2) return;
    mark_joined_gaps(words, JoinRule{}, drop);
    for (std::size_t g = 0; g + 1 < words.size(); ++g) {
        if (!drop[g]) continue;
        for (std::size_t k = words[g].last; k < words[g + 1].first; ++k) skip[k] = 1;
        joined[words[g + 1].first] = 1;
    }
}

// Suffixes of English inflection, each a bit of Pattern::endings.
constexpr std::array<std::string_view, 11> kSuffixes = {"s", "es", "ed", "ing", "er", "ers", "est",
                                                        "d", "r", "rs", "st"};
constexpr std::uint8_t kPluralEndings = 0b11;   // s es
constexpr std::uint16_t kVerbEndings = 0b1111100;  // ed ing er ers est
constexpr std::uint16_t kAfterE = 0b11110000000;    // d r rs st
// Keywords shorter than this take only the plural: "spic" must not meet "spiced".
constexpr std::size_t kShortestInflected = 5;

int suffix_bit(std::string_view tail) {
    for (std::size_t k = 0; k < kSuffixes.size(); ++k) {
        if (kSuffixes[k] == tail) return static_cast<int>(k);
    }
    return -1;
}

bool vowel_initial(std::string_view tail) {
    return !tail.empty() && (tail[0] == 'e' || tail[0] == 'i');
}

bool is_vowel(char32_t cp) { return cp == 'a' || cp == 'e' || cp == 'i' || cp == 'o' || cp == 'u'; }

// A keyword's or phrase's units read in Latin space, without spaces at either end.
std::vector<LatinUnit> trimmed_units(std::string_view text) {
    LatinText read;
    read_latin(text, read);
    std::size_t first = 0;
    std::size_t last = read.units.size();
    while (first < last && read.units[first].cp == ' ') ++first;
    while (last > first && read.units[last - 1].cp == ' ') --last;
    return {read.units.begin() + static_cast<std::ptrdiff_t>(first), read.units.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::string skeleton_of(const std::vector<LatinUnit>& units) {
    std::string out;
    for (const LatinUnit& unit : units) TextCanonicalizer::append_utf8(unit.cp, out);
    return out;
}

// The word characters of a text with every leetspeak reading applied, runs
// collapsed, everything else dropped: the superset may_match searches. Each
// letter also carries where a word may begin or end: after and before a
// character that is not part of a word, and around every symbol that may
// stand for a letter (it may as well stay a symbol).
void screen_letters(std::string_view text, ScreenedText& out) {
    ScreenWriter writer(out);
    // i, l and either of them are one letter here
    auto byte_of = [](char32_t cp) { return screen_byte(cp == kEitherIL || cp == 'l' ? 'i' : cp); };
    // Every reading a character may have inside a word, whatever surrounds it.
    auto read = [&](char32_t cp) {
        if (cp >= 'A' && cp <= 'Z') cp += 32;
        if (const char32_t letter = leet_digit(cp)) cp = letter;
        char32_t symbol = 0;
        if (cp == '@') symbol = 'a';
        if (cp == '$') symbol = 's';
        if (cp == '!' || cp == '|') symbol = kEitherIL;
        if (cp == '*' || cp == '#') symbol = kMasked;
        if (symbol != 0) {
            writer.symbol(byte_of(symbol), symbol);
        } else if (is_word(cp)) {
            writer.letter(byte_of(cp), 0, 0, false, cp);
        } else {
            writer.gap();
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            ++i;
            read(b);
            continue;
        }
        std::size_t length = 1;
        const char32_t cp = TextCanonicalizer::decode_at(text, i, length);
        i += length;
        std::string_view folded;
        if (is_apostrophe(cp)) {
            writer.gap();
            continue;
        }
        if (!TextCanonicalizer::fold_code_point(cp, folded)) {
            if (is_word(cp)) {
                writer.letter(byte_of(cp), 0, 0, false, cp);
            } else {
                writer.gap();
            }
            continue;
        }
        std::size_t k = 0;
        while (k < folded.size()) {
            std::size_t n = 1;
            read(TextCanonicalizer::decode_at(folded, k, n));
            k += n;
        }
    }
    writer.finish();
}

std::vector<std::uint8_t> runs_of(const std::vector<LatinUnit>& units) {
    std::vector<std::uint8_t> runs;
    for (const LatinUnit& unit : units) runs.push_back(unit.word ? unit.run : 1);
    return runs;
}

}  // namespace

void read_latin(std::string_view text, LatinText& out) {
    thread_local std::vector<Piece> pieces;
    thread_local std::vector<unsigned char> skip;
    thread_local std::vector<unsigned char> joined;
    fold_into(text, pieces);
    read_leetspeak(pieces);
    mark_joins(pieces, skip, joined);
    out.units.clear();
    out.skeleton.clear();
    out.unit_of.clear();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (skip[i]) continue;
        const Piece& piece = pieces[i];
        const bool word = is_word(piece.cp);
        if (!out.units.empty() && out.units.back().cp == piece.cp && (word || piece.cp == ' ')) {
            LatinUnit& previous = out.units.back();
            if (word && previous.run < 3) ++previous.run;
            previous.end = piece.end;
            continue;
        }
        out.units.push_back(LatinUnit{piece.cp, 1, word, joined[i] != 0, piece.begin, piece.end});
    }
    for (std::size_t u = 0; u < out.units.size(); ++u) {
        const std::size_t before = out.skeleton.size();
        TextCanonicalizer::append_utf8(out.units[u].cp, out.skeleton);
        out.unit_of.insert(out.unit_of.end(), out.skeleton.size() - before, static_cast<std::uint32_t>(u));
    }
}

void LatinSpace::add_keyword(std::string_view keyword, std::uint32_t index, bool inflect) {
    const std::vector<LatinUnit> units = trimmed_units(keyword);
    if (units.empty()) return;
    std::size_t letters = 0;
    bool single_word = true;
    for (const LatinUnit& unit : units) {
        letters += unit.word ? unit.run : 0;
        single_word = single_word && unit.word;
    }
    const LatinUnit& tail = units.back();
    const bool inflected = inflect && single_word && letters >= kShortestInflected;
    // -es follows a sibilant or an o ("asses", "bitches", "homoes"); "spaces" is not "spac" + "es".
    const bool takes_es = tail.cp == 's' || tail.cp == 'x' || tail.cp == 'z' || tail.cp == 'o' ||
                          (tail.cp == 'h' && units.size() > 1 &&
                           (units[units.size() - 2].cp == 'c' || units[units.size() - 2].cp == 's'));
    std::uint8_t endings = static_cast<std::uint8_t>(!inflect ? 0 : takes_es ? kPluralEndings : 0b01);
    if (inflected) endings = static_cast<std::uint8_t>(endings | kVerbEndings);
    const bool after_e = inflected && tail.cp == 'e';
    const bool consonant_end = inflected && is_ascii_letter(tail.cp) && !is_vowel(tail.cp) && tail.cp != 'y';

    auto add = [&](const std::vector<LatinUnit>& spelled, std::uint16_t ends, bool stem) {
        Pattern pattern{index, runs_of(spelled), static_cast<std::uint8_t>(ends & 0xFF), stem, consonant_end};
        // The after-e endings do not fit in eight bits with the others; they
        // are told apart by the keyword's last letter.
        if (ends & kAfterE) pattern.endings |= 0x80;
        std::vector<Pattern>& slot = patterns_[skeleton_of(spelled)];
        for (const Pattern& seen : slot) {
            if (seen.keyword == index && seen.runs == pattern.runs && seen.stem == stem) return;
        }
        slot.push_back(std::move(pattern));
        dirty_ = true;
    };
    // A stem that is a word of its own keeps its forms: "teste" must meet
    // neither "tested" nor "testing", which are forms of "test".
    auto own_word = [&](const std::vector<LatinUnit>& stem) {
        std::string spelled;
        for (const LatinUnit& unit : stem) {
            if (!is_ascii_letter(unit.cp)) return false;
            spelled.append(unit.run == 2 ? 2 : 1, static_cast<char>(unit.cp));
        }
        return EnglishWords::contains(spelled);
    };
    const std::vector<LatinUnit> e_stem(units.begin(), units.end() - 1);
    const bool e_stem_word = after_e && own_word(e_stem);
    if (e_stem_word) {
        add(units, endings, false);
    } else {
        add(units, after_e ? (endings | kAfterE) : endings, false);
        // "hate" -> "hating", "hated", "hater"
        if (after_e && units.size() > 1) add(e_stem, kVerbEndings, true);
    }
    if (inflected && tail.cp == 'y' && units.size() > 1 && !is_vowel(units[units.size() - 2].cp)) {
        // "pussy" -> "pussies", "crappy" -> "crappier"
        std::vector<LatinUnit> stem = units;
        stem.back().cp = 'i';
        add(stem, 0b1110110, true);  // es ed er ers est
    }
    if (!single_word || letters < 3) return;
    // i and l written as 1, ! or |: every choice for up to three such letters.
    std::vector<std::size_t> il;
    for (std::size_t k = 0; k < units.size(); ++k) {
        if (units[k].cp == 'i' || units[k].cp == 'l') il.push_back(k);
    }
    if (!il.empty() && il.size() <= 3) {
        for (std::size_t mask = 1; mask < (std::size_t{1} << il.size()); ++mask) {
            std::vector<LatinUnit> spelled = units;
            for (std::size_t b = 0; b < il.size(); ++b) {
                if (mask & (std::size_t{1} << b)) spelled[il[b]].cp = kEitherIL;
            }
            add(spelled, endings, false);
        }
    }
    // One masked stretch after the first letter: "f*ck", "a**", "sh*t", "b****".
    for (std::size_t from = 1; from < units.size(); ++from) {
        for (std::size_t to = from; to < units.size(); ++to) {
            std::vector<LatinUnit> spelled(units.begin(), units.begin() + from);
            std::size_t hidden = 0;
            for (std::size_t k = from; k <= to; ++k) hidden += units[k].run;
            LatinUnit mask = units[from];
            mask.cp = kMasked;
            mask.run = static_cast<std::uint8_t>(std::min<std::size_t>(hidden, 3));
            spelled.push_back(mask);
            spelled.insert(spelled.end(), units.begin() + to + 1, units.end());
            add(spelled, endings, false);
        }
    }
}

void LatinSpace::add_phrase(std::string_view phrase) {
    const std::vector<LatinUnit> units = trimmed_units(phrase);
    if (units.empty()) return;
    phrases_[skeleton_of(units)].push_back(Phrase{runs_of(units), std::string(phrase)});
    phrases_dirty_ = true;
}

void LatinSpace::build() {
    // Patterns only ever grow; each skeleton enters its automaton once.
    if (dirty_) {
        for (const auto& entry : patterns_) {
            if (indexed_.insert(entry.first).second) automaton_.add_keyword(entry.first);
        }
        automaton_.build();
        // The screen is made again from every spelling: a later keyword may
        // add a spelling of fewer repeated letters to a known skeleton.
        letters_screen_.clear();
        for (const auto& entry : patterns_) {
            // A keyword of several words may cross the gaps between them.
            std::size_t length = 1;
            std::vector<char32_t> cps;
            for (std::size_t k = 0; k < entry.first.size(); k += length) {
                cps.push_back(TextCanonicalizer::decode_at(entry.first, k, length));
            }
            const auto first_word = std::find_if(cps.begin(), cps.end(), is_word);
            const auto last_word = std::find_if(cps.rbegin(), cps.rend(), is_word).base();
            const bool one_word = first_word >= last_word || std::all_of(first_word, last_word, is_word);
            // Each spelling's runs, written out, give the counts its letters demand.
            for (const Pattern& pattern : entry.second) {
                std::string written;
                for (std::size_t k = 0; k < cps.size(); ++k) {
                    const std::size_t run = k < pattern.runs.size() ? pattern.runs[k] : 1;
                    for (std::size_t r = 0; r < run; ++r) TextCanonicalizer::append_utf8(cps[k], written);
                }
                ScreenedText letters;
                screen_letters(written, letters);
                // A keyword of no word characters at all (punctuation, invalid
                // bytes) has nothing to look for first: every text is read
                // (the screen lets every text through).
                WordScreen::Detail detail;
                detail.weight = letters.weight;
                for (std::uint8_t f : letters.flags) detail.single.push_back((f & kMixed) == 0);
                letters_screen_.add(letters.letters, one_word, &detail);
            }
        }
        // A keyword starts where a word starts; an inflection of up to three
        // letters may follow it.
        letters_screen_.build(0, 3);
        dirty_ = false;
    }
    if (phrases_dirty_) {
        for (const auto& entry : phrases_) {
            if (indexed_phrases_.insert(entry.first).second) phrase_automaton_.add_keyword(entry.first);
        }
        phrase_automaton_.build();
        phrases_dirty_ = false;
    }
}

bool LatinSpace::may_match(std::string_view text) const {
    if (patterns_.empty()) return false;
    thread_local ScreenedText letters;
    screen_letters(text, letters);
    // What follows an occurrence in its word must be nothing, an English
    // ending (of these letters) or a word joined to it.
    const auto ending = [&](std::size_t, std::size_t end) {
        const std::string& l = letters.letters;
        const std::vector<std::uint8_t>& f = letters.flags;
        if (end == l.size() || (f[end] & kMayStart) || (f[end - 1] & kMayEnd)) return true;
        for (std::size_t q = end; q < l.size() && q < end + 3; ++q) {
            if (std::string_view("sedingrt").find(l[q]) == std::string_view::npos) return false;
            if ((f[q] & kMayEnd) || q + 1 == l.size()) return true;
        }
        return false;
    };
    return letters_screen_.may_hit(letters, ending);
}

bool LatinSpace::runs_fit(const LatinText& text, std::size_t first, const std::vector<std::uint8_t>& runs,
                          std::size_t loosened_last) const {
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const LatinUnit& unit = text.units[first + k];
        if (!unit.word) continue;
        const std::uint8_t t = unit.run;
        const std::uint8_t r = runs[k];
        if (t == r || t >= 3) continue;
        if (k == loosened_last && r == 1 && t == 2) continue;
        return false;
    }
    return true;
}

void LatinSpace::find(const LatinText& text, std::vector<LatinHit>& hits,
                      std::vector<LatinExcusedHit>* excused_hits) const {
    hits.clear();
    if (excused_hits != nullptr) excused_hits->clear();
    if (patterns_.empty() || text.skeleton.empty()) return;
    const std::vector<KeywordMatch> found = automaton_.search(text.skeleton);
    if (found.empty()) return;
    const std::vector<LatinUnit>& units = text.units;

    // Occurrences of allowed phrases, as unit ranges [first, end).
    struct Occurrence {
        std::size_t first;
        std::size_t end;
        const std::string* phrase;
    };
    std::vector<Occurrence> allowed;
    if (!phrases_.empty()) {
        for (const KeywordMatch& m : phrase_automaton_.search(text.skeleton)) {
            const std::size_t u0 = text.unit_of[m.start];
            const std::size_t u1 = text.unit_of[m.end - 1] + 1;
            const auto list = phrases_.find(m.keyword);
            if (list == phrases_.end()) continue;
            for (const Phrase& phrase : list->second) {
                if (phrase.runs.size() == u1 - u0 && runs_fit(text, u0, phrase.runs, phrase.runs.size())) {
                    allowed.push_back(Occurrence{u0, u1, &phrase.text});
                    break;
                }
            }
        }
    }

    std::string tail;
    for (const KeywordMatch& m : found) {
        const std::size_t u0 = text.unit_of[m.start];
        const std::size_t u1 = text.unit_of[m.end - 1] + 1;
        if (u0 > 0 && units[u0 - 1].word && !units[u0].joined) continue;
        // The rest of the word: an inflection, or nothing.
        tail.clear();
        std::size_t tail_end = u1;
        bool letters_only = true;
        while (tail_end < units.size() && units[tail_end].word) {
            const LatinUnit& unit = units[tail_end++];
            if (!is_ascii_letter(unit.cp) || unit.cp == kEitherIL) {
                letters_only = false;
                continue;
            }
            tail.append(unit.run == 2 ? 2 : 1, static_cast<char>(unit.cp));
        }
        const int bit = letters_only ? suffix_bit(tail) : -1;
        const auto list = patterns_.find(m.keyword);
        if (list == patterns_.end()) continue;
        for (const Pattern& pattern : list->second) {
            if (pattern.runs.size() != u1 - u0) continue;
            std::size_t last = u1 - 1;
            std::size_t loosened = pattern.runs.size();
            bool fits = false;
            if (tail.empty() && letters_only && !pattern.stem) {
                fits = true;
            } else if (bit >= 0) {
                const bool after_e = bit >= 7;
                const bool allowed_ending =
                    after_e ? (pattern.endings & 0x80) != 0 : (pattern.endings & (1u << bit)) != 0;
                if (allowed_ending) {
                    fits = true;
                    last = tail_end - 1;
                    if (pattern.consonant_end && vowel_initial(tail)) loosened = pattern.runs.size() - 1;
                }
            }
            if (!fits && u1 < units.size() && units[u1].joined && !pattern.stem) fits = true;
            if (!fits || !runs_fit(text, u0, pattern.runs, loosened)) continue;
            const LatinHit hit{pattern.keyword, u0, last};
            const auto cover = std::find_if(allowed.begin(), allowed.end(), [&](const Occurrence& range) {
                return range.first <= u0 && last < range.end;
            });
            if (cover != allowed.end()) {
                if (excused_hits != nullptr) {
                    const bool seen = std::any_of(excused_hits->begin(), excused_hits->end(), [&](const auto& e) {
                        return e.hit.keyword == hit.keyword && e.hit.first == hit.first && e.hit.last == hit.last;
                    });
                    if (!seen) excused_hits->push_back(LatinExcusedHit{hit, cover->phrase, cover->first, cover->end - 1});
                }
                continue;
            }
            const bool repeat = std::any_of(hits.begin(), hits.end(), [&](const LatinHit& seen) {
                return seen.keyword == hit.keyword && seen.first == hit.first && seen.last == hit.last;
            });
            if (!repeat) hits.push_back(hit);
        }
    }
}

}  // namespace tavrin::text

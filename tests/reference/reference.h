// Independent reference models of the engine's behaviour, shared by the fuzz
// targets and the unit tests. Each one is written straight from the documented
// behaviour, as naively as possible and without sharing any code with the
// engine, so that a disagreement points at a real difference rather than a
// shared mistake.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A failed check prints what differed and aborts, which libFuzzer records as
// a crash and saves the input that caused it.
#define FUZZ_CHECK(cond, ...)                                                      \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "\nFUZZ_CHECK failed at %s:%d: %s\n  ", __FILE__, \
                         __LINE__, #cond);                                         \
            std::fprintf(stderr, __VA_ARGS__);                                     \
            std::fprintf(stderr, "\n");                                            \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace ref {

// ---------------------------------------------------------------- input reader

// Hands out the fuzz input piece by piece; reads past the end yield zeros.
class Reader {
public:
    // The bytes are not copied, so the buffer must outlive the reader.
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    // Takes the lowest byte first: 01 02 00 00 gives 0x0201, or 513. If the input runs out midway,
    // the missing high bytes are zero.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        return v;
    }
    std::uint64_t u64() { return std::uint64_t{u32()} | (std::uint64_t{u32()} << 32); }
    // Clamps n to what is left, so the string can come back shorter than asked. Unlike the integer
    // readers it does not pad with zeros.
    std::string bytes(std::size_t n) {
        n = std::min(n, remaining());
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }
    std::string rest() { return bytes(remaining()); }
    std::size_t remaining() const { return size_ - pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    // Stays at or below size_, since u8 stops at the end and bytes clamps; remaining() relies on
    // this to subtract without wrapping.
    std::size_t pos_ = 0;
};

// Compares bit patterns, so +0 and -0 differ, while two NaNs match whatever their payloads.
inline bool same_float(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

inline std::string hex(std::string_view s, std::size_t limit = 64) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        // Without the cast a negative char would be sign-extended: 0xFF would print as FFFFFFFF
        // and be cut off by the buffer, which has room for two digits and the terminator.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(s[i]));
        out += buf;
    }
    if (s.size() > limit) out += "...";
    return out;
}

// ---------------------------------------------------------- Arabizi transliteration

inline const std::map<std::string, std::string>& sequence_table() {
    // Keys are one or two bytes long, which is why normalize looks up a pair and then a single
    // byte. A new key of three bytes would never be matched.
    static const std::map<std::string, std::string> table = {
        {"3'", "\u063A"}, {"7'", "\u062E"}, {"2'", "\u062E"}, {"5", "\u062E"},
        {"3", "\u0639"},  {"7", "\u062D"},  {"2", "\u0623"},  {"8", "\u0642"},
        {"6", "\u0637"},  {"9", "\u0635"},  {"9'", "\u0636"}, {"4", "\u0634"},
    };
    return table;
}

inline const std::map<char, std::string>& letter_table() {
    // Keys are lower case, so callers fold first. The letters c, p, v and x have no entry and pass
    // through normalize unchanged.
    static const std::map<char, std::string> table = {
        {'a', "\u0627"}, {'b', "\u0628"}, {'t', "\u062A"}, {'g', "\u062C"}, {'j', "\u062C"},
        {'h', "\u0647"}, {'d', "\u062F"}, {'r', "\u0631"}, {'z', "\u0632"}, {'s', "\u0633"},
        {'f', "\u0641"}, {'q', "\u0642"}, {'k', "\u0643"}, {'l', "\u0644"}, {'m', "\u0645"},
        {'n', "\u0646"}, {'w', "\u0648"}, {'y', "\u064A"}, {'e', "\u0627"}, {'i', "\u064A"},
        {'o', "\u0648"}, {'u', "\u0648"},
    };
    return table;
}

// The fuzzers run under the "C" locale, where only A-Z fold.
inline std::string normalize(std::string_view text) {
    const auto& seq = sequence_table();
    const auto& letters = letter_table();
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The pair goes first because a digit with an apostrophe has its own meaning: "3'" must
        // become one letter, not the letter for "3" followed by a stray apostrophe. "5'" is not in
        // the table, so its apostrophe is copied as it stands.
        if (i + 1 < text.size()) {
            const auto pair = seq.find(std::string(text.substr(i, 2)));
            if (pair != seq.end()) {
                out += pair->second;
                i += 2;
                continue;
            }
        }
        const auto single = seq.find(std::string(text.substr(i, 1)));
        if (single != seq.end()) {
            out += single->second;
            i += 1;
            continue;
        }
        char c = text[i];
        // Folding serves the lookup alone. An unmatched byte is written out in its original case,
        // so "X" stays "X" and the bytes of multi-byte characters survive.
        const char folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const auto letter = letters.find(folded);
        if (letter != letters.end()) {
            out += letter->second;
        } else {
            out += c;
        }
        i += 1;
    }
    return out;
}

// ------------------------------------------------------------- keyword search

struct Match {
    std::string keyword;
    // Offsets are in bytes and half-open: the match covers start up to but not including end.
    std::uint64_t start;
    std::uint64_t end;
};

// Every occurrence of every non-empty keyword, by brute force: ordered by end,
// then by decreasing keyword length, duplicates in the order they were added.
inline std::vector<Match> search(std::string_view text, const std::vector<std::string>& keywords) {
    // Empty keywords are dropped because they would match at every position.
    std::vector<std::string> by_length;
    for (const auto& k : keywords) {
        if (!k.empty()) by_length.push_back(k);
    }
    // The sort must be stable, or equal keywords and keywords of equal length would lose the order
    // in which they were added.
    std::stable_sort(by_length.begin(), by_length.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::vector<Match> out;
    // Walking over end positions yields the result order directly. In "ushers" with he, she and
    // hers, end 4 gives she (1 to 4) and then he (2 to 4), and end 6 gives hers (2 to 6).
    for (std::size_t end = 1; end <= text.size(); ++end) {
        for (const auto& k : by_length) {
            // Also keeps end - k.size() below from wrapping around.
            if (k.size() > end) continue;
            if (text.substr(end - k.size(), k.size()) == k) out.push_back(Match{k, end - k.size(), end});
        }
    }
    return out;
}

// ------------------------------------------------------------ semantic model

inline bool is_separator(unsigned char c) {
    // ASCII whitespace and punctuation, including the underscore and the apostrophe. Bytes from
    // 0x7F up and the other control codes count as token bytes, so a UTF-8 character is never
    // split.
    return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 ||
           (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// The tokens are views into text and stay valid only as long as its storage does.
inline std::vector<std::string_view> tokenize(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // Runs one step past the last byte so that a token ending the text is flushed too. Adjacent
    // separators leave i equal to start, which adds no empty token.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(static_cast<unsigned char>(text[i]))) {
            if (i > start) tokens.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return tokens;
}

// Each vocabulary vector must hold at least dimension components, because evaluate indexes that
// far unchecked; parse_model builds them to exactly that size. The transparent comparator lets
// evaluate look up a string_view without building a string.
struct Model {
    bool loaded = false;
    float threshold = 0.5f;
    std::uint32_t dimension = 0;
    std::map<std::string, std::vector<std::int8_t>, std::less<>> vocabulary;
};

// The flag evaluated separates a text that was scored, even as 0, from one that was skipped
// because the model was not loaded or the text was empty.
struct Verdict {
    bool evaluated = false;
    float score = 0.0f;
    std::string label = "NONE";
};

// Scores a text; the accumulator is only materialised for a known token, so
// the reference itself never allocates what an empty model's header claims.
inline Verdict evaluate(const Model& model, std::string_view text) {
    if (!model.loaded || text.empty()) return Verdict{false, 0.0f, "NONE"};
    const auto tokens = tokenize(text);
    // A text of nothing but separators still counts as evaluated, with score 0.
    if (tokens.empty()) return Verdict{true, 0.0f, "NONE"};
    std::vector<float> acc;
    std::uint64_t known = 0;
    for (const auto token : tokens) {
        const auto entry = model.vocabulary.find(token);
        if (entry == model.vocabulary.end()) continue;
        if (acc.empty()) acc.assign(model.dimension, 0.0f);
        for (std::uint32_t k = 0; k < model.dimension; ++k) {
            acc[k] = acc[k] + static_cast<float>(entry->second[k]) / 127.0f;
        }
        // Counts occurrences, not distinct tokens, so a repeated word weighs in the mean each
        // time.
        ++known;
    }
    // The score is given as a bit pattern so that it can be compared exactly; it is close to
    // 0.001. The label is NONE here whatever the threshold.
    if (known == 0) return Verdict{true, std::bit_cast<float>(0x3A83126Fu), "NONE"};
    float total = 0.0f;
    for (std::uint32_t k = 0; k < model.dimension; ++k) total = total + acc[k];
    // The sum over the components is divided by the number of known tokens, not by the dimension.
    // One token with components 127 and 0 gives a mean of 1 and a score of about 0.731.
    const float mean = total / static_cast<float>(known);
    const float e = std::exp(-mean);
    // The logistic function maps a mean of 0 to 0.5, which already reaches the default threshold
    // because the comparison below is inclusive.
    const float score = 1.0f / (e + 1.0f);
    return Verdict{true, score, score >= model.threshold ? "PROFANITY_SEMANTIC" : "NONE"};
}

// Parses a model file held in memory. Returns nothing when a header cannot be
// read (magic or size), and a model with loaded=false when a record is bad.
inline std::optional<Model> parse_model(std::string_view file) {
    // The size is tested first, so the fixed header fields up to byte 19 can be read without
    // further checks. Bytes 4 to 7 are not examined.
    if (file.size() < 20 || file.substr(0, 4) != "TVM1") return std::nullopt;
    auto le32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(file[at + i])} << (8 * i);
        return v;
    };
    Model m;
    const std::uint32_t count = le32(8);
    m.dimension = le32(12);
    m.threshold = std::bit_cast<float>(le32(16));
    std::size_t pos = 20;
    for (std::uint32_t r = 0; r < count; ++r) {
        // pos never passes the end of the file, so the subtraction cannot wrap. The partial model
        // keeps the records read so far, but evaluate ignores it while loaded is false.
        if (file.size() - pos < 2) return m;  // loaded stays false
        const std::size_t len = static_cast<unsigned char>(file[pos]) |
                                (std::size_t{static_cast<unsigned char>(file[pos + 1])} << 8);
        pos += 2;
        if (len == 0 || len > 1024) return m;
        // Must come before comps is allocated: a huge dimension in the header is turned down here
        // instead of being reserved.
        if (file.size() - pos < len + std::size_t{m.dimension}) return m;
        std::string token(file.substr(pos, len));
        pos += len;
        std::vector<std::int8_t> comps(m.dimension);
        for (std::uint32_t k = 0; k < m.dimension; ++k) comps[k] = static_cast<std::int8_t>(file[pos + k]);
        pos += m.dimension;
        m.vocabulary.emplace(std::move(token), std::move(comps));  // the first record wins
    }
    // Reached with zero records as well, in which case the dimension was never checked against the
    // file size. Bytes after the last record are ignored.
    m.loaded = true;
    return m;
}

// ------------------------------------------------------------------ skin rule

inline bool is_skin(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (!(r > 95 && g > 40 && b > 20)) return false;
    const int mx = std::max({int{r}, int{g}, int{b}});
    const int mn = std::min({int{r}, int{g}, int{b}});
    if (!(mx - mn > 15)) return false;
    // Given r > g, the absolute difference means red must lead green by at least 16.
    if (!(std::abs(int{r} - int{g}) > 15 && r > g && r > b)) return false;
    const float R = static_cast<float>(r), G = static_cast<float>(g), B = static_cast<float>(b);
    const float c1 = 0.168736f * R;
    const float c2 = 0.331264f * G;
    const float c3 = 0.5f * B;
    // The grouping fixes the order of the roundings; regrouping could change the last bit and flip
    // a pixel lying on a limit. For r, g, b of 200, 140, 120, cb is about 107.9 and cr about
    // 159.6, so the pixel passes.
    const float cb = ((128.0f - c1) - c2) + c3;
    if (!(77.0f <= cb && cb <= 127.0f)) return false;
    const float d1 = 0.5f * R;
    const float d2 = 0.418688f * G;
    const float d3 = 0.081312f * B;
    const float cr = ((d1 + 128.0f) - d2) - d3;
    return 133.0f <= cr && cr <= 173.0f;
}

// ---------------------------------------------------------------------- audio

inline bool is_bad_sample(float x) { return x != x || x > 3.4028234663852886e38f || x < -3.4028234663852886e38f; }

inline std::vector<std::complex<float>> dft(std::span<const float> x) {
    const std::size_t n = x.size();
    // Real input has a mirrored spectrum, so the bins up to n / 2 suffice: 1024 samples give 513.
    std::vector<std::complex<float>> bins(n / 2 + 1, std::complex<float>(0.0f, 0.0f));
    if (n == 0) return bins;
    const float two_pi = 6.2831855f;
    for (std::size_t k = 0; k <= n / 2; ++k) {
        const float s = (static_cast<float>(k) * -two_pi) / static_cast<float>(n);
        float re = 0.0f, im = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float arg = (two_pi * static_cast<float>(i)) / static_cast<float>(n - 1);
            // A Hann window: the first and last samples weigh 0 and the middle about 1, which
            // softens the edges of the block.
            const float w = (1.0f - std::cos(arg)) * 0.5f;
            const float v = x[i] * w;
            const float theta = static_cast<float>(i) * s;
            re = re + v * std::cos(theta);
            im = im + v * std::sin(theta);
        }
        bins[k] = std::complex<float>(re, im);
    }
    return bins;
}

// When corrupted is set, the functions here leave both figures at 0.
struct Spectrum {
    float rms = 0.0f;
    float centroid = 0.0f;
    bool corrupted = false;
};

// The corruption verdict and the level, without the transform.
inline Spectrum level(std::span<const float> x, std::uint32_t rate) {
    if (x.empty() || rate == 0) return Spectrum{0.0f, 0.0f, true};
    std::uint64_t bad = 0;
    float sum = 0.0f;
    for (const float v : x) {
        if (is_bad_sample(v)) {
            ++bad;
        } else {
            sum = sum + v * v;
        }
    }
    // Integer division sets the tolerance: 250 samples may contain 2 bad ones, fewer than 100
    // none. It also keeps the divisor below above zero.
    if (bad > x.size() / 100) return Spectrum{0.0f, 0.0f, true};
    return Spectrum{std::sqrt(sum / static_cast<float>(x.size() - bad)), 0.0f, false};
}

inline Spectrum analyze_spectrum(std::span<const float> x, std::uint32_t rate) {
    Spectrum s = level(x, rate);
    if (s.corrupted) return s;
    // The centroid covers at most the first 1024 samples, while the rms from level covers the
    // whole input.
    const std::size_t n = std::min<std::size_t>(x.size(), 1024);
    const auto bins = dft(x.first(n));
    // A single sample yields just bin 0, so the centroid stays 0.
    if (bins.size() > 1) {
        const float width = static_cast<float>(rate) / static_cast<float>(n);
        float total = 0.0f, weighted = 0.0f;
        // Bin 0 is left out because it holds the constant offset, which would pull the centroid
        // down.
        for (std::size_t i = 1; i <= n / 2; ++i) {
            const float m = std::abs(bins[i]);
            total = total + m;
            weighted = weighted + (static_cast<float>(i) * width) * m;
        }
        // Avoids dividing by almost nothing on silence. A NaN total fails the comparison too and
        // leaves the centroid at 0.
        if (total > 1e-6f) s.centroid = weighted / total;
    }
    return s;
}

inline std::vector<float> onset_envelope(std::span<const float> x, std::uint64_t frame) {
    std::vector<float> env;
    if (x.empty() || frame == 0) return env;
    const std::uint64_t frames = x.size() / frame;
    float prev = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        float e = 0.0f;
        for (std::uint64_t s = j * frame; s < j * frame + frame; ++s) e = e + x[s] * x[s];
        const float level = std::sqrt(e / static_cast<float>(frame));
        const float d = level - prev;
        env.push_back(d > 0.0f ? d : 0.0f);
        prev = level;
    }
    return env;
}

// Unnormalised, so longer lags add up fewer products. Entry 0 is the energy: 1, 0, 1 gives 2, 0,
// 1.
inline std::vector<float> autocorrelation(std::span<const float> v) {
    std::vector<float> r;
    for (std::size_t lag = 0; lag < v.size(); ++lag) {
        float sum = 0.0f;
        for (std::size_t j = 0; j + lag < v.size(); ++j) sum = sum + v[j + lag] * v[j];
        r.push_back(sum);
    }
    return r;
}

struct Tempo {
    float bpm = 0.0f;
    bool music = false;
    float confidence = 0.0f;
};

inline Tempo tempo(std::span<const float> x, std::uint32_t rate) {
    // At least one second of audio is required, and below that ten full envelope frames, or 5120
    // samples.
    if (rate == 0 || x.size() < rate) return Tempo{};
    const auto env = onset_envelope(x, 512);
    if (env.size() < 10) return Tempo{};
    const auto ac = autocorrelation(env);
    // The factor is 1/512 and must change together with the frame length passed to onset_envelope.
    // The result is envelope frames per second, about 86.13 at 44100 Hz.
    const float fr = static_cast<float>(rate) * 0.001953125f;
    const float fpm = fr * 60.0f;
    // The lags span 200 down to 60 beats per minute, which is 25 to 86 at 44100 Hz. Truncation
    // lets the shortest lag reach slightly above 200.
    std::uint64_t min_lag = static_cast<std::uint64_t>(fpm / 200.0f);
    // Lag 0 compares the envelope with itself and would win the search below; it would also mean a
    // period of zero.
    if (min_lag == 0) min_lag = 1;
    const std::uint64_t max_lag = std::min<std::uint64_t>(static_cast<std::uint64_t>(fpm / 60.0f), ac.size() - 1);
    // Happens for rates under 512, where max_lag truncates to 0 while min_lag is 1.
    if (max_lag < min_lag) return Tempo{};
    float best = -1.0f;
    std::uint64_t best_lag = min_lag;
    for (std::uint64_t lag = min_lag; lag <= max_lag; ++lag) {
        // The strict comparison keeps the shortest lag on a tie, and so the faster tempo.
        if (ac[lag] > best) {
            best = ac[lag];
            best_lag = lag;
        }
    }
    // Written as negations so that NaN is rejected along with silence; this also makes the
    // division by ac[0] valid.
    if (!(best > 0.0f) || !(ac[0] > 0.0f)) return Tempo{};
    Tempo t;
    const float period = static_cast<float>(best_lag) / fr;
    t.bpm = 60.0f / period;
    const float ratio = best / ac[0];
    t.confidence = ratio < 1.0f ? ratio : (ratio >= 1.0f ? 1.0f : ratio);  // NaN stays NaN
    // At 44100 Hz a best lag of 46 gives about 112.3 and can count as music, while 47 gives just
    // under 110 and cannot. A NaN confidence makes this false.
    t.music = t.bpm > 110.0f && t.confidence > 0.15f;
    return t;
}

}  // namespace ref

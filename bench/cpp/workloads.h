// Deterministic inputs shared by the micro-benchmarks: Arabic-script keywords,
// chat text mixing Arabic script and Arabizi, skin-toned and random pixels, and
// a synthetic drum loop. Every generator takes a fixed seed so that two runs
// (and two builds being compared) see the same bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace tavrin::bench {

// Arabic letters that the Arabizi tables can produce (so chat text contains them).
inline const std::vector<std::string>& common_letters() {
    static const std::vector<std::string> letters = {
        "\xD8\xA7", "\xD8\xA8", "\xD8\xAA", "\xD8\xAC", "\xD9\x87", "\xD8\xAF", "\xD8\xB1", "\xD8\xB2", "\xD8\xB3",
        "\xD9\x81", "\xD9\x82", "\xD9\x83", "\xD9\x84", "\xD9\x85", "\xD9\x86", "\xD9\x88", "\xD9\x8A", "\xD8\xBA",
        "\xD8\xAE", "\xD8\xB9", "\xD8\xAD", "\xD8\xA3", "\xD8\xB7", "\xD8\xB5", "\xD8\xB6", "\xD8\xB4"};
    return letters;
}

// Arabic letters that the Arabizi tables never produce. Every keyword holds at
// least one, and filler text none, so a keyword occurs only where it was put.
inline const std::vector<std::string>& marker_letters() {
    static const std::vector<std::string> letters = {"\xD8\xB0", "\xD8\xAB", "\xD8\xB8", "\xD8\xA9", "\xD8\xA1",
                                                     "\xD8\xA2", "\xD8\xA4", "\xD8\xA5", "\xD8\xA6", "\xD9\x89"};
    return letters;
}

inline std::size_t pick(std::mt19937_64& rng, std::size_t n) { return static_cast<std::size_t>(rng() % n); }

// `count` distinct keywords of 2 to 12 Arabic letters.
inline std::vector<std::string> make_keywords(std::size_t count, std::uint64_t seed = 20240601) {
    std::mt19937_64 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::string> keywords;
    keywords.reserve(count);
    while (keywords.size() < count) {
        const std::size_t letters = 2 + pick(rng, 11);
        const std::size_t marker_at = pick(rng, letters);
        std::string keyword;
        for (std::size_t i = 0; i < letters; ++i) {
            keyword += i == marker_at ? marker_letters()[pick(rng, marker_letters().size())]
                                      : common_letters()[pick(rng, common_letters().size())];
        }
        if (seen.insert(keyword).second) keywords.push_back(std::move(keyword));
    }
    return keywords;
}

// About `bytes` bytes of chat: Arabic-script words and Arabizi words separated
// by spaces, with one keyword planted in roughly `hit_rate` of the 300-byte
// "messages" it is made of.
inline std::string make_chat_text(std::size_t bytes, const std::vector<std::string>& keywords, double hit_rate,
                                  std::uint64_t seed = 7) {
    static const char* const kArabizi[] = {"7abibi", "salam", "ma3", "el", "3'ali", "ya", "sho", "2alb", "inta",
                                           "mesh", "5alas", "ok", "lol", "yalla", "9aba7", "kifak", "wallah",
                                           "ana", "bas", "7elo", "xD", "pc", "video", "2020", "10", "CooL"};
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    text.reserve(bytes + 64);
    std::size_t message_end = 0;
    while (text.size() < bytes) {
        if (text.size() >= message_end) {
            if (!text.empty()) text += '\n';
            message_end = text.size() + 300;
            if (unit(rng) < hit_rate) text += keywords[pick(rng, keywords.size())] + " ";
        }
        if (unit(rng) < 0.5) {
            text += kArabizi[pick(rng, std::size(kArabizi))];
        } else {
            const std::size_t letters = 2 + pick(rng, 7);
            for (std::size_t i = 0; i < letters; ++i) text += common_letters()[pick(rng, common_letters().size())];
        }
        text += ' ';
    }
    return text;
}

// Packed pixels: half drawn around skin tones, half uniformly random.
inline std::vector<std::uint8_t> make_pixels(std::size_t width, std::size_t height, std::size_t channels,
                                             std::uint64_t seed = 11) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> jitter(0.0, 25.0);
    std::vector<std::uint8_t> pixels(width * height * channels, 255);
    auto clamp = [](double v) { return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, v))); };
    for (std::size_t i = 0; i < width * height; ++i) {
        std::uint8_t* p = pixels.data() + i * channels;
        if (rng() & 1) {
            p[0] = clamp(190 + jitter(rng));
            p[1] = clamp(130 + jitter(rng));
            p[2] = clamp(100 + jitter(rng));
        } else {
            const std::uint64_t r = rng();
            p[0] = static_cast<std::uint8_t>(r);
            p[1] = static_cast<std::uint8_t>(r >> 8);
            p[2] = static_cast<std::uint8_t>(r >> 16);
        }
    }
    return pixels;
}

// A 120 BPM drum loop at `sample_rate`: kick on every beat, a noise snare on
// beats 2 and 4, a short hi-hat on every eighth note.
inline std::vector<float> make_drums(std::size_t samples, std::uint32_t sample_rate, std::uint64_t seed = 3) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const std::size_t beat = sample_rate / 2;
    const std::size_t eighth = beat / 2;
    std::vector<float> out(samples, 0.0f);
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t in_beat = i % beat;
        const std::size_t beat_no = (i / beat) % 4;
        const float t = static_cast<float>(in_beat) / static_cast<float>(sample_rate);
        float v = 0.6f * std::exp(-t * 18.0f) * std::sin(6.2831855f * 55.0f * t);
        if (beat_no == 1 || beat_no == 3) v += 0.3f * std::exp(-t * 30.0f) * noise(rng);
        const float th = static_cast<float>(i % eighth) / static_cast<float>(sample_rate);
        v += 0.08f * std::exp(-th * 120.0f) * noise(rng);
        out[i] = v;
    }
    return out;
}

}  // namespace tavrin::bench

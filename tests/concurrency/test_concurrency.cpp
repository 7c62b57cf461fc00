// Several threads search one automaton and analyse text, images and audio on
// one engine while another thread keeps adding keywords, singly and in
// batches. Run under ThreadSanitizer, this shows that searches and additions
// are properly synchronised; the checks below show that a search only ever
// sees no keywords (unbuilt automaton) or exactly the keywords of one build,
// never a set with gaps or half a batch.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tavrin_engine.h"
#include "visual/text_recognizer.h"
#include "text/aho_corasick.h"

namespace {

constexpr int kKeywords = 300;

// Keyword i: '#', ten letters spelling i in binary with x and v, '#'.
// Neither the letters nor '#' are transliterated, so the keywords match the
// engine's normalized text as written, and the delimiters keep every keyword
// from occurring anywhere but at its own place in the texts below.
std::string keyword(int i) {
    std::string k = "#";
    for (int bit = 9; bit >= 0; --bit) k += ((i >> bit) & 1) ? 'v' : 'x';
    return k + "#";
}

// The text holding every keyword once, in the order given.
std::string text_of(const std::vector<int>& order) {
    std::string text;
    for (const int i : order) text += keyword(i) + " ";
    return text;
}

// The writer's plan: batch sizes in adding order. A batch of 1 is a single
// add_keyword; larger batches go through add_keywords (with an empty string
// inside, which must be skipped). The automaton is built after each batch,
// so the numbers of keywords a search may see are the running totals.
std::vector<int> plan() {
    std::vector<int> batches;
    int total = 0;
    for (int step = 0; total < kKeywords; ++step) {
        const int size = std::min(step % 3 == 0 ? 1 : step % 5 + 2, kKeywords - total);
        batches.push_back(size);
        total += size;
    }
    return batches;
}

std::set<int> visible_counts(const std::vector<int>& batches) {
    std::set<int> counts{0};
    int total = 0;
    for (const int size : batches) counts.insert(total += size);
    return counts;
}

std::map<std::string, int> keyword_index() {
    std::map<std::string, int> index;
    for (int i = 0; i < kKeywords; ++i) index[keyword(i)] = i;
    return index;
}

// A pulse train at 8000 Hz: one loud frame of 512 samples in every five, which
// the tempo analyzer detects as fast music.
std::vector<float> pulse_train() {
    std::vector<float> samples(3 * 8000, 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if ((i / 512) % 5 == 0) samples[i] = (i % 2 == 0) ? 0.9f : -0.9f;
    }
    return samples;
}

// A 2 x 2 image with one skin pixel and three white ones.
const std::vector<std::uint8_t> kImage = {200, 120, 90, 255, 255, 255, 255, 255, 255, 255, 255, 255};

void expect_same_report(const tavrin::ContentReport& a, const tavrin::ContentReport& b) {
    EXPECT_EQ(a.is_safe, b.is_safe);
    EXPECT_EQ(a.risk_score, b.risk_score);
    EXPECT_EQ(a.violation_type, b.violation_type);
    EXPECT_EQ(a.visual.skin_percentage, b.visual.skin_percentage);
    EXPECT_EQ(a.visual.flagged, b.visual.flagged);
    EXPECT_EQ(a.audio.bpm, b.audio.bpm);
    EXPECT_EQ(a.audio.flagged, b.audio.flagged);
    EXPECT_EQ(a.text.flagged, b.text.flagged);
    EXPECT_EQ(a.text.matched_pattern, b.text.matched_pattern);
}

TEST(Concurrency, AutomatonSearchesSeeWholeBuildsOnly) {
    tavrin::text::AhoCorasick automaton;
    const std::vector<int> batches = plan();
    const std::set<int> allowed = visible_counts(batches);
    const std::map<std::string, int> index = keyword_index();
    std::vector<int> forward;
    for (int i = 0; i < kKeywords; ++i) forward.push_back(i);
    const std::string text = text_of(forward);
    const std::string clean(text.size(), 'x');

    std::atomic<bool> done{false};
    auto reader = [&](std::set<int>& seen, std::atomic<int>& failures) {
        while (!done.load()) {
            const std::vector<tavrin::text::KeywordMatch> matches = automaton.search(text);
            const int count = static_cast<int>(matches.size());
            bool prefix = allowed.count(count) == 1;
            for (int m = 0; m < count && prefix; ++m) {
                const auto it = index.find(matches[m].keyword);
                prefix = it != index.end() && it->second == m &&
                         matches[m].start == static_cast<std::uint64_t>(m) * (keyword(0).size() + 1);
            }
            if (!prefix) failures.fetch_add(1);
            seen.insert(count);
            if (automaton.contains_any(clean)) failures.fetch_add(1);
            // Any keyword visible at all means k0, the first one added and the first in the text.
            const auto first = automaton.first_match(text);
            if (first && first->keyword != keyword(0)) failures.fetch_add(1);
            (void)automaton.contains_any(text);
        }
    };

    std::atomic<int> failures{0};
    std::vector<std::set<int>> seen(2);
    std::vector<std::thread> readers;
    for (auto& s : seen) readers.emplace_back(reader, std::ref(s), std::ref(failures));
    int next = 0;
    for (const int size : batches) {
        for (int j = 0; j < size; ++j) automaton.add_keyword(keyword(next++));
        automaton.build();
        std::this_thread::yield();
    }
    done.store(true);
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0) << "a search saw a keyword set that no build produced";
    EXPECT_EQ(automaton.search(text).size(), static_cast<std::size_t>(kKeywords));
    EXPECT_TRUE(automaton.contains_any(text));
    std::set<int> all_seen;
    for (const auto& s : seen) all_seen.insert(s.begin(), s.end());
    for (const int count : all_seen) EXPECT_EQ(allowed.count(count), 1u) << count;
    // How many distinct builds the readers caught in the middle of the run.
    RecordProperty("distinct_keyword_counts_seen", static_cast<int>(all_seen.size()));
    std::printf("readers saw %zu distinct keyword counts out of %zu\n", all_seen.size(), allowed.size());
}

TEST(Concurrency, EngineAnalysesRunAlongsideKeywordAdditions) {
    tavrin::TavrinEngine engine(tavrin::Preset::STRICT);
    const std::vector<int> batches = plan();
    const std::set<int> allowed = visible_counts(batches);
    // Reversed, so the first match (the one ending first) is the newest keyword.
    std::vector<int> backward;
    for (int i = kKeywords - 1; i >= 0; --i) backward.push_back(i);
    const std::string text = text_of(backward);
    const std::vector<float> samples = pulse_train();
    const tavrin::visual::ImageBuffer image{std::span<const std::uint8_t>(kImage), 2, 2, 3};

    // Reports computed before any thread starts: image and audio analyses do
    // not depend on the keywords, so they must come out the same every time.
    const tavrin::ContentReport image_report = engine.analyze_image_buffer(image);
    const tavrin::ContentReport audio_report = engine.analyze_audio_buffer(samples, 8000);
    ASSERT_EQ(image_report.violation_type, "EXPLICIT_BODY");
    ASSERT_EQ(image_report.visual.skin_percentage, 0.25f);
    ASSERT_EQ(audio_report.violation_type, "MUSIC_DETECTED");
    ASSERT_EQ(audio_report.audio.bpm, 187.5f);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto text_reader = [&] {
        while (!done.load()) {
            const tavrin::ContentReport r = engine.analyze_text(text);
            bool ok = false;
            if (r.is_safe) {
                ok = !r.text.flagged && r.text.matched_pattern.empty() && r.violation_type == "NONE";
            } else {
                // The newest keyword visible is the count of keywords minus one.
                for (const int count : allowed) {
                    if (count > 0 && r.text.matched_pattern == keyword(count - 1)) ok = true;
                }
                ok = ok && r.text.flagged && r.violation_type == "PROFANITY_EXACT" && r.risk_score == 1.0f;
            }
            if (!ok) failures.fetch_add(1);
        }
    };
    auto media_reader = [&] {
        while (!done.load()) {
            expect_same_report(engine.analyze_image_buffer(image), image_report);
            expect_same_report(engine.analyze_audio_buffer(samples, 8000), audio_report);
        }
    };

    std::vector<std::thread> readers;
    readers.emplace_back(text_reader);
    readers.emplace_back(text_reader);
    readers.emplace_back(media_reader);
    int next = 0;
    for (const int size : batches) {
        if (size == 1) {
            engine.add_keyword(keyword(next++));
        } else {
            std::vector<std::string> batch;
            for (int j = 0; j < size; ++j) {
                batch.push_back(keyword(next++));
                if (j == 0) batch.emplace_back();  // skipped, adds nothing
            }
            engine.add_keywords(batch);
        }
        std::this_thread::yield();
    }
    done.store(true);
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures.load(), 0) << "a text analysis saw a keyword set that no build produced";
    const tavrin::ContentReport last = engine.analyze_text(text);
    EXPECT_EQ(last.text.matched_pattern, keyword(kKeywords - 1));
}

// The hardened policy under the same load: analyses and match listings run
// while keywords and allowed phrases are added; every answer names a
// keyword that was added and a span that lies in the text.
TEST(Concurrency, HardenedAnalysesRunAlongsideKeywordAndPhraseAdditions) {
    tavrin::TavrinEngine engine(tavrin::Preset::STRICT);
    engine.set_text_policy(tavrin::TextPolicy::HARDENED);
    std::vector<int> backward;
    for (int i = kKeywords - 1; i >= 0; --i) backward.push_back(i);
    const std::string text = text_of(backward);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto is_keyword = [](const std::string& k) {
        return k.size() == 12 && k.front() == '#' && k.back() == '#';
    };
    auto reader = [&] {
        while (!done.load()) {
            const tavrin::ContentReport r = engine.analyze_text(text);
            if (!r.is_safe && !is_keyword(r.text.matched_pattern)) failures.fetch_add(1);
            for (const auto& match : engine.find_matches(text)) {
                if (!is_keyword(match.keyword) || match.byte_end > text.size() ||
                    match.span != text.substr(match.byte_start, match.byte_end - match.byte_start)) {
                    failures.fetch_add(1);
                }
            }
            std::this_thread::yield();  // give the writer a turn on a busy core
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader);
    readers.emplace_back(reader);
    for (int next = 0; next < kKeywords; next += 30) {
        std::vector<std::string> batch;
        for (int j = next; j < next + 30 && j < kKeywords; ++j) batch.push_back(keyword(j));
        engine.add_keywords(batch);
        if (next % 90 == 0) engine.add_allowed_phrase(keyword(next) + " " + keyword(next + 1));
        std::this_thread::yield();
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(engine.find_matches(text).empty());
}
#ifdef TAVRIN_HAVE_TESSERACT
// Text in images: one engine's reader is used by several threads at once
// (each borrows its own Tesseract objects) while keywords are added.
TEST(Concurrency, ImageTextIsReadByManyThreadsAlongsideKeywordAdditions) {
    tavrin::TavrinEngine engine(tavrin::Preset::MODERATE);
    // A clock limit far away: under the sanitizer only the work budget decides.
    engine.set_text_recognizer(std::make_shared<tavrin::visual::TextRecognizer>("eng+ara", "", 600.0));
    // "HELL" in block capitals made of black bars on white, so that a line is found and read.
    const std::uint64_t width = 400, height = 140;
    std::vector<std::uint8_t> pixels(width * height * 3, 255);
    auto bar = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h) {
        for (std::uint64_t y = y0; y < y0 + h; ++y)
            for (std::uint64_t x = x0; x < x0 + w; ++x)
                for (int c = 0; c < 3; ++c) pixels[(y * width + x) * 3 + c] = 0;
    };
    const std::uint64_t top = 40, tall = 60, wide = 36, stroke = 8;
    bar(40, top, stroke, tall), bar(40 + wide - stroke, top, stroke, tall), bar(40, top + 26, wide, stroke);  // H
    bar(95, top, stroke, tall), bar(95, top, wide, stroke), bar(95, top + 26, 28, stroke), bar(95, top + tall - stroke, wide, stroke);  // E
    bar(150, top, stroke, tall), bar(150, top + tall - stroke, wide, stroke);  // L
    bar(205, top, stroke, tall), bar(205, top + tall - stroke, wide, stroke);  // L
    const tavrin::visual::ImageBuffer image{std::span<const std::uint8_t>(pixels), width, height, 3};
    tavrin::visual::OCRResult first;
    const tavrin::ContentReport before = engine.analyze_image_buffer(image, &first);

    std::atomic<bool> done{false};
    std::atomic<int> differing{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int round = 0; round < 3 && !done.load(); ++round) {
                tavrin::visual::OCRResult read;
                engine.analyze_image_buffer(image, &read);
                if (read.extracted_text != first.extracted_text) differing.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 50; ++i) engine.add_keyword(keyword(i));
    for (auto& t : readers) t.join();
    done.store(true);
    EXPECT_EQ(differing.load(), 0) << "a thread read other text than the first read: " << first.extracted_text;
    EXPECT_EQ(before.visual.skin_percentage, 0.0f);
    // Lines were found and handed to Tesseract by every call, not skipped.
    EXPECT_GE(engine.text_recognizer()->lines_read(), 10u);
}
#endif

}  // namespace

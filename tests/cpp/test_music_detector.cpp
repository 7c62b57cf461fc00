/*
 * Tests the music detector on synthetic sound, first directly and then through the engine.
 * Generators build songs, noise and talk-like syllables from fixed seeds at a given sample rate;
 * detect() runs a new detector on them, and the expect helpers check the estimate. The direct
 * tests cover sample rates, offsets, gain, noise floors, broken samples and short buffers. The
 * engine tests compare reports with the detector on and off, to show which verdicts it replaces
 * and which it must leave alone.
 */
#include "audio/music_detector.h"
#include "audio/bpm_energy_analyzer.h"
#include "engine/tavrin_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using tavrin::ContentReport;
using tavrin::Preset;
using tavrin::TavrinEngine;
using tavrin::audio::BPMEnergyAnalyzer;
using tavrin::audio::MusicDetector;
using tavrin::audio::MusicEstimate;
using tavrin::testing::float_bits;

constexpr float kPi = 3.14159265f;

// A small song: one decaying harmonic note of a repeating melody per beat, a
// kick drum on every beat and a hi-hat tick half-way between beats.
std::vector<float> song(std::uint32_t rate, float bpm, float seconds, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> hiss(-1.0f, 1.0f);
    const float melody[8] = {220.0f, 277.18f, 329.63f, 440.0f, 329.63f, 277.18f, 246.94f, 293.66f};
    const std::size_t n = static_cast<std::size_t>(seconds * static_cast<float>(rate));
    const float beat = 60.0f / bpm;
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(rate);
        // At 128 BPM a beat lasts 0.46875 s, so t = 1 s falls in beat 2, 0.0625 s after its start.
        const std::size_t k = static_cast<std::size_t>(t / beat);
        const float in_beat = t - static_cast<float>(k) * beat;
        const float f0 = melody[k % 8];
        float v = 0.0f;
        for (int h = 1; h <= 4; ++h) {
            // Leaves out harmonics near or above half the sample rate, which would fold back as
            // false tones. At 8000 Hz the limit is 3600 Hz, and the highest partial of the melody
            // is 4 x 440 = 1760 Hz, so all four remain.
            if (f0 * static_cast<float>(h) < 0.45f * static_cast<float>(rate)) {
                v += std::sin(2.0f * kPi * f0 * static_cast<float>(h) * in_beat) / static_cast<float>(h);
            }
        }
        // At 128 BPM the note has faded to about a quarter of its level when the next one starts,
        // which leaves a clear onset on each beat.
        v *= 0.25f * std::exp(-3.0f * in_beat);
        // The kick is a 60 Hz tone that falls to 1/e within 40 ms.
        v += 0.5f * std::sin(2.0f * kPi * 60.0f * in_beat) * std::exp(-25.0f * in_beat);
        const float off = in_beat - 0.5f * beat;
        // Noise is drawn only in the second half of a beat. The tick fades to 1/e in about 17 ms.
        if (off >= 0.0f) v += 0.1f * hiss(gen) * std::exp(-60.0f * off);
        x[i] = v;
    }
    return x;
}

std::vector<float> white_noise(std::uint32_t rate, float seconds, std::uint32_t seed, float level = 0.3f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(seconds * static_cast<float>(rate)));
    for (float& v : x) v = level * u(gen);
    return x;
}

// Leaky integrated white noise: most of its power at the lowest frequencies.
std::vector<float> brown_noise(std::uint32_t rate, float seconds, std::uint32_t seed) {
    std::vector<float> x = white_noise(rate, seconds, seed, 1.0f);
    float y = 0.0f;
    for (float& v : x) {
        // The leak keeps the sum bounded: with inputs up to 1 it can't pass 1 / (1 - 0.999) =
        // 1000, and the factor 0.01 brings the result to an RMS of about 0.13.
        y = 0.999f * y + v;
        v = 0.01f * y;
    }
    return x;
}

// Talk-like sound: voiced syllables of 120-300 ms (a gliding harmonic voice
// under a raised-cosine envelope) with short gaps, and a pause of 0.3-0.7 s
// after every four to seven syllables. Digital silence between them.
std::vector<float> talk(std::uint32_t rate, float seconds, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(seconds * static_cast<float>(rate)), 0.0f);
    std::size_t at = 0;
    // The first pause comes after five syllables; later ones are drawn anew each time.
    int until_pause = 5;
    while (at < x.size()) {
        const std::size_t length = static_cast<std::size_t>((0.12f + 0.18f * u(gen)) * static_cast<float>(rate));
        const float f0 = 110.0f + 90.0f * u(gen);
        // The pitch moves by up to 20% up or down over the syllable.
        const float glide = (u(gen) - 0.5f) * 0.4f;
        const float loudness = 0.1f + 0.15f * u(gen);
        float phase = 0.0f;
        for (std::size_t i = 0; i < length && at + i < x.size(); ++i) {
            const float s = static_cast<float>(i) / static_cast<float>(length);
            // The phase is summed sample by sample, so a gliding pitch causes no jumps. The
            // harmonics use multiples of this one phase and stay locked to it.
            phase += 2.0f * kPi * f0 * (1.0f + glide * s) / static_cast<float>(rate);
            float v = 0.0f;
            for (int h = 1; h <= 12; ++h) {
                if (f0 * static_cast<float>(h) < 0.45f * static_cast<float>(rate)) {
                    v += std::sin(static_cast<float>(h) * phase) / static_cast<float>(h);
                }
            }
            // The envelope is zero at both ends and reaches `loudness` in the middle, so syllables
            // start and stop without a click that could pass for a drum hit.
            x[at + i] = loudness * v * 0.5f * (1.0f - std::cos(2.0f * kPi * s));
        }
        // The gap to the next syllable is 30 to 100 ms. Those samples keep the zeros the buffer
        // was created with.
        at += length + static_cast<std::size_t>((0.03f + 0.07f * u(gen)) * static_cast<float>(rate));
        if (--until_pause == 0) {
            at += static_cast<std::size_t>((0.3f + 0.4f * u(gen)) * static_cast<float>(rate));
            until_pause = 4 + static_cast<int>(u(gen) * 4.0f);
        }
    }
    return x;
}

MusicEstimate detect(const std::vector<float>& x, std::uint32_t rate) { return MusicDetector().analyze(x, rate); }

// The result keeps the length of x; where y is shorter, the rest of x stays as it is.
std::vector<float> plus(std::vector<float> x, const std::vector<float>& y) {
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) x[i] += y[i];
    return x;
}

std::vector<float> offset(std::vector<float> x, float dc) {
    for (float& v : x) v += dc;
    return x;
}

// The estimate for input that can't be judged is exactly zero in each field, so the comparisons
// need no tolerance.
void expect_neutral(const MusicEstimate& e) {
    EXPECT_EQ(e.probability, 0.0f);
    EXPECT_FALSE(e.music_detected);
    EXPECT_EQ(e.tempo_bpm, 0.0f);
    EXPECT_EQ(e.beat_strength, 0.0f);
    for (const float f : e.features) EXPECT_EQ(f, 0.0f);
}

// Compares bit patterns, which is stricter than ==: 0.0 and -0.0 count as different, while two
// NaNs with the same bits count as equal.
void expect_same(const MusicEstimate& a, const MusicEstimate& b) {
    EXPECT_EQ(float_bits(a.probability), float_bits(b.probability)) << a.probability << " vs " << b.probability;
    EXPECT_EQ(float_bits(a.tempo_bpm), float_bits(b.tempo_bpm)) << a.tempo_bpm << " vs " << b.tempo_bpm;
    EXPECT_EQ(a.music_detected, b.music_detected);
    for (std::size_t i = 0; i < a.features.size(); ++i) {
        EXPECT_EQ(float_bits(a.features[i]), float_bits(b.features[i])) << "feature " << i;
    }
}

// Holds for any input. The verdict must follow from the probability at a threshold of 0.5, and a
// tempo of 0 stands for none found. A NaN probability fails the first check, since both
// comparisons are false for it.
void expect_valid(const MusicEstimate& e) {
    EXPECT_TRUE(e.probability >= 0.0f && e.probability <= 1.0f) << e.probability;
    EXPECT_EQ(e.music_detected, e.probability >= 0.5f);
    EXPECT_TRUE(e.tempo_bpm == 0.0f || (e.tempo_bpm >= 39.0f && e.tempo_bpm <= 250.0f)) << e.tempo_bpm;
    for (const float f : e.features) EXPECT_TRUE(std::isfinite(f));
}

// Within 4% of the true tempo, or of its double or half.
bool tempo_matches(float estimate, float truth) {
    for (const float factor : {0.5f, 1.0f, 2.0f}) {
        if (std::fabs(estimate - truth * factor) <= 0.04f * truth * factor) return true;
    }
    return false;
}

// The parameter is the sample rate in Hz, used both to generate the sound and to analyze it.
class EveryRate : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EveryRate, SongIsMusicWithItsTempo) {
    for (const float bpm : {96.0f, 128.0f, 172.0f}) {
        const MusicEstimate e = detect(song(GetParam(), bpm, 12.0f), GetParam());
        expect_valid(e);
        EXPECT_TRUE(e.music_detected) << bpm << " BPM: probability " << e.probability;
        EXPECT_TRUE(tempo_matches(e.tempo_bpm, bpm)) << bpm << " BPM estimated as " << e.tempo_bpm;
    }
}

TEST_P(EveryRate, NoiseIsNotMusic) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        // Covers a flat spectrum and one weighted to low frequencies, where a bass line or kick
        // would also put its energy.
        for (const auto& x : {white_noise(GetParam(), 6.0f, seed), brown_noise(GetParam(), 6.0f, seed)}) {
            const MusicEstimate e = detect(x, GetParam());
            expect_valid(e);
            EXPECT_FALSE(e.music_detected) << "seed " << seed << ": probability " << e.probability;
        }
    }
}

TEST_P(EveryRate, SilenceIsNeutral) { expect_neutral(detect(std::vector<float>(3 * GetParam(), 0.0f), GetParam())); }

TEST_P(EveryRate, ConstantsAndOffsetsAreNeverMusic) {
    // A constant, or an offset over digital silence or a faint hiss, holds
    // nothing that varies: never music, whatever its value.
    const std::uint32_t rate = GetParam();
    // At 1.0e5 neighbouring floats are about 0.008 apart, so adding a hiss of 1.0e-5 changes
    // nothing and the sum is again a constant. At the smaller offsets the hiss survives the
    // addition.
    for (const float dc : {0.001f, -0.002f, 0.02f, 0.05f, 0.5f, -1.0f, 1.0e5f}) {
        // A pure constant must give the exact neutral estimate. With hiss on top, only the verdict
        // is fixed, and the probability may differ from zero.
        expect_neutral(detect(std::vector<float>(4 * rate, dc), rate));
        const MusicEstimate e = detect(plus(std::vector<float>(4 * rate, dc), white_noise(rate, 4.0f, 7, 1.0e-5f)), rate);
        expect_valid(e);
        EXPECT_FALSE(e.music_detected) << "offset " << dc << ": probability " << e.probability;
    }
}

TEST_P(EveryRate, AnOffsetDoesNotMoveTheVerdict) {
    const std::uint32_t rate = GetParam();
    // Tests both directions: an offset must neither hide a song nor turn talk into one.
    for (const auto& [x, music] : {std::pair{song(rate, 128.0f, 10.0f), true}, std::pair{talk(rate, 12.0f), false}}) {
        const MusicEstimate plain = detect(x, rate);
        // The verdict without an offset has to be right first, or an unchanged verdict below would
        // prove nothing.
        ASSERT_EQ(plain.music_detected, music) << plain.probability;
        for (const float dc : {0.002f, 0.02f, 0.05f, -0.05f}) {
            const MusicEstimate e = detect(offset(x, dc), rate);
            EXPECT_EQ(e.music_detected, music) << "offset " << dc << ": probability " << e.probability;
            // Also limits the drift of the probability, so a shift too small to flip the verdict
            // is still noticed.
            EXPECT_NEAR(e.probability, plain.probability, 0.05f) << "offset " << dc;
        }
    }
}

TEST_P(EveryRate, ASteadyNoiseFloorUnderTalkIsNotMusic) {
    // Talk at about -20 dBFS over a white hiss of -50 and -40 dBFS: the
    // pauses fill with noise, and the floor does not turn talk into music.
    // (A floor of -35 dBFS still does at 8 and 11 kHz; see bench/RESULTS.md.)
    const std::uint32_t rate = GetParam();
    const std::vector<float> x = talk(rate, 15.0f, 3);
    ASSERT_FALSE(detect(x, rate).music_detected);
    // For -40 dBFS the RMS is 0.01 and the amplitude 0.0173; for -50 dBFS the amplitude is 0.0055.
    for (const float dbfs : {-50.0f, -40.0f}) {
        // Uniform noise of amplitude a has an RMS of a / sqrt(3).
        const float amplitude = std::sqrt(3.0f) * std::pow(10.0f, dbfs / 20.0f);
        const MusicEstimate noisy = detect(plus(x, white_noise(rate, 15.0f, 11, amplitude)), rate);
        EXPECT_FALSE(noisy.music_detected) << dbfs << " dBFS: probability " << noisy.probability;
        // The counterpart: the same floor must not hide a real song, so a detector that simply
        // rejects noisy input fails here.
        const MusicEstimate e = detect(plus(song(rate, 128.0f, 15.0f), white_noise(rate, 15.0f, 11, amplitude)), rate);
        EXPECT_TRUE(e.music_detected) << "song over " << dbfs << " dBFS: probability " << e.probability;
    }
}

INSTANTIATE_TEST_SUITE_P(MusicDetector, EveryRate,
                         ::testing::Values(8000u, 11025u, 16000u, 22050u, 44100u, 48000u, 96000u, 192000u));

TEST(MusicDetector, SingleClickIsNotMusic) {
    std::vector<float> x(4 * 16000, 0.0f);
    // One full-scale sample at 1.25 s in four seconds of silence: a strong onset that never
    // repeats.
    x[20000] = 1.0f;
    const MusicEstimate e = detect(x, 16000);
    expect_valid(e);
    EXPECT_FALSE(e.music_detected);
}

TEST(MusicDetector, ClippedSongStaysMusic) {
    std::vector<float> x = song(22050, 128.0f, 12.0f);
    // A gain of 20 drives much of the waveform into the limits, which flattens the dynamics and
    // adds harmonics.
    for (float& v : x) v = std::clamp(v * 20.0f, -1.0f, 1.0f);
    const MusicEstimate e = detect(x, 22050);
    expect_valid(e);
    EXPECT_TRUE(e.music_detected) << e.probability;
}

TEST(MusicDetector, UnusableSamplesCountAsSilence) {
    // Non-finite and absurdly large samples read as zeros, whatever they are.
    const std::vector<float> clean = song(16000, 128.0f, 8.0f);
    std::vector<float> zeroed = clean;
    std::vector<float> hostile = clean;
    // The last two values are finite, so a test for NaN and infinity alone would let them through,
    // and squaring them would overflow a float.
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1.0e30f, -3.0e38f};
    // Every 211th sample from index 7 is replaced, cycling through the five bad values. The other
    // copy gets a zero at the same places.
    for (std::size_t i = 7, k = 0; i < clean.size(); i += 211, ++k) {
        zeroed[i] = 0.0f;
        hostile[i] = bad[k % 5];
    }
    const MusicEstimate e = detect(hostile, 16000);
    expect_valid(e);
    // Bit-for-bit equality shows that the bad samples are read as zeros and leave no other trace.
    expect_same(e, detect(zeroed, 16000));
}

TEST(MusicDetector, ShortBuffersAndUnusableRatesGetTheNeutralEstimate) {
    expect_neutral(detect({}, 44100));
    const std::vector<float> x = song(8000, 128.0f, 3.0f);
    expect_neutral(detect(std::vector<float>(x.begin(), x.begin() + 7999), 8000));
    expect_neutral(detect(x, 8000));  // 3 s: under kMinSeconds
    // With the 3 s case above, this places the minimum length above 3 s and at no more than 4 s.
    EXPECT_TRUE(detect(song(8000, 128.0f, 4.0f), 8000).music_detected);
    expect_neutral(detect(std::vector<float>(x.begin(), x.begin() + 10), 8000));
    expect_neutral(detect(x, 0));
    // One step outside the range on either side is refused. The two end rates themselves, tested
    // last, need only give a well-formed estimate.
    expect_neutral(detect(x, MusicDetector::kMinSampleRate - 1));
    expect_neutral(detect(x, MusicDetector::kMaxSampleRate + 1));
    expect_neutral(detect(x, UINT32_MAX));
    expect_valid(detect(x, MusicDetector::kMinSampleRate));
    expect_valid(detect(x, MusicDetector::kMaxSampleRate));
}

// 4.8 million samples in all. Half is song and half noise, so no verdict is expected, only values
// within their ranges.
TEST(MusicDetector, VeryLongBuffer) {
    // Ten minutes: the song, then as much noise.
    std::vector<float> x = song(8000, 128.0f, 300.0f);
    const std::vector<float> noise = white_noise(8000, 300.0f, 5);
    x.insert(x.end(), noise.begin(), noise.end());
    expect_valid(detect(x, 8000));
}

TEST(MusicDetector, GainDoesNotChangeTheVerdict) {
    const std::vector<float> x = song(44100, 128.0f, 10.0f);
    const MusicEstimate loud = detect(x, 44100);
    // These gains are -40 dB and about +12 dB; the larger one can take samples past 1.0. Scaling
    // by 0.01 rounds the samples, so the estimates are compared with a tolerance and not bit for
    // bit.
    for (const float gain : {0.01f, 4.0f}) {
        std::vector<float> y = x;
        for (float& v : y) v *= gain;
        const MusicEstimate e = detect(y, 44100);
        EXPECT_EQ(e.music_detected, loud.music_detected);
        EXPECT_NEAR(e.probability, loud.probability, 2e-3f) << "gain " << gain;
        EXPECT_NEAR(e.tempo_bpm, loud.tempo_bpm, 1e-2f) << "gain " << gain;
    }
}

TEST(MusicDetector, RepeatedCallsAgree) {
    const std::vector<float> x = song(48000, 150.0f, 9.0f);
    expect_same(detect(x, 48000), detect(x, 48000));
}

// ---- The engine with the detector switched on.

ContentReport judge(const std::vector<float>& x, std::uint32_t rate, Preset preset, bool detector) {
    TavrinEngine engine(preset);
    engine.set_music_detector(detector);
    return engine.analyze_audio_buffer(x, rate);
}

void expect_same_report(const ContentReport& a, const ContentReport& b) {
    EXPECT_EQ(a.is_safe, b.is_safe);
    EXPECT_EQ(float_bits(a.risk_score), float_bits(b.risk_score));
    EXPECT_EQ(a.violation_type, b.violation_type);
    EXPECT_EQ(a.audio.flagged, b.audio.flagged);
    EXPECT_EQ(a.audio.corrupted, b.audio.corrupted);
    EXPECT_EQ(float_bits(a.audio.bpm), float_bits(b.audio.bpm));
}

TEST(EngineMusicDetector, OffByDefaultAndOffIsTheTempoRule) {
    TavrinEngine engine(Preset::STRICT);
    EXPECT_FALSE(engine.get_music_detector());
    engine.set_music_detector(true);
    EXPECT_TRUE(engine.get_music_detector());
    engine.set_music_detector(false);
    const std::vector<float> x = song(22050, 128.0f, 6.0f);
    // An engine switched on and off again must report the same as one that was never touched.
    expect_same_report(engine.analyze_audio_buffer(x, 22050), TavrinEngine(Preset::STRICT).analyze_audio_buffer(x, 22050));
}

TEST(EngineMusicDetector, StrictVerdictIsTheDetectors) {
    const std::vector<float> x = song(16000, 128.0f, 10.0f);
    const MusicEstimate e = detect(x, 16000);
    ASSERT_TRUE(e.music_detected);
    const ContentReport r = judge(x, 16000, Preset::STRICT, true);
    EXPECT_FALSE(r.is_safe);
    EXPECT_EQ(r.violation_type, "MUSIC_DETECTED");
    EXPECT_TRUE(r.audio.flagged);
    // With the detector on, the risk score is its probability and the reported BPM its tempo,
    // passed on without any rounding.
    EXPECT_EQ(float_bits(r.risk_score), float_bits(e.probability));
    EXPECT_EQ(float_bits(r.audio.bpm), float_bits(e.tempo_bpm));
    TavrinEngine engine(Preset::STRICT);
    // The detector was not switched on for this engine: analyze_music() gives its estimate
    // regardless of that setting.
    expect_same(engine.analyze_music(x, 16000), e);
}

TEST(EngineMusicDetector, NoiseTheTempoRuleFlagsIsSafe) {
    // The first seed whose noise the tempo rule calls music.
    for (std::uint32_t seed = 1; seed < 200; ++seed) {
        const std::vector<float> x = brown_noise(22050, 10.0f, seed);
        if (!BPMEnergyAnalyzer().calculate_bpm(x, 22050).music_detected) continue;
        // Confirms that the engine without the detector flags this noise, so the safe report below
        // is the detector's doing.
        EXPECT_EQ(judge(x, 22050, Preset::STRICT, false).violation_type, "MUSIC_DETECTED");
        const ContentReport r = judge(x, 22050, Preset::STRICT, true);
        EXPECT_TRUE(r.is_safe) << "seed " << seed;
        EXPECT_EQ(r.violation_type, "NONE");
        EXPECT_EQ(r.risk_score, 0.0f);
        return;
    }
    // Reached only when none of the 199 seeds is flagged. Failing keeps the test from passing
    // without having compared anything.
    FAIL() << "no noise seed that the tempo rule flags";
}

TEST(EngineMusicDetector, CorruptionAndLoudnessRulesAreUnchanged) {
    std::vector<float> corrupted = song(8000, 128.0f, 3.0f);
    // Replaces one sample in 50, or 2%, with NaN.
    for (std::size_t i = 0; i < corrupted.size(); i += 50) corrupted[i] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> loud = tavrin::testing::click_train(100, 43, 2.0f, 0.85f);
    const std::vector<float> quiet = song(44100, 128.0f, 6.0f);
    for (const Preset preset : {Preset::STRICT, Preset::MODERATE}) {
        // Corrupted input must give the same report whether the detector is on or off, under both
        // presets.
        expect_same_report(judge(corrupted, 8000, preset, true), judge(corrupted, 8000, preset, false));
    }
    for (const auto* x : {&loud, &quiet}) {
        const ContentReport on = judge(*x, 44100, Preset::MODERATE, true);
        const ContentReport off = judge(*x, 44100, Preset::MODERATE, false);
        // Under MODERATE the verdict and risk score must not depend on the detector. The BPM is
        // left out of the comparison, because the detector supplies its own tempo.
        EXPECT_EQ(on.is_safe, off.is_safe);
        EXPECT_EQ(on.violation_type, off.violation_type);
        EXPECT_EQ(float_bits(on.risk_score), float_bits(off.risk_score));
    }
    // Shows that the loudness rule does fire for this input, so the comparison above covers a
    // violation as well as a safe report.
    EXPECT_EQ(judge(loud, 44100, Preset::MODERATE, true).violation_type, "HIGH_ENERGY_AUDIO");
    TavrinEngine engine(Preset::STRICT);
    expect_neutral(engine.analyze_music(corrupted, 8000));
}

// The value 7 is cast in to reach an engine whose preset has no rule: it reports no violation, yet
// the detector's tempo still appears in the report.
TEST(EngineMusicDetector, UnknownPresetRecordsNothing) {
    const std::vector<float> x = song(16000, 128.0f, 10.0f);
    const ContentReport r = judge(x, 16000, static_cast<Preset>(7), true);
    EXPECT_TRUE(r.is_safe);
    EXPECT_EQ(r.violation_type, "NONE");
    EXPECT_EQ(float_bits(r.audio.bpm), float_bits(detect(x, 16000).tempo_bpm));
}

}  // namespace

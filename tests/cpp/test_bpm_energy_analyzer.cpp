#include "audio/bpm_energy_analyzer.h"
#include "audio/tempo_kernels.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using tavrin::audio::BPMEnergyAnalyzer;
using tavrin::audio::TempoEstimate;
using tavrin::testing::click_train;
using tavrin::testing::float_bits;
using tavrin::testing::frames_with_clicks;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

void expect_zero_estimate(const TempoEstimate& t) {
    EXPECT_EQ(t.tempo_bpm, 0.0f);
    EXPECT_FALSE(t.music_detected);
    EXPECT_EQ(t.confidence, 0.0f);
}

void expect_same_estimate(const TempoEstimate& a, const TempoEstimate& b) {
    EXPECT_EQ(float_bits(a.tempo_bpm), float_bits(b.tempo_bpm)) << a.tempo_bpm << " vs " << b.tempo_bpm;
    EXPECT_EQ(a.music_detected, b.music_detected);
    EXPECT_EQ(float_bits(a.confidence), float_bits(b.confidence)) << a.confidence << " vs " << b.confidence;
}

TempoEstimate bpm(const std::vector<float>& samples, std::uint32_t rate) {
    return BPMEnergyAnalyzer().calculate_bpm(samples, rate);
}

// The three stages written out plainly as documented, sharing no code with
// the analyzer (the shared reference models).
std::vector<float> reference_envelope(const std::vector<float>& x, std::size_t frame) {
    return ref::onset_envelope(x, frame);
}

std::vector<float> reference_autocorrelation(const std::vector<float>& v) { return ref::autocorrelation(v); }

TempoEstimate reference_bpm(const std::vector<float>& samples, std::uint32_t rate) {
    const ref::Tempo t = ref::tempo(samples, rate);
    return TempoEstimate{t.bpm, t.music, t.confidence};
}

// Values spread over several orders of magnitude, so that adding them in
// any order other than the documented one changes the rounding.
std::vector<float> wide_random(std::mt19937& rng, std::size_t count) {
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-6, 6);
    std::vector<float> v(count);
    for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
}

void expect_bitwise_equal(const std::vector<float>& got, const std::vector<float>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(float_bits(got[i]), float_bits(expected[i])) << "index " << i << ": " << got[i] << " vs " << expected[i];
    }
}

// ------------------------------------------------------------ onset envelope

TEST(OnsetEnvelope, KeepsOnlyRises) {
    const std::vector<float> samples = {1, 1, 0, 0, 2, 2};
    EXPECT_EQ(BPMEnergyAnalyzer::compute_onset_envelope(samples, 2), (std::vector<float>{1, 0, 2}));
}

TEST(OnsetEnvelope, IgnoresSamplesAfterTheLastWholeFrame) {
    const std::vector<float> samples = {1, 1, 0, 0, 2, 2, 9};
    EXPECT_EQ(BPMEnergyAnalyzer::compute_onset_envelope(samples, 2), (std::vector<float>{1, 0, 2}));
}

TEST(OnsetEnvelope, NoWholeFrameOrNoFrameSizeGivesNothing) {
    const std::vector<float> samples = {1, 1, 0, 0, 2, 2};
    EXPECT_TRUE(BPMEnergyAnalyzer::compute_onset_envelope(samples, 8).empty());
    EXPECT_TRUE(BPMEnergyAnalyzer::compute_onset_envelope(samples, 0).empty());
    EXPECT_TRUE(BPMEnergyAnalyzer::compute_onset_envelope({}, 2).empty());
}

TEST(OnsetEnvelope, LevelIsRootMeanSquareOfTheFrame) {
    // Frame [3, 4]: sqrt((9 + 16) / 2) = sqrt(12.5); frame [0, 5] has the same level.
    const std::vector<float> samples = {3, 4, 0, 5, 1, 1};
    EXPECT_EQ(BPMEnergyAnalyzer::compute_onset_envelope(samples, 2), (std::vector<float>{std::sqrt(12.5f), 0, 0}));
}

TEST(OnsetEnvelope, NotANumberNeverEntersTheEnvelope) {
    // Frame 0 has a NaN level: its rise is not a number and becomes 0; frame 1
    // rises from that NaN, so it is 0 too; frame 2 rises by 1 from frame 1.
    const std::vector<float> samples = {kNaN, 0, 1, 1, 2, 2};
    EXPECT_EQ(BPMEnergyAnalyzer::compute_onset_envelope(samples, 2), (std::vector<float>{0, 0, 1}));
}

// ----------------------------------------------------------- autocorrelation

TEST(Autocorrelation, SmallCases) {
    EXPECT_EQ(BPMEnergyAnalyzer::compute_autocorrelation(std::vector<float>{1, 2, 3}),
              (std::vector<float>{14, 8, 3}));
    EXPECT_EQ(BPMEnergyAnalyzer::compute_autocorrelation(std::vector<float>{-2}), (std::vector<float>{4}));
    EXPECT_TRUE(BPMEnergyAnalyzer::compute_autocorrelation({}).empty());
}

TEST(Autocorrelation, SumsInOrderOfJ) {
    // Lag 0 of [4096, 1, 1, 1, 1]: in order of j, 2^24 + 1 rounds back to
    // 2^24 four times; summing the small terms first would give 2^24 + 4.
    const auto r = BPMEnergyAnalyzer::compute_autocorrelation(std::vector<float>{4096, 1, 1, 1, 1});
    EXPECT_EQ(r, (std::vector<float>{16777216.0f, 4099, 4098, 4097, 4096}));
}

TEST(OnsetEnvelope, MatchesReferenceOnRandomSignals) {
    std::mt19937 rng(17);
    for (const std::size_t frame : {512u, 8u, 16u, 24u, 7u, 3u, 1u}) {
        for (const std::size_t frames : {1u, 7u, 8u, 9u, 17u, 40u}) {
            SCOPED_TRACE(::testing::Message() << frames << " frames of " << frame);
            const auto samples = wide_random(rng, frames * frame + frame / 2);
            expect_bitwise_equal(BPMEnergyAnalyzer::compute_onset_envelope(samples, frame),
                                 reference_envelope(samples, frame));
        }
    }
}

TEST(Autocorrelation, MatchesReferenceOnRandomValues) {
    std::mt19937 rng(19);
    for (std::size_t n = 1; n <= 40; ++n) {
        SCOPED_TRACE(::testing::Message() << n << " values");
        const auto v = wide_random(rng, n);
        expect_bitwise_equal(BPMEnergyAnalyzer::compute_autocorrelation(v), reference_autocorrelation(v));
    }
    const auto long_values = wide_random(rng, 300);
    expect_bitwise_equal(BPMEnergyAnalyzer::compute_autocorrelation(long_values), reference_autocorrelation(long_values));
}

// --------------------------------------------------------------------- tempo

TEST(Tempo, ZeroEstimateCases) {
    expect_zero_estimate(bpm(click_train(100, 43), 0));
    // One sample short of a second, though the clicks would give a tempo.
    auto almost = click_train(87, 43);
    almost.resize(44099);
    expect_zero_estimate(bpm(almost, 44100));
    // 4500 samples at 4000 Hz make only 8 envelope values.
    expect_zero_estimate(bpm(click_train(8, 2, 0.5f, 0.0f, 404), 4000));
    // Silence, and a constant signal whose envelope rises only at the start.
    expect_zero_estimate(bpm(std::vector<float>(44100, 0.0f), 44100));
    expect_zero_estimate(bpm(std::vector<float>(44100, 0.7f), 44100));
    // At 1 Hz the 60-BPM lag truncates to 0, below the minimum lag of 1.
    expect_zero_estimate(bpm(click_train(12, 2), 1));
}

TEST(Tempo, TenEnvelopeValuesAreEnough) {
    // 5120 samples at 4000 Hz: 10 frames, lags 2..7; clicks every 2 frames.
    const TempoEstimate t = bpm(click_train(10, 2), 4000);
    EXPECT_EQ(t.tempo_bpm, 234.37498f);
    EXPECT_TRUE(t.music_detected);
    // Five clicks of level 0.5: ac[2] / ac[0] = (4 * 0.25) / (5 * 0.25).
    EXPECT_EQ(t.confidence, 0.8f);
}

TEST(Tempo, MinimumLagOfOneBelow1707Hz) {
    // At 1000 Hz fpm = 117.1875, so trunc(fpm / 200) = 0 becomes 1 and the
    // 60-BPM lag is 1. Every frame rises by the same step, so lag 1 peaks.
    std::vector<float> samples(12 * 512);
    for (std::size_t j = 0; j < 12; ++j) {
        for (std::size_t s = 0; s < 512; ++s) samples[j * 512 + s] = 0.5f * static_cast<float>(j + 1);
    }
    const TempoEstimate t = bpm(samples, 1000);
    EXPECT_EQ(t.tempo_bpm, 117.18749f);
    EXPECT_TRUE(t.music_detected);
}

struct LagCase {
    std::uint32_t rate;
    std::uint64_t min_lag, max_lag;
    float tempo_at_min, tempo_at_max, tempo_at_twice_below_min;
};

std::ostream& operator<<(std::ostream& os, const LagCase& c) { return os << c.rate << " Hz"; }

class LagRange : public ::testing::TestWithParam<LagCase> {
protected:
    // Enough frames for two clicks one period apart at max_lag + 1, and at least one second.
    std::uint64_t frames() const { return 2 * GetParam().max_lag + 3; }
};

// fr = rate / 512, min_lag = trunc(60 fr / 200), max_lag = trunc(60 fr / 60),
// tempo = 60 / (lag / fr), all evaluated with numpy float32.
INSTANTIATE_TEST_SUITE_P(Rates, LagRange,
                         ::testing::Values(LagCase{8000, 4, 15, 234.37498f, 62.5f, 156.25f},
                                           LagCase{16000, 9, 31, 208.33334f, 60.48387f, 117.18749f},
                                           LagCase{22050, 12, 43, 215.33203f, 60.092663f, 117.45384f},
                                           LagCase{44100, 25, 86, 206.71875f, 60.092663f, 107.666016f},
                                           LagCase{48000, 28, 93, 200.89287f, 60.48387f, 104.16667f}),
                         tavrin::testing::CaseName());

TEST_P(LagRange, ClicksAtTheMinimumLag) {
    const auto samples = click_train(frames(), GetParam().min_lag);
    ASSERT_GE(samples.size(), GetParam().rate);
    EXPECT_EQ(bpm(samples, GetParam().rate).tempo_bpm, GetParam().tempo_at_min);
}

TEST_P(LagRange, ClicksJustFasterThanTheMinimumLagShowAtTwiceThePeriod) {
    const auto samples = click_train(frames(), GetParam().min_lag - 1);
    EXPECT_EQ(bpm(samples, GetParam().rate).tempo_bpm, GetParam().tempo_at_twice_below_min);
}

TEST_P(LagRange, ClicksAtTheMaximumLag) {
    const auto samples = click_train(frames(), GetParam().max_lag);
    const TempoEstimate t = bpm(samples, GetParam().rate);
    EXPECT_EQ(t.tempo_bpm, GetParam().tempo_at_max);
    EXPECT_FALSE(t.music_detected);
}

TEST_P(LagRange, ClicksJustSlowerThanTheMaximumLagFindNothing) {
    expect_zero_estimate(bpm(click_train(frames(), GetParam().max_lag + 1), GetParam().rate));
}

struct MusicCase {
    std::uint64_t lag;
    float tempo;
    bool music;
};

std::ostream& operator<<(std::ostream& os, const MusicCase& c) { return os << "lag " << c.lag; }

class MusicThreshold : public ::testing::TestWithParam<MusicCase> {};

TEST_P(MusicThreshold, At44100Hz) {
    // 200 frames: clicks at 0, lag, 2 lag, ... with a confidence far above 0.15.
    const TempoEstimate t = bpm(click_train(200, GetParam().lag), 44100);
    EXPECT_EQ(t.tempo_bpm, GetParam().tempo);
    EXPECT_GT(t.confidence, 0.5f);
    EXPECT_EQ(t.music_detected, GetParam().music);
}

INSTANTIATE_TEST_SUITE_P(Lags, MusicThreshold,
                         ::testing::Values(MusicCase{43, 120.185326f, true}, MusicCase{46, 112.34715f, true},
                                           MusicCase{47, 109.95678f, false}),
                         tavrin::testing::CaseName());

TEST(Tempo, ConfidenceIsPeakOverLagZero) {
    // Clicks at frames 0, 43 and 86 of 100: ac[43] = 2 * 0.25, ac[0] = 3 * 0.25.
    const TempoEstimate t = bpm(click_train(100, 43), 44100);
    EXPECT_EQ(t.tempo_bpm, 120.185326f);
    EXPECT_EQ(t.confidence, 0.5f / 0.75f);
    EXPECT_TRUE(t.music_detected);
}

TEST(Tempo, LowConfidenceIsNotMusic) {
    // Clicks at frames 0 and 43, but frame 0 is loud (4.0): ac[43] = 4 * 0.5
    // = 2 and ac[0] = 16 + 0.25, so the confidence 2 / 16.25 is below 0.15.
    auto samples = frames_with_clicks(100, {0, 43});
    for (std::size_t s = 0; s < 512; ++s) samples[s] = 4.0f;
    const TempoEstimate t = bpm(samples, 44100);
    EXPECT_EQ(t.tempo_bpm, 120.185326f);
    EXPECT_EQ(t.confidence, 2.0f / 16.25f);
    EXPECT_FALSE(t.music_detected);
}

TEST(Tempo, TempoOfExactly110IsNotMusic) {
    // At 8448 Hz fr = 16.5 exactly, and lag 9 gives 60 / (9 / 16.5) = 110.0f
    // exactly (numpy float32); the lag range is 4..16.
    const TempoEstimate t = bpm(click_train(30, 9), 8448);
    EXPECT_EQ(t.tempo_bpm, 110.0f);
    EXPECT_EQ(t.confidence, 0.75f);
    EXPECT_FALSE(t.music_detected);
}

TEST(Tempo, ConfidenceOfExactlyPoint15IsNotMusic) {
    // Envelope 4 at frame 0 (too far from the rest to pair within lags
    // 25..86) and 1 at frames 100, 143, 186 and 229: ac[0] = 16 + 4 = 20 and
    // ac[43] = 3, so the confidence is 3 / 20, which rounds to 0.15f.
    auto samples = frames_with_clicks(240, {100, 143, 186, 229}, 1.0f);
    for (std::size_t s = 0; s < 512; ++s) samples[s] = 4.0f;
    const TempoEstimate t = bpm(samples, 44100);
    EXPECT_EQ(t.tempo_bpm, 120.185326f);
    EXPECT_EQ(t.confidence, 0.15f);
    EXPECT_FALSE(t.music_detected);
    // A fifth click: 4 / 21 is above 0.15.
    auto more = frames_with_clicks(280, {100, 143, 186, 229, 272}, 1.0f);
    for (std::size_t s = 0; s < 512; ++s) more[s] = 4.0f;
    const TempoEstimate music = bpm(more, 44100);
    EXPECT_EQ(music.confidence, 4.0f / 21.0f);
    EXPECT_TRUE(music.music_detected);
}

TEST(Tempo, ExactlyOneSecondAt44100HzReachesLag85) {
    // 44100 samples make 86 envelope values, so the largest lag is 85.
    const auto second = frames_with_clicks(86, {0, 85}, 0.5f, 0.0f, 44100 - 86 * 512);
    ASSERT_EQ(second.size(), 44100u);
    const TempoEstimate t = bpm(second, 44100);
    EXPECT_EQ(t.tempo_bpm, 60.799633f);
    EXPECT_EQ(t.confidence, 0.5f);
    // One frame more and lag 86 is reachable.
    const TempoEstimate longer = bpm(frames_with_clicks(87, {0, 86}), 44100);
    EXPECT_EQ(longer.tempo_bpm, 60.092663f);
}

TEST(Tempo, TiesPickTheSmallerLag) {
    // Clicks at 0, 30 and 70: lags 30, 40 and 70 each hold 0.25.
    const TempoEstimate t = bpm(frames_with_clicks(100, {0, 30, 70}), 44100);
    EXPECT_EQ(t.tempo_bpm, 172.26562f);
    EXPECT_EQ(t.confidence, 0.25f / 0.75f);
    EXPECT_TRUE(t.music_detected);
}

TEST(Tempo, ToleratedNotANumberFrameLeavesTheEstimate) {
    // 51200 samples tolerate 512 bad ones (1%): a whole frame of NaN right
    // after the first click. Its rise and the next frame's rise are both 0,
    // which they were anyway, so the estimate is that of the clean buffer.
    auto samples = click_train(100, 43);
    const TempoEstimate clean = bpm(samples, 44100);
    for (std::size_t s = 512; s < 1024; ++s) samples[s] = kNaN;
    const TempoEstimate t = bpm(samples, 44100);
    expect_same_estimate(t, clean);
    EXPECT_EQ(t.tempo_bpm, 120.185326f);
    EXPECT_TRUE(t.music_detected);
    expect_same_estimate(t, reference_bpm(samples, 44100));
}

TEST(Tempo, AgreesWithPlainReference) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::bernoulli_distribution burst(0.2);
    for (const std::uint32_t rate : {4000u, 8000u, 11025u, 22050u, 44100u, 48000u}) {
        for (int trial = 0; trial < 3; ++trial) {
            // Noise with random loud frames, at least one second long.
            const std::size_t frames = rate / 512 + 10 + static_cast<std::size_t>(trial) * 37;
            std::vector<float> samples(frames * 512 + 100);
            for (std::size_t j = 0; j < frames; ++j) {
                const float gain = burst(rng) ? 1.0f : 0.1f;
                for (std::size_t s = 0; s < 512; ++s) samples[j * 512 + s] = gain * noise(rng);
            }
            // A few frames of widely spread values, so every sum's order shows.
            const auto wide = wide_random(rng, 4 * 512);
            std::copy(wide.begin(), wide.end(), samples.begin() + static_cast<long>((frames / 2) * 512));
            const TempoEstimate expected = reference_bpm(samples, rate);
            ASSERT_GT(expected.tempo_bpm, 0.0f) << rate;
            expect_same_estimate(bpm(samples, rate), expected);
        }
        // Click trains at a few periods as well.
        for (const std::uint64_t period : {3u, 5u, 13u, 29u}) {
            const auto samples = click_train(rate / 512 + 60, period, 0.9f, 0.05f, 17);
            expect_same_estimate(bpm(samples, rate), reference_bpm(samples, rate));
        }
    }
}

}  // namespace

namespace {

// Energies measured by a caller in its own pass give the same estimate as
// calculate_bpm reading the samples itself, for every length and rate.
TEST(TempoFromFrameEnergies, EqualsCalculateBpm) {
    std::mt19937 rng(99);
    const std::vector<std::pair<std::size_t, std::uint32_t>> cases = {
        {0, 8000}, {5119, 4000}, {5120, 4000}, {8000, 8000}, {44099, 44100}, {44100, 44100},
        {100000, 44100}, {30000, 22050}, {9000, 0}, {20000, 8448}};
    for (const auto& [size, rate] : cases) {
        std::vector<float> samples = wide_random(rng, size);
        for (std::size_t i = 0; i < size; i += 4000) samples[i] = 3.0f;  // a beat to find
        const std::uint64_t frames = size / BPMEnergyAnalyzer::kFrameSize;
        std::vector<float> energies(frames);
        tavrin::audio::frame_energies(tavrin::audio::TempoKernel::kScalar, samples.data(), frames,
                                      BPMEnergyAnalyzer::kFrameSize, energies.data());
        SCOPED_TRACE(::testing::Message() << size << " samples at " << rate << " Hz");
        expect_same_estimate(BPMEnergyAnalyzer().estimate_from_frame_energies(energies, size, rate),
                             BPMEnergyAnalyzer().calculate_bpm(samples, rate));
    }
}

}  // namespace

/*
 * Tests the analysis of float sample buffers along two lines: whether a buffer counts as
 * corrupted, and which level, transform and centroid it yields otherwise. Buffers are built by
 * hand or with sine(), passed to analyze(), and the result is held against hand-worked numbers,
 * numpy values or the reference model behind reference_dft and reference_centroid. The static
 * functions are compared with analyze() too, so both routes must give the same answer. Comparisons
 * through float_bits demand identical bits and so pin the order and precision of the arithmetic,
 * while EXPECT_NEAR leaves room for rounding.
 */
#include "audio/spectrum_analyzer.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "test_support.h"

namespace {

using tavrin::audio::SpectrumAnalyzer;
using tavrin::audio::SpectrumResult;
using tavrin::testing::float_bits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A corrupted result carries no partial measurements: level and centroid must be exactly 0 beside
// the flag.
void expect_corrupted(const SpectrumResult& r) {
    EXPECT_TRUE(r.is_corrupted);
    EXPECT_EQ(r.rms_energy, 0.0f);
    EXPECT_EQ(r.spectral_centroid, 0.0f);
}

// The windowed transform and the centroid written out as documented (the
// shared reference models): the window evaluated inside the sample loop,
// every step in single precision with libm's single-precision sine and cosine.
std::vector<std::complex<float>> reference_dft(std::span<const float> x) { return ref::dft(x); }

float reference_centroid(std::span<const float> samples, std::uint32_t sample_rate) {
    return ref::analyze_spectrum(samples, sample_rate).centroid;
}

// Evaluates the phase in double from the index n rather than by adding up steps, so errors do not
// grow along the buffer; the one rounding to float happens per finished sample. At 500 Hz and 8000
// Hz one period is 16 samples, so 1024 samples hold 64 whole periods.
std::vector<float> sine(double frequency, double rate, std::size_t count, double amplitude = 1.0) {
    std::vector<float> x(count);
    for (std::size_t n = 0; n < count; ++n) {
        x[n] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate));
    }
    return x;
}

// An empty buffer and a rate of 0 are each enough on their own to make the result corrupted, as
// the first two calls show.
TEST(SpectrumAnalyzer, EmptyOrZeroRateIsCorrupted) {
    const SpectrumAnalyzer analyzer;
    const std::vector<float> samples(100, 0.25f);
    expect_corrupted(analyzer.analyze({}, 8000));
    expect_corrupted(analyzer.analyze(samples, 0));
    expect_corrupted(analyzer.analyze({}, 0));
}

// One buffer of `size` samples with `bad_value` written at the given positions. Positions must be
// below `size`, since the test indexes without a check, and `name` becomes part of the test name,
// so it may hold letters, digits and underscores alone.
struct BadSampleCase {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> bad_positions;
    float bad_value;
    bool corrupted;
};

// Lets gtest print a case by its name when it lists parameters or reports a failure.
std::ostream& operator<<(std::ostream& os, const BadSampleCase& c) { return os << c.name; }

class BadSamples : public ::testing::TestWithParam<BadSampleCase> {};

// The limit is size / 100 in whole numbers, and reaching it is still tolerated: 100 samples allow
// 1 bad one, 200 allow 2, but 99 allow none.
TEST_P(BadSamples, ToleratedUpToOnePercentRoundedDown) {
    const BadSampleCase& c = GetParam();
    std::vector<float> samples(c.size, 0.5f);
    for (const std::size_t p : c.bad_positions) samples[p] = c.bad_value;
    const SpectrumAnalyzer analyzer;
    const SpectrumResult r = analyzer.analyze(samples, 8000);
    if (c.corrupted) {
        expect_corrupted(r);
    } else {
        EXPECT_FALSE(r.is_corrupted);
        // The finite samples are all 0.5: the level over them alone is
        // exactly 0.5 (dividing by the full size would give less).
        EXPECT_EQ(r.rms_energy, 0.5f);
    }
    // The static check must reach the same verdict without running the whole analysis result
    // through analyze().
    EXPECT_EQ(SpectrumAnalyzer::is_corrupted(samples, 8000), c.corrupted);
}

// The cases sit on both sides of the limit, at the first, last and inner positions, and mix NaN
// with both infinities. A single sample has a limit of 1 / 100 = 0, so one NaN alone corrupts it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSamples,
    ::testing::Values(BadSampleCase{"hundred_one_nan", 100, {37}, kNaN, false},
                      BadSampleCase{"hundred_two_nans", 100, {0, 99}, kNaN, true},
                      BadSampleCase{"ninety_nine_one_inf", 99, {50}, kInf, true},
                      BadSampleCase{"ninety_nine_one_nan", 99, {0}, kNaN, true},
                      BadSampleCase{"hundred_minus_inf", 100, {99}, -kInf, false},
                      BadSampleCase{"two_hundred_two_infs", 200, {3, 4}, kInf, false},
                      BadSampleCase{"two_hundred_three_infs", 200, {3, 4, 5}, -kInf, true},
                      BadSampleCase{"one_nan_alone", 1, {0}, kNaN, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpectrumAnalyzer, EveryKindOfNonFiniteValueIsBad) {
    // Quiet and signalling NaNs, NaNs with the sign bit or a payload, and both infinities.
    const std::uint32_t bad_bits[] = {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFF800001u,
                                      0x7FFFFFFFu, 0xFFFFFFFFu, 0x7F800000u, 0xFF800000u};
    for (const std::uint32_t bits : bad_bits) {
        // With 99 samples the limit is 0, so this one value decides the verdict.
        std::vector<float> samples(99, 0.5f);
        samples[40] = std::bit_cast<float>(bits);
        EXPECT_TRUE(SpectrumAnalyzer().analyze(samples, 8000).is_corrupted) << std::hex << bits;
        EXPECT_TRUE(SpectrumAnalyzer::is_corrupted(samples, 8000)) << std::hex << bits;
    }
    // The largest finite values and the smallest subnormal are good samples.
    for (const std::uint32_t bits : {0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x80000000u}) {
        // The last pattern, 0x80000000, is negative zero: a set sign bit alone does not make a
        // sample bad.
        std::vector<float> samples(99, 0.5f);
        samples[40] = std::bit_cast<float>(bits);
        EXPECT_FALSE(SpectrumAnalyzer().analyze(samples, 8000).is_corrupted) << std::hex << bits;
        EXPECT_FALSE(SpectrumAnalyzer::is_corrupted(samples, 8000)) << std::hex << bits;
    }
}

TEST(SpectrumAnalyzer, LongBufferCountsEveryBadSample) {
    // 2,500,000 samples tolerate 25,000 bad ones, spread over the whole buffer.
    const std::size_t size = 2'500'000;
    std::vector<float> samples(size, 0.25f);
    // The last position written is 24,999 * 100 + 7 = 2,499,907. Odd k gives NaN and even k minus
    // infinity, so both kinds must go into one common count.
    for (std::size_t k = 0; k < 25'000; ++k) samples[k * 100 + 7] = (k % 2) ? kNaN : -kInf;
    const SpectrumAnalyzer analyzer;
    const SpectrumResult tolerated = analyzer.analyze(samples, 48000);
    EXPECT_FALSE(tolerated.is_corrupted);
    EXPECT_FALSE(SpectrumAnalyzer::is_corrupted(samples, 48000));
    EXPECT_EQ(float_bits(SpectrumAnalyzer::rms_energy(samples)), float_bits(tolerated.rms_energy));
    // Index 2,499,999 is not among the positions filled above, so this raises the count to 25,001
    // instead of overwriting a bad sample.
    samples[size - 1] = kNaN;  // one more, in the last block
    EXPECT_TRUE(analyzer.analyze(samples, 48000).is_corrupted);
    EXPECT_TRUE(SpectrumAnalyzer::is_corrupted(samples, 48000));
}

TEST(SpectrumAnalyzer, ToleratedNanReachesTheTransform) {
    // The tolerated NaN is not removed before the transform, so every
    // magnitude is NaN, the total fails the threshold test and the centroid is 0.
    std::vector<float> samples = sine(500, 8000, 100);
    // One bad sample in 100 is just within the limit, so the analysis goes on and the NaN gets as
    // far as the transform.
    samples[10] = kNaN;
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 8000);
    EXPECT_FALSE(r.is_corrupted);
    EXPECT_EQ(r.spectral_centroid, 0.0f);
    EXPECT_TRUE(std::isnan(SpectrumAnalyzer::compute_dft(samples)[3].real()));
}

// An infinite level does not imply corruption: the verdict looks at the input samples, not at what
// their squares add up to.
TEST(SpectrumAnalyzer, LargestFiniteValueIsNotBad) {
    std::vector<float> samples(50, 0.0f);
    samples[0] = std::numeric_limits<float>::max();
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 8000);
    EXPECT_FALSE(r.is_corrupted);
    EXPECT_EQ(r.rms_energy, kInf);  // its square overflows
}

// One sample gives one bin, the DC bin, which the centroid leaves out. Nothing is left to weigh,
// so the centroid is 0 while the level is still sqrt(0.25) = 0.5.
TEST(SpectrumAnalyzer, SingleSample) {
    const std::vector<float> samples = {0.5f};
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 8000);
    EXPECT_FALSE(r.is_corrupted);
    EXPECT_EQ(r.rms_energy, 0.5f);
    EXPECT_EQ(r.spectral_centroid, 0.0f);
}

// With every magnitude 0 the centroid would be 0 / 0; the expected result is 0, not NaN.
TEST(SpectrumAnalyzer, Silence) {
    const std::vector<float> samples(1024, 0.0f);
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 8000);
    EXPECT_FALSE(r.is_corrupted);
    EXPECT_EQ(r.rms_energy, 0.0f);
    EXPECT_EQ(r.spectral_centroid, 0.0f);
}

// The bin width is 8000 / 1024 = 7.8125 Hz, so 500 Hz falls exactly on bin 64 and the centroid
// lies close to it.
TEST(SpectrumAnalyzer, SineAt500HzSampledAt8kHz) {
    const std::vector<float> samples = sine(500, 8000, 1024);
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 8000);
    EXPECT_FALSE(r.is_corrupted);
    // Sum of squares accumulated in order in float32 with numpy, then sqrt.
    EXPECT_EQ(r.rms_energy, 0.70710677f);
    // numpy float32 gives 500.3682 with correctly rounded sin/cos and
    // 500.36832 with its own float32 sin/cos.
    EXPECT_NEAR(r.spectral_centroid, 500.3682f, 1e-3f);
    EXPECT_EQ(float_bits(r.spectral_centroid), float_bits(reference_centroid(samples, 8000)));
}

// The level follows from both parts: (1024 * 0.5 + 3072 * 0.03125) / 4096 = 0.1484, whose root is
// 0.3853. The centroid stays at the value of the first sine, since the transform stops after 1024
// samples.
TEST(SpectrumAnalyzer, LongBufferLevelCoversAllTransformOnlyTheStart) {
    // 1024 samples of a 500 Hz sine, then 3072 samples of a quieter 3 kHz sine.
    std::vector<float> samples = sine(500, 8000, 1024);
    const std::vector<float> rest = sine(3000, 8000, 4096, 0.25);
    samples.insert(samples.end(), rest.begin() + 1024, rest.end());
    ASSERT_EQ(samples.size(), 4096u);
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 8000);
    EXPECT_FALSE(r.is_corrupted);
    EXPECT_EQ(r.rms_energy, 0.38527587f);  // numpy float32 over all 4096 samples
    // Equal bits for the head alone show that nothing after sample 1024 enters the centroid; the 3
    // kHz part would pull it upwards.
    const SpectrumResult head = SpectrumAnalyzer().analyze(std::span(samples).first(1024), 8000);
    EXPECT_EQ(float_bits(r.spectral_centroid), float_bits(head.spectral_centroid));
    EXPECT_NEAR(r.spectral_centroid, 500.3682f, 1e-3f);
}

TEST(SpectrumAnalyzer, CentroidSkipsDcAndIncludesTheLastBin) {
    // Four samples: Hann window (0, 0.75, 0.75, 0) turns [0, 1, -1, 0] into
    // [0, 0.75, -0.75, 0]. By hand: |X1| = |0.75 - 0.75i| = 1.06066,
    // |X2| = |-1.5| = 1.5; at 4000 Hz the bin width is 1000 Hz, so the
    // centroid is (1000 * 1.06066 + 2000 * 1.5) / 2.56066 = 1585.79 Hz.
    const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 0.0f};
    const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 4000);
    // The level uses the samples before windowing: sqrt(2 / 4) = 0.7071, where the windowed ones
    // would give sqrt(1.125 / 4) = 0.5303.
    EXPECT_EQ(r.rms_energy, 0.70710677f);
    EXPECT_NEAR(r.spectral_centroid, 1585.79f, 0.01f);
    // The bin width follows the sample rate.
    EXPECT_NEAR(SpectrumAnalyzer().analyze(samples, 8000).spectral_centroid, 3171.57f, 0.02f);
}

// The count is size / 2 + 1 with whole-number division, so 8 and 9 samples both give 5 bins, and
// the empty buffer still gives one.
TEST(SpectrumAnalyzer, DftBinCounts) {
    for (const auto& [size, bins] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 1}, {1, 1}, {2, 2}, {3, 2}, {8, 5}, {9, 5}, {1024, 513}}) {
        const std::vector<float> samples(size, 0.25f);
        EXPECT_EQ(SpectrumAnalyzer::compute_dft(samples).size(), bins) << size << " samples";
    }
    const auto none = SpectrumAnalyzer::compute_dft({});
    EXPECT_EQ(none[0], std::complex<float>(0.0f, 0.0f));
}

TEST(SpectrumAnalyzer, DftOfThreeOnes) {
    // Window over three samples: (1 - cos(0)) / 2 = 0, (1 - cos(pi)) / 2 = 1,
    // (1 - cos(2 pi)) / 2 = 0, so only x[1] = 1 remains: X[k] = e^(-2 pi i k / 3).
    const std::vector<float> samples = {1.0f, 1.0f, 1.0f};
    const auto bins = SpectrumAnalyzer::compute_dft(samples);
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_NEAR(bins[0].real(), 1.0f, 1e-6f);
    EXPECT_NEAR(bins[0].imag(), 0.0f, 1e-6f);
    EXPECT_NEAR(bins[1].real(), -0.5f, 1e-6f);
    EXPECT_NEAR(bins[1].imag(), -0.8660254f, 1e-6f);
}

// The sizes cover even and odd lengths, powers of two and others. Both sides work on the same
// samples, so the test does not depend on which values the generator yields.
TEST(SpectrumAnalyzer, DftMatchesTheDocumentedSumExactly) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const std::size_t size : {2u, 5u, 16u, 33u, 100u}) {
        std::vector<float> samples(size);
        for (float& s : samples) s = value(rng);
        const auto got = SpectrumAnalyzer::compute_dft(samples);
        const auto expected = reference_dft(samples);
        // Must stop the test on a mismatch, because the loop indexes both vectors by the size of
        // one.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(float_bits(got[k].real()), float_bits(expected[k].real())) << size << " bin " << k;
            EXPECT_EQ(float_bits(got[k].imag()), float_bits(expected[k].imag())) << size << " bin " << k;
        }
    }
}

// The 1500-sample buffer goes past the 1024 samples that are transformed, so the reference has to
// cut it at the same place.
TEST(SpectrumAnalyzer, CentroidMatchesReferenceOnRandomBuffers) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const std::size_t size : {3u, 64u, 1000u, 1500u}) {
        std::vector<float> samples(size);
        for (float& s : samples) s = value(rng);
        const SpectrumResult r = SpectrumAnalyzer().analyze(samples, 22050);
        EXPECT_EQ(float_bits(r.spectral_centroid), float_bits(reference_centroid(samples, 22050))) << size;
    }
}

// The last two buffers hold one and two bad samples in 100, one on each side of the limit, and
// rate 0 makes even the clean buffers corrupted.
TEST(SpectrumAnalyzer, SeparateVerdictsAgreeWithAnalyze) {
    std::vector<std::vector<float>> buffers = {
        {0.5f}, std::vector<float>(100, 0.5f), sine(440, 8000, 3000), std::vector<float>(1024, 0.0f)};
    buffers.push_back(std::vector<float>(100, 0.25f));
    buffers.back()[4] = kNaN;
    buffers.push_back(std::vector<float>(100, 0.25f));
    buffers.back()[4] = kNaN;
    buffers.back()[5] = kInf;
    const SpectrumAnalyzer analyzer;
    for (const auto& samples : buffers) {
        for (const std::uint32_t rate : {0u, 8000u}) {
            const SpectrumResult r = analyzer.analyze(samples, rate);
            EXPECT_EQ(SpectrumAnalyzer::is_corrupted(samples, rate), r.is_corrupted);
            // A corrupted result has its level set to 0, so comparing it with the separately
            // computed level makes sense only for accepted buffers.
            if (!r.is_corrupted) {
                EXPECT_EQ(float_bits(SpectrumAnalyzer::rms_energy(samples)), float_bits(r.rms_energy));
            }
        }
    }
    EXPECT_TRUE(SpectrumAnalyzer::is_corrupted({}, 8000));
}

}  // namespace

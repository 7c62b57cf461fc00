// Every tempo kernel this processor runs must reproduce the plain in-order
// sums bit for bit: frame energies and autocorrelation lags.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/tempo_kernels.h"

namespace tavrin::audio {
namespace {

// Runs each kernel on seeded noise and compares its output with a scalar loop that adds products
// in index order. The parameterized fixture supplies the kernel and skips it where the processor
// can't run it, and random_signal plants the awkward values both sum tests share. Comparison is by
// bytes, so 0.0 and -0.0 differ and NaNs match only with identical payloads. A separate plain test
// checks kernel availability without the skip.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class TempoKernelTest : public ::testing::TestWithParam<TempoKernel> {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so unsupported instructions are not
        // executed.
        if (!tempo_kernel_available(GetParam())) GTEST_SKIP() << "processor lacks this kernel";
    }
};

std::vector<float> random_signal(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> noise(0.0f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = noise(rng);
    // Values whose sums round differently in any other order, and non-finite ones.
    if (n > 3) {
        // Finite itself, but its square, 1e40, exceeds the float range and becomes infinity.
        x[n / 3] = 1e20f;
        x[n / 2] = -3e-39f;
        x[n - 1] = std::numeric_limits<float>::quiet_NaN();
    }
    return x;
}

TEST_P(TempoKernelTest, FrameEnergiesMatchInOrderSums) {
    std::mt19937 rng(7);
    for (std::uint64_t frame_size : {1u, 7u, 8u, 16u, 24u, 512u}) {
        for (std::uint64_t frames : {0u, 1u, 7u, 8u, 9u, 33u}) {
            std::vector<float> x = random_signal(rng, frames * frame_size);
            // The step of 37 alternates parity: index 5 becomes infinity, 42 is negated, 79
            // becomes infinity.
            for (std::size_t i = 5; i < x.size(); i += 37) x[i] = i % 2 ? std::numeric_limits<float>::infinity() : -x[i];
            // Counts input samples, not squares: 1e20 is finite here even though its square
            // overflows.
            std::uint64_t non_finite = 0;
            for (const float v : x) non_finite += std::isfinite(v) ? 0 : 1;
            std::vector<float> got(frames);
            EXPECT_EQ(frame_energies(GetParam(), x.data(), frames, frame_size, got.data()), non_finite)
                << frames << " frames of " << frame_size;
            for (std::uint64_t j = 0; j < frames; ++j) {
                float expected = 0.0f;
                for (std::uint64_t s = 0; s < frame_size; ++s) {
                    const float v = x[j * frame_size + s];
                    // Rounds the square before the addition; a fused multiply-add rounds once and
                    // can differ in the last bit.
                    const float square = v * v;
                    expected = expected + square;
                }
                // A NaN's sign and payload may depend on operand order, so any NaN matches any
                // other.
                EXPECT_TRUE(same_bits(got[j], expected) || (std::isnan(got[j]) && std::isnan(expected)))
                    << "frame " << j << " of " << frames << ", size " << frame_size;
            }
        }
    }
}

TEST_P(TempoKernelTest, LagSumsMatchInOrderSums) {
    std::mt19937 rng(11);
    for (std::size_t n : {1u, 2u, 9u, 17u, 40u, 300u}) {
        std::vector<float> v = random_signal(rng, n);
        v.back() = 0.25f;  // keep the sums finite so every bit is compared
        for (std::size_t first = 0; first < n; first += 3) {
            // Gives 1, 8 and 9 lags, then all remaining ones, clamped to n - 1. With n 17 and
            // first 0, last is 0, 7, 8 and 16.
            for (std::size_t last : {first, std::min(n - 1, first + 7), std::min(n - 1, first + 8), n - 1}) {
                std::vector<float> got(last - first + 1);
                lag_sums(GetParam(), v, first, last, got.data());
                for (std::size_t lag = first; lag <= last; ++lag) {
                    float expected = 0.0f;
                    // Sums n - lag products, so lag n - 1 has just one.
                    for (std::size_t j = 0; j + lag < n; ++j) {
                        const float product = v[j + lag] * v[j];
                        expected = expected + product;
                    }
                    EXPECT_TRUE(same_bits(got[lag - first], expected)) << "n " << n << " lag " << lag;
                }
            }
        }
    }
}

TEST(TempoKernels, ScalarIsAlwaysAvailableAndTheFastestIsAvailable) {
    EXPECT_TRUE(tempo_kernel_available(TempoKernel::kScalar));
    EXPECT_TRUE(tempo_kernel_available(fastest_tempo_kernel()));
}

INSTANTIATE_TEST_SUITE_P(Kernels, TempoKernelTest, ::testing::Values(TempoKernel::kScalar, TempoKernel::kAvx2),
                         [](const ::testing::TestParamInfo<TempoKernel>& info) {
                             // Test names must be unique within the suite; a third kernel would
                             // also be named Avx2 unless this changes.
                             return std::string(info.param == TempoKernel::kScalar ? "Scalar" : "Avx2");
                         });

}  // namespace
}  // namespace tavrin::audio

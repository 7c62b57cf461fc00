// Every skin-count kernel this processor runs must count exactly the pixels
// the scalar rule accepts, whatever the image size, channel count or content.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "visual/skin_contour_analyzer.h"
#include "visual/skin_kernels.h"

namespace tavrin::visual {
namespace {

// Needs at least 3 channels and pixels * channels bytes, as it reads three bytes at each pixel
// start. With zero pixels it returns 0 without touching the data.
std::uint64_t rule_count(const std::vector<std::uint8_t>& bytes, std::uint64_t pixels, std::uint64_t channels) {
    std::uint64_t skin = 0;
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = bytes.data() + i * channels;
        skin += SkinContourAnalyzer::is_skin_pixel_rgb(p[0], p[1], p[2]) ? 1 : 0;
    }
    return skin;
}

class SkinKernelTest : public ::testing::TestWithParam<SkinKernel> {
protected:
    // A skip raised in SetUp keeps the test body from running, so a kernel is never called on a
    // processor that cannot execute it.
    void SetUp() override {
        if (!skin_kernel_available(GetParam())) GTEST_SKIP() << "processor lacks this kernel";
    }
};

TEST_P(SkinKernelTest, CountsEveryColourLikeTheRule) {
    for (std::uint64_t channels : {3u, 4u, 5u}) {
        // All 2^24 colours, in rows of 256 blue values, padded with varying extra bytes.
        std::vector<std::uint8_t> row(256 * channels);
        std::uint64_t expected = 0;
        std::uint64_t counted = 0;
        for (int r = 0; r < 256; ++r) {
            for (int g = 0; g < 256; ++g) {
                for (int b = 0; b < 256; ++b) {
                    std::uint8_t* p = row.data() + b * channels;
                    p[0] = static_cast<std::uint8_t>(r);
                    p[1] = static_cast<std::uint8_t>(g);
                    p[2] = static_cast<std::uint8_t>(b);
                    for (std::uint64_t extra = 3; extra < channels; ++extra) p[extra] = static_cast<std::uint8_t>(r ^ b);
                }
                // Each call sees one row of 256 pixels with fixed red and green; the sums over all
                // 65536 rows are compared at the end.
                expected += rule_count(row, 256, channels);
                counted += count_skin_pixels(GetParam(), row.data(), 256, channels);
            }
        }
        EXPECT_EQ(counted, expected) << channels << " channels";
    }
}

TEST_P(SkinKernelTest, HandlesEveryLengthAndRandomContent) {
    std::mt19937 rng(20261215);
    for (std::uint64_t channels : {3u, 4u, 6u}) {
        // Length 0 is included: data() may then be null, and the kernel has to return 0.
        for (std::uint64_t pixels = 0; pixels <= 100; ++pixels) {
            // Exactly sized buffers, so a kernel that reads past the last pixel
            // is caught by the address sanitizer build.
            std::vector<std::uint8_t> bytes(pixels * channels);
            // About half the bytes are drawn from 60 to 255, above the rule's three lower bounds,
            // so skin pixels occur often enough; the rest cover the full byte range.
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(rng() % 2 ? 60 + rng() % 196 : rng());
            EXPECT_EQ(count_skin_pixels(GetParam(), bytes.data(), pixels, channels), rule_count(bytes, pixels, channels))
                << pixels << " pixels of " << channels << " channels";
        }
    }
}

// Uses plain TEST, not the fixture, so it runs on every processor and is never skipped.
TEST(SkinKernels, ScalarIsAlwaysAvailableAndTheFastestIsAvailable) {
    EXPECT_TRUE(skin_kernel_available(SkinKernel::kScalar));
    EXPECT_TRUE(skin_kernel_available(fastest_skin_kernel()));
}

std::string kernel_name(const ::testing::TestParamInfo<SkinKernel>& info) {
    switch (info.param) {
        case SkinKernel::kAvx2:
            return "Avx2";
        case SkinKernel::kAvx512:
            return "Avx512";
        // Covers kScalar. A kernel added to the list below needs its own case, since GoogleTest
        // rejects duplicate test names.
        default:
            return "Scalar";
    }
}

// All three kernels are listed regardless of the processor; unavailable ones show up as skipped.
INSTANTIATE_TEST_SUITE_P(Kernels, SkinKernelTest,
                         ::testing::Values(SkinKernel::kScalar, SkinKernel::kAvx2, SkinKernel::kAvx512), kernel_name);

}  // namespace
}  // namespace tavrin::visual

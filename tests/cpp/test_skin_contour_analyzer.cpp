/*
 * Checks the skin-colour rule of SkinContourAnalyzer and the ratio and mask derived from it.
 * Hand-picked boundary colours come first; then reference_skin, a second implementation of the
 * rule, is the yardstick for all 2^24 colours, for 256 x 256 slices and for small random images.
 * The remaining tests use tiny images to pin down pixel order, extra channels and the results when
 * sizes, channel count and data do not fit together. In those cases the ratio is 0, while the mask
 * keeps one zero per pixel as long as the pixel count can be represented.
 */
#include "visual/skin_contour_analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using tavrin::testing::kSkin;
using tavrin::testing::kWhite;
using tavrin::testing::OwnedImage;
using tavrin::testing::Rgb;
using tavrin::visual::ImageBuffer;
using tavrin::visual::SkinContourAnalyzer;

struct ColourCase {
    Rgb colour;
    bool skin;
    // Only printed with the case, never asserted, so the figures in it must be kept right by hand.
    const char* why;
};

// Found by GoogleTest when it prints a failing parameter. The int casts make the byte components
// appear as numbers instead of characters.
std::ostream& operator<<(std::ostream& os, const ColourCase& c) {
    return os << "(" << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b) << ") " << c.why;
}

class SkinColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(SkinColour, Classified) {
    const Rgb c = GetParam().colour;
    EXPECT_EQ(SkinContourAnalyzer::is_skin_pixel_rgb(c.r, c.g, c.b), GetParam().skin);
}

// The cases around 95, 40 and 20 change one component by one from the accepted (96, 41, 21), so
// each isolates a single bound. The two Cr cases at 173 do the same for rounding: both come to 173
// on paper, but (138, 48, 48) lands just above it in float and is rejected.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, SkinColour,
    ::testing::Values(ColourCase{{200, 120, 90}, true, "Cb 99.50, Cr 170.44"},
                      ColourCase{{96, 41, 21}, true, "just above every byte bound"},
                      ColourCase{{95, 41, 21}, false, "R must exceed 95"},
                      ColourCase{{96, 40, 21}, false, "G must exceed 40"},
                      ColourCase{{96, 41, 20}, false, "B must exceed 20"},
                      ColourCase{{255, 255, 255}, false, "no spread"},
                      ColourCase{{255, 0, 0}, false, "G too low"},
                      ColourCase{{200, 150, 40}, false, "Cb 64.56"},
                      ColourCase{{150, 50, 25}, false, "Cr 180.03"},
                      ColourCase{{138, 48, 48}, false, "Cr 173.00002 in single precision"},
                      ColourCase{{178, 88, 88}, true, "Cr exactly 173"},
                      ColourCase{{90, 120, 200}, false, "blue-first order is not swapped"},
                      ColourCase{{120, 110, 100}, false, "R - G only 10"},
                      ColourCase{{150, 100, 160}, false, "R not above B"}),
                         tavrin::testing::CaseName());

// The rule re-derived step by step; every intermediate is forced through a
// single-precision variable so that nothing is kept wider or fused.
bool reference_skin(int r, int g, int b) {
    if (!(r > 95 && g > 40 && b > 20)) return false;
    const int hi = std::max({r, g, b});
    const int lo = std::min({r, g, b});
    if (!(hi - lo > 15)) return false;
    // With r > g required as well, only a positive difference can pass, so this amounts to r - g >
    // 15 and r > b. For (120, 110, 100) the spread of 20 passes the check above, but r - g = 10
    // fails here.
    if (!((r - g > 15 || g - r > 15) && r > g && r > b)) return false;
    const volatile float R = static_cast<float>(r);
    const volatile float G = static_cast<float>(g);
    const volatile float B = static_cast<float>(b);
    volatile float t = 0.168736f * R;
    // The order of the terms matters, because each step rounds to float. Regrouping them can move
    // a colour across a limit and change the expected total.
    volatile float cb = 128.0f - t;
    t = 0.331264f * G;
    cb = cb - t;
    t = 0.5f * B;
    cb = cb + t;
    if (!(cb >= 77.0f && cb <= 127.0f)) return false;
    t = 0.5f * R;
    // Half a byte value plus 128 is exact in float, so rounding enters only with the green and
    // blue terms. For (178, 88, 88) the start value is 217 and the two terms take away 44, leaving
    // exactly 173, which the inclusive limit accepts.
    volatile float cr = t + 128.0f;
    t = 0.418688f * G;
    cr = cr - t;
    t = 0.081312f * B;
    cr = cr - t;
    return cr >= 133.0f && cr <= 173.0f;
}

TEST(SkinRule, AgreesWithReferenceOnEveryColour) {
    std::uint64_t skin = 0;
    std::uint64_t mismatches = 0;
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                const bool got = SkinContourAnalyzer::is_skin_pixel_rgb(static_cast<std::uint8_t>(r),
                                                                        static_cast<std::uint8_t>(g),
                                                                        static_cast<std::uint8_t>(b));
                skin += got ? 1 : 0;
                // The increment runs only after a disagreement, so mismatches counts all of them
                // while just the first five are printed.
                if (got != reference_skin(r, g, b) && ++mismatches <= 5) {
                    ADD_FAILURE() << "(" << r << "," << g << "," << b << ") gives " << got;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // Counted independently with numpy float32 over all 2^24 colours; the
    // same count in double precision differs on 13 colours.
    EXPECT_EQ(skin, 986076u);
}

// The parameter is the number of channels per pixel.
class SkinRatioOverColourSpace : public ::testing::TestWithParam<int> {};

TEST_P(SkinRatioOverColourSpace, EverySliceCountsLikeTheRule) {
    // 256 images of 256 x 256 pixels, one per red value, holding every
    // (green, blue) pair; padding bytes (for 4 or 5 channels) vary. Each
    // ratio times 65536 is the exact skin count of its slice.
    const std::uint64_t channels = static_cast<std::uint64_t>(GetParam());
    const SkinContourAnalyzer analyzer;
    std::vector<std::uint8_t> bytes(65536 * channels);
    std::uint64_t total = 0;
    for (int r = 0; r < 256; ++r) {
        std::uint64_t expected = 0;
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                // Green selects the row and blue the column: with 4 channels, green 1 and blue 2
                // start at byte (256 + 2) * 4 = 1032.
                std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(g) * 256 + static_cast<std::size_t>(b)) * channels;
                p[0] = static_cast<std::uint8_t>(r);
                p[1] = static_cast<std::uint8_t>(g);
                p[2] = static_cast<std::uint8_t>(b);
                // Does nothing for 3 channels. The padding changes from pixel to pixel, so a
                // padding byte mistaken for a colour would not be hidden by a constant value.
                for (std::uint64_t c = 3; c < channels; ++c) p[c] = static_cast<std::uint8_t>(g ^ b ^ static_cast<int>(c));
                expected += reference_skin(r, g, b) ? 1 : 0;
            }
        }
        const float ratio = analyzer.calculate_skin_ratio(ImageBuffer{bytes, 256, 256, channels});
        // Truncation loses nothing here: a count up to 65536 fits a float exactly, and dividing or
        // multiplying by 2^16 changes only the exponent.
        const auto count = static_cast<std::uint64_t>(ratio * 65536.0f);
        ASSERT_EQ(count, expected) << "red " << r;
        total += count;
    }
    EXPECT_EQ(total, 986076u);
}

INSTANTIATE_TEST_SUITE_P(Channels, SkinRatioOverColourSpace, ::testing::Values(3, 4, 5), tavrin::testing::CaseName());

TEST(SkinRatio, AnyPixelCountMatchesTheRule) {
    // Pixel counts around multiples of 16, colours drawn near the skin region.
    std::mt19937 rng(31);
    // Both ranges start below the rule's lower bounds, red below 95 and the others below 40 and
    // 20, so rejected colours turn up as well as accepted ones.
    std::uniform_int_distribution<int> red(90, 255);
    std::uniform_int_distribution<int> other(15, 200);
    const SkinContourAnalyzer analyzer;
    for (const std::uint64_t channels : {3u, 4u, 6u}) {
        // Starts at 1 because zero pixels would make the expected value 0/0, a NaN that compares
        // equal to nothing.
        for (std::uint64_t pixels = 1; pixels <= 70; ++pixels) {
            std::vector<Rgb> colours(pixels);
            std::uint64_t skin = 0;
            for (Rgb& c : colours) {
                c = Rgb{static_cast<std::uint8_t>(red(rng)), static_cast<std::uint8_t>(other(rng)),
                        static_cast<std::uint8_t>(other(rng))};
                skin += reference_skin(c.r, c.g, c.b) ? 1 : 0;
            }
            // Exactly sized heap buffer: the sanitizer build sees any overread.
            const auto image = OwnedImage::from_pixels(colours, pixels, 1, channels, 0xAB);
            const std::vector<std::uint8_t> exact(image.bytes);
            // Compared without tolerance: the analyzer has to return the very float that dividing
            // the two counts gives.
            EXPECT_EQ(analyzer.calculate_skin_ratio(ImageBuffer{exact, pixels, 1, channels}),
                      static_cast<float>(skin) / static_cast<float>(pixels))
                << pixels << " pixels of " << channels << " channels";
        }
    }
}

// GoogleTest builds a new fixture for each test, so no analyzer is shared between tests.
class SkinImages : public ::testing::Test {
protected:
    SkinContourAnalyzer analyzer;
};

TEST_F(SkinImages, OneSkinPixelInFour) {
    const auto image = OwnedImage::from_pixels({kSkin, kWhite, kWhite, kWhite}, 2, 2);
    EXPECT_EQ(analyzer.calculate_skin_ratio(image.view()), 0.25f);
    EXPECT_EQ(analyzer.generate_skin_mask(image.view()), (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(SkinImages, PixelOrderIsRowMajor) {
    // The rows are white, white, skin and skin, white, skin. Walking down the columns instead
    // would give the mask 0, 1, 0, 0, 1, 1, which the uneven 3 x 2 shape makes distinguishable.
    const auto image = OwnedImage::from_pixels({kWhite, kWhite, kSkin, kSkin, kWhite, kSkin}, 3, 2);
    EXPECT_EQ(analyzer.calculate_skin_ratio(image.view()), 0.5f);
    EXPECT_EQ(analyzer.generate_skin_mask(image.view()), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 1}));
}

TEST_F(SkinImages, RatioIsASinglePrecisionQuotient) {
    const auto image = OwnedImage::from_pixels({kSkin, kWhite, kWhite}, 3, 1);
    EXPECT_EQ(analyzer.calculate_skin_ratio(image.view()), 1.0f / 3.0f);
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from SkinImages.
class ExtraChannels : public SkinImages, public ::testing::WithParamInterface<int> {};

TEST_P(ExtraChannels, BytesAfterTheThirdAreIgnored) {
    const std::uint64_t channels = static_cast<std::uint64_t>(GetParam());
    for (const std::uint8_t filler : {std::uint8_t{0}, std::uint8_t{200}, std::uint8_t{255}}) {
        const auto image = OwnedImage::from_pixels({kSkin, kWhite, kWhite, kWhite}, 2, 2, channels, filler);
        EXPECT_EQ(analyzer.calculate_skin_ratio(image.view()), 0.25f) << "filler " << int(filler);
        EXPECT_EQ(analyzer.generate_skin_mask(image.view()), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, ExtraChannels, ::testing::Values(4, 5, 7),
                         tavrin::testing::CaseName());

TEST_F(SkinImages, OneOrTwoChannelsHaveNoSkin) {
    // Bytes that would read as skin colours if taken three at a time.
    const std::vector<std::uint8_t> bytes = {200, 120, 90, 200, 120, 90, 200, 120};
    for (const std::uint64_t channels : {1u, 2u}) {
        // The span holds exactly the 4 or 8 bytes that the dimensions call for, so the zero result
        // is due to the channel count and not to a short buffer.
        const ImageBuffer image{std::span<const std::uint8_t>(bytes.data(), 4 * channels), 2, 2, channels};
        EXPECT_EQ(analyzer.calculate_skin_ratio(image), 0.0f);
        EXPECT_EQ(analyzer.generate_skin_mask(image), std::vector<std::uint8_t>(4, 0));
    }
}

TEST_F(SkinImages, EmptyDataHasNoSkinButAMaskPerPixel) {
    const ImageBuffer image{{}, 3, 2, 3};
    EXPECT_EQ(analyzer.calculate_skin_ratio(image), 0.0f);
    EXPECT_EQ(analyzer.generate_skin_mask(image), std::vector<std::uint8_t>(6, 0));
}

TEST_F(SkinImages, ZeroWidthOrHeightGivesEmptyMask) {
    // Real skin bytes are supplied, so the zero ratio comes from the dimensions alone; it must be
    // 0, not the NaN of 0/0.
    const auto pixels = OwnedImage::from_pixels({kSkin, kSkin}, 2, 1);
    for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {2, 0}, {0, 0}}) {
        const ImageBuffer image{pixels.bytes, w, h, 3};
        EXPECT_EQ(analyzer.calculate_skin_ratio(image), 0.0f);
        EXPECT_TRUE(analyzer.generate_skin_mask(image).empty());
    }
}

TEST_F(SkinImages, ShortBufferIsNeverReadPastItsEnd) {
    // Four skin pixels promised, only three and a half present. Copy the bytes
    // into an exactly sized heap block so the sanitizer build sees any overread.
    const auto full = OwnedImage::from_pixels({kSkin, kSkin, kSkin, kSkin}, 2, 2);
    // Stops one byte short of the full 12. At size 9 three whole skin pixels are present, yet the
    // ratio stays 0: a short buffer is rejected as a whole, not counted in part.
    for (std::size_t size = 1; size < full.bytes.size(); ++size) {
        const std::vector<std::uint8_t> shorter(full.bytes.begin(), full.bytes.begin() + static_cast<long>(size));
        const ImageBuffer image{shorter, 2, 2, 3};
        EXPECT_EQ(analyzer.calculate_skin_ratio(image), 0.0f) << "size " << size;
        EXPECT_EQ(analyzer.generate_skin_mask(image), std::vector<std::uint8_t>(4, 0)) << "size " << size;
    }
}

TEST_F(SkinImages, ByteCountOverflowingSixtyFourBitsIsNoSkin) {
    // width * height = 4 fits, but 4 * channels wraps around to a small number.
    const auto pixels = OwnedImage::from_pixels({kSkin, kSkin, kSkin, kSkin}, 2, 2);
    const std::uint64_t channels = (std::uint64_t{1} << 62) + 3;  // 4 * channels wraps to 12
    // The wrapped size of 12 equals the real buffer length, so a plain length comparison would
    // accept this image. The pixel count itself is still 4, hence a mask of four zeros.
    const ImageBuffer image{pixels.bytes, 2, 2, channels};
    EXPECT_EQ(analyzer.calculate_skin_ratio(image), 0.0f);
    EXPECT_EQ(analyzer.generate_skin_mask(image), std::vector<std::uint8_t>(4, 0));
}

TEST_F(SkinImages, PixelCountOverflowingSixtyFourBits) {
    // width * height wraps to 4 exactly: a naive product would read the 12 bytes.
    const auto pixels = OwnedImage::from_pixels({kSkin, kSkin, kSkin, kSkin}, 2, 2);
    // (2^63 + 2) * 2 is 2^64 + 4, which wraps to 4. The ratio can still answer 0, but a mask needs
    // one entry per pixel and no vector can be that long, so it throws.
    const ImageBuffer image{pixels.bytes, (std::uint64_t{1} << 63) + 2, 2, 3};
    EXPECT_EQ(analyzer.calculate_skin_ratio(image), 0.0f);
    EXPECT_THROW(analyzer.generate_skin_mask(image), std::length_error);
}

TEST_F(SkinImages, MaskHoldsOnesNotTwoFiftyFive) {
    const auto image = OwnedImage::from_pixels({kSkin}, 1, 1);
    // The braces make a vector with the single element 1, unlike the (4, 0) form used above, which
    // means four zeros.
    EXPECT_EQ(analyzer.generate_skin_mask(image.view()), std::vector<std::uint8_t>{1});
    EXPECT_EQ(analyzer.calculate_skin_ratio(image.view()), 1.0f);
}

}  // namespace

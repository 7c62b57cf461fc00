#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "test_support.h"
#include "visual/pdq_hasher.h"

namespace tavrin::visual {
namespace {

TEST(PdqHashText, RoundTripsAndRejectsWhatIsNotSixtyFourHexDigits) {
    const PdqHasher hasher;
    const PdqHash hash = hasher.hash(testing::blobs(120, 90, 3, 1).view())->hash;
    const std::string hex = hash.to_hex();
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(PdqHash::from_hex(hex), hash);
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(PdqHash::from_hex(upper), hash);
    for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(0, 63) + "g", hex.substr(0, 63) + " ", std::string()})
        EXPECT_FALSE(PdqHash::from_hex(bad)) << bad;
    // Bit 255 leads the text form.
    PdqHash top;
    top.set_bit(255);
    EXPECT_EQ(top.to_hex(), "8" + std::string(63, '0'));
}

TEST(PdqHasher, FlatPictureHasQualityZeroAndTexturedOneFullQuality) {
    const PdqHasher hasher;
    const testing::OwnedImage flat = testing::OwnedImage::from_pixels(std::vector<testing::Rgb>(200 * 100, {90, 90, 90}), 200, 100);
    const std::optional<PdqResult> flat_hash = hasher.hash(flat.view());
    ASSERT_TRUE(flat_hash);
    EXPECT_EQ(flat_hash->quality, 0);
    EXPECT_LT(flat_hash->quality, PdqHasher::kMinimumQuality);
    const std::optional<PdqResult> busy = hasher.hash(testing::blobs(200, 100, 3, 2).view());
    ASSERT_TRUE(busy);
    EXPECT_GE(busy->quality, PdqHasher::kMinimumQuality);
    // Exactly half the bits are set when the coefficients differ.
    int bits = 0;
    for (unsigned k = 0; k < 256; ++k) bits += busy->hash.bit(k);
    EXPECT_EQ(bits, 128);
}

TEST(PdqHasher, ReadsEveryChannelCountAlike) {
    // A grey picture is the same picture with one, two, three or four channels.
    const testing::OwnedImage colour = testing::blobs(150, 110, 3, 3);
    std::vector<std::uint8_t> grey;
    for (std::size_t i = 0; i < colour.bytes.size(); i += 3) grey.push_back(colour.bytes[i + 1]);
    const PdqHasher hasher;
    std::optional<PdqResult> first;
    for (std::uint64_t channels = 1; channels <= 4; ++channels) {
        testing::OwnedImage image{{}, colour.width, colour.height, channels};
        for (std::uint8_t g : grey) {
            // grey; grey and alpha; grey as red, green and blue; and alpha
            const std::vector<std::vector<std::uint8_t>> pixel{{g}, {g, 200}, {g, g, g}, {g, g, g, 13}};
            for (std::uint8_t byte : pixel[channels - 1]) image.bytes.push_back(byte);
        }
        const std::optional<PdqResult> result = hasher.hash(image.view());
        ASSERT_TRUE(result) << channels;
        if (!first) first = result;
        EXPECT_EQ(result->hash, first->hash) << channels;
        EXPECT_EQ(result->quality, first->quality) << channels;
    }
    // Alpha (the fourth byte) plays no part.
    testing::OwnedImage rgba = testing::blobs(150, 110, 4, 3);
    const PdqHash with_alpha = hasher.hash(rgba.view())->hash;
    for (std::size_t i = 3; i < rgba.bytes.size(); i += 4) rgba.bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(hasher.hash(rgba.view())->hash, with_alpha);
    EXPECT_EQ(hasher.hash(testing::blobs(150, 110, 3, 3).view())->hash, with_alpha);
}

TEST(PdqHasher, UnreadableImagesHaveNoHash) {
    const PdqHasher hasher;
    const testing::OwnedImage image = testing::blobs(40, 30, 3, 4);
    const std::span<const std::uint8_t> bytes(image.bytes);
    EXPECT_FALSE(hasher.hash(ImageBuffer{bytes.first(bytes.size() - 1), 40, 30, 3}));
    EXPECT_FALSE(hasher.hash(ImageBuffer{bytes, 0, 30, 3}));
    EXPECT_FALSE(hasher.hash(ImageBuffer{bytes, 40, 0, 3}));
    EXPECT_FALSE(hasher.hash(ImageBuffer{bytes, 40, 30, 0}));
    EXPECT_FALSE(hasher.hash(ImageBuffer{{}, 40, 30, 3}));
    EXPECT_FALSE(hasher.hash(ImageBuffer{bytes, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 3}));
    // Pictures under 5 pixels wide or high: the zero hash, quality 0.
    for (const auto [w, h] : {std::pair{1, 1}, std::pair{4, 30}, std::pair{40, 4}}) {
        const std::optional<PdqResult> tiny = hasher.hash(ImageBuffer{bytes, std::uint64_t(w), std::uint64_t(h), 3});
        ASSERT_TRUE(tiny);
        EXPECT_EQ(tiny->hash, PdqHash{});
        EXPECT_EQ(tiny->quality, 0);
    }
    EXPECT_NE(hasher.hash(ImageBuffer{bytes, 5, 5, 3})->hash, PdqHash{});
}

class PdqDihedralCase : public ::testing::TestWithParam<int> {};

TEST_P(PdqDihedralCase, VariantIsTheHashOfTheTurnedPicture) {
    const Dihedral variant = static_cast<Dihedral>(GetParam());
    const PdqHasher hasher;
    // Sides of 257 to 384 pixels blur with boxes of 3, centred whichever way
    // the picture is turned, so a turned picture hashes like a turned hash.
    const testing::OwnedImage picture = testing::blobs(300, 270, 3, 5);
    const std::optional<PdqDihedral> all = hasher.hash_dihedral(picture.view());
    ASSERT_TRUE(all);
    EXPECT_EQ(all->hashes[0], hasher.hash(picture.view())->hash);
    const std::optional<PdqResult> turned = hasher.hash(testing::transformed(picture, variant).view());
    ASSERT_TRUE(turned);
    // Rounding differs where the blur's running sums go the other way, so a
    // few bits may differ; any other variant is far away.
    for (std::size_t v = 0; v < 8; ++v) {
        const int distance = hamming_distance(all->hashes[v], turned->hash);
        if (v == static_cast<std::size_t>(variant)) EXPECT_LE(distance, 16) << v;
        else EXPECT_GT(distance, 48) << v;
    }
}

INSTANTIATE_TEST_SUITE_P(AllEight, PdqDihedralCase, ::testing::Range(0, 8));

}  // namespace
}  // namespace tavrin::visual

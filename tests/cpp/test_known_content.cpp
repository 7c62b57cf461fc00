/*
 * Tests how the engine uses hash banks when it judges an image. Each test hashes a generated
 * picture, puts that hash or an altered one into a bank, hands the bank to the engine and reads
 * the report. They cover a match overriding the skin verdict, the distance limit, mirrored
 * pictures and hashes of too low quality.
 */
#include <gtest/gtest.h>

#include <memory>

#include "engine/tavrin_engine.h"
#include "test_support.h"

namespace tavrin {
namespace {

using visual::BankEntry;
using visual::HashBank;

// All entries share one label, and their source is derived from it. The hashes must be distinct
// and the label not empty, or add() throws.
std::shared_ptr<HashBank> bank_of(const std::vector<visual::PdqHash>& hashes, const std::string& label) {
    auto bank = std::make_shared<HashBank>();
    std::vector<BankEntry> entries;
    for (const visual::PdqHash& h : hashes) entries.push_back({h, label, "case-" + label, ""});
    bank->add(entries);
    return bank;
}

TEST(KnownContent, BankedImageTakesPrecedenceAndEverythingElseIsStillMeasured) {
    // Mostly skin: without banks EXPLICIT_BODY; banked: KNOWN_CONTENT with the same skin share.
    testing::OwnedImage picture = testing::blobs(160, 120, 3, 11);
    // Paints whole pixels of three bytes over the first half of the buffer. With packed rows that
    // is 28800 of 57600 bytes, or 9600 of the 19200 pixels.
    for (std::size_t i = 0; i < picture.bytes.size() / 2; i += 3) {
        picture.bytes[i] = testing::kSkin.r;
        picture.bytes[i + 1] = testing::kSkin.g;
        picture.bytes[i + 2] = testing::kSkin.b;
    }
    TavrinEngine plain(Preset::STRICT);
    const ContentReport before = plain.analyze_image_buffer(picture.view());
    // The baseline must be a skin violation; otherwise the later change to KNOWN_CONTENT would not
    // show that a match takes precedence over one.
    ASSERT_EQ(before.violation_type, "EXPLICIT_BODY");

    const visual::PdqHasher hasher;
    const visual::PdqHash hash = hasher.hash(picture.view())->hash;
    TavrinEngine engine(Preset::STRICT);
    // The matching bank comes second, after one that holds another picture's hash, so the reported
    // name shows that the search went past the first bank and kept track of which one matched.
    engine.set_hash_banks({{"other", bank_of({hasher.hash(testing::blobs(160, 120, 3, 12).view())->hash}, "spam")},
                           {"mine", bank_of({hash}, "csam")}});
    const ContentReport report = engine.analyze_image_buffer(picture.view());
    EXPECT_EQ(report.violation_type, "KNOWN_CONTENT");
    EXPECT_FALSE(report.is_safe);
    EXPECT_EQ(report.risk_score, 1.0f);
    EXPECT_TRUE(report.visual.flagged);
    // Compares bits, not rounded values: a match must not skip or alter the skin measurement.
    EXPECT_EQ(testing::float_bits(report.visual.skin_percentage), testing::float_bits(before.visual.skin_percentage));
    EXPECT_TRUE(report.known_content.matched);
    EXPECT_EQ(report.known_content.bank, "mine");
    EXPECT_EQ(report.known_content.label, "csam");
    EXPECT_EQ(report.known_content.source, "case-csam");
    EXPECT_EQ(report.known_content.distance, 0);

    // An unbanked picture gets exactly the report an engine without banks gives.
    const testing::OwnedImage stranger = testing::blobs(160, 120, 3, 13);
    testing::expect_same_report(engine.analyze_image_buffer(stranger.view()), plain.analyze_image_buffer(stranger.view()));
    // Turning the banks off restores the old verdict.
    engine.set_hash_banks({});
    testing::expect_same_report(engine.analyze_image_buffer(picture.view()), before);
}

TEST(KnownContent, ThresholdAndMirrorsAreOptIn) {
    const testing::OwnedImage picture = testing::blobs(300, 270, 3, 21);
    const testing::OwnedImage mirrored = testing::transformed(picture, visual::Dihedral::kFlipY);
    const visual::PdqHasher hasher;
    visual::PdqHash near = hasher.hash(picture.view())->hash;
    // Flips positions 0, 7, 14 up to 133. They are all different, so exactly 20 bits change; the
    // last one is bit 5 of word 2.
    for (unsigned k = 0; k < 20; ++k) near.words[(k * 7) >> 6] ^= std::uint64_t{1} << ((k * 7) & 63);
    const int distance = visual::hamming_distance(near, hasher.hash(picture.view())->hash);
    ASSERT_EQ(distance, 20);
    TavrinEngine engine(Preset::STRICT);
    // A limit of 19 misses a hash 20 bits away and a limit of 20 finds it, so the threshold is
    // inclusive.
    engine.set_hash_banks({{"b", bank_of({near}, "x")}}, distance - 1);
    EXPECT_FALSE(engine.analyze_image_buffer(picture.view()).known_content.matched);
    engine.set_hash_banks({{"b", bank_of({near}, "x")}}, distance);
    EXPECT_EQ(engine.analyze_image_buffer(picture.view()).known_content.distance, distance);
    EXPECT_FALSE(engine.analyze_image_buffer(mirrored.view()).known_content.matched);
    // The last argument turns on matching of mirrored pictures. The 20 flipped bits can add up to
    // 20 to the distance of the mirrored picture's hash, so the limit is widened by as much.
    engine.set_hash_banks({{"b", bank_of({near}, "x")}}, TavrinEngine::kDefaultHashThreshold + distance, true);
    EXPECT_EQ(engine.analyze_image_buffer(mirrored.view()).violation_type, "KNOWN_CONTENT");
}

TEST(KnownContent, WeakHashesNeverMatch) {
    // A flat picture's hash (quality 0) is banked, yet the picture does not match.
    const testing::OwnedImage flat =
        testing::OwnedImage::from_pixels(std::vector<testing::Rgb>(64 * 64, {10, 200, 30}), 64, 64);
    const visual::PdqHasher hasher;
    const visual::PdqResult result = *hasher.hash(flat.view());
    // Makes sure the picture really falls under the quality limit, which is what the test depends
    // on.
    ASSERT_LT(result.quality, visual::PdqHasher::kMinimumQuality);
    TavrinEngine engine(Preset::STRICT);
    // No two 256-bit hashes differ by more than 256 bits, so distance can't rule out a match here.
    // Only the quality check can keep the verdict at NONE.
    engine.set_hash_banks({{"b", bank_of({result.hash}, "x")}}, 256, true);
    EXPECT_EQ(engine.analyze_image_buffer(flat.view()).violation_type, "NONE");
}

}  // namespace
}  // namespace tavrin

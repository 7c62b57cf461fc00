// The nudity detector's preparation of images and decoding of the network's
// output on hand-made inputs; with a model (TAVRIN_NUDITY_MODEL names the
// fetched file), the network on many threads and the engine's verdict rule.
#include "visual/nudity_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/tavrin_engine.h"

namespace tavrin::visual {
namespace {

// The network input is three planes laid end to end, so this is both the length of one plane and
// the distance between the same pixel in neighbouring planes.
constexpr std::size_t kPlane = std::size_t{NudityDetector::kSide} * NudityDetector::kSide;

// The buffer borrows the vector's bytes, so the vector must outlive it. The claimed sizes are not
// compared with pixels.size(), which lets a test promise more pixels than it holds.
ImageBuffer view(const std::vector<std::uint8_t>& pixels, std::uint64_t w, std::uint64_t h, std::uint64_t c) {
    return ImageBuffer{std::span<const std::uint8_t>(pixels.data(), pixels.size()), w, h, c};
}

// Reads the planar, row-major layout without a bounds check, so the tests assert the input's size
// first. With a side of 320, plane 1, row 2, column 3 is index 102400 + 640 + 3 = 103043.
float at(const std::vector<float>& input, int plane, int y, int x) {
    return input[static_cast<std::size_t>(plane) * kPlane + static_cast<std::size_t>(y) * NudityDetector::kSide +
                 static_cast<std::size_t>(x)];
}

TEST(NudityInput, PlanesAreBlueGreenRedOver255AndThePaddingIsBlack) {
    // 320 x 160 (no resizing): red 200, green 100, blue 50 everywhere; the
    // lower half of the square is padding.
    std::vector<std::uint8_t> pixels;
    // The fourth byte, 7, differs from the three colours, so alpha read as a colour would show in
    // a plane.
    for (int i = 0; i < 320 * 160; ++i) pixels.insert(pixels.end(), {200, 100, 50, 7});
    const std::vector<float> input = NudityDetector::network_input(view(pixels, 320, 160, 4));
    ASSERT_EQ(input.size(), 3 * kPlane);
    EXPECT_FLOAT_EQ(at(input, 0, 10, 10), 50.0f / 255.0f);
    EXPECT_FLOAT_EQ(at(input, 1, 10, 10), 100.0f / 255.0f);
    // Row 159, column 319 is the last image pixel and row 160 the first row of padding, so the
    // border is checked from both sides.
    EXPECT_FLOAT_EQ(at(input, 2, 159, 319), 200.0f / 255.0f);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(at(input, p, 160, 0), 0.0f);
}

TEST(NudityInput, GreyIsEveryChannelAndHalvingAveragesFourPixels) {
    // 640 x 640 grey + alpha: columns alternate 10 and 21, so each 2 x 2 mean
    // is 15.5, which OpenCV's 2:1 reduction rounds up to 16.
    std::vector<std::uint8_t> pixels;
    // Two channels are grey and alpha. The 255 must not reach a plane, where it would read as 1.0
    // or pull the mean of (10 + 21 + 10 + 21) / 4 upwards.
    for (int y = 0; y < 640; ++y)
        for (int x = 0; x < 640; ++x) pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x % 2 ? 21 : 10), 255});
    const std::vector<float> input = NudityDetector::network_input(view(pixels, 640, 640, 2));
    ASSERT_EQ(input.size(), 3 * kPlane);
    for (int p = 0; p < 3; ++p) EXPECT_FLOAT_EQ(at(input, p, 100, 100), 16.0f / 255.0f);
}

TEST(NudityInput, ImagesWithoutAllTheirPixelsHaveNoInput) {
    // 30 bytes are too few for 10 x 2 x 3 = 60. The last case multiplies to a number that wraps to
    // 0 in 64 bits, so a plain w * h * c compared with the size would let it through.
    const std::vector<std::uint8_t> pixels(30, 128);
    struct Case {
        std::uint64_t w, h, c;
    } cases[] = {{0, 10, 3}, {10, 0, 3}, {10, 1, 0}, {10, 2, 3}, {std::uint64_t{1} << 40, std::uint64_t{1} << 40, 3}};
    for (const Case& c : cases) EXPECT_TRUE(NudityDetector::network_input(view(pixels, c.w, c.h, c.c)).empty());
    EXPECT_EQ(NudityDetector::network_input(view(pixels, 10, 1, 3)).size(), 3 * kPlane);  // one pixel high
}

TEST(NudityInput, EnlargingAndReducingGiveAFlatImageItsOwnValue) {
    // Sides 1 and 7 are enlarged to 320, 333 and 1000 reduced. A flat image keeps its value only
    // if the resizing weights add up to one and nothing black is mixed in at the edges.
    for (std::uint64_t side : {1u, 7u, 333u, 1000u}) {
        const std::vector<std::uint8_t> pixels(side * side * 3, 90);
        const std::vector<float> input = NudityDetector::network_input(view(pixels, side, side, 3));
        ASSERT_EQ(input.size(), 3 * kPlane) << side;
        // A square image fills the whole square, so the last corner is image and not padding.
        EXPECT_FLOAT_EQ(at(input, 1, 319, 319), 90.0f / 255.0f) << side;
        EXPECT_FLOAT_EQ(at(input, 2, 0, 0), 90.0f / 255.0f) << side;
    }
}

// A network output with the given anchors set (centre x, y, size w, h in the
// 320-pixel input; one class at a score), every other anchor empty.
struct Anchor {
    // The anchor's column in the output; it must be below kAnchors, as nothing checks it.
    int index;
    float cx, cy, w, h;
    int class_id;
    float score;
};
// Lays the values out by row: four box rows, then one row per class, each kAnchors long. The
// values of one anchor are therefore kAnchors apart, not side by side.
std::vector<float> output_with(const std::vector<Anchor>& anchors) {
    std::vector<float> out(static_cast<std::size_t>(4 + NudityDetector::kClasses) * NudityDetector::kAnchors, 0.0f);
    auto set = [&](int row, int i, float v) {
        out[static_cast<std::size_t>(row) * NudityDetector::kAnchors + static_cast<std::size_t>(i)] = v;
    };
    for (const Anchor& a : anchors) {
        set(0, a.index, a.cx);
        set(1, a.index, a.cy);
        set(2, a.index, a.w);
        set(3, a.index, a.h);
        set(4 + a.class_id, a.index, a.score);
    }
    return out;
}

TEST(NudityDecode, BoxesAreScaledToTheImageClippedAndOverlapsSuppressed) {
    // Image 640 x 320: the square is 640, so input pixels are 2 image pixels.
    const auto found = NudityDetector::decode(output_with({
                                                  {5, 100, 100, 40, 20, 1, 0.8f},    // a face
                                                  {6, 102, 101, 40, 20, 12, 0.7f},   // the same place: suppressed
                                                  {7, 300, 150, 40, 40, 3, 0.6f},    // runs off the image's right
                                                  {8, 50, 50, 10, 10, 2, 0.25f},     // not above 0.25
                                                  {9, 60, 60, 10, 10, 2, 0.19f},     // not a candidate
                                              }),
                                              640, 320);
    // In input pixels the first two boxes span 80..120 by 90..110 and 82..122 by 91..111. They
    // share 38 x 19 = 722 of a union of 878, about 0.82, so the weaker one goes although its class
    // differs.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].class_id, 1);
    EXPECT_FLOAT_EQ(found[0].score, 0.8f);
    // The left edge is (100 - 20) * 2 = 160 and the top (100 - 10) * 2 = 180. The padding lies
    // below the image, so scaling needs no offset here.
    EXPECT_EQ(found[0].x, 160);
    EXPECT_EQ(found[0].y, 180);
    EXPECT_EQ(found[0].width, 80);
    EXPECT_EQ(found[0].height, 40);
    EXPECT_EQ(found[1].class_id, 3);
    EXPECT_EQ(found[1].x, 560);
    EXPECT_EQ(found[1].width, 80);  // clipped to the image's width
    // The top is (150 - 20) * 2 = 260. The full height of 80 would end at 340, past the image's
    // 320, so 60 remain.
    EXPECT_EQ(found[1].y, 260);
    EXPECT_EQ(found[1].height, 60);  // clipped to its height
    EXPECT_TRUE(NudityDetector::decode({}, 640, 320).empty());
    EXPECT_TRUE(NudityDetector::decode(output_with({{5, 100, 100, 40, 20, 1, 0.8f}}), 0, 320).empty());
}

TEST(NudityDecode, OnlyUncoveredIntimatePartsCount) {
    int counting = 0;
    for (int c = 0; c < NudityDetector::kClasses; ++c) {
        // Expectations go by name and not by number, so moving a counted name in the table without
        // changing counts() fails here.
        const std::string name = NudityDetector::kClassNames[static_cast<std::size_t>(c)];
        const bool expected = name == "FEMALE_BREAST_EXPOSED" || name == "FEMALE_GENITALIA_EXPOSED" ||
                              name == "MALE_GENITALIA_EXPOSED" || name == "BUTTOCKS_EXPOSED" || name == "ANUS_EXPOSED";
        EXPECT_EQ(NudityDetector::counts(c), expected) << name;
        counting += expected;
    }
    // Catches a name above that the table does not contain: the loop could still agree on each
    // class, but the total would fall short.
    EXPECT_EQ(counting, 5);
}

// The fetched model, or nullptr (the test is skipped) when none is named.
std::shared_ptr<NudityDetector> model() {
    const char* path = std::getenv("TAVRIN_NUDITY_MODEL");
    if (path == nullptr || *path == '\0' || !NudityDetector::available()) return nullptr;
    // Each call builds a separate detector. A path that is named but cannot be loaded is not
    // turned into a skip here.
    return std::make_shared<NudityDetector>(path);
}

// A photograph-like test card: smooth colour gradients with a bright disc.
std::vector<std::uint8_t> card(std::uint64_t w, std::uint64_t h, std::uint64_t c) {
    std::vector<std::uint8_t> pixels(w * h * c);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            // The differences are unsigned and wrap left of or above the centre, but their squares
            // still come out right modulo 2^64. The radius is a quarter of sqrt(w * h), about 108
            // pixels for 500 x 375; a 1 x 1 card has no disc.
            const bool disc = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2) < w * h / 16;
            for (std::uint64_t k = 0; k < c; ++k)
                pixels[(y * w + x) * c + k] = static_cast<std::uint8_t>(disc ? 230 : (x * 255 / w + k * 60 + y) % 256);
        }
    return pixels;
}

TEST(NudityNetwork, EveryThreadGetsTheSameDetections) {
    const auto detector = model();
    if (!detector) GTEST_SKIP() << "TAVRIN_NUDITY_MODEL names no model";
    const std::vector<std::uint8_t> pixels = card(500, 375, 3);
    const std::vector<BodyDetection> first = detector->detect(view(pixels, 500, 375, 3));
    // Sized before the threads start: each thread writes its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<std::vector<BodyDetection>> seen(4);
    std::vector<std::thread> threads;
    for (auto& result : seen)
        threads.emplace_back([&] {
            // Only the last round is kept; the earlier ones give the threads more chance to
            // overlap inside detect.
            for (int round = 0; round < 3; ++round) result = detector->detect(view(pixels, 500, 375, 3));
        });
    // Joining first makes the threads' writes visible to the comparisons below.
    for (auto& t : threads) t.join();
    for (const auto& result : seen) {
        ASSERT_EQ(result.size(), first.size());
        for (std::size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(result[i].class_id, first[i].class_id);
            EXPECT_EQ(result[i].score, first[i].score);
            EXPECT_EQ(result[i].x, first[i].x);
            EXPECT_EQ(result[i].width, first[i].width);
        }
    }
}

TEST(NudityNetwork, HostileShapesGiveAnAnswer) {
    const auto detector = model();
    if (!detector) GTEST_SKIP() << "TAVRIN_NUDITY_MODEL names no model";
    // 5000 x 1 scaled to a width of 320 would be 0.064 pixels high, so these shapes test sizes
    // that would round to nothing, besides unusual channel counts.
    struct Case {
        std::uint64_t w, h, c;
    } cases[] = {{1, 1, 3}, {1, 1, 1}, {5000, 1, 3}, {1, 3000, 4}, {3, 2, 2}, {641, 2, 5}};
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> pixels = card(c.w, c.h, c.c);
        for (const BodyDetection& d : detector->detect(view(pixels, c.w, c.h, c.c))) {
            EXPECT_GE(d.x, 0);
            // A negative width counts as 0, and the sum is widened to compare with the unsigned
            // image width. If detect finds nothing, the test shows only that it returned.
            EXPECT_LE(static_cast<std::uint64_t>(d.x) + static_cast<std::uint64_t>(std::max(d.width, 0)), c.w);
            EXPECT_GT(d.score, 0.25f);
        }
    }
}

TEST(NudityEngine, TheDetectorDecidesAndTheSkinShareIsStillReported) {
    const auto detector = model();
    if (!detector) GTEST_SKIP() << "TAVRIN_NUDITY_MODEL names no model";
    // Skin-coloured everywhere: the skin rule flags it, the detector sees no body.
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 200 * 150; ++i) pixels.insert(pixels.end(), {224, 172, 140});
    for (Preset preset : {Preset::STRICT, Preset::MODERATE}) {
        TavrinEngine engine(preset);
        const ContentReport skin = engine.analyze_image_buffer(view(pixels, 200, 150, 3));
        EXPECT_EQ(skin.violation_type, "EXPLICIT_BODY");
        engine.set_nudity_detector(detector);
        std::vector<BodyDetection> found{{0, 1.0f, 0, 0, 1, 1}};
        const ContentReport judged = engine.analyze_image_buffer(view(pixels, 200, 150, 3), nullptr, &found);
        // Stays 0 when no counting class is found; the report must then have risk 0 and be safe,
        // whatever the skin rule said.
        float top = 0.0f;
        for (const BodyDetection& d : found)
            if (NudityDetector::counts(d.class_id)) top = std::max(top, d.score);
        EXPECT_EQ(judged.risk_score, top);
        // A score equal to the limit is unsafe. A top of 0.4 is unsafe under STRICT and safe under
        // MODERATE.
        EXPECT_EQ(judged.is_safe, top < (preset == Preset::STRICT ? 0.3f : 0.5f));
        EXPECT_FLOAT_EQ(judged.visual.skin_percentage, skin.visual.skin_percentage);
        // Taking the detector away must bring back the skin rule's verdict, with nothing left over
        // from the judged image.
        engine.set_nudity_detector(nullptr);
        const ContentReport again = engine.analyze_image_buffer(view(pixels, 200, 150, 3));
        EXPECT_EQ(again.violation_type, skin.violation_type);
        EXPECT_EQ(again.risk_score, skin.risk_score);
    }
}

}  // namespace
}  // namespace tavrin::visual

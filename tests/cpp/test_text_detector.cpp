// The learned text detector's map-to-lines step, on hand-made probability
// maps, and its refusals; the network itself is exercised from Python with
// the fetched model.
#include "visual/text_detector.h"

#include <gtest/gtest.h>

#include <limits>

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::visual {
namespace {

// A map of w x h at `background`, with each band (left, top, right, bottom inclusive) at `value`.
struct Band {
    std::uint32_t left, top, right, bottom;
    float value;
};
std::vector<float> map_with(std::uint32_t w, std::uint32_t h, const std::vector<Band>& bands, float background = 0.0f) {
    std::vector<float> map(std::size_t{w} * h, background);
    for (const Band& b : bands)
        for (std::uint32_t y = b.top; y <= b.bottom; ++y)
            for (std::uint32_t x = b.left; x <= b.right; ++x) map[std::size_t{y} * w + x] = b.value;
    return map;
}

TEST(TextDetectorMap, ABandBecomesTheBoxOfItsWholeLine) {
    // A band 6 map pixels tall at rows 18-23, columns 20-69, in a map at a third of the image's size.
    const auto lines = TextDetector::lines_in_map(map_with(100, 40, {{20, 18, 69, 23, 0.9f}}), 100, 40, 300, 120, 48);
    ASSERT_EQ(lines.size(), 1u);
    const TextBox& box = lines[0];
    // Text 1.75 bands tall (31.5 px) around the band's middle (row 63 of the
    // image), the box 1.5 text heights tall; the text runs 0.45 bands past
    // each end of the band, and the box half a text height beyond that.
    EXPECT_NEAR(box.y + box.height / 2.0, 63.0, 1.0);
    EXPECT_NEAR(box.height, 47.25, 1.5);
    EXPECT_NEAR(box.x, 60 - 8.1 - 15.75, 1.0);
    EXPECT_NEAR(box.x + box.width, 210 + 8.1 + 15.75, 1.0);
}

TEST(TextDetectorMap, WeakThinAndTinyRegionsAreNotLines) {
    struct Case {
        const char* what;
        Band band;
        std::size_t lines;
    } cases[] = {
        {"a plain band", {10, 10, 60, 15, 0.9f}, 1},
        {"below the text probability", {10, 10, 60, 15, 0.25f}, 0},
        {"text, but weaker than a line on average", {10, 10, 60, 15, 0.45f}, 0},
        {"a sliver three pixels tall", {10, 10, 60, 12, 0.9f}, 0},
        {"a speck three pixels wide", {10, 10, 12, 15, 0.9f}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextDetector::lines_in_map(map_with(80, 30, {c.band}), 80, 30, 80, 30, 48).size(), c.lines) << c.what;
}

TEST(TextDetectorMap, LinesComeMostCertainFirstUpToTheLimitAndClippedToTheImage) {
    const auto map = map_with(100, 60, {{5, 2, 40, 8, 0.6f}, {50, 30, 95, 37, 0.95f}, {10, 45, 60, 52, 0.8f}});
    const auto lines = TextDetector::lines_in_map(map, 100, 60, 100, 60, 48);
    ASSERT_EQ(lines.size(), 3u);
    auto middle = [](const TextBox& b) { return b.y + b.height / 2.0; };
    EXPECT_NEAR(middle(lines[0]), 34.0, 1.0);  // the 0.95 band (rows 30-37)
    EXPECT_NEAR(middle(lines[1]), 49.0, 1.0);  // then the 0.8 band (rows 45-52)
    EXPECT_EQ(lines[2].y, 0u);                 // the 0.6 band, its box clipped at the top
    for (const TextBox& b : lines) {
        EXPECT_LE(b.x + b.width, 100u);
        EXPECT_LE(b.y + b.height, 60u);
    }
    EXPECT_EQ(TextDetector::lines_in_map(map, 100, 60, 100, 60, 2).size(), 2u);
}

TEST(TextDetectorMap, ValuesOutsideZeroToOneCountAsTheNearestEnd) {
    auto map = map_with(60, 20, {{5, 5, 50, 12, 7.0f}}, -3.0f);
    map[0] = std::numeric_limits<float>::quiet_NaN();
    map[1] = std::numeric_limits<float>::infinity();
    const auto lines = TextDetector::lines_in_map(map, 60, 20, 60, 20, 48);
    ASSERT_EQ(lines.size(), 1u);  // the band; the two odd pixels are a speck
    EXPECT_NEAR(lines[0].y + lines[0].height / 2.0, 9.0, 1.0);
}

TEST(TextDetectorMap, MapsThatDoNotFitTheirSizeGiveNoLines) {
    const auto map = map_with(50, 20, {{5, 5, 40, 12, 0.9f}});
    EXPECT_TRUE(TextDetector::lines_in_map(map, 50, 19, 50, 20, 48).empty());
    EXPECT_TRUE(TextDetector::lines_in_map(map, 0, 0, 50, 20, 48).empty());
    EXPECT_TRUE(TextDetector::lines_in_map(map, 50, 20, 0, 20, 48).empty());
    EXPECT_TRUE(TextDetector::lines_in_map({}, 0, 0, 0, 0, 48).empty());
}

// A map of 64 x 36 in 255ths for an image of 1920 x 1080 (30 image pixels per
// map pixel), with one marked map pixel at (mx, my) unless mx is negative.
TextMap text_map(int mx, int my, std::uint8_t value = 1) {
    TextMap map;
    map.width = 64;
    map.height = 36;
    map.image_width = 1920;
    map.image_height = 1080;
    map.steps.assign(std::size_t{64} * 36, 0);
    if (mx >= 0) map.steps[std::size_t(my) * 64 + std::size_t(mx)] = value;
    return map;
}

TEST(TextDetectorMap, OnlyTallBoxesWithNothingMarkedAreRuledOut) {
    // A box of 30 map pixels is 900 image pixels tall here.
    struct Case {
        const char* what;
        TextMap map;
        TextBox box;
        bool ruled_out;
    } cases[] = {
        {"tall, nothing marked", text_map(-1, 0), {300, 60, 600, 900}, true},
        {"tall, one faint mark inside", text_map(15, 20, 1), {300, 60, 600, 900}, false},
        {"tall, the mark far outside", text_map(60, 20, 200), {300, 60, 600, 900}, true},
        {"one map pixel short of tall enough", text_map(-1, 0), {300, 60, 600, 899}, false},
        {"at the image's far corner", text_map(-1, 0), {1320, 180, 600, 900}, true},
        {"at the corner, the last map pixel marked", text_map(63, 35), {1320, 180, 600, 900}, false},
        {"an empty map rules out nothing", TextMap{}, {300, 60, 600, 900}, false},
        {"a map that does not fit its size", [] { TextMap m = text_map(-1, 0); m.steps.pop_back(); return m; }(),
         {300, 60, 600, 900}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.map.rules_out(c.box), c.ruled_out) << c.what;
}

TEST(TextDetector, AMissingOrBrokenModelIsReportedAtConstruction) {
    const std::string expected = TextDetector::available() ? "cannot read the text detection model" : "this build has no text detector";
    try {
        TextDetector detector("/nonexistent/detector.onnx");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tavrin::visual

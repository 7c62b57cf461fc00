// Finding text lines in pixels, and the Tesseract-backed recogniser on images
// that must never crash it or make it work without bound. Reading real words
// is tested from Python, where Pillow renders them.
#include "visual/text_recognizer.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/tavrin_engine.h"
#include "test_support.h"
#include "visual/text_regions.h"

namespace {

using tavrin::testing::OwnedImage;
using tavrin::visual::clear_edge_ink;
using tavrin::visual::ColourImage;
using tavrin::visual::fill_outlines;
using tavrin::visual::find_text_lines;
using tavrin::visual::ImageBuffer;
using tavrin::visual::line_plane;
using tavrin::visual::extend_line;
using tavrin::visual::line_plane_by_colour;
using tavrin::visual::reduce_image;
using tavrin::visual::RegionLimits;
using tavrin::visual::TextBox;
using tavrin::visual::TextRecognizer;
using tavrin::visual::join_line_pieces;
using tavrin::visual::with_joined_lines;

// A packed image of one colour, `channels` bytes per pixel.
OwnedImage plain(std::uint64_t width, std::uint64_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                 std::uint64_t channels = 3) {
    OwnedImage image{{}, width, height, channels};
    image.bytes.reserve(width * height * channels);
    for (std::uint64_t i = 0; i < width * height; ++i) {
        image.bytes.push_back(r);
        image.bytes.push_back(g);
        image.bytes.push_back(b);
        for (std::uint64_t c = 3; c < channels; ++c) image.bytes.push_back(77);
    }
    return image;
}

void fill_rect(OwnedImage& image, std::uint64_t x0, std::uint64_t y0, std::uint64_t w, std::uint64_t h, std::uint8_t r,
               std::uint8_t g, std::uint8_t b) {
    for (std::uint64_t y = y0; y < y0 + h && y < image.height; ++y)
        for (std::uint64_t x = x0; x < x0 + w && x < image.width; ++x) {
            std::uint8_t* p = image.bytes.data() + (y * image.width + x) * image.channels;
            p[0] = r, p[1] = g, p[2] = b;
        }
}

// A row of `count` letter-like outlines ("O" shapes), `height` tall, starting at (x, y).
void draw_word(OwnedImage& image, std::uint64_t x, std::uint64_t y, std::uint64_t height, int count, std::uint8_t r,
               std::uint8_t g, std::uint8_t b) {
    const std::uint64_t w = height * 3 / 5, stroke = std::max<std::uint64_t>(2, height / 7);
    for (int i = 0; i < count; ++i) {
        const std::uint64_t left = x + static_cast<std::uint64_t>(i) * (w + height / 5);
        fill_rect(image, left, y, w, stroke, r, g, b);
        fill_rect(image, left, y + height - stroke, w, stroke, r, g, b);
        fill_rect(image, left, y, stroke, height, r, g, b);
        fill_rect(image, left + w - stroke, y, stroke, height, r, g, b);
    }
}

// Block capitals made of bars (H, E, L, I, T), `height` tall, in black from (x, y).
void draw_capitals(OwnedImage& image, std::uint64_t x, std::uint64_t y, std::uint64_t height, const std::string& word) {
    const std::uint64_t w = height * 3 / 5, s = std::max<std::uint64_t>(2, height / 7), mid = y + height / 2 - s / 2;
    for (const char letter : word) {
        switch (letter) {
            case 'H': fill_rect(image, x, y, s, height, 0, 0, 0); fill_rect(image, x + w - s, y, s, height, 0, 0, 0);
                      fill_rect(image, x, mid, w, s, 0, 0, 0); break;
            case 'E': fill_rect(image, x, y, s, height, 0, 0, 0); fill_rect(image, x, y, w, s, 0, 0, 0);
                      fill_rect(image, x, mid, w * 4 / 5, s, 0, 0, 0); fill_rect(image, x, y + height - s, w, s, 0, 0, 0); break;
            case 'L': fill_rect(image, x, y, s, height, 0, 0, 0); fill_rect(image, x, y + height - s, w, s, 0, 0, 0); break;
            case 'I': fill_rect(image, x + w / 2 - s / 2, y, s, height, 0, 0, 0); break;
            default: fill_rect(image, x, y, w, s, 0, 0, 0); fill_rect(image, x + w / 2 - s / 2, y, s, height, 0, 0, 0); break;  // T
        }
        x += w + height / 4;
    }
}

OwnedImage noise(std::uint64_t width, std::uint64_t height, unsigned seed) {
    OwnedImage image{std::vector<std::uint8_t>(width * height * 3), width, height, 3};
    std::mt19937 rng(seed);
    for (auto& byte : image.bytes) byte = static_cast<std::uint8_t>(rng());
    return image;
}

bool inside(const TextBox& outer, std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
    return outer.x <= x && outer.y <= y && outer.x + outer.width >= x + w && outer.y + outer.height >= y + h;
}

TEST(ReduceImage, UnusableViewsGiveAnEmptyImage) {
    const OwnedImage ok = plain(8, 8, 10, 20, 30);
    const std::vector<ImageBuffer> views = {
        ImageBuffer{},
        ImageBuffer{ok.bytes, 8, 8, 2},                                            // too few channels
        ImageBuffer{std::span<const std::uint8_t>(ok.bytes).first(100), 8, 8, 3},  // shorter than promised
        ImageBuffer{ok.bytes, 0, 8, 3},
        ImageBuffer{ok.bytes, UINT64_MAX, UINT64_MAX, 3},                          // the byte count overflows
        ImageBuffer{ok.bytes, 3, 1, 3},                                            // fine, but 1 row
    };
    for (std::size_t i = 0; i + 1 < views.size(); ++i) {
        const ColourImage reduced = reduce_image(views[i], RegionLimits{});
        EXPECT_EQ(reduced.width, 0u) << "view " << i;
        EXPECT_TRUE(reduced.planes[0].empty()) << "view " << i;
    }
    EXPECT_EQ(reduce_image(views.back(), RegionLimits{}).width, 3u);
}

TEST(ReduceImage, LargeImagesAreAveragedDownAndExtraChannelsIgnored) {
    OwnedImage image = plain(4000, 10, 0, 0, 0, 4);
    fill_rect(image, 0, 0, 3, 3, 90, 180, 255);  // one whole 3 x 3 block
    const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
    EXPECT_EQ(reduced.scale, 3u);  // ceil(4000 / 1920)
    EXPECT_EQ(reduced.width, 1333u);
    EXPECT_EQ(reduced.height, 3u);
    EXPECT_EQ(reduced.planes[0][0], 90);
    EXPECT_EQ(reduced.planes[1][0], 180);
    EXPECT_EQ(reduced.planes[2][0], 255);
    EXPECT_EQ(reduced.planes[0][1], 0);
    // Too thin to survive the reduction: nothing is read.
    EXPECT_EQ(reduce_image(plain(6000, 2, 1, 2, 3).view(), RegionLimits{}).width, 0u);
}

struct WordCase {
    const char* name;
    std::uint8_t bg[3];
    std::uint8_t ink[3];
};

class FindLines : public ::testing::TestWithParam<WordCase> {};

TEST_P(FindLines, AWordOfLettersIsOneLineThatHoldsIt) {
    const WordCase& c = GetParam();
    OwnedImage image = plain(1200, 500, c.bg[0], c.bg[1], c.bg[2]);
    draw_word(image, 300, 200, 40, 6, c.ink[0], c.ink[1], c.ink[2]);
    const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
    const std::vector<TextBox> lines = find_text_lines(reduced, RegionLimits{});
    ASSERT_FALSE(lines.empty());
    // The strongest line holds the whole word and not much more.
    EXPECT_TRUE(inside(lines[0], 300, 200, 6 * 24 + 5 * 8, 40)) << lines[0].x << "," << lines[0].y << " " << lines[0].width
                                                                 << "x" << lines[0].height;
    EXPECT_LT(lines[0].height, 100u);
    EXPECT_LT(lines[0].width, 400u);
}

INSTANTIATE_TEST_SUITE_P(Colours, FindLines,
                         ::testing::Values(WordCase{"black_on_white", {255, 255, 255}, {0, 0, 0}},
                                           WordCase{"white_on_black", {0, 0, 0}, {255, 255, 255}},
                                           // the same brightness, another hue: only colour tells them apart
                                           WordCase{"yellow_on_grey", {200, 200, 200}, {255, 210, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fine diagonal stripes of two greys, `period` pixels each.
OwnedImage stripes(std::uint64_t width, std::uint64_t height, std::uint64_t period) {
    OwnedImage image = plain(width, height, 0, 0, 0);
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::uint8_t v = (x + y) / period % 2 == 0 ? 40 : 215;
            std::uint8_t* p = image.bytes.data() + (y * width + x) * 3;
            p[0] = p[1] = p[2] = v;
        }
    return image;
}

TEST(FindLines, AWordOverStripesIsFoundAsStableRegionsNotByItsEdges) {
    // Every letter's edge runs into the edges of one-pixel stripes, so the
    // edge map holds no letter on its own; the letters' colour stays apart
    // from both greys over a wide band of thresholds.
    OwnedImage image = stripes(1200, 500, 1);
    draw_word(image, 300, 200, 24, 6, 230, 30, 30);
    const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
    auto holds_word = [](const std::vector<TextBox>& lines) {
        for (const TextBox& l : lines)
            if (inside(l, 300, 200, 6 * 14 + 5 * 4, 24) && l.height < 60 && l.width < 250) return true;
        return false;
    };
    RegionLimits edges_only;
    edges_only.stable_letters = false;
    EXPECT_FALSE(holds_word(find_text_lines(reduced, edges_only)));
    EXPECT_TRUE(holds_word(find_text_lines(reduced, RegionLimits{})));
    // The stripes alone are no text, whichever way they are looked at.
    EXPECT_TRUE(find_text_lines(reduce_image(stripes(1200, 500, 1).view(), RegionLimits{}), RegionLimits{}).empty());
}

TEST(FindLines, PlainImagesAndSpecksHoldNoLines) {
    for (const OwnedImage& image : {plain(640, 480, 0, 0, 0), plain(640, 480, 255, 255, 255)}) {
        EXPECT_TRUE(find_text_lines(reduce_image(image.view(), RegionLimits{}), RegionLimits{}).empty());
    }
    OwnedImage specks = plain(640, 480, 255, 255, 255);
    for (int i = 0; i < 20; ++i) fill_rect(specks, 20 + 30 * i, 100, 2, 2, 0, 0, 0);  // too small to be letters
    EXPECT_TRUE(find_text_lines(reduce_image(specks.view(), RegionLimits{}), RegionLimits{}).empty());
}

TEST(FindLines, NoiseAndPagesFullOfTextStayWithinTheLineLimit) {
    RegionLimits limits;
    OwnedImage page = plain(1920, 1080, 255, 255, 255);
    for (std::uint64_t row = 0; row < 20; ++row)
        for (std::uint64_t col = 0; col < 6; ++col) draw_word(page, 20 + col * 310, 10 + row * 52, 36, 5, 0, 0, 0);
    for (const OwnedImage* image : {&page}) {
        const auto lines = find_text_lines(reduce_image(image->view(), limits), limits);
        EXPECT_GT(lines.size(), 10u);
        EXPECT_LE(lines.size(), limits.max_lines);
    }
    const OwnedImage static_noise = noise(800, 600, 7);
    EXPECT_LE(find_text_lines(reduce_image(static_noise.view(), limits), limits).size(), limits.max_lines);
}

TEST(LinePlane, TextComesOutDarkOnLightWhateverItsColour) {
    for (const bool light_text : {false, true}) {
        OwnedImage image = plain(200, 60, light_text ? 10 : 240, light_text ? 10 : 240, light_text ? 10 : 240);
        fill_rect(image, 50, 20, 100, 20, light_text ? 250 : 5, light_text ? 250 : 5, light_text ? 250 : 5);
        const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
        std::uint32_t w = 0, h = 0;
        const auto plane = line_plane(reduced, TextBox{0, 0, 200, 60}, 1.0, w, h);
        ASSERT_EQ(w, 200u);
        ASSERT_EQ(h, 60u);
        EXPECT_LT(plane[30 * 200 + 100], 64) << "text pixel, light_text=" << light_text;
        EXPECT_GT(plane[5 * 200 + 5], 192) << "background pixel, light_text=" << light_text;
        std::uint32_t sw = 0, sh = 0;
        EXPECT_EQ(line_plane(reduced, TextBox{0, 0, 400, 60}, 1.0, sw, sh).size(), 0u);  // beyond the image
        EXPECT_EQ(line_plane(reduced, TextBox{0, 0, 100, 30}, 0.5, sw, sh).size(), 50u * 15u);
    }
}

// Yellow letters with a black outline across a background half dark green,
// half light green: one threshold splits the background, the colour plane
// keeps the letters' fill alone, black on white, whatever side it is on.
TEST(LinePlane, ByColourTheTextFillStandsOutOfATwoColourBackground) {
    OwnedImage image = plain(240, 60, 20, 70, 20);
    fill_rect(image, 120, 0, 120, 60, 150, 230, 120);
    for (std::uint64_t x : {40u, 100u, 160u}) {
        fill_rect(image, x - 2, 16, 34, 28, 0, 0, 0);    // outline
        fill_rect(image, x, 18, 30, 24, 255, 220, 0);    // fill
    }
    const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
    std::uint32_t w = 0, h = 0;
    const auto plane = line_plane_by_colour(reduced, TextBox{0, 0, 240, 60}, 1.0, w, h);
    ASSERT_EQ(w, 240u);
    ASSERT_EQ(h, 60u);
    for (std::uint64_t x : {50u, 110u, 175u}) EXPECT_LT(plane[30 * 240 + x], 64) << "fill at x=" << x;
    for (std::uint64_t x : {10u, 230u}) EXPECT_GT(plane[30 * 240 + x], 192) << "background at x=" << x;
    EXPECT_GT(plane[30 * 240 + 39], 192) << "outline";
    std::uint32_t sw = 0, sh = 0;
    EXPECT_TRUE(line_plane_by_colour(reduced, TextBox{0, 0, 400, 60}, 1.0, sw, sh).empty());  // beyond the image
}

// Red letters over yellow and orange with a black shape of the photograph
// reaching down from the top edge into the third letter: four colours, so
// the letters share a cluster with the black. Only the letters are text.
TEST(LinePlane, ByColourAShapeSharingTheLettersClusterIsNotText) {
    OwnedImage image = plain(240, 60, 240, 210, 20);
    fill_rect(image, 120, 0, 120, 60, 210, 130, 10);
    draw_word(image, 40, 18, 24, 3, 220, 30, 30);  // letters at x = 40, 58 and 76, 14 px wide
    fill_rect(image, 84, 0, 14, 30, 0, 0, 0);
    const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
    std::uint32_t w = 0, h = 0;
    const auto plane = line_plane_by_colour(reduced, TextBox{0, 0, 240, 60}, 1.0, w, h);
    ASSERT_EQ(w, 240u);
    for (std::uint64_t x : {41u, 59u, 77u}) EXPECT_LT(plane[30 * 240 + x], 64) << "letter stroke at x=" << x;
    for (std::uint64_t y : {2u, 10u}) EXPECT_GT(plane[y * 240 + 90], 192) << "black shape at y=" << y;
}

// Red letters beside the soft edge of a dark shape: the middle of the ramp
// from black to yellow is brown, nearer the red than either end.
TEST(LinePlane, ByColourTheSoftEdgeBetweenTwoBackgroundColoursIsNotText) {
    OwnedImage image = plain(240, 60, 240, 210, 20);
    fill_rect(image, 0, 0, 40, 60, 0, 0, 0);
    for (std::uint64_t x = 40; x < 52; ++x) {  // black to yellow over 12 columns
        const double t = static_cast<double>(x - 39) / 13.0;
        fill_rect(image, x, 0, 1, 60, static_cast<std::uint8_t>(240 * t), static_cast<std::uint8_t>(210 * t),
                  static_cast<std::uint8_t>(20 * t));
    }
    draw_word(image, 120, 18, 24, 4, 220, 30, 30);
    const ColourImage reduced = reduce_image(image.view(), RegionLimits{});
    std::uint32_t w = 0, h = 0;
    const auto plane = line_plane_by_colour(reduced, TextBox{0, 0, 240, 60}, 1.0, w, h);
    ASSERT_EQ(w, 240u);
    for (std::uint64_t x = 40; x < 52; ++x) EXPECT_GT(plane[30 * 240 + x], 192) << "soft edge at x=" << x;
    EXPECT_LT(plane[30 * 240 + 121], 64) << "letter stroke";
}

// A word of eight red letters 30 px tall on grey, from x = 40 to x = 226,
// and the box the finder would give its first three letters (padded by a
// quarter of the letters' height above and below and half of it at the
// ends): its right end cuts through the fourth letter.
struct CutLine {
    OwnedImage image = plain(400, 120, 120, 120, 120);
    TextBox first_letters{23, 36, 101, 48};
    CutLine() { draw_word(image, 40, 45, 30, 8, 220, 30, 30); }
};

TEST(ExtendLine, ALineCutShortIsWidenedToItsLastLetterAndNoFurther) {
    CutLine line;
    draw_word(line.image, 322, 45, 30, 3, 220, 30, 30);  // another word, three text heights on
    const ColourImage reduced = reduce_image(line.image.view(), RegionLimits{});
    const TextBox whole = extend_line(reduced, line.first_letters);
    EXPECT_EQ(whole.x, line.first_letters.x) << "nothing but background on the left";
    EXPECT_EQ(whole.y, line.first_letters.y);
    EXPECT_EQ(whole.height, line.first_letters.height);
    const std::uint64_t right = std::uint64_t{whole.x} + whole.width;
    EXPECT_GE(right, 226u) << "the last letter is inside";
    EXPECT_LE(right, 226u + 32u) << "padded like a found line, not beyond";
    EXPECT_EQ(extend_line(reduced, whole), whole) << "a whole line stays as it is";
}

TEST(ExtendLine, ThePhotographInTheTextColourStopsTheWalk) {
    CutLine plain_line, line;
    fill_rect(line.image, 236, 0, 60, 120, 220, 30, 30);  // a red shape across the line's rows and margins
    const TextBox alone = extend_line(reduce_image(plain_line.image.view(), RegionLimits{}), plain_line.first_letters);
    const TextBox beside = extend_line(reduce_image(line.image.view(), RegionLimits{}), line.first_letters);
    EXPECT_EQ(beside, alone) << "the red shape is not letters: " << beside.x + beside.width;
}

TEST(ExtendLine, BoxesThatCannotBeLinesStayAsTheyAre) {
    CutLine line;
    const ColourImage reduced = reduce_image(line.image.view(), RegionLimits{});
    for (const TextBox box : {TextBox{380, 36, 40, 48}, TextBox{0, 0, 0, 0}, TextBox{10, 10, 50, 4},
                              TextBox{300, 0, 100, 120}})  // beyond the image, empty, too short, all background
        EXPECT_EQ(extend_line(reduced, box), box) << box.x << "," << box.y << " " << box.width << "x" << box.height;
}

// A black-on-white grey plane, w x h, with the given rectangles (x, y, w, h) inked.
struct Plane {
    std::uint32_t w, h;
    std::vector<std::uint8_t> px;
    Plane(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(std::size_t{width} * height, 255) {}
    void ink(std::uint32_t x0, std::uint32_t y0, std::uint32_t rw, std::uint32_t rh, std::uint8_t v = 0) {
        for (std::uint32_t y = y0; y < y0 + rh; ++y)
            for (std::uint32_t x = x0; x < x0 + rw; ++x) px[std::size_t{y} * w + x] = v;
    }
    std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return px[std::size_t{y} * w + x]; }
};

// A dark shape of the photograph that crosses the line reaches its top or
// bottom edge and goes, with everything joined to it (diagonally too);
// letters that keep off those edges stay, even at the left and right edges.
TEST(ClearEdgeInk, InkJoinedToTheTopOrBottomEdgeGoesLettersStay) {
    Plane p(120, 40);
    p.ink(10, 0, 6, 25);     // from the top edge down
    p.ink(16, 25, 4, 4);     // touching it only at a corner
    p.ink(40, 10, 10, 30);   // up from the bottom edge
    p.ink(0, 12, 8, 16);     // a letter at the left edge
    p.ink(60, 12, 10, 16);   // letters in the middle
    p.ink(110, 12, 10, 16);  // and at the right edge
    p.ink(80, 12, 10, 16, 140);  // light grey is not ink
    clear_edge_ink(p.px, p.w, p.h);
    EXPECT_EQ(p.at(12, 5), 255);
    EXPECT_EQ(p.at(18, 27), 255) << "diagonal neighbours are joined";
    EXPECT_EQ(p.at(45, 20), 255);
    for (std::uint32_t x : {2u, 65u, 115u}) EXPECT_EQ(p.at(x, 20), 0) << "letter at x=" << x;
    EXPECT_EQ(p.at(85, 20), 140);
    std::vector<std::uint8_t> wrong(10, 0);
    clear_edge_ink(wrong, 4, 4);  // a size that does not match is left alone
    EXPECT_EQ(wrong, std::vector<std::uint8_t>(10, 0));
    std::vector<std::uint8_t> empty;
    clear_edge_ink(empty, 0, 0);
    EXPECT_TRUE(empty.empty());
}

// Pieces of one line join: the same rows, close together, of comparable height;
// a chain of three joins whole. Lines on other rows, far away or of a much
// different height stay apart.
TEST(JoinLines, PiecesOfOneLineJoinOthersStayApart) {
    struct Case {
        const char* what;
        std::vector<TextBox> lines;
        std::vector<TextBox> joined;
    };
    const std::vector<Case> cases = {
        {"two pieces a little apart", {{100, 50, 90, 40}, {200, 52, 60, 36}}, {{100, 50, 160, 40}}},
        {"overlapping pieces", {{100, 50, 90, 40}, {150, 48, 90, 40}}, {{100, 48, 140, 42}}},
        {"a chain of three, strongest last", {{300, 50, 50, 40}, {200, 50, 95, 40}, {100, 50, 95, 40}}, {{100, 50, 250, 40}}},
        {"a gap of more than half the shorter height", {{100, 50, 90, 40}, {211, 50, 60, 40}}, {{100, 50, 90, 40}, {211, 50, 60, 40}}},
        {"another row", {{100, 50, 90, 40}, {195, 80, 60, 40}}, {{100, 50, 90, 40}, {195, 80, 60, 40}}},
        {"less than half the height", {{100, 50, 90, 100}, {195, 80, 60, 40}}, {{100, 50, 90, 100}, {195, 80, 60, 40}}},
        {"at the image's origin", {{0, 0, 40, 20}, {45, 2, 40, 18}}, {{0, 0, 85, 20}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<TextBox> got = join_line_pieces(c.lines, 0.5, 0.8, 0.5);
        ASSERT_EQ(got.size(), c.joined.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == c.joined[i]) << c.what << ": box " << i << " is " << got[i].x << "," << got[i].y << " "
                                               << got[i].width << "x" << got[i].height;
    }
}

// The reading order keeps every found line and puts each joined line right
// after the first (strongest) of its pieces; lines that join nothing add nothing.
TEST(JoinLines, JoinedLinesAreReadRightAfterTheirStrongestPiece) {
    const TextBox apart{500, 300, 80, 30}, right{200, 52, 60, 36}, left{100, 50, 90, 40}, big{400, 0, 300, 200};
    const std::vector<TextBox> order = with_joined_lines({apart, right, left, big});
    const std::vector<TextBox> want = {apart, right, TextBox{100, 50, 160, 40}, left, big};
    ASSERT_EQ(order.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(order[i] == want[i]) << "position " << i;
    // A line inside a larger one of the same rows joins nothing new: the larger is a found line already.
    const std::vector<TextBox> nested = with_joined_lines({TextBox{120, 55, 40, 30}, TextBox{100, 50, 160, 40}});
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_TRUE(with_joined_lines({}).empty());
}

// An outlined letter (a ring of outline around a fill of the background's
// colour, the fill around an inner ring and a counter) comes out as its fill;
// a plain letter with a counter gives only the counter, a small share.
TEST(FillOutlines, AnOutlinedLetterComesOutSolidAPlainOneGivesItsCounter) {
    Plane outlined(60, 40);
    outlined.ink(10, 5, 30, 30);         // outer outline
    outlined.ink(12, 7, 26, 26, 255);    // fill
    outlined.ink(20, 15, 10, 10);        // inner outline
    outlined.ink(22, 17, 6, 6, 255);     // counter
    double share = 0;
    const std::vector<std::uint8_t> solid = fill_outlines(outlined.px, outlined.w, outlined.h, share);
    ASSERT_EQ(solid.size(), outlined.px.size());
    EXPECT_EQ(solid[std::size_t{9} * 60 + 14], 0) << "fill";
    EXPECT_EQ(solid[std::size_t{20} * 60 + 25], 255) << "counter";
    EXPECT_EQ(solid[std::size_t{5} * 60 + 10], 255) << "outline";
    EXPECT_EQ(solid[std::size_t{2} * 60 + 2], 255) << "background";
    // fill 26*26 - 10*10 = 576 pixels, ink 30*30 - 26*26 + 10*10 - 6*6 = 288
    EXPECT_DOUBLE_EQ(share, 2.0);

    Plane plain_letter(60, 40);
    plain_letter.ink(10, 5, 30, 30);
    plain_letter.ink(20, 15, 10, 10, 255);  // counter
    const std::vector<std::uint8_t> counter = fill_outlines(plain_letter.px, plain_letter.w, plain_letter.h, share);
    EXPECT_EQ(counter[std::size_t{20} * 60 + 25], 0);
    EXPECT_EQ(counter[std::size_t{7} * 60 + 12], 255);
    EXPECT_NEAR(share, 100.0 / 800.0, 1e-12);

    EXPECT_TRUE(fill_outlines({}, 0, 0, share).empty());
    EXPECT_EQ(share, 0.0);
    EXPECT_TRUE(fill_outlines(std::vector<std::uint8_t>(5, 0), 4, 4, share).empty());  // size mismatch
}

TEST(TextRecognizer, MalformedLanguageListsAreRefused) {
    for (const char* languages : {"", "+", "eng+", "ara++eng", "eng ara", "../eng"}) {
        EXPECT_THROW(TextRecognizer{languages}, std::invalid_argument) << languages;
    }
}

#ifdef TAVRIN_HAVE_TESSERACT

TEST(TextRecognizer, AMissingLanguageModelIsReportedAtConstruction) {
    EXPECT_TRUE(TextRecognizer::available());
    EXPECT_THROW(TextRecognizer{"zzz"}, std::runtime_error);
}

// Images that must neither crash the reader nor make it read without bound.
std::vector<OwnedImage> hostile_images() {
    std::vector<OwnedImage> images;
    images.push_back(plain(1, 1, 0, 0, 0));
    images.push_back(plain(5000, 1, 255, 255, 255));  // one pixel high
    images.push_back(plain(1, 3000, 0, 0, 0));        // one pixel wide
    images.push_back(plain(1920, 1080, 0, 0, 0));     // all black
    images.push_back(noise(1280, 720, 3));
    images.push_back(plain(7000, 5000, 30, 60, 90, 4));  // huge, 4 channels
    draw_word(images.back(), 1000, 1000, 300, 6, 250, 250, 250);
    OwnedImage page = plain(1920, 1080, 255, 255, 255);
    for (std::uint64_t row = 0; row < 20; ++row)
        for (std::uint64_t col = 0; col < 6; ++col) draw_word(page, 20 + col * 310, 10 + row * 52, 36, 5, 0, 0, 0);
    images.push_back(std::move(page));
    return images;
}

TEST(TextRecognizer, HostileImagesAreReadWithinTheLineLimit) {
    const TextRecognizer reader("eng+ara", "", 600.0);
    const std::uint64_t per_image = std::uint64_t{reader.limits().max_lines} * 2;  // two models per line at most
    for (const OwnedImage& image : hostile_images()) {
        const std::uint64_t before = reader.lines_read();
        const auto lines = reader.read(image.view());
        EXPECT_LE(reader.lines_read() - before, per_image) << image.width << "x" << image.height;
        for (const auto& line : lines) {
            EXPECT_FALSE(line.text.empty());
            EXPECT_LE(std::uint64_t{line.box.x} + line.box.width, image.width);
            EXPECT_LE(std::uint64_t{line.box.y} + line.box.height, image.height);
        }
    }
    // Views the engine's own checks would also refuse are read as images without text.
    const OwnedImage small = plain(10, 10, 0, 0, 0);
    EXPECT_TRUE(reader.read(ImageBuffer{std::span<const std::uint8_t>(small.bytes).first(50), 10, 10, 3}).empty());
    EXPECT_TRUE(reader.read(ImageBuffer{small.bytes, 10, 10, 1}).empty());
}

TEST(TextRecognizer, OneReaderServesSeveralThreadsAtOnce) {
    // A clock limit far away: the work budget alone decides, so every thread must read the same.
    const TextRecognizer reader("eng+ara", "", 600.0);
    const auto images = hostile_images();
    OwnedImage page = plain(1280, 400, 255, 255, 255);
    draw_capitals(page, 60, 60, 60, "HELL");
    draw_capitals(page, 60, 220, 60, "TILE");
    const auto expected = reader.read(page.view());
    ASSERT_FALSE(expected.empty());
    std::string all;
    for (const auto& line : expected) all += line.text + "\n";
    EXPECT_NE(all.find("HELL"), std::string::npos) << all;
    std::vector<std::vector<tavrin::visual::TextLine>> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            reader.read(images[4].view());  // noise in between
            seen[t] = reader.read(page.view());
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& lines : seen) {
        ASSERT_EQ(lines.size(), expected.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, expected[i].text);
            EXPECT_EQ(lines[i].box.x, expected[i].box.x);
            EXPECT_EQ(lines[i].box.y, expected[i].box.y);
        }
    }
}

// Keeps the calling thread on one CPU: the first this process may use.
void stay_on_first_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
}

// A 1080p page of 14 rows of three words in block capitals, more than the work budget reads.
OwnedImage full_page() {
    OwnedImage page = plain(1920, 1080, 255, 255, 255);
    for (std::uint64_t row = 0; row < 14; ++row)
        for (std::uint64_t col = 0; col < 3; ++col) draw_capitals(page, 40 + col * 620, 20 + row * 76, 40, "HELLTILE");
    return page;
}

// What one read() gave, and how many lines it handed to Tesseract.
struct Counted {
    std::vector<tavrin::visual::TextLine> lines;
    std::uint64_t reads = 0;
};

Counted read_counted(const TextRecognizer& reader, const OwnedImage& image) {
    const std::uint64_t before = reader.lines_read();
    Counted counted;
    counted.lines = reader.read(image.view());
    counted.reads = reader.lines_read() - before;
    return counted;
}

// The same read on a thread sharing one core with six busy threads: it takes
// about seven times as long, and reads the same.
Counted read_on_a_busy_core(const TextRecognizer& reader, const OwnedImage& image) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 6; ++i)
        busy.emplace_back([&] {
            stay_on_first_cpu();
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    Counted counted;
    std::thread reading([&] {
        stay_on_first_cpu();
        counted = read_counted(reader, image);
    });
    reading.join();
    stop = true;
    for (auto& thread : busy) thread.join();
    return counted;
}

void expect_same(const Counted& seen, const Counted& expected) {
    EXPECT_EQ(seen.reads, expected.reads);
    ASSERT_EQ(seen.lines.size(), expected.lines.size());
    for (std::size_t i = 0; i < seen.lines.size(); ++i) {
        EXPECT_EQ(seen.lines[i].text, expected.lines[i].text);
        EXPECT_EQ(seen.lines[i].box, expected.lines[i].box);
    }
}

// Counted work alone decides what is read: a fresh recogniser's first image
// (its readers reloaded for new words inside that call), the image again,
// and the image read on a busy core hand Tesseract the same lines and read
// the same text. Two pages: one read whole, one full of lines, where the
// work budget stops the reading part way.
TEST(TextRecognizer, CountedWorkAloneDecidesWhatIsRead) {
    OwnedImage short_page = plain(1280, 400, 255, 255, 255);
    draw_capitals(short_page, 60, 60, 60, "HELL");
    draw_capitals(short_page, 60, 220, 60, "TILE");
    const OwnedImage many_lines = full_page();
    for (const OwnedImage* page : {static_cast<const OwnedImage*>(&short_page), &many_lines}) {
        SCOPED_TRACE(page->width);
        TextRecognizer reader("eng");
        reader.add_vocabulary({"TILE"});  // the first read loads its readers anew
        const Counted first = read_counted(reader, *page);
        ASSERT_FALSE(first.lines.empty());
        expect_same(read_counted(reader, *page), first);
        expect_same(read_on_a_busy_core(reader, *page), first);
        EXPECT_EQ(reader.guard_stops(), 0u);
    }
}

// The budget, not the clock, is what stops a page full of lines: fewer
// reads than its lines would take, and the guard never reached.
TEST(TextRecognizer, TheWorkBudgetStopsAPageFullOfLines) {
    const OwnedImage page = full_page();
    const TextRecognizer reader("eng");
    const RegionLimits& limits = reader.limits();
    const std::size_t proposed = with_joined_lines(find_text_lines(reduce_image(page.view(), limits), limits)).size();
    const Counted counted = read_counted(reader, page);
    EXPECT_GT(counted.reads, 0u);
    EXPECT_LT(counted.reads, proposed) << "every proposed line is read at least once unless the budget stops";
    // Every read costs at least its fixed share of the budget, and the last may overrun it by one line.
    EXPECT_LE(counted.reads, limits.read_columns / 60 + 1);
    EXPECT_EQ(reader.guard_stops(), 0u);
}

TEST(TextRecognizer, TheEngineJudgesWhatItReadsOnlyWhenGivenAReader) {
    tavrin::TavrinEngine engine(tavrin::Preset::MODERATE);
    engine.add_keyword("x");
    const OwnedImage black = plain(64, 64, 0, 0, 0);
    EXPECT_EQ(engine.text_recognizer(), nullptr);
    engine.set_text_recognizer(std::make_shared<TextRecognizer>("eng"));
    ASSERT_NE(engine.text_recognizer(), nullptr);
    EXPECT_EQ(engine.text_recognizer()->languages(), "eng");
    tavrin::visual::OCRResult details;
    details.extracted_text = "stale";
    const auto report = engine.analyze_image_buffer(black.view(), &details);
    EXPECT_EQ(report.violation_type, "NONE");
    EXPECT_EQ(details.extracted_text, "");  // replaced by what was read: nothing
    EXPECT_FALSE(details.has_box);
    engine.set_text_recognizer(nullptr);
    EXPECT_EQ(engine.text_recognizer(), nullptr);
}

#else

TEST(TextRecognizer, ABuildWithoutTesseractSaysSo) {
    EXPECT_FALSE(TextRecognizer::available());
    try {
        TextRecognizer reader("eng");
        FAIL() << "constructed a recogniser without Tesseract";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("this build has no OCR"), std::string::npos);
    }
}

#endif

}  // namespace

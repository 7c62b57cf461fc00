#pragma once

#include <cstdint>
#include <vector>

#include "visual/image_buffer.h"

namespace tavrin::visual {

// An axis-aligned rectangle in pixels of the image it was found in.
struct TextBox {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An 8-bit grey copy of an image, possibly reduced: one pixel of it covers
// `scale` x `scale` pixels of the source. Owns its pixels.
struct GreyImage {
    std::vector<std::uint8_t> pixels{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t scale = 1;
};

// Limits that bound the work spent on one image.
struct RegionLimits {
    std::uint32_t max_side = 1920;     // longer side of the working copy; larger images are reduced
    std::uint32_t min_text_height = 9; // working-copy pixels; shorter lines cannot hold a readable word
    std::uint32_t max_lines = 48;      // at most this many candidate lines, strongest first
    std::uint32_t max_components = 60000;  // beyond this the image is texture, not text: the weakest are dropped
};

// Reads the image (3 or more channels, red/green/blue first) into a grey
// working copy whose longer side is at most limits.max_side, averaging whole
// blocks of source pixels. Returns an empty image when the view is unusable
// (no data, fewer than 3 channels, or fewer bytes than its dimensions need).
// Keeps nothing of the view.
GreyImage to_grey(const ImageBuffer& image, const RegionLimits& limits);

// Finds lines of text in a grey image: the morphological gradient (3 x 3
// max - min), binarised by Otsu's threshold, gives stroke edges; their
// connected components of character size are chained into lines when they
// overlap vertically, have similar heights and sit close together. Lines are
// returned strongest first (more characters, higher contrast), in working-copy
// pixels, padded by a margin and clipped to the image.
std::vector<TextBox> find_text_lines(const GreyImage& grey, const RegionLimits& limits);

}  // namespace tavrin::visual

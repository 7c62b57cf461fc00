#pragma once

#include <cstdint>
#include <vector>

#include "visual/image_buffer.h"

namespace tavrin::visual {

// Classifies pixels as skin by a fixed RGB + YCbCr rule and measures the share
// of skin pixels in an image. Images with fewer than three channels, and
// buffers too short for their stated size, count as having no skin.
//
// Stateless: every operation is a pure function of its arguments and safe
// from any number of threads.
class SkinContourAnalyzer {
public:
    // The skin rule, evaluated in single precision in a fixed order so colours
    // on the chroma bounds get a reproducible verdict.
    static bool is_skin_pixel_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);

    // Fraction (0 to 1) of the image's pixels that are skin. One pass, no allocation.
    float calculate_skin_ratio(const ImageBuffer& image) const;

    // One element per pixel, 1 for skin and 0 otherwise. Throws
    // std::length_error when width * height exceeds the largest list.
    std::vector<std::uint8_t> generate_skin_mask(const ImageBuffer& image) const;
};

}  // namespace tavrin::visual

#include "visual/skin_contour_analyzer.h"

#include <algorithm>
#include <stdexcept>

namespace tavrin::visual {
namespace {

// width * height, or nothing when the product does not fit in 64 bits.
bool pixel_count(const ImageBuffer& image, std::uint64_t& pixels) {
    return !__builtin_mul_overflow(image.width, image.height, &pixels);
}

// Whether the image can be classified: non-empty, at least three channels,
// and `data` holding every byte that its dimensions promise.
bool is_classifiable(const ImageBuffer& image, std::uint64_t& pixels) {
    if (image.data.empty() || image.width == 0 || image.height == 0 || image.channels < 3) return false;
    std::uint64_t bytes = 0;
    if (!pixel_count(image, pixels) || __builtin_mul_overflow(pixels, image.channels, &bytes)) return false;
    return image.data.size() >= bytes;
}

}  // namespace

bool SkinContourAnalyzer::is_skin_pixel_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (!(r > 95 && g > 40 && b > 20)) return false;
    const int spread = std::max({r, g, b}) - std::min({r, g, b});
    if (!(spread > 15)) return false;
    const int rg = static_cast<int>(r) - static_cast<int>(g);
    if (!((rg > 15 || rg < -15) && r > g && r > b)) return false;

    const float R = r;
    const float G = g;
    const float B = b;
    const float cb = ((128.0f - 0.168736f * R) - 0.331264f * G) + 0.5f * B;
    if (!(cb >= 77.0f && cb <= 127.0f)) return false;
    const float cr = ((0.5f * R + 128.0f) - 0.418688f * G) - 0.081312f * B;
    return cr >= 133.0f && cr <= 173.0f;
}

float SkinContourAnalyzer::calculate_skin_ratio(const ImageBuffer& image) const {
    std::uint64_t pixels = 0;
    if (!is_classifiable(image, pixels)) return 0.0f;
    const std::uint8_t* p = image.data.data();
    const std::uint64_t stride = image.channels;
    std::uint64_t skin = 0;
    for (std::uint64_t i = 0; i < pixels; ++i, p += stride) {
        skin += is_skin_pixel_rgb(p[0], p[1], p[2]) ? 1 : 0;
    }
    return static_cast<float>(skin) / static_cast<float>(pixels);
}

std::vector<std::uint8_t> SkinContourAnalyzer::generate_skin_mask(const ImageBuffer& image) const {
    std::uint64_t pixels = 0;
    if (!pixel_count(image, pixels)) throw std::length_error("skin mask larger than the largest possible list");
    std::vector<std::uint8_t> mask;
    if (pixels > mask.max_size()) throw std::length_error("skin mask larger than the largest possible list");
    mask.assign(pixels, 0);
    if (!is_classifiable(image, pixels)) return mask;
    const std::uint8_t* p = image.data.data();
    for (std::uint64_t i = 0; i < pixels; ++i, p += image.channels) {
        mask[i] = is_skin_pixel_rgb(p[0], p[1], p[2]) ? 1 : 0;
    }
    return mask;
}

}  // namespace tavrin::visual

#pragma once

#include <cstdint>
#include <span>

namespace tavrin::visual {

// A non-owning view of one packed 8-bit image: row-major pixels of `channels`
// bytes each (red, green, blue, then anything else such as alpha), no row
// padding. The pixel memory belongs to the caller and must stay valid and
// unchanged for the call that receives the view; nothing keeps the view.
//
// `data` may be shorter than width * height * channels; the analyzers then
// read none of it and treat the image as one without skin.
struct ImageBuffer {
    std::span<const std::uint8_t> data{};
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
};

}  // namespace tavrin::visual

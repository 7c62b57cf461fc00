#pragma once

#include <cstdint>

namespace tavrin::visual {

// The interchangeable implementations of the skin count behind
// SkinContourAnalyzer::calculate_skin_ratio. All give identical counts; the
// analyzer picks the widest one the processor runs. Exposed so tests can hold
// every available kernel to the scalar rule.
enum class SkinKernel { kScalar, kAvx2, kAvx512 };

// Whether this processor (and build) can run `kernel`.
bool skin_kernel_available(SkinKernel kernel);

// Skin pixels among `count` packed pixels of `channels` bytes (at least 3).
// The vector kernels handle 3 and 4 channels and fall back to the scalar rule
// otherwise; `kernel` must be available.
std::uint64_t count_skin_pixels(SkinKernel kernel, const std::uint8_t* pixels, std::uint64_t count,
                                std::uint64_t channels);

// The kernel calculate_skin_ratio uses.
SkinKernel fastest_skin_kernel();

}  // namespace tavrin::visual

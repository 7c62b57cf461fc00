#pragma once

#include <bit>
#include <cstdint>

namespace tavrin::audio {

// A sample that is not a number or is infinite has every exponent bit set.
// Tested on the bits so the counts over long buffers vectorize; the vector
// kernels compare the masked bits with kNonFiniteFloor the same way.
inline constexpr std::uint32_t kMagnitudeBits = 0x7FFFFFFFu;
inline constexpr std::uint32_t kNonFiniteFloor = 0x7F800000u;

inline bool is_non_finite(float sample) {
    return (std::bit_cast<std::uint32_t>(sample) & kMagnitudeBits) >= kNonFiniteFloor;
}

}  // namespace tavrin::audio

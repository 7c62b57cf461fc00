#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "visual/image_buffer.h"

namespace tavrin::visual {

// A 256-bit PDQ perceptual hash. Bit k (0 to 255) thresholds the DCT
// coefficient in row k / 16 and column k % 16 of the 16 x 16 low-frequency
// corner and sits in bit k % 64 of words[k / 64]. Its text form is the one
// hash-sharing tools exchange: 64 lower-case hex digits, bit 255 first.
struct PdqHash {
    std::array<std::uint64_t, 4> words{};

    bool bit(unsigned k) const { return (words[k >> 6] >> (k & 63)) & 1u; }
    void set_bit(unsigned k) { words[k >> 6] |= std::uint64_t{1} << (k & 63); }
    std::string to_hex() const;
    // The hash of exactly 64 hex digits (either case); nothing otherwise.
    static std::optional<PdqHash> from_hex(std::string_view hex);

    friend bool operator==(const PdqHash&, const PdqHash&) = default;
    friend auto operator<=>(const PdqHash&, const PdqHash&) = default;
};

// Hamming distance: the number of bits in which two hashes differ (0 to 256).
inline int hamming_distance(const PdqHash& a, const PdqHash& b) {
    return std::popcount(a.words[0] ^ b.words[0]) + std::popcount(a.words[1] ^ b.words[1]) +
           std::popcount(a.words[2] ^ b.words[2]) + std::popcount(a.words[3] ^ b.words[3]);
}

// The eight images one picture becomes under rotations and mirrors, in the
// order PdqDihedral lists their hashes (the order hash-sharing tools use).
// Rotations turn counter-clockwise; kTranspose mirrors across the main
// diagonal (top-left to bottom-right), kAntiTranspose across the other one.
enum class Dihedral : std::uint8_t {
    kOriginal = 0,
    kRotate90 = 1,
    kRotate180 = 2,
    kRotate270 = 3,
    kFlipX = 4,  // mirrored in the horizontal axis: top and bottom swapped
    kFlipY = 5,  // mirrored in the vertical axis: left and right swapped
    kTranspose = 6,
    kAntiTranspose = 7,
};

// A hash and its quality: 0 (a flat picture, nothing to hash) to 100, from
// the gradients of the 64 x 64 down-sampled luminance.
struct PdqResult {
    PdqHash hash{};
    int quality = 0;
};

// The hashes of the picture and of its seven rotated and mirrored images,
// indexed by Dihedral, and the quality (the same for all eight).
struct PdqDihedral {
    std::array<PdqHash, 8> hashes{};
    int quality = 0;
};

// Computes PDQ hashes of images in place: luminance from the first three
// channels (one or two channels: the first is grey), two passes of box
// filters whose width follows the image's size (a tent-like blur that keeps
// no more detail than 64 x 64 samples can hold), 64 x 64 samples, the 16 x 16
// lowest non-constant DCT coefficients, one bit per coefficient above their
// median. The arithmetic is single precision in the order the published
// algorithm states it, so hashes agree bit for bit with other faithful
// implementations on the same luminance.
//
// Owns only its DCT table, filled once by the constructor; borrows each image
// for the call that reads it and keeps nothing of it. Every method is const
// and safe from any number of threads at once (work buffers are per call).
class PdqHasher {
public:
    PdqHasher();

    // Nothing for an image that cannot be read: no pixels, zero width,
    // height or channels, or fewer bytes than its size needs. Images under
    // 5 pixels wide or high get the zero hash with quality 0.
    std::optional<PdqResult> hash(const ImageBuffer& image) const;
    std::optional<PdqDihedral> hash_dihedral(const ImageBuffer& image) const;

    // The quality a hash needs before it is trusted for matching: weaker
    // hashes come from nearly flat pictures, which resemble too many others.
    static constexpr int kMinimumQuality = 50;

private:
    // The 16 x 16 DCT corner (row-major) and the quality (-1: too small to
    // hash, the corner left unset), or false when the image cannot be read.
    bool transform(const ImageBuffer& image, float* coefficients, int& quality) const;

    std::array<float, 16 * 64> dct{};  // row i: the cosine of frequency i + 1 at each of 64 samples
};

}  // namespace tavrin::visual

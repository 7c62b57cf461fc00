/*
 * Classifies packed 8-bit RGB pixels as skin or not with fixed colour thresholds, and turns the
 * result into a ratio for the image or a mask with one byte per pixel. The rule is defined by
 * is_skin_pixel_rgb; the AVX2 and AVX-512 counters restate it 16 pixels at a time, so a change to
 * a threshold or to the arithmetic must be made in all three places. The ratio goes through image
 * validation, the choice of kernel for the processor, and the counter, which leaves any remainder
 * below 16 pixels to the scalar loop. The mask applies the scalar rule directly, because the
 * counters return totals and not positions.
 */
#include "visual/skin_contour_analyzer.h"

#include "visual/skin_kernels.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_SKIN_AVX2 1
#endif

namespace tavrin::visual {
namespace {

// width * height, or nothing when the product does not fit in 64 bits.
bool pixel_count(const ImageBuffer& image, std::uint64_t& pixels) {
    // The builtin returns true on overflow and still stores the wrapped product, so `pixels` means
    // something only when this function returns true.
    return !__builtin_mul_overflow(image.width, image.height, &pixels);
}

// Whether the image can be classified: non-empty, at least three channels,
// and `data` holding every byte that its dimensions promise.
bool is_classifiable(const ImageBuffer& image, std::uint64_t& pixels) {
    // At least three channels are needed because the rule reads p[0], p[1] and p[2] of each pixel.
    // Refusing zero sizes also guarantees a non-zero divisor for the ratio.
    if (image.data.empty() || image.width == 0 || image.height == 0 || image.channels < 3) return false;
    std::uint64_t bytes = 0;
    // Both products are checked before the size comparison, since a wrapped byte count could look
    // small enough to pass. A 4 x 2 image with 3 channels needs 24 bytes; a longer buffer is
    // accepted and its surplus ignored.
    if (!pixel_count(image, pixels) || __builtin_mul_overflow(pixels, image.channels, &bytes)) return false;
    return image.data.size() >= bytes;
}

// Steps by `channels`, so bytes after the first three of a pixel are skipped. It also finishes the
// tail of both vector counters, which lets them avoid reading past the last pixel.
std::uint64_t count_skin_scalar(const std::uint8_t* p, std::uint64_t pixels, std::uint64_t channels) {
    std::uint64_t skin = 0;
    for (std::uint64_t i = 0; i < pixels; ++i, p += channels) {
        skin += SkinContourAnalyzer::is_skin_pixel_rgb(p[0], p[1], p[2]) ? 1 : 0;
    }
    return skin;
}

#if TAVRIN_SKIN_AVX2
// Blocks of 16 pixels: the integer tests of the rule run on 16 bytes at once
// and reject most blocks; the chroma tests run on 8 float lanes with exactly
// the operations (and rounding) of the scalar rule, so counts are identical.

// Byte shuffles that gather one colour byte of 16 packed pixels of kChannels
// bytes from kChannels consecutive 16-byte loads (0x80 = leave zero).
template <int kChannels>
struct Deinterleave {
    // Indexed by colour, then by which 16-byte load is being shuffled, then by the pixel's
    // position in the block.
    std::array<std::array<std::array<std::int8_t, 16>, kChannels>, 3> masks{};
    constexpr Deinterleave() {
        for (int colour = 0; colour < 3; ++colour) {
            for (int load = 0; load < kChannels; ++load) {
                for (int i = 0; i < 16; ++i) {
                    // With 3 channels, green (colour 1) of pixel 5 is byte 16 of the block: load 1
                    // takes its byte 0, while loads 0 and 2 get 0x80 in that position and
                    // contribute zero.
                    const int byte = kChannels * i + colour;
                    masks[colour][load][i] = static_cast<std::int8_t>(byte / 16 == load ? byte % 16 : 0x80);
                }
            }
        }
    }
};

// AVX2 has no unsigned byte comparison, so x > bound is tested as max(x, bound + 1) == x. For
// bound 95, x = 96 gives 96 and matches, while x = 95 gives 96 and does not. The bound must stay
// below 255, where bound + 1 would wrap to 0 and every byte would match.
__attribute__((target("avx2"))) inline __m128i greater_than(__m128i x, std::uint8_t bound) {
    return _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(static_cast<char>(bound + 1))), x);
}

// Chroma tests for 8 pixels whose bytes are the low 8 bytes of r, g, b.
__attribute__((target("avx2"))) inline unsigned chroma_mask(__m128i r, __m128i g, __m128i b) {
    const __m256 R = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(r));
    const __m256 G = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(g));
    const __m256 B = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b));
    // The nesting follows the parentheses of the scalar formula. Regrouping the terms could round
    // differently and move a pixel across one of the inclusive limits below.
    const __m256 cb = _mm256_add_ps(
        _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(128.0f), _mm256_mul_ps(_mm256_set1_ps(0.168736f), R)),
                      _mm256_mul_ps(_mm256_set1_ps(0.331264f), G)),
        _mm256_mul_ps(_mm256_set1_ps(0.5f), B));
    const __m256 cr = _mm256_sub_ps(
        _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), R), _mm256_set1_ps(128.0f)),
                      _mm256_mul_ps(_mm256_set1_ps(0.418688f), G)),
        _mm256_mul_ps(_mm256_set1_ps(0.081312f), B));
    const __m256 in_cb = _mm256_and_ps(_mm256_cmp_ps(cb, _mm256_set1_ps(77.0f), _CMP_GE_OQ),
                                       _mm256_cmp_ps(cb, _mm256_set1_ps(127.0f), _CMP_LE_OQ));
    const __m256 in_cr = _mm256_and_ps(_mm256_cmp_ps(cr, _mm256_set1_ps(133.0f), _CMP_GE_OQ),
                                       _mm256_cmp_ps(cr, _mm256_set1_ps(173.0f), _CMP_LE_OQ));
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_and_ps(in_cb, in_cr)));
}

// Handles only whole blocks of 16 pixels; each block reads exactly 16 * kChannels bytes.
template <int kChannels>
__attribute__((target("avx2"))) std::uint64_t count_skin_avx2(const std::uint8_t* p, std::uint64_t pixels) {
    static constexpr Deinterleave<kChannels> kGather{};
    std::uint64_t skin = 0;
    const std::uint64_t blocks = pixels / 16;
    for (std::uint64_t block = 0; block < blocks; ++block, p += 16 * kChannels) {
        __m128i colour[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        for (int load = 0; load < kChannels; ++load) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * load));
            for (int c = 0; c < 3; ++c) {
                const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kGather.masks[c][load].data()));
                // Each output byte is filled by exactly one load and is zero in the others, so OR
                // assembles the colour without mixing pixels.
                colour[c] = _mm_or_si128(colour[c], _mm_shuffle_epi8(bytes, mask));
            }
        }
        const __m128i r = colour[0];
        const __m128i g = colour[1];
        const __m128i b = colour[2];
        const __m128i bright = _mm_and_si128(_mm_and_si128(greater_than(r, 95), greater_than(g, 40)), greater_than(b, 20));
        const __m128i spread = _mm_subs_epu8(_mm_max_epu8(_mm_max_epu8(r, g), b), _mm_min_epu8(_mm_min_epu8(r, g), b));
        // Saturating subtraction turns a negative difference into 0, so these tests also enforce r
        // > g and r > b. For r = 100 and g = 120 the difference is 0, not 236, and the pixel is
        // rejected.
        const __m128i reddish = _mm_and_si128(greater_than(_mm_subs_epu8(r, g), 15), greater_than(_mm_subs_epu8(r, b), 0));
        const __m128i candidates = _mm_and_si128(_mm_and_si128(bright, greater_than(spread, 15)), reddish);
        const unsigned candidate_bits = static_cast<unsigned>(_mm_movemask_epi8(candidates));
        if (candidate_bits == 0) continue;
        unsigned skin_bits = 0;
        // Each half of the block is converted to floats only if it holds a candidate.
        if (candidate_bits & 0xFFu) skin_bits |= chroma_mask(r, g, b);
        if (candidate_bits & 0xFF00u) {
            // The byte shift brings pixels 8 to 15 into the low half that chroma_mask reads; the
            // shift of the result returns their bits to 8 to 15.
            skin_bits |= chroma_mask(_mm_srli_si128(r, 8), _mm_srli_si128(g, 8), _mm_srli_si128(b, 8)) << 8;
        }
        // The chroma tests also cover pixels that failed the integer tests, so the two masks must
        // be combined before counting.
        skin += static_cast<std::uint64_t>(__builtin_popcount(skin_bits & candidate_bits));
    }
    // By now p is past the whole blocks: of 100 pixels, 96 were counted above and 4 remain.
    return skin + count_skin_scalar(p, pixels - blocks * 16, kChannels);
}
#endif

#if TAVRIN_SKIN_AVX2
// Enables these instructions per function, so the rest of the file stays usable on processors
// without them. The features listed must match those tested in skin_kernel_available.
#define TAVRIN_AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// GCC 12's AVX-512 headers seed results with deliberately undefined
// registers, which -Wmaybe-uninitialized reports in sanitizer builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen pixels per step, one per 32-bit lane: each colour byte is moved to
// the low byte of its lane (a byte permute for 3 channels, a shift for 4), the
// integer tests give a lane mask, and only steps with candidates run the
// chroma tests, with the same single-precision operations as the scalar rule.
template <int kChannels>
struct LaneGather {
    std::array<std::array<std::uint8_t, 64>, 3> index{};
    constexpr LaneGather() {
        for (int colour = 0; colour < 3; ++colour) {
            for (int lane = 0; lane < 16; ++lane) {
                for (int byte = 0; byte < 4; ++byte) {
                    // Green of lane 5 comes from byte 16 with 3 channels and byte 21 with 4. The
                    // index 0 in a lane's upper three bytes is only a filler, cleared by kLowBytes
                    // when the permute runs.
                    index[colour][4 * lane + byte] = static_cast<std::uint8_t>(byte == 0 ? kChannels * lane + colour : 0);
                }
            }
        }
    }
};

// The comparison is signed, so it also takes negative differences correctly.
TAVRIN_AVX512_TARGET inline __mmask16 above(__m512i x, int bound) {
    return _mm512_cmpgt_epi32_mask(x, _mm512_set1_epi32(bound));
}

TAVRIN_AVX512_TARGET inline __mmask16 chroma_mask16(__m512i r, __m512i g, __m512i b) {
    const __m512 R = _mm512_cvtepi32_ps(r);
    const __m512 G = _mm512_cvtepi32_ps(g);
    const __m512 B = _mm512_cvtepi32_ps(b);
    const __m512 cb = _mm512_add_ps(
        _mm512_sub_ps(_mm512_sub_ps(_mm512_set1_ps(128.0f), _mm512_mul_ps(_mm512_set1_ps(0.168736f), R)),
                      _mm512_mul_ps(_mm512_set1_ps(0.331264f), G)),
        _mm512_mul_ps(_mm512_set1_ps(0.5f), B));
    const __m512 cr = _mm512_sub_ps(
        _mm512_sub_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), R), _mm512_set1_ps(128.0f)),
                      _mm512_mul_ps(_mm512_set1_ps(0.418688f), G)),
        _mm512_mul_ps(_mm512_set1_ps(0.081312f), B));
    return _mm512_cmp_ps_mask(cb, _mm512_set1_ps(77.0f), _CMP_GE_OQ) &
           _mm512_cmp_ps_mask(cb, _mm512_set1_ps(127.0f), _CMP_LE_OQ) &
           _mm512_cmp_ps_mask(cr, _mm512_set1_ps(133.0f), _CMP_GE_OQ) &
           _mm512_cmp_ps_mask(cr, _mm512_set1_ps(173.0f), _CMP_LE_OQ);
}

template <int kChannels>
TAVRIN_AVX512_TARGET std::uint64_t count_skin_avx512(const std::uint8_t* p, std::uint64_t pixels) {
    static constexpr LaneGather<kChannels> kGather{};
    const __m512i gather_r = _mm512_loadu_si512(kGather.index[0].data());
    const __m512i gather_g = _mm512_loadu_si512(kGather.index[1].data());
    const __m512i gather_b = _mm512_loadu_si512(kGather.index[2].data());
    // One bit in every four keeps the lowest byte of each 32-bit lane and zeroes the rest, leaving
    // the colour as an integer from 0 to 255.
    constexpr __mmask64 kLowBytes = 0x1111111111111111ull;
    // Three channels load 48 bytes, and the masked load does not touch the 16 beyond them, which
    // may lie outside the buffer. Four channels need all 64 bits, a case kept apart because
    // shifting a 64-bit value by 64 is undefined.
    constexpr __mmask64 kStepBytes = kChannels == 4 ? ~0ull : (1ull << (16 * kChannels)) - 1;
    std::uint64_t skin = 0;
    const std::uint64_t steps = pixels / 16;
    for (std::uint64_t step = 0; step < steps; ++step, p += 16 * kChannels) {
        const __m512i bytes = _mm512_maskz_loadu_epi8(kStepBytes, p);
        const __m512i r = _mm512_maskz_permutexvar_epi8(kLowBytes, gather_r, bytes);
        const __m512i g = _mm512_maskz_permutexvar_epi8(kLowBytes, gather_g, bytes);
        const __m512i b = _mm512_maskz_permutexvar_epi8(kLowBytes, gather_b, bytes);
        const __m512i spread = _mm512_sub_epi32(_mm512_max_epi32(_mm512_max_epi32(r, g), b),
                                                _mm512_min_epi32(_mm512_min_epi32(r, g), b));
        // Here r - g can be negative and then fails the test, so no separate r > g is needed.
        const __mmask16 candidates = above(r, 95) & above(g, 40) & above(b, 20) & above(spread, 15) &
                                     above(_mm512_sub_epi32(r, g), 15) & _mm512_cmpgt_epi32_mask(r, b);
        if (candidates == 0) continue;
        skin += static_cast<std::uint64_t>(__builtin_popcount(candidates & chroma_mask16(r, g, b)));
    }
    return skin + count_skin_scalar(p, pixels - steps * 16, kChannels);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

bool skin_kernel_available(SkinKernel kernel) {
    switch (kernel) {
        case SkinKernel::kScalar:
            return true;
#if TAVRIN_SKIN_AVX2
        case SkinKernel::kAvx2:
            return __builtin_cpu_supports("avx2");
        case SkinKernel::kAvx512:
            // All three features are required together, because the counter is compiled for all of
            // them and may use any.
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi");
#endif
        default:
            return false;
    }
}

// Tested once, on the first call, and kept for the life of the process; initialising a local
// static is thread-safe.
SkinKernel fastest_skin_kernel() {
    static const SkinKernel fastest = skin_kernel_available(SkinKernel::kAvx512) ? SkinKernel::kAvx512
                                      : skin_kernel_available(SkinKernel::kAvx2) ? SkinKernel::kAvx2
                                                                                 : SkinKernel::kScalar;
    return fastest;
}

// The kernel is not checked against the processor here, so callers must pass one that
// skin_kernel_available accepts. `pixels` must hold count * channels bytes, with at least 3
// channels. Channel counts other than 3 and 4 use the scalar loop whichever kernel is asked for.
std::uint64_t count_skin_pixels(SkinKernel kernel, const std::uint8_t* pixels, std::uint64_t count,
                                std::uint64_t channels) {
#if TAVRIN_SKIN_AVX2
    if (kernel == SkinKernel::kAvx512 && channels == 3) return count_skin_avx512<3>(pixels, count);
    if (kernel == SkinKernel::kAvx512 && channels == 4) return count_skin_avx512<4>(pixels, count);
    if (kernel == SkinKernel::kAvx2 && channels == 3) return count_skin_avx2<3>(pixels, count);
    if (kernel == SkinKernel::kAvx2 && channels == 4) return count_skin_avx2<4>(pixels, count);
#endif
    (void)kernel;
    return count_skin_scalar(pixels, count, channels);
}

// The cheap integer tests come first and reject many colours before any float work. For (200, 140,
// 120) the spread is 80 and r - g is 60, then cb is about 107.9 and cr about 159.6, both within
// their limits, so it counts as skin.
bool SkinContourAnalyzer::is_skin_pixel_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (!(r > 95 && g > 40 && b > 20)) return false;
    const int spread = std::max({r, g, b}) - std::min({r, g, b});
    if (!(spread > 15)) return false;
    const int rg = static_cast<int>(r) - static_cast<int>(g);
    // Together with r > g, only the rg > 15 side can succeed, which is why the vector counters
    // test that side alone.
    if (!((rg > 15 || rg < -15) && r > g && r > b)) return false;

    const float R = r;
    const float G = g;
    const float B = b;
    const float cb = ((128.0f - 0.168736f * R) - 0.331264f * G) + 0.5f * B;
    if (!(cb >= 77.0f && cb <= 127.0f)) return false;
    const float cr = ((0.5f * R + 128.0f) - 0.418688f * G) - 0.081312f * B;
    return cr >= 133.0f && cr <= 173.0f;
}

// An image that cannot be classified gives 0, the same value as one without skin, so callers
// cannot tell the two apart from the result.
float SkinContourAnalyzer::calculate_skin_ratio(const ImageBuffer& image) const {
    std::uint64_t pixels = 0;
    if (!is_classifiable(image, pixels)) return 0.0f;
    const std::uint64_t skin = count_skin_pixels(fastest_skin_kernel(), image.data.data(), pixels, image.channels);
    return static_cast<float>(skin) / static_cast<float>(pixels);
}

// The mask has width * height entries in pixel order, 1 for skin and 0 otherwise. An image that
// cannot be classified, such as one with a single channel, still gets a mask of its stated size,
// all zeros; a zero width or height gives an empty one.
std::vector<std::uint8_t> SkinContourAnalyzer::generate_skin_mask(const ImageBuffer& image) const {
    std::uint64_t pixels = 0;
    // Checked separately from is_classifiable because the mask is sized before the image data is
    // examined, and a wrapped product would give a mask of the wrong length.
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

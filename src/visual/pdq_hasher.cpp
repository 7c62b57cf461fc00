#include "visual/pdq_hasher.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <numbers>
#include <vector>

#include <immintrin.h>

namespace tavrin::visual {
namespace {

constexpr std::size_t kSamples = 64;  // the down-sampled picture is kSamples x kSamples
constexpr std::size_t kCorner = 16;   // the DCT corner that is hashed is kCorner x kCorner
constexpr std::size_t kLanes = 8;     // rows filtered side by side along their length
// Narrower or lower pictures have too little to hash: they get the zero hash
// and quality 0, as in other implementations.
constexpr std::size_t kMinimumSide = 5;

// The box width for one direction: about twice the distance between two of
// the 64 samples, rounded up, so the blur covers the gaps the sampling skips.
std::size_t box_width(std::size_t length) { return (length + 2 * kSamples - 1) / (2 * kSamples); }

// One box filter along `count` lines of `lanes` independent values each:
// line k's values are at source(k), and the filtered line k is written to
// target(k), after which done(k) is called. Each lane keeps a running sum:
// the first outputs average a window that is still growing, the last a
// shrinking one, the others `width` values centred on them (one more after
// than before for an even width). The sum is updated by adding the value
// entering before subtracting the one leaving, and divided by the count, in
// single precision: the order is part of the hash's definition. Lanes are
// independent, so they may be computed side by side in vector registers.
template <class Source, class Target, class Done>
[[gnu::always_inline]] inline void box_lines(Source source, Target target, Done done, std::size_t count,
                                             std::size_t lanes, std::size_t width, float* sums) {
    const std::size_t half = (width + 2) / 2;
    std::fill(sums, sums + lanes, 0.0f);
    std::size_t enter = 0;
    std::size_t leave = 0;
    std::size_t written = 0;
    std::size_t in_window = 0;
    for (; enter + 1 < half; ++enter) {
        const float* row = source(enter);
        for (std::size_t l = 0; l < lanes; ++l) sums[l] += row[l];
        ++in_window;
    }
    for (std::size_t i = 0; i < width - half + 1; ++i, ++enter, ++written) {
        const float* row = source(enter);
        float* dst = target(written);
        ++in_window;
        const float n = static_cast<float>(in_window);
        for (std::size_t l = 0; l < lanes; ++l) {
            sums[l] += row[l];
            dst[l] = sums[l] / n;
        }
        done(written);
    }
    const float n = static_cast<float>(in_window);
    for (; enter < count; ++enter, ++leave, ++written) {
        const float* add = source(enter);
        const float* sub = source(leave);
        float* dst = target(written);
        for (std::size_t l = 0; l < lanes; ++l) {
            sums[l] += add[l];
            sums[l] -= sub[l];
            dst[l] = sums[l] / n;
        }
        done(written);
    }
    for (; written < count; ++leave, ++written) {
        const float* sub = source(leave);
        float* dst = target(written);
        --in_window;
        const float m = static_cast<float>(in_window);
        for (std::size_t l = 0; l < lanes; ++l) {
            sums[l] -= sub[l];
            dst[l] = sums[l] / m;
        }
        done(written);
    }
}

// The box filter along the rows of a tile of kLanes rows stored interleaved
// (x * kLanes + lane), so that the rows' sums advance side by side.
[[gnu::always_inline]] inline void box_tile(const float* in, float* out, std::size_t width, float* sums) {
    box_lines([&](std::size_t k) { return in + k * kLanes; }, [&](std::size_t k) { return out + k * kLanes; },
              [](std::size_t) {}, width, kLanes, box_width(width), sums);
}

// Each channel's weighted value for every byte: the products the luminance
// adds, each rounded to float exactly as computing it on the spot would.
struct LumaTables {
    std::array<float, 256> red, green, blue;
    LumaTables() {
        for (unsigned v = 0; v < 256; ++v) {
            red[v] = 0.299f * static_cast<float>(v);
            green[v] = 0.587f * static_cast<float>(v);
            blue[v] = 0.114f * static_cast<float>(v);
        }
    }
};
const LumaTables kLuma;

// The luminance of one pixel, weights and order as the hash defines them:
// 0.299 R + 0.587 G + 0.114 B, added left to right (a grey pixel is its value in all three).
[[gnu::always_inline]] inline float luma(const std::uint8_t* p, std::size_t channels) {
    if (channels >= 3) return kLuma.red[p[0]] + kLuma.green[p[1]] + kLuma.blue[p[2]];
    return kLuma.red[p[0]] + kLuma.green[p[0]] + kLuma.blue[p[0]];
}

// Where sample i of 64 falls along a length.
inline std::size_t sample_at(std::size_t i, std::size_t length) {
    return static_cast<std::size_t>(((static_cast<double>(i) + 0.5) * static_cast<double>(length)) / 64.0);
}

// 8 x 8 blocks of floats transposed: dst row j, column i = src row i, column
// j. Moving values changes none, so any way of doing it gives the same hash.
struct ScalarTranspose {
    static void block(const float* src, std::size_t src_stride, float* dst, std::size_t dst_stride) {
        for (std::size_t i = 0; i < 8; ++i)
            for (std::size_t j = 0; j < 8; ++j) dst[j * dst_stride + i] = src[i * src_stride + j];
    }
};

struct Avx2Transpose {
    __attribute__((target("avx2"))) static void block(const float* src, std::size_t src_stride, float* dst,
                                                       std::size_t dst_stride) {
        __m256 r[8];
        for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * src_stride);
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        _mm256_storeu_ps(dst + 0 * dst_stride, _mm256_permute2f128_ps(u0, u4, 0x20));
        _mm256_storeu_ps(dst + 1 * dst_stride, _mm256_permute2f128_ps(u1, u5, 0x20));
        _mm256_storeu_ps(dst + 2 * dst_stride, _mm256_permute2f128_ps(u2, u6, 0x20));
        _mm256_storeu_ps(dst + 3 * dst_stride, _mm256_permute2f128_ps(u3, u7, 0x20));
        _mm256_storeu_ps(dst + 4 * dst_stride, _mm256_permute2f128_ps(u0, u4, 0x31));
        _mm256_storeu_ps(dst + 5 * dst_stride, _mm256_permute2f128_ps(u1, u5, 0x31));
        _mm256_storeu_ps(dst + 6 * dst_stride, _mm256_permute2f128_ps(u2, u6, 0x31));
        _mm256_storeu_ps(dst + 7 * dst_stride, _mm256_permute2f128_ps(u3, u7, 0x31));
    }
};

// kLanes rows of `width` values (row l at rows + l * width) into a tile
// (x * kLanes + l), and back; `count` rows only on the way back.
template <class Transpose>
[[gnu::always_inline]] inline void rows_to_tile(const float* rows, std::size_t width, float* tile) {
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) Transpose::block(rows + x, width, tile + x * kLanes, kLanes);
    for (; x < width; ++x)
        for (std::size_t l = 0; l < kLanes; ++l) tile[x * kLanes + l] = rows[l * width + x];
}

template <class Transpose>
[[gnu::always_inline]] inline void tile_to_rows(const float* tile, std::size_t width, std::size_t count, float* rows) {
    std::size_t x = 0;
    if (count == kLanes)
        for (; x + 8 <= width; x += 8) Transpose::block(tile + x * kLanes, kLanes, rows + x, width);
    for (; x < width; ++x)
        for (std::size_t l = 0; l < count; ++l) rows[l * width + x] = tile[x * kLanes + l];
}

// The blurred luminance at the 64 x 64 sample points. Two passes of box
// filters, each along the rows then along the columns. The first row pass
// reads the pixels; its result is the only whole-image buffer. The first
// column pass hands each row on as it is finished to the second row pass,
// which keeps only the 64 sampled columns, the only ones the second column
// pass and the samples read.
template <class Transpose>
[[gnu::always_inline]] inline void blur_and_sample(const std::uint8_t* pixels, std::size_t width,
                                                   std::size_t height, std::size_t channels, float* samples) {
    std::vector<float> full(width * height);
    std::vector<float> tile(width * kLanes);
    std::vector<float> tile2(width * kLanes);
    std::vector<float> sums(std::max(width, kSamples));
    std::vector<float> lines(width * kLanes);
    std::vector<float> columns(height * kSamples);
    std::vector<float> columns2(height * kSamples);
    std::array<std::size_t, kSamples> sample_columns;
    for (std::size_t j = 0; j < kSamples; ++j) sample_columns[j] = sample_at(j, width);

    for (std::size_t row0 = 0; row0 < height; row0 += kLanes) {
        const std::size_t rows = std::min(kLanes, height - row0);
        if (rows < kLanes) std::fill(tile.begin(), tile.end(), 0.0f);
        for (std::size_t l = 0; l < rows; ++l) {
            const std::uint8_t* p = pixels + (row0 + l) * width * channels;
            for (std::size_t x = 0; x < width; ++x, p += channels) tile[x * kLanes + l] = luma(p, channels);
        }
        box_tile(tile.data(), tile2.data(), width, sums.data());
        tile_to_rows<Transpose>(tile2.data(), width, rows, full.data() + row0 * width);
    }

    const std::size_t column_box = box_width(height);
    std::vector<float> row_sums(kLanes);
    const auto second_row_pass = [&](std::size_t row) {
        const std::size_t l = row % kLanes;
        if (l + 1 < kLanes && row + 1 < height) return;
        rows_to_tile<Transpose>(lines.data(), width, tile.data());
        box_tile(tile.data(), tile2.data(), width, row_sums.data());
        const std::size_t row0 = row - l;
        for (std::size_t k = 0; k <= l; ++k) {
            float* dst = columns.data() + (row0 + k) * kSamples;
            for (std::size_t j = 0; j < kSamples; ++j) dst[j] = tile2[sample_columns[j] * kLanes + k];
        }
    };
    box_lines([&](std::size_t k) { return full.data() + k * width; }, [&](std::size_t k) { return lines.data() + (k % kLanes) * width; },
              second_row_pass, height, width, column_box, sums.data());
    box_lines([&](std::size_t k) { return columns.data() + k * kSamples; },
              [&](std::size_t k) { return columns2.data() + k * kSamples; }, [](std::size_t) {}, height, kSamples,
              column_box, sums.data());

    for (std::size_t i = 0; i < kSamples; ++i) {
        const float* row = columns2.data() + sample_at(i, height) * kSamples;
        std::copy(row, row + kSamples, samples + i * kSamples);
    }
}

__attribute__((target("avx2"))) void blur_and_sample_avx2(const std::uint8_t* pixels, std::size_t width,
                                                          std::size_t height, std::size_t channels, float* samples) {
    blur_and_sample<Avx2Transpose>(pixels, width, height, channels, samples);
}

void blur_and_sample_generic(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t channels,
                             float* samples) {
    blur_and_sample<ScalarTranspose>(pixels, width, height, channels, samples);
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

}  // namespace

std::string PdqHash::to_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (unsigned nibble = 0; nibble < 64; ++nibble) {
        const unsigned value = static_cast<unsigned>((words[nibble / 16] >> ((nibble % 16) * 4)) & 0xFu);
        hex[63 - nibble] = kDigits[value];
    }
    return hex;
}

std::optional<PdqHash> PdqHash::from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    PdqHash hash;
    for (unsigned nibble = 0; nibble < 64; ++nibble) {
        const char c = hex[63 - nibble];
        unsigned value;
        if (c >= '0' && c <= '9') value = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') value = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        hash.words[nibble / 16] |= std::uint64_t{value} << ((nibble % 16) * 4);
    }
    return hash;
}

PdqHasher::PdqHasher() {
    const double scale = std::sqrt(2.0 / 64.0);
    for (std::size_t i = 0; i < kCorner; ++i)
        for (std::size_t j = 0; j < kSamples; ++j)
            dct[i * kSamples + j] = static_cast<float>(
                scale * std::cos((std::numbers::pi / 2.0 / 64.0) * static_cast<double>(i + 1) *
                                 static_cast<double>(2 * j + 1)));
}

bool PdqHasher::transform(const ImageBuffer& image, float* coefficients, int& quality) const {
    if (image.data.empty() || image.width == 0 || image.height == 0 || image.channels == 0) return false;
    std::uint64_t pixels = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(image.width, image.height, &pixels) ||
        __builtin_mul_overflow(pixels, image.channels, &bytes) || image.data.size() < bytes)
        return false;
    const std::size_t width = image.width;
    const std::size_t height = image.height;
    const std::size_t channels = image.channels;
    if (width < kMinimumSide || height < kMinimumSide) {
        quality = -1;
        return true;
    }
    std::array<float, kSamples * kSamples> samples;
    (has_avx2() ? blur_and_sample_avx2 : blur_and_sample_generic)(image.data.data(), width, height, channels,
                                                                  samples.data());

    // Quality: the summed luminance steps between neighbouring samples, in
    // whole percent of the full range, per 90.
    int gradient = 0;
    for (std::size_t i = 0; i + 1 < kSamples; ++i)
        for (std::size_t j = 0; j < kSamples; ++j) {
            const float step = ((samples[i * kSamples + j] - samples[(i + 1) * kSamples + j]) * 100.0f) / 255.0f;
            gradient += std::abs(static_cast<int>(step));
        }
    for (std::size_t i = 0; i < kSamples; ++i)
        for (std::size_t j = 0; j + 1 < kSamples; ++j) {
            const float step = ((samples[i * kSamples + j] - samples[i * kSamples + j + 1]) * 100.0f) / 255.0f;
            gradient += std::abs(static_cast<int>(step));
        }
    quality = std::min(gradient / 90, 100);

    // The DCT corner: dct * samples * dct^T, each sum in order of its terms.
    std::array<float, kCorner * kSamples> half{};
    for (std::size_t i = 0; i < kCorner; ++i)
        for (std::size_t k = 0; k < kSamples; ++k) {
            const float d = dct[i * kSamples + k];
            for (std::size_t j = 0; j < kSamples; ++j) half[i * kSamples + j] += d * samples[k * kSamples + j];
        }
    for (std::size_t i = 0; i < kCorner; ++i)
        for (std::size_t j = 0; j < kCorner; ++j) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < kSamples; ++k) sum += half[i * kSamples + k] * dct[j * kSamples + k];
            coefficients[i * kCorner + j] = sum;
        }
    return true;
}

namespace {

// One bit per coefficient strictly above the median (the 128th smallest).
PdqHash threshold(const float* coefficients) {
    std::array<float, kCorner * kCorner> sorted;
    std::copy(coefficients, coefficients + sorted.size(), sorted.begin());
    std::nth_element(sorted.begin(), sorted.begin() + 127, sorted.end());
    const float median = sorted[127];
    PdqHash hash;
    for (unsigned k = 0; k < kCorner * kCorner; ++k)
        if (coefficients[k] > median) hash.set_bit(k);
    return hash;
}

// The DCT corner of a rotated or mirrored picture, from the picture's own:
// reversing the samples along one axis negates the coefficients whose
// frequency along it (index + 1) is odd, and turning the picture a quarter
// swaps the corner's rows and columns as well.
void dihedral_corner(const float* in, Dihedral variant, float* out) {
    for (std::size_t i = 0; i < kCorner; ++i)
        for (std::size_t j = 0; j < kCorner; ++j) {
            const bool row_even = i % 2 == 0;  // frequency i + 1 is odd: negated by a vertical reversal
            const bool col_even = j % 2 == 0;
            float value = 0.0f;
            switch (variant) {
                case Dihedral::kOriginal: value = in[i * kCorner + j]; break;
                case Dihedral::kFlipY: value = col_even ? -in[i * kCorner + j] : in[i * kCorner + j]; break;
                case Dihedral::kFlipX: value = row_even ? -in[i * kCorner + j] : in[i * kCorner + j]; break;
                case Dihedral::kRotate180:
                    value = row_even != col_even ? -in[i * kCorner + j] : in[i * kCorner + j];
                    break;
                case Dihedral::kTranspose: value = in[j * kCorner + i]; break;
                case Dihedral::kRotate270: value = col_even ? -in[j * kCorner + i] : in[j * kCorner + i]; break;
                case Dihedral::kRotate90: value = row_even ? -in[j * kCorner + i] : in[j * kCorner + i]; break;
                case Dihedral::kAntiTranspose:
                    value = row_even != col_even ? -in[j * kCorner + i] : in[j * kCorner + i];
                    break;
            }
            out[i * kCorner + j] = value;
        }
}

}  // namespace

std::optional<PdqResult> PdqHasher::hash(const ImageBuffer& image) const {
    std::array<float, kCorner * kCorner> corner;
    PdqResult result;
    if (!transform(image, corner.data(), result.quality)) return std::nullopt;
    if (result.quality < 0) return PdqResult{};  // too small to hash: the zero hash, quality 0
    result.hash = threshold(corner.data());
    return result;
}

std::optional<PdqDihedral> PdqHasher::hash_dihedral(const ImageBuffer& image) const {
    std::array<float, kCorner * kCorner> corner;
    PdqDihedral result;
    if (!transform(image, corner.data(), result.quality)) return std::nullopt;
    if (result.quality < 0) return PdqDihedral{};
    std::array<float, kCorner * kCorner> turned;
    for (std::size_t v = 0; v < result.hashes.size(); ++v) {
        dihedral_corner(corner.data(), static_cast<Dihedral>(v), turned.data());
        result.hashes[v] = threshold(turned.data());
    }
    return result;
}

}  // namespace tavrin::visual

// Small helpers shared by the native test files: temporary directories,
// a builder for semantic model files, owned images, click-train audio and
// report comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/content_report.h"
#include "visual/image_buffer.h"
#include "visual/pdq_hasher.h"

namespace tavrin::testing {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // Restore permissions a test may have removed, so the tree can go.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Names parameterised cases after their printed value: the case number, then
// the value's letters and digits with every other run of bytes turned into
// one underscore (test names allow nothing else).
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        std::ostringstream printed;
        printed << info.param;
        std::string name(1, 'c');
        name += std::to_string(info.index);
        bool gap = true;
        for (const char c : printed.str()) {
            const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (keep) {
                if (gap) name += '_';
                name += c;
            }
            gap = !keep;
        }
        return name;
    }
};

inline std::uint32_t float_bits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Builds the bytes of a semantic model file ("TVM1" format, little-endian).
class ModelFile {
public:
    ModelFile& header(std::uint32_t entry_count, std::uint32_t dimension, float threshold,
                      std::string_view magic = "TVM1", std::uint32_t reserved = 0) {
        bytes_.append(magic.data(), magic.size());
        u32(reserved);
        u32(entry_count);
        u32(dimension);
        u32(float_bits(threshold));
        return *this;
    }
    ModelFile& record(std::string_view token, const std::vector<std::int8_t>& components) {
        return record_with_length(static_cast<std::uint16_t>(token.size()), token, components);
    }
    ModelFile& record_with_length(std::uint16_t length, std::string_view token,
                                  const std::vector<std::int8_t>& components) {
        u16(length);
        bytes_.append(token.data(), token.size());
        for (const std::int8_t c : components) bytes_.push_back(static_cast<char>(c));
        return *this;
    }
    ModelFile& raw(std::string_view more) {
        bytes_.append(more.data(), more.size());
        return *this;
    }
    ModelFile& u16(std::uint16_t v) {
        bytes_.push_back(static_cast<char>(v & 0xFF));
        bytes_.push_back(static_cast<char>(v >> 8));
        return *this;
    }
    ModelFile& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    const std::string& bytes() const { return bytes_; }
    std::string& bytes() { return bytes_; }

    std::filesystem::path write(const std::filesystem::path& path) const { return write_bytes(path, bytes_); }

    static std::filesystem::path write_bytes(const std::filesystem::path& path, std::string_view data) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + path.string());
        return path;
    }

private:
    std::string bytes_;
};

struct Rgb {
    std::uint8_t r, g, b;
};

// An image that owns its pixel bytes and hands out views of them.
struct OwnedImage {
    std::vector<std::uint8_t> bytes;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;

    // Packs the colours row-major; bytes after the third of each pixel get `filler`.
    static OwnedImage from_pixels(const std::vector<Rgb>& pixels, std::uint64_t width, std::uint64_t height,
                                  std::uint64_t channels = 3, std::uint8_t filler = 0) {
        OwnedImage image{{}, width, height, channels};
        for (const Rgb& p : pixels) {
            image.bytes.push_back(p.r);
            image.bytes.push_back(p.g);
            image.bytes.push_back(p.b);
            for (std::uint64_t c = 3; c < channels; ++c) image.bytes.push_back(filler);
        }
        return image;
    }

    visual::ImageBuffer view() const { return visual::ImageBuffer{bytes, width, height, channels}; }
};

inline constexpr Rgb kSkin{200, 120, 90};
inline constexpr Rgb kWhite{255, 255, 255};

// `skin` skin-coloured pixels followed by white ones, as one row of `total` pixels.
inline OwnedImage skin_row(std::uint64_t skin, std::uint64_t total) {
    std::vector<Rgb> pixels(total, kWhite);
    for (std::uint64_t i = 0; i < skin; ++i) pixels[i] = kSkin;
    return OwnedImage::from_pixels(pixels, total, 1);
}

// Audio made of 512-sample frames: every frame whose index is in `clicks` is
// filled with `click_value`, every other frame with `base_value`; then
// `tail` samples of `base_value` that form no whole frame.
inline std::vector<float> frames_with_clicks(std::uint64_t frames, const std::vector<std::uint64_t>& clicks,
                                             float click_value = 0.5f, float base_value = 0.0f,
                                             std::uint64_t tail = 0) {
    constexpr std::uint64_t kFrame = 512;
    std::vector<float> samples(frames * kFrame + tail, base_value);
    for (const std::uint64_t j : clicks) {
        for (std::uint64_t s = 0; s < kFrame; ++s) samples[j * kFrame + s] = click_value;
    }
    return samples;
}

// Click frames every `period` frames, starting with frame 0.
inline std::vector<float> click_train(std::uint64_t frames, std::uint64_t period, float click_value = 0.5f,
                                      float base_value = 0.0f, std::uint64_t tail = 0) {
    std::vector<std::uint64_t> clicks;
    for (std::uint64_t j = 0; j < frames; j += period) clicks.push_back(j);
    return frames_with_clicks(frames, clicks, click_value, base_value, tail);
}

// A smooth, asymmetric picture: a few random colour discs over a rippled
// gradient, so every rotation and mirror of it looks different.
inline OwnedImage blobs(std::uint64_t width, std::uint64_t height, std::uint64_t channels, unsigned seed) {
    std::mt19937 rng(seed);
    struct Blob { double x, y, r; int c[3]; };
    std::vector<Blob> shapes;
    for (int i = 0; i < 6; ++i)
        shapes.push_back({std::uniform_real_distribution<>(0, 1)(rng), std::uniform_real_distribution<>(0, 1)(rng),
                          std::uniform_real_distribution<>(0.1, 0.3)(rng),
                          {static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 256)}});
    OwnedImage image{{}, width, height, channels};
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / static_cast<double>(width);
            const double v = static_cast<double>(y) / static_cast<double>(height);
            // A gradient with a gentle ripple, so the picture has detail everywhere.
            const double ripple = 40 * std::sin(u * 23) * std::cos(v * 17);
            double rgb[3] = {255 * u + ripple, 128 * v + ripple, 64 + 100 * u * v + ripple};
            for (const Blob& b : shapes)
                if ((u - b.x) * (u - b.x) + (v - b.y) * (v - b.y) < b.r * b.r)
                    for (int k = 0; k < 3; ++k) rgb[k] = b.c[k];
            for (std::uint64_t c = 0; c < channels; ++c)
                image.bytes.push_back(static_cast<std::uint8_t>(c < 3 ? std::clamp(rgb[c], 0.0, 255.0) : 77));
        }
    return image;
}

// The picture turned or mirrored as `variant` says.
inline OwnedImage transformed(const OwnedImage& in, visual::Dihedral variant) {
    const std::uint64_t w = in.width, h = in.height, ch = in.channels;
    const bool swaps = variant == visual::Dihedral::kRotate90 || variant == visual::Dihedral::kRotate270 ||
                       variant == visual::Dihedral::kTranspose || variant == visual::Dihedral::kAntiTranspose;
    OwnedImage out{std::vector<std::uint8_t>(in.bytes.size()), swaps ? h : w, swaps ? w : h, ch};
    for (std::uint64_t y = 0; y < out.height; ++y)
        for (std::uint64_t x = 0; x < out.width; ++x) {
            std::uint64_t sx = x, sy = y;  // the source pixel of output (x, y)
            switch (variant) {
                case visual::Dihedral::kOriginal: break;
                case visual::Dihedral::kRotate90: sx = w - 1 - y; sy = x; break;  // counter-clockwise
                case visual::Dihedral::kRotate180: sx = w - 1 - x; sy = h - 1 - y; break;
                case visual::Dihedral::kRotate270: sx = y; sy = h - 1 - x; break;
                case visual::Dihedral::kFlipX: sy = h - 1 - y; break;
                case visual::Dihedral::kFlipY: sx = w - 1 - x; break;
                case visual::Dihedral::kTranspose: sx = y; sy = x; break;
                case visual::Dihedral::kAntiTranspose: sx = w - 1 - y; sy = h - 1 - x; break;
            }
            for (std::uint64_t c = 0; c < ch; ++c) out.bytes[(y * out.width + x) * ch + c] = in.bytes[(sy * w + sx) * ch + c];
        }
    return out;
}

inline void expect_initial_report(const ContentReport& report) {
    EXPECT_TRUE(report.is_safe);
    EXPECT_EQ(report.risk_score, 0.0f);
    EXPECT_EQ(report.violation_type, "NONE");
    EXPECT_FALSE(report.text.flagged);
    EXPECT_EQ(report.text.matched_pattern, "");
    EXPECT_FALSE(report.visual.flagged);
    EXPECT_EQ(report.visual.skin_percentage, 0.0f);
    EXPECT_FALSE(report.audio.flagged);
    EXPECT_FALSE(report.audio.corrupted);
    EXPECT_EQ(report.audio.bpm, 0.0f);
}

inline void expect_same_report(const ContentReport& a, const ContentReport& b) {
    EXPECT_EQ(a.is_safe, b.is_safe);
    EXPECT_EQ(float_bits(a.risk_score), float_bits(b.risk_score)) << a.risk_score << " vs " << b.risk_score;
    EXPECT_EQ(a.violation_type, b.violation_type);
    EXPECT_EQ(a.text.flagged, b.text.flagged);
    EXPECT_EQ(a.text.matched_pattern, b.text.matched_pattern);
    EXPECT_EQ(a.visual.flagged, b.visual.flagged);
    EXPECT_EQ(float_bits(a.visual.skin_percentage), float_bits(b.visual.skin_percentage));
    EXPECT_EQ(a.audio.flagged, b.audio.flagged);
    EXPECT_EQ(a.audio.corrupted, b.audio.corrupted);
    EXPECT_EQ(float_bits(a.audio.bpm), float_bits(b.audio.bpm));
    EXPECT_EQ(a.known_content.matched, b.known_content.matched);
    EXPECT_EQ(a.known_content.label, b.known_content.label);
    EXPECT_EQ(a.known_content.distance, b.known_content.distance);
}

}  // namespace tavrin::testing

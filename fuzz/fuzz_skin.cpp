// Images of any shape over spans of any length: never a read outside the
// span, the ratio equals a per-pixel count whenever the span holds the whole
// image (0 otherwise), the mask agrees with the ratio, and the engine's
// report follows from the ratio. The PDQ hash exists exactly when the span
// holds the image (any channel count), and an engine whose bank holds it
// calls the image known exactly when its quality is trusted, skin share unchanged.
// The nudity detector's input exists exactly when the span holds the image
// (any channel count) and lies in [0, 1]; with a model (TAVRIN_NUDITY_MODEL
// names one that loads), the engine's verdict follows its detections and the
// skin share is the same as without it.
//
// Input: byte 0 = mode (bits 0-1 choose how the dimensions are read, bit 2
// shortens the span by the next byte's value), then the dimensions, then the
// pixel bytes. The pixels are copied into a buffer of exactly the span's
// length, so any read past its end is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/tavrin_engine.h"
#include "reference.h"
#include "visual/hash_bank.h"
#include "visual/nudity_detector.h"
#include "visual/pdq_hasher.h"
#include "visual/skin_contour_analyzer.h"

namespace {

constexpr std::uint64_t kMaxMaskPixels = std::uint64_t{1} << 22;

void check_report(const tavrin::ContentReport& r, const tavrin::visual::ImageBuffer& image, float ratio,
                  tavrin::Preset preset) {
    const bool skipped = image.data.empty() || image.width == 0 || image.height == 0;
    const float threshold = preset == tavrin::Preset::STRICT ? 0.25f : 0.45f;
    const bool flag = !skipped && ratio >= threshold;
    FUZZ_CHECK(ref::same_float(r.visual.skin_percentage, skipped ? 0.0f : ratio), "skin_percentage %.9g, ratio %.9g",
               r.visual.skin_percentage, ratio);
    FUZZ_CHECK(r.visual.flagged == flag && r.is_safe == !flag, "flag %d for ratio %.9g under preset %d",
               r.visual.flagged, ratio, static_cast<int>(preset));
    FUZZ_CHECK(r.violation_type == (flag ? "EXPLICIT_BODY" : "NONE"), "violation %s", r.violation_type.c_str());
    FUZZ_CHECK(r.risk_score == (flag ? 1.0f : 0.0f), "risk %.9g", r.risk_score);
    FUZZ_CHECK(!r.text.flagged && r.text.matched_pattern.empty(), "an image report carries text findings");
    FUZZ_CHECK(!r.audio.flagged && !r.audio.corrupted && r.audio.bpm == 0.0f, "an image report carries audio findings");
}

// The nudity detector named by TAVRIN_NUDITY_MODEL, loaded once; null without one.
std::shared_ptr<const tavrin::visual::NudityDetector> nudity_model() {
    static const std::shared_ptr<const tavrin::visual::NudityDetector> model = []() -> std::shared_ptr<const tavrin::visual::NudityDetector> {
        const char* path = std::getenv("TAVRIN_NUDITY_MODEL");
        if (path == nullptr || *path == '\0') return nullptr;
        try {
            return std::make_shared<tavrin::visual::NudityDetector>(path);
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }();
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ref::Reader in(data, size);
    const std::uint8_t mode = in.u8();
    std::uint64_t width = 0, height = 0, channels = 0;
    switch (mode & 3) {
        case 0:  // small images
            width = in.u8() % 40;
            height = in.u8() % 40;
            channels = in.u8() % 7;
            break;
        case 1:  // any 64-bit dimensions, including products that overflow
            width = in.u64();
            height = in.u64();
            channels = in.u64();
            break;
        case 2:  // as many rows as the pixels fill, or one more
            width = in.u8() % 64 + 1;
            channels = in.u8() % 7;
            height = in.u8() & 1;
            break;
        default:  // small image, any channel count
            width = in.u8() % 16;
            height = in.u8() % 16;
            channels = in.u64();
            break;
    }
    const std::size_t trim = (mode & 4) ? in.u8() : 0;
    std::string payload = in.rest();
    if ((mode & 3) == 2 && channels > 0) height += payload.size() / (width * channels);
    payload.resize(payload.size() - std::min(trim, payload.size()));
    // Exactly the span's bytes on the heap: one byte further is a red zone.
    const std::vector<std::uint8_t> pixels(payload.begin(), payload.end());
    const tavrin::visual::ImageBuffer image{std::span<const std::uint8_t>(pixels.data(), pixels.size()), width, height,
                                            channels};

    // The per-pixel rule on the raw bytes.
    for (std::size_t i = 0; i + 2 < pixels.size() && i < 3 * 512; i += 3) {
        FUZZ_CHECK(tavrin::visual::SkinContourAnalyzer::is_skin_pixel_rgb(pixels[i], pixels[i + 1], pixels[i + 2]) ==
                       ref::is_skin(pixels[i], pixels[i + 1], pixels[i + 2]),
                   "skin rule differs for (%u, %u, %u)", pixels[i], pixels[i + 1], pixels[i + 2]);
    }

    std::uint64_t n = 0, bytes = 0;
    const bool n_overflows = __builtin_mul_overflow(width, height, &n);
    const bool valid = !pixels.empty() && width > 0 && height > 0 && channels >= 3 && !n_overflows &&
                       !__builtin_mul_overflow(n, channels, &bytes) && bytes <= pixels.size();
    std::uint64_t count = 0;
    std::vector<std::uint8_t> want_mask;
    if (valid) {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint8_t* p = pixels.data() + i * channels;
            const bool skin = ref::is_skin(p[0], p[1], p[2]);
            count += skin;
            want_mask.push_back(skin);
        }
    }
    const float want_ratio = valid ? static_cast<float>(count) / static_cast<float>(n) : 0.0f;

    const tavrin::visual::SkinContourAnalyzer analyzer;
    const float ratio = analyzer.calculate_skin_ratio(image);
    FUZZ_CHECK(ref::same_float(ratio, want_ratio), "ratio %.9g, expected %.9g (w=%llu h=%llu c=%llu span=%zu)", ratio,
               want_ratio, static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
               static_cast<unsigned long long>(channels), pixels.size());
    FUZZ_CHECK(ratio >= 0.0f && ratio <= 1.0f, "ratio %.9g outside [0, 1]", ratio);

    if (n_overflows) {
        bool threw = false;
        try {
            (void)analyzer.generate_skin_mask(image);
        } catch (const std::length_error&) {
            threw = true;
        }
        FUZZ_CHECK(threw, "a mask of more than 2^64 pixels did not raise a length error");
    } else if (n <= kMaxMaskPixels) {
        const std::vector<std::uint8_t> mask = analyzer.generate_skin_mask(image);
        FUZZ_CHECK(mask.size() == n, "mask of %zu elements for %llu pixels", mask.size(),
                   static_cast<unsigned long long>(n));
        std::uint64_t ones = 0;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            FUZZ_CHECK(mask[i] <= 1, "mask element %u", mask[i]);
            ones += mask[i];
            FUZZ_CHECK(mask[i] == (valid ? want_mask[i] : 0), "mask element %zu differs", i);
        }
        if (n > 0) {
            FUZZ_CHECK(ref::same_float(valid ? static_cast<float>(ones) / static_cast<float>(n) : 0.0f, ratio),
                       "mask and ratio disagree");
        }
    }

    for (const auto preset : {tavrin::Preset::STRICT, tavrin::Preset::MODERATE, static_cast<tavrin::Preset>(7)}) {
        tavrin::TavrinEngine engine(preset);
        check_report(engine.analyze_image_buffer(image), image, ratio, preset);
    }

    const bool hashable = !pixels.empty() && width > 0 && height > 0 && channels > 0 && !n_overflows &&
                          !__builtin_mul_overflow(n, channels, &bytes) && bytes <= pixels.size();
    const tavrin::visual::PdqHasher hasher;
    const std::optional<tavrin::visual::PdqDihedral> hashed = hasher.hash_dihedral(image);
    FUZZ_CHECK(hashed.has_value() == hashable, "hash %d for an image that is %sreadable", hashed.has_value(),
               hashable ? "" : "not ");
    if (hashed) {
        FUZZ_CHECK(hashed->quality >= 0 && hashed->quality <= 100, "quality %d", hashed->quality);
        FUZZ_CHECK(hasher.hash(image)->hash == hashed->hashes[0], "the first of eight is not the hash");
        int bits = 0;
        for (unsigned k = 0; k < 256; ++k) bits += hashed->hashes[0].bit(k);
        FUZZ_CHECK(bits <= 128, "%d bits above the median", bits);
        auto bank = std::make_shared<tavrin::visual::HashBank>();
        bank->add({{hashed->hashes[0], "x", "", ""}});
        tavrin::TavrinEngine engine(tavrin::Preset::STRICT);
        engine.set_hash_banks({{"b", bank}}, 0, true);
        const tavrin::ContentReport r = engine.analyze_image_buffer(image);
        const bool known = hashed->quality >= tavrin::visual::PdqHasher::kMinimumQuality;
        FUZZ_CHECK(r.known_content.matched == known && (r.violation_type == "KNOWN_CONTENT") == known,
                   "known %d at quality %d", r.known_content.matched, hashed->quality);
        FUZZ_CHECK(ref::same_float(r.visual.skin_percentage, ratio), "skin share changed by a bank");
    }

    using tavrin::visual::NudityDetector;
    const std::vector<float> input = NudityDetector::network_input(image);
    FUZZ_CHECK(input.empty() != hashable, "network input of %zu values for an image that is %sreadable", input.size(),
               hashable ? "" : "not ");
    FUZZ_CHECK(input.empty() || input.size() == 3 * std::size_t{NudityDetector::kSide} * NudityDetector::kSide,
               "network input of %zu values", input.size());
    for (const float v : input) FUZZ_CHECK(v >= 0.0f && v <= 1.0f, "network input value %.9g", v);
    if (const auto model = nudity_model(); model && hashable) {
        const std::vector<tavrin::visual::BodyDetection> direct = model->detect(image);
        for (const auto preset : {tavrin::Preset::STRICT, tavrin::Preset::MODERATE}) {
            tavrin::TavrinEngine engine(preset);
            engine.set_nudity_detector(model);
            std::vector<tavrin::visual::BodyDetection> found;
            const tavrin::ContentReport r = engine.analyze_image_buffer(image, nullptr, &found);
            float top = 0.0f;
            FUZZ_CHECK(found.size() == direct.size(), "%zu detections in the engine, %zu directly", found.size(), direct.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                const auto& d = found[i];
                FUZZ_CHECK(d.score == direct[i].score && d.class_id == direct[i].class_id, "detection %zu differs", i);
                FUZZ_CHECK(d.score > 0.25f && d.score <= 1.0f && d.class_id >= 0 && d.class_id < NudityDetector::kClasses,
                           "detection score %.9g class %d", d.score, d.class_id);
                FUZZ_CHECK(d.x >= 0 && static_cast<std::uint64_t>(d.x) <= width && d.y >= 0 &&
                               static_cast<std::uint64_t>(d.y) <= height,
                           "box at %d, %d outside the image", d.x, d.y);
                if (NudityDetector::counts(d.class_id)) top = std::max(top, d.score);
            }
            const bool flag = top >= (preset == tavrin::Preset::STRICT ? 0.3f : 0.5f);
            FUZZ_CHECK(r.risk_score == top && r.visual.flagged == flag && (r.violation_type == "EXPLICIT_BODY") == flag,
                       "verdict %s risk %.9g for a top score of %.9g", r.violation_type.c_str(), r.risk_score, top);
            FUZZ_CHECK(ref::same_float(r.visual.skin_percentage, ratio), "skin share changed by the detector");
        }
    }
    return 0;
}

// The text-in-images path over images of any shape and content: the working
// copy, the line finder and the line planes never read outside the pixels,
// every line box lies inside the image, the boxes respect the line limit, and
// (in builds with Tesseract) the engine with a reader returns a report whose
// text findings agree with what was read.
//
// Input: byte 0 = mode (bits 0-1 choose how the dimensions are read, bit 2
// shortens the span by the next byte's value, bit 3 asks the reader to read
// the image), then the dimensions, then the pixel bytes, repeated to fill
// the image when fewer are given. The pixels are held in a buffer of exactly
// the span's length, so any read past its end is caught by AddressSanitizer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tavrin_engine.h"
#include "reference.h"
#include "visual/text_recognizer.h"
#include "visual/text_regions.h"

namespace {

using tavrin::visual::ColourImage;
using tavrin::visual::ImageBuffer;
using tavrin::visual::RegionLimits;
using tavrin::visual::TextBox;

bool inside(const TextBox& box, std::uint64_t width, std::uint64_t height) {
    return box.width > 0 && box.height > 0 && std::uint64_t{box.x} + box.width <= width &&
           std::uint64_t{box.y} + box.height <= height;
}

#ifdef TAVRIN_HAVE_TESSERACT
// One engine with a reader for the whole run (loading the models is slow).
tavrin::TavrinEngine& reading_engine() {
    static tavrin::TavrinEngine* engine = [] {
        auto* e = new tavrin::TavrinEngine(tavrin::Preset::STRICT);
        e->add_keywords({"a", "\xd8\xa7"});  // keywords that almost any reading holds
        e->set_text_recognizer(std::make_shared<tavrin::visual::TextRecognizer>("eng+ara"));
        return e;
    }();
    return *engine;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ref::Reader in(data, size);
    const std::uint8_t mode = in.u8();
    std::uint64_t width = 0, height = 0, channels = 0;
    switch (mode & 3) {
        case 0:  // small images
            width = in.u8() % 96;
            height = in.u8() % 96;
            channels = in.u8() % 6;
            break;
        case 1:  // any 64-bit dimensions, including products that overflow
            width = in.u64();
            height = in.u64();
            channels = in.u64();
            break;
        case 2:  // long and thin, large enough to be reduced
            width = 1900 + in.u16() % 4000;
            height = in.u8() % 4 + 1;
            channels = 3 + in.u8() % 2;
            break;
        default:  // medium images
            width = in.u8() + 16;
            height = in.u8() + 16;
            channels = 3 + in.u8() % 3;
            break;
    }
    const std::size_t trim = (mode & 4) ? in.u8() : 0;
    const std::string payload = in.rest();
    std::uint64_t want = 0;
    std::vector<std::uint8_t> pixels;
    if (!__builtin_mul_overflow(width, height, &want) && !__builtin_mul_overflow(want, channels, &want) &&
        want <= (std::uint64_t{1} << 24) && !payload.empty()) {
        pixels.resize(want);
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(payload[i % payload.size()]);
    } else {
        pixels.assign(payload.begin(), payload.end());
    }
    pixels.resize(pixels.size() - std::min(trim, pixels.size()));
    const ImageBuffer image{std::span<const std::uint8_t>(pixels.data(), pixels.size()), width, height, channels};

    const RegionLimits limits;
    const ColourImage work = tavrin::visual::reduce_image(image, limits);
    std::uint64_t bytes = 0;
    const bool usable = !pixels.empty() && width > 0 && height > 0 && channels >= 3 &&
                        !__builtin_mul_overflow(width, height, &bytes) && !__builtin_mul_overflow(bytes, channels, &bytes) &&
                        bytes <= pixels.size();
    FUZZ_CHECK(usable || work.width == 0, "an unusable image gave a %ux%u working copy", work.width, work.height);
    const std::vector<TextBox> lines = tavrin::visual::find_text_lines(work, limits);
    FUZZ_CHECK(lines.size() <= limits.max_lines, "%zu lines", lines.size());
    for (const TextBox& box : lines) {
        FUZZ_CHECK(inside(box, work.width, work.height), "box %u,%u %ux%u outside %ux%u", box.x, box.y, box.width,
                   box.height, work.width, work.height);
        std::uint32_t w = 0, h = 0;
        const std::vector<std::uint8_t> plane = tavrin::visual::line_plane(work, box, 0.5 + (mode >> 4) * 0.25, w, h);
        FUZZ_CHECK(plane.size() == std::size_t{w} * h, "plane of %zu bytes for %ux%u", plane.size(), w, h);
        // The outline fill keeps the plane's size and inks only paper; clearing edge ink only whitens.
        double share = -1;
        const std::vector<std::uint8_t> filled = tavrin::visual::fill_outlines(plane, w, h, share);
        FUZZ_CHECK(filled.size() == plane.size() && share >= 0, "fill of %zu bytes for %zu, share %f", filled.size(),
                   plane.size(), share);
        for (std::size_t i = 0; i < filled.size(); ++i)
            FUZZ_CHECK(filled[i] == 255 || plane[i] >= 128, "fill inked an ink pixel at %zu", i);
        std::vector<std::uint8_t> cleared = plane;
        tavrin::visual::clear_edge_ink(cleared, w, h);
        for (std::size_t i = 0; i < cleared.size(); ++i)
            FUZZ_CHECK(cleared[i] == plane[i] || cleared[i] == 255, "clearing changed pixel %zu to %u", i, cleared[i]);
    }

#ifdef TAVRIN_HAVE_TESSERACT
    if ((mode & 8) && width <= 2048 && height <= 2048) {
        tavrin::visual::OCRResult read;
        const tavrin::ContentReport report = reading_engine().analyze_image_buffer(image, &read);
        FUZZ_CHECK(report.text.flagged == read.has_profanity, "text.flagged %d, has_profanity %d", report.text.flagged,
                   read.has_profanity);
        FUZZ_CHECK(!read.has_profanity || report.violation_type == "OCR_PROFANITY", "violation %s",
                   report.violation_type.c_str());
        FUZZ_CHECK(!read.has_box || inside(read.matched_box, width, height), "the keyword's box lies outside the image");
        FUZZ_CHECK(read.extracted_text.empty() || usable, "text read in an unusable image");
    }
#endif
    return 0;
}

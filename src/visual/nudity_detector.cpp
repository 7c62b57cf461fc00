#include "visual/nudity_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

#ifdef TAVRIN_HAVE_OPENVINO
#include "visual/openvino_net.h"
#endif

namespace tavrin::visual {

const std::array<const char*, NudityDetector::kClasses> NudityDetector::kClassNames = {
    "FEMALE_GENITALIA_COVERED", "FACE_FEMALE",    "BUTTOCKS_EXPOSED",       "FEMALE_BREAST_EXPOSED",
    "FEMALE_GENITALIA_EXPOSED", "MALE_BREAST_EXPOSED", "ANUS_EXPOSED",     "FEET_EXPOSED",
    "BELLY_COVERED",            "FEET_COVERED",   "ARMPITS_COVERED",        "ARMPITS_EXPOSED",
    "FACE_MALE",                "BELLY_EXPOSED",  "MALE_GENITALIA_EXPOSED", "ANUS_COVERED",
    "FEMALE_BREAST_COVERED",    "BUTTOCKS_COVERED",
};

namespace {

constexpr int kRows = 4 + NudityDetector::kClasses;  // box centre x, y, width, height, then the class scores
constexpr double kCandidateScore = 0.2;              // an anchor's best class score to become a box
constexpr float kKeptScore = 0.25f;                  // a box's score to survive suppression (strictly above)
constexpr float kMaxOverlap = 0.45f;                 // intersection over union a kept box tolerates
constexpr int kCoefficientScale = 2048;              // OpenCV's fixed-point bilinear weights (11 bits)

// OpenCV's rounding of a float to the nearest integer (ties to even) and
// saturation to a 16-bit weight.
short weight(float value) {
    const long rounded = std::lrint(value);
    return static_cast<short>(std::clamp<long>(rounded, std::numeric_limits<short>::min(), std::numeric_limits<short>::max()));
}

// The image as the package sees it: a square of side `side` with the image in
// its top left corner and black elsewhere, channel `plane` of the network's
// input (0 blue, 1 green, 2 red) read from `source[plane]` of the buffer.
struct PaddedImage {
    const std::uint8_t* data;
    std::uint64_t width, height, channels, side;
    std::array<std::uint64_t, 3> source;

    std::uint8_t at(std::uint64_t row, std::uint64_t column, int plane) const {
        if (row >= height || column >= width) return 0;
        return data[(row * width + column) * channels + source[plane]];
    }
};

// One output column or row of OpenCV's bilinear resize: the first of the two
// source positions read and their weights (a lone position when it is the last).
struct Tap {
    std::uint64_t first = 0;
    short near = kCoefficientScale, far = 0;
    bool lone = false;
};

// OpenCV's horizontal linear resize positions (cv::resize, INTER_LINEAR):
// the centre of each output column mapped back, in single precision as OpenCV
// computes it; a position before the first column reads the first, one at or
// past the last reads the last alone.
std::vector<Tap> column_taps(std::uint64_t source) {
    std::vector<Tap> out(NudityDetector::kSide);
    const double scale = 1.0 / (static_cast<double>(NudityDetector::kSide) / static_cast<double>(source));
    const std::int64_t last = static_cast<std::int64_t>(source) - 1;
    for (int d = 0; d < NudityDetector::kSide; ++d) {
        float f = static_cast<float>((d + 0.5) * scale - 0.5);
        std::int64_t s = static_cast<std::int64_t>(std::floor(f));
        f -= static_cast<float>(s);
        Tap& tap = out[static_cast<std::size_t>(d)];
        if (s < 0) f = 0.0f, s = 0;
        if (s + 1 > last) {
            tap.lone = true;
            if (s >= last) f = 0.0f, s = last;
        }
        tap.first = static_cast<std::uint64_t>(s);
        tap.near = weight((1.0f - f) * kCoefficientScale);
        tap.far = weight(f * kCoefficientScale);
    }
    return out;
}

}  // namespace

std::vector<float> NudityDetector::network_input(const ImageBuffer& image) {
    const std::uint64_t width = image.width, height = image.height, channels = image.channels;
    std::uint64_t pixels = 0, needed = 0;
    if (width == 0 || height == 0 || channels == 0 || __builtin_mul_overflow(width, height, &pixels) ||
        __builtin_mul_overflow(pixels, channels, &needed) || image.data.size() < needed)
        return {};
    PaddedImage padded{image.data.data(), width, height, channels, std::max(width, height),
                       channels >= 3 ? std::array<std::uint64_t, 3>{2, 1, 0} : std::array<std::uint64_t, 3>{0, 0, 0}};
    constexpr int side = kSide;
    constexpr std::size_t plane_size = std::size_t{side} * side;
    std::vector<float> input(3 * plane_size);
    const float unit = static_cast<float>(1.0 / 255.0);
    auto put = [&](int plane, int y, int x, std::uint8_t value) {
        input[static_cast<std::size_t>(plane) * plane_size + static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)] =
            static_cast<float>(value) * unit;
    };
    if (padded.side == static_cast<std::uint64_t>(side)) {  // already the network's size: no resize
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) put(p, y, x, padded.at(y, x, p));
        return input;
    }
    if (padded.side == 2 * static_cast<std::uint64_t>(side)) {  // OpenCV resizes 2:1 as the mean of 2 x 2 pixels
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const std::uint64_t r = 2 * static_cast<std::uint64_t>(y), c = 2 * static_cast<std::uint64_t>(x);
                    const unsigned sum = padded.at(r, c, p) + padded.at(r, c + 1, p) + padded.at(r + 1, c, p) + padded.at(r + 1, c + 1, p);
                    put(p, y, x, static_cast<std::uint8_t>((sum + 2) >> 2));
                }
        return input;
    }
    // OpenCV's fixed-point bilinear resize of 8-bit images: each source row
    // resized across in integers (weights in 2048ths), then pairs of such
    // rows mixed with the arithmetic of its vectorised vertical pass.
    const std::vector<Tap> across = column_taps(padded.side);
    const std::uint64_t last_row = padded.side - 1;
    struct RowTap {
        std::int64_t first;  // may be -1 when enlarging: rows are clamped by index, weights kept
        short near, far;
    };
    std::vector<RowTap> down(side);
    const double row_scale = 1.0 / (static_cast<double>(side) / static_cast<double>(padded.side));
    for (int d = 0; d < side; ++d) {
        float f = static_cast<float>((d + 0.5) * row_scale - 0.5);
        const std::int64_t s = static_cast<std::int64_t>(std::floor(f));
        f -= static_cast<float>(s);
        down[static_cast<std::size_t>(d)] = {s, weight((1.0f - f) * kCoefficientScale), weight(f * kCoefficientScale)};
    }
    auto clamp_row = [&](std::int64_t row) {
        return static_cast<std::uint64_t>(std::clamp<std::int64_t>(row, 0, static_cast<std::int64_t>(last_row)));
    };
    std::vector<int> upper(3 * static_cast<std::size_t>(side)), lower(3 * static_cast<std::size_t>(side));
    auto across_row = [&](std::uint64_t row, std::vector<int>& out) {
        for (int x = 0; x < side; ++x) {
            const Tap& t = across[static_cast<std::size_t>(x)];
            for (int p = 0; p < 3; ++p) {
                int value = padded.at(row, t.first, p) * kCoefficientScale;
                if (!t.lone) value = padded.at(row, t.first, p) * t.near + padded.at(row, t.first + 1, p) * t.far;
                out[static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(p)] = value;
            }
        }
    };
    std::uint64_t upper_row = std::numeric_limits<std::uint64_t>::max(), lower_row = upper_row;
    for (int y = 0; y < side; ++y) {
        const RowTap& t = down[static_cast<std::size_t>(y)];
        const std::uint64_t r0 = clamp_row(t.first), r1 = clamp_row(t.first + 1);
        if (r0 != upper_row) {
            if (r0 == lower_row) {
                upper.swap(lower);
                std::swap(upper_row, lower_row);
            } else {
                across_row(r0, upper);
                upper_row = r0;
            }
        }
        if (r1 != lower_row) {
            across_row(r1, lower);
            lower_row = r1;
        }
        for (int x = 0; x < side; ++x)
            for (int p = 0; p < 3; ++p) {
                const std::size_t i = static_cast<std::size_t>(x) * 3 + static_cast<std::size_t>(p);
                const int a = static_cast<std::int16_t>(std::min(upper[i] >> 4, 32767));
                const int b = static_cast<std::int16_t>(std::min(lower[i] >> 4, 32767));
                const int mixed = ((a * t.near) >> 16) + ((b * t.far) >> 16);
                put(p, y, x, static_cast<std::uint8_t>(std::clamp((mixed + 2) >> 2, 0, 255)));
            }
    }
    return input;
}

bool NudityDetector::counts(int class_id) {
    switch (class_id) {
        case 2:   // BUTTOCKS_EXPOSED
        case 3:   // FEMALE_BREAST_EXPOSED
        case 4:   // FEMALE_GENITALIA_EXPOSED
        case 6:   // ANUS_EXPOSED
        case 14:  // MALE_GENITALIA_EXPOSED
            return true;
        default:
            return false;
    }
}

namespace {

// A candidate box as the package builds it, in single precision, before it
// is cut to whole pixels.
struct Candidate {
    float x, y, width, height, score;
    int class_id;
};

// OpenCV's intersection of two rectangles (Rect2d's operator &) and the
// overlap NMSBoxes compares: 1 - the Jaccard distance, as a float.
float overlap(const Candidate& a, const Candidate& b) {
    const double ax = a.x, ay = a.y, aw = a.width, ah = a.height;
    const double bx = b.x, by = b.y, bw = b.width, bh = b.height;
    const double area_a = aw * ah, area_b = bw * bh;
    if (area_a + area_b <= std::numeric_limits<double>::epsilon()) return 1.0f;
    double shared = 0.0;
    if (!(aw <= 0 || ah <= 0 || bw <= 0 || bh <= 0)) {
        const bool a_left = ax < bx, a_top = ay < by;
        const double x_min = a_left ? ax : bx, x_max = a_left ? bx : ax;
        const double w_min = a_left ? aw : bw, w_max = a_left ? bw : aw;
        const double y_min = a_top ? ay : by, y_max = a_top ? by : ay;
        const double h_min = a_top ? ah : bh, h_max = a_top ? bh : ah;
        if (!(x_max - x_min < 0 || w_min < x_max - x_min || y_max - y_min < 0 || h_min < y_max - y_min)) {
            const double w = std::min(w_min - (x_max - x_min), w_max);
            const double h = std::min(h_min - (y_max - y_min), h_max);
            shared = w * h;
        }
    }
    const double distance = 1.0 - shared / (area_a + area_b - shared);
    return 1.0f - static_cast<float>(distance);
}

}  // namespace

std::vector<BodyDetection> NudityDetector::decode(const std::vector<float>& output, std::uint64_t image_width,
                                                  std::uint64_t image_height) {
    std::vector<BodyDetection> found;
    if (output.size() != static_cast<std::size_t>(kRows) * kAnchors || image_width == 0 || image_height == 0) return found;
    const float w_image = static_cast<float>(image_width), h_image = static_cast<float>(image_height);
    const float side = static_cast<float>(std::max(image_width, image_height));
    const float input_side = static_cast<float>(kSide);
    std::vector<Candidate> candidates;
    for (int i = 0; i < kAnchors; ++i) {
        auto value = [&](int row) { return output[static_cast<std::size_t>(row) * kAnchors + static_cast<std::size_t>(i)]; };
        float best = value(4);
        int best_class = 0;
        bool undefined = std::isnan(best);
        for (int c = 1; c < kClasses; ++c) {
            const float s = value(4 + c);
            if (std::isnan(s)) undefined = true;
            if (s > best) best = s, best_class = c;
        }
        if (undefined || !(static_cast<double>(best) >= kCandidateScore)) continue;
        const float w_net = value(2), h_net = value(3);
        float x = value(0) - w_net / 2.0f;
        float y = value(1) - h_net / 2.0f;
        x = x * side / input_side;
        y = y * side / input_side;
        float w = w_net * side / input_side;
        float h = h_net * side / input_side;
        x = std::max(0.0f, std::min(x, w_image));
        y = std::max(0.0f, std::min(y, h_image));
        w = std::min(w, w_image - x);
        h = std::min(h, h_image - y);
        candidates.push_back({x, y, w, h, best, best_class});
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].score > kKeptScore) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return candidates[a].score > candidates[b].score; });
    std::vector<std::size_t> kept;
    for (const std::size_t i : order) {
        bool keep = true;
        for (std::size_t k = 0; k < kept.size() && keep; ++k) keep = overlap(candidates[i], candidates[kept[k]]) <= kMaxOverlap;
        if (keep) kept.push_back(i);
    }
    auto whole = [](float v) {  // Python's int() of a float: toward zero, within int's range
        if (std::isnan(v)) return 0;
        return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0f, 2147483520.0f));
    };
    for (const std::size_t i : kept) {
        const Candidate& c = candidates[i];
        found.push_back({c.class_id, c.score, whole(c.x), whole(c.y), whole(c.width), whole(c.height)});
    }
    return found;
}

#ifdef TAVRIN_HAVE_OPENVINO

struct NudityDetector::Pool {
    std::unique_ptr<OpenVinoNet> net;
};

NudityDetector::NudityDetector(const std::string& model_path) : pool_(std::make_unique<Pool>()) {
    if (!std::ifstream(model_path, std::ios::binary)) throw std::runtime_error("cannot read the nudity detection model " + model_path);
    std::string why;
    pool_->net = OpenVinoNet::load(model_path, why);
    if (!pool_->net) throw std::runtime_error("cannot run the nudity detection model with OpenVINO: " + why);
    // A model OpenVINO reads but that is another network fails here, not on the first image.
    const std::vector<float> blank(3 * std::size_t{kSide} * kSide, 0.0f);
    if (pool_->net->run(blank.data(), 3, kSide, kSide).size() != static_cast<std::size_t>(kRows) * kAnchors)
        throw std::runtime_error("the model " + model_path + " is not the nudity detection network (its output differs)");
}

NudityDetector::~NudityDetector() = default;

bool NudityDetector::available() { return true; }

const char* NudityDetector::runtime() const { return "openvino"; }

std::vector<BodyDetection> NudityDetector::detect(const ImageBuffer& image) const {
    const std::vector<float> input = network_input(image);
    if (input.empty()) return {};
    return decode(pool_->net->run(input.data(), 3, kSide, kSide), image.width, image.height);
}

#else  // built without a runtime for networks

struct NudityDetector::Pool {};

NudityDetector::NudityDetector(const std::string&) {
    throw std::runtime_error("this build has no nudity detector (it runs on OpenVINO, which this build does not use)");
}

NudityDetector::~NudityDetector() = default;

bool NudityDetector::available() { return false; }

const char* NudityDetector::runtime() const { return "none"; }

std::vector<BodyDetection> NudityDetector::detect(const ImageBuffer&) const { return {}; }

#endif

}  // namespace tavrin::visual

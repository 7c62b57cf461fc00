#include "visual/text_detector.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#ifdef TAVRIN_HAVE_TEXT_DETECTOR
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>

#include "visual/openvino_net.h"
#endif

namespace tavrin::visual {

namespace {

constexpr int kTextSteps = 76;               // a map pixel above 76/255 (0.3) is text
constexpr double kMinLineScore = 0.5;        // a region's mean probability; weaker regions are texture
constexpr std::uint32_t kMinBandHeight = 4;  // map pixels; thinner regions are slivers along a line
// The network marks a band in the middle of each line; the line's text is
// about this many times as tall as the band, and runs on past each end of the
// band by about this share of the band's height (measured on rendered lines).
constexpr double kTextPerBand = 1.75;
constexpr double kEndPerBand = 0.45;

// The map in 255ths, as an 8-bit plane for regions_above (anything not a
// number between 0 and 1 counts as the nearest end, NaN as 0).
std::vector<std::uint8_t> in_steps(const std::vector<float>& map) {
    std::vector<std::uint8_t> steps(map.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
        const float p = map[i] > 0.0f ? std::min(map[i], 1.0f) : 0.0f;
        steps[i] = static_cast<std::uint8_t>(std::lround(p * 255.0f));
    }
    return steps;
}

}  // namespace

bool TextMap::usable() const {
    return width != 0 && height != 0 && image_width != 0 && image_height != 0 && steps.size() == std::size_t{width} * height;
}

std::uint8_t TextMap::peak_in(const TextBox& box) const {
    if (!usable()) return 0;
    auto to_map = [](std::uint64_t v, std::uint32_t map_side, std::uint32_t image_side) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(map_side, v * map_side / image_side));
    };
    const std::uint32_t x0 = to_map(box.x, width, image_width), y0 = to_map(box.y, height, image_height);
    const std::uint32_t x1 = std::max(x0 + 1, to_map(std::uint64_t{box.x} + box.width + image_width / width, width, image_width));
    const std::uint32_t y1 = std::max(y0 + 1, to_map(std::uint64_t{box.y} + box.height + image_height / height, height, image_height));
    std::uint8_t peak = 0;
    for (std::uint32_t y = y0; y < std::min(y1, height); ++y)
        for (std::uint32_t x = x0; x < std::min(x1, width); ++x) peak = std::max(peak, steps[std::size_t{y} * width + x]);
    return peak;
}

bool TextMap::rules_out(const TextBox& box) const {
    constexpr std::uint64_t kSeenBoxHeight = 30;  // map pixels
    if (!usable()) return false;
    return std::uint64_t{box.height} * height >= kSeenBoxHeight * image_height && peak_in(box) == 0;
}

namespace {

std::vector<TextBox> lines_in_steps(const std::vector<std::uint8_t>& steps, std::uint32_t map_width,
                                    std::uint32_t map_height, std::uint32_t image_width, std::uint32_t image_height,
                                    std::size_t max_lines) {
    std::vector<TextBox> lines;
    if (map_width == 0 || map_height == 0 || steps.size() != std::size_t{map_width} * map_height || image_width == 0 ||
        image_height == 0)
        return lines;
    const double sx = static_cast<double>(image_width) / map_width, sy = static_cast<double>(image_height) / map_height;
    std::vector<std::pair<double, TextBox>> scored;
    for (const PixelRegion& r : regions_above(steps, map_width, map_height, kTextSteps)) {
        const std::uint32_t band = r.h();
        const double score = static_cast<double>(r.sum) / (255.0 * r.pixels);
        if (band < kMinBandHeight || r.w() < kMinBandHeight || score < kMinLineScore) continue;
        // From the band to the line's box: the text around the band, then the
        // finder's padding (a box 1.5 text heights tall, half a text height
        // beyond each end), which the reader's trimming and colour binarisation expect.
        const double text_height = kTextPerBand * band * sy;
        const double centre_y = (r.y0 + r.y1 + 1) * 0.5 * sy;
        const double left = r.x0 * sx - kEndPerBand * band * sy - 0.5 * text_height;
        const double right = (r.x1 + 1) * sx + kEndPerBand * band * sy + 0.5 * text_height;
        const double top = centre_y - 0.75 * text_height, bottom = centre_y + 0.75 * text_height;
        const auto x0 = static_cast<std::uint32_t>(std::clamp(std::floor(left), 0.0, double(image_width)));
        const auto x1 = static_cast<std::uint32_t>(std::clamp(std::ceil(right), 0.0, double(image_width)));
        const auto y0 = static_cast<std::uint32_t>(std::clamp(std::floor(top), 0.0, double(image_height)));
        const auto y1 = static_cast<std::uint32_t>(std::clamp(std::ceil(bottom), 0.0, double(image_height)));
        if (x1 <= x0 || y1 <= y0) continue;
        scored.emplace_back(score, TextBox{x0, y0, x1 - x0, y1 - y0});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < scored.size() && lines.size() < max_lines; ++i) lines.push_back(scored[i].second);
    return lines;
}

}  // namespace

std::vector<TextBox> TextDetector::lines_in_map(const std::vector<float>& map, std::uint32_t map_width,
                                                std::uint32_t map_height, std::uint32_t image_width,
                                                std::uint32_t image_height, std::size_t max_lines) {
    if (map.size() != std::size_t{map_width} * map_height) return {};
    return lines_in_steps(in_steps(map), map_width, map_height, image_width, image_height, max_lines);
}

#ifdef TAVRIN_HAVE_TEXT_DETECTOR

namespace {

constexpr int kDetectSide = 640;  // the network sees the image at most this long; a multiple of 32

// OpenCV parallelises its layers over a thread pool of its own. Every calling
// thread has a network of its own already, so that pool only competes with
// the other callers (and with Tesseract); with threading off every layer runs
// on the thread that asks. This holds for the whole process.
void run_opencv_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        cv::setNumThreads(0);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    });
}

// The network's input: the image resized to the detection size (sides
// multiples of 32), in blue, green, red order, each channel less its mean and
// over its spread on ImageNet (how the detection models were trained).
cv::Mat network_input(const ColourImage& image, int& width, int& height) {
    const double longer = std::max(image.width, image.height);
    const double factor = std::min(1.0, kDetectSide / longer);
    auto side = [&](std::uint32_t s) { return std::max(32, static_cast<int>(std::lround(s * factor / 32.0)) * 32); };
    width = side(image.width);
    height = side(image.height);
    // Each colour plane is reduced where it lies (no interleaved full-size copy).
    cv::Mat small[3];
    for (int c = 0; c < 3; ++c) {
        const cv::Mat plane(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1,
                            const_cast<std::uint8_t*>(image.planes[2 - c].data()));
        cv::resize(plane, small[c], cv::Size(width, height), 0, 0, cv::INTER_AREA);
    }
    static const float mean[3] = {0.485f * 255, 0.456f * 255, 0.406f * 255};
    static const float spread[3] = {0.229f * 255, 0.224f * 255, 0.225f * 255};
    const int dims[4] = {1, 3, height, width};
    cv::Mat blob(4, dims, CV_32F);
    auto* out = blob.ptr<float>();
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < height; ++y) {
            const auto* row = small[c].ptr<std::uint8_t>(y);
            for (int x = 0; x < width; ++x) *out++ = (row[x] - mean[c]) / spread[c];
        }
    return blob;
}

}  // namespace

// A network and the input size it has run at. OpenCV 4.6 sizes some layers
// on a network's first run and gives wrong maps for other input sizes later
// (after a 32 x 32 image, a 640 x 256 one came out blank), so a network only
// ever sees one input size.
struct SizedNet {
    std::unique_ptr<cv::dnn::Net> net;
    int width = 0, height = 0;  // 0 until its first run
};

struct TextDetector::Pool {
    static constexpr std::size_t kMaxIdle = 8;  // networks kept between calls (each a few MB)
    std::unique_ptr<OpenVinoNet> openvino;  // when set, runs every network instead of OpenCV
    std::vector<std::uint8_t> model;  // the ONNX file's bytes
    std::mutex mutex;
    std::vector<SizedNet> idle;  // most recently used last

    SizedNet make() const {
        SizedNet made{std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(model))};
        made.net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        made.net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return made;
    }
    // A network that has run at this size, else one that has never run, else a new one.
    SizedNet borrow(int width, int height) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (int pass = 0; pass < 2; ++pass)
                for (std::size_t i = idle.size(); i-- > 0;) {
                    const bool fits = pass == 0 ? idle[i].width == width && idle[i].height == height : idle[i].width == 0;
                    if (!fits) continue;
                    SizedNet found = std::move(idle[i]);
                    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                    return found;
                }
        }
        return make();
    }
    void give_back(SizedNet net) {
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(std::move(net));
        if (idle.size() > kMaxIdle) idle.erase(idle.begin());
    }
};

namespace {

// Which runtime runs the network: OpenVINO when it can be opened (about twice
// as fast), else OpenCV. TAVRIN_TEXT_DETECTOR_RUNTIME=opencv or
// =openvino makes the choice, for comparing the two; asking for OpenVINO where
// it cannot be opened is an error rather than a quiet fallback.
std::string runtime_asked() {
    const char* asked = std::getenv("TAVRIN_TEXT_DETECTOR_RUNTIME");
    return asked ? asked : "";
}

// Clip layers with their bounds as attributes (the form this package's
// fetch step wrote before it wrote rectifiers): OpenCV reads those bounds,
// while OpenVINO follows the model's operator set, which takes bounds only as
// inputs, and runs such a layer unbounded. An attribute named "min" or "max"
// is looked for in the file's bytes (as protobuf encodes it).
bool has_attribute_clips(const std::vector<std::uint8_t>& model) {
    static const std::string names[] = {std::string("\x0a\x03min", 5), std::string("\x0a\x03max", 5)};
    for (const std::string& name : names)
        if (std::search(model.begin(), model.end(), name.begin(), name.end()) != model.end()) return true;
    return false;
}

}  // namespace

TextDetector::TextDetector(const std::string& model_path) : pool_(std::make_unique<Pool>()) {
    run_opencv_single_threaded();
    std::ifstream file(model_path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read the text detection model " + model_path);
    pool_->model.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    const std::string asked = runtime_asked();
    if (asked != "opencv") {
        std::string why = "its clip layers have their bounds as attributes, which OpenVINO ignores (fetch the model again)";
        if (!has_attribute_clips(pool_->model)) pool_->openvino = OpenVinoNet::load(model_path, why);
        if (pool_->openvino) {
            pool_->model.clear();  // OpenCV's networks are never made
            return;
        }
        if (asked == "openvino") throw std::runtime_error("cannot run the text detection model with OpenVINO: " + why);
    }
    try {
        pool_->idle.push_back(pool_->make());  // fails here, not on the first image, when the model is unusable
    } catch (const cv::Exception& e) {
        throw std::runtime_error("cannot load the text detection model " + model_path + ": " + e.msg);
    }
}

TextDetector::~TextDetector() = default;

bool TextDetector::available() { return true; }

std::vector<TextBox> TextDetector::find_lines(const ColourImage& image, std::size_t max_lines, TextMap* map_out) const {
    if (image.width == 0 || image.height == 0 || image.planes[0].size() != std::size_t{image.width} * image.height)
        return {};
    std::vector<float> map;
    int width = 0, height = 0;
    const cv::Mat input = network_input(image, width, height);
    if (pool_->openvino) {
        map = pool_->openvino->run(input.ptr<float>(), 3, height, width);
    } else {
        SizedNet sized = pool_->borrow(width, height);
        sized.width = width;
        sized.height = height;
        try {
            sized.net->setInput(input);
            const cv::Mat out = sized.net->forward();
            if (out.total() == std::size_t(width) * height) map.assign(out.ptr<float>(), out.ptr<float>() + out.total());
        } catch (const cv::Exception&) {
            map.clear();  // an image the network cannot take is one without lines it can find
        }
        pool_->give_back(std::move(sized));
    }
    TextMap text;
    if (map.size() == std::size_t(width) * height) {
        text.steps = in_steps(map);
        text.width = static_cast<std::uint32_t>(width);
        text.height = static_cast<std::uint32_t>(height);
    }
    text.image_width = image.width;
    text.image_height = image.height;
    std::vector<TextBox> lines = lines_in_steps(text.steps, text.width, text.height, image.width, image.height, max_lines);
    if (map_out) *map_out = std::move(text);
    return lines;
}

#else  // built without OpenCV's dnn module

struct TextDetector::Pool {};

TextDetector::TextDetector(const std::string&) {
    throw std::runtime_error("this build has no text detector (OpenCV's dnn module was not found when it was built)");
}

TextDetector::~TextDetector() = default;

bool TextDetector::available() { return false; }

std::vector<TextBox> TextDetector::find_lines(const ColourImage&, std::size_t, TextMap*) const { return {}; }

#endif

}  // namespace tavrin::visual

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visual/image_buffer.h"

namespace tavrin::visual {

// One body part the nudity network found: its class (an index into
// NudityDetector::kClassNames), its score (0 to 1) and its box in the image's
// pixels, cut to whole pixels toward zero.
struct BodyDetection {
    int class_id = 0;
    float score = 0.0f;
    int x = 0, y = 0, width = 0, height = 0;
};

// Finds exposed and covered body parts and faces with the detection network
// that the `nudenet` package (MIT) ships: a YOLOv8 network with a 320 x 320
// input and 18 classes. Its detections equal the package's for the same
// pixels because the package's own preparation is repeated here step by step:
// the image padded with black on the right or bottom to a square, resized to
// 320 x 320 with OpenCV's 8-bit bilinear arithmetic (a 2:1 reduction as a
// 2 x 2 mean, as OpenCV does), fed blue, green, red (the package swaps the
// channels twice over what OpenCV decodes), each value over 255; then every
// anchor whose best class scores at least 0.2 becomes a box in the image,
// and OpenCV's class-blind non-maximum suppression (score above 0.25,
// overlap at most 0.45) keeps the strongest of each cluster.
//
// Images with one or two channels are read as grey (the first channel);
// with four or more, the first three are red, green and blue and the rest is
// ignored, as OpenCV's decoder ignores alpha. A buffer shorter than its
// stated size, or an empty image, has no detections.
//
// The network runs on OpenVINO (OpenVinoNet: opened at run time from the
// `openvino` package; OpenCV 4.6's dnn module cannot read this network's
// detection head, so there is no second runtime). Owns the compiled network;
// borrows the image only for a call. Each call runs on the calling thread
// alone, in full single precision, so results do not depend on load and the
// same image gets the same detections on every call.
//
// Thread safety: detect() may be called from any number of threads at once.
class NudityDetector {
public:
    static constexpr int kSide = 320;        // the network's input is kSide x kSide
    static constexpr int kClasses = 18;
    static constexpr int kAnchors = 2100;    // 40 x 40 + 20 x 20 + 10 x 10 cells
    static const std::array<const char*, kClasses> kClassNames;

    // model_path: the network (ONNX). Throws std::runtime_error when this
    // build or process has no OpenVINO, or the model cannot be read, loaded
    // or is not this network.
    explicit NudityDetector(const std::string& model_path);
    ~NudityDetector();
    NudityDetector(const NudityDetector&) = delete;
    NudityDetector& operator=(const NudityDetector&) = delete;

    // True when this build can run the network.
    static bool available();
    // Which runtime runs the network ("openvino").
    const char* runtime() const;

    // The detections in the image, strongest first.
    std::vector<BodyDetection> detect(const ImageBuffer& image) const;

    // True for the classes that show the body uncovered in the way the
    // verdict counts: female breast, female and male genitalia, buttocks, anus.
    static bool counts(int class_id);

    // The network's input for an image: 3 planes of kSide x kSide floats
    // (blue, green, red), or empty for an image without pixels. Exposed for
    // tests, which compare it with OpenCV's own.
    static std::vector<float> network_input(const ImageBuffer& image);
    // The detections in the network's output (22 rows of kAnchors values:
    // box centre, size, then each class's score) for an image of the given
    // size. Exposed for tests; detect() runs the network, then this.
    static std::vector<BodyDetection> decode(const std::vector<float>& output, std::uint64_t image_width,
                                             std::uint64_t image_height);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::visual

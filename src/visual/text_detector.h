#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "visual/text_regions.h"

namespace tavrin::visual {

// The detector's text probability over an image, in 255ths: map pixels
// stand for blocks of image pixels.
struct TextMap {
    std::vector<std::uint8_t> steps;                  // row major; empty when the network gave nothing
    std::uint32_t width = 0, height = 0;              // the map's
    std::uint32_t image_width = 0, image_height = 0;  // the image's it was computed for

    // True when the map has steps for every one of its pixels and stands for a non-empty image.
    bool usable() const;
    // The highest probability (in 255ths) the map gives any part of the box; 0 for an unusable map.
    std::uint8_t peak_in(const TextBox& box) const;
    // True when the map rules out text in the box: the box is tall enough for
    // the network to see its text (at least 30 map pixels, so text of about
    // 20), yet the map marks nothing in it (no point at 1/255 or above). Such
    // a box from the line finder is the photograph's texture. An empty map
    // rules out nothing.
    bool rules_out(const TextBox& box) const;
};

// Finds lines of text with a learned detector: a differentiable-binarisation
// network (the kind PaddleOCR's detection models are, in ONNX form) run on a
// copy of the image about 640 pixels wide, whose per-pixel text probability
// is cut into connected regions, one per line. The network runs on OpenVINO
// when its library can be opened (OpenVinoNet), else on OpenCV's dnn module;
// the two give maps equal to about 1e-4 and, nearly always, the same lines.
// The edge and stable-region finder (find_text_lines) chains letters it can
// tell apart from the photograph; on busy photographs (foliage, rocks,
// water) the letters' edges fuse with the photograph's and no chain forms,
// while a learned detector still sees the line. It sees small or faint lines
// less well than the finder, so the two are used together.
//
// Owns the model's bytes (read once, by the constructor) and either the
// OpenVINO network or a pool of OpenCV networks made from the bytes, each used
// by one thread at a time (an OpenCV Net keeps per-run state): a call borrows
// one, or makes one when all are busy. Borrows the image only for the call.
//
// Thread safety: find_lines() may be called from any number of threads at once.
// Builds without OpenCV's dnn module have no detector: the constructor then
// throws std::runtime_error.
class TextDetector {
public:
    // model_path: the detection model (ONNX). Throws std::runtime_error when
    // this build has no detector or the model cannot be read or loaded.
    explicit TextDetector(const std::string& model_path);
    ~TextDetector();
    TextDetector(const TextDetector&) = delete;
    TextDetector& operator=(const TextDetector&) = delete;

    // True when this build can run a text detector.
    static bool available();

    // The lines in the working copy, most certain first, at most max_lines,
    // padded like the finder's lines (about 1.5 text heights tall, half a text
    // height beyond each end) and clipped to the image. Empty for an empty
    // image, one without text, or when the network fails on it.
    // When `map` is given, it receives the network's probability map.
    std::vector<TextBox> find_lines(const ColourImage& image, std::size_t max_lines, TextMap* map = nullptr) const;

    // The lines in a text-probability map of map_width x map_height (row
    // major, values 0 to 1) computed for an image of image_width x
    // image_height: the 8-connected regions of probability above 0.3 (the
    // network marks a band in the middle of each line, about 0.6 of its text
    // height tall), of mean probability at least 0.5 and at least 4 map pixels
    // tall, widened to the line's box as find_lines() gives it, most certain
    // first. Exposed for tests; find_lines() runs the network, then this.
    static std::vector<TextBox> lines_in_map(const std::vector<float>& map, std::uint32_t map_width,
                                             std::uint32_t map_height, std::uint32_t image_width,
                                             std::uint32_t image_height, std::size_t max_lines);

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace tavrin::visual

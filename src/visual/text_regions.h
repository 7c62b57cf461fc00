#pragma once

#include <cstdint>
#include <vector>

#include "visual/image_buffer.h"

namespace tavrin::visual {

// An axis-aligned rectangle in pixels of the image it was found in.
struct TextBox {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const TextBox&) const = default;
};

// A reduced colour copy of an image, one plane per channel (red, green,
// blue): one pixel of it covers `scale` x `scale` pixels of the source.
// Owns its pixels.
struct ColourImage {
    std::vector<std::uint8_t> planes[3]{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t scale = 1;
};

// Limits that bound the work spent on one image.
struct RegionLimits {
    std::uint32_t max_side = 1920;         // longer side of the working copy; larger images are reduced
    std::uint32_t detect_side = 1000;      // lines are looked for on a copy at most about this large
    std::uint32_t min_text_height = 10;    // working-copy pixels; shorter lines cannot hold a readable word
    std::uint32_t max_lines = 48;          // at most this many candidate lines, strongest first
    std::uint32_t read_columns = 3000;     // reading work per image: columns of lines at reading height, all models
    std::uint32_t max_components = 20000;  // beyond this the image is texture, not text: the weakest are dropped
    bool stable_letters = true;            // also letters found as stable regions, not by their edges (see find_text_lines)
};

// A connected region of an 8-bit plane: its inclusive bounds, its number of
// pixels and the sum of their values.
struct PixelRegion {
    std::uint32_t x0, y0, x1, y1;
    std::uint32_t pixels;
    std::uint64_t sum;
    std::uint32_t h() const { return y1 - y0 + 1; }
    std::uint32_t w() const { return x1 - x0 + 1; }
};

// The 8-connected regions of the pixels of `values` (w x h, row major) above
// `threshold`, in the order of their first pixel (row by row).
std::vector<PixelRegion> regions_above(const std::vector<std::uint8_t>& values, std::uint32_t w, std::uint32_t h,
                                       int threshold);

// Reads the image (3 or more channels, red/green/blue first) into a colour
// working copy whose longer side is at most limits.max_side, averaging whole
// blocks of source pixels. Returns an empty image when the view is unusable
// (no data, fewer than 3 channels, fewer bytes than its dimensions need, or
// a side that would shrink to nothing). Keeps nothing of the view.
ColourImage reduce_image(const ImageBuffer& image, const RegionLimits& limits);

// Finds lines of text: the morphological gradient (3 x 3 max - min, the
// largest over the three colour planes, so that text differing from its
// background in hue only is seen) is binarised by Otsu's threshold; its
// connected components of character size are chained into lines when they
// overlap vertically, have similar heights and sit close together. This runs
// on a copy reduced to about limits.detect_side and again at twice that
// detail, where letters fuse less with the photograph's own edges. Unless
// limits.stable_letters is off, letters are also found without their edges,
// as stable regions (connected pixels of the luma or a colour plane, darker or
// lighter than around them, whose area barely changes over a wide band of
// thresholds), chained the same way; of two lines that mostly overlap, the
// stronger is kept. Lines are returned strongest first, in working-copy
// pixels, padded by a margin and clipped to the image.
std::vector<TextBox> find_text_lines(const ColourImage& image, const RegionLimits& limits);

// Joins the pieces of one line of text that the finder proposed apart (a
// line split inside a word, or a word left beside its line): two boxes join
// when the shorter is at least min_height_ratio of the taller's height, at
// least min_overlap of its height lies within the taller's rows, and the
// horizontal gap between them is at most max_gap times the shorter's height
// (boxes that overlap have no gap). A joined box is the union of its pieces
// and takes the place of its strongest (earliest) piece; the order of the
// others is kept.
std::vector<TextBox> join_line_pieces(const std::vector<TextBox>& lines, double min_height_ratio, double min_overlap,
                                      double max_gap);

// The lines in the order a reader takes them: the found lines, strongest
// first, each followed by the lines joined from it and its neighbours on the
// same rows (join_line_pieces: heights within a factor of 2, 80 % of the
// shorter's rows shared, a gap of at most half its height). The pieces stay:
// read alone they are often the right reading, and a joined line holds a word
// that no piece held whole.
std::vector<TextBox> with_joined_lines(const std::vector<TextBox>& lines);

// The box's pixels as one plane for a line reader: of red, green, blue and
// their mean, the plane whose two Otsu classes lie furthest apart, binarised
// at Otsu's level with the text (the smaller class) black on white, then
// resampled by `factor` (bilinear, so strokes keep grey edges). Sets width
// and height of the result.
std::vector<std::uint8_t> line_plane(const ColourImage& image, const TextBox& box, double factor,
                                     std::uint32_t& width, std::uint32_t& height);

// The box's pixels as a black-on-white plane for a line reader, by colour:
// the box's pixels fall in three colour clusters (text fill, outline or
// shadow, background, or a background of two colours); the cluster that keeps
// away from the box's edges is the text and comes out black, everything else
// white, resampled by `factor`. Text over a background of several colours,
// which no single threshold separates, reads this way. When the text's
// cluster also holds a shape of the photograph (two colours far apart, one
// reaching the box's edges much more), only the other is text; pixels nearer
// a blend of two of the photograph's colours than the letters' colour (the
// soft edge between them) are not text either. Empty when no cluster is
// large enough to be letters.
std::vector<std::uint8_t> line_plane_by_colour(const ColourImage& image, const TextBox& box, double factor,
                                               std::uint32_t& width, std::uint32_t& height);

// The line continued past its box's ends. The finder's chain of letters
// stops where a letter fuses with the photograph, though the letters beyond
// are still in the line's text colour (the cluster line_plane_by_colour
// takes for the text). From each end, windows a third of a text height wide
// are taken one after the other while their middle rows hold that colour and
// their top and bottom margins mostly do not, across gaps of up to three
// quarters of a text height; a window whose margins hold it more than about
// a third as densely as its middle is the photograph and ends the walk. Returns the box widened to the
// last window with letters, padded like a found line; rows never change.
// Boxes outside the image, too short to hold letters, or without a text
// colour come back as they are.
TextBox extend_line(const ColourImage& image, const TextBox& box);

// Whitens the ink (pixels below 128) of a black-on-white line plane that is
// 8-connected to its top or bottom row: a line box is padded, so what reaches
// those edges is not a letter. Leaves a plane whose size does not match
// width x height untouched.
void clear_edge_ink(std::vector<std::uint8_t>& plane, std::uint32_t width, std::uint32_t height);

// Outlined letters (a fill the colour of the background inside a dark
// outline) binarise as hollow rings, which line readers cannot read. Counting
// colour changes on the way in from the plane's edge, the background is at
// depth 0, an outline at 1, the fill it encloses at 2 (the inner outline of a
// letter's counter at 3, the counter at 4): returns a black-on-white plane
// whose ink is the depth-2 pixels (and 6, 10, ...), of the same size. Sets
// fill_share to the number of those pixels over that of the ink they were
// found in: plain letters give only their counters (a small share), outlined
// ones their strokes.
std::vector<std::uint8_t> fill_outlines(const std::vector<std::uint8_t>& plane, std::uint32_t width, std::uint32_t height,
                                        double& fill_share);

}  // namespace tavrin::visual

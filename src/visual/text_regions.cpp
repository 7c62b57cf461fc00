#include "visual/text_regions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <cstddef>
#include <deque>
#include <limits>
#include <numeric>
#include <tuple>

namespace tavrin::visual {

namespace {

constexpr std::uint64_t kMinStroke = 40;     // mean gradient of a character's edge; weaker edges are photo texture
constexpr std::size_t kMaxNeighbours = 400;  // right-hand neighbours a component is compared with
constexpr double kOutlierHeight = 2.5;       // members taller than this many median heights stay out of the box
constexpr double kOutlierOffset = 0.75;      // and those whose centre is this many median heights off the line's
constexpr std::size_t kDenseShare = 10;     // beyond max_components / this, a second, finer pass is skipped
constexpr double kStableWeight = 0.5;       // a stable-region line ranks as an edge line of half its strength

// Union-find over component indices, with path halving.
struct DisjointSets {
    std::vector<std::uint32_t> parent;
    explicit DisjointSets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
    std::uint32_t find(std::uint32_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    void join(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

// A region of the gradient: its sum is its edge strength.
using Component = PixelRegion;

// 3 x 3 max - min of one plane (the morphological gradient), clamped at the
// borders, folded into `out` by keeping the larger value. The inner columns
// run without border tests, so the compiler can take many pixels at once.
void max_gradient(const std::vector<std::uint8_t>& plane, std::size_t w, std::size_t h, std::vector<std::uint8_t>& hmax,
                  std::vector<std::uint8_t>& hmin, std::vector<std::uint8_t>& out) {
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = plane.data() + y * w;
        std::uint8_t* mx = hmax.data() + y * w;
        std::uint8_t* mn = hmin.data() + y * w;
        auto edge = [&](std::size_t x) {
            const std::uint8_t a = row[x > 0 ? x - 1 : x], b = row[x], c = row[x + 1 < w ? x + 1 : x];
            mx[x] = std::max({a, b, c});
            mn[x] = std::min({a, b, c});
        };
        edge(0);
        for (std::size_t x = 1; x + 1 < w; ++x) {
            const std::uint8_t a = row[x - 1], b = row[x], c = row[x + 1];
            mx[x] = std::max(std::max(a, b), c);
            mn[x] = std::min(std::min(a, b), c);
        }
        if (w > 1) edge(w - 1);
    }
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* up_max = hmax.data() + (y > 0 ? y - 1 : y) * w;
        const std::uint8_t* mid_max = hmax.data() + y * w;
        const std::uint8_t* down_max = hmax.data() + (y + 1 < h ? y + 1 : y) * w;
        const std::uint8_t* up_min = hmin.data() + (y > 0 ? y - 1 : y) * w;
        const std::uint8_t* mid_min = hmin.data() + y * w;
        const std::uint8_t* down_min = hmin.data() + (y + 1 < h ? y + 1 : y) * w;
        std::uint8_t* o = out.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t hi = std::max(std::max(up_max[x], mid_max[x]), down_max[x]);
            const std::uint8_t lo = std::min(std::min(up_min[x], mid_min[x]), down_min[x]);
            const std::uint8_t g = static_cast<std::uint8_t>(hi - lo);
            o[x] = std::max(o[x], g);
        }
    }
}

// Block averages of a plane by an integer factor.
std::vector<std::uint8_t> shrink(const std::vector<std::uint8_t>& plane, std::size_t w, std::size_t factor,
                                 std::size_t ow, std::size_t oh) {
    std::vector<std::uint8_t> out(ow * oh);
    const std::size_t area = factor * factor;
    for (std::size_t oy = 0; oy < oh; ++oy)
        for (std::size_t ox = 0; ox < ow; ++ox) {
            std::size_t sum = 0;
            for (std::size_t y = oy * factor; y < (oy + 1) * factor; ++y)
                for (std::size_t x = ox * factor; x < (ox + 1) * factor; ++x) sum += plane[y * w + x];
            out[oy * ow + ox] = static_cast<std::uint8_t>(sum / area);
        }
    return out;
}

// Otsu's threshold of an 8-bit histogram: the level that best splits it in
// two classes, and the between-class variance (per pixel) at that level.
std::pair<int, double> otsu(const std::array<std::uint64_t, 256>& hist) {
    double total = 0, sum_all = 0;
    for (int i = 0; i < 256; ++i) {
        total += static_cast<double>(hist[i]);
        sum_all += static_cast<double>(i) * static_cast<double>(hist[i]);
    }
    double weight_low = 0, sum_low = 0, best = 0;
    int level = 0;
    for (int t = 0; t < 256; ++t) {
        weight_low += static_cast<double>(hist[t]);
        if (weight_low == 0) continue;
        const double weight_high = total - weight_low;
        if (weight_high == 0) break;
        sum_low += static_cast<double>(t) * static_cast<double>(hist[t]);
        const double mean_low = sum_low / weight_low, mean_high = (sum_all - sum_low) / weight_high;
        const double between = weight_low * weight_high * (mean_low - mean_high) * (mean_low - mean_high);
        if (between > best) {
            best = between;
            level = t;
        }
    }
    return {level, total > 0 ? best / (total * total) : 0.0};
}

int otsu_threshold(const std::vector<std::uint8_t>& values) {
    std::array<std::uint64_t, 256> hist{};
    for (std::uint8_t v : values) ++hist[v];
    return otsu(hist).first;
}

// A component can be (part of) a character or a word: not a speck, not a
// long edge, not a filled blob, and drawn with a clear contrast.
bool letter_shaped(std::uint32_t w, std::uint32_t h, std::uint32_t pixels, std::uint32_t image_height,
                   std::uint32_t min_height) {
    if (h < min_height || h > image_height / 2 + 1) return false;
    if (w > 25 * h || h > 6 * w) return false;
    const double fill = static_cast<double>(pixels) / (static_cast<double>(w) * h);
    return fill > 0.12 && fill < 0.92;
}

bool character_like(const Component& c, std::uint32_t image_height, std::uint32_t min_height) {
    if (c.sum < kMinStroke * std::uint64_t{c.pixels}) return false;
    return letter_shaped(c.w(), c.h(), c.pixels, image_height, min_height);
}

// Bilinear resampling of a grey plane by `factor`; sets width and height.
std::vector<std::uint8_t> resample(const std::vector<std::uint8_t>& chosen, std::uint32_t box_width,
                                   std::uint32_t box_height, double factor, std::uint32_t& width, std::uint32_t& height) {
    const TextBox box{0, 0, box_width, box_height};
    width = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(box.width * factor)));
    height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(box.height * factor)));
    std::vector<std::uint8_t> out(std::size_t{width} * height);
    const double inv = 1.0 / factor;
    for (std::uint32_t y = 0; y < height; ++y) {
        const double sy = std::clamp((y + 0.5) * inv - 0.5, 0.0, static_cast<double>(box.height - 1));
        const std::uint32_t y0 = static_cast<std::uint32_t>(sy), y1 = std::min(y0 + 1, box.height - 1);
        const double fy = sy - y0;
        const std::uint8_t* r0 = chosen.data() + std::size_t{y0} * box.width;
        const std::uint8_t* r1 = chosen.data() + std::size_t{y1} * box.width;
        for (std::uint32_t x = 0; x < width; ++x) {
            const double sx = std::clamp((x + 0.5) * inv - 0.5, 0.0, static_cast<double>(box.width - 1));
            const std::uint32_t x0 = static_cast<std::uint32_t>(sx), x1 = std::min(x0 + 1, box.width - 1);
            const double fx = sx - x0;
            const double top = r0[x0] + (r0[x1] - r0[x0]) * fx, bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
            out[std::size_t{y} * width + x] = static_cast<std::uint8_t>(std::lround(top + (bottom - top) * fy));
        }
    }
    return out;
}

}  // namespace

ColourImage reduce_image(const ImageBuffer& image, const RegionLimits& limits) {
    ColourImage out;
    if (image.data.empty() || image.width == 0 || image.height == 0 || image.channels < 3) return out;
    std::uint64_t n = 0, bytes = 0;
    if (__builtin_mul_overflow(image.width, image.height, &n) || __builtin_mul_overflow(n, image.channels, &bytes) ||
        bytes > image.data.size())
        return out;
    const std::uint64_t longer = std::max(image.width, image.height);
    const std::uint64_t side = std::max<std::uint64_t>(limits.max_side, 1);
    const std::uint64_t scale = (longer + side - 1) / side;
    const std::uint64_t ow = image.width / scale, oh = image.height / scale;
    if (ow == 0 || oh == 0) return out;
    out.width = static_cast<std::uint32_t>(ow);
    out.height = static_cast<std::uint32_t>(oh);
    out.scale = static_cast<std::uint32_t>(scale);
    for (auto& plane : out.planes) plane.assign(ow * oh, 0);
    const std::uint8_t* px = image.data.data();
    const std::uint64_t c = image.channels, area = scale * scale;
    if (scale == 1) {  // a plain copy into planes
        for (std::uint64_t i = 0; i < ow * oh; ++i) {
            const std::uint8_t* p = px + i * c;
            out.planes[0][i] = p[0];
            out.planes[1][i] = p[1];
            out.planes[2][i] = p[2];
        }
        return out;
    }
    std::vector<std::uint32_t> sums(3 * ow);
    for (std::uint64_t oy = 0; oy < oh; ++oy) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::uint64_t y = oy * scale; y < (oy + 1) * scale; ++y) {
            const std::uint8_t* row = px + y * image.width * c;
            for (std::uint64_t ox = 0; ox < ow; ++ox)
                for (std::uint64_t x = ox * scale; x < (ox + 1) * scale; ++x) {
                    const std::uint8_t* p = row + x * c;
                    sums[3 * ox] += p[0];
                    sums[3 * ox + 1] += p[1];
                    sums[3 * ox + 2] += p[2];
                }
        }
        for (std::uint64_t ox = 0; ox < ow; ++ox)
            for (int k = 0; k < 3; ++k)
                out.planes[k][oy * ow + ox] = static_cast<std::uint8_t>(sums[3 * ox + k] / area);
    }
    return out;
}

namespace {

// A proposed line and how strongly it stands out (mean edge strength of its letters times their number, up to 8).
struct Candidate {
    TextBox box;
    double score;
};

void group_into_lines(std::vector<Component>& chars, const ColourImage& image, const RegionLimits& limits,
                      std::uint32_t down, std::uint32_t w, std::uint32_t h, std::vector<Candidate>& candidates);

// The working copy reduced by `down` (w x h, both 0 when a side would be
// under 4 pixels), as both letter finders see it: its colour planes and
// their largest morphological gradient. Made once per reduction and read by
// both. Holds its own planes only when down > 1; at 1 it borrows the
// working copy's, which must outlive it.
struct ReducedCopy {
    const ColourImage* image = nullptr;
    std::uint32_t down = 1, w = 0, h = 0;
    std::vector<std::uint8_t> shrunk[3];  // red, green, blue when down > 1
    std::vector<std::uint8_t> grad;
    const std::vector<std::uint8_t>& plane(int k) const { return down == 1 ? image->planes[k] : shrunk[k]; }
};

ReducedCopy reduce_by(const ColourImage& image, std::uint32_t down) {
    ReducedCopy copy;
    copy.image = &image;
    copy.down = down;
    const std::uint32_t w = image.width / down, h = image.height / down;
    if (w < 4 || h < 4) return copy;
    copy.w = w;
    copy.h = h;
    copy.grad.assign(std::size_t{w} * h, 0);
    std::vector<std::uint8_t> hmax(copy.grad.size()), hmin(copy.grad.size());
    for (int k = 0; k < 3; ++k) {
        if (down > 1) copy.shrunk[k] = shrink(image.planes[k], image.width, down, w, h);
        max_gradient(copy.plane(k), w, h, hmax, hmin, copy.grad);
    }
    return copy;
}

// Adds the candidate lines found by their letters' edges on a reduced copy,
// in working-copy pixels; returns how many character-like components that copy holds.
std::size_t find_candidates(const ColourImage& image, const ReducedCopy& copy, const RegionLimits& limits,
                            std::vector<Candidate>& candidates) {
    const std::uint32_t w = copy.w, h = copy.h, down = copy.down;
    if (w == 0) return 0;
    // Photographs have soft gradients everywhere; a floor keeps Otsu from splitting their texture.
    const int threshold = std::max(otsu_threshold(copy.grad), 24);
    const std::uint32_t min_char = std::max<std::uint32_t>(3, limits.min_text_height / (2 * down));
    std::vector<Component> chars;
    for (const Component& c : regions_above(copy.grad, w, h, threshold))
        if (character_like(c, h, min_char)) chars.push_back(c);
    const std::size_t found = chars.size();
    group_into_lines(chars, image, limits, down, w, h, candidates);
    return found;
}

// Chains letter candidates (in the copy reduced by `down`, w x h) into lines
// and adds them, padded, in working-copy pixels.
void group_into_lines(std::vector<Component>& chars, const ColourImage& image, const RegionLimits& limits,
                      std::uint32_t down, std::uint32_t w, std::uint32_t h, std::vector<Candidate>& candidates) {
    if (chars.size() > limits.max_components) {
        std::nth_element(chars.begin(), chars.begin() + limits.max_components, chars.end(),
                         [](const Component& a, const Component& b) { return a.sum * b.pixels > b.sum * a.pixels; });
        chars.resize(limits.max_components);
    }
    std::sort(chars.begin(), chars.end(), [](const Component& a, const Component& b) { return a.x0 < b.x0; });

    // Chain neighbours: vertical overlap of 3/5 of the smaller height, heights
    // within a factor 3 (Arabic words and lone letters differ a lot), a
    // horizontal gap of at most 1.2 times the larger height, and edges of
    // similar strength. Each component looks at a bounded number of
    // right-hand neighbours, so a page full of text stays linear.
    DisjointSets sets(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const Component& a = chars[i];
        const std::uint64_t reach = std::uint64_t{a.x1} + 4 * std::uint64_t{a.h()};
        const std::size_t last = std::min(chars.size(), i + 1 + kMaxNeighbours);
        for (std::size_t j = i + 1; j < last && chars[j].x0 <= reach; ++j) {
            const Component& b = chars[j];
            const std::uint32_t ha = a.h(), hb = b.h();
            if (3 * std::min(ha, hb) < std::max(ha, hb)) continue;
            const std::int64_t overlap = std::int64_t{std::min(a.y1, b.y1)} - std::int64_t{std::max(a.y0, b.y0)} + 1;
            if (5 * overlap < 3 * std::int64_t{std::min(ha, hb)}) continue;
            const std::int64_t gap = std::int64_t{b.x0} - std::int64_t{a.x1};
            if (5 * gap > 6 * std::int64_t{std::max(ha, hb)}) continue;
            // Letters of one line are drawn alike: their edges are about as strong.
            const double sa = static_cast<double>(a.sum) / a.pixels, sb = static_cast<double>(b.sum) / b.pixels;
            if (std::max(sa, sb) > 2.0 * std::min(sa, sb)) continue;
            sets.join(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
        }
    }

    std::vector<std::vector<std::uint32_t>> members(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i)
        members[sets.find(static_cast<std::uint32_t>(i))].push_back(static_cast<std::uint32_t>(i));
    struct Line {
        std::uint32_t x0, y0, x1, y1, count = 0;
        double strength = 0;
        std::vector<std::uint32_t> heights{};
    };
    std::vector<Line> groups;
    std::vector<std::uint32_t> heights, centres;
    for (const std::vector<std::uint32_t>& group : members) {
        if (group.empty()) continue;
        heights.clear();
        centres.clear();
        for (std::uint32_t i : group) {
            heights.push_back(chars[i].h());
            centres.push_back(chars[i].y0 + chars[i].y1);
        }
        std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
        std::nth_element(centres.begin(), centres.begin() + centres.size() / 2, centres.end());
        const double median_h = heights[heights.size() / 2], median_c = centres[centres.size() / 2];
        Line l;
        for (std::uint32_t i : group) {
            const Component& c = chars[i];
            // A chain may catch a stray edge of the photograph (a blade of grass, a
            // petal's rim) or a letter fused with one: the line's extent is that of
            // its members of about the median height, centred on its median centre.
            if (c.h() > kOutlierHeight * median_h ||
                std::abs(static_cast<double>(c.y0 + c.y1) - median_c) > 2 * kOutlierOffset * median_h)
                continue;
            if (l.count == 0) {
                l.x0 = c.x0, l.y0 = c.y0, l.x1 = c.x1, l.y1 = c.y1;
            } else {
                l.x0 = std::min(l.x0, c.x0), l.y0 = std::min(l.y0, c.y0);
                l.x1 = std::max(l.x1, c.x1), l.y1 = std::max(l.y1, c.y1);
            }
            ++l.count;
            l.heights.push_back(c.h());
            l.strength += static_cast<double>(c.sum) / c.pixels;
        }
        if (l.count > 0) groups.push_back(std::move(l));
    }
    const std::uint32_t min_line = std::max<std::uint32_t>(3, limits.min_text_height / down);
    for (const Line& l : groups) {
        if (l.count == 0) continue;
        const std::uint32_t lh = l.y1 - l.y0 + 1, lw = l.x1 - l.x0 + 1;
        if (lh < min_line || lw < lh) continue;
        std::vector<std::uint32_t> heights = l.heights;
        std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
        // A lower-case line with ascenders and descenders is about twice as tall
        // as its median letter; a chain much taller than that drifts through texture.
        if (5 * lh > 13 * heights[heights.size() / 2]) continue;
        // Pad, then return to working-copy pixels.
        const std::uint32_t my = lh / 4 + 2, mx = lh / 2 + 2;
        const std::uint32_t x0 = l.x0 > mx ? l.x0 - mx : 0, y0 = l.y0 > my ? l.y0 - my : 0;
        const std::uint32_t x1 = std::min(w - 1, l.x1 + mx), y1 = std::min(h - 1, l.y1 + my);
        TextBox box{x0 * down, y0 * down, std::min(image.width - x0 * down, (x1 - x0 + 1) * down),
                    std::min(image.height - y0 * down, (y1 - y0 + 1) * down)};
        candidates.push_back({box, l.strength / l.count * std::min<std::uint32_t>(l.count, 8)});
    }
}

// Letters as stable regions: a letter drawn in one colour is a connected set
// of pixels brighter (or darker) than its surroundings whose area barely
// changes while the threshold moves across a wide band of levels, however
// busy the photograph's edges around it are. Each plane is swept once per
// polarity, adding pixels a band of kStableStep levels at a time and joining
// each to its added neighbours (union-find); after every band the
// letter-shaped components are noted, and those whose area has grown by at
// most kStableGrowth after the next band are kept. Their strength is the mean edge
// strength over their box, so that chaining and ranking treat them as the
// edge finder's letters.
constexpr int kStableStep = 16;
constexpr double kStableGrowth = 1.4;

// Components of the pixels added so far, one node per pixel: a root holds
// its component's area and bounds (a pixel not yet added has area 0).
// Unions put the smaller component under the larger, so trees stay shallow;
// a node's parent, area and bounds share one cache line, since a join reads
// all three of both roots. Which pixel is a root never shows in the result.
struct Sweep {
    struct Node {
        std::uint32_t parent;
        std::uint32_t area;
        std::array<std::uint16_t, 4> bounds;  // x0, y0, x1, y1
    };
    std::vector<Node> nodes;
    std::vector<std::uint8_t> stamps;  // per root: 1 + the last band it was noted in

    // Clears the nodes for a sweep over n pixels, keeping their memory.
    void reset(std::size_t n) {
        nodes.assign(n, Node{0, 0, {}});
        stamps.assign(n, 0);
    }
    // True when root i was already stamped in this band; stamps it.
    bool stamp(std::uint32_t i, int band) {
        const auto mark = static_cast<std::uint8_t>(band + 1);
        if (stamps[i] == mark) return true;
        stamps[i] = mark;
        return false;
    }
    bool added(std::uint32_t i) const { return nodes[i].area > 0; }
    std::uint32_t area(std::uint32_t i) const { return nodes[i].area; }
    const std::array<std::uint16_t, 4>& bounds(std::uint32_t i) const { return nodes[i].bounds; }
    void add(std::uint32_t p, std::uint16_t x, std::uint16_t y) { nodes[p] = Node{p, 1, {x, y, x, y}}; }
    std::uint32_t find(std::uint32_t i) {
        while (nodes[i].parent != i) i = nodes[i].parent = nodes[nodes[i].parent].parent;
        return i;
    }
    // Joins the component rooted at `root` with that of pixel b; returns the joined root.
    std::uint32_t join(std::uint32_t root, std::uint32_t b) { return join_root(root, find(b)); }
    // Joins two components given by their roots; returns the joined root.
    std::uint32_t join_root(std::uint32_t root, std::uint32_t other) {
        if (other == root) return root;
        if (nodes[root].area < nodes[other].area) std::swap(root, other);
        Node& u = nodes[root];
        const Node& v = nodes[other];
        nodes[other].parent = root;
        u.area += v.area;
        u.bounds = {std::min(u.bounds[0], v.bounds[0]), std::min(u.bounds[1], v.bounds[1]),
                    std::max(u.bounds[2], v.bounds[2]), std::max(u.bounds[3], v.bounds[3])};
        return root;
    }
};

void stable_letters(const std::vector<std::uint8_t>& plane, std::uint32_t w, std::uint32_t h, bool bright,
                    const std::vector<std::uint64_t>& grad_sum, std::uint32_t min_char, Sweep& s,
                    std::vector<Component>& out) {
    const std::size_t n = std::size_t{w} * h;
    // Components are only looked at every kStableStep levels, and at a stop
    // they are the same whatever order the band's pixels came in: each band
    // is added in raster order, so that a pixel's neighbours and their roots
    // are mostly still in the cache.
    constexpr int kBands = 256 / kStableStep;
    static_assert(256 % kStableStep == 0);
    std::array<std::uint8_t, 256> band_of{};
    for (int v = 0; v < 256; ++v) band_of[v] = static_cast<std::uint8_t>((bright ? 255 - v : v) / kStableStep);
    std::array<std::uint32_t, kBands + 1> start{};
    for (std::uint8_t v : plane) ++start[band_of[v] + 1];
    for (int i = 0; i < kBands; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> order(n);
    {
        std::array<std::uint32_t, kBands + 1> at = start;
        for (std::size_t i = 0; i < n; ++i) order[at[band_of[plane[i]]]++] = static_cast<std::uint32_t>(i);
    }
    s.reset(n);
    struct Noted {
        std::uint32_t root;
        std::uint32_t area;
        std::array<std::uint16_t, 4> bounds;
    };
    std::vector<Noted> noted;
    const std::size_t gw = std::size_t{w} + 1;
    for (int band = 0; band < kBands; ++band) {
        std::uint32_t last = 0, last_root = 0;  // the pixel added just before, and its root
        for (std::uint32_t k = start[band]; k < start[band + 1]; ++k) {
            const std::uint32_t p = order[k];
            const std::uint32_t px = p % w, py = p / w;
            s.add(p, static_cast<std::uint16_t>(px), static_cast<std::uint16_t>(py));
            std::uint32_t root = p;
            // The left neighbour was most often added just before: its root is known.
            if (k > start[band] && last + 1 == p && px > 0) root = s.join_root(root, last_root);
            else if (px > 0 && s.added(p - 1)) root = s.join(root, p - 1);
            if (px + 1 < w && s.added(p + 1)) root = s.join(root, p + 1);
            if (py > 0 && s.added(p - w)) root = s.join(root, p - w);
            if (py + 1 < h && s.added(p + w)) root = s.join(root, p + w);
            last = p;
            last_root = root;
        }
        // Those noted at the last stop that grew little since are letters.
        for (const Noted& c : noted) {
            if (s.area(s.find(c.root)) > kStableGrowth * c.area) continue;
            Component comp{c.bounds[0], c.bounds[1], c.bounds[2], c.bounds[3], c.area, 0};
            const std::size_t x0 = comp.x0, y0 = comp.y0, x1 = comp.x1 + 1, y1 = comp.y1 + 1;
            const std::uint64_t box = grad_sum[y1 * gw + x1] - grad_sum[y0 * gw + x1] - grad_sum[y1 * gw + x0] + grad_sum[y0 * gw + x0];
            comp.sum = box * comp.pixels / (std::uint64_t{comp.w()} * comp.h());
            if (character_like(comp, h, min_char)) out.push_back(comp);
        }
        noted.clear();
        if (band + 1 == kBands) break;
        // Only components that took pixels in this band are new: the others
        // were noted at an earlier stop, and noting them again would repeat them.
        for (std::uint32_t k = start[band]; k < start[band + 1]; ++k) {
            const std::uint32_t i = s.find(order[k]);
            if (s.stamp(i, band)) continue;
            const auto& b = s.bounds(i);
            if (!letter_shaped(b[2] - b[0] + 1u, b[3] - b[1] + 1u, s.area(i), h, min_char)) continue;
            noted.push_back({i, s.area(i), b});
        }
    }
}

// Adds the lines chained from stable-region letters of the luma and each
// colour plane, both polarities, on a reduced copy.
void find_stable_candidates(const ColourImage& image, const ReducedCopy& copy, const RegionLimits& limits,
                            std::vector<Candidate>& candidates) {
    const std::uint32_t w = copy.w, h = copy.h, down = copy.down;
    if (w == 0 || w > 65535 || h > 65535) return;  // the sweep keeps bounds in 16 bits
    const std::vector<std::uint8_t>& red = copy.plane(0);
    const std::vector<std::uint8_t>& green = copy.plane(1);
    const std::vector<std::uint8_t>& blue = copy.plane(2);
    const std::vector<std::uint8_t>& grad = copy.grad;
    std::vector<std::uint8_t> luma(grad.size());
    for (std::size_t i = 0; i < grad.size(); ++i)
        luma[i] = static_cast<std::uint8_t>((2 * red[i] + 5 * green[i] + blue[i]) / 8);
    const std::vector<std::uint8_t>* planes[4] = {&red, &green, &blue, &luma};
    // Summed gradient over every top-left rectangle, for each letter's box.
    const std::size_t gw = std::size_t{w} + 1;
    std::vector<std::uint64_t> grad_sum(gw * (h + 1), 0);
    for (std::size_t y = 0; y < h; ++y) {
        std::uint64_t row = 0;
        for (std::size_t x = 0; x < w; ++x) {
            row += grad[y * w + x];
            grad_sum[(y + 1) * gw + x + 1] = grad_sum[y * gw + x + 1] + row;
        }
    }
    const std::uint32_t min_char = std::max<std::uint32_t>(3, limits.min_text_height / (2 * down));
    std::vector<Component> chars;
    Sweep sweep;
    for (int k = 0; k < 4; ++k)
        for (bool bright : {false, true}) stable_letters(*planes[k], w, h, bright, grad_sum, min_char, sweep, chars);
    // The same letter stays stable over several stops: keep one of each box,
    // the one of fewest pixels (its earliest stop), whatever order they came in.
    std::sort(chars.begin(), chars.end(), [](const Component& a, const Component& b) {
        return std::tie(a.x0, a.y0, a.x1, a.y1, a.pixels, a.sum) < std::tie(b.x0, b.y0, b.x1, b.y1, b.pixels, b.sum);
    });
    chars.erase(std::unique(chars.begin(), chars.end(), [](const Component& a, const Component& b) {
                    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
                }), chars.end());
    group_into_lines(chars, image, limits, down, w, h, candidates);
}

// True when the box is not empty and lies inside the image.
bool holds(const ColourImage& image, const TextBox& box) {
    return box.width > 0 && box.height > 0 && box.x + std::uint64_t{box.width} <= image.width &&
           box.y + std::uint64_t{box.height} <= image.height;
}

}  // namespace

std::vector<PixelRegion> regions_above(const std::vector<std::uint8_t>& values, std::uint32_t w, std::uint32_t h,
                                       int threshold) {
    std::vector<PixelRegion> out;
    std::vector<std::uint8_t> seen(values.size(), 0);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            if (seen[i] || values[i] <= threshold) continue;
            PixelRegion c{x, y, x, y, 0, 0};
            seen[i] = 1;
            stack.assign(1, static_cast<std::uint32_t>(i));
            while (!stack.empty()) {
                const std::uint32_t p = stack.back();
                stack.pop_back();
                const std::uint32_t px = p % w, py = p / w;
                c.x0 = std::min(c.x0, px);
                c.x1 = std::max(c.x1, px);
                c.y0 = std::min(c.y0, py);
                c.y1 = std::max(c.y1, py);
                ++c.pixels;
                c.sum += values[p];
                for (int dy = -1; dy <= 1; ++dy) {
                    const std::int64_t ny = std::int64_t{py} + dy;
                    if (ny < 0 || ny >= h) continue;
                    for (int dx = -1; dx <= 1; ++dx) {
                        const std::int64_t nx = std::int64_t{px} + dx;
                        if (nx < 0 || nx >= w) continue;
                        const std::size_t n = static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx);
                        if (seen[n] || values[n] <= threshold) continue;
                        seen[n] = 1;
                        stack.push_back(static_cast<std::uint32_t>(n));
                    }
                }
            }
            out.push_back(c);
        }
    }
    return out;
}

std::vector<TextBox> find_text_lines(const ColourImage& image, const RegionLimits& limits) {
    std::vector<TextBox> lines;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    if (image.width < 4 || image.height < limits.min_text_height) return lines;
    for (const auto& plane : image.planes)
        if (plane.size() != pixels) return lines;
    // Lines are looked for on a smaller copy; strokes stay a few pixels wide.
    const std::uint32_t longer = std::max(image.width, image.height);
    const std::uint32_t down = std::max<std::uint32_t>(1, (longer + limits.detect_side - 1) / std::max<std::uint32_t>(limits.detect_side, 1));
    std::vector<Candidate> candidates;
    const ReducedCopy coarse = reduce_by(image, down);
    const std::size_t found = find_candidates(image, coarse, limits, candidates);
    // Reduced, a letter's edge often fuses with an edge of the photograph it
    // is drawn over (a blade of grass, a petal's rim) and the letter is lost;
    // at twice the detail the two stay apart more often. Both passes' lines
    // compete for reading, strongest first, and near-repeats are dropped below.
    // An image whose reduced copy already teems with letter-like shapes is
    // noise or a page of text: more detail adds cost, not lines.
    if (down > 1 && found <= limits.max_components / kDenseShare)
        find_candidates(image, reduce_by(image, down / 2), limits, candidates);
    // Letters whose edges fuse with the photograph's are still regions of one
    // colour: lines of them compete too, behind edge lines of like strength
    // (the edge finder's lines are the surer ones, and reading time is bounded).
    // Noise and pages of text are skipped here too: their edge lines are plenty.
    if (limits.stable_letters && found <= limits.max_components / kDenseShare) {
        const std::size_t from = candidates.size();
        find_stable_candidates(image, coarse, limits, candidates);
        for (std::size_t i = from; i < candidates.size(); ++i) candidates[i].score *= kStableWeight;
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    for (const Candidate& c : candidates) {
        if (lines.size() >= limits.max_lines) break;
        const TextBox& box = c.box;
        // A line mostly inside one already taken adds nothing.
        bool covered = false;
        for (const TextBox& t : lines) {
            const std::int64_t ix = std::int64_t{std::min(t.x + t.width, box.x + box.width)} - std::max(t.x, box.x);
            const std::int64_t iy = std::int64_t{std::min(t.y + t.height, box.y + box.height)} - std::max(t.y, box.y);
            if (ix > 0 && iy > 0 && 5 * ix * iy >= 4 * std::int64_t{box.width} * box.height) covered = true;
            // Nor does one that mostly overlaps a taken one (the other source's take on the same line).
            const std::int64_t both = std::int64_t{t.width} * t.height + std::int64_t{box.width} * box.height;
            if (ix > 0 && iy > 0 && 2 * ix * iy >= both - ix * iy) covered = true;
        }
        if (!covered) lines.push_back(box);
    }
    return lines;
}

std::vector<TextBox> join_line_pieces(const std::vector<TextBox>& lines, double min_height_ratio, double min_overlap,
                                      double max_gap) {
    std::vector<TextBox> out = lines;
    auto joins = [&](const TextBox& a, const TextBox& b) {
        const double short_h = std::min(a.height, b.height), tall_h = std::max(a.height, b.height);
        if (short_h <= 0 || short_h < min_height_ratio * tall_h) return false;
        const double rows = static_cast<double>(std::min(std::uint64_t{a.y} + a.height, std::uint64_t{b.y} + b.height)) -
                            static_cast<double>(std::max(a.y, b.y));
        if (rows < min_overlap * short_h) return false;
        const double gap = static_cast<double>(std::max(a.x, b.x)) -
                           static_cast<double>(std::min(std::uint64_t{a.x} + a.width, std::uint64_t{b.x} + b.width));
        return gap <= max_gap * short_h;
    };
    // Joining can bring a box within reach of another, so joining repeats until nothing joins.
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < out.size() && !joined; ++i)
            for (std::size_t j = i + 1; j < out.size() && !joined; ++j) {
                if (!joins(out[i], out[j])) continue;
                const TextBox &a = out[i], &b = out[j];
                const std::uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
                const std::uint64_t x1 = std::max(std::uint64_t{a.x} + a.width, std::uint64_t{b.x} + b.width);
                const std::uint64_t y1 = std::max(std::uint64_t{a.y} + a.height, std::uint64_t{b.y} + b.height);
                out[i] = TextBox{x0, y0, static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
                joined = true;
            }
    }
    return out;
}

std::vector<TextBox> with_joined_lines(const std::vector<TextBox>& lines) {
    auto inside = [](const TextBox& piece, const TextBox& whole) {
        return piece.x >= whole.x && piece.y >= whole.y &&
               std::uint64_t{piece.x} + piece.width <= std::uint64_t{whole.x} + whole.width &&
               std::uint64_t{piece.y} + piece.height <= std::uint64_t{whole.y} + whole.height;
    };
    std::vector<TextBox> joined;  // the joined lines that are not found lines themselves
    for (const TextBox& j : join_line_pieces(lines, 0.5, 0.8, 0.5))
        if (std::find(lines.begin(), lines.end(), j) == lines.end()) joined.push_back(j);
    std::vector<TextBox> out;
    out.reserve(lines.size() + joined.size());
    std::vector<bool> placed(joined.size(), false);
    for (const TextBox& line : lines) {
        out.push_back(line);
        for (std::size_t k = 0; k < joined.size(); ++k)
            if (!placed[k] && inside(line, joined[k])) {
                out.push_back(joined[k]);
                placed[k] = true;
            }
    }
    return out;
}

std::vector<std::uint8_t> line_plane(const ColourImage& image, const TextBox& box, double factor,
                                     std::uint32_t& width, std::uint32_t& height) {
    width = height = 0;
    if (!holds(image, box)) return {};
    // The crop in each candidate plane: red, green, blue and their mean.
    const std::size_t n = std::size_t{box.width} * box.height;
    std::vector<std::uint8_t> crops[4];
    for (auto& crop : crops) crop.resize(n);
    for (std::uint32_t y = 0; y < box.height; ++y) {
        const std::size_t src = std::size_t{box.y + y} * image.width + box.x, dst = std::size_t{y} * box.width;
        for (std::uint32_t x = 0; x < box.width; ++x) {
            const std::uint8_t r = image.planes[0][src + x], g = image.planes[1][src + x], b = image.planes[2][src + x];
            crops[0][dst + x] = r;
            crops[1][dst + x] = g;
            crops[2][dst + x] = b;
            crops[3][dst + x] = static_cast<std::uint8_t>((r + g + b) / 3);
        }
    }
    int best = 3, level = 128;
    double separation = -1;
    for (int k = 0; k < 4; ++k) {
        std::array<std::uint64_t, 256> hist{};
        for (std::uint8_t v : crops[k]) ++hist[v];
        const auto [t, between] = otsu(hist);
        if (between > separation) {
            separation = between;
            best = k;
            level = t;
        }
    }
    std::vector<std::uint8_t>& chosen = crops[best];
    const std::size_t dark = static_cast<std::size_t>(std::count_if(chosen.begin(), chosen.end(), [&](std::uint8_t v) { return v <= level; }));
    // Binarised at Otsu's level, with the text (the smaller class) black:
    // the line readers see clean strokes whatever the background's texture.
    const bool text_is_dark = 2 * dark <= n;
    for (std::uint8_t& v : chosen) v = ((v <= level) == text_is_dark) ? 0 : 255;

    return resample(chosen, box.width, box.height, factor, width, height);
}

namespace {

using Colour = std::array<double, 3>;

double squared_distance(const Colour& u, const Colour& v) {
    double d = 0;
    for (int c = 0; c < 3; ++c) d += (u[c] - v[c]) * (u[c] - v[c]);
    return d;
}

Colour colour_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {static_cast<double>(r), static_cast<double>(g), static_cast<double>(b)};
}
Colour colour_of(const std::array<std::uint8_t, 3>& p) { return colour_of(p[0], p[1], p[2]); }
// The colour of the image's pixel i.
Colour colour_at(const ColourImage& image, std::size_t i) {
    return colour_of(image.planes[0][i], image.planes[1][i], image.planes[2][i]);
}

// Index of the centre nearest to p (the first of equals).
template <std::size_t K>
int nearest_centre(const std::array<Colour, K>& centre, const Colour& p) {
    int best = 0;
    double best_d = 1e18;
    for (std::size_t k = 0; k < K; ++k) {
        const double d = squared_distance(p, centre[k]);
        if (d < best_d) best_d = d, best = static_cast<int>(k);
    }
    return best;
}

// k-means from the given centres: six times over, each centre moves to the
// mean of the colours nearest it. `colours(visit)` calls visit on every
// colour of the sample, in the same order each time.
template <std::size_t K, typename Sample>
void settle_centres(std::array<Colour, K>& centre, const Sample& colours) {
    for (int round = 0; round < 6; ++round) {
        std::array<std::array<double, 4>, K> sum{};
        colours([&](const std::array<std::uint8_t, 3>& p) {
            const int best = nearest_centre(centre, colour_of(p));
            for (int c = 0; c < 3; ++c) sum[best][c] += p[c];
            sum[best][3] += 1;
        });
        for (std::size_t k = 0; k < K; ++k)
            if (sum[k][3] > 0)
                for (int c = 0; c < 3; ++c) centre[k][c] = sum[k][c] / sum[k][3];
    }
}

// True for a box pixel in the band along the box's edges that a line's
// padding keeps clear of letters.
bool in_edge_band(const TextBox& box, std::size_t x, std::size_t y) {
    const std::uint32_t band_y = std::max<std::uint32_t>(1, box.height / 8), band_x = std::max<std::uint32_t>(1, box.height / 4);
    return y < band_y || y >= box.height - band_y || x < band_x || x >= box.width - band_x;
}

// The colours of a line box: three clusters (k-means from the darkest,
// middle and lightest pixels by luma) for the text's fill, its outline or
// shadow if any, and the background, which may itself be two colours; the
// text is the cluster that keeps off the box's edges (the background
// surrounds the line, the padding guarantees it). `text` is -1 when no
// cluster is large enough to be letters.
struct LineColours {
    static constexpr int kClusters = 3;
    std::array<Colour, kClusters> centre{};
    int text = -1;
    // When the text's cluster also holds a shape of the photograph: the
    // letters' own colour and that shape's, within the cluster.
    bool split = false;
    Colour letters{}, shape{};

    int nearest(const Colour& p) const { return nearest_centre(centre, p); }
    // A pixel of the letters' colour: in the text's cluster and of the letters' colour within it.
    bool is_text(const Colour& p) const { return nearest(p) == text && of_letters(p); }
    bool is_text(const ColourImage& image, std::size_t i) const { return is_text(colour_at(image, i)); }
    // For a pixel of the text's cluster: nearer the letters' part of it than
    // the photograph's when it was split, and nearer the letters' colour than
    // any blend of two of the photograph's colours. The photograph's soft edge
    // between two of its colours (yellow petals fading into a dark gap) passes
    // through colours nearer the text's cluster than either of theirs, and
    // would draw rings over letters.
    bool of_letters(const Colour& p) const {
        // Squared distance from p to the blends of u and v.
        auto to_blend = [&](const Colour& u, const Colour& v) {
            double along = 0, length = 0;
            for (int c = 0; c < 3; ++c) along += (p[c] - u[c]) * (v[c] - u[c]), length += (v[c] - u[c]) * (v[c] - u[c]);
            const double t = length > 0 ? std::clamp(along / length, 0.0, 1.0) : 0.0;
            Colour q{};
            for (int c = 0; c < 3; ++c) q[c] = u[c] + t * (v[c] - u[c]);
            return squared_distance(p, q);
        };
        const double to_text = squared_distance(p, split ? letters : centre[text]);
        const Colour others[3] = {centre[(text + 1) % kClusters], centre[(text + 2) % kClusters], shape};
        const int count = split ? 3 : 2;
        if (split && squared_distance(p, shape) < to_text) return false;
        for (int i = 0; i < count; ++i)
            for (int j = i + 1; j < count; ++j)
                if (to_blend(others[i], others[j]) < to_text) return false;
        return true;
    }
};

// Colours of the text's cluster at least this far apart (RGB distance) may
// be two things; closer, they are one colour and its shading. Which part is
// the photograph's is told by the box's edges, not by this distance.
constexpr double kSplitDistance = 50.0;

// Three clusters are too few for letters over a photograph of three colours
// (red letters over yellow petals, their orange shade and black gaps): the
// letters share a cluster with one of the photograph's colours, and a
// letter touching that shape is taken for part of it. The text's cluster is
// split in two; when the parts' colours lie far apart and one reaches the
// box's edges much more than the other, that one is the photograph's.
void split_text_colour(LineColours& colours, const std::vector<std::array<std::uint8_t, 3>>& rgb, std::size_t stride,
                       const TextBox& box) {
    std::vector<std::uint32_t> members;
    for (std::size_t j = 0; j < rgb.size(); ++j)
        if (colours.nearest(colour_of(rgb[j])) == colours.text) members.push_back(static_cast<std::uint32_t>(j));
    if (members.size() < 16) return;
    auto luma = [&](std::uint32_t j) { return 2 * rgb[j][0] + 5 * rgb[j][1] + rgb[j][2]; };
    const auto [dark, light] = std::minmax_element(members.begin(), members.end(),
                                                   [&](std::uint32_t a, std::uint32_t b) { return luma(a) < luma(b); });
    std::array<Colour, 2> part{colour_of(rgb[*dark]), colour_of(rgb[*light])};
    const std::size_t step = std::max<std::size_t>(1, members.size() / 20000);
    settle_centres(part, [&](auto&& visit) {
        for (std::size_t i = 0; i < members.size(); i += step) visit(rgb[members[i]]);
    });
    if (squared_distance(part[0], part[1]) < kSplitDistance * kSplitDistance) return;
    std::array<double, 2> total{}, edge{};
    for (const std::uint32_t j : members) {
        const std::size_t at = j * stride;
        const int k = nearest_centre(part, colour_of(rgb[j]));
        total[k] += 1;
        if (in_edge_band(box, at % box.width, at / box.width)) edge[k] += 1;
    }
    if (total[0] == 0 || total[1] == 0) return;
    const double share0 = edge[0] / total[0], share1 = edge[1] / total[1];
    const int letters = share0 <= share1 ? 0 : 1;
    if (std::max(share0, share1) < 2 * std::min(share0, share1) + 0.05) return;
    colours.split = true;
    colours.letters = part[letters];
    colours.shape = part[1 - letters];
}

// Fits the line's colours. With `label`, on every pixel of the box, each
// labelled with its cluster (row by row); without, on an even sample of them,
// enough to tell the colours apart at a fraction of the cost.
LineColours line_colours(const ColourImage& image, const TextBox& box, std::vector<std::uint8_t>* label) {
    constexpr int kClusters = LineColours::kClusters;
    LineColours colours;
    const std::size_t n = std::size_t{box.width} * box.height;
    const std::size_t step = std::max<std::size_t>(1, n / 20000);  // centres are fitted on a sample
    const std::size_t stride = label ? 1 : step;                   // the pixels looked at: all, or that sample
    const std::size_t m = (n + stride - 1) / stride;
    std::vector<std::array<std::uint8_t, 3>> rgb(m);
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t at = j * stride;
        const std::size_t src = std::size_t{box.y + at / box.width} * image.width + box.x + at % box.width;
        rgb[j] = {image.planes[0][src], image.planes[1][src], image.planes[2][src]};
    }
    auto& centre = colours.centre;
    {
        std::vector<std::uint32_t> order(m);
        std::iota(order.begin(), order.end(), 0u);
        auto luma = [&](std::uint32_t i) { return 2 * rgb[i][0] + 5 * rgb[i][1] + rgb[i][2]; };
        for (int k = 0; k < kClusters; ++k) {
            const std::size_t at = std::min(m - 1, (2 * static_cast<std::size_t>(k) + 1) * m / (2 * kClusters));
            std::nth_element(order.begin(), order.begin() + at, order.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return luma(a) < luma(b); });
            centre[k] = colour_of(rgb[order[at]]);
        }
    }
    const std::size_t fit_step = label ? step : 1;
    settle_centres(centre, [&](auto&& visit) {
        for (std::size_t i = 0; i < m; i += fit_step) visit(rgb[i]);
    });
    if (label) label->assign(n, 0);
    std::array<double, kClusters> total{}, edge{};
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t at = j * stride;
        const int best = colours.nearest(colour_of(rgb[j]));
        if (label) (*label)[at] = static_cast<std::uint8_t>(best);
        total[best] += 1;
        if (in_edge_band(box, at % box.width, at / box.width)) edge[best] += 1;
    }
    double least = 2;
    for (int k = 0; k < kClusters; ++k) {
        if (total[k] < 0.03 * static_cast<double>(m)) continue;  // too few pixels to be letters
        const double share = edge[k] / total[k];
        if (share < least) least = share, colours.text = k;
    }
    if (colours.text >= 0) split_text_colour(colours, rgb, stride, box);
    return colours;
}

}  // namespace

std::vector<std::uint8_t> line_plane_by_colour(const ColourImage& image, const TextBox& box, double factor,
                                               std::uint32_t& width, std::uint32_t& height) {
    width = height = 0;
    if (!holds(image, box)) return {};
    std::vector<std::uint8_t> label;
    const LineColours colours = line_colours(image, box, &label);
    if (colours.text < 0) return {};
    std::vector<std::uint8_t> plane(label.size());
    for (std::uint32_t y = 0; y < box.height; ++y) {
        const std::size_t src = std::size_t{box.y + y} * image.width + box.x, dst = std::size_t{y} * box.width;
        for (std::uint32_t x = 0; x < box.width; ++x)
            plane[dst + x] = label[dst + x] == colours.text && colours.of_letters(colour_at(image, src + x)) ? 0 : 255;
    }
    return resample(plane, box.width, box.height, factor, width, height);
}

// A window of the line's middle rows holds letters when this share of it is
// text-coloured; it holds the photograph when its margins are text-coloured
// more than this share of that (plus a little), and the walk stops there.
constexpr double kExtendInk = 0.05;
constexpr double kExtendMarginShare = 0.3;
// The walk crosses gaps of up to this many text heights (more than a word
// gap: the padding already lies beyond the letters) and goes no further than
// this many text heights from where it started.
constexpr double kExtendGap = 0.75;
constexpr double kExtendMost = 40;

TextBox extend_line(const ColourImage& image, const TextBox& box) {
    if (!holds(image, box) || box.height < 6) return box;
    const LineColours colours = line_colours(image, box, nullptr);
    if (colours.text < 0) return box;
    const std::uint32_t margin = std::max<std::uint32_t>(1, box.height / 6);
    const double text_height = box.height / 1.5;
    const std::uint32_t window = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(text_height / 3));
    const std::uint32_t max_gap = static_cast<std::uint32_t>(kExtendGap * text_height);
    const std::uint32_t pad = static_cast<std::uint32_t>(text_height / 2);
    const std::uint32_t core_rows = box.height - 2 * margin, margin_rows = 2 * margin;
    // Text-coloured pixels of columns [x0, x1) within the line's core rows and within its margins.
    auto inked = [&](std::uint32_t x0, std::uint32_t x1) {
        std::uint64_t core = 0, edge = 0;
        for (std::uint32_t y = 0; y < box.height; ++y) {
            const std::size_t row = std::size_t{box.y + y} * image.width;
            const bool in_core = y >= margin && y < box.height - margin;
            for (std::uint32_t x = x0; x < x1; ++x)
                if (colours.is_text(image, row + x)) ++(in_core ? core : edge);
        }
        const double area = static_cast<double>(x1 - x0);
        const double core_share = core / (area * core_rows), edge_share = edge / (area * margin_rows);
        if (edge_share > kExtendMarginShare * core_share + 0.02) return -1;  // the photograph, not letters: stop
        return core_share >= kExtendInk ? 1 : 0;
    };
    // Walks outward a window at a time while letters follow within a word gap; returns the new end.
    auto walk = [&](std::int64_t end, int dir) {
        std::int64_t last = end, gap = 0;
        const std::int64_t limit = dir > 0 ? image.width : 0;
        const std::int64_t most = static_cast<std::int64_t>(kExtendMost * text_height);
        for (std::int64_t at = end; dir > 0 ? at + window <= limit : at - static_cast<std::int64_t>(window) >= limit;
             at += dir * static_cast<std::int64_t>(window)) {
            if (std::abs(at - end) > most) break;
            const std::uint32_t x0 = static_cast<std::uint32_t>(dir > 0 ? at : at - window);
            const int state = inked(x0, x0 + window);
            if (state < 0) break;
            if (state > 0) {
                last = at + dir * static_cast<std::int64_t>(window);
                gap = 0;
            } else if ((gap += window) > max_gap) {
                break;
            }
        }
        if (last == end) return end;
        return std::clamp<std::int64_t>(last + dir * static_cast<std::int64_t>(pad), 0, image.width);
    };
    const std::int64_t right = walk(std::int64_t{box.x} + box.width, 1);
    const std::int64_t left = walk(box.x, -1);
    return TextBox{static_cast<std::uint32_t>(left), box.y, static_cast<std::uint32_t>(right - left), box.height};
}

void clear_edge_ink(std::vector<std::uint8_t>& plane, std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = width, h = height;
    if (w == 0 || h == 0 || plane.size() != std::size_t{w} * h) return;
    // Flood (8-connected) from every ink pixel of the top and bottom rows.
    std::vector<std::size_t> stack;
    auto seed = [&](std::uint32_t x, std::uint32_t y) {
        std::uint8_t& v = plane[std::size_t{y} * w + x];
        if (v < 128) {
            v = 255;
            stack.push_back(std::size_t{y} * w + x);
        }
    };
    for (std::uint32_t x = 0; x < w; ++x) {
        seed(x, 0);
        seed(x, h - 1);
    }
    while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        const std::uint32_t x = static_cast<std::uint32_t>(at % w), y = static_cast<std::uint32_t>(at / w);
        for (std::uint32_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny)
            for (std::uint32_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) seed(nx, ny);
    }
}

std::vector<std::uint8_t> fill_outlines(const std::vector<std::uint8_t>& plane, std::uint32_t width, std::uint32_t height,
                                        double& fill_share) {
    fill_share = 0;
    const std::size_t n = std::size_t{width} * height;
    if (width == 0 || height == 0 || plane.size() != n || n >= std::numeric_limits<std::uint32_t>::max()) return {};
    // 0-1 breadth-first search from the edge: a step onto the other colour costs one.
    constexpr std::uint32_t kFar = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> depth(n, kFar);
    std::deque<std::uint32_t> queue;
    auto ink = [&](std::size_t i) { return plane[i] < 128; };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            if (y == 0 || y + 1 == height || x == 0 || x + 1 == width) {
                const std::size_t i = std::size_t{y} * width + x;
                depth[i] = ink(i) ? 1 : 0;
                if (depth[i] == 0) queue.push_front(static_cast<std::uint32_t>(i));
                else queue.push_back(static_cast<std::uint32_t>(i));
            }
    while (!queue.empty()) {
        const std::uint32_t i = queue.front();
        queue.pop_front();
        const std::uint32_t x = i % width, y = i / width;
        const std::uint32_t next[4] = {x > 0 ? i - 1 : i, x + 1 < width ? i + 1 : i, y > 0 ? i - width : i,
                                       y + 1 < height ? i + width : i};
        for (std::uint32_t j : next) {
            const std::uint32_t cost = ink(i) == ink(j) ? 0 : 1;
            if (depth[i] + cost >= depth[j]) continue;
            depth[j] = depth[i] + cost;
            if (cost == 0) queue.push_front(j);
            else queue.push_back(j);
        }
    }
    std::vector<std::uint8_t> out(n, 255);
    std::size_t filled = 0, inked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        inked += ink(i);
        if (depth[i] % 4 == 2) {
            out[i] = 0;
            ++filled;
        }
    }
    fill_share = inked > 0 ? static_cast<double>(filled) / static_cast<double>(inked) : 0.0;
    return out;
}

}  // namespace tavrin::visual

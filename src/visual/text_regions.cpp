#include "visual/text_regions.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>

namespace tavrin::visual {

namespace {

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

struct Component {
    std::uint32_t x0, y0, x1, y1;  // inclusive bounds
    std::uint32_t pixels;
    std::uint64_t strength;        // sum of the gradient over its pixels
    std::uint32_t h() const { return y1 - y0 + 1; }
    std::uint32_t w() const { return x1 - x0 + 1; }
};

// 3 x 3 max - min of a grey image (the morphological gradient), clamped at the borders.
std::vector<std::uint8_t> gradient(const GreyImage& g) {
    const std::size_t w = g.width, h = g.height;
    std::vector<std::uint8_t> hmax(w * h), hmin(w * h), out(w * h);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = g.pixels.data() + y * w;
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t l = x > 0 ? x - 1 : x, r = x + 1 < w ? x + 1 : x;
            hmax[y * w + x] = std::max({row[l], row[x], row[r]});
            hmin[y * w + x] = std::min({row[l], row[x], row[r]});
        }
    }
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t u = y > 0 ? y - 1 : y, d = y + 1 < h ? y + 1 : y;
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t mx = std::max({hmax[u * w + x], hmax[y * w + x], hmax[d * w + x]});
            const std::uint8_t mn = std::min({hmin[u * w + x], hmin[y * w + x], hmin[d * w + x]});
            out[y * w + x] = static_cast<std::uint8_t>(mx - mn);
        }
    }
    return out;
}

// Otsu's threshold of an 8-bit histogram: the level that best splits it in two classes.
int otsu_threshold(const std::vector<std::uint8_t>& values) {
    std::array<std::uint64_t, 256> hist{};
    for (std::uint8_t v : values) ++hist[v];
    const double total = static_cast<double>(values.size());
    double sum_all = 0;
    for (int i = 0; i < 256; ++i) sum_all += static_cast<double>(i) * static_cast<double>(hist[i]);
    double weight_low = 0, sum_low = 0, best = -1;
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
    return level;
}

// 8-connected components of the pixels above `threshold`.
std::vector<Component> components(const std::vector<std::uint8_t>& grad, std::uint32_t w, std::uint32_t h,
                                  int threshold) {
    std::vector<Component> out;
    std::vector<std::uint8_t> seen(grad.size(), 0);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            if (seen[i] || grad[i] <= threshold) continue;
            Component c{x, y, x, y, 0, 0};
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
                c.strength += grad[p];
                for (int dy = -1; dy <= 1; ++dy) {
                    const std::int64_t ny = std::int64_t{py} + dy;
                    if (ny < 0 || ny >= h) continue;
                    for (int dx = -1; dx <= 1; ++dx) {
                        const std::int64_t nx = std::int64_t{px} + dx;
                        if (nx < 0 || nx >= w) continue;
                        const std::size_t n = static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx);
                        if (seen[n] || grad[n] <= threshold) continue;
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

// A component can be (part of) a character: not a speck, not a long edge, not a filled blob.
bool character_like(const Component& c, const GreyImage& g, const RegionLimits& limits) {
    const std::uint32_t h = c.h(), w = c.w();
    if (h < std::max<std::uint32_t>(limits.min_text_height / 2, 4) || h > g.height / 2) return false;
    if (w > 12 * h || h > 6 * w) return false;
    const double fill = static_cast<double>(c.pixels) / (static_cast<double>(w) * h);
    return fill > 0.08 && fill < 0.92;
}

}  // namespace

GreyImage to_grey(const ImageBuffer& image, const RegionLimits& limits) {
    GreyImage out;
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
    out.pixels.assign(ow * oh, 0);
    const std::uint8_t* px = image.data.data();
    const std::uint64_t c = image.channels;
    std::vector<std::uint32_t> sums(ow);
    for (std::uint64_t oy = 0; oy < oh; ++oy) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::uint64_t y = oy * scale; y < (oy + 1) * scale; ++y) {
            const std::uint8_t* row = px + y * image.width * c;
            for (std::uint64_t ox = 0; ox < ow; ++ox) {
                std::uint32_t s = 0;
                for (std::uint64_t x = ox * scale; x < (ox + 1) * scale; ++x) {
                    const std::uint8_t* p = row + x * c;
                    s += (77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8;
                }
                sums[ox] += s;
            }
        }
        const std::uint64_t area = scale * scale;
        for (std::uint64_t ox = 0; ox < ow; ++ox)
            out.pixels[oy * ow + ox] = static_cast<std::uint8_t>(sums[ox] / area);
    }
    return out;
}

std::vector<TextBox> find_text_lines(const GreyImage& grey, const RegionLimits& limits) {
    std::vector<TextBox> lines;
    if (grey.width < 4 || grey.height < limits.min_text_height || grey.pixels.size() != std::size_t{grey.width} * grey.height)
        return lines;
    const std::vector<std::uint8_t> grad = gradient(grey);
    // Photographs have soft gradients everywhere; a floor keeps Otsu from splitting their texture.
    const int threshold = std::max(otsu_threshold(grad), 24);
    std::vector<Component> all = components(grad, grey.width, grey.height, threshold);
    std::vector<Component> chars;
    for (const Component& c : all)
        if (character_like(c, grey, limits)) chars.push_back(c);
    all.clear();
    all.shrink_to_fit();
    if (chars.size() > limits.max_components) {
        std::nth_element(chars.begin(), chars.begin() + limits.max_components, chars.end(),
                         [](const Component& a, const Component& b) { return a.strength * b.pixels > b.strength * a.pixels; });
        chars.resize(limits.max_components);
    }
    std::sort(chars.begin(), chars.end(), [](const Component& a, const Component& b) { return a.x0 < b.x0; });

    // Chain neighbours: vertical overlap of half the smaller height, heights
    // within a factor 2, horizontal gap at most the larger height.
    DisjointSets sets(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const Component& a = chars[i];
        const std::uint64_t reach = std::uint64_t{a.x1} + 2 * std::uint64_t{a.h()};
        for (std::size_t j = i + 1; j < chars.size() && chars[j].x0 <= reach; ++j) {
            const Component& b = chars[j];
            const std::uint32_t ha = a.h(), hb = b.h();
            if (2 * std::min(ha, hb) < std::max(ha, hb)) continue;
            const std::int64_t overlap = std::int64_t{std::min(a.y1, b.y1)} - std::int64_t{std::max(a.y0, b.y0)} + 1;
            if (2 * overlap < std::int64_t{std::min(ha, hb)}) continue;
            const std::int64_t gap = std::int64_t{b.x0} - std::int64_t{a.x1};
            if (gap > std::int64_t{std::max(ha, hb)}) continue;
            sets.join(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
        }
    }

    struct Line {
        std::uint32_t x0, y0, x1, y1, count = 0;
        double score = 0;
    };
    std::vector<Line> groups(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const Component& c = chars[i];
        Line& l = groups[sets.find(static_cast<std::uint32_t>(i))];
        if (l.count == 0) {
            l.x0 = c.x0, l.y0 = c.y0, l.x1 = c.x1, l.y1 = c.y1;
        } else {
            l.x0 = std::min(l.x0, c.x0), l.y0 = std::min(l.y0, c.y0);
            l.x1 = std::max(l.x1, c.x1), l.y1 = std::max(l.y1, c.y1);
        }
        ++l.count;
        l.score += static_cast<double>(c.strength) / c.pixels;
    }
    std::vector<Line> candidates;
    for (const Line& l : groups) {
        if (l.count == 0) continue;
        const std::uint32_t h = l.y1 - l.y0 + 1, w = l.x1 - l.x0 + 1;
        if (h < limits.min_text_height) continue;
        if (w * 2 < h * 3 && l.count < 2) continue;  // a lone mark, not a word
        if (w < h) continue;
        candidates.push_back(l);
    }
    std::sort(candidates.begin(), candidates.end(), [](const Line& a, const Line& b) { return a.score > b.score; });

    for (const Line& l : candidates) {
        if (lines.size() >= limits.max_lines) break;
        const std::uint32_t h = l.y1 - l.y0 + 1;
        const std::uint32_t my = h / 4 + 2, mx = h / 2 + 2;
        TextBox box;
        box.x = l.x0 > mx ? l.x0 - mx : 0;
        box.y = l.y0 > my ? l.y0 - my : 0;
        box.width = std::min(grey.width - 1, l.x1 + mx) - box.x + 1;
        box.height = std::min(grey.height - 1, l.y1 + my) - box.y + 1;
        // A line mostly inside one already taken adds nothing.
        bool covered = false;
        for (const TextBox& t : lines) {
            const std::int64_t ix = std::int64_t{std::min(t.x + t.width, box.x + box.width)} - std::max(t.x, box.x);
            const std::int64_t iy = std::int64_t{std::min(t.y + t.height, box.y + box.height)} - std::max(t.y, box.y);
            if (ix > 0 && iy > 0 && 5 * ix * iy >= 4 * std::int64_t{box.width} * box.height) covered = true;
        }
        if (!covered) lines.push_back(box);
    }
    return lines;
}

}  // namespace tavrin::visual

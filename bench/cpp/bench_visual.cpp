// Image hot path: the skin share of a frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "visual/image_buffer.h"
#include "visual/skin_contour_analyzer.h"
#include "workloads.h"

namespace {

using tavrin::visual::ImageBuffer;
using tavrin::visual::SkinContourAnalyzer;

// args: width, height, channels. items/s counts pixels.
void BM_SkinRatio(benchmark::State& state) {
    const auto width = static_cast<std::size_t>(state.range(0));
    const auto height = static_cast<std::size_t>(state.range(1));
    const auto channels = static_cast<std::size_t>(state.range(2));
    // Pixels are generated before the timed loop, so their cost stays out of the result. With 4
    // channels the fourth byte keeps its fill value of 255, since make_pixels writes only the
    // first three.
    const std::vector<std::uint8_t> pixels = tavrin::bench::make_pixels(width, height, channels);
    const ImageBuffer image{pixels, width, height, channels};
    const SkinContourAnalyzer analyzer;
    for (auto _ : state) benchmark::DoNotOptimize(analyzer.calculate_skin_ratio(image));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * width * height));
}
// The first two sizes hold the same 2,073,600 pixels, so their difference shows the cost of the
// wider pixel stride. The third has four times as many pixels.
BENCHMARK(BM_SkinRatio)
    ->Args({1920, 1080, 3})
    ->Args({1920, 1080, 4})
    ->Args({3840, 2160, 3})
    ->Unit(benchmark::kMillisecond);

// The per-pixel rule alone over a fixed table of colours.
void BM_IsSkinPixel(benchmark::State& state) {
    const std::vector<std::uint8_t> pixels = tavrin::bench::make_pixels(4096, 1, 3);
    for (auto _ : state) {
        int skin = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 3) {
            // Adding up the verdicts makes each call count towards a value that DoNotOptimize
            // keeps alive, so the loop cannot be dropped.
            skin += SkinContourAnalyzer::is_skin_pixel_rgb(pixels[i], pixels[i + 1], pixels[i + 2]) ? 1 : 0;
        }
        benchmark::DoNotOptimize(skin);
    }
    // 4096 has to match the width given to make_pixels above, or items/s is wrong.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 4096));
}
BENCHMARK(BM_IsSkinPixel);

}  // namespace

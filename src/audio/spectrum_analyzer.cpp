/*
 * Reduces a sample buffer to a corruption verdict, an RMS level and a spectral centroid. The
 * analyze method first scans the whole buffer, counting bad samples and summing the squares of the
 * rest, and gives up before any transform when too many are bad. Only a leading part then goes
 * through the quadratic DFT, whose magnitudes weight the centroid. The static methods expose
 * single steps of that path, and no state survives a call.
 */
#include "audio/spectrum_analyzer.h"

#include "audio/non_finite.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio {
namespace {

constexpr float kTwoPi = 6.2831855f;
// Near-silent spectra stay at or below this total, so the centroid keeps its 0 instead of being a
// ratio of rounding noise.
constexpr float kMinMagnitudeTotal = 1e-6f;

struct LevelScan {
    std::uint64_t bad = 0;
    float sum_of_squares = 0.0f;
};

// One in-order pass: bad samples are counted, the others add x*x.
LevelScan scan_level(std::span<const float> samples) {
    LevelScan scan;
    for (const float x : samples) {
        if (is_non_finite(x)) {
            ++scan.bad;
        } else {
            scan.sum_of_squares = scan.sum_of_squares + x * x;
        }
    }
    return scan;
}

float root_mean_square(const LevelScan& scan, std::size_t size) {
    // Divides by the finite samples only, so at least one must exist. The 1% limit ensures that in
    // analyze: 200 samples with 2 bad ones pass and divide by 198.
    return std::sqrt(scan.sum_of_squares / static_cast<float>(size - scan.bad));
}

}  // namespace

std::vector<std::complex<float>> SpectrumAnalyzer::compute_dft(std::span<const float> samples) {
    const std::size_t n_samples = samples.size();
    std::vector<std::complex<float>> bins(n_samples / 2 + 1);
    if (n_samples == 0) return bins;

    // The window depends on n only, so it is computed once per call.
    const float n_float = static_cast<float>(n_samples);
    const float last = static_cast<float>(n_samples - 1);
    std::vector<float> windowed(n_samples);
    for (std::size_t n = 0; n < n_samples; ++n) {
        // Dividing by the last index makes the window symmetric with zero ends: five samples get
        // the weights 0, 0.5, 1, 0.5, 0.
        const float w = (1.0f - std::cos((kTwoPi * static_cast<float>(n)) / last)) * 0.5f;
        windowed[n] = samples[n] * w;
    }
    for (std::size_t k = 0; k < bins.size(); ++k) {
        const float step = (static_cast<float>(k) * -kTwoPi) / n_float;
        float re = 0.0f;
        float im = 0.0f;
        for (std::size_t n = 0; n < n_samples; ++n) {
            const float theta = static_cast<float>(n) * step;
            re = re + windowed[n] * std::cos(theta);
            im = im + windowed[n] * std::sin(theta);
        }
        bins[k] = {re, im};
    }
    return bins;
}

SpectrumResult SpectrumAnalyzer::analyze(std::span<const float> samples, std::uint32_t sample_rate) const {
    if (samples.empty() || sample_rate == 0) return SpectrumResult{0.0f, 0.0f, true};
    const LevelScan scan = scan_level(samples);
    if (too_many_bad_samples(scan.bad, samples.size())) return SpectrumResult{0.0f, 0.0f, true};

    SpectrumResult result;
    result.rms_energy = root_mean_square(scan, samples.size());

    const std::size_t n = std::min(samples.size(), kMaxTransformSize);
    const std::vector<std::complex<float>> spectrum = compute_dft(samples.first(n));
    // A single sample yields just bin 0, which has no frequency to weigh, so the centroid stays 0.
    if (spectrum.size() > 1) {
        const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(n);
        float total = 0.0f;
        float weighted = 0.0f;
        // Bin 0 is the constant offset and would pull the centroid towards 0 Hz. At 16000 Hz and
        // 1024 samples a bin is 15.625 Hz wide, so bin 64 weighs in at 1000 Hz.
        for (std::size_t i = 1; i <= n / 2; ++i) {
            const float m = std::abs(spectrum[i]);
            total = total + m;
            weighted = weighted + (static_cast<float>(i) * bin_width) * m;
        }
        if (total > kMinMagnitudeTotal) result.spectral_centroid = weighted / total;
    }
    return result;
}

bool SpectrumAnalyzer::is_corrupted(std::span<const float> samples, std::uint32_t sample_rate) {
    if (samples.empty() || sample_rate == 0) return true;
    return too_many_bad_samples(count_bad_samples(samples), samples.size());
}

std::uint64_t SpectrumAnalyzer::count_bad_samples(std::span<const float> samples) {
    std::uint64_t bad = 0;
    // Counted in 32-bit blocks so the loop vectorizes without widening each lane.
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    for (std::size_t begin = 0; begin < samples.size(); begin += kBlock) {
        const std::size_t end = std::min(samples.size(), begin + kBlock);
        std::uint32_t block_bad = 0;
        for (std::size_t i = begin; i < end; ++i) block_bad += is_non_finite(samples[i]) ? 1u : 0u;
        bad += block_bad;
    }
    return bad;
}

float SpectrumAnalyzer::rms_energy(std::span<const float> samples) {
    return root_mean_square(scan_level(samples), samples.size());
}

}  // namespace tavrin::audio

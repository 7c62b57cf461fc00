#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::audio {

struct SpectrumResult {
    float rms_energy = 0.0f;         // RMS of the finite samples; 0 when corrupted
    float spectral_centroid = 0.0f;  // Hz; 0 when corrupted or undefined
    bool is_corrupted = false;
};

// First stage of the audio path: decides whether a buffer is usable (not
// empty, a sample rate, at most 1% non-finite samples), measures its RMS level
// and the spectral centroid of a Hann-windowed DFT of its first 1024 samples.
// All arithmetic is single precision in a fixed order.
//
// Stateless; safe from any number of threads while the samples do not change.
class SpectrumAnalyzer {
public:
    static constexpr std::size_t kMaxTransformSize = 1024;

    // Bins 0..N/2 of the unscaled, Hann-windowed DFT of the samples (one zero
    // bin for no samples). Quadratic in the number of samples.
    static std::vector<std::complex<float>> compute_dft(std::span<const float> samples);

    SpectrumResult analyze(std::span<const float> samples, std::uint32_t sample_rate) const;

    // The corruption verdict of analyze alone: no samples, no sample rate, or
    // more non-finite samples than 1% of the buffer (rounded down) tolerates.
    static bool is_corrupted(std::span<const float> samples, std::uint32_t sample_rate);

    // The parts of that verdict, for callers that count while reading the
    // samples for something else: the number of samples that are not a
    // number or infinite, and whether that many make a non-empty buffer of
    // `sample_count` samples corrupted.
    static std::uint64_t count_bad_samples(std::span<const float> samples);
    static bool too_many_bad_samples(std::uint64_t bad, std::uint64_t sample_count) { return bad > sample_count / 100; }

    // The level of analyze alone (meaningful for a buffer that is not corrupted).
    static float rms_energy(std::span<const float> samples);
};

}  // namespace tavrin::audio

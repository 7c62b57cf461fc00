#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::audio {

struct TempoEstimate {
    float tempo_bpm = 0.0f;       // 0 when no tempo was found
    bool music_detected = false;  // tempo_bpm > 110 and confidence > 0.15
    float confidence = 0.0f;      // peak height relative to lag 0, in [0, 1]
};

// Estimates the tempo of an audio buffer: an onset envelope of 512-sample
// frames, its autocorrelation, and the strongest lag between 60 and 200
// beats per minute. All arithmetic is single precision in a fixed order.
//
// Stateless; safe from any number of threads while the samples do not change.
class BPMEnergyAnalyzer {
public:
    static constexpr std::uint64_t kFrameSize = 512;

    // One value per whole frame of `frame_size` samples: the rise of the
    // frame's RMS level over the previous frame's, or 0 when it does not rise.
    static std::vector<float> compute_onset_envelope(std::span<const float> samples, std::uint64_t frame_size);

    // r[lag] = sum over j of v[j + lag] * v[j], for every lag (quadratic).
    static std::vector<float> compute_autocorrelation(std::span<const float> values);

    // Reads only lag 0 and the lags of 60..200 BPM, so the cost is linear in
    // the buffer length.
    TempoEstimate calculate_bpm(std::span<const float> samples, std::uint32_t sample_rate) const;

    // calculate_bpm for a caller that already measured the buffer's frame
    // energies (see tempo_kernels.h: the sums of squares of its whole
    // kFrameSize-sample frames) while reading it for something else; equal to
    // calculate_bpm of the same `sample_count` samples.
    TempoEstimate estimate_from_frame_energies(std::vector<float> energies, std::uint64_t sample_count,
                                               std::uint32_t sample_rate) const;

private:
    static TempoEstimate tempo_of_envelope(std::span<const float> envelope, std::uint32_t sample_rate);
};

}  // namespace tavrin::audio

#include "audio/bpm_energy_analyzer.h"

#include <algorithm>
#include <cmath>

namespace tavrin::audio {
namespace {

constexpr std::size_t kMinEnvelopeValues = 10;
constexpr float kFramesPerSample = 0.001953125f;  // 1 / 512
constexpr float kFastestBpm = 200.0f;
constexpr float kSlowestBpm = 60.0f;
constexpr float kMusicMinBpm = 110.0f;
constexpr float kMusicMinConfidence = 0.15f;

// One autocorrelation value, summed in order of j.
float autocorrelation_at(std::span<const float> v, std::size_t lag) {
    float sum = 0.0f;
    const std::size_t count = v.size() - lag;
    for (std::size_t j = 0; j < count; ++j) sum = sum + v[j + lag] * v[j];
    return sum;
}

// Truncates toward zero into an unsigned count (negative and NaN give 0).
std::uint64_t truncate_lag(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 18446744073709551616.0f) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

std::vector<float> BPMEnergyAnalyzer::compute_onset_envelope(std::span<const float> samples,
                                                             std::uint64_t frame_size) {
    std::vector<float> envelope;
    if (samples.empty() || frame_size == 0) return envelope;
    const std::uint64_t frames = samples.size() / frame_size;
    envelope.reserve(frames);
    const float frame_length = static_cast<float>(frame_size);
    float prev = 0.0f;
    for (std::uint64_t j = 0; j < frames; ++j) {
        const float* frame = samples.data() + j * frame_size;
        float energy = 0.0f;
        for (std::uint64_t s = 0; s < frame_size; ++s) energy = energy + frame[s] * frame[s];
        const float level = std::sqrt(energy / frame_length);
        const float rise = level - prev;
        envelope.push_back(rise > 0.0f ? rise : 0.0f);
        prev = level;
    }
    return envelope;
}

std::vector<float> BPMEnergyAnalyzer::compute_autocorrelation(std::span<const float> values) {
    std::vector<float> r(values.size());
    for (std::size_t lag = 0; lag < values.size(); ++lag) r[lag] = autocorrelation_at(values, lag);
    return r;
}

TempoEstimate BPMEnergyAnalyzer::calculate_bpm(std::span<const float> samples, std::uint32_t sample_rate) const {
    if (sample_rate == 0 || samples.size() < sample_rate) return TempoEstimate{};
    const std::vector<float> envelope = compute_onset_envelope(samples, kFrameSize);
    if (envelope.size() < kMinEnvelopeValues) return TempoEstimate{};

    const float frame_rate = static_cast<float>(sample_rate) * kFramesPerSample;
    const float frames_per_minute = frame_rate * 60.0f;
    const std::uint64_t min_lag = std::max<std::uint64_t>(truncate_lag(frames_per_minute / kFastestBpm), 1);
    const std::uint64_t max_lag =
        std::min<std::uint64_t>(truncate_lag(frames_per_minute / kSlowestBpm), envelope.size() - 1);
    if (max_lag < min_lag) return TempoEstimate{};

    // Only the lags the peak search reads are computed; each is the same
    // in-order sum the full autocorrelation would hold.
    float best = -1.0f;
    std::uint64_t best_lag = min_lag;
    for (std::uint64_t lag = min_lag; lag <= max_lag; ++lag) {
        const float value = autocorrelation_at(envelope, lag);
        if (value > best) {
            best = value;
            best_lag = lag;
        }
    }
    if (!(best > 0.0f)) return TempoEstimate{};
    const float energy = autocorrelation_at(envelope, 0);
    if (!(energy > 0.0f)) return TempoEstimate{};

    TempoEstimate estimate;
    const float period = static_cast<float>(best_lag) / frame_rate;
    estimate.tempo_bpm = 60.0f / period;
    estimate.confidence = std::min(best / energy, 1.0f);
    estimate.music_detected = estimate.tempo_bpm > kMusicMinBpm && estimate.confidence > kMusicMinConfidence;
    return estimate;
}

}  // namespace tavrin::audio

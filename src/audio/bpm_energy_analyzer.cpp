/*
 * Reduces audio to per-frame energies, turns those into level rises, and looks for the delay at
 * which the rises best line up with themselves; that delay becomes the tempo. Both calculate_bpm
 * and estimate_from_frame_energies end in tempo_of_envelope, differing only in who measured the
 * energies. The two heavy loops, frame energies and lag sums, each have a scalar and an AVX2 form
 * chosen by a TempoKernel argument. Both forms add in the same order, so the kernel affects speed
 * and not the estimate.
 */
#include "audio/bpm_energy_analyzer.h"

#include "audio/non_finite.h"
#include "audio/tempo_kernels.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_TEMPO_AVX2 1
#endif

namespace tavrin::audio {
namespace {

constexpr std::size_t kMinEnvelopeValues = 10;
// Must stay the reciprocal of BPMEnergyAnalyzer::kFrameSize: tempo_of_envelope converts lags to
// time with it, so changing one alone would scale every tempo.
constexpr float kFramesPerSample = 0.001953125f;  // 1 / 512
constexpr float kFastestBpm = 200.0f;
constexpr float kSlowestBpm = 60.0f;
constexpr float kMusicMinBpm = 110.0f;
constexpr float kMusicMinConfidence = 0.15f;

// One autocorrelation value, summed in order of j from `from`.
float autocorrelation_at(std::span<const float> v, std::size_t lag, float sum = 0.0f, std::size_t from = 0) {
    // The lag may not exceed v.size(), or this unsigned subtraction wraps. A lag equal to the size
    // leaves no products and returns `sum` unchanged.
    const std::size_t count = v.size() - lag;
    // Starting at `from` with a partial `sum` continues an earlier summation, which is how
    // lag_sums_avx2 completes its lanes.
    for (std::size_t j = from; j < count; ++j) sum = sum + v[j + lag] * v[j];
    return sum;
}

// Sum of squares of each whole frame, each summed in sample order; returns
// the number of non-finite samples seen.
std::uint64_t frame_energies_scalar(const float* x, std::uint64_t frames, std::uint64_t frame_size,
                                    float* energies) {
    std::uint64_t bad = 0;
    for (std::uint64_t j = 0; j < frames; ++j, x += frame_size) {
        float energy = 0.0f;
        for (std::uint64_t s = 0; s < frame_size; ++s) {
            energy = energy + x[s] * x[s];
            // A non-finite sample is counted but still added, so its frame's energy becomes
            // infinite or NaN.
            bad += is_non_finite(x[s]) ? 1 : 0;
        }
        energies[j] = energy;
    }
    return bad;
}

#if TAVRIN_TEMPO_AVX2
// Eight frames at once, one per lane: each lane still adds its frame's
// squares in sample order, so every energy is the scalar sum bit for bit.
__attribute__((target("avx2"))) inline void transpose8(__m256 r[8]) {
    // On return, lane l of r[k] holds what was lane k of r[l]. The unpack and shuffle steps work
    // inside each 128-bit half, so they gather four rows at a time.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the two low halves and 0x31 the two high ones, completing columns 0 to 3 and then
    // 4 to 7 across all eight rows.
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// frame_size must be a multiple of 8.
__attribute__((target("avx2"))) std::uint64_t frame_energies_avx2(const float* x, std::uint64_t frames,
                                                                   std::uint64_t frame_size, float* energies) {
    const __m256i magnitude = _mm256_set1_epi32(static_cast<int>(kMagnitudeBits));
    // The comparison below is strictly greater, so the floor minus one makes the floor itself
    // count as non-finite.
    const __m256i largest_finite = _mm256_set1_epi32(static_cast<int>(kNonFiniteFloor - 1));
    std::uint64_t bad = 0;
    const std::uint64_t groups = frames / 8;
    for (std::uint64_t group = 0; group < groups; ++group) {
        const float* base = x + group * 8 * frame_size;
        __m256 energy = _mm256_setzero_ps();
        // Each load takes eight samples of one frame; with a frame size that is not a multiple of
        // 8, the last load would run into the next frame.
        for (std::uint64_t s = 0; s < frame_size; s += 8) {
            __m256 rows[8];
            for (int lane = 0; lane < 8; ++lane) {
                const __m256 v = _mm256_loadu_ps(base + lane * frame_size + s);
                const __m256i bits = _mm256_and_si256(_mm256_castps_si256(v), magnitude);
                const __m256i non_finite = _mm256_cmpgt_epi32(bits, largest_finite);
                bad += static_cast<std::uint64_t>(__builtin_popcount(
                    static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(non_finite)))));
                rows[lane] = _mm256_mul_ps(v, v);
            }
            transpose8(rows);
            // After the transpose, rows[k] holds square s + k of all eight frames, so adding the
            // rows by rising k keeps each lane in sample order.
            for (int k = 0; k < 8; ++k) energy = _mm256_add_ps(energy, rows[k]);
        }
        _mm256_storeu_ps(energies + group * 8, energy);
    }
    // Up to seven frames are left over: 20 frames make two groups of eight, and the scalar loop
    // does the last four.
    return bad + frame_energies_scalar(x + groups * 8 * frame_size, frames - groups * 8, frame_size,
                                       energies + groups * 8);
}

// Autocorrelation values for eight consecutive lags at once, one per lane;
// each lane adds its products in order of j, then finishes its own tail.
__attribute__((target("avx2"))) void lag_sums_avx2(std::span<const float> v, std::size_t first_lag,
                                                   std::size_t last_lag, float* out) {
    const std::size_t n = v.size();
    std::size_t lag = first_lag;
    // Requiring lag + 7 < n keeps `shared` at 1 or more, so the subtraction cannot wrap.
    for (; lag + 7 <= last_lag && lag + 7 < n; lag += 8) {
        // The longest lag in the group has the fewest products, and all lanes can share that many.
        // With n = 20 and lag = 10, three are shared; lane 0 then adds its other seven alone, and
        // lane 7 has none left.
        const std::size_t shared = n - (lag + 7);
        __m256 sum = _mm256_setzero_ps();
        for (std::size_t j = 0; j < shared; ++j) {
            // Multiply and add stay separate because a fused operation rounds once instead of
            // twice and would break equality with the scalar sum.
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(v.data() + j + lag), _mm256_set1_ps(v[j])));
        }
        float lanes[8];
        _mm256_storeu_ps(lanes, sum);
        for (std::size_t l = 0; l < 8; ++l) out[lag - first_lag + l] = autocorrelation_at(v, lag + l, lanes[l], shared);
    }
    for (; lag <= last_lag; ++lag) out[lag - first_lag] = autocorrelation_at(v, lag);
}

#endif

// Truncates toward zero into an unsigned count (negative and NaN give 0).
std::uint64_t truncate_lag(float x) {
    // Written as a negated test so that NaN, which fails every comparison, also returns here.
    if (!(x > 0.0f)) return 0;
    // The constant is 2^64; converting a float that large to a 64-bit integer is undefined, so it
    // saturates first.
    if (x >= 18446744073709551616.0f) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}

}  // namespace

// Check this before passing kAvx2 to frame_energies or lag_sums, which do not test the processor
// themselves.
bool tempo_kernel_available(TempoKernel kernel) {
#if TAVRIN_TEMPO_AVX2
    if (kernel == TempoKernel::kAvx2) return __builtin_cpu_supports("avx2");
#endif
    return kernel == TempoKernel::kScalar;
}

TempoKernel fastest_tempo_kernel() {
    static const TempoKernel fastest =
        tempo_kernel_available(TempoKernel::kAvx2) ? TempoKernel::kAvx2 : TempoKernel::kScalar;
    return fastest;
}

std::uint64_t frame_energies(TempoKernel kernel, const float* samples, std::uint64_t frames,
                             std::uint64_t frame_size, float* energies) {
#if TAVRIN_TEMPO_AVX2
    // Other frame sizes fall back to the scalar loop, even when AVX2 was requested.
    if (kernel == TempoKernel::kAvx2 && frame_size % 8 == 0) {
        return frame_energies_avx2(samples, frames, frame_size, energies);
    }
#endif
    (void)kernel;
    return frame_energies_scalar(samples, frames, frame_size, energies);
}

// `out` needs room for last_lag - first_lag + 1 values, and last_lag may not exceed v.size().
void lag_sums(TempoKernel kernel, std::span<const float> v, std::size_t first_lag, std::size_t last_lag, float* out) {
#if TAVRIN_TEMPO_AVX2
    if (kernel == TempoKernel::kAvx2) return lag_sums_avx2(v, first_lag, last_lag, out);
#endif
    (void)kernel;
    for (std::size_t lag = first_lag; lag <= last_lag; ++lag) out[lag - first_lag] = autocorrelation_at(v, lag);
}

namespace {

// Turns frame energies into the onset envelope in place: each frame's RMS
// level, minus the previous frame's, where it rises.
void energies_to_rises(std::vector<float>& values, std::uint64_t frame_size) {
    const float frame_length = static_cast<float>(frame_size);
    float prev = 0.0f;
    for (float& value : values) {
        // The first frame is compared with silence, so its whole level counts as a rise. With
        // 512-sample frames, energies 128, 512, 128 give levels 0.5, 1, 0.5 and rises 0.5, 0.5, 0.
        const float level = std::sqrt(value / frame_length);
        const float rise = level - prev;
        // A NaN difference also fails the test and gives 0, both for the NaN frame and for the one
        // after it.
        value = rise > 0.0f ? rise : 0.0f;
        prev = level;
    }
}

}  // namespace

std::vector<float> BPMEnergyAnalyzer::compute_onset_envelope(std::span<const float> samples,
                                                             std::uint64_t frame_size) {
    std::vector<float> envelope;
    if (samples.empty() || frame_size == 0) return envelope;
    // Samples after the last whole frame are ignored.
    const std::uint64_t frames = samples.size() / frame_size;
    envelope.resize(frames);
    frame_energies(fastest_tempo_kernel(), samples.data(), frames, frame_size, envelope.data());
    energies_to_rises(envelope, frame_size);
    return envelope;
}

std::vector<float> BPMEnergyAnalyzer::compute_autocorrelation(std::span<const float> values) {
    std::vector<float> r(values.size());
    // The guard matters because size() - 1 would wrap for an empty input.
    if (!values.empty()) lag_sums(fastest_tempo_kernel(), values, 0, values.size() - 1, r.data());
    return r;
}

TempoEstimate BPMEnergyAnalyzer::calculate_bpm(std::span<const float> samples, std::uint32_t sample_rate) const {
    // Buffers shorter than one second give the default estimate, with no tempo.
    if (sample_rate == 0 || samples.size() < sample_rate) return TempoEstimate{};
    return tempo_of_envelope(compute_onset_envelope(samples, kFrameSize), sample_rate);
}

TempoEstimate BPMEnergyAnalyzer::estimate_from_frame_energies(std::vector<float> energies,
                                                              std::uint64_t sample_count,
                                                              std::uint32_t sample_rate) const {
    if (sample_rate == 0 || sample_count < sample_rate) return TempoEstimate{};
    // The vector is taken by value, so it can be overwritten here as the envelope.
    energies_to_rises(energies, kFrameSize);
    return tempo_of_envelope(energies, sample_rate);
}

TempoEstimate BPMEnergyAnalyzer::tempo_of_envelope(std::span<const float> envelope, std::uint32_t sample_rate) {
    if (envelope.size() < kMinEnvelopeValues) return TempoEstimate{};

    const float frame_rate = static_cast<float>(sample_rate) * kFramesPerSample;
    const float frames_per_minute = frame_rate * 60.0f;
    // At 44100 Hz there are about 5168 frames per minute, giving lags 25 to 86. Truncation makes
    // the shortest lag slightly faster than 200 BPM, here about 206.7. The floor of 1 keeps lag 0,
    // which matches itself perfectly, out of the search.
    const std::uint64_t min_lag = std::max<std::uint64_t>(truncate_lag(frames_per_minute / kFastestBpm), 1);
    const std::uint64_t max_lag =
        std::min<std::uint64_t>(truncate_lag(frames_per_minute / kSlowestBpm), envelope.size() - 1);
    // Happens at very low sample rates, where even the slowest beat is shorter than one frame; it
    // also protects the size computed below from wrapping.
    if (max_lag < min_lag) return TempoEstimate{};

    // Only the lags the peak search reads are computed; each is the same
    // in-order sum the full autocorrelation would hold.
    std::vector<float> lag_values(max_lag - min_lag + 1);
    lag_sums(fastest_tempo_kernel(), envelope, min_lag, max_lag, lag_values.data());
    float best = -1.0f;
    std::uint64_t best_lag = min_lag;
    for (std::uint64_t lag = min_lag; lag <= max_lag; ++lag) {
        const float value = lag_values[lag - min_lag];
        // Strictly greater, so among equal peaks the shortest lag, the fastest tempo, wins.
        if (value > best) {
            best = value;
            best_lag = lag;
        }
    }
    if (!(best > 0.0f)) return TempoEstimate{};
    const float energy = autocorrelation_at(envelope, 0);
    // Rejects zero and NaN before the division below.
    if (!(energy > 0.0f)) return TempoEstimate{};

    TempoEstimate estimate;
    const float period = static_cast<float>(best_lag) / frame_rate;
    // At 44100 Hz a best lag of 43 frames is about 0.499 seconds, or 120.2 BPM.
    estimate.tempo_bpm = 60.0f / period;
    estimate.confidence = std::min(best / energy, 1.0f);
    // A slower result, such as 90 BPM, still reports its tempo and confidence but not music.
    estimate.music_detected = estimate.tempo_bpm > kMusicMinBpm && estimate.confidence > kMusicMinConfidence;
    return estimate;
}

}  // namespace tavrin::audio

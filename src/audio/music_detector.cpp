#include "audio/music_detector.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "audio/music_model.h"
#include "audio/tempo_kernels.h"

namespace tavrin::audio {
namespace {

constexpr std::size_t kPiece = 4096;          // input samples reduced at a time
constexpr float kSampleLimit = 1.0e6f;        // larger, infinite or NaN samples count as silence
constexpr std::uint32_t kReducedRate = 8000;  // the signal is halved while it stays at or above this
constexpr std::size_t kHopUnit = 16;          // four Haar levels need frames of a multiple of 16
constexpr float kFramesPerSecond = 50.0f;     // about 20 ms frames, as onset detectors commonly use
constexpr std::size_t kMaxHop = 2 * kHopUnit * 10;
constexpr std::size_t kBands = MusicDetector::kBands;
constexpr float kInvSqrt2 = 0.70710677f;
constexpr float kSilentPower = 1.0e-9f;       // mean square below this (-90 dBFS) is silence
constexpr float kLogFloor = 1.0e-4f;          // log energies are floored at least 40 dB below the clip's mean
constexpr float kEnvelopeRate = 25.0f;        // the level envelope's rate for the modulation spectrum
constexpr float kFastestBpm = 240.0f;
constexpr float kSlowestBpm = 40.0f;
constexpr float kPreferredBpm = 120.0f;       // centre of the tempo prior, one octave wide
constexpr float kTwoPi = 6.2831855f;
constexpr float kFloorQuantile = 0.1f;       // share of frames taken to be at a band's noise floor
constexpr float kFloorGain = 2.0f;           // log energies are floored at twice that: the noise's own ups and downs barely move them
constexpr float kOffsetCutoffHz = 4.0f;      // slower drifts than this count as offset, not sound

// Natural logarithm of a positive, finite x, to about 1e-4: the exponent
// from the bits and a polynomial for the mantissa. The features need no more,
// and it is several times cheaper than std::log on every band of every frame.
float fast_log(float x) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const float exponent = static_cast<float>(static_cast<int>((bits >> 23) & 0xFFu) - 127);
    const float m = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u);  // in [1, 2)
    const float log2_m = -1.7417939f + (2.8212026f + (-1.4699568f + (0.44717955f - 0.056570851f * m) * m) * m) * m;
    return (exponent + log2_m) * 0.6931472f;
}

// Sum of squares with eight interleaved partial sums (a fixed order), so
// the additions fill a vector and do not wait on each other. n is a multiple
// of 8 or below 8.
[[gnu::always_inline]] inline float sum_of_squares(const float* x, std::size_t n) {
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) acc[k] = acc[k] + x[i + k] * x[i + k];
    }
    for (std::size_t k = 0; i < n; ++i, ++k) acc[k] = acc[k] + x[i] * x[i];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The sample, or 0 for one that is not finite or beyond kSampleLimit (tested
// on the magnitude bits, which vectorizes better than a float comparison).
[[gnu::always_inline]] inline float usable(float v) {
    const std::int32_t magnitude = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu);
    return magnitude <= std::bit_cast<std::int32_t>(kSampleLimit) ? v : 0.0f;
}

// A DC blocker on the lowest band: a one-pole tracker of the offset, run on
// the last approximation (at most 1 kHz, so it costs next to nothing). The
// Haar details hold no offset by construction; only this band carries it.
struct OffsetTracker {
    float offset = 0.0f;
    float alpha = 0.0f;    // the tracker's step: about 2 pi 4 Hz over the band's rate
    bool started = false;  // the first frame's mean starts it, so a large offset leaves no transient
};

// Energies of one frame in five octave bands, highest first: the detail of
// each of four orthonormal Haar levels, then the remaining approximation
// with the signal's offset taken out.
[[gnu::always_inline]] inline void band_energies(const float* frame, std::size_t hop, float* out,
                                                 OffsetTracker& dc) {
    float approx[kMaxHop / 2];
    float detail[kMaxHop / 2];
    const float* in = frame;
    std::size_t n = hop;
    for (std::size_t level = 0; level < kBands - 1; ++level) {
        const std::size_t half = n / 2;
        for (std::size_t i = 0; i < half; ++i) {
            const float a = in[2 * i];
            const float b = in[2 * i + 1];
            approx[i] = (a + b) * kInvSqrt2;
            detail[i] = (a - b) * kInvSqrt2;
        }
        out[level] = sum_of_squares(detail, half);
        in = approx;
        n = half;
    }
    if (!dc.started) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum = sum + approx[i];
        dc.offset = sum / static_cast<float>(n);
        dc.started = true;
    }
    float low = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float y = approx[i] - dc.offset;
        dc.offset = dc.offset + dc.alpha * y;
        low = low + y * y;
    }
    out[kBands - 1] = low;
}

// The per-frame band energies of a buffer, reduced to kReducedRate..2x that.
struct BandFrames {
    std::vector<float> energy;  // kBands values per frame
    std::size_t frames = 0;
    std::size_t hop = 0;        // reduced samples per frame
    float frame_rate = 0.0f;
    float offset_alpha = 0.0f;  // the offset tracker's step at the lowest band's rate
};

// Fills bands.energy (sized for bands.frames frames of `hop` reduced
// samples). Inlined into one plain and one AVX2 entry point: the loops have
// no reductions across lanes, so both give the same bits.
[[gnu::always_inline]] inline void fill_bands(std::span<const float> samples, std::uint64_t factor,
                                              std::size_t hop, BandFrames& bands) {
    float piece[kPiece];
    float halved[kPiece / 2];
    float frame[kMaxHop];
    std::size_t filled = 0;
    std::size_t frame_index = 0;
    OffsetTracker dc;
    dc.alpha = bands.offset_alpha;
    for (std::size_t pos = 0; pos + factor <= samples.size() && frame_index < bands.frames;) {
        std::size_t len = std::min<std::size_t>(kPiece, samples.size() - pos);
        len -= len % factor;
        std::size_t n = len;
        if (factor == 1) {
            for (std::size_t i = 0; i < len; ++i) piece[i] = usable(samples[pos + i]);
        } else {
            // The first halving reads the caller's samples directly.
            n = len / 2;
            for (std::size_t i = 0; i < n; ++i) {
                piece[i] = (usable(samples[pos + 2 * i]) + usable(samples[pos + 2 * i + 1])) * 0.5f;
            }
        }
        pos += len;
        while (n > len / factor) {
            const std::size_t half = n / 2;
            for (std::size_t i = 0; i < half; ++i) halved[i] = (piece[2 * i] + piece[2 * i + 1]) * 0.5f;
            std::copy(halved, halved + half, piece);
            n = half;
        }
        for (std::size_t i = 0; i < n && frame_index < bands.frames;) {
            const std::size_t take = std::min(n - i, hop - filled);
            std::copy(piece + i, piece + i + take, frame + filled);
            filled += take;
            i += take;
            if (filled == hop) {
                band_energies(frame, hop, bands.energy.data() + frame_index * kBands, dc);
                ++frame_index;
                filled = 0;
            }
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void fill_bands_avx2(std::span<const float> samples, std::uint64_t factor,
                                                     std::size_t hop, BandFrames& bands) {
    fill_bands(samples, factor, hop, bands);
}
#endif

void fill_bands_plain(std::span<const float> samples, std::uint64_t factor, std::size_t hop, BandFrames& bands) {
    fill_bands(samples, factor, hop, bands);
}

BandFrames measure_bands(std::span<const float> samples, std::uint32_t sample_rate) {
    std::uint64_t factor = 1;
    while (sample_rate / (factor * 2) >= kReducedRate) factor *= 2;
    const float reduced_rate = static_cast<float>(sample_rate) / static_cast<float>(factor);
    const long units = std::lround(reduced_rate / (kFramesPerSecond * static_cast<float>(kHopUnit)));
    const std::size_t hop = kHopUnit * static_cast<std::size_t>(std::clamp(units, 1L, 20L));

    BandFrames bands;
    bands.hop = hop;
    bands.frame_rate = reduced_rate / static_cast<float>(hop);
    bands.offset_alpha = kTwoPi * kOffsetCutoffHz / (reduced_rate / 16.0f);
    const std::uint64_t reduced = samples.size() / factor;
    bands.frames = static_cast<std::size_t>(reduced / hop);
    bands.energy.resize(bands.frames * kBands);
#if defined(__x86_64__) || defined(__i386__)
    if (tempo_kernel_available(TempoKernel::kAvx2)) {
        fill_bands_avx2(samples, factor, hop, bands);
        return bands;
    }
#endif
    fill_bands_plain(samples, factor, hop, bands);
    return bands;
}

float mean_of(const std::vector<float>& v, std::size_t from = 0) {
    if (v.size() <= from) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = from; i < v.size(); ++i) sum = sum + v[i];
    return sum / static_cast<float>(v.size() - from);
}

float spread_of(const std::vector<float>& v, float mean, std::size_t from = 0) {
    if (v.size() <= from) return 0.0f;
    float sum = 0.0f;
    for (std::size_t i = from; i < v.size(); ++i) sum = sum + (v[i] - mean) * (v[i] - mean);
    return std::sqrt(sum / static_cast<float>(v.size() - from));
}

// r[k] = sum over j of v[j] * v[j + first + k] for every lag first..last
// (each in order of j; eight lags share a pass so their sums run side by
// side). Inlined into a plain and an AVX2 entry point, which agree bit for bit.
[[gnu::always_inline]] inline void lag_products_body(const std::vector<float>& v, std::size_t first,
                                                     std::size_t last, std::vector<float>& r) {
    r.assign(last - first + 1, 0.0f);
    const std::size_t n = v.size();
    std::size_t lag = first;
    for (; lag + 8 <= last + 1 && lag + 8 <= n; lag += 8) {
        float acc[8] = {};
        const std::size_t shared = n - (lag + 7);
        for (std::size_t j = 0; j < shared; ++j) {
            for (std::size_t k = 0; k < 8; ++k) acc[k] = acc[k] + v[j] * v[j + lag + k];
        }
        for (std::size_t k = 0; k < 8; ++k) {
            for (std::size_t j = shared; j + lag + k < n; ++j) acc[k] = acc[k] + v[j] * v[j + lag + k];
            r[lag - first + k] = acc[k];
        }
    }
    for (; lag <= last; ++lag) {
        float acc = 0.0f;
        for (std::size_t j = 0; j + lag < n; ++j) acc = acc + v[j] * v[j + lag];
        r[lag - first] = acc;
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void lag_products_avx2(const std::vector<float>& v, std::size_t first,
                                                       std::size_t last, std::vector<float>& r) {
    lag_products_body(v, first, last, r);
}
#endif

void lag_products(const std::vector<float>& v, std::size_t first, std::size_t last, std::vector<float>& r) {
#if defined(__x86_64__) || defined(__i386__)
    if (tempo_kernel_available(TempoKernel::kAvx2)) return lag_products_avx2(v, first, last, r);
#endif
    lag_products_body(v, first, last, r);
}

// sum over j of v[j] * v[j + lag], with eight interleaved partial sums (a
// fixed order) so that the additions do not wait on each other.
float dot_at(const std::vector<float>& v, std::size_t lag) {
    if (lag >= v.size()) return 0.0f;
    const std::size_t n = v.size() - lag;
    float acc[8] = {};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        for (std::size_t k = 0; k < 8; ++k) acc[k] = acc[k] + v[j + k] * v[j + k + lag];
    }
    for (std::size_t k = 0; j < n; ++j, ++k) acc[k] = acc[k] + v[j] * v[j + lag];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

void remove_mean(std::vector<float>& v) {
    const float mean = mean_of(v);
    for (float& x : v) x = x - mean;
}

// Share of the level envelope's modulation power between 3 and 6 Hz (the
// syllable rate of speech) among 0.5..12 Hz, by Goertzel filters on the
// envelope averaged down to kEnvelopeRate.
float syllabic_share(const std::vector<float>& level, float frame_rate) {
    const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(frame_rate / kEnvelopeRate));
    const float rate = frame_rate / static_cast<float>(step);
    std::vector<float> env(level.size() / step);
    for (std::size_t i = 0; i < env.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < step; ++k) sum = sum + level[i * step + k];
        env[i] = sum / static_cast<float>(step);
    }
    remove_mean(env);
    constexpr std::size_t kFreqs = 24;  // 0.5, 1.0, ..., 12 Hz
    float coef[kFreqs];
    float s1[kFreqs] = {};
    float s2[kFreqs] = {};
    for (std::size_t k = 0; k < kFreqs; ++k) {
        const float hz = 0.5f * static_cast<float>(k + 1);
        coef[k] = 2.0f * std::cos(kTwoPi * hz / rate);
    }
    for (const float x : env) {
        for (std::size_t k = 0; k < kFreqs; ++k) {
            const float s = x + coef[k] * s1[k] - s2[k];
            s2[k] = s1[k];
            s1[k] = s;
        }
    }
    float total = 0.0f;
    float syllabic = 0.0f;
    for (std::size_t k = 0; k < kFreqs; ++k) {
        const float hz = 0.5f * static_cast<float>(k + 1);
        if (hz >= rate * 0.5f) break;
        const float power = s1[k] * s1[k] + s2[k] * s2[k] - coef[k] * s1[k] * s2[k];
        total = total + power;
        if (hz >= 3.0f && hz <= 6.0f) syllabic = syllabic + power;
    }
    return total > 0.0f ? syllabic / total : 0.0f;
}

float clamp01(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

}  // namespace

float MusicDetector::probability_of(const std::array<float, kFeatureCount>& features) {
    float z = music_model::kBias;
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
        z = z + music_model::kWeight[i] * ((features[i] - music_model::kCentre[i]) / music_model::kScale[i]);
    }
    if (!(z == z)) return 0.0f;
    z = std::clamp(z, -60.0f, 60.0f);
    return 1.0f / (1.0f + std::exp(-z));
}

MusicEstimate MusicDetector::analyze(std::span<const float> samples, std::uint32_t sample_rate) const {
    MusicEstimate estimate;
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) return estimate;
    if (static_cast<float>(samples.size()) < kMinSeconds * static_cast<float>(sample_rate)) return estimate;

    const BandFrames bands = measure_bands(samples, sample_rate);
    const std::size_t frames = bands.frames;
    const float frame_rate = bands.frame_rate;
    const std::size_t max_lag = static_cast<std::size_t>(frame_rate * 60.0f / kSlowestBpm);
    if (frames < 2 * max_lag + 2) return estimate;  // at least two periods of the slowest beat

    // Frame energy and its mean; silence is not music.
    std::vector<float> level(frames);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* e = bands.energy.data() + t * kBands;
        float sum = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) sum = sum + e[b];
        level[t] = sum;
    }
    const float mean_energy = mean_of(level);
    if (!(mean_energy / static_cast<float>(bands.hop) >= kSilentPower) || !std::isfinite(mean_energy)) return estimate;

    // The noise floor of each band: a low quantile of its frame energies.
    // A stationary hiss or hum fills the quiet frames of a recording; the
    // features below read the energy above it, so a floor under speech does
    // not make the pauses look like sustained notes.
    std::array<float, kBands> band_floor{};
    float floor = 0.0f;
    {
        std::vector<float> column(frames);
        const std::size_t rank = static_cast<std::size_t>(static_cast<float>(frames) * kFloorQuantile);
        const float relative = kLogFloor * mean_energy / static_cast<float>(kBands);
        for (std::size_t b = 0; b < kBands; ++b) {
            for (std::size_t t = 0; t < frames; ++t) column[t] = bands.energy[t * kBands + b];
            std::nth_element(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(rank), column.end());
            band_floor[b] = std::max(kFloorGain * column[rank], relative);
            floor = floor + band_floor[b];
        }
    }

    std::array<float, kFeatureCount> f{};
    std::size_t low = 0;
    std::size_t pause = 0;
    {
        // Shares of quiet frames, measured on the energy above the floor.
        const float above_mean = std::max(mean_energy - floor, 0.0f);
        for (const float e : level) {
            const float above = e - floor;
            low += above < 0.5f * above_mean ? 1 : 0;
            pause += above < 1.0e-3f * mean_energy ? 1 : 0;
        }
    }
    f[kLowEnergyShare] = static_cast<float>(low) / static_cast<float>(frames);
    f[kPauseShare] = static_cast<float>(pause) / static_cast<float>(frames);

    // Log energies over the floor: gain and a steady floor do not move them.
    std::vector<float> log_bands(frames * kBands);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t b = 0; b < kBands; ++b) {
            log_bands[t * kBands + b] = fast_log(bands.energy[t * kBands + b] + band_floor[b]);
        }
    }
    for (float& e : level) e = fast_log(e + floor);
    f[kLevelSpread] = spread_of(level, mean_of(level));
    f[kSyllabicRate] = syllabic_share(level, frame_rate);

    // Spectral flux, onsets (rises summed over the bands) and balance.
    std::vector<float> flux(frames, 0.0f);
    std::vector<float> onset(frames, 0.0f);
    std::vector<float> tilt(frames);
    float flatness = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) {
        const float* l = log_bands.data() + t * kBands;
        tilt[t] = (l[0] + l[1]) * 0.5f - (l[3] + l[4]) * 0.5f;
        float log_mean = 0.0f;
        float lin_mean = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            log_mean = log_mean + l[b];
            lin_mean = lin_mean + bands.energy[t * kBands + b] + band_floor[b];
        }
        flatness = flatness + std::exp(log_mean / static_cast<float>(kBands)) * static_cast<float>(kBands) / lin_mean;
        if (t == 0) continue;
        float change = 0.0f;
        float rise = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            const float d = l[b] - l[static_cast<std::ptrdiff_t>(b) - static_cast<std::ptrdiff_t>(kBands)];
            change = change + std::fabs(d);
            rise = rise + (d > 0.0f ? d : 0.0f);
        }
        flux[t] = change / static_cast<float>(kBands);
        onset[t] = rise;
    }
    f[kBandFlatness] = flatness / static_cast<float>(frames);
    f[kTiltSpread] = spread_of(tilt, mean_of(tilt));
    const float flux_mean = mean_of(flux, 1);
    f[kFluxMean] = flux_mean;
    f[kFluxSpread] = flux_mean > 0.0f ? spread_of(flux, flux_mean, 1) / flux_mean : 0.0f;

    const std::size_t slow = std::max<std::size_t>(1, static_cast<std::size_t>(frame_rate * 0.25f));
    float slow_sum = 0.0f;
    for (std::size_t t = slow; t < frames; ++t) {
        float change = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            change = change + std::fabs(log_bands[t * kBands + b] - log_bands[(t - slow) * kBands + b]);
        }
        slow_sum = slow_sum + change / static_cast<float>(kBands);
    }
    f[kSlowFlux] = slow_sum / static_cast<float>(frames - slow);

    // Continuity: the lag-one correlation of each band's log level, averaged
    // over the bands. Notes and voices move smoothly; noise does not.
    {
        std::vector<float> track(frames);
        float continuity = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            for (std::size_t t = 0; t < frames; ++t) track[t] = log_bands[t * kBands + b];
            remove_mean(track);
            const float power = dot_at(track, 0);
            if (power > 0.0f) continuity = continuity + dot_at(track, 1) / power;
        }
        f[kContinuity] = continuity / static_cast<float>(kBands);
    }

    // Beat: the autocorrelation of the onsets over 40..240 BPM. A beat's
    // period repeats at its multiples and, in most music, is split in half
    // by the notes between beats, while a period of one and a half or two
    // thirds of a beat (the usual wrong answers) finds no onsets at its half.
    // So each candidate is scored by its own correlation plus half those at
    // half and twice its period, weighted by a prior around 120 BPM.
    remove_mean(onset);
    const std::size_t min_lag = std::max<std::size_t>(2, static_cast<std::size_t>(frame_rate * 60.0f / kFastestBpm));
    const std::size_t last_lag = 2 * max_lag + 1;  // below frames, checked above
    std::vector<float> r;
    lag_products(onset, 0, last_lag, r);
    const float energy = r[0];
    if (energy > 0.0f) {
        const auto positive_at = [&](float lag) {  // linear between whole lags, negatives as 0
            const std::size_t whole = static_cast<std::size_t>(lag);
            const float v = r[whole] + (lag - static_cast<float>(whole)) * (r[whole + 1] - r[whole]);
            return v > 0.0f ? v / energy : 0.0f;
        };
        float best_score = -1.0f;
        float peak = -1.0f;
        float sum = 0.0f;
        std::size_t best_lag = min_lag;
        for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
            const float v = r[lag] / energy;
            sum = sum + v;
            peak = std::max(peak, v);
            const float octaves = std::log2(frame_rate * 60.0f / static_cast<float>(lag) / kPreferredBpm);
            const float support = positive_at(0.5f * static_cast<float>(lag)) + positive_at(2.0f * static_cast<float>(lag));
            const float score = (v + 0.5f * support) * std::exp(-0.5f * octaves * octaves);
            if (score > best_score) {
                best_score = score;
                best_lag = lag;
            }
        }
        f[kBeatStrength] = clamp01(peak);
        f[kBeatContrast] = peak - sum / static_cast<float>(max_lag - min_lag + 1);

        // Sub-frame position of the chosen peak (a parabola through it and
        // its neighbours), then its tempo.
        const float before = r[best_lag - 1];
        const float at = r[best_lag];
        const float after = r[best_lag + 1];
        const float curve = before - 2.0f * at + after;
        float offset = curve < 0.0f ? 0.5f * (before - after) / curve : 0.0f;
        offset = std::clamp(offset, -0.5f, 0.5f);
        const float beat = clamp01(at / energy);
        if (beat >= music_model::kBeatThreshold) {
            // The sub-frame shift may move a peak at the fastest (or slowest)
            // lag past the range searched: the tempo stays inside it.
            const float tempo = frame_rate * 60.0f / (static_cast<float>(best_lag) + offset);
            estimate.tempo_bpm = std::clamp(tempo, kSlowestBpm, kFastestBpm);
        }

        // How far each band's own onsets repeat at the chosen beat.
        std::vector<float> band_onset(frames, 0.0f);
        float agreement = 0.0f;
        for (std::size_t b = 0; b < kBands; ++b) {
            for (std::size_t t = 1; t < frames; ++t) {
                const float d = log_bands[t * kBands + b] - log_bands[(t - 1) * kBands + b];
                band_onset[t] = d > 0.0f ? d : 0.0f;
            }
            remove_mean(band_onset);
            const float band_energy = dot_at(band_onset, 0);
            if (band_energy > 0.0f) {
                float best = dot_at(band_onset, best_lag - 1);
                best = std::max(best, dot_at(band_onset, best_lag));
                best = std::max(best, dot_at(band_onset, best_lag + 1));
                agreement = agreement + clamp01(best / band_energy);
            }
        }
        f[kBandAgreement] = agreement / static_cast<float>(kBands);
    }

    for (float& x : f) {
        if (!std::isfinite(x)) x = 0.0f;
    }
    estimate.features = f;
    estimate.beat_strength = f[kBeatStrength];
    estimate.probability = probability_of(f);
    estimate.music_detected = estimate.probability >= 0.5f;
    return estimate;
}

}  // namespace tavrin::audio

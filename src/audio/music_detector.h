#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrin::audio {

// Indices of the clip features the music model reads (see music_detector.cpp
// for how each is measured).
enum MusicFeature : std::size_t {
    kLowEnergyShare,    // share of frames whose energy above the noise floor is under half the mean's
    kPauseShare,        // share of frames whose energy above the floor is 30 dB or more below the mean
    kLevelSpread,       // standard deviation of the frames' log energy
    kSyllabicRate,      // share of the envelope's modulation at 3..6 Hz
    kFluxMean,          // mean spectral flux between neighbouring frames
    kFluxSpread,        // coefficient of variation of that flux
    kSlowFlux,          // mean band change over a quarter of a second
    kBeatStrength,      // normalized onset autocorrelation at the best beat lag
    kBeatContrast,      // that peak above the mean of the searched lags
    kBandAgreement,     // how far the bands' own onsets share that beat
    kTiltSpread,        // standard deviation of the frames' spectral balance
    kBandFlatness,      // how evenly the energy spreads over the bands
    kContinuity,        // how smoothly band levels move from frame to frame
    kFeatureCount
};

struct MusicEstimate {
    float probability = 0.0f;     // chance that the buffer is music, in [0, 1]
    bool music_detected = false;  // probability >= 0.5
    float tempo_bpm = 0.0f;       // the beat's tempo; 0 when no beat was found
    float beat_strength = 0.0f;   // kBeatStrength, in [0, 1]
    std::array<float, kFeatureCount> features{};  // the model's inputs, all 0 for a neutral estimate
};

// Tells music from speech, noise and sound effects in a mono float32 buffer.
//
// It reads the caller's samples in place and never keeps them: the buffer is
// reduced in fixed-size pieces (non-finite and absurdly large samples count as
// silence) to a signal of 8 to 16 kHz, cut into frames of about 20 ms whose
// energies in five octave bands (a Haar wavelet tree, its DC offset tracked
// and taken out) are the only record of the signal. Each band's stationary
// noise floor is measured from its quietest frames, and the clip features
// above are measured on the band energies over that floor and
// combined by a logistic model whose parameters (music_model.cpp) were learnt
// offline from labelled recordings. The only allocations hold the band
// energies: a few floats per frame, so proportional to the buffer's length.
//
// Owns nothing but its constant model table; borrows the samples for the
// duration of a call. Stateless: safe from any number of threads while the
// samples do not change.
class MusicDetector {
public:
    static constexpr std::size_t kBands = 5;
    // Shorter buffers get the neutral estimate: the beat search needs two
    // periods of its slowest beat (40 BPM), and the clip features as long.
    static constexpr float kMinSeconds = 3.1f;
    static constexpr std::uint32_t kMinSampleRate = 4000;
    static constexpr std::uint32_t kMaxSampleRate = 8000u * 4096u;  // beyond that: the neutral estimate

    MusicEstimate analyze(std::span<const float> samples, std::uint32_t sample_rate) const;

    // The model alone: the probability for a feature vector.
    static float probability_of(const std::array<float, kFeatureCount>& features);
};

}  // namespace tavrin::audio

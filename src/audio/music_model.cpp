// Written by bench/train_music.py from the training packages of
// bench/music_data.py; review changes like any other code.
#include "audio/music_model.h"

namespace tavrin::audio::music_model {

const std::array<float, kFeatureCount> kCentre = {
    0.53229535f,  // low_energy_share
    0.2575513f,  // pause_share
    1.8793314f,  // level_spread
    0.28073925f,  // syllabic_rate
    0.5522898f,  // flux_mean
    1.039401f,  // flux_spread
    1.6218823f,  // slow_flux
    0.20448619f,  // beat_strength
    0.20046987f,  // beat_contrast
    0.13766536f,  // band_agreement
    0.99593276f,  // tilt_spread
    0.5810642f,  // band_flatness
    0.7693181f,  // continuity
};
const std::array<float, kFeatureCount> kScale = {
    0.14894661f,  // low_energy_share
    0.20193069f,  // pause_share
    1.2899355f,  // level_spread
    0.16811568f,  // syllabic_rate
    0.32208028f,  // flux_mean
    0.37989807f,  // flux_spread
    1.1759394f,  // slow_flux
    0.1937873f,  // beat_strength
    0.19232035f,  // beat_contrast
    0.14145847f,  // band_agreement
    0.45233142f,  // tilt_spread
    0.14735517f,  // band_flatness
    0.23508506f,  // continuity
};
const std::array<float, kFeatureCount> kWeight = {
    0.23104012f,  // low_energy_share
    -0.74128795f,  // pause_share
    -2.8555064f,  // level_spread
    0.13729556f,  // syllabic_rate
    0.15864478f,  // flux_mean
    -0.27840316f,  // flux_spread
    -1.1790051f,  // slow_flux
    0.6925739f,  // beat_strength
    0.10472393f,  // beat_contrast
    0.0740886f,  // band_agreement
    -0.41856042f,  // tilt_spread
    -0.08493383f,  // band_flatness
    1.7128624f,  // continuity
};
const float kBias = -1.9114697f;
const float kBeatThreshold = 0.1f;

}  // namespace tavrin::audio::music_model

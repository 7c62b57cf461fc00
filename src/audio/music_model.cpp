// Written by bench/train_music.py from the training packages of
// bench/music_data.py; review changes like any other code.
#include "audio/music_model.h"

namespace tavrin::audio::music_model {

const std::array<float, kFeatureCount> kCentre = {
    0.3853253f,  // low_energy_share
    0.07658822f,  // pause_share
    2.078563f,  // level_spread
    0.22565651f,  // syllabic_rate
    0.6335417f,  // flux_mean
    0.8675216f,  // flux_spread
    1.8034558f,  // slow_flux
    0.20405379f,  // beat_strength
    0.20110701f,  // beat_contrast
    0.14032589f,  // band_agreement
    1.0418742f,  // tilt_spread
    0.4839965f,  // band_flatness
    0.6642976f,  // continuity
};
const std::array<float, kFeatureCount> kScale = {
    0.19140646f,  // low_energy_share
    0.0965548f,  // pause_share
    1.4438261f,  // level_spread
    0.14514728f,  // syllabic_rate
    0.34193036f,  // flux_mean
    0.3730933f,  // flux_spread
    1.3778975f,  // slow_flux
    0.20758267f,  // beat_strength
    0.20545697f,  // beat_contrast
    0.15558544f,  // band_agreement
    0.47045717f,  // tilt_spread
    0.2013767f,  // band_flatness
    0.34624457f,  // continuity
};
const std::array<float, kFeatureCount> kWeight = {
    -0.46268386f,  // low_energy_share
    -0.6853616f,  // pause_share
    -0.57421637f,  // level_spread
    0.08189316f,  // syllabic_rate
    -0.48167548f,  // flux_mean
    0.03456414f,  // flux_spread
    -0.8171025f,  // slow_flux
    0.67392987f,  // beat_strength
    0.64600086f,  // beat_contrast
    0.4557364f,  // band_agreement
    0.29765674f,  // tilt_spread
    0.20078097f,  // band_flatness
    1.8492404f,  // continuity
};
const float kBias = -0.8978516f;
const float kBeatThreshold = 0.1f;

}  // namespace tavrin::audio::music_model

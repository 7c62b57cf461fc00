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
    0.14032587f,  // band_agreement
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
    -0.4626838f,  // low_energy_share
    -0.68536174f,  // pause_share
    -0.5742166f,  // level_spread
    0.08189323f,  // syllabic_rate
    -0.48167527f,  // flux_mean
    0.034564327f,  // flux_spread
    -0.81710255f,  // slow_flux
    0.67393047f,  // beat_strength
    0.6460014f,  // beat_contrast
    0.45573467f,  // band_agreement
    0.2976567f,  // tilt_spread
    0.20078094f,  // band_flatness
    1.8492405f,  // continuity
};
const float kBias = -0.89785165f;
const float kBeatThreshold = 0.1f;

}  // namespace tavrin::audio::music_model

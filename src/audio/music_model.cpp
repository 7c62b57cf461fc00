// Written by bench/train_music.py from the training packages of
// bench/music_data.py; review changes like any other code.
#include "audio/music_model.h"

namespace tavrin::audio::music_model {

const std::array<float, kFeatureCount> kCentre = {
    0.52904063f,  // low_energy_share
    0.25578058f,  // pause_share
    1.8373027f,  // level_spread
    0.28422973f,  // syllabic_rate
    0.54095984f,  // flux_mean
    1.024129f,  // flux_spread
    1.5612308f,  // slow_flux
    0.21629284f,  // beat_strength
    0.21156424f,  // beat_contrast
    0.14263271f,  // band_agreement
    0.9768239f,  // tilt_spread
    0.5841834f,  // band_flatness
    0.7671513f,  // continuity
};
const std::array<float, kFeatureCount> kScale = {
    0.14947152f,  // low_energy_share
    0.1989222f,  // pause_share
    1.2867539f,  // level_spread
    0.16864295f,  // syllabic_rate
    0.31843543f,  // flux_mean
    0.37452078f,  // flux_spread
    1.1592835f,  // slow_flux
    0.19463982f,  // beat_strength
    0.1927981f,  // beat_contrast
    0.14071031f,  // band_agreement
    0.44573703f,  // tilt_spread
    0.1467297f,  // band_flatness
    0.23416995f,  // continuity
};
const std::array<float, kFeatureCount> kWeight = {
    0.34856325f,  // low_energy_share
    -0.5322523f,  // pause_share
    -2.8974276f,  // level_spread
    0.30419663f,  // syllabic_rate
    0.48599148f,  // flux_mean
    -0.6848709f,  // flux_spread
    -1.7815849f,  // slow_flux
    2.3618836f,  // beat_strength
    -1.4955852f,  // beat_contrast
    0.093549006f,  // band_agreement
    -0.19823404f,  // tilt_spread
    -0.33454773f,  // band_flatness
    2.172524f,  // continuity
};
const float kBias = -1.8628675f;
const float kBeatThreshold = 0.1f;

}  // namespace tavrin::audio::music_model

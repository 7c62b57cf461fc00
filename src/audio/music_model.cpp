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
    0.0f,  // low_energy_share
    -0.46753138f,  // pause_share
    -1.7745551f,  // level_spread
    0.13427734f,  // syllabic_rate
    -0.5098683f,  // flux_mean
    -0.43467307f,  // flux_spread
    -0.950025f,  // slow_flux
    0.5925134f,  // beat_strength
    0.32951814f,  // beat_contrast
    0.2781519f,  // band_agreement
    -0.3850662f,  // tilt_spread
    -0.26618195f,  // band_flatness
    1.5526878f,  // continuity
};
const float kBias = -1.1726887f;
const float kBeatThreshold = 0.1f;

}  // namespace tavrin::audio::music_model

// Written by bench/train_music.py; review changes like any other code.
#include "audio/music_model.h"

namespace tavrin::audio::music_model {

const std::array<float, kFeatureCount> kCentre = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                                  0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
const std::array<float, kFeatureCount> kScale = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                                 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
const std::array<float, kFeatureCount> kWeight = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                                  0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
const float kBias = 0.0f;
const float kBeatThreshold = 0.1f;

}  // namespace tavrin::audio::music_model

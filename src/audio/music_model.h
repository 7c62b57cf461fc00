#pragma once

#include <array>

#include "audio/music_detector.h"

namespace tavrin::audio::music_model {

// The music detector's logistic model, learnt offline (bench/train_music.py
// writes music_model.cpp): each feature is centred and scaled, the weighted
// sum plus the bias is the log-odds of music.
extern const std::array<float, kFeatureCount> kCentre;
extern const std::array<float, kFeatureCount> kScale;
extern const std::array<float, kFeatureCount> kWeight;
extern const float kBias;

// The smallest beat strength at which the onset periodicity counts as a beat
// whose tempo is reported.
extern const float kBeatThreshold;

}  // namespace tavrin::audio::music_model

// Audio hot paths: the windowed DFT, the onset envelope, the autocorrelation,
// and the two analyzers as the engine calls them.
#include <benchmark/benchmark.h>

#include <span>
#include <vector>

#include "audio/bpm_energy_analyzer.h"
#include "audio/music_detector.h"
#include "audio/spectrum_analyzer.h"
#include "workloads.h"

namespace {

using tavrin::audio::BPMEnergyAnalyzer;
using tavrin::audio::SpectrumAnalyzer;
constexpr std::uint32_t kRate = 44100;

// Ten minutes of drums, shared by every audio benchmark (prefixes for shorter sizes).
const std::vector<float>& drums() {
    static const std::vector<float> samples = tavrin::bench::make_drums(std::size_t{kRate} * 600, kRate);
    return samples;
}

// arg = number of samples (analyze uses at most 1024).
void BM_DFT(benchmark::State& state) {
    const std::span<const float> samples(drums().data(), static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(SpectrumAnalyzer::compute_dft(samples));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_DFT)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

// arg = seconds of audio at 44.1 kHz; items/s counts samples.
void BM_OnsetEnvelope(benchmark::State& state) {
    const std::span<const float> samples(drums().data(), static_cast<std::size_t>(state.range(0)) * kRate);
    for (auto _ : state) benchmark::DoNotOptimize(BPMEnergyAnalyzer::compute_onset_envelope(samples, 512));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_OnsetEnvelope)->Arg(10)->Arg(600)->Unit(benchmark::kMicrosecond);

// Full autocorrelation of the envelope of `arg` seconds (quadratic).
void BM_Autocorrelation(benchmark::State& state) {
    const std::span<const float> samples(drums().data(), static_cast<std::size_t>(state.range(0)) * kRate);
    const std::vector<float> envelope = BPMEnergyAnalyzer::compute_onset_envelope(samples, 512);
    for (auto _ : state) benchmark::DoNotOptimize(BPMEnergyAnalyzer::compute_autocorrelation(envelope));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * envelope.size()));
}
BENCHMARK(BM_Autocorrelation)->Arg(10)->Arg(60)->Unit(benchmark::kMicrosecond);

void BM_SpectrumAnalyze(benchmark::State& state) {
    const std::span<const float> samples(drums().data(), static_cast<std::size_t>(state.range(0)) * kRate);
    const SpectrumAnalyzer analyzer;
    for (auto _ : state) benchmark::DoNotOptimize(analyzer.analyze(samples, kRate));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_SpectrumAnalyze)->Arg(1)->Arg(600)->Unit(benchmark::kMicrosecond);

void BM_CalculateBpm(benchmark::State& state) {
    const std::span<const float> samples(drums().data(), static_cast<std::size_t>(state.range(0)) * kRate);
    const BPMEnergyAnalyzer analyzer;
    for (auto _ : state) benchmark::DoNotOptimize(analyzer.calculate_bpm(samples, kRate));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_CalculateBpm)->Arg(1)->Arg(600)->Unit(benchmark::kMicrosecond);

// The music detector on the same loop (30 s is the clip length its cost
// goal is stated for).
void BM_MusicDetector(benchmark::State& state) {
    const std::span<const float> samples(drums().data(), static_cast<std::size_t>(state.range(0)) * kRate);
    const tavrin::audio::MusicDetector detector;
    for (auto _ : state) benchmark::DoNotOptimize(detector.analyze(samples, kRate));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples.size()));
}
BENCHMARK(BM_MusicDetector)->Arg(30)->Arg(600)->Unit(benchmark::kMicrosecond);

}  // namespace

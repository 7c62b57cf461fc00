#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin::audio {

// The interchangeable implementations of the tempo analyzer's two long sums.
// All give bit-identical results (each value is still summed in its own
// order); the analyzer picks the widest one the processor runs. Exposed so
// tests can hold every available kernel to the scalar sums.
enum class TempoKernel { kScalar, kAvx2 };

bool tempo_kernel_available(TempoKernel kernel);
TempoKernel fastest_tempo_kernel();

// energies[j] = sum of x*x over samples j*frame_size .. j*frame_size + frame_size - 1,
// in sample order, for `frames` whole frames. Returns how many of those
// samples are not a number or infinite, counted in the same pass, so a
// caller that also needs the corruption count reads the samples only once.
std::uint64_t frame_energies(TempoKernel kernel, const float* samples, std::uint64_t frames,
                             std::uint64_t frame_size, float* energies);

// out[i] = sum over j of v[j + lag] * v[j] (in order of j) for lag = first_lag + i,
// for every lag up to last_lag, which must be below v.size().
void lag_sums(TempoKernel kernel, std::span<const float> v, std::size_t first_lag, std::size_t last_lag, float* out);

}  // namespace tavrin::audio

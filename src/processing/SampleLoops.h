#pragma once

#include <cstddef>

namespace orvalis {

// The vector operations the filters share (scale, clip), as plain loops the
// compiler vectorises.
inline void scaleSamples(double* samples, size_t count, double gain) {
  for (size_t i = 0; i < count; ++i) samples[i] *= gain;
}

inline void clipSamples(double* samples, size_t count, double lo, double hi) {
  for (size_t i = 0; i < count; ++i) {
    const double v = samples[i];
    samples[i] = v < lo ? lo : (v > hi ? hi : v);
  }
}

}  // namespace orvalis

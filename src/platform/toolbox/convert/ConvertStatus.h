#pragma once

#include <cstdint>

namespace orvalis {

// Outcome of a call into the platform's converter layer. The subsystem above
// decides what to log; this layer never logs.
enum class ConvertStatus : int32_t {
  ok = 0,
  // The format is not linear PCM this layer can read or write, or the two
  // formats differ in channels or sample rate.
  formatNotSupported,
  // The converter has no such setting, or refuses it in its present state.
  propertyNotSupported,
  // The setting's value is out of range.
  badPropertyValue,
  // The input is not a whole number of frames.
  badInputSize,
  // The output buffer cannot hold the converted input.
  outputTooSmall,
  // The resampling library refused its settings or failed while running.
  resamplerFailed,
};

// A short, stable text for log lines above this layer.
const char* describeConvertStatus(ConvertStatus status);

}  // namespace orvalis

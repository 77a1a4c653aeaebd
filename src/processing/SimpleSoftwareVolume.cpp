/*
 * Turns decibels or a percentage into one linear gain fixed at construction, then scales and clips
 * chunks with it in place.
 */
#include "processing/SimpleSoftwareVolume.h"

#include <cmath>

#include "processing/SampleLoops.h"

namespace orvalis {

std::unique_ptr<SimpleSoftwareVolume> SimpleSoftwareVolume::buildWithDecibelAdjustment(double decibels) {
  return std::unique_ptr<SimpleSoftwareVolume>(new SimpleSoftwareVolume(std::pow(10.0, decibels / 20.0)));
}

// 50 % gives 50 * 0.3 - 30 = -15 dB, a gain of about 0.178.
std::unique_ptr<SimpleSoftwareVolume> SimpleSoftwareVolume::buildWithiTunesAdjustment(double percent) {
  // A negative percentage would otherwise become a negative gain, inverting
  // the polarity; it is silence like 0 %.
  const double gain = percent > 0 ? std::pow(10.0, (percent * 0.3 - 30.0) / 20.0) : 0.0;
  return std::unique_ptr<SimpleSoftwareVolume>(new SimpleSoftwareVolume(gain));
}

std::shared_ptr<AudioChunk> SimpleSoftwareVolume::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  const size_t count = size_t(chunk->samples()) * 2;
  scaleSamples(chunk->buffer(), count, scalarAdjustment_);
  // Clipping must follow the scaling, because a gain above 0 dB can push samples past full scale.
  clipSamples(chunk->buffer(), count, -1.0, 1.0);
  return chunk;
}

}  // namespace orvalis

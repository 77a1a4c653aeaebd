/*
 * Folds stereo to mono by averaging the two samples of a frame before overwriting both: 0.5 and
 * -0.1 become 0.2 twice.
 */
#include "processing/MonophonicFilter.h"

namespace orvalis {

std::shared_ptr<AudioChunk> MonophonicFilter::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  double* s = chunk->buffer();
  const int64_t frames = chunk->samples();
  for (int64_t i = 0; i < frames; ++i) {
    const double m = (s[2 * i] + s[2 * i + 1]) * 0.5;
    s[2 * i] = s[2 * i + 1] = m;
  }
  return chunk;
}

}  // namespace orvalis

/*
 * Flips the polarity of interleaved stereo by scaling with -1.0; the sample count is therefore
 * twice the frame count.
 */
#include "processing/InvertPolarityFilter.h"

#include "processing/SampleLoops.h"

namespace orvalis {

std::shared_ptr<AudioChunk> InvertPolarityFilter::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  scaleSamples(chunk->buffer(), size_t(chunk->samples()) * 2, -1.0);
  return chunk;
}

}  // namespace orvalis

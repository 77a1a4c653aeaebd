#pragma once

#include <memory>

#include "processing/AudioFilter.h"

namespace orvalis {

// Inverts the sign of every sample, in place; no clipping.
class InvertPolarityFilter final : public AudioFilter {
 public:
  InvertPolarityFilter() = default;
  // The filter's thread.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;
};

}  // namespace orvalis

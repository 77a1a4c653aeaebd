#pragma once

#include <memory>

#include "processing/AudioFilter.h"

namespace orvalis {

// Replaces both channels of each frame by their mean, in place.
class MonophonicFilter final : public AudioFilter {
 public:
  MonophonicFilter() = default;
  // The filter's thread.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;
};

}  // namespace orvalis

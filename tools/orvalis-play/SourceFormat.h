#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvalis::play {

// What a file holds before the reader maps it to the chain's stereo doubles.
struct SourceFormat {
  uint32_t channels = 0;
  bool isFloat = false;  // linear PCM of floating-point samples
};

// nullopt when the file cannot be opened by the decoder.
std::optional<SourceFormat> sourceFormatOf(const std::string& path);

}  // namespace orvalis::play

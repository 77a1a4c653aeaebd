#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Plugins/CoreAudioFormatConverter/AbstractCoreAudioDitheredConverter.h"

namespace orvalis {

// The platform converter with its noise-shaped dither.
class CoreAudioNoiseShapingFormatConverter final : public AbstractCoreAudioDitheredConverter {
 public:
  static std::string name() { return "CoreAudio (Noise Shaped Dither)"; }
  static uint32_t ditheringAlgorithm() { return 2; }
  // Any thread. This converter, or a plain one when dither cannot be set up.
  static std::unique_ptr<FormatConverter> buildWithInputFormat(const AudioStreamBasicDescription& input,
                                                               const AudioStreamBasicDescription& output,
                                                               uint32_t ditheredBitDepth) {
    return buildAs<CoreAudioNoiseShapingFormatConverter>(input, output, ditheredBitDepth);
  }

 private:
  friend class AbstractCoreAudioDitheredConverter;
  CoreAudioNoiseShapingFormatConverter() = default;
};

}  // namespace orvalis

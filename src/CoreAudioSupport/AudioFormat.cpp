#include "CoreAudioSupport/AudioFormat.h"

#include "CoreAudioSupport/AudioTypePrinter.h"

namespace orvalis {

AudioFormat AudioFormat::buildWithFormat(const AudioStreamBasicDescription& format) {
  AudioFormat f;
  f.fmt = format;
  return f;
}

std::string AudioFormat::description() const {
  return AudioTypePrinter::stringForAudioStreamBasicDescription(fmt);
}

}  // namespace orvalis

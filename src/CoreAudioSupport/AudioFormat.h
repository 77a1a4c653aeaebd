#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/AudioStreamBasicDescription.h"

namespace orvalis {

// One physical format of a stream with the range of rates it accepts. A
// record rate of 0 means any rate of the range. A value; any thread.
struct AudioFormat final {
  int64_t minSampleRate = 0;
  int64_t maxSampleRate = 0;
  AudioStreamBasicDescription fmt{};

  // The format with a rate range of 0 to 0.
  static AudioFormat buildWithFormat(const AudioStreamBasicDescription& format);

  // Not float and non-mixable: samples reach the hardware unchanged.
  bool isIntegerMode() const {
    return (fmt.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonMixable)) ==
           kAudioFormatFlagIsNonMixable;
  }
  bool isLPCM() const { return fmt.mFormatID == kAudioFormatLinearPCM; }
  bool isFloat() const { return (fmt.mFormatFlags & kAudioFormatFlagIsFloat) != 0; }
  bool isStereo() const { return fmt.mChannelsPerFrame > 1; }

  // The format text of AudioTypePrinter.
  std::string description() const;

  // Same record and same rate range.
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace orvalis

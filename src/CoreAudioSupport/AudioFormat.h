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

  // Whether the format takes `rate`: its own rate, or one within its range
  // when its record rate is 0.
  bool isMatchForSampleRate(int64_t rate) const;
  // Whether `candidate` is strictly better than this format, the best so far,
  // for a track of `rate` and `bitDepth` with integer mode wanted or not,
  // under the limitBitDepth setting (read at every call) or the given limit
  // (0 optimal, 1 maximum, 2 or more a ceiling).
  bool isFormat(const AudioFormat& candidate, int64_t rate, int64_t bitDepth, bool integerMode) const;
  bool isFormat(const AudioFormat& candidate, int64_t rate, int64_t bitDepth, bool integerMode,
                int64_t limitBitDepth) const;

  // The format text of AudioTypePrinter.
  std::string description() const;

  // Same record and same rate range.
  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace orvalis

#pragma once

#include <optional>
#include <string>

#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/hal/HalTypes.h"

namespace orvalis {

// Text of formats, format flags, format IDs and status codes for logs and
// the device-information window. Any thread.
class AudioTypePrinter final {
 public:
  AudioTypePrinter() = delete;

  // "[ kAudioFormatFlagIsSignedInteger kAudioFormatFlagIsPacked ]"; "[ ]" for 0.
  static std::string stringForFormatFlags(uint32_t flags);
  // The four bytes, most significant first: "lpcm".
  static std::string stringForFormatID(uint32_t formatId);
  static std::string stringForAudioStreamBasicDescription(const AudioStreamBasicDescription& format);
  // The four bytes of the status as text; nullopt when they are not printable.
  static std::optional<std::string> stringForOSStatus(OSStatus status);
};

}  // namespace orvalis

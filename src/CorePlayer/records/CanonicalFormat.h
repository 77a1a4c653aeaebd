#pragma once

#include <cstdint>

#include "platform/audio/AudioStreamBasicDescription.h"

namespace orvalis {

// The one sample format in which audio travels between the reader, the
// filters and the chain buffers: linear PCM, interleaved stereo, native-endian
// 64-bit floats, packed; left then right, nominal full scale -1.0 to +1.0.
// Every frame count of chunks and chain buffers counts these 16-byte frames.
// Any thread.
class CanonicalFormat final {
 public:
  static constexpr uint32_t kBytesPerFrame = 16;
  static constexpr uint32_t kChannels = 2;

  // Sample rate 0: the rate belongs to the chain, not to the format.
  static constexpr AudioStreamBasicDescription canonicalFormat() {
    AudioStreamBasicDescription f;
    f.mSampleRate = 0;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = kBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = kBytesPerFrame;
    f.mChannelsPerFrame = kChannels;
    f.mBitsPerChannel = 64;
    f.mReserved = 0;
    return f;
  }

  static constexpr AudioStreamBasicDescription canonicalFormatWithSampleRate(double sampleRate) {
    AudioStreamBasicDescription f = canonicalFormat();
    f.mSampleRate = sampleRate;
    return f;
  }

  CanonicalFormat() = delete;
};

static_assert(CanonicalFormat::canonicalFormat().mFormatFlags == 9);
static_assert(CanonicalFormat::canonicalFormat().mBytesPerFrame == 2 * sizeof(double));

}  // namespace orvalis

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioFormat.h"
#include "CoreAudioSupport/OutputStream.h"
#include "platform/hal/HalTypes.h"

namespace orvalis {

// One output stream of a device. Queries go to the device layer each time;
// the fields are set while the object is built and only read afterwards.
// Any thread.
class AudioStream final : public OutputStream {
 public:
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // The device's output stream IDs in the layer's order; nullopt when the
  // list cannot be read.
  static std::optional<std::vector<AudioObjectID>> allAudioStreamIDsForDeviceId(AudioObjectID deviceId);
  // One stream object per ID, each built and post-initialised.
  static std::vector<std::shared_ptr<AudioStream>> allAudioStreamForDeviceId(AudioObjectID deviceId);
  static std::shared_ptr<AudioStream> buildWithStreamId(AudioObjectID streamId, int64_t streamIdx);

  void postInit();
  void readStartingChannel();
  void readTotalChannels();

  // All zero (rate range 0 to 0) when the read fails.
  AudioFormat currentPhysicalFormat() const;
  AudioFormat currentVirtualFormat() const;
  // In the layer's order; empty when the list cannot be read.
  std::vector<AudioFormat> allPhysicalFormats() const;
  bool hasStereoFormat() const { return totalChannels_ > 1; }
  // True when a new physical format was written; false when nothing was
  // (already in that format, or refused, which is logged).
  bool setPhysicalFormat(const AudioFormat& format);
  std::string description() const;

  AudioObjectID streamId() const { return streamId_; }
  uint32_t totalChannels() const { return totalChannels_; }
  int64_t streamIdx() const override { return streamIdx_; }
  int64_t startingChannel() const override { return startingChannel_; }

 private:
  AudioStream(AudioObjectID streamId, int64_t streamIdx) : streamId_(streamId), streamIdx_(streamIdx) {}
  AudioFormat readFormat(uint32_t selector) const;

  AudioObjectID streamId_;
  uint32_t totalChannels_ = 0;
  int64_t streamIdx_;
  int64_t startingChannel_ = 0;
};

}  // namespace orvalis

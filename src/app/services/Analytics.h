#pragma once

#include <cstdint>
#include <string>

namespace orvalis {

// Usage events for the analytics service, found in the service registry
// under "Analytics". Callers never wait: an implementation builds its
// request on the caller's thread and sends it elsewhere, and sends nothing
// while analytics are switched off.
class Analytics {
 public:
  static constexpr const char* kProtocolName = "Analytics";
  virtual ~Analytics() = default;

  virtual void sendLaunchData() = 0;
  // A file began to play at this output rate on this device.
  virtual void sendPlaybackSampleRate(int64_t sampleRate, const std::string& deviceName) = 0;
};

}  // namespace orvalis

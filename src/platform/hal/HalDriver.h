#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/hal/HalTypes.h"

namespace orvalis {

// What the IOKit-style registry stand-in knows about one audio engine (one
// device) and its streams.
struct IORegistryStreamFormat {
  bool mixable = true;
  uint32_t numericRepresentation = 0;  // 'sint' signed integer, 'IEEE' float
};
struct IORegistryStream {
  std::vector<std::string> classChain;  // most derived first, ends in "IOAudioStream" when it is one
  int64_t available = 1;
  int64_t direction = 0;  // 0 output, 1 input
  std::vector<IORegistryStreamFormat> formats;
};
struct IORegistryEngine {
  std::string globalUniqueId;
  bool canOpen = true;
  std::vector<IORegistryStream> streams;
};

// One driver hosted by the device server: the object model behind the
// AudioObject... and AudioDevice... calls of AudioHardware.h, with the same
// contracts. Implementations are thread-safe; every call may come from any
// thread except where noted.
class HalDriver {
 public:
  virtual ~HalDriver() = default;

  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       uint32_t qualifierSize, const void* qualifier, uint32_t* outSize) = 0;
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   uint32_t qualifierSize, const void* qualifier, uint32_t* ioSize,
                                   void* outData) = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   uint32_t qualifierSize, const void* qualifier, uint32_t size,
                                   const void* data) = 0;
  virtual OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       AudioObjectPropertyListenerProc proc, void* clientData) = 0;
  virtual OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc proc, void* clientData) = 0;

  virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                  AudioDeviceIOProcID* outId) = 0;
  virtual OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outId, AudioObjectID device,
                                           IODispatchQueue* queue, AudioDeviceIOBlock block) = 0;
  virtual OSStatus startIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) = 0;
  virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) = 0;

  // The registry stand-in's view of the driver's devices.
  virtual std::vector<IORegistryEngine> ioRegistryEngines() const { return {}; }
};

// A driver's answer to getPropertyData, from the bytes it read: a list
// (elementSize > 0) as many whole elements as fit in *ioSize, any other value
// whole or kAudioHardwareBadPropertySizeError. *ioSize becomes the bytes
// copied.
inline OSStatus copyPropertyBytes(const std::vector<uint8_t>& bytes, size_t elementSize, uint32_t* ioSize,
                                  void* outData) {
  size_t n = bytes.size();
  if (elementSize == 0) {
    if (*ioSize < n) return kAudioHardwareBadPropertySizeError;
  } else {
    n = std::min<size_t>(n, *ioSize / elementSize * elementSize);
  }
  if (n) std::memcpy(outData, bytes.data(), n);
  *ioSize = static_cast<uint32_t>(n);
  return kAudioHardwareNoError;
}

// The device server: the driver that the AudioHardware.h calls reach.
class HardwareServer final {
 public:
  // Any thread. The installed driver; when none was installed, the driver
  // of the table that ORVALIS_DRIVER or the setting "_Driver" chooses
  // ("auto": ALSA when the machine has a sound card), falling back to the
  // simulated driver with the devices of ORVALIS_DEVICES or the built-in set.
  static std::shared_ptr<HalDriver> driver();

  // Start-up and tests, before devices are used. Replaces the driver and
  // answers the previous one; null restores the default on next use.
  static std::shared_ptr<HalDriver> install(std::shared_ptr<HalDriver> driver);

  // Any thread. Why the default driver could not use the file named by
  // ORVALIS_DEVICES (and fell back to the built-in devices), and which of the
  // simulated devices cannot play and why, one line each; empty when all is
  // well. Makes the default driver when none is installed yet. For the layer
  // above to log and the tools to print. Without the devices' lines when
  // withDevices is false.
  static std::string defaultDriverProblem(bool withDevices = true);

  // Any thread. One line for the user when the default driver is not the
  // one asked for ("no sound card: the simulated devices stand in"); empty
  // otherwise.
  static std::string defaultDriverNote();
};

}  // namespace orvalis

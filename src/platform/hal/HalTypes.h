#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioStreamBasicDescription.h"

namespace orvalis {

// The device server's vocabulary: objects, property addresses, status codes,
// buffer lists and time stamps. Property selectors, scopes and status codes
// are four-character codes so that logs can show them as text.

using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using OSStatus = int32_t;

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector = 0;
  AudioObjectPropertyScope mScope = 0;
  AudioObjectPropertyElement mElement = 0;
  friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glbl");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outs");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("ins ");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourCharCode("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMaster = 0;
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourCharCode("****");

// System object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dvls");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dout");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDeviceForUID = fourCharCode("uid>");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyRunLoop = fourCharCode("ntfl");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertySleepingIsAllowed = fourCharCode("slpk");

// Any object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("name");

// Devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("duid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourCharCode("mdid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCharCode("trnt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    fourCharCode("rts#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCharCode("rate");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo =
    fourCharCode("st2c");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCharCode("strs");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCharCode("scfg");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = fourCharCode("excl");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCharCode("bfsz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = fourCharCode("bfs#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIOCycleUsage = fourCharCode("cycu");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIOProcStreamUsage = fourCharCode("prsu");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCharCode("aliv");
inline constexpr AudioObjectPropertySelector kAudioDeviceProcessorOverload = fourCharCode("ovld");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourCharCode("runn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = fourCharCode("vsca");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeDecibels = fourCharCode("vdbl");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeRangeDecibels = fourCharCode("vdb#");
inline constexpr AudioObjectPropertySelector kAudioHardwareServiceDeviceProperty_VirtualMasterVolume =
    fourCharCode("vmst");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = fourCharCode("mutd");

// Streams.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = fourCharCode("phfm");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourCharCode("vifm");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats =
    fourCharCode("phf#");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = fourCharCode("stch");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = fourCharCode("sdir");

// Transport types.
inline constexpr uint32_t kAudioDeviceTransportTypeAirPlay = fourCharCode("airp");
inline constexpr uint32_t kAudioDeviceTransportTypeUSB = fourCharCode("usb ");
inline constexpr uint32_t kAudioDeviceTransportTypeBuiltIn = fourCharCode("bltn");
inline constexpr uint32_t kAudioDeviceTransportTypePCI = fourCharCode("pci ");
inline constexpr uint32_t kAudioDeviceTransportTypeHDMI = fourCharCode("hdmi");

// Status codes: 0 is success, anything else failure.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("nrun"));
inline constexpr OSStatus kAudioHardwareGeneralError = static_cast<OSStatus>(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("prop"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("size"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("ilop"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("obj?"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("dev?"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCharCode("str?"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError =
    static_cast<OSStatus>(fourCharCode("unsp"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(fourCharCode("fmt?"));
inline constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCharCode("perm"));
inline constexpr OSStatus kAudioHardwareValueOutOfRangeError = static_cast<OSStatus>(fourCharCode("rang"));

// A sentence for a status code, the "platform's error description" of logs.
std::string AudioHardwareStatusText(OSStatus status);

struct AudioValueRange {
  double mMinimum = 0;
  double mMaximum = 0;
  friend bool operator==(const AudioValueRange&, const AudioValueRange&) = default;
};
static_assert(sizeof(AudioValueRange) == 16);

// One entry of a stream's available physical formats: a record with the rate
// range it accepts; a record rate of 0 means "any rate of the range".
struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// Variable length: mNumberBuffers entries follow. Allocate with
// makeAudioBufferList; address entries through buffer().
struct AudioBufferList {
  uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];

  AudioBuffer& buffer(uint32_t i) { return *(mBuffers + i); }
  const AudioBuffer& buffer(uint32_t i) const { return *(mBuffers + i); }
};

inline constexpr size_t audioBufferListSize(uint32_t buffers) {
  return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers == 0 ? 1 : buffers);
}

struct AudioBufferListDeleter {
  void operator()(AudioBufferList* list) const noexcept;
};
// A buffer list of byteSize bytes (at least one entry's room), zeroed.
using AudioBufferListPtr = std::unique_ptr<AudioBufferList, AudioBufferListDeleter>;
AudioBufferListPtr makeAudioBufferList(size_t byteSize);

// Time of one I/O cycle: frames since the device started and the process
// clock's time in nanoseconds.
struct AudioTimeStamp {
  double mSampleTime = 0;
  uint64_t mHostTime = 0;
  double mRateScalar = 1.0;
  uint32_t mFlags = 0;
};
inline constexpr uint32_t kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr uint32_t kAudioTimeStampHostTimeValid = 1u << 1;

struct IOProcHandle;  // opaque
using AudioDeviceIOProcID = IOProcHandle*;

// Function-style procedure: called once per I/O cycle on the device's
// real-time thread. Must not block, allocate or make system calls.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime,
                                       void* clientData);
// Callback-style procedure; same contract.
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData,
                                              const AudioTimeStamp* inputTime, AudioBufferList* outputData,
                                              const AudioTimeStamp* outputTime)>;

// A serial queue on which a callback-style procedure would run instead of
// the device's own thread. Declared for the interface's shape; the simulated
// driver runs every procedure on its real-time thread and refuses a queue.
class IODispatchQueue;

// Called on the server's notification thread, never on the thread that made
// the change and never under a lock of the server.
using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, uint32_t numberAddresses,
                                                     const AudioObjectPropertyAddress* addresses,
                                                     void* clientData);

// Data of kAudioDevicePropertyIOProcStreamUsage: 12 + 4 x streams bytes.
struct AudioHardwareIOProcStreamUsage {
  void* mIOProc;
  uint32_t mNumberStreams;
  uint32_t mStreamIsOn[1];
};
inline constexpr size_t ioProcStreamUsageSize(uint32_t streams) {
  return offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) + 4 * size_t(streams);
}

// Text of a four-character code, most significant byte first ("lpcm").
std::string fourCharCodeText(uint32_t code);

}  // namespace orvalis

#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/hal/HalTypes.h"

namespace orvalis {

// The simulated driver's devices as described in JSON:
//
// { "changeDelayMs": 10, "defaultOutput": "uid",
//   "devices": [ { "name": ..., "uid": ..., "modelUid": ..., "transport": "usb ",
//     "nominalRate": 44100, "nominalRates": [44100, [88200, 192000]],   (default: from the formats)
//     "preferredStereo": [1, 2], "hogPid": -1,
//     "bufferFrameSize": 512, "bufferFrameSizeRange": [14, 4096], "stickyMaximum": false,
//     "ioCycleUsage": 1.0,
//     "volume": { "control": "scalar" | "virtual", "scalar": 1.0, "minDb": -96, "maxDb": 0 },
//     "mute": false, "alive": true, "sink": "discard" | "memory" | "wav:/path/file.wav",
//     "faults": { "refuse": ["rate", ...], "unannounced": ["format", ...],
//                 "removeAfterCycles": 100 },   (removed once it ran 100 I/O cycles)
//     "streams": [ { "direction": "output", "startingChannel": 1, "channels": 2, "current": 0,
//                    "ioClass": ["VendorAudioStream", "IOAudioStream"],
//                    "formats": [ { "bits": 24, "bytes": 4, "type": "int" | "float", "mixable": true,
//                                   "channels": 2, "rates": [44100, 48000] | "rateRange": [44100, 768000] } ]
//                                   } ] } ] }
//
// Fault names: "hog", "rate", "format", "bufferSize", "ioCycleUsage", "running", "volume", "mute".

struct SimulatedStreamDescription {
  bool output = true;
  uint32_t startingChannel = 1;
  uint32_t channels = 2;
  std::vector<AudioStreamRangedDescription> formats;
  size_t currentFormat = 0;
  std::vector<std::string> ioClassChain{"IOAudioStream"};
};

enum class SimulatedVolumeKind { none, scalar, virtualMaster };

struct SimulatedDeviceDescription {
  std::string name;
  std::string uid;
  std::string modelUid;
  uint32_t transportType = kAudioDeviceTransportTypeUSB;
  std::vector<AudioValueRange> nominalRates;
  double nominalRate = 44100;
  uint32_t preferredLeft = 1;
  uint32_t preferredRight = 2;
  int32_t hogPid = -1;
  uint32_t bufferFrameSize = 512;
  AudioValueRange bufferFrameSizeRange{14, 4096};
  bool stickyMaximum = false;
  float ioCycleUsage = 1.0f;
  SimulatedVolumeKind volumeKind = SimulatedVolumeKind::none;
  float volume = 1.0f;
  AudioValueRange decibelRange{-96, 0};
  bool hasMute = false;
  bool mute = false;
  bool alive = true;
  std::string sink = "discard";
  std::set<AudioObjectPropertySelector> refused;
  std::set<AudioObjectPropertySelector> unannounced;
  uint64_t removeAfterCycles = 0;  // 0: never
  std::vector<SimulatedStreamDescription> streams;
};

struct SimulatedDeviceSet {
  std::vector<SimulatedDeviceDescription> devices;
  std::string defaultOutputUid;
  double changeDelaySeconds = 0.01;
  // Devices of the set that the output subsystem cannot play on (no output
  // stream carries their stereo pair), each named with the reason. They stay
  // in the set, as such hardware stays on a system.
  std::vector<std::string> unplayable;
};

// The largest description read.
inline constexpr size_t kMaxDeviceFileBytes = size_t(4) << 20;

// Parses a device set; on failure answers nullopt with the reason in *error,
// which names the device at fault. Values no device could serve are
// failures: formats other than integers of 1 to 32 bits in 1 to 4 bytes and
// floats in 4 or 8 bytes, rates outside 1 kHz to 1.536 MHz, buffer sizes
// outside 1 to 65536 frames, more than 128 channels in a stream or 256 in
// all streams of a device.
// The functions below may be called from any thread.
std::optional<SimulatedDeviceSet> parseSimulatedDeviceSet(const std::string& json, std::string* error);
std::optional<SimulatedDeviceSet> loadSimulatedDeviceSet(const std::filesystem::path& path,
                                                         std::string* error);

// The compiled-in set: a stereo DAC, an 8-channel interface with its pair on
// channels 3-4, a device with one mono stream per side, an AirPlay-type
// device, a 48 kHz-family device without volume, a 16-bit 44.1/48 kHz device.
const std::string& builtInSimulatedDevicesJson();
SimulatedDeviceSet builtInSimulatedDeviceSet();

// The selector a fault name stands for; 0 for an unknown name.
AudioObjectPropertySelector faultSelectorForName(const std::string& name);

// The record of a linear PCM format: container bytes per sample, valid bits,
// integer or float, mixable or not, interleaved channels.
AudioStreamBasicDescription makeLinearPCMFormat(uint32_t bits, uint32_t bytesPerSample, bool isFloat,
                                                bool mixable, uint32_t channels, double rate = 0);

}  // namespace orvalis

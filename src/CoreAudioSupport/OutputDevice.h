#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioFormat.h"
#include "CoreAudioSupport/OutputDeviceVolumeControl.h"
#include "CoreAudioSupport/OutputStream.h"
#include "platform/hal/HalTypes.h"

namespace orvalis {

// Called once per device I/O cycle on the device's real-time thread with one
// output buffer per device stream, in stream order. Must neither block nor
// allocate.
using AudioDeviceIOCallback = AudioDeviceIOBlock;

// An output device as the player, the audio chain and the preout worker use
// it. Queries may come from any thread; changes are serialised by the device.
class OutputDevice {
 public:
  virtual ~OutputDevice() = default;

  // Preout worker's queue (or any thread but the I/O thread). True when the
  // I/O procedure was started.
  virtual bool start(AudioDeviceIOCallback callback) = 0;
  virtual bool startOnQueue(AudioDeviceIOCallback callback, IODispatchQueue* queue) = 0;
  // Any thread but the I/O thread. When it returns no callback runs or will run.
  virtual void stop() = 0;
  // Main thread. Gives the device back as it was found: buffer size, rate
  // and formats, then exclusive access. Callers stop I/O first. A stand-in
  // without hardware to give back keeps this default, which changes nothing.
  virtual void shutdown() {}
  virtual std::vector<AudioFormat> allFormats() const = 0;
  // Main thread; blocks for each change's confirmation. Takes the device for
  // exclusive use where allowed and sets the format's rate and the format on
  // every stream, the stream usage, buffer size and I/O cycle usage. A
  // stand-in without hardware keeps this default, which changes nothing.
  virtual void configureWithFormat(const AudioFormat& /*format*/) {}
  virtual std::string uid() const = 0;
  virtual std::string modelUid() const = 0;
  virtual std::string name() const = 0;
  virtual AudioFormat physicalFormat() const = 0;
  virtual AudioFormat virtualFormat() const = 0;
  virtual int64_t bufferSize() const = 0;
  virtual int64_t sampleRate() const = 0;
  virtual std::vector<int64_t> supportedSampleRates() const = 0;
  virtual bool isHogged() const = 0;
  virtual bool isIntegerModeCapable() const = 0;
  virtual bool isIntegerMode() const = 0;
  virtual int64_t leftChannel() const = 0;
  virtual int64_t rightChannel() const = 0;
  virtual std::shared_ptr<OutputStream> leftStream() const = 0;
  virtual std::shared_ptr<OutputStream> rightStream() const = 0;
  virtual uint32_t totalChannels() const = 0;
  // Owned by the caller; null when it cannot be read.
  virtual AudioBufferListPtr streamConfiguration() const = 0;
  virtual bool running() const = 0;
  virtual std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const = 0;
};

}  // namespace orvalis

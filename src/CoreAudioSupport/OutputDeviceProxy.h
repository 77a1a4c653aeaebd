#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioFormat.h"
#include "CoreAudioSupport/OutputDevice.h"

namespace orvalis {

// The format to switch a device to: starting from `current` (which wins every
// tie), each linear PCM format of `formats` in order that is better than the
// best so far (AudioFormat::isFormat under `limitBitDepth`) replaces it;
// one-channel formats count only on a device whose stream has one channel. A
// range format comes back carrying the rate it will run at. Any thread.
AudioFormat selectFormat(const AudioFormat& current, const std::vector<AudioFormat>& formats,
                         uint32_t totalChannels, int64_t rate, int64_t bitDepth, bool integerMode,
                         int64_t limitBitDepth);

// The highest bits per channel among `formats` (of any kind), ignoring those
// above a ceiling of 2 or more; 0 when none is left. Any thread.
int64_t maxBitDepthOf(const std::vector<AudioFormat>& formats, int64_t limitBitDepth);

// What the player holds instead of a device: every OutputDevice operation
// goes unchanged to the device, and the format choice for a track and a few
// derived answers are added. Threads as for OutputDevice.
class OutputDeviceProxy final : public OutputDevice {
 public:
  // Any thread. Null when given none.
  static std::shared_ptr<OutputDeviceProxy> buildWithOutputDevice(std::shared_ptr<OutputDevice> device);

  OutputDeviceProxy(const OutputDeviceProxy&) = delete;
  OutputDeviceProxy& operator=(const OutputDeviceProxy&) = delete;

  const std::shared_ptr<OutputDevice>& device() const { return device_; }

  // Any thread. The limitBitDepth setting is read at every call.
  AudioFormat formatMatchingSampleRate(int64_t rate, int64_t bitDepth, bool integerMode) const;
  // Main thread; blocks for the device's confirmations.
  void configureWithSampleRate(int64_t rate, int64_t bitDepth, bool integerMode);
  // Any thread. The highest standard rate the device takes, 0 when none.
  int64_t maxSampleRate() const;
  // Any thread. The limitBitDepth setting is read at every call.
  int64_t maxBitDepth() const;

  // OutputDevice, forwarded.
  bool start(AudioDeviceIOCallback callback) override { return device_->start(std::move(callback)); }
  bool startOnQueue(AudioDeviceIOCallback callback, IODispatchQueue* queue) override {
    return device_->startOnQueue(std::move(callback), queue);
  }
  void stop() override { device_->stop(); }
  void shutdown() override { device_->shutdown(); }
  std::vector<AudioFormat> allFormats() const override { return device_->allFormats(); }
  void configureWithFormat(const AudioFormat& format) override { device_->configureWithFormat(format); }
  std::string uid() const override { return device_->uid(); }
  std::string modelUid() const override { return device_->modelUid(); }
  std::string name() const override { return device_->name(); }
  AudioFormat physicalFormat() const override { return device_->physicalFormat(); }
  AudioFormat virtualFormat() const override { return device_->virtualFormat(); }
  int64_t bufferSize() const override { return device_->bufferSize(); }
  int64_t sampleRate() const override { return device_->sampleRate(); }
  std::vector<int64_t> supportedSampleRates() const override { return device_->supportedSampleRates(); }
  bool isHogged() const override { return device_->isHogged(); }
  bool isIntegerModeCapable() const override { return device_->isIntegerModeCapable(); }
  // Whether the device's current physical format is in integer mode.
  bool isIntegerMode() const override;
  int64_t leftChannel() const override { return device_->leftChannel(); }
  int64_t rightChannel() const override { return device_->rightChannel(); }
  std::shared_ptr<OutputStream> leftStream() const override { return device_->leftStream(); }
  std::shared_ptr<OutputStream> rightStream() const override { return device_->rightStream(); }
  uint32_t totalChannels() const override { return device_->totalChannels(); }
  AudioBufferListPtr streamConfiguration() const override { return device_->streamConfiguration(); }
  bool running() const override { return device_->running(); }
  std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const override {
    return device_->volumeControl();
  }

 private:
  struct Passkey {};

 public:
  OutputDeviceProxy(Passkey, std::shared_ptr<OutputDevice> device) : device_(std::move(device)) {}

 private:
  const std::shared_ptr<OutputDevice> device_;
};

}  // namespace orvalis

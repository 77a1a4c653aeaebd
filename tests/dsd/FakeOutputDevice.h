/*
 * Answers device queries from three stored values and refuses to play. The model ID, name and rate
 * list given at construction come back through the getters, and uid() and sampleRate() are derived
 * from them. start() and startOnQueue() return false and running() stays false, so code under test
 * can ask about the device but gets no audio callback from it.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"

namespace orvalis::test {

// A device that answers only what the DSD side reads: its model, name and
// rate list. Everything else reports an idle device without streams.
class FakeOutputDevice final : public OutputDevice {
 public:
  FakeOutputDevice(std::string modelUid, std::string name, std::vector<int64_t> rates)
      : modelUid_(std::move(modelUid)), name_(std::move(name)), rates_(std::move(rates)) {}

  // Replaces the whole list, which also changes what sampleRate() reports. There is no lock, so
  // don't call it while another thread reads the rates.
  void setSupportedSampleRates(std::vector<int64_t> rates) { rates_ = std::move(rates); }

  bool start(AudioDeviceIOCallback) override { return false; }
  bool startOnQueue(AudioDeviceIOCallback, IODispatchQueue*) override { return false; }
  void stop() override {}
  std::vector<AudioFormat> allFormats() const override { return {}; }
  // A model "M" gives "M:0", so two fakes of the same model also share their uid.
  std::string uid() const override { return modelUid_ + ":0"; }
  std::string modelUid() const override { return modelUid_; }
  std::string name() const override { return name_; }
  AudioFormat physicalFormat() const override { return {}; }
  AudioFormat virtualFormat() const override { return {}; }
  int64_t bufferSize() const override { return 0; }
  // The first rate counts as the current one: {44100, 88200} reports 44100. The check matters
  // because front() on an empty vector is undefined.
  int64_t sampleRate() const override { return rates_.empty() ? 0 : rates_.front(); }
  std::vector<int64_t> supportedSampleRates() const override { return rates_; }
  bool isHogged() const override { return false; }
  bool isIntegerModeCapable() const override { return false; }
  bool isIntegerMode() const override { return false; }
  int64_t leftChannel() const override { return 1; }
  int64_t rightChannel() const override { return 2; }
  std::shared_ptr<OutputStream> leftStream() const override { return nullptr; }
  std::shared_ptr<OutputStream> rightStream() const override { return nullptr; }
  uint32_t totalChannels() const override { return 2; }
  AudioBufferListPtr streamConfiguration() const override { return nullptr; }
  bool running() const override { return false; }
  std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const override { return nullptr; }

 private:
  std::string modelUid_;
  std::string name_;
  std::vector<int64_t> rates_;
};

}  // namespace orvalis::test

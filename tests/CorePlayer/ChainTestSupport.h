#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "CorePlayer/AudioChainDelegate.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"

namespace orvalis::test {

// A reader over generated frames: frame i carries (i, -i), so that every
// frame's place in the track can be checked after the chain. It ends the
// way the file reader does: a read of nothing sets eof and answers null.
class GeneratedStrategy final : public AudioFileIOStrategy {
 public:
  struct Shape {
    int64_t sampleRate = 44100;
    uint32_t bitDepth = 16;
    uint64_t totalFrames = 441000;
    uint64_t chunkFrames = 44100;
    // When set, chunk sizes cycle through these instead.
    std::vector<uint64_t> chunkSizes;
    uint64_t startFrame = 0;
    bool dsd = false;
    double volumeAdjustment = 0;
    // Reads from this frame on answer null without reaching the end.
    uint64_t failFrom = std::numeric_limits<uint64_t>::max();
    std::string url = "file:///Music/generated.wav";
  };

  explicit GeneratedStrategy(Shape shape) : shape_(std::move(shape)), currentFrame_(shape_.startFrame) {}
  GeneratedStrategy(const GeneratedStrategy&) = delete;
  GeneratedStrategy& operator=(const GeneratedStrategy&) = delete;

  // Runs on the reading thread before each read, with the read's index
  // counted from 0. Set before reading starts.
  void setBeforeRead(std::function<void(int)> hook) { beforeRead_ = std::move(hook); }
  int readCount() const { return reads_; }

  void close() override {}
  void seek(double seconds) override;
  std::shared_ptr<AudioChunk> readChunk() override;
  std::string fileUrl() const override { return shape_.url; }
  uint32_t bitDepth() const override { return shape_.bitDepth; }
  int64_t sampleRate() const override { return shape_.sampleRate; }
  uint64_t totalFrames() const override { return totalFrames_(); }
  uint64_t currentFrame() const override { return currentFrame_; }
  bool eof() const override { return eof_; }
  double volumeAdjustment() const override { return shape_.volumeAdjustment; }
  bool dsd() const override { return shape_.dsd; }

 private:
  uint64_t totalFrames_() const { return eof_ ? currentFrame_ : shape_.totalFrames; }

  Shape shape_;
  uint64_t currentFrame_;
  bool eof_ = false;
  int reads_ = 0;
  size_t chunksMade_ = 0;
  std::function<void(int)> beforeRead_;
};

// A linear PCM stereo format: signed integer (non-mixable when `integer`)
// or 32-bit float.
AudioFormat pcmFormat(double sampleRate, uint32_t bits, bool integer = true);

// An output device as a test shapes it; configureWithFormat takes the format
// at once, with its rate, and hogs the device.
class FakeOutputDevice final : public OutputDevice {
 public:
  FakeOutputDevice(std::vector<int64_t> rates, std::vector<AudioFormat> formats, AudioFormat current,
                   bool hogged = true);
  FakeOutputDevice(const FakeOutputDevice&) = delete;
  FakeOutputDevice& operator=(const FakeOutputDevice&) = delete;

  int configureCount() const { return configureCount_; }
  AudioFormat lastConfiguredFormat() const { return lastConfigured_; }

  bool start(AudioDeviceIOCallback) override { return false; }
  bool startOnQueue(AudioDeviceIOCallback, IODispatchQueue*) override { return false; }
  void stop() override {}
  void shutdown() override {}
  std::vector<AudioFormat> allFormats() const override { return formats_; }
  void configureWithFormat(const AudioFormat& format) override;
  std::string uid() const override { return "fake-dac"; }
  std::string modelUid() const override { return "fake-dac-model"; }
  std::string name() const override { return "Fake DAC"; }
  AudioFormat physicalFormat() const override { return current_; }
  AudioFormat virtualFormat() const override { return current_; }
  int64_t bufferSize() const override { return 512; }
  int64_t sampleRate() const override { return static_cast<int64_t>(current_.fmt.mSampleRate); }
  std::vector<int64_t> supportedSampleRates() const override { return rates_; }
  bool isHogged() const override { return hogged_; }
  bool isIntegerModeCapable() const override { return true; }
  bool isIntegerMode() const override { return current_.isIntegerMode(); }
  int64_t leftChannel() const override { return 1; }
  int64_t rightChannel() const override { return 2; }
  std::shared_ptr<OutputStream> leftStream() const override { return nullptr; }
  std::shared_ptr<OutputStream> rightStream() const override { return nullptr; }
  uint32_t totalChannels() const override { return 2; }
  AudioBufferListPtr streamConfiguration() const override { return {}; }
  bool running() const override { return false; }
  std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const override { return nullptr; }

 private:
  std::vector<int64_t> rates_;
  std::vector<AudioFormat> formats_;
  AudioFormat current_;
  bool hogged_;
  int configureCount_ = 0;
  AudioFormat lastConfigured_;
};

// Records the chain's calls in order, checking that each arrives on the
// main thread. Main thread only.
class RecordingDelegate final : public AudioChainDelegate {
 public:
  struct Event {
    enum Kind { ready, full, done, error } kind;
    std::shared_ptr<AudioChainBufferProxy> buffer;
    // For `done`: whether the chain still had a buffer when it was told.
    bool chainHadBuffer = false;
  };

  RecordingDelegate() = default;
  RecordingDelegate(const RecordingDelegate&) = delete;
  RecordingDelegate& operator=(const RecordingDelegate&) = delete;

  void bufferReady(std::shared_ptr<AudioChainBufferProxy> buffer) override;
  void bufferFull(std::shared_ptr<AudioChainBufferProxy> buffer) override;
  void chainDone(std::shared_ptr<AudioChain> chain) override;
  void chainError() override;

  // Runs inside chainDone, after the call has been recorded.
  std::function<void(AudioChain&)> onDone;

  const std::vector<Event>& events() const { return events_; }
  int count(Event::Kind kind) const;
  int offMainThreadCalls() const { return offMain_; }
  void clear() { events_.clear(); }

 private:
  void record(Event event);
  std::vector<Event> events_;
  int offMain_ = 0;
};

// Pumps the main loop until `done` holds; false after a generous time-out
// (a failure, never a measurement).
bool pumpUntil(const std::function<bool()>& done);
// Pumps what is already posted, a few rounds, without waiting.
void pumpPending();

// A gate the reading thread waits at until the test opens it.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open();
  void wait();
  // True once a thread waits at the gate.
  bool waitUntilReached();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool reached_ = false;
};

}  // namespace orvalis::test

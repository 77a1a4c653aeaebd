#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "CorePlayer/PreoutWorkerDelegate.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "platform/foundation/RunLoop.h"
#include "processing/FormatConverter.h"

namespace orvalis::test {

// The player as the worker sees it, shaped by the test. dispose runs on the
// main thread (pumped by the test) and drops the first buffer.
class TestPlayer final : public PreoutWorkerDelegate {
 public:
  std::shared_ptr<OutputDevice> outputDevice;
  std::optional<PreoutChainFormat> chain;
  std::atomic<bool> playing{true};
  std::atomic<bool> paused{false};
  std::atomic<double> volume{100.0};

  std::shared_ptr<OutputDevice> device() const override { return outputDevice; }
  std::optional<PreoutChainFormat> chainFormat() const override { return chain; }
  bool isPlaying() const override {
    std::unique_lock gate(gateLock_);
    gateOpened_.wait(gate, [&] { return !gateClosed_; });
    return playing.load();
  }
  bool isPaused() const override { return paused.load(); }
  double softVolumePct() const override { return volume.load(); }
  std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers() const override {
    std::lock_guard lock(lock_);
    return buffers_;
  }
  void dispose(std::shared_ptr<AudioChainBufferProxy> buffer) override {
    if (std::this_thread::get_id() != mainThread_) offMain_.fetch_add(1);
    std::lock_guard lock(lock_);
    disposed_.push_back(buffer);
    if (!buffers_.empty()) buffers_.erase(buffers_.begin());
  }

  // Test thread (the main thread).
  void append(std::shared_ptr<AudioChainBufferProxy> buffer) {
    std::lock_guard lock(lock_);
    buffers_.push_back(std::move(buffer));
  }
  std::vector<std::shared_ptr<AudioChainBufferProxy>> disposed() const {
    std::lock_guard lock(lock_);
    return disposed_;
  }
  int offMainThreadDisposals() const { return offMain_.load(); }
  // Test thread. While the gate is closed the worker waits at the start of
  // its next fill that has room to fill: a worker late for the device.
  void closeGate() {
    std::lock_guard gate(gateLock_);
    gateClosed_ = true;
  }
  void openGate() {
    {
      std::lock_guard gate(gateLock_);
      gateClosed_ = false;
    }
    gateOpened_.notify_all();
  }

 private:
  mutable std::mutex gateLock_;
  mutable std::condition_variable gateOpened_;
  bool gateClosed_ = false;
  const std::thread::id mainThread_ = std::this_thread::get_id();
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers_;
  std::vector<std::shared_ptr<AudioChainBufferProxy>> disposed_;
  std::atomic<int> offMain_{0};
};

class TestStream final : public OutputStream {
 public:
  TestStream(int64_t index, int64_t startingChannel) : index_(index), starting_(startingChannel) {}
  int64_t streamIdx() const override { return index_; }
  int64_t startingChannel() const override { return starting_; }

 private:
  int64_t index_, starting_;
};

// A device whose I/O cycles the test runs itself: cycle() calls the
// callback as the real-time thread would, with one buffer per stream.
class ManualDevice final : public OutputDevice {
 public:
  struct Shape {
    int64_t frames = 512;
    int64_t rate = 44100;
    AudioStreamBasicDescription format{};  // per stream, its channels
    std::vector<uint32_t> streamChannels{2};
    // Device channel numbers from 1, as the device layer gives them.
    int64_t leftStream = 0, rightStream = 0;
    int64_t leftChannel = 1, rightChannel = 2;
    bool listReadable = true;
  };

  explicit ManualDevice(Shape shape) : shape_(std::move(shape)) {}

  // Test thread: one cycle of `frames` frames (the configured count when 0);
  // answers each stream's bytes.
  std::vector<std::vector<uint8_t>> cycle(int64_t frames = 0) {
    if (frames == 0) frames = shape_.frames;
    const uint32_t sample = shape_.format.mBytesPerFrame / shape_.format.mChannelsPerFrame;
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t c : shape_.streamChannels) data.emplace_back(size_t(frames) * c * sample, 0xEE);
    auto list = makeAudioBufferList(audioBufferListSize(uint32_t(data.size())));
    list->mNumberBuffers = uint32_t(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      list->buffer(uint32_t(i)) = {shape_.streamChannels[i], uint32_t(data[i].size()), data[i].data()};
    }
    std::lock_guard lock(lock_);
    if (running_ && callback_) callback_(nullptr, nullptr, nullptr, list.get(), nullptr);
    return data;
  }
  int starts() const { return starts_.load(); }

  bool start(AudioDeviceIOCallback callback) override {
    std::lock_guard lock(lock_);
    callback_ = std::move(callback);
    running_ = true;
    starts_.fetch_add(1);
    return true;
  }
  bool startOnQueue(AudioDeviceIOCallback callback, IODispatchQueue*) override { return start(callback); }
  void stop() override {
    std::lock_guard lock(lock_);
    running_ = false;
  }
  std::vector<AudioFormat> allFormats() const override {
    return {AudioFormat::buildWithFormat(streamFormat())};
  }
  std::string uid() const override { return "manual"; }
  std::string modelUid() const override { return "manual-model"; }
  std::string name() const override { return "Manual DAC"; }
  AudioFormat physicalFormat() const override { return AudioFormat::buildWithFormat(streamFormat()); }
  AudioFormat virtualFormat() const override { return AudioFormat::buildWithFormat(streamFormat()); }
  int64_t bufferSize() const override { return shape_.frames; }
  int64_t sampleRate() const override { return shape_.rate; }
  std::vector<int64_t> supportedSampleRates() const override { return {shape_.rate}; }
  bool isHogged() const override { return true; }
  bool isIntegerModeCapable() const override { return true; }
  bool isIntegerMode() const override { return true; }
  int64_t leftChannel() const override { return shape_.leftChannel; }
  int64_t rightChannel() const override { return shape_.rightChannel; }
  std::shared_ptr<OutputStream> leftStream() const override {
    return std::make_shared<TestStream>(shape_.leftStream, startingChannel(shape_.leftStream));
  }
  std::shared_ptr<OutputStream> rightStream() const override {
    return std::make_shared<TestStream>(shape_.rightStream, startingChannel(shape_.rightStream));
  }
  uint32_t totalChannels() const override { return shape_.streamChannels[0]; }
  AudioBufferListPtr streamConfiguration() const override {
    if (!shape_.listReadable) return nullptr;
    auto list = makeAudioBufferList(audioBufferListSize(uint32_t(shape_.streamChannels.size())));
    list->mNumberBuffers = uint32_t(shape_.streamChannels.size());
    for (size_t i = 0; i < shape_.streamChannels.size(); ++i)
      list->buffer(uint32_t(i)).mNumberChannels = shape_.streamChannels[i];
    return list;
  }
  bool running() const override {
    std::lock_guard lock(lock_);
    return running_;
  }
  std::shared_ptr<OutputDeviceVolumeControl> volumeControl() const override { return nullptr; }

 private:
  AudioStreamBasicDescription streamFormat() const {
    AudioStreamBasicDescription f = shape_.format;
    f.mSampleRate = double(shape_.rate);
    return f;
  }
  int64_t startingChannel(int64_t stream) const {
    int64_t first = 1;
    for (int64_t i = 0; i < stream; ++i) first += shape_.streamChannels[size_t(i)];
    return first;
  }

  const Shape shape_;
  mutable std::mutex lock_;
  AudioDeviceIOCallback callback_;  // under lock_
  bool running_ = false;            // under lock_
  std::atomic<int> starts_{0};
};

// An integer PCM stream format: `bits` valid bits in `bytes`-byte containers,
// aligned high when they differ, non-mixable.
AudioStreamBasicDescription integerFormat(uint32_t bits, uint32_t bytes, uint32_t channels = 2);

// Stereo frames of signed integers at full scale 2^(bits-1), as the reader
// makes them: frame i of a signal that never repeats within a track and is
// not silent at its first frame.
std::vector<int32_t> signalFrames(int64_t first, int64_t count, uint32_t bits);
// The canonical doubles of such integers.
std::shared_ptr<AudioChunk> chunkOfIntegers(const std::vector<int32_t>& samples, uint32_t bits);
// The canonical doubles of DoP words.
std::shared_ptr<AudioChunk> chunkOfWords(const std::vector<uint32_t>& words);
// A chain buffer of `pool` holding the chunk's frames, marked full or not.
std::shared_ptr<AudioChainBufferProxy> bufferWith(AudioChainBufferRepository& pool, const AudioChunk& chunk,
                                                  bool full, const std::string& url = "file:///a.flac");
// Integers as the device's stream bytes (little-endian, aligned high in
// their containers).
std::vector<uint8_t> deviceBytes(const std::vector<int32_t>& samples, uint32_t bits, uint32_t bytes);

// A converter class for the repository that marks its output: every byte
// 0x11, so a test sees which converter a fill took. Its builds are counted.
class MarkingConverter final : public FormatConverter {
 public:
  static constexpr uint8_t kMark = 0x11;
  static std::string name() { return "Marking Dither"; }
  static std::unique_ptr<MarkingConverter> buildWithInputFormat(const AudioStreamBasicDescription& input,
                                                                const AudioStreamBasicDescription& output,
                                                                uint32_t);
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;
  AudioStreamBasicDescription inputFormat() const override { return input_; }
  AudioStreamBasicDescription outputFormat() const override { return output_; }

 private:
  MarkingConverter() = default;
  AudioStreamBasicDescription input_{}, output_{};
};

}  // namespace orvalis::test

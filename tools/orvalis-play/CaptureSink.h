#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/hal/simulated/AudioSink.h"

namespace orvalis::play {

// Keeps the capture in memory for the check and, when asked, on disk.
class CaptureSink final : public AudioSink {
 public:
  explicit CaptureSink(std::optional<std::filesystem::path> file)
      : memory_(size_t(1) << 30), file_(file ? std::make_unique<WavFileSink>(*file) : nullptr) {}
  void begin(const AudioStreamBasicDescription& format) override {
    memory_.begin(format);
    if (file_) file_->begin(format);
    bytesPerFrame_ = format.mBytesPerFrame;
  }
  void write(const uint8_t* frames, size_t bytes) override {
    // A write is one device cycle (or more): its frames bound the silence
    // of one counted underrun cycle.
    if (bytesPerFrame_ > 0)
      longestWriteFrames_.store(
          std::max(longestWriteFrames_.load(std::memory_order_relaxed), int64_t(bytes / bytesPerFrame_)),
          std::memory_order_relaxed);
    memory_.write(frames, bytes);
    if (file_) file_->write(frames, bytes);
  }
  void end() override {
    if (file_) file_->end();
  }
  const MemorySink& memory() const { return memory_; }
  WavFileSink* file() const { return file_.get(); }
  int64_t longestWriteFrames() const { return longestWriteFrames_.load(std::memory_order_relaxed); }

 private:
  uint32_t bytesPerFrame_ = 0;
  std::atomic<int64_t> longestWriteFrames_{0};
  MemorySink memory_;
  std::unique_ptr<WavFileSink> file_;
};

}  // namespace orvalis::play

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace orvalis {

class AudioChunk;

// Minutes of one track in canonical frames (16 bytes each), written by the
// chain's reading operation well ahead of playback and read by the preout
// worker as the device plays. The memory belongs to whoever made the buffer
// (the pool); the buffer only points at it.
//
// Threads: one writer (the reading operation: appendChunk, markAsFull, the
// descriptive setters) and one reader (the preout worker: consumerPos,
// setConsumerPos, consumerPtr, producerPos, isFull) share a lent buffer
// without locks. The main thread reads the descriptive fields and consumerPos
// for status. configure and reset run while nobody else uses the buffer
// (before it is lent, after its proxy ended).
//
// Invariant: consumerPos ≤ producerPos ≤ maxPos ≤ allocSize / 16.
class AudioChainBuffer final {
 private:
  struct Passkey {};

 public:
  // Any thread. A buffer over `bytes` bytes at `location`, which the caller
  // keeps mapped for the buffer's life; every other field 0 or empty.
  static std::shared_ptr<AudioChainBuffer> bufferOfSize(uint64_t bytes, uint8_t* location);

  // Pool only (no other user): reset, then maxPos = allocSize / 16.
  void configure();
  // Pool only: positions, startingFrame and url cleared; trackTotalFrames,
  // sampleRate and volumeAdjustment keep their values.
  void reset();

  // Writer. Copies the chunk's frames behind those written and publishes the
  // new producerPos (release), then marks the buffer full when another chunk
  // of this size would not fit. A chunk larger than the room left is not
  // copied at all, never in part: the buffer is marked full, the answer is
  // false and the chunk is left untouched, so the caller carries all of its
  // frames over to the next buffer. True when the frames were appended.
  [[nodiscard]] bool appendChunk(const AudioChunk& chunk);
  // Writer: the buffer takes no more frames (maxPos = producerPos).
  void markAsFull();

  // Any thread.
  bool isEmpty() const { return producerPos() == 0; }
  bool isFull() const { return producerPos() >= maxPos(); }

  // Any thread. Acquire loads: frames below the producerPos read are in place.
  uint64_t producerPos() const { return producerPos_.load(std::memory_order_acquire); }
  uint64_t maxPos() const { return maxPos_.load(std::memory_order_acquire); }
  uint64_t consumerPos() const { return consumerPos_.load(std::memory_order_acquire); }
  // Reader: frames below `position` have been consumed (at most producerPos).
  void setConsumerPos(uint64_t position);
  // Reader: where the next unread frame starts.
  uint8_t* consumerPtr() const { return buffer_ + consumerPos() * kFrameBytes; }

  // Any thread.
  uint8_t* buffer() const { return buffer_; }
  uint64_t allocSize() const { return allocSize_; }

  // Written by the writer, read by any thread.
  uint64_t startingFrame() const { return startingFrame_.load(std::memory_order_relaxed); }
  void setStartingFrame(uint64_t frame) { startingFrame_.store(frame, std::memory_order_relaxed); }
  uint64_t trackTotalFrames() const { return trackTotalFrames_.load(std::memory_order_relaxed); }
  void setTrackTotalFrames(uint64_t frames) { trackTotalFrames_.store(frames, std::memory_order_relaxed); }
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  void setSampleRate(double rate) { sampleRate_.store(rate, std::memory_order_relaxed); }
  double volumeAdjustment() const { return volumeAdjustment_.load(std::memory_order_relaxed); }
  void setVolumeAdjustment(double decibels) { volumeAdjustment_.store(decibels, std::memory_order_relaxed); }
  // A file URL, as TrackContext keeps it; empty when none.
  std::string url() const;
  void setUrl(std::string url);

  // Any thread: an identifying text for log lines.
  std::string description() const;

  // Set by a pool that keeps only part of a buffer resident: `notify` is
  // called on the writer's thread once the frames written pass writeMark
  // bytes, and on the reader's once the frames consumed pass readMark bytes.
  // The marks are the pool's (any thread); the hook is set before lending.
  struct ResidencyHook {
    void (*notify)(void* context) = nullptr;
    void* context = nullptr;
  };
  void setResidencyHook(ResidencyHook hook) { hook_ = hook; }
  void setResidencyMarks(uint64_t writeMarkBytes, uint64_t readMarkBytes) {
    writeMark_.store(writeMarkBytes, std::memory_order_relaxed);
    readMark_.store(readMarkBytes, std::memory_order_relaxed);
  }

  AudioChainBuffer(Passkey, uint64_t bytes, uint8_t* location);
  AudioChainBuffer(const AudioChainBuffer&) = delete;
  AudioChainBuffer& operator=(const AudioChainBuffer&) = delete;

 private:
  static constexpr uint64_t kFrameBytes = 16;
  void noteMark(std::atomic<uint64_t>& mark, uint64_t bytes);

  uint8_t* const buffer_;
  const uint64_t allocSize_;
  // Written by the writer (release), read by the reader (acquire).
  std::atomic<uint64_t> maxPos_{0};
  std::atomic<uint64_t> producerPos_{0};
  // Written by the reader (release), read by the main thread for status.
  std::atomic<uint64_t> consumerPos_{0};
  std::atomic<uint64_t> startingFrame_{0};
  std::atomic<uint64_t> trackTotalFrames_{0};
  std::atomic<double> sampleRate_{0};
  std::atomic<double> volumeAdjustment_{0};
  ResidencyHook hook_;
  // Written by the pool, read by the writer and the reader.
  std::atomic<uint64_t> writeMark_{~uint64_t(0)};
  std::atomic<uint64_t> readMark_{~uint64_t(0)};
  // Written by the writer, read by the main thread and log lines.
  mutable std::mutex urlLock_;
  std::string url_;
};

}  // namespace orvalis

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AudioStreamBasicDescription.h"

namespace orvalis {

// Where a simulated device puts what it receives on its stereo channels:
// interleaved left/right frames in the stream's physical format, bytes
// exactly as the I/O procedure wrote them.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // I/O thread of the device: the format of the frames that follow (2
  // channels); called before the first write and whenever the format changes.
  virtual void begin(const AudioStreamBasicDescription& format) = 0;
  // I/O thread of the device.
  virtual void write(const uint8_t* frames, size_t bytes) = 0;
  // I/O thread, when the device stops.
  virtual void end() {}
  // Any thread: false when the frames are thrown away, so that the device
  // need not gather its stereo pair for them.
  virtual bool keepsFrames() const { return true; }
};

// Carries what a device's I/O thread writes over to other threads in blocks
// made beforehand, so that the I/O thread never allocates, waits, locks or
// writes a file (a capture vector that doubles on the I/O thread, or a disk
// that stalls, would hold up the device): begin, write and end copy into
// the current block and hand full ones on through a lock-free queue. A
// thread of the feed ("Sink Feed") delivers the blocks in order to the
// owner and makes more blocks when few are left; readers deliver what has
// been handed on and may look at the current block's bytes so far.
//
// Threads: begin, write and end on one writer thread at a time (the I/O
// thread); the rest on any thread. Delivery runs under the feed's lock.
class SinkFeed final {
 public:
  struct Block {
    AudioStreamBasicDescription format{};
    bool begins = false;  // begin() was called before these bytes
    bool ends = false;    // end() was called after them
    uint64_t seq = 0;
    size_t used = 0;
    std::vector<uint8_t> bytes;  // capacity fixed when made
  };
  using Deliver = std::function<void(const Block& block, const uint8_t* bytes, size_t size)>;

  static constexpr size_t kBlockBytes = size_t(128) << 10;
  // 8 MiB: 0.7 s of a 192-kHz device of 8-byte frames at 8 times real time.
  static constexpr size_t kSpareBlocks = 64;

  explicit SinkFeed(Deliver deliver);
  // Delivers everything, the current block too: the writer must be done.
  ~SinkFeed();
  SinkFeed(const SinkFeed&) = delete;
  SinkFeed& operator=(const SinkFeed&) = delete;

  // Writer thread.
  void begin(const AudioStreamBasicDescription& format);
  void write(const uint8_t* frames, size_t bytes);
  void end();

  // Any thread. Delivers what has been handed on and, under the same lock,
  // calls `look` with what the current block holds beyond it (its header
  // and bytes so far, or a null block). Blocks the feed's delivery meanwhile.
  void collect(const std::function<void(const Block* current, size_t used)>& look);
  // Any thread: bytes the writer could not keep for want of a free block.
  uint64_t lostBytes() const { return lost_.load(std::memory_order_relaxed); }

 private:
  // A fixed ring of block indices with one producer and one consumer.
  struct Ring {
    explicit Ring(size_t capacity) : cells(capacity) {}
    bool push(uint32_t v);
    bool pop(uint32_t* v);
    size_t size() const;
    std::vector<std::atomic<uint32_t>> cells;
    std::atomic<uint64_t> head{0}, tail{0};
  };
  static constexpr size_t kMaxBlocks = 4096;  // 512 MiB in flight at most

  // Writer thread: hands the current block on and takes a free one; false
  // when none is free.
  bool handOff();
  // Under lock_.
  void deliverLocked();
  void stockLocked();
  void run();

  const Deliver deliver_;
  std::mutex lock_;
  // Under lock_ (the writer reads only blocks it was given through free_).
  std::vector<std::unique_ptr<Block>> blocks_;
  Ring filled_{kMaxBlocks}, free_{kMaxBlocks};
  // The writer's: its block, and a counter for the blocks' seq.
  Block* current_ = nullptr;
  uint64_t nextSeq_ = 1;
  AudioStreamBasicDescription format_{};
  bool beginPending_ = false;
  // (index << 44) | used of the current block, for readers.
  std::atomic<uint64_t> published_{0};
  uint64_t delivered_ = 0;  // under lock_: seq of the last block delivered
  std::atomic<uint64_t> lost_{0};
  // Counts blocks handed on; the feed's thread waits on it.
  std::atomic<uint32_t> handed_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class DiscardSink final : public AudioSink {
 public:
  void begin(const AudioStreamBasicDescription&) override {}
  void write(const uint8_t*, size_t) override {}
  bool keepsFrames() const override { return false; }
};

// Keeps everything in memory, one segment per format. Reads from any thread.
// Written as a device writes, cycle by cycle: bytes that come faster than
// the feed takes them (more than its spare blocks at once) are counted as
// dropped, never waited for.
class MemorySink final : public AudioSink {
 public:
  struct Segment {
    AudioStreamBasicDescription format;
    std::vector<uint8_t> bytes;
  };
  // Bytes beyond the limit are counted, not kept.
  explicit MemorySink(size_t limitBytes = size_t(256) << 20);
  MemorySink(const MemorySink&) = delete;
  MemorySink& operator=(const MemorySink&) = delete;

  void begin(const AudioStreamBasicDescription& format) override;
  void write(const uint8_t* frames, size_t bytes) override;

  void end() override;

  // Any thread: everything written so far.
  std::vector<Segment> segments() const;
  std::vector<uint8_t> bytes() const;  // all segments joined
  uint64_t droppedBytes() const;
  void clear();

 private:
  // Kept in pieces of a fixed size, never one vector that doubles: a copy
  // of hundreds of megabytes would hold up the feed for as long.
  struct Stored {
    AudioStreamBasicDescription format;
    std::vector<std::vector<uint8_t>> pieces;
  };
  struct State {
    std::vector<Stored> segments;
    size_t kept = 0;
    uint64_t dropped = 0;
  };
  static constexpr size_t kPieceBytes = size_t(4) << 20;
  void add(State& state, const SinkFeed::Block& block, const uint8_t* bytes, size_t size) const;
  // What has been written so far, the current block's bytes included.
  std::vector<Segment> snapshot() const;

  const size_t limit_;
  // Under the feed's lock: what it has delivered.
  State state_;
  // The bytes of the block clear() was called in that are to be skipped.
  uint64_t clearedSeq_ = 0;
  size_t clearedUsed_ = 0;
  mutable std::unique_ptr<SinkFeed> feed_;
};

// Writes a WAV file of the device's samples that common tools read exactly:
// the bytes as the device received them, declared as plain integers of the
// container's width when the valid bits sit high in a wider container (the
// low bits are zero, so each sample reads as its exact value), with the
// device's own word layout kept in a LIST/INFO comment then.
// WAVE_FORMAT_EXTENSIBLE for float, for more than 16 bits and for more than
// two channels. A format change closes the file and goes on in
// "<stem>-2.wav", ... A write that fails (full disk) ends the capture: the
// file it was writing is removed, nothing more is written, and ok() and
// error() tell.
class WavFileSink final : public AudioSink {
 public:
  explicit WavFileSink(std::filesystem::path path);
  ~WavFileSink() override;
  WavFileSink(const WavFileSink&) = delete;
  WavFileSink& operator=(const WavFileSink&) = delete;

  void begin(const AudioStreamBasicDescription& format) override;
  void write(const uint8_t* frames, size_t bytes) override;
  void end() override;

  // Any thread: makes the header count the data written so far and pushes
  // the file out, so that a process killed after it leaves a readable file.
  void updateHeader();
  // Any thread: the files written so far, in order (a failed one is gone).
  std::vector<std::filesystem::path> files() const;
  // Any thread: false once a write failed.
  bool ok() const;
  // Any thread: why the capture failed (the file and the system's reason);
  // empty while ok.
  std::string error() const;

 private:
  // The feed's thread (or a reader), under the feed's lock.
  void deliver(const SinkFeed::Block& block, const uint8_t* bytes, size_t size);
  void beginLocked(const AudioStreamBasicDescription& format);
  void writeLocked(const uint8_t* bytes, size_t size);
  void closeLocked();
  bool rewriteHeaderLocked();
  // Ends the capture after a failed call; `error` is its errno.
  void failLocked(int error, const std::string& what);

  const std::filesystem::path path_;
  mutable std::mutex lock_;
  // All below: written on the feed's thread (and by updateHeader), under lock_.
  std::FILE* file_ = nullptr;
  std::filesystem::path current_;
  bool currentIsRegular_ = false;
  AudioStreamBasicDescription format_{};
  bool haveFormat_ = false;
  uint64_t dataBytes_ = 0;
  std::vector<std::filesystem::path> files_;
  bool ok_ = true;
  std::string error_;
  // The block updateHeader wrote the first partialUsed_ bytes of (0: none).
  uint64_t partialSeq_ = 0;
  size_t partialUsed_ = 0;
  // Last: it delivers into the fields above until it has gone.
  mutable std::unique_ptr<SinkFeed> feed_;
};

// "discard", "memory" or "wav:<path>"; null for anything else.
std::shared_ptr<AudioSink> makeAudioSink(const std::string& name);

// The header of a WAV file holding dataBytes of the format: 44 or 68 bytes,
// and a LIST/INFO comment after "fmt " when the device's words are declared
// otherwise than the device holds them (see WavFileSink). Its size depends on
// the format only.
std::vector<uint8_t> wavHeader(const AudioStreamBasicDescription& format, uint64_t dataBytes);

// How the device holds its samples, for people: "24-bit integer, high-aligned
// in 32-bit little-endian words, integer mode, 96000 Hz".
std::string deviceWordLayout(const AudioStreamBasicDescription& format);

}  // namespace orvalis

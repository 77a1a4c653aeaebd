#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CorePlayer/records/PageMemory.h"

namespace orvalis {

class AudioChunkScratch;

// A block of canonical frames (CanonicalFormat: interleaved stereo doubles,
// 16 bytes a frame) in its own anonymous page mapping, locked into RAM while
// in use or recycled.
//
// Chunks are shared by reference (std::shared_ptr); the last holder's release
// unmaps the memory. dispose() does not destroy: it hands the chunk, still
// locked, to a process-wide cache of the 5 most recently disposed
// chunks, from which a later build of exactly the same byte size takes it
// back. A stage that replaces a chunk by one of its own disposes the one it
// consumed; nobody writes into a chunk after disposing it.
//
// A chunk has one user at a time, handed on along the chain: its contents and
// sizes are not guarded. Building and disposing are safe from any thread
// (never from the real-time I/O thread: they lock and may map memory).
class AudioChunk final : public std::enable_shared_from_this<AudioChunk> {
 public:
  // How many disposed chunks the recycling cache keeps.
  static constexpr int kRecycleCacheCapacity = 5;

  // Any thread. A chunk of `bytes` bytes: on a thread with a scratch set
  // installed, one of its free chunks large enough; else a cached chunk
  // whose current (possibly truncated) size is exactly `bytes`, else a fresh
  // mapping. Null when `bytes` is negative or the memory cannot be mapped.
  static std::shared_ptr<AudioChunk> buildWithRawCapacity(int64_t bytes);
  // Any thread. buildWithRawCapacity of frames × 16 bytes; null for a negative
  // count or one whose byte size does not fit in 64 bits.
  static std::shared_ptr<AudioChunk> buildWithSampleCapacity(int64_t frames);

  // Any thread, by the chunk's current user, once. Hands the chunk, still
  // locked, to the recycling cache, dropping the oldest cached chunk when
  // the cache is full; a scratch chunk goes back to its set, locked. A
  // second dispose of the same chunk does nothing: the chunk must not be
  // lent to two builders.
  void dispose();

  // The chunk's user. Callers pass at most the chunk's capacity (asserted).
  void truncateToSamples(int64_t frames);
  void truncateToCapacity(int64_t bytes);
  void restoreCapacity();

  // The chunk's user. A new chunk of this chunk's `samples` frames holding the
  // same first samples × 16 bytes; null when no memory can be had.
  std::shared_ptr<AudioChunk> copy() const;

  // The chunk's user.
  uint8_t* rawBuffer() const { return static_cast<uint8_t*>(memory_.data()); }
  int64_t bufferSize() const { return bufferSize_; }
  int64_t samples() const { return samples_; }
  int64_t allocSize() const { return allocSize_; }
  // The same memory as doubles: left, right, left, right, ...
  double* buffer() const { return static_cast<double*>(memory_.data()); }

  // For tests and benchmarks, any thread: empties the recycling cache / counts its chunks.
  static void clearRecycleCache();
  static int recycleCacheCount();

  AudioChunk(const AudioChunk&) = delete;
  AudioChunk& operator=(const AudioChunk&) = delete;
  ~AudioChunk() = default;

 private:
  struct Passkey {};

 public:
  // Only the builders make chunks; public for std::make_shared.
  AudioChunk(Passkey, PageMemory memory, int64_t bytes);

 private:
  friend class AudioChunkScratch;

  // Written by the chunk's user only.
  PageMemory memory_;
  int64_t bufferSize_ = 0;
  int64_t samples_ = 0;
  int64_t allocSize_ = 0;
  // Written under the cache lock (a scratch chunk's under its set's lock):
  // set while the chunk sits in the cache or its set.
  bool disposed_ = false;
  // Whether memory_ is locked; written by the builder that holds the chunk.
  bool locked_ = false;
  // Fixed when made: the scratch set the chunk belongs to.
  bool scratch_ = false;
  std::weak_ptr<AudioChunkScratch> home_;
};

// A few chunks mapped and locked once, lent to the chunk builds of one
// thread while installed there, and taken back on dispose still locked. The
// device's feeder runs on them: building and disposing its chunks then makes
// no system call, so it never waits for the process's memory-map lock, which
// another thread locking a chain buffer of hundreds of megabytes can hold
// for milliseconds.
//
// Lending and taking back are guarded; install and remove on the thread
// that builds.
class AudioChunkScratch final : public std::enable_shared_from_this<AudioChunkScratch> {
 public:
  // `count` chunks of room for `bytes` bytes each; null when one cannot be
  // mapped. Locking failures are those of PageMemory: logged once, the
  // memory stays usable.
  static std::shared_ptr<AudioChunkScratch> make(int count, int64_t bytes);

  // Installs a set for the calling thread's builds until destroyed; the one
  // installed before comes back then.
  class Scope final {
   public:
    explicit Scope(std::shared_ptr<AudioChunkScratch> scratch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<AudioChunkScratch> previous_;
  };

  int64_t chunkBytes() const { return chunkBytes_; }
  // Any thread: chunks not lent now; builds the set could not serve since it
  // was made (too large, or none free), which went to the ordinary path.
  int freeCount() const;
  uint64_t misses() const;

  AudioChunkScratch(const AudioChunkScratch&) = delete;
  AudioChunkScratch& operator=(const AudioChunkScratch&) = delete;
  ~AudioChunkScratch() = default;

 private:
  friend class AudioChunk;
  explicit AudioChunkScratch(int64_t bytes) : chunkBytes_(bytes) {}
  // A free chunk sized to `bytes`, or null.
  std::shared_ptr<AudioChunk> lend(int64_t bytes);
  void takeBack(std::shared_ptr<AudioChunk> chunk);
  static std::shared_ptr<AudioChunkScratch> installed();

  const int64_t chunkBytes_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<AudioChunk>> free_;
  uint64_t misses_ = 0;
};

}  // namespace orvalis

#pragma once

#include <cstdint>
#include <memory>

#include "CorePlayer/records/PageMemory.h"

namespace orvalis {

// A block of canonical frames (CanonicalFormat: interleaved stereo doubles,
// 16 bytes a frame) in its own anonymous page mapping, locked into RAM while
// in use.
//
// Chunks are shared by reference (std::shared_ptr); the last holder's release
// unmaps the memory. dispose() does not destroy: it unlocks the memory and
// hands the chunk to a process-wide cache of the 5 most recently disposed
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

  // Any thread. A chunk of `bytes` bytes: a cached chunk whose current
  // (possibly truncated) size is exactly `bytes`, else a fresh mapping. Null
  // when `bytes` is negative or the memory cannot be mapped.
  static std::shared_ptr<AudioChunk> buildWithRawCapacity(int64_t bytes);
  // Any thread. buildWithRawCapacity of frames × 16 bytes; null for a negative
  // count or one whose byte size does not fit in 64 bits.
  static std::shared_ptr<AudioChunk> buildWithSampleCapacity(int64_t frames);

  // Any thread, by the chunk's current user, once. Unlocks the memory and
  // hands the chunk to the recycling cache, dropping the oldest cached chunk
  // when the cache is full. A second dispose of the same chunk does nothing:
  // the chunk must not be lent to two builders.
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
  // Written by the chunk's user only.
  PageMemory memory_;
  int64_t bufferSize_ = 0;
  int64_t samples_ = 0;
  int64_t allocSize_ = 0;
  // Written under the cache lock: set while the chunk sits in the cache.
  bool disposed_ = false;
};

}  // namespace orvalis

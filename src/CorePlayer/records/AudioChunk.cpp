#include "CorePlayer/records/AudioChunk.h"

#include <cassert>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "CorePlayer/records/CanonicalFormat.h"

namespace orvalis {

namespace {

// Oldest first. Never destroyed: a chunk released by another static's
// destructor at exit must still find it.
struct RecycleCache {
  std::mutex lock;
  std::deque<std::shared_ptr<AudioChunk>> chunks;
};

RecycleCache& recycleCache() {
  static RecycleCache* cache = new RecycleCache;
  return *cache;
}

constexpr int64_t kFrameBytes = CanonicalFormat::canonicalFormat().mBytesPerFrame;

}  // namespace

AudioChunk::AudioChunk(Passkey, PageMemory memory, int64_t bytes)
    : memory_(std::move(memory)), bufferSize_(bytes), samples_(bytes / kFrameBytes), allocSize_(bytes) {}

std::shared_ptr<AudioChunk> AudioChunk::buildWithRawCapacity(int64_t bytes) {
  if (bytes < 0) return nullptr;
  if (const auto scratch = AudioChunkScratch::installed()) {
    if (auto lent = scratch->lend(bytes)) return lent;
  }
  std::shared_ptr<AudioChunk> chunk;
  {
    RecycleCache& cache = recycleCache();
    std::lock_guard guard(cache.lock);
    for (auto it = cache.chunks.begin(); it != cache.chunks.end(); ++it) {
      if ((*it)->bufferSize_ == bytes) {
        chunk = std::move(*it);
        cache.chunks.erase(it);
        chunk->disposed_ = false;
        break;
      }
    }
  }
  if (!chunk) {
    PageMemory memory = PageMemory::map(static_cast<size_t>(bytes));
    if (!memory.valid()) return nullptr;
    chunk = std::make_shared<AudioChunk>(Passkey{}, std::move(memory), bytes);
  }
  // A recycled chunk is still locked: locking anew at every build cost
  // about as much as copying the chunk.
  if (!chunk->locked_) chunk->locked_ = chunk->memory_.lock(static_cast<size_t>(chunk->allocSize_));
  return chunk;
}

std::shared_ptr<AudioChunk> AudioChunk::buildWithSampleCapacity(int64_t frames) {
  if (frames < 0 || frames > std::numeric_limits<int64_t>::max() / kFrameBytes) return nullptr;
  return buildWithRawCapacity(frames * kFrameBytes);
}

void AudioChunk::dispose() {
  if (scratch_) {
    // Back to its set, still locked, and never through the process-wide
    // cache's lock; one whose set has gone is released with its last holder.
    if (const auto home = home_.lock()) home->takeBack(shared_from_this());
    return;
  }
  RecycleCache& cache = recycleCache();
  {
    std::lock_guard guard(cache.lock);
    if (disposed_) return;
    disposed_ = true;
  }
  // It stays locked in the cache (a few chunks at most); one dropped from it
  // gives its memory back when unmapped.
  std::shared_ptr<AudioChunk> dropped;
  {
    std::lock_guard guard(cache.lock);
    if (cache.chunks.size() >= static_cast<size_t>(kRecycleCacheCapacity)) {
      dropped = std::move(cache.chunks.front());
      cache.chunks.pop_front();
    }
    cache.chunks.push_back(shared_from_this());
  }
  // `dropped` may be the last reference: it unmaps here, outside the lock.
}

void AudioChunk::truncateToSamples(int64_t frames) {
  assert(frames >= 0 && frames * kFrameBytes <= allocSize_);
  samples_ = frames;
  bufferSize_ = frames * kFrameBytes;
}

void AudioChunk::truncateToCapacity(int64_t bytes) {
  assert(bytes >= 0 && bytes <= allocSize_);
  bufferSize_ = bytes;
  samples_ = bytes / kFrameBytes;
}

void AudioChunk::restoreCapacity() {
  bufferSize_ = allocSize_;
  samples_ = allocSize_ / kFrameBytes;
}

std::shared_ptr<AudioChunk> AudioChunk::copy() const {
  auto chunk = buildWithSampleCapacity(samples_);
  if (chunk && samples_ > 0) std::memcpy(chunk->rawBuffer(), rawBuffer(), static_cast<size_t>(samples_) * 16);
  return chunk;
}

void AudioChunk::clearRecycleCache() {
  std::deque<std::shared_ptr<AudioChunk>> dropped;
  {
    RecycleCache& cache = recycleCache();
    std::lock_guard guard(cache.lock);
    dropped.swap(cache.chunks);
  }
}

// ---------------------------------------------------------------- scratch

namespace {

thread_local std::shared_ptr<AudioChunkScratch> installedScratch;

}  // namespace

std::shared_ptr<AudioChunkScratch> AudioChunkScratch::make(int count, int64_t bytes) {
  if (count <= 0 || bytes <= 0) return nullptr;
  std::shared_ptr<AudioChunkScratch> scratch(new AudioChunkScratch(bytes));
  for (int i = 0; i < count; ++i) {
    PageMemory memory = PageMemory::map(static_cast<size_t>(bytes));
    if (!memory.valid()) return nullptr;
    memory.lock();
    auto chunk = std::make_shared<AudioChunk>(AudioChunk::Passkey{}, std::move(memory), bytes);
    chunk->home_ = scratch;
    chunk->scratch_ = true;
    chunk->disposed_ = true;
    scratch->free_.push_back(std::move(chunk));
  }
  return scratch;
}

std::shared_ptr<AudioChunkScratch> AudioChunkScratch::installed() {
  return installedScratch;
}

AudioChunkScratch::Scope::Scope(std::shared_ptr<AudioChunkScratch> scratch)
    : previous_(std::exchange(installedScratch, std::move(scratch))) {}

AudioChunkScratch::Scope::~Scope() {
  installedScratch = std::move(previous_);
}

std::shared_ptr<AudioChunk> AudioChunkScratch::lend(int64_t bytes) {
  std::shared_ptr<AudioChunk> chunk;
  {
    std::lock_guard guard(lock_);
    if (bytes > chunkBytes_ || free_.empty()) {
      ++misses_;
      return nullptr;
    }
    chunk = std::move(free_.back());
    free_.pop_back();
    chunk->disposed_ = false;
  }
  // The memory is larger than asked for; the chunk shows what was asked.
  chunk->allocSize_ = bytes;
  chunk->restoreCapacity();
  return chunk;
}

void AudioChunkScratch::takeBack(std::shared_ptr<AudioChunk> chunk) {
  std::lock_guard guard(lock_);
  if (chunk->disposed_) return;
  chunk->disposed_ = true;
  free_.push_back(std::move(chunk));
}

int AudioChunkScratch::freeCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(free_.size());
}

uint64_t AudioChunkScratch::misses() const {
  std::lock_guard guard(lock_);
  return misses_;
}

int AudioChunk::recycleCacheCount() {
  RecycleCache& cache = recycleCache();
  std::lock_guard guard(cache.lock);
  return static_cast<int>(cache.chunks.size());
}

}  // namespace orvalis

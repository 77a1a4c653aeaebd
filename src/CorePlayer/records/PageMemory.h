#pragma once

#include <cstddef>

namespace orvalis {

// An anonymous, private, read-write page mapping, unmapped on destruction.
// Move-only. The memory the audio path reads in real time (chunks, chain
// buffers) lives in these, locked into RAM while in use.
//
// Not guarded: one thread at a time, the one that owns or is using the memory.
class PageMemory final {
 public:
  PageMemory() = default;
  // Maps `bytes` bytes (a request of 0 still maps one page, so that the
  // pointer is always valid). An empty PageMemory when the mapping fails;
  // the error number is in *error when given.
  static PageMemory map(size_t bytes, int* error = nullptr);

  PageMemory(PageMemory&& other) noexcept;
  PageMemory& operator=(PageMemory&& other) noexcept;
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;
  ~PageMemory();

  bool valid() const { return data_ != nullptr; }
  void* data() const { return data_; }
  // The bytes asked for (not rounded up to pages).
  size_t size() const { return size_; }

  // Locks the first `bytes` bytes (all by default) into RAM. A failure
  // (commonly a low RLIMIT_MEMLOCK) leaves the memory usable but pageable;
  // the first failure of the process is logged, later ones are not.
  bool lock();
  bool lock(size_t bytes);
  void unlock();
  void unlock(size_t bytes);
  // The same for [offset, offset + bytes), clipped to the memory.
  bool lockRange(size_t offset, size_t bytes);
  void unlockRange(size_t offset, size_t bytes);
  // Faults [offset, offset + bytes) in for writing without touching what it
  // holds (another thread may be writing there); for memory that could not
  // be locked. False when the system cannot.
  bool populate(size_t offset, size_t bytes);

  // Gives the pages of [offset, offset + bytes) back to the system (they
  // read as zero afterwards); for unlocked memory whose contents are done.
  void discard(size_t offset, size_t bytes);

  // Any thread: whether a lock has failed in this process.
  static bool lockHasFailed();

 private:
  PageMemory(void* data, size_t size, size_t mapped) : data_(data), size_(size), mapped_(mapped) {}
  void release() noexcept;

  void* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace orvalis

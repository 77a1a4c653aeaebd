#include "CorePlayer/records/PageMemory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "app/services/OVLogger.h"

namespace orvalis {

namespace {

std::atomic<bool> lockFailed{false};

// Locking and unlocking hold the process's memory-map lock while they touch
// the pages; a chain buffer of a few hundred megabytes done in one call would
// hold it for tens of milliseconds, and every other thread that locks a chunk
// or takes a page fault (the feeder of the device among them) would wait
// that long. In steps the wait is bounded by one step.
constexpr size_t kLockStep = size_t(2) << 20;

// Failing to lock is not an error of the player, but a user whose audio
// memory is not resident should be able to find out why, once.
void reportLockFailure(size_t bytes, int error) {
  if (lockFailed.exchange(true, std::memory_order_relaxed)) return;
  std::string limit = "unknown";
  rlimit rl{};
  if (getrlimit(RLIMIT_MEMLOCK, &rl) == 0) {
    limit = rl.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(rl.rlim_cur) + " bytes";
  }
  OV_LOG(
      "Could not lock %zu bytes of audio memory into RAM (%s; RLIMIT_MEMLOCK %s): playback goes on, "
      "but the memory may be paged out",
      bytes, std::strerror(error), limit.c_str());
}

}  // namespace

PageMemory PageMemory::map(size_t bytes, int* error) {
  const size_t mapped = bytes == 0 ? 1 : bytes;
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    if (error) *error = errno;
    return PageMemory();
  }
  if (error) *error = 0;
  return PageMemory(p, bytes, mapped);
}

PageMemory::PageMemory(PageMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PageMemory::~PageMemory() {
  release();
}

void PageMemory::release() noexcept {
  if (data_) munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

bool PageMemory::lock() {
  return lock(size_);
}

bool PageMemory::lock(size_t bytes) {
  if (!data_ || bytes == 0) return true;
  auto* base = static_cast<uint8_t*>(data_);
  for (size_t done = 0; done < bytes; done += kLockStep) {
    if (mlock(base + done, std::min(kLockStep, bytes - done)) == 0) continue;
    const int error = errno;
    // All or nothing, as one call would be: a part left locked would only
    // use up the limit the small chunks need.
    if (done > 0) munlock(base, done);
    reportLockFailure(bytes, error);
    return false;
  }
  return true;
}

void PageMemory::unlock() {
  unlock(size_);
}

void PageMemory::unlock(size_t bytes) {
  if (!data_) return;
  auto* base = static_cast<uint8_t*>(data_);
  for (size_t done = 0; done < bytes; done += kLockStep)
    munlock(base + done, std::min(kLockStep, bytes - done));
}

bool PageMemory::lockRange(size_t offset, size_t bytes) {
  if (!data_ || offset >= size_) return true;
  bytes = std::min(bytes, size_ - offset);
  if (bytes == 0 || mlock(static_cast<uint8_t*>(data_) + offset, bytes) == 0) return true;
  reportLockFailure(bytes, errno);
  return false;
}

void PageMemory::unlockRange(size_t offset, size_t bytes) {
  if (!data_ || offset >= size_) return;
  bytes = std::min(bytes, size_ - offset);
  if (bytes > 0) munlock(static_cast<uint8_t*>(data_) + offset, bytes);
}

bool PageMemory::populate(size_t offset, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels answer EINVAL
#endif
  if (!data_ || offset >= size_) return true;
  bytes = std::min(bytes, size_ - offset);
  // madvise wants a page-aligned start.
  static const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
  auto* start = static_cast<uint8_t*>(data_) + offset;
  const uintptr_t aligned = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  bytes += size_t(reinterpret_cast<uintptr_t>(start) - aligned);
  return bytes == 0 || madvise(reinterpret_cast<void*>(aligned), bytes, MADV_POPULATE_WRITE) == 0;
}

void PageMemory::discard(size_t offset, size_t bytes) {
  if (!data_ || offset >= size_) return;
  bytes = std::min(bytes, size_ - offset);
  if (bytes > 0) madvise(static_cast<uint8_t*>(data_) + offset, bytes, MADV_DONTNEED);
}

bool PageMemory::lockHasFailed() {
  return lockFailed.load(std::memory_order_relaxed);
}

}  // namespace orvalis

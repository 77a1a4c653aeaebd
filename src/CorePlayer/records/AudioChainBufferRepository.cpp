#include "CorePlayer/records/AudioChainBufferRepository.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/OVLogger.h"

namespace orvalis {

namespace {

constexpr int64_t kBytesPerBufferSizeUnit = 2'097'152;
constexpr uint64_t kNoMark = ~uint64_t(0);
// A step's state: no pages; locked (or faulted in where locking failed);
// perhaps written by a writer the pool's thread had not yet kept up with.
constexpr uint8_t kNoPages = 0, kLocked = 1, kTouched = 2;

}  // namespace

AudioChainBufferRepository::AudioChainBufferRepository(Passkey, int64_t bytesPerBuffer, int count,
                                                       size_t stepBytes, size_t aheadBytes)
    : bufferBytes_(bytesPerBuffer), stepBytes_(std::max<size_t>(stepBytes, 4096)), aheadBytes_(aheadBytes) {
  for (int i = 0; i < count; ++i) {
    int error = 0;
    PageMemory memory =
        bytesPerBuffer > 0 ? PageMemory::map(static_cast<size_t>(bytesPerBuffer), &error) : PageMemory();
    if (!memory.valid()) {
      // Never lend a buffer without memory: the pool is one buffer smaller.
      OV_LOG("Chain buffer memory could not be mapped (%lld bytes): %s",
             static_cast<long long>(bytesPerBuffer),
             bytesPerBuffer > 0 ? std::strerror(error) : "invalid size");
      continue;
    }
    auto buffer = AudioChainBuffer::bufferOfSize(static_cast<uint64_t>(bytesPerBuffer),
                                                 static_cast<uint8_t*>(memory.data()));
    buffer->setResidencyHook({&AudioChainBufferRepository::wake, this});
    const size_t steps = (memory.size() + stepBytes_ - 1) / stepBytes_;
    free_.push_back(buffer);
    Slot slot;
    slot.memory = std::move(memory);
    slot.buffer = std::move(buffer);
    slot.resident.assign(steps, 0);
    owned_.push_back(std::move(slot));
  }
  std::lock_guard guard(lock_);
  markWantedLocked();
  settler_ = std::thread([this] { settle(); });
}

AudioChainBufferRepository::~AudioChainBufferRepository() {
  {
    std::lock_guard guard(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  if (settler_.joinable()) settler_.join();
}

void AudioChainBufferRepository::markWantedLocked() {
  for (Slot& slot : owned_) {
    const bool free = std::find(free_.begin(), free_.end(), slot.buffer) != free_.end();
    slot.lent = !free;
    slot.next = free && free_.back() == slot.buffer;
  }
  pending_ = true;
  changed_.notify_all();
}

void AudioChainBufferRepository::wake(void* context) {
  auto* pool = static_cast<AudioChainBufferRepository*>(context);
  {
    std::lock_guard guard(pool->lock_);
    pool->pending_ = true;
  }
  pool->changed_.notify_all();
}

void AudioChainBufferRepository::settle() {
  pthread_setname_np(pthread_self(), "Chain Buffers");  // at most 15 characters
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return pending_ || quit_; });
    if (quit_) return;
    pending_ = false;
    busy_ = true;
    // A step of each slot in turn, so that no buffer waits for another's
    // hundreds of megabytes; a state changed meanwhile is seen in the next
    // step.
    for (bool more = true; more && !quit_;) {
      more = false;
      for (Slot& slot : owned_) more = settleStep(slot, guard) || more;
    }
    busy_ = false;
    changed_.notify_all();
  }
}

bool AudioChainBufferRepository::settleStep(Slot& slot, std::unique_lock<std::mutex>& guard) {
  const size_t bytes = slot.memory.size();
  const size_t steps = slot.resident.size();
  const AudioChainBuffer& buffer = *slot.buffer;
  // Of a lent buffer: resident from the reader's step to a little past the
  // writer; steps wholly behind the reader go back. Above that, steps are
  // left as they are: the writer comes to them.
  // A buffer marked full takes no more frames: nothing is kept ahead of its
  // end, and what was is given back. (One just lent may not be configured
  // yet: with no room at all it is not taken for full.)
  size_t keepFrom = 0, keepTo = 0, dropBelow = 0;
  bool full = false;
  if (slot.lent) {
    full = buffer.maxPos() > 0 && buffer.isFull();
    const uint64_t consumed = buffer.consumerPos() * 16;
    const uint64_t produced = buffer.producerPos() * 16;
    dropBelow = size_t(std::min<uint64_t>(consumed, bytes)) / stepBytes_;
    keepFrom = dropBelow;
    keepTo = size_t(std::min<uint64_t>(bytes, full ? produced : produced + aheadBytes_));
  } else if (slot.next) {
    keepTo = std::min(bytes, aheadBytes_);
  }
  const size_t keepSteps = (keepTo + stepBytes_ - 1) / stepBytes_;
  for (size_t i = 0; i < steps; ++i) {
    const bool want = i >= keepFrom && i < keepSteps;
    // A lent buffer's pages go back only behind its reader: the writer may
    // be anywhere above it.
    const bool drop = slot.lent ? i < dropBelow || (full && i >= keepSteps) : !want;
    const size_t offset = i * stepBytes_;
    const size_t length = std::min(stepBytes_, bytes - offset);
    if (want && slot.resident[i] != kLocked) {
      guard.unlock();
      // Locking faults the pages in; where it fails they are faulted in all
      // the same, so the writer does not stop at each of them.
      if (!slot.memory.lockRange(offset, length)) slot.memory.populate(offset, length);
      guard.lock();
      slot.resident[i] = kLocked;
      return true;
    }
    if (drop && slot.resident[i] != kNoPages) {
      slot.discarding = true;
      guard.unlock();
      slot.memory.unlockRange(offset, length);
      slot.memory.discard(offset, length);
      guard.lock();
      slot.discarding = false;
      slot.resident[i] = kNoPages;
      changed_.notify_all();
      return true;
    }
  }
  if (slot.lent) {
    // Told again when the writer nears the end of what is resident, and
    // when the reader has left two steps behind it.
    size_t top = keepSteps;
    while (top < steps && slot.resident[top] == kLocked) ++top;
    const uint64_t topBytes = std::min<uint64_t>(uint64_t(top) * stepBytes_, bytes);
    const uint64_t writeMark =
        topBytes >= bytes ? kNoMark : topBytes - std::min<uint64_t>(topBytes, aheadBytes_ / 2);
    const uint64_t readMark =
        uint64_t(dropBelow + 2) * stepBytes_ >= bytes ? kNoMark : uint64_t(dropBelow + 2) * stepBytes_;
    slot.buffer->setResidencyMarks(writeMark, readMark);
  }
  return false;
}

void AudioChainBufferRepository::waitUntilSettled() const {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return (!pending_ && !busy_) || quit_; });
}

AudioChainBufferRepository& AudioChainBufferRepository::instance() {
  // Never destroyed: proxies may end during exit, and the memory is kept for
  // the life of the process anyway.
  static auto* pool = new std::shared_ptr<AudioChainBufferRepository>(
      buildForBufferSize(CorePlayerPreferences::instance().bufferSize()));
  return **pool;
}

std::shared_ptr<AudioChainBufferRepository> AudioChainBufferRepository::buildForBufferSize(
    int64_t bufferSize, int64_t fallbackBytes) {
  const int64_t bytes = bufferBytesForBufferSize(bufferSize);
  auto made = buildWithBufferBytes(bytes);
  if (made->bufferCount() == kBufferCount || bytes == defaultBufferBytes()) return made;
  // Too large to map: the default, as for any other unusable value.
  OV_LOG("Invalid _BufferSize %lld, using %lld", static_cast<long long>(bufferSize),
         static_cast<long long>(CorePlayerPreferences::kDefaultBufferSize));
  made.reset();
  return buildWithBufferBytes(fallbackBytes);
}

int64_t AudioChainBufferRepository::defaultBufferBytes() {
  return CorePlayerPreferences::kDefaultBufferSize * kBytesPerBufferSizeUnit / 3;
}

std::shared_ptr<AudioChainBufferRepository> AudioChainBufferRepository::buildWithBufferBytes(
    int64_t bytesPerBuffer, int count) {
  return buildWithBufferBytes(bytesPerBuffer, count, kResidencyStep, kResidencyAhead);
}

std::shared_ptr<AudioChainBufferRepository> AudioChainBufferRepository::buildWithBufferBytes(
    int64_t bytesPerBuffer, int count, size_t stepBytes, size_t aheadBytes) {
  return std::make_shared<AudioChainBufferRepository>(Passkey{}, bytesPerBuffer, std::max(count, 0),
                                                      stepBytes, aheadBytes);
}

int64_t AudioChainBufferRepository::bufferBytesForBufferSize(int64_t bufferSize) {
  // Below the minimum a buffer cannot take one reading chunk and what a
  // resampler hands out at the end: reading would never get on.
  if (bufferSize < kMinimumBufferSize ||
      bufferSize > std::numeric_limits<int64_t>::max() / kBytesPerBufferSizeUnit) {
    OV_LOG("Invalid _BufferSize %lld, using %lld", static_cast<long long>(bufferSize),
           static_cast<long long>(CorePlayerPreferences::kDefaultBufferSize));
    bufferSize = CorePlayerPreferences::kDefaultBufferSize;
  }
  return bufferSize * kBytesPerBufferSizeUnit / 3;
}

bool AudioChainBufferRepository::hasFreeBuffer() const {
  std::lock_guard guard(lock_);
  return !free_.empty();
}

int AudioChainBufferRepository::freeBufferCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(free_.size());
}

AudioChainBufferRepository::Slot* AudioChainBufferRepository::slotOf(const AudioChainBuffer* buffer) {
  for (Slot& slot : owned_) {
    if (slot.buffer.get() == buffer) return &slot;
  }
  return nullptr;
}

std::shared_ptr<AudioChainBufferProxy> AudioChainBufferRepository::popBuffer() {
  std::shared_ptr<AudioChainBuffer> buffer;
  {
    std::unique_lock guard(lock_);
    // Not while the pool's thread gives a step of it back.
    for (;;) {
      if (free_.empty()) return nullptr;
      const Slot* slot = slotOf(free_.back().get());
      if (!slot || !slot->discarding) break;
      changed_.wait(guard);
    }
    buffer = std::move(free_.back());
    free_.pop_back();
    // Marks of its last lend must not fire before the pool has seen to it.
    buffer->setResidencyMarks(kNoMark, kNoMark);
    // Its writer may touch any step before the pool's thread gets to it.
    if (Slot* slot = slotOf(buffer.get()))
      for (uint8_t& step : slot->resident) step = step == kNoPages ? kTouched : step;
    // Its first steps are normally resident already, as the next to be
    // lent; the next one's turn.
    markWantedLocked();
  }
  return AudioChainBufferProxy::buildWithBuffer(std::move(buffer), shared_from_this());
}

void AudioChainBufferRepository::pushBuffer(std::shared_ptr<AudioChainBuffer> buffer) {
  if (!buffer) return;
  Slot* slot = slotOf(buffer.get());
  if (!slot) return;
  std::lock_guard guard(lock_);
  if (std::find(free_.begin(), free_.end(), buffer) != free_.end()) return;
  // The pool's own reference: the caller's may share ownership with a proxy.
  // It is the next to be lent: its first steps stay, the rest goes back.
  free_.push_back(slot->buffer);
  markWantedLocked();
}

}  // namespace orvalis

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
// Pages are given back in steps: a lend waits at most one step.
constexpr size_t kDiscardStep = size_t(2) << 20;

}  // namespace

AudioChainBufferRepository::AudioChainBufferRepository(Passkey, int64_t bytesPerBuffer, int count)
    : bufferBytes_(bytesPerBuffer) {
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
    free_.push_back(buffer);
    owned_.push_back(Slot{std::move(memory), std::move(buffer)});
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
    slot.wanted = !free || (!free_.empty() && free_.back() == slot.buffer);
  }
  pending_ = true;
  changed_.notify_all();
}

void AudioChainBufferRepository::settle() {
  pthread_setname_np(pthread_self(), "Chain Buffer Pool");
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return pending_ || quit_; });
    if (quit_) return;
    pending_ = false;
    busy_ = true;
    for (Slot& slot : owned_) {
      // Lock and unlock outside the pool's lock: they take long, and the
      // pool must lend and take back meanwhile. A state changed meanwhile
      // raises pending_ and is settled in the next round.
      if (!slot.wanted && !slot.locked && slot.holdsPages) discardWhileUnwanted(slot, guard);
      if (slot.wanted == slot.locked) continue;
      const bool lock = slot.wanted;
      guard.unlock();
      if (lock) {
        slot.memory.lock();
      } else {
        slot.memory.unlock();
      }
      guard.lock();
      slot.locked = lock;
      if (lock) slot.holdsPages = true;
      if (!lock) discardWhileUnwanted(slot, guard);
      if (quit_) break;
    }
    busy_ = false;
    changed_.notify_all();
  }
}

void AudioChainBufferRepository::discardWhileUnwanted(Slot& slot, std::unique_lock<std::mutex>& guard) {
  // A returned buffer's contents are done with: its memory goes back, so
  // that the process holds what is buffered rather than what once was.
  const size_t bytes = slot.memory.size();
  size_t done = 0;
  for (; done < bytes && !slot.wanted && !quit_; done += kDiscardStep) {
    slot.discarding = true;
    guard.unlock();
    slot.memory.discard(done, kDiscardStep);
    guard.lock();
    slot.discarding = false;
    changed_.notify_all();
  }
  if (done >= bytes) slot.holdsPages = false;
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
  return std::make_shared<AudioChainBufferRepository>(Passkey{}, bytesPerBuffer, std::max(count, 0));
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
    if (Slot* slot = slotOf(buffer.get())) slot->holdsPages = true;
    // Normally locked already, as the next to be lent; the next one's turn.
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
  // Still locked, it is the next to be lent; the one that was goes unlocked.
  free_.push_back(slot->buffer);
  markWantedLocked();
}

}  // namespace orvalis

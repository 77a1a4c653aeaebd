#include "CorePlayer/records/AudioChainBufferRepository.h"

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
}

AudioChainBufferRepository& AudioChainBufferRepository::instance() {
  // Never destroyed: proxies may end during exit, and the memory is kept for
  // the life of the process anyway.
  static auto* pool = new std::shared_ptr<AudioChainBufferRepository>(
      buildWithBufferBytes(bufferBytesForBufferSize(CorePlayerPreferences::instance().bufferSize())));
  return **pool;
}

std::shared_ptr<AudioChainBufferRepository> AudioChainBufferRepository::buildWithBufferBytes(
    int64_t bytesPerBuffer, int count) {
  return std::make_shared<AudioChainBufferRepository>(Passkey{}, bytesPerBuffer, std::max(count, 0));
}

int64_t AudioChainBufferRepository::bufferBytesForBufferSize(int64_t bufferSize) {
  if (bufferSize <= 0 || bufferSize > std::numeric_limits<int64_t>::max() / kBytesPerBufferSizeUnit) {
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
    std::lock_guard guard(lock_);
    if (free_.empty()) return nullptr;
    buffer = std::move(free_.back());
    free_.pop_back();
  }
  // Out of the free list the buffer is ours alone: locking hundreds of
  // megabytes (which faults every page in) need not hold up the pool.
  slotOf(buffer.get())->memory.lock();
  return AudioChainBufferProxy::buildWithBuffer(std::move(buffer), shared_from_this());
}

void AudioChainBufferRepository::pushBuffer(std::shared_ptr<AudioChainBuffer> buffer) {
  if (!buffer) return;
  Slot* slot = slotOf(buffer.get());
  if (!slot) return;
  {
    std::lock_guard guard(lock_);
    if (std::find(free_.begin(), free_.end(), buffer) != free_.end()) return;
  }
  slot->memory.unlock();
  std::lock_guard guard(lock_);
  // The pool's own reference: the caller's may share ownership with a proxy.
  free_.push_back(slot->buffer);
}

}  // namespace orvalis

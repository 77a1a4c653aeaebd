#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CorePlayer/records/AudioChainBuffer.h"

namespace orvalis {

class AudioChainBufferRepository;

// A lent chain buffer. Everything outside the pool (a chain, the player's list
// of buffers, a task posted to another thread) holds the proxy, never the
// bare buffer, by std::shared_ptr. When the last holder lets go, on whatever
// thread, the buffer is reset, returned to the pool it came from and
// "Buffer Disposed: <description>" is logged.
//
// Threads: those of AudioChainBuffer; the four consumer-side calls the
// preout worker makes on every fill are direct, the rest go through `->`.
class AudioChainBufferProxy final {
 private:
  struct Passkey {};

 public:
  // Any thread. Configures the buffer (positions 0, no URL, maxPos at
  // capacity) and wraps it; `home` is the pool it returns to (none: it is
  // only reset). Null for a null buffer.
  static std::shared_ptr<AudioChainBufferProxy> buildWithBuffer(
      std::shared_ptr<AudioChainBuffer> buffer, std::shared_ptr<AudioChainBufferRepository> home = nullptr);

  // Reader (preout worker); see AudioChainBuffer.
  uint64_t producerPos() const { return buffer_->producerPos(); }
  uint64_t consumerPos() const { return buffer_->consumerPos(); }
  void setConsumerPos(uint64_t position) { buffer_->setConsumerPos(position); }
  uint8_t* consumerPtr() const { return buffer_->consumerPtr(); }

  // Every other operation of the buffer, with its thread rules.
  AudioChainBuffer* operator->() const { return buffer_.get(); }
  AudioChainBuffer& buffer() const { return *buffer_; }

  // Any thread.
  std::string description() const { return buffer_->description(); }

  AudioChainBufferProxy(Passkey, std::shared_ptr<AudioChainBuffer> buffer,
                        std::shared_ptr<AudioChainBufferRepository> home);
  AudioChainBufferProxy(const AudioChainBufferProxy&) = delete;
  AudioChainBufferProxy& operator=(const AudioChainBufferProxy&) = delete;
  ~AudioChainBufferProxy();

 private:
  const std::shared_ptr<AudioChainBuffer> buffer_;
  // Keeps the pool (and so the buffer's memory) alive while the buffer is lent.
  const std::shared_ptr<AudioChainBufferRepository> home_;
};

}  // namespace orvalis

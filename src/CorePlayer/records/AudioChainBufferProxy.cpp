/*
 * Ties a buffer's loan to an object's lifetime: construction configures it, destruction resets it
 * and hands it back to its pool.
 */
#include "CorePlayer/records/AudioChainBufferProxy.h"

#include <utility>

#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "app/services/OVLogger.h"

namespace orvalis {

AudioChainBufferProxy::AudioChainBufferProxy(Passkey, std::shared_ptr<AudioChainBuffer> buffer,
                                             std::shared_ptr<AudioChainBufferRepository> home)
    : buffer_(std::move(buffer)), home_(std::move(home)) {
  // Dereferences unchecked; buildWithBuffer has already turned null away.
  buffer_->configure();
}

std::shared_ptr<AudioChainBufferProxy> AudioChainBufferProxy::buildWithBuffer(
    std::shared_ptr<AudioChainBuffer> buffer, std::shared_ptr<AudioChainBufferRepository> home) {
  if (!buffer) return nullptr;
  return std::make_shared<AudioChainBufferProxy>(Passkey{}, std::move(buffer), std::move(home));
}

AudioChainBufferProxy::~AudioChainBufferProxy() {
  const std::string description = buffer_->description();
  // Must come before pushBuffer: once back in the pool, another thread may borrow the buffer, and
  // a late reset would clear the new holder's positions.
  buffer_->reset();
  if (home_) home_->pushBuffer(buffer_);
  OV_LOG("Buffer Disposed: %s", description.c_str());
}

}  // namespace orvalis

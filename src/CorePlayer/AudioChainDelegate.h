#pragma once

#include <memory>

namespace orvalis {

class AudioChain;
class AudioChainBufferProxy;

// The owner of a chain (normally the player), told how reading goes. Every
// call arrives on the main thread, posted there by the chain; the reading
// thread never waits for it. Calls posted before the chain was stopped are
// dropped.
class AudioChainDelegate {
 public:
  virtual ~AudioChainDelegate() = default;

  // Main thread. The buffer has received its first frames and can be played.
  virtual void bufferReady(std::shared_ptr<AudioChainBufferProxy> buffer) = 0;
  // Main thread. The buffer is full; reading goes on in another one if one
  // is free.
  virtual void bufferFull(std::shared_ptr<AudioChainBufferProxy> buffer) = 0;
  // Main thread. The reading operation has ended: at the end of the track,
  // or because no buffer was free. The chain's buffer is already cleared, so
  // a reading started from here begins in a fresh buffer.
  virtual void chainDone(std::shared_ptr<AudioChain> chain) = 0;
  // Main thread. A filter reported a fatal error.
  virtual void chainError() = 0;
};

}  // namespace orvalis

#pragma once

#include <memory>

#include "platform/foundation/OperationQueue.h"

namespace orvalis {

class AudioChain;
class AudioChainBufferProxy;
class AudioChunk;

// The reading operation of a chain: pulls chunks from the track's reader,
// runs each through the chain's filters in order, appends the result to the
// chain's buffer and moves on to a fresh buffer when one is full. It ends
// when the reader and the filters have nothing more, when no buffer is free,
// or when it is cancelled; a new operation continues where the chain stopped.
//
// Runs on the chain's queue, one at a time per chain; the chain's stop
// cancels it and waits for it.
class FileIOOperation final : public Operation {
 private:
  struct Passkey {};

 public:
  // Any thread. An operation for `chain`, which owns the queue that runs it
  // and so outlives it.
  static std::shared_ptr<FileIOOperation> buildWithChain(AudioChain* chain);

  // Any thread.
  AudioChain* chain() const { return chain_; }

  explicit FileIOOperation(Passkey, AudioChain* chain) : chain_(chain) {}
  FileIOOperation(const FileIOOperation&) = delete;
  FileIOOperation& operator=(const FileIOOperation&) = delete;

 protected:
  // The chain's queue.
  void main() override;

 private:
  // Gives the chain a buffer to write and takes the track position.
  void prepareBuffer();
  // Appends `chunk` to the chain's buffer and resets it; when the buffer
  // has no room left for it, the chain moves on to a fresh buffer and
  // `chunk` stays set for that one. False when the operation was cancelled.
  bool place(std::shared_ptr<AudioChunk>& chunk);
  // After the loop: closes the last buffer and tells the chain.
  void finish();

  // Not owned: the chain owns the queue, the queue its operations.
  AudioChain* const chain_;
};

}  // namespace orvalis

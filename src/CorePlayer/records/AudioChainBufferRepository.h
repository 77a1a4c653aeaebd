#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CorePlayer/records/AudioChainBuffer.h"
#include "CorePlayer/records/PageMemory.h"

namespace orvalis {

class AudioChainBufferProxy;

// The pool of chain buffers: three large page mappings made once and lent
// out behind proxies. A buffer whose memory could not be mapped is never
// made, so the pool may hold fewer. Memory of the process-wide pool is never
// unmapped. Lent buffers are locked into RAM, and so is the free buffer that
// will be lent next; the other free ones are unlocked and their pages given
// back to the system, so that returned buffers hold no memory.
//
// Locking hundreds of megabytes takes tens of milliseconds (every page is
// faulted in), far too long for the main thread, which lends the first
// buffer of each track: a thread of the pool ("Chain Buffer Pool") locks and
// unlocks, ahead of need, and lending and returning only move a buffer
// between lists.
//
// Any thread: the operations take the pool's own lock, never for a lock or
// unlock of memory.
class AudioChainBufferRepository final : public std::enable_shared_from_this<AudioChainBufferRepository> {
 private:
  struct Passkey {};

 public:
  static constexpr int kBufferCount = 3;

  // Any thread. The process-wide pool; the first call reads "_BufferSize"
  // and maps the buffers.
  static AudioChainBufferRepository& instance();

  // Any thread. A pool of its own, `count` buffers of `bytesPerBuffer` bytes;
  // tests and tools use small ones. Its memory is unmapped when the pool and
  // every proxy it lent have gone.
  static std::shared_ptr<AudioChainBufferRepository> buildWithBufferBytes(int64_t bytesPerBuffer,
                                                                          int count = kBufferCount);

  // The smallest usable "_BufferSize": buffers of 11,184,810 bytes, 699,050
  // frames, 1.8 s at 384 kHz, which hold one second's reading chunk at the
  // highest rate and a resampler's flush after it.
  static constexpr int64_t kMinimumBufferSize = 16;

  // Bytes of each buffer for a "_BufferSize" value: (bufferSize × 2,097,152)
  // / 3. A value below the minimum, or whose product overflows, is not
  // usable: the default is taken and the fault logged. The process pool
  // does the same for a size whose buffers cannot be mapped.
  static int64_t bufferBytesForBufferSize(int64_t bufferSize);
  static int64_t defaultBufferBytes();
  // Any thread. The pool for a "_BufferSize" value, as the process pool is
  // made: of `fallbackBytes` buffers (the default size's) when the value is
  // unusable or its buffers cannot be mapped.
  static std::shared_ptr<AudioChainBufferRepository> buildForBufferSize(
      int64_t bufferSize, int64_t fallbackBytes = defaultBufferBytes());

  bool hasFreeBuffer() const;
  // The most recently returned free buffer, configured and locked into RAM,
  // behind a new proxy; null when none is free.
  std::shared_ptr<AudioChainBufferProxy> popBuffer();
  // Takes a buffer back, unlocked from RAM. Null, a buffer of another pool
  // and one that is already free are ignored: a buffer must never be lent
  // twice at once.
  void pushBuffer(std::shared_ptr<AudioChainBuffer> buffer);

  int64_t bufferBytes() const { return bufferBytes_; }
  // Buffers that have memory (at most the count asked for).
  int bufferCount() const { return static_cast<int>(owned_.size()); }
  int freeBufferCount() const;
  // Any thread. Blocks until the pool's thread has locked and unlocked what
  // the buffers' states ask for (tests, benchmarks).
  void waitUntilSettled() const;

  AudioChainBufferRepository(Passkey, int64_t bytesPerBuffer, int count);
  ~AudioChainBufferRepository();
  AudioChainBufferRepository(const AudioChainBufferRepository&) = delete;
  AudioChainBufferRepository& operator=(const AudioChainBufferRepository&) = delete;

 private:
  struct Slot {
    PageMemory memory;
    std::shared_ptr<AudioChainBuffer> buffer;
    // Under lock_: whether the memory should be locked (lent, or next to be
    // lent) and whether it is (written by the pool's thread only).
    bool wanted = false;
    bool locked = false;
    // Under lock_: the pool's thread is giving a step of its pages back; a
    // lend of it waits for that step.
    bool discarding = false;
    // Under lock_: lent or locked since its pages were last given back.
    bool holdsPages = false;
  };
  Slot* slotOf(const AudioChainBuffer* buffer);
  // Under lock_: the states the slots should have; wakes the pool's thread.
  void markWantedLocked();
  // The pool's thread.
  void settle();
  // The pool's thread, under lock_ (released during each step): gives the
  // slot's pages back while it stays unwanted.
  void discardWhileUnwanted(Slot& slot, std::unique_lock<std::mutex>& guard);

  const int64_t bufferBytes_;
  // Written by the constructor only.
  std::vector<Slot> owned_;
  mutable std::mutex lock_;
  // Guarded by lock_; most recently returned last.
  std::vector<std::shared_ptr<AudioChainBuffer>> free_;
  // Under lock_: work for the pool's thread, whether it is busy, and the end.
  mutable std::condition_variable changed_;
  bool pending_ = false;
  bool busy_ = false;
  bool quit_ = false;
  // Last: started once the fields it reads exist.
  std::thread settler_;
};

}  // namespace orvalis

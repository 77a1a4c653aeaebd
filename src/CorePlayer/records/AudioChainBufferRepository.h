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
// unmapped. Of a lent buffer, what is filled and not yet played is locked
// into RAM, and a little ahead of the writer so that it writes into pages
// that are there; of the free buffer that will be lent next, only its first
// part. Everything else is unlocked and its pages given back to the
// system, so that the process holds what is buffered rather than what once
// was.
//
// Locking and faulting in hundreds of megabytes takes tens of milliseconds,
// far too long for the main thread, which lends the first buffer of each
// track: a thread of the pool ("Chain Buffer Pool") locks and unlocks, in
// steps, as the writer and the reader of each buffer move on (they tell it
// through the buffer's residency hook, once every few megabytes), and
// lending and returning only move a buffer between lists.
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
  // The same with its own residency steps: memory is locked and given back
  // in steps of `stepBytes` (a multiple of the page size), and `aheadBytes`
  // are kept resident beyond the writer.
  static std::shared_ptr<AudioChainBufferRepository> buildWithBufferBytes(int64_t bytesPerBuffer, int count,
                                                                          size_t stepBytes,
                                                                          size_t aheadBytes);
  // 2 MiB steps; 8 MiB ahead: 2.7 s at 384 kHz, and far more than one
  // reading chunk at 192 kHz.
  static constexpr size_t kResidencyStep = size_t(2) << 20;
  static constexpr size_t kResidencyAhead = size_t(8) << 20;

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

  AudioChainBufferRepository(Passkey, int64_t bytesPerBuffer, int count, size_t stepBytes, size_t aheadBytes);
  ~AudioChainBufferRepository();
  AudioChainBufferRepository(const AudioChainBufferRepository&) = delete;
  AudioChainBufferRepository& operator=(const AudioChainBufferRepository&) = delete;

 private:
  struct Slot {
    PageMemory memory;
    std::shared_ptr<AudioChainBuffer> buffer;
    // Under lock_: lent, or the free one lent next.
    bool lent = false;
    bool next = false;
    // Under lock_: the pool's thread is giving a step of its pages back; a
    // lend of it waits for that step.
    bool discarding = false;
    // Under lock_, a byte a step: whether its pages are resident (locked,
    // or faulted in where locking failed) or may be.
    std::vector<uint8_t> resident;
  };
  Slot* slotOf(const AudioChainBuffer* buffer);
  // Under lock_: the states the slots should have; wakes the pool's thread.
  void markWantedLocked();
  static void wake(void* pool);
  // The pool's thread.
  void settle();
  // The pool's thread, under lock_ (released during the system call): does
  // one step of what the slot needs; false when it needs nothing more, and
  // then sets the buffer's residency marks.
  bool settleStep(Slot& slot, std::unique_lock<std::mutex>& guard);

  const int64_t bufferBytes_;
  const size_t stepBytes_;
  const size_t aheadBytes_;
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

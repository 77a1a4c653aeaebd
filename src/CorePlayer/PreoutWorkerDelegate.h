#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace orvalis {

class AudioChainBufferProxy;
class OutputDevice;

// What the preout worker needs to know of the chain current when it is
// configured: the rate and bits its frames carry and whether they are DoP.
struct PreoutChainFormat {
  uint32_t trueBitDepth = 0;
  int64_t outputRate = 0;
  bool dsd = false;

  friend bool operator==(const PreoutChainFormat&, const PreoutChainFormat&) = default;
};

// The player as the preout worker sees it (the player implements it).
//
// Threads: device and chainFormat are asked on the worker's queue while the
// main thread waits in configureWithAudioOutput. isPlaying, isPaused,
// softVolumePct and buffers are asked on the worker's queue at every fill
// while the main thread may change them, so implementations answer them
// safely against concurrent changes (atomics, a short lock around the list).
// dispose is called on the main thread.
class PreoutWorkerDelegate {
 public:
  virtual ~PreoutWorkerDelegate() = default;

  // Worker queue, during configuration.
  virtual std::shared_ptr<OutputDevice> device() const = 0;
  // Worker queue, during configuration. nullopt without a chain.
  virtual std::optional<PreoutChainFormat> chainFormat() const = 0;

  // Worker queue, at every fill.
  virtual bool isPlaying() const = 0;
  virtual bool isPaused() const = 0;
  virtual double softVolumePct() const = 0;
  // Worker queue, at every fill: a copy of the chain buffers in play order;
  // the first is the current buffer.
  virtual std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers() const = 0;
  // Worker queue, at every fill: whether frames will follow the last buffer
  // of the list (its track's reading goes on, or a queued track's first
  // buffer is on its way). The worker then waits on silence for them
  // instead of ending the list's last cycle; otherwise that cycle goes out
  // at once, padded.
  virtual bool framesToFollow() const { return false; }

  // Main thread. `buffer`, the first of the list, has been played to its
  // last frame and is marked full: the player moves on to the next one.
  // Called once per buffer, in play order.
  virtual void dispose(std::shared_ptr<AudioChainBufferProxy> buffer) = 0;

 protected:
  PreoutWorkerDelegate() = default;
  PreoutWorkerDelegate(const PreoutWorkerDelegate&) = delete;
  PreoutWorkerDelegate& operator=(const PreoutWorkerDelegate&) = delete;
};

}  // namespace orvalis

#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "CorePlayer/PreoutWorkerDelegate.h"

namespace orvalis {

class AudioChain;
class AudioChainBufferProxy;
class AudioChainBufferRepository;
class DSDCapability;
class OutputDevice;
class OutputDeviceProxy;
class PreoutWorker;
class TrackContext;

// The player: plays a track on the configured output device, queues the
// next one for gapless playback, seeks, pauses, resumes, moves to another
// device, and answers the status questions of the library-player side. It
// owns the device, the chain being read (the current track's or, once
// queued, the next one's) and the ordered list of chain buffers still to be
// played, the first of which the preout worker is playing; it starts and
// stops the worker and decides, when the worker has played a buffer out,
// what that means for the track.
//
// Threads: every operation runs on the main thread (other threads come
// through the facades, ThreadSafePlayerControl and ThreadSafePlayerStatus;
// chains and the worker post their calls there), and asserts it in debug
// builds. The worker reads isPlaying, isPaused, softVolumePct and buffers
// from its queue at every fill; those are atomics or guarded by a lock. It
// reads device and chainFormat while the main thread waits for it.
class AudioOutput final : public PlayerControl,
                          public PlayerStatus,
                          public PreoutWorkerDelegate,
                          public std::enable_shared_from_this<AudioOutput> {
 private:
  struct Passkey {};

 public:
  // Main thread, the first call during launch. The process's player on the
  // process's worker and buffer pool; its creation registers the facades
  // (registerServices).
  static AudioOutput& instance();
  // Main thread. Registers ThreadSafePlayerControl under "PlayerControl",
  // ThreadSafePlayerStatus under "PlayerStatus", and installs the device
  // locator's shutdown on removal, all over the process's player.
  static void registerServices();
  // Main thread. A player of its own on the given worker and pool, not
  // registered anywhere (tests, tools).
  static std::shared_ptr<AudioOutput> create(PreoutWorker& worker,
                                             std::shared_ptr<AudioChainBufferRepository> pool);

  AudioOutput(Passkey, PreoutWorker& worker, std::shared_ptr<AudioChainBufferRepository> pool);
  // Main thread, with the worker (which must outlive the player) cancelled
  // or cancellable from here. Stops the worker and the chains; the device is
  // not given back (shutdown does that).
  ~AudioOutput() override;

  // PlayerControl; main thread.
  bool isSupported(const std::string& url) override;
  void playFile(std::shared_ptr<TrackContext> track) override;
  void queueFile(std::shared_ptr<TrackContext> track) override;
  void cancelQueuedFile() override;
  void seekFile(std::shared_ptr<TrackContext> track, double seconds) override;
  void pause() override;
  void resume() override;
  void shutdown() override;
  void changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) override;
  void setSoftwareVolumePercent(double percent) override;
  std::shared_ptr<PlayerControlDelegate> delegate() override;
  void setDelegate(std::weak_ptr<PlayerControlDelegate> delegate) override;

  // PlayerStatus; main thread, but isPlaying and isPaused: any thread.
  bool canQueueNextTrack() const override;
  std::optional<std::string> currentTrack() const override;
  std::optional<std::string> nextTrack() const override;
  double trackPosition() const override;
  double remainingTime() const override;
  bool isPlaying() const override { return isPlaying_.load(std::memory_order_acquire); }
  bool isPaused() const override { return isPaused_.load(std::memory_order_acquire); }
  std::string volumeAdjustmentStr() const override;
  std::string audioFormat() const override;
  int64_t sampleRate() const override;

  // PreoutWorkerDelegate. device and chainFormat: the worker's queue while
  // the main thread waits in its configuration. softVolumePct, buffers: any
  // thread. dispose: main thread.
  std::shared_ptr<OutputDevice> device() const override;
  std::optional<PreoutChainFormat> chainFormat() const override;
  double softVolumePct() const override { return softVolumePct_.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers() const override;
  bool framesToFollow() const override { return framesToFollow_.load(std::memory_order_acquire); }
  // Main thread: the switch to the next buffer.
  void dispose(std::shared_ptr<AudioChainBufferProxy> buffer) override;

  // Any thread. True when, at the last noteIdleState, nothing was loaded
  // (no chain, no buffer, neither playing nor paused) and nothing has been
  // asked of the player since that could load or pause anything: every
  // status question then has an empty player's answer, and sampleRate()
  // is idleSampleRate(). False whenever unsure.
  bool knownIdle() const { return knownIdle_.load(std::memory_order_acquire); }
  int64_t idleSampleRate() const { return idleSampleRate_.load(std::memory_order_acquire); }
  // Idle as above, and holding no device: shutdown() would do nothing.
  bool knownIdleWithoutDevice() const { return knownIdleWithoutDevice_.load(std::memory_order_acquire); }
  // Main thread. Notes whether the player is idle now.
  void noteIdleState();

  // Main thread. The output device has gone (the locator calls this): the
  // player shuts down and, when a track was under way, tells its delegate.
  void outputDeviceLost();

  // Main thread. The chain being read; null when stopped.
  const std::shared_ptr<AudioChain>& chain() const { return chain_; }
  // Main thread; waits for the worker. What the player does to the signal
  // of the chain being read, in order: the chain's filters, then the
  // worker's volume and conversion. Empty when it passes the samples as they
  // were decoded.
  std::vector<std::string> processingDescription() const;

 private:
  class ChainEvents;

  // Events of the current chain (ChainEvents drops those of any other).
  void bufferReady(std::shared_ptr<AudioChainBufferProxy> buffer);
  void bufferFull(std::shared_ptr<AudioChainBufferProxy> buffer);
  void chainDone(const std::shared_ptr<AudioChain>& chain);
  void chainError();

  void stopI();
  // Before anything that could load or pause: the idle answers stop.
  void mayLeaveIdleI();
  // False when the worker could not be configured or started; *reason then says why.
  bool startPreoutI(std::string* reason = nullptr);
  // Stops and tells the delegate that the track could not be played.
  void failI(const std::string& reason);
  // Publishes framesToFollow after a change of the chain or its reading.
  void noteFollowingI();
  void doPlayFileI(const std::shared_ptr<TrackContext>& track);
  void queueChainI(std::shared_ptr<AudioChain> chain);
  bool selectOutputDeviceI();
  void deviceChanged();

  // The device's record from the DSD capability provider; null without one.
  std::shared_ptr<DSDCapability> dsdCapabilityI() const;
  // Makes `chain` current: its events reach the player from now on.
  void adoptChainI(std::shared_ptr<AudioChain> chain);
  // Stops and forgets a chain; its events are dropped from now on.
  void dropChainI(std::shared_ptr<AudioChain>& chain);
  // (Re)starts reading the current chain.
  void startChainI();
  void logVolumeI(double adjustment) const;
  std::shared_ptr<AudioChainBufferProxy> currentBuffer() const;
  std::shared_ptr<AudioChainBufferProxy> nextBuffer() const;
  std::shared_ptr<TrackContext> trackOfCurrentBufferI() const;
  bool chainIsDSD() const;

  PreoutWorker& worker_;
  const std::shared_ptr<AudioChainBufferRepository> pool_;

  // Written on the main thread, read by the worker at every fill.
  std::atomic<bool> isPaused_{false};
  std::atomic<bool> isPlaying_{false};
  std::atomic<bool> knownIdle_{false};
  std::atomic<bool> knownIdleWithoutDevice_{false};
  std::atomic<int64_t> idleSampleRate_{0};
  // Main thread; read by the worker while the main thread waits for it.
  std::shared_ptr<OutputDeviceProxy> device_;
  // Written on the main thread (the facades), read by the worker.
  std::atomic<double> softVolumePct_{100.0};
  // Main thread; read by the worker while the main thread waits for it.
  std::shared_ptr<AudioChain> chain_;
  // Main thread. The chain that read the track now playing, kept while a
  // queued chain has taken its place: a cancelled queue gives it back, and a
  // device change restarts its track.
  std::shared_ptr<AudioChain> playingChain_;
  // Main thread. Whether the current chain's last reading ended at the end
  // of its track with nothing left over; asked instead of the reader, which
  // belongs to the reading thread while a reading runs.
  bool chainFinished_ = false;
  // Main thread. The track whose last buffer the device played out while
  // the next track's first buffer was still on its way: when that buffer
  // comes, the output has switched tracks.
  std::optional<std::string> awaitedAfter_;
  // Main thread. The current chain's reading ended for want of a free buffer.
  bool readingStalled_ = false;
  // Written on the main thread, read by the worker at every fill: the
  // current chain will still add a buffer behind the list.
  std::atomic<bool> framesToFollow_{false};
  // Main thread. One listener per chain the player holds, set as that
  // chain's delegate until the chain is dropped.
  std::vector<std::unique_ptr<ChainEvents>> chainEvents_;
  std::weak_ptr<PlayerControlDelegate> delegate_;
  double initialOffset_ = 0;

  // Written on the main thread, read by the worker's queue.
  mutable std::mutex buffersLock_;
  std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers_;  // under buffersLock_
};

}  // namespace orvalis

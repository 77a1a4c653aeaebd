#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "processing/AudioFilter.h"

namespace orvalis {

class AudioChainBufferProxy;
class AudioChainBufferRepository;
class AudioChainDelegate;
class AudioChunk;
class AudioFileIOStrategy;
class ContinuableSRC;
class OperationQueue;
class OutputDeviceProxy;
class PlaybackContext;
class TrackContext;

// Everything that turns one track into canonical frames in chain buffers:
// the track's reader, the ordered filters, the chain buffer being written and
// a queue on which one reading operation (FileIOOperation) runs at a time.
// The chain also works out what the output device must be set to for the
// track (outputRate, trueBitDepth), which decides whether the track can be
// queued gaplessly behind the current one.
//
// Threads: building, configuring, start and stop run on the main thread.
// The reading operation runs on the chain's queue and calls
// replaceFullBuffer, bufferUpdatedSamplesWritten, notifyBufferFull and
// notifyChainDone; `lock_` guards the buffer and the frame count between
// it and the main thread. Every delegate call is posted to the main thread
// and never waited for; stop drops the calls still on their way.
class AudioChain final : public AudioFilterDelegate, public std::enable_shared_from_this<AudioChain> {
 private:
  struct Passkey {};

 public:
  // Main thread. A chain for the track, holding a buffer from `pool` (the
  // process pool when none is given) and the polarity and mono filters the
  // track asks for, with a first estimate of outputRate and trueBitDepth.
  // Null when no buffer is free ("Could not setup chain, no available
  // buffers."), when the reader's rate is 0, or when the context lacks a
  // reader or a track, or no device is given.
  static std::shared_ptr<AudioChain> buildWithPlaybackContext(
      const PlaybackContext& context, std::shared_ptr<OutputDeviceProxy> device,
      std::shared_ptr<AudioChainBufferRepository> pool = nullptr);

  // Any thread. frames × outputRate / inputRate, multiplying first and
  // truncating; 0 for an input rate that is not positive, and the largest
  // count rather than a wrapped one when the result does not fit.
  static uint64_t outputFramesFor(uint64_t frames, int64_t outputRate, int64_t inputRate);

  // Main thread, while building. The output rate the device's rates and the
  // upsampling settings choose (unless the track forbids upsampling); 64 bits
  // when the chain will compute new samples.
  void computeOutputRateAndBitDepthWithContext(const TrackContext& trackContext);

  // Main thread, before start. Whether the device has to be set up for this
  // track; when it answers false the chain has configured itself for the
  // device as it runs.
  bool deviceRequiresReconfiguration();
  // Main thread, before start; blocks while the device confirms its changes.
  // Reconfigures the device when needed, then configures the chain.
  void configureDevice();
  // Main thread, before start. Adds the resampler to the device's actual
  // rate and the software volume, and describes the current buffer. Calling
  // it again replaces what an earlier call added.
  void configureChain();
  // Steps of configureChain; main thread, before start.
  void setupSRC(int64_t rate);
  void setupSoftwareVolume(double decibels);

  // Main thread. Adds a reading operation unless one is already scheduled.
  void start();
  // Main thread; blocks until the reading operation has ended. Cancels it,
  // resets the filters that can be reset, lets go of the buffer and drops
  // delegate calls still on their way to the main thread.
  void stop();

  // Reading thread. Moves the chain to a fresh buffer continuing the full
  // one; without a free buffer nothing changes.
  void replaceFullBuffer();
  // Reading thread. `frames` more have been appended to the current buffer;
  // announces the buffer (bufferReady) when they were its first.
  void bufferUpdatedSamplesWritten(uint64_t frames);
  // Reading thread. Posts bufferFull with the buffer.
  void notifyBufferFull(std::shared_ptr<AudioChainBufferProxy> buffer);
  // Reading thread, as the reading operation ends. Posts a task that clears
  // the buffer, unless a later reading has begun, and then calls chainDone.
  void notifyChainDone();
  // The filter's thread (AudioFilterDelegate). Posts chainError.
  void fatalError() override;

  // Main thread, before start. Whether the resampler holds the track's end
  // (the frames a following track would still change) until the owner has
  // had its chance to queue a track that continues the signal
  // (continueResamplingFrom); the held frames are then written, and the
  // reading reports chainDone once more. Off by default.
  void setHoldsResampledEnd(bool holds);

  // Main thread, for a queued chain after configuration and before start.
  // When `playing` (the chain of the track playing before this one) resamples
  // at the same rates with the same converter and holds its track's end,
  // this chain's resampler continues that signal: the join is resampled as
  // one signal, the last frames of the playing track coming first from this
  // chain, and the playing chain's last buffer ends without them. Should this
  // chain stop before the playing one, the playing one writes its own end.
  // Answers whether it continues.
  bool continueResamplingFrom(AudioChain& playing);

  // Any thread. Frames that have passed the reader but sit in no buffer yet
  // (held by a resampler, or one chunk that found no room): reading must be
  // resumed for them even when the reader is at its end.
  bool hasUnwrittenFrames() const { return unwrittenFrames_.load(std::memory_order_acquire); }

  // Fixed after configuration (main thread); read by any thread.
  uint32_t trueBitDepth() const { return trueBitDepth_; }
  int64_t outputRate() const { return outputRate_; }
  const std::shared_ptr<AudioFileIOStrategy>& strategy() const { return strategy_; }
  const std::shared_ptr<TrackContext>& trackContext() const { return trackContext_; }
  const std::shared_ptr<OutputDeviceProxy>& device() const { return device_; }
  const std::shared_ptr<AudioChainBufferRepository>& pool() const { return pool_; }
  // Changed on the main thread before start; read by the reading thread.
  const std::vector<std::shared_ptr<AudioFilter>>& audioFilters() const { return audioFilters_; }
  // Main thread, after configuration: what the filters do to the signal, in
  // their order ("polarity inverted", "mono", "resampled 44.1 -> 96 kHz",
  // "volume -3.0 dB"); empty when there is none.
  std::vector<std::string> processingDescription() const;

  // Any thread, under the chain's lock.
  std::shared_ptr<AudioChainBufferProxy> buffer() const;
  void setBuffer(std::shared_ptr<AudioChainBufferProxy> buffer);
  uint64_t framesWritten() const;
  void setFramesWritten(uint64_t frames);

  // Main thread. The owner; not owned by the chain.
  AudioChainDelegate* delegate() const { return delegate_; }
  void setDelegate(AudioChainDelegate* delegate) { delegate_ = delegate; }

  AudioChain(Passkey, const PlaybackContext& context, std::shared_ptr<OutputDeviceProxy> device,
             std::shared_ptr<AudioChainBufferRepository> pool);
  // Stops the chain first.
  ~AudioChain() override;
  AudioChain(const AudioChain&) = delete;
  AudioChain& operator=(const AudioChain&) = delete;

 private:
  friend class FileIOOperation;

  // Reading thread, as an operation begins: its number, which tells the
  // chainDone task whether a later reading has begun since.
  uint64_t beginReading();
  // Any thread. Runs `call` on the main thread unless the chain has gone or
  // has been stopped since.
  void postToDelegate(std::function<void(AudioChain&, AudioChainDelegate&)> call);
  void addFilter(std::unique_ptr<AudioFilter> filter);
  void describeBuffer();
  // The resampler among the filters, if it is one that can continue.
  ContinuableSRC* continuableSRC() const;
  // Reading thread as it ends, then main thread: the resampler holds the
  // track's end and its buffer is kept open for it.
  bool holdsResampledEnd() const;
  // Main thread, after chainDone: a held end that no queued chain took is
  // written now when a buffer was free (the owner had its chance to queue);
  // else the end waits for a free buffer, and the owner is asked again.
  void settleHeldEnd();
  // Any thread. Whether a reading operation is scheduled or running.
  bool readingScheduled() const;
  // Main thread. Waits, on the run loop, for a free buffer while the end is
  // held.
  void awaitFreeBuffer();
  // Main thread. The held end goes into the buffers after all.
  void releaseHeldEnd();
  // Reading thread, as the filters run dry. Releases a held end at once when
  // the track has too little left to play to wait for a queued track (the
  // frames would come late); answers whether it did.
  bool releaseUncoveredHeldEnd();
  // Any thread. Whether the track's buffers hold enough unplayed frames to
  // wait for a queued track.
  bool coversHeldEnd() const;
  // Under lock_: remembers a buffer this chain writes.
  void noteBufferLocked(const std::shared_ptr<AudioChainBufferProxy>& buffer);

  // Written on the main thread while building and configuring, read by the
  // reading operation afterwards (the queue orders the two).
  uint32_t trueBitDepth_ = 0;
  int64_t outputRate_ = 0;
  std::shared_ptr<AudioFileIOStrategy> strategy_;
  std::shared_ptr<TrackContext> trackContext_;
  std::shared_ptr<OutputDeviceProxy> device_;
  std::shared_ptr<AudioChainBufferRepository> pool_;
  std::vector<std::shared_ptr<AudioFilter>> audioFilters_;
  // How many filters the build added (polarity, mono); configureChain's
  // filters follow them.
  size_t builtFilterCount_ = 0;
  // Main thread only.
  AudioChainDelegate* delegate_ = nullptr;

  mutable std::mutex lock_;
  // Guarded by lock_.
  std::shared_ptr<AudioChainBufferProxy> buffer_;
  uint64_t framesWritten_ = 0;
  uint64_t readingRun_ = 0;
  bool readingScheduled_ = false;
  // The buffers this chain has written that are still lent out.
  std::vector<std::weak_ptr<AudioChainBufferProxy>> written_;

  // Raised by stop (main thread), read wherever a delegate call is posted
  // and when it runs: a call posted before a stop is dropped.
  std::atomic<uint64_t> generation_{0};

  // Reading operations only, one at a time (the queue orders them).
  std::shared_ptr<AudioChunk> unplacedChunk_;
  bool filtersMayHoldFrames_ = false;
  bool startPositionTaken_ = false;
  // Written by the reading operation as it ends, read by any thread.
  std::atomic<bool> unwrittenFrames_{false};

  // Main thread. The chain whose resampled signal this one continues (it
  // writes its own end should this one stop first), and whether a queued
  // chain has taken this one's held end.
  std::weak_ptr<AudioChain> continuedFrom_;
  bool endHandedOver_ = false;
  bool holdsResampledEnd_ = false;

  // Last, so that it goes first: its destructor waits for the operation.
  std::unique_ptr<OperationQueue> queue_;
};

}  // namespace orvalis

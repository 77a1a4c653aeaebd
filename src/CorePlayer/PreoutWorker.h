#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreAudioSupport/OutputDevice.h"
#include "CorePlayer/PreoutWorkerDelegate.h"
#include "CorePlayer/records/PageMemory.h"
#include "platform/audio/AudioStreamBasicDescription.h"
#include "platform/foundation/DispatchQueue.h"
#include "processing/FormatConverter.h"
#include "processing/SoftwareVolume.h"

namespace orvalis {

class AudioChainBufferProxy;
class AudioChunk;
class AudioChunkScratch;

// Where one device I/O cycle's frames sit in a slot of the output ring: the
// left stream's frames in the device's own layout and, when the right
// channel lives in another stream, that stream's frames after them. A value;
// any thread.
struct PreoutRingLayout {
  int64_t deviceBufferSize = 0;  // frames per I/O cycle
  int64_t totalBuffers = 0;      // slots in the ring
  int64_t bufferSize = 0;        // bytes per slot
  int64_t leftStream = 0, rightStream = 0;
  int64_t leftChannel = 0, rightChannel = 0;  // within their stream, from 0
  int64_t sampleBytes = 0;
  int64_t leftFrameBytes = 0, rightFrameBytes = 0;  // one frame of each stream
  int64_t leftPartBytes = 0, rightPartBytes = 0;    // 0 for the right when one stream carries both
  bool simpleDevice = false;

  // Slots for half a second of cycles, at least 2. 0 when either value is
  // not positive.
  static int64_t buffersRequired(int64_t deviceBufferSize, double sampleRate);
  // The layout for a device, or nullopt when the values cannot describe one:
  // frames per cycle or rate not positive, a format without whole samples,
  // no buffer list, a stream index outside it, a channel outside its stream.
  static std::optional<PreoutRingLayout> make(int64_t deviceBufferSize, double sampleRate,
                                              const AudioStreamBasicDescription& outputFormat,
                                              const AudioBufferList* bufferList, int64_t leftStream,
                                              int64_t rightStream, int64_t leftChannel, int64_t rightChannel);

  bool twoStreams() const { return rightStream != leftStream; }
  // Within the slot starting at `slot`: the left and right sample of its first frame.
  uint8_t* leftFramePtrForBuffer(uint8_t* slot) const { return slot + sampleBytes * leftChannel; }
  uint8_t* rightFramePtrForBuffer(uint8_t* slot) const {
    return slot + sampleBytes * rightChannel + (twoStreams() ? leftPartBytes : 0);
  }
};

// The process-wide feeder of the output device. A fill task on the serial,
// high-priority "Preout Worker" queue takes canonical frames from the
// player's chain buffers, applies software volume, converts them to the
// device's format with or without dither and writes them into a ring of
// slots, one device I/O cycle each, up to half a second ahead. The device's
// real-time callback copies one published slot per cycle; with none
// published it plays a slot of silence and waits, so no frame is ever
// skipped: the end of one buffer and the start of the next meet inside one
// cycle, and a track's first frame is the first thing after the silence.
//
// A device keeps the first I/O callback it is given until it is shut down,
// so one worker feeds a device object for the whole of its configured life
// (the process has one, instance()); the callback reads the worker's current
// ring, so restarts on the same device play what they filled.
//
// Threads: the public operations but the counters are called from the main
// thread and run synchronously on the worker queue; everything ending in I
// runs only there. The I/O callback reads the ring and two counters:
// producerIdx (written by the worker, release, after the slot is written)
// and consumerIdx (written by the callback, release, after the slot is read).
class PreoutWorker final {
 public:
  static constexpr int64_t kWorkChunkFrames = 384000;
  static constexpr ProcessClock::duration kSleep = std::chrono::milliseconds(125);

  // Any thread; created on first use with its queue and work chunk.
  static PreoutWorker& instance();
  // A worker of its own (tests, tools); the process uses instance().
  PreoutWorker();
  // Cancels first: the callback goes inert, the device stops, then the ring goes.
  ~PreoutWorker();
  PreoutWorker(const PreoutWorker&) = delete;
  PreoutWorker& operator=(const PreoutWorker&) = delete;

  // Main thread; waits for the worker queue. Resets, then takes the player's
  // device and current chain: the ring for the device's layout and the two
  // converters. False, logged, when the device's values or the ring cannot
  // be had or no converter can be built; the worker then stays unconfigured
  // and start does nothing.
  bool configureWithAudioOutput(const std::shared_ptr<PreoutWorkerDelegate>& ao);
  // Main thread; waits. Starts the device's I/O and the fill task. False
  // when the worker is not configured or the device did not start (it has
  // logged why); nothing runs then.
  bool start();
  // Main thread; waits. Makes the callback inert, stops the device, then
  // unmaps the ring. Nothing when the device is not running.
  void cancel();
  // Main thread; waits. Whether the device runs.
  bool isExecuting();
  // Main thread; waits. Whether frames of a chain of this format can follow
  // the configured ones through the same converters: same DSD flag, same
  // choice of dither, same rate. The player refuses to queue otherwise.
  bool acceptsChainFormat(const PreoutChainFormat& format);

  // Any thread: the ring's geometry and counters (for status and tests).
  int64_t totalBuffers() const { return totalBuffers_.load(std::memory_order_acquire); }
  int64_t bufferSize() const { return bufferSize_.load(std::memory_order_acquire); }
  uint64_t producerIdx() const { return producerIdx_.load(std::memory_order_acquire); }
  uint64_t consumerIdx() const { return consumerIdx_.load(std::memory_order_acquire); }
  // The ring's first slot while configured (benchmarks: reading it warms a cache).
  const uint8_t* ringForReading() const { return ringStart_.load(std::memory_order_acquire); }
  // Cycles the device played silence for lack of a published slot; of them,
  // those while frames were expected; cycles whose device buffer had another
  // size than a slot's part.
  uint64_t silentCycles() const { return silentCycles_.load(std::memory_order_relaxed); }
  uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  uint64_t sizeMismatches() const { return sizeMismatches_.load(std::memory_order_relaxed); }
  // How often the fill task has run since the worker was made.
  uint64_t fillRuns() const { return fillRuns_.load(std::memory_order_relaxed); }
  // Main thread; waits. Chunk builds of the fill task that its locked
  // scratch chunks could not serve since the last configuration.
  uint64_t scratchMisses();
  // Main thread; waits. What the fill task does to the configured chain's
  // frames besides placing them, in order: the software volume at the
  // player's percentage, and the conversion to the device's bits when it
  // dithers or rounds. Empty when it alters no sample of the chain's depth.
  std::vector<std::string> processingDescription();

  // The DoP silence sample under a marker (0x05, 0xFA or 0xAA): idle
  // pattern 0x96 in both data bytes, the word scaled by 2^31. Any thread.
  static double dopSilenceSample(uint8_t marker);
  // The marker of a canonical DoP sample. Any thread.
  static uint8_t dopMarkerOfSample(double sample);

 private:
  struct Fill;
  // What the I/O callback reads of the ring. Written on the worker queue
  // only while the device is stopped, before playingAct is published.
  struct IOView {
    uint8_t* ring = nullptr;
    // Two slots of silence: for DoP, one beginning on each marker.
    const uint8_t* silence[2] = {nullptr, nullptr};
    // A byte a slot: the silence variant that continues the slot's markers.
    uint8_t* phaseAfter = nullptr;
    // A byte a slot: the silence variant its first marker goes on from.
    uint8_t* phaseBefore = nullptr;
    // The variant that continues each variant.
    uint8_t silenceAfter[2] = {0, 1};
    uint64_t totalBuffers = 0;
    uint64_t slotBytes = 0;
    uint32_t leftStream = 0, rightStream = 0;
    uint32_t leftPart = 0, rightPart = 0;
    bool twoStreams = false;
    bool dop = false;
  };
  struct PendingDisposal {
    std::shared_ptr<AudioChainBufferProxy> buffer;
    // The buffer's last frame has been played once consumerIdx reaches this.
    uint64_t playedAt = 0;
  };

  // I/O thread: real-time. The device keeps the first callback it was
  // given until it is shut down, so the callback reads the worker's current
  // ring, never one captured at a start.
  void renderCycle(AudioBufferList* output) noexcept;

  bool isExecutingI() const;
  void resetI();
  bool configureWorkerI(const PreoutWorkerDelegate& ao, const OutputDevice& device);
  bool chainUsesDither(const PreoutChainFormat& format) const;
  bool startI();
  void cancelI();

  // The fill task and its parts.
  void scheduleFillI(ProcessClock::duration delay);
  void fillI(uint64_t generation);
  // Fills up to `slots` slots from the producer on; answers the slots published.
  int64_t fillBufferFromI(int64_t slots, PreoutWorkerDelegate& ao);
  int64_t fillChunkI(AudioChunk& chunk, int64_t offset, AudioChainBufferProxy& buffer, int64_t frames);
  // Marks up to `frames` frames of the buffer consumed (converted in place); answers how many.
  int64_t consumeI(AudioChainBufferProxy& buffer, int64_t frames);
  void addFramesI(int64_t count, AudioChunk& chunk, int64_t offset);
  // Gives the chunk's first `count` DoP frames the markers that go on from
  // the last one written.
  void continueMarkersI(AudioChunk& chunk, int64_t count);
  // `count` frames of two samples each (null: silence) into the slots from
  // `firstSlot` on; count is a whole number of slots.
  void placeFramesI(const uint8_t* frames, int64_t count, uint64_t firstSlot);
  void placeSlotI(const uint8_t* frames, uint8_t* slot);
  void publishI(uint64_t producer);
  void notePlayedI(uint64_t consumer);
  bool wasDisposedI(const std::shared_ptr<AudioChainBufferProxy>& buffer) const;
  void logCountersI();
  void writeSilenceSlotsI();

  ProcessClock::duration cycleDuration() const;

  // Written on the worker queue (configuration, reset); read there.
  std::weak_ptr<PreoutWorkerDelegate> ao_;
  std::weak_ptr<OutputDevice> device_;
  AudioStreamBasicDescription outputFormat_{};
  PreoutRingLayout layout_;
  int64_t allocSize_ = 0;
  // The ring: totalBuffers slots and, after them, the two silence slots the
  // callback plays when no slot is published, then IOView::phaseAfter and
  // IOView::phaseBefore.
  PageMemory buffer_;
  AudioBufferListPtr bufferList_;
  double sampleRate_ = 0;
  PreoutChainFormat chain_;
  bool dithering_ = false;
  std::unique_ptr<Fill> worker_;
  std::shared_ptr<AudioChunk> workerChunk_;
  // The chunks the fill task's copies and converters build on, locked once
  // per configuration (see AudioChunkScratch).
  std::shared_ptr<AudioChunkScratch> scratch_;
  bool running_ = false;
  uint64_t generation_ = 0;
  bool fillScheduled_ = false;
  // The marker of the last DoP frame written, 0 before the first.
  uint8_t lastMarker_ = 0;
  // Whether the last start played DoP: the next DoP start goes on with its markers.
  bool lastRunDoP_ = false;
  // Whether this start has published frames of a track.
  bool begun_ = false;
  std::vector<PendingDisposal> pending_;
  std::vector<std::weak_ptr<AudioChainBufferProxy>> disposed_;
  uint64_t loggedUnderruns_ = 0, loggedMismatches_ = 0;
  ProcessClock::time_point lastCounterLog_{};

  // Geometry for readers on other threads; written on the worker queue.
  std::atomic<int64_t> totalBuffers_{0};
  std::atomic<int64_t> bufferSize_{0};
  std::atomic<const uint8_t*> ringStart_{nullptr};
  IOView io_;
  // Written by the worker queue (start, cancel), read by the I/O callback,
  // which copies only while the two are equal.
  std::atomic<uint64_t> act_{0};
  std::atomic<uint64_t> playingAct_{~uint64_t(0)};
  // One writer each: producerIdx the worker, consumerIdx the I/O callback
  // (reset by the worker only while the device is stopped). Each on a cache
  // line of its own with what its writer writes beside it, so that a write
  // of one side does not take the other's line away from it every cycle.
  alignas(64) std::atomic<uint64_t> producerIdx_{0};
  alignas(64) std::atomic<uint64_t> consumerIdx_{0};
  // The I/O callback's own (reset by the worker only while the device is
  // stopped): the slot consumerIdx points at, and the silence variant it
  // plays next.
  uint64_t consumerSlot_ = 0;
  uint8_t nextSilence_ = 0;
  // Written by the I/O callback, read by the worker for its log lines.
  std::atomic<uint64_t> silentCycles_{0};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> sizeMismatches_{0};
  // Written by the worker queue, read by any thread.
  alignas(64) std::atomic<uint64_t> fillRuns_{0};
  // Written by the worker: frames are on their way, so a silent cycle is an underrun.
  std::atomic<bool> expecting_{false};

  // Last, so that it goes first: no task runs while the fields go.
  DispatchQueue workerQueue_;
};

}  // namespace orvalis

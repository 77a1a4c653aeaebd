#include "CorePlayer/PreoutWorker.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CanonicalFormat.h"
#include "app/services/OVLogger.h"
#include "platform/foundation/RunLoop.h"
#include "processing/FormatConverterRepository.h"
#include "processing/SoftwareVolumeStrategyRepository.h"

namespace orvalis {

namespace {

constexpr uint8_t kFirstMarker = 0x05;
constexpr uint8_t kSecondMarker = 0xFA;
constexpr uint8_t kDCSMarker = 0xAA;
constexpr uint8_t kIdleByte = 0x96;
// A DoP word w travels as the double w / 2^31.
constexpr double kWordScale = 2147483648.0;
// The counters' log lines come at most this often.
constexpr ProcessClock::duration kCounterLogInterval = std::chrono::seconds(1);

uint8_t markerAfter(uint8_t last) {
  if (last == kDCSMarker) return kDCSMarker;
  return last == kFirstMarker ? kSecondMarker : kFirstMarker;
}

// Copies one slot part into a device buffer; never more than the part, and
// a larger device buffer gets silence after it. False when the sizes differ.
inline bool copyPart(AudioBufferList* output, uint32_t stream, const uint8_t* part, uint32_t partBytes) {
  if (stream >= output->mNumberBuffers) return false;
  AudioBuffer& out = output->buffer(stream);
  if (out.mData == nullptr) return true;  // a stream switched off
  const uint32_t n = std::min(out.mDataByteSize, partBytes);
  std::memcpy(out.mData, part, n);
  if (out.mDataByteSize == partBytes) return true;
  if (out.mDataByteSize > n) std::memset(static_cast<uint8_t*>(out.mData) + n, 0, out.mDataByteSize - n);
  return false;
}

}  // namespace

// The fill task's tools, made at configuration.
struct PreoutWorker::Fill {
  std::unique_ptr<FormatConverter> ditheredConverter;
  std::unique_ptr<FormatConverter> formatConverter;
  std::optional<SoftwareVolumeClass> volume;
};

// ---------------------------------------------------------------- layout

int64_t PreoutRingLayout::buffersRequired(int64_t deviceBufferSize, double sampleRate) {
  if (deviceBufferSize <= 0 || !(sampleRate > 0)) return 0;
  const double n = std::floor(0.5 / (double(deviceBufferSize) / sampleRate));
  return n <= 1 ? 2 : int64_t(n);
}

std::optional<PreoutRingLayout> PreoutRingLayout::make(int64_t deviceBufferSize, double sampleRate,
                                                       const AudioStreamBasicDescription& outputFormat,
                                                       const AudioBufferList* bufferList, int64_t leftStream,
                                                       int64_t rightStream, int64_t leftChannel,
                                                       int64_t rightChannel) {
  const int64_t slots = buffersRequired(deviceBufferSize, sampleRate);
  if (slots == 0 || bufferList == nullptr) return std::nullopt;
  const int64_t pk = outputFormat.mBytesPerPacket;
  const int64_t ch = outputFormat.mChannelsPerFrame;
  if (ch <= 0 || pk <= 0 || pk % ch != 0) return std::nullopt;
  const int64_t streams = bufferList->mNumberBuffers;
  if (leftStream < 0 || rightStream < 0 || leftStream >= streams || rightStream >= streams)
    return std::nullopt;
  const int64_t cL = bufferList->buffer(uint32_t(leftStream)).mNumberChannels;
  const int64_t cR = bufferList->buffer(uint32_t(rightStream)).mNumberChannels;
  if (leftChannel < 0 || leftChannel >= cL || rightChannel < 0 || rightChannel >= cR) return std::nullopt;

  PreoutRingLayout l;
  l.deviceBufferSize = deviceBufferSize;
  l.totalBuffers = slots;
  l.leftStream = leftStream;
  l.rightStream = rightStream;
  l.leftChannel = leftChannel;
  l.rightChannel = rightChannel;
  l.sampleBytes = pk / ch;
  l.leftFrameBytes = cL * l.sampleBytes;
  l.rightFrameBytes = cR * l.sampleBytes;
  // A device cycle of hundreds of megabytes is no device; the guard keeps
  // every product below in range and the parts within 32 bits.
  constexpr int64_t kLargestPart = std::numeric_limits<uint32_t>::max();
  if (deviceBufferSize > kLargestPart / std::max(l.leftFrameBytes, l.rightFrameBytes)) return std::nullopt;
  l.leftPartBytes = deviceBufferSize * l.leftFrameBytes;
  l.rightPartBytes = leftStream != rightStream ? deviceBufferSize * l.rightFrameBytes : 0;
  l.bufferSize = l.leftPartBytes + l.rightPartBytes;
  // The ring, its two silence slots and a byte a slot must be addressable.
  if (slots >= std::numeric_limits<int64_t>::max() / (l.bufferSize + 2) - 2) return std::nullopt;
  l.simpleDevice = leftStream == rightStream && leftChannel == 0 && rightChannel == 1 && cL == 2;
  return l;
}

// ---------------------------------------------------------------- DoP silence

double PreoutWorker::dopSilenceSample(uint8_t marker) {
  const uint32_t word = (uint32_t(marker) << 24) | (uint32_t(kIdleByte) << 16) | (uint32_t(kIdleByte) << 8);
  return double(int32_t(word)) / kWordScale;
}

uint8_t PreoutWorker::dopMarkerOfSample(double sample) {
  const double scaled = std::clamp(std::round(sample * kWordScale), -kWordScale, kWordScale - 1);
  return uint8_t(uint32_t(int32_t(scaled)) >> 24);
}

// ---------------------------------------------------------------- lifecycle

PreoutWorker& PreoutWorker::instance() {
  // Never destroyed: a player released by a static destructor at exit may
  // still cancel it.
  static PreoutWorker* worker = new PreoutWorker;
  return *worker;
}

PreoutWorker::PreoutWorker()
    : workerChunk_(AudioChunk::buildWithSampleCapacity(kWorkChunkFrames)),
      workerQueue_("Preout Worker", DispatchQueue::Priority::High) {
  if (!workerChunk_) OV_LOG("Could not allocate the Preout work chunk of %ld frames", long(kWorkChunkFrames));
}

PreoutWorker::~PreoutWorker() {
  workerQueue_.sync([this] { resetI(); });
}

bool PreoutWorker::configureWithAudioOutput(const std::shared_ptr<PreoutWorkerDelegate>& ao) {
  bool configured = false;
  workerQueue_.sync([&] {
    resetI();
    const std::shared_ptr<OutputDevice> device = ao ? ao->device() : nullptr;
    if (!device || !workerChunk_) return;
    const int64_t frames = device->bufferSize();
    const int64_t rate = device->sampleRate();
    AudioBufferListPtr list = device->streamConfiguration();
    const auto left = device->leftStream();
    const auto right = device->rightStream();
    const AudioStreamBasicDescription format = device->virtualFormat().fmt;
    std::optional<PreoutRingLayout> layout;
    if (left && right) {
      layout = PreoutRingLayout::make(frames, double(rate), format, list.get(), left->streamIdx(),
                                      right->streamIdx(), device->leftChannel() - left->startingChannel(),
                                      device->rightChannel() - right->startingChannel());
    }
    // A slot must fit the work chunk: fills go in whole slots.
    if (!layout || frames > kWorkChunkFrames) {
      OV_LOG("Could not configure Preout on device: %s (%ld frames per cycle at %ld Hz)",
             device->name().c_str(), long(frames), long(rate));
      return;
    }
    const int64_t allocSize = layout->totalBuffers * layout->bufferSize;
    int error = 0;
    PageMemory ring =
        PageMemory::map(size_t(allocSize + 2 * layout->bufferSize + 2 * layout->totalBuffers), &error);
    if (!ring.valid()) {
      OV_LOG("Could not map the Preout ring of %ld bytes: %s", long(allocSize), std::strerror(error));
      return;
    }
    ring.lock();
    // Per fill: the copy of the work chunk, the converter's output and room
    // for a converter that builds one more on its way.
    constexpr int kScratchChunks = 4;
    const int64_t fillFrames = std::min(layout->totalBuffers, kWorkChunkFrames / frames) * frames;
    scratch_ = AudioChunkScratch::make(kScratchChunks, fillFrames * CanonicalFormat::kBytesPerFrame);
    if (!scratch_) OV_LOG("Could not map the Preout scratch chunks; filling from the shared chunk cache");

    ao_ = ao;
    device_ = device;
    layout_ = *layout;
    outputFormat_ = format;
    sampleRate_ = double(rate);
    bufferList_ = std::move(list);
    allocSize_ = allocSize;
    buffer_ = std::move(ring);
    if (!configureWorkerI(*ao, *device)) {
      resetI();
      return;
    }
    io_.ring = static_cast<uint8_t*>(buffer_.data());
    io_.silence[0] = io_.ring + allocSize_;
    io_.silence[1] = io_.silence[0] + layout_.bufferSize;
    io_.phaseAfter = io_.ring + allocSize_ + 2 * layout_.bufferSize;
    io_.phaseBefore = io_.phaseAfter + layout_.totalBuffers;
    io_.dop = chain_.dsd;
    // A silence slot of an odd number of frames ends on the marker it began with.
    io_.silenceAfter[0] = layout_.deviceBufferSize % 2 == 0 ? 0 : 1;
    io_.silenceAfter[1] = layout_.deviceBufferSize % 2 == 0 ? 1 : 0;
    io_.totalBuffers = uint64_t(layout_.totalBuffers);
    io_.slotBytes = uint64_t(layout_.bufferSize);
    io_.leftStream = uint32_t(layout_.leftStream);
    io_.rightStream = uint32_t(layout_.rightStream);
    io_.leftPart = uint32_t(layout_.leftPartBytes);
    io_.rightPart = uint32_t(layout_.rightPartBytes);
    io_.twoStreams = layout_.twoStreams();
    totalBuffers_.store(layout_.totalBuffers, std::memory_order_release);
    bufferSize_.store(layout_.bufferSize, std::memory_order_release);
    ringStart_.store(io_.ring, std::memory_order_release);
    configured = true;
  });
  return configured;
}

bool PreoutWorker::configureWorkerI(const PreoutWorkerDelegate& ao, const OutputDevice& device) {
  assert(workerQueue_.isCurrent());
  const auto volume = SoftwareVolumeStrategyRepository::instance().configuredStrategy();
  const auto plain = FormatConverterRepository::noDitherFormatConverter();
  const auto dither = FormatConverterRepository::configuredFormatConverter();

  AudioStreamBasicDescription target = outputFormat_;
  if (target.mChannelsPerFrame != 2) {
    target.mBytesPerFrame = target.mBytesPerFrame * 2 / target.mChannelsPerFrame;
    target.mBytesPerPacket = target.mBytesPerPacket * 2 / target.mChannelsPerFrame;
    target.mChannelsPerFrame = 2;
  }
  chain_ = ao.chainFormat().value_or(PreoutChainFormat{0, int64_t(sampleRate_), false});
  if (chain_.outputRate <= 0) chain_.outputRate = int64_t(sampleRate_);
  dithering_ = chainUsesDither(chain_);
  const auto& second = dithering_ ? dither : plain;

  const AudioStreamBasicDescription input =
      CanonicalFormat::canonicalFormatWithSampleRate(double(chain_.outputRate));
  const uint32_t bits = device.physicalFormat().fmt.mBitsPerChannel;
  auto fill = std::make_unique<Fill>();
  if (dither) fill->ditheredConverter = dither->buildWithInputFormat(input, target, bits);
  if (second) fill->formatConverter = second->buildWithInputFormat(input, target, bits);
  fill->volume = volume;
  // The slots take exactly two samples of the stream's size per frame.
  const auto fits = [&](const std::unique_ptr<FormatConverter>& c) {
    return c && int64_t(c->outputFormat().mBytesPerFrame) == 2 * layout_.sampleBytes;
  };
  if (!fits(fill->formatConverter)) {
    OV_LOG("Could not build the Preout format converter for device: %s", device.name().c_str());
    return false;
  }
  if (!fits(fill->ditheredConverter)) fill->ditheredConverter.reset();
  worker_ = std::move(fill);
  return true;
}

bool PreoutWorker::chainUsesDither(const PreoutChainFormat& format) const {
  return format.trueBitDepth > outputFormat_.mBitsPerChannel && !format.dsd;
}

bool PreoutWorker::acceptsChainFormat(const PreoutChainFormat& format) {
  bool accepted = false;
  workerQueue_.sync([&] {
    accepted = worker_ != nullptr && format.dsd == chain_.dsd && chainUsesDither(format) == dithering_ &&
               format.outputRate == chain_.outputRate;
  });
  return accepted;
}

bool PreoutWorker::start() {
  bool started = false;
  workerQueue_.sync([&] { started = startI(); });
  return started;
}

bool PreoutWorker::startI() {
  assert(workerQueue_.isCurrent());
  const auto device = device_.lock();
  if (!device || !worker_ || !buffer_.valid()) return false;
  if (running_) return true;
  const AudioChunkScratch::Scope scope(scratch_);
  consumerIdx_.store(0, std::memory_order_relaxed);
  consumerSlot_ = 0;
  producerIdx_.store(0, std::memory_order_relaxed);
  silentCycles_.store(0, std::memory_order_relaxed);
  underruns_.store(0, std::memory_order_relaxed);
  sizeMismatches_.store(0, std::memory_order_relaxed);
  loggedUnderruns_ = loggedMismatches_ = 0;
  if (chain_.dsd && lastRunDoP_) {
    // DoP again: the idle fill goes on with the markers the device played
    // last, as if the device had never stopped.
    lastMarker_ = nextSilence_ == 0 ? kSecondMarker : kFirstMarker;
  } else {
    lastMarker_ = 0;
    nextSilence_ = 0;
  }
  lastRunDoP_ = chain_.dsd;
  begun_ = false;
  pending_.clear();
  disposed_.clear();
  // Silence once per start; until a buffer plays, the device plays it.
  std::memset(buffer_.data(), 0, size_t(allocSize_));
  std::memset(io_.phaseAfter, 0, size_t(2 * layout_.totalBuffers));
  writeSilenceSlotsI();
  running_ = true;
  playingAct_.store(act_.load(std::memory_order_relaxed), std::memory_order_release);
  const bool started =
      device->start([this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                           AudioBufferList* output, const AudioTimeStamp*) { renderCycle(output); });
  if (!started || !device->running()) {
    // The device has said why; nothing plays, and no fill task runs.
    act_.fetch_add(1, std::memory_order_acq_rel);
    running_ = false;
    return false;
  }
  OV_LOG("Started Preout on device: %s", device->name().c_str());
  ++generation_;
  fillScheduled_ = false;
  fillI(generation_);
  return true;
}

void PreoutWorker::cancel() {
  workerQueue_.sync([this] { cancelI(); });
}

void PreoutWorker::cancelI() {
  assert(workerQueue_.isCurrent());
  const auto device = device_.lock();
  if (!device || !device->running()) return;
  OV_LOG("Stopping Preout on device: %s", device->name().c_str());
  resetI();
}

uint64_t PreoutWorker::scratchMisses() {
  uint64_t misses = 0;
  workerQueue_.sync([&] { misses = scratch_ ? scratch_->misses() : 0; });
  return misses;
}

bool PreoutWorker::isExecuting() {
  bool executing = false;
  workerQueue_.sync([&] { executing = isExecutingI(); });
  return executing;
}

bool PreoutWorker::isExecutingI() const {
  assert(workerQueue_.isCurrent());
  const auto device = device_.lock();
  return device && device->running();
}

void PreoutWorker::resetI() {
  assert(workerQueue_.isCurrent());
  ++generation_;
  fillScheduled_ = false;
  if (running_) {
    // The order the ring's life depends on: the callback goes inert, the
    // device stops (no callback runs once stop returns), then the unmap.
    act_.fetch_add(1, std::memory_order_acq_rel);
    if (const auto device = device_.lock()) device->stop();
    running_ = false;
  }
  io_ = IOView{};
  buffer_ = PageMemory{};
  allocSize_ = 0;
  layout_ = PreoutRingLayout{};
  totalBuffers_.store(0, std::memory_order_release);
  bufferSize_.store(0, std::memory_order_release);
  ringStart_.store(nullptr, std::memory_order_release);
  consumerIdx_.store(0, std::memory_order_relaxed);
  consumerSlot_ = 0;
  producerIdx_.store(0, std::memory_order_relaxed);
  expecting_.store(false, std::memory_order_relaxed);
  bufferList_.reset();
  worker_.reset();
  pending_.clear();
  disposed_.clear();
  device_.reset();
  ao_.reset();
  scratch_.reset();
}

ProcessClock::duration PreoutWorker::cycleDuration() const {
  if (!(sampleRate_ > 0)) return kSleep;
  return ProcessClock::duration(int64_t(double(layout_.deviceBufferSize) * 1e9 / sampleRate_));
}

// ---------------------------------------------------------------- I/O callback

void PreoutWorker::renderCycle(AudioBufferList* output) noexcept {
  const IOView& v = io_;
  // Never started on this ring.
  if (v.ring == nullptr) return;
  // A cancel is stopping the device: silence until it has, never a slot.
  const bool live = act_.load(std::memory_order_acquire) == playingAct_.load(std::memory_order_acquire);
  const uint64_t cons = consumerIdx_.load(std::memory_order_relaxed);
  bool ready = live && cons < producerIdx_.load(std::memory_order_acquire);
  // consumerIdx mod totalBuffers, kept apart: a division costs as much as
  // the rest of the cycle's bookkeeping.
  const uint64_t index = consumerSlot_;
  // DoP after silence of an odd number of frames: a slot whose markers do
  // not go on from the silence's waits one more cycle, which turns them.
  if (ready && v.dop && v.phaseBefore[index] != nextSilence_) ready = false;
  const uint8_t* slot = ready ? v.ring + index * v.slotBytes : v.silence[nextSilence_];
  bool sized = copyPart(output, v.leftStream, slot, v.leftPart);
  if (v.twoStreams) sized = copyPart(output, v.rightStream, slot + v.leftPart, v.rightPart) && sized;
  // The silence that follows goes on with this cycle's markers.
  nextSilence_ = ready ? v.phaseAfter[index] : v.silenceAfter[nextSilence_];
  if (!live) return;
  if (!sized)
    sizeMismatches_.store(sizeMismatches_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (ready) {
    consumerIdx_.store(cons + 1, std::memory_order_release);
    consumerSlot_ = index + 1 == v.totalBuffers ? 0 : index + 1;
    return;
  }
  silentCycles_.store(silentCycles_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (expecting_.load(std::memory_order_relaxed))
    underruns_.store(underruns_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- fill task

void PreoutWorker::scheduleFillI(ProcessClock::duration delay) {
  if (fillScheduled_) return;
  fillScheduled_ = true;
  const uint64_t generation = generation_;
  if (delay <= ProcessClock::duration::zero()) {
    workerQueue_.async([this, generation] { fillI(generation); });
  } else {
    workerQueue_.after(delay, [this, generation] { fillI(generation); });
  }
}

void PreoutWorker::fillI(uint64_t generation) {
  assert(workerQueue_.isCurrent());
  // A task of an earlier start, or one from before a cancel.
  if (generation != generation_) return;
  fillScheduled_ = false;
  const AudioChunkScratch::Scope scope(scratch_);
  fillRuns_.fetch_add(1, std::memory_order_relaxed);
  const auto ao = ao_.lock();
  const auto device = device_.lock();
  if (!ao || !device || !running_ || !device->running()) {
    expecting_.store(false, std::memory_order_relaxed);
    return;
  }
  const uint64_t cons = consumerIdx_.load(std::memory_order_acquire);
  const uint64_t prod = producerIdx_.load(std::memory_order_relaxed);
  notePlayedI(cons);
  logCountersI();

  const int64_t total = layout_.totalBuffers;
  const int64_t room = total - int64_t(prod - cons);
  if (room <= 0) {
    scheduleFillI(kSleep);
    return;
  }
  // Pieces of whole slots no larger than the work chunk.
  const int64_t slots = std::min(room, kWorkChunkFrames / layout_.deviceBufferSize);
  const int64_t published = fillBufferFromI(slots, *ao);
  if (published == 0) {
    // Nothing to give yet: look again after one device cycle, never at once.
    scheduleFillI(cycleDuration());
    return;
  }
  const uint64_t ahead =
      producerIdx_.load(std::memory_order_relaxed) - consumerIdx_.load(std::memory_order_acquire);
  scheduleFillI(int64_t(ahead) >= total / 2 ? kSleep : ProcessClock::duration::zero());
}

int64_t PreoutWorker::fillBufferFromI(int64_t slots, PreoutWorkerDelegate& ao) {
  assert(workerQueue_.isCurrent());
  const int64_t dbs = layout_.deviceBufferSize;
  const uint64_t prod = producerIdx_.load(std::memory_order_relaxed);
  // The frames go straight into a chunk the converters may take and
  // dispose: one of the scratch set, where it serves; else the work chunk,
  // copied for them.
  struct Lent {
    std::shared_ptr<AudioChunk> chunk;
    ~Lent() {
      if (chunk) chunk->dispose();
    }
  } lent{scratch_ ? AudioChunk::buildWithSampleCapacity(slots * dbs) : nullptr};
  AudioChunk& chunk = lent.chunk ? *lent.chunk : *workerChunk_;
  chunk.restoreCapacity();

  if (!ao.isPlaying()) {
    expecting_.store(false, std::memory_order_relaxed);
    return 0;
  }
  int64_t frames = 0;
  bool convertedInPlace = false;
  bool expectOncePublished = false;
  std::vector<std::pair<std::shared_ptr<AudioChainBufferProxy>, int64_t>> exhausted;
  // The slots go to the device first; a buffer emptied by this fill is
  // played once the slot holding its last frame has been consumed.
  const auto publishSlots = [&](int64_t published) {
    publishI(prod + uint64_t(published));
    if (expectOncePublished) expecting_.store(true, std::memory_order_relaxed);
    for (auto& [buffer, end] : exhausted)
      pending_.push_back({std::move(buffer), prod + uint64_t((end + dbs - 1) / dbs)});
    return published;
  };
  const bool paused = ao.isPaused();
  if (paused) {
    // PCM pauses on the silence slot; DoP goes on with its markers.
    expecting_.store(false, std::memory_order_relaxed);
    if (!chain_.dsd) return 0;
  } else {
    const auto list = ao.buffers();
    const int64_t wanted = slots * dbs;
    // Plan first: how much each buffer has, and whether one still being
    // written stops the walk (nothing may come from behind it).
    std::vector<int64_t> takes(list.size(), 0);
    int64_t available = 0;
    bool starved = false;
    for (size_t i = 0; i < list.size() && available < wanted; ++i) {
      AudioChainBufferProxy& b = *list[i];
      const bool full = b->isFull();
      const int64_t left = int64_t(b.producerPos() - b.consumerPos());
      takes[i] = std::min(left, wanted - available);
      available += takes[i];
      if (takes[i] == left && !full) {
        starved = true;
        break;
      }
    }
    // Frames that continue the list's last one are still to come: the
    // buffer is being written, or the player awaits the track's next buffer
    // or a queued track's first.
    const bool awaited = starved || ao.framesToFollow();
    int64_t take = available;
    if (available < wanted) {
      // Whole slots now. A remainder shorter than a cycle waits for the
      // frames that continue it, so that no silence comes between them;
      // with nothing more to come it ends the list's last cycle at once.
      if (available >= dbs) {
        take = available / dbs * dbs;
      } else if (awaited) {
        expecting_.store(begun_, std::memory_order_relaxed);
        return 0;
      }
    }
    // Silence before a start's first frame is no underrun: nothing was cut.
    // The fill that publishes the first frames says so once they are
    // published (the device may run dry before the next fill, and that
    // silence is inside the track); later fills say it before they publish.
    const bool expect = (begun_ || take > 0) && (awaited || available >= wanted);
    if (begun_ || !expect) expecting_.store(expect, std::memory_order_relaxed);
    expectOncePublished = !begun_ && expect;

    // Whole slots of one buffer that need no volume, into slots that take
    // the converter's frames as they are and do not wrap: the converter
    // reads them where they lie, with no copy into a chunk. Consumed only
    // after, as the pool gives back the pages behind the reader.
    const uint64_t firstSlot = prod % uint64_t(layout_.totalBuffers);
    const int64_t wholeSlots = take / dbs;
    FormatConverter* plain = worker_->formatConverter.get();
    if (take > 0 && take % dbs == 0 && takes[0] == take && !chain_.dsd && layout_.simpleDevice &&
        firstSlot + uint64_t(wholeSlots) <= uint64_t(layout_.totalBuffers) && plain->convertsInto() &&
        !(worker_->volume && ao.softVolumePct() < 100.0)) {
      uint8_t* slots = static_cast<uint8_t*>(buffer_.data()) + firstSlot * uint64_t(layout_.bufferSize);
      const size_t bytes = size_t(take * 2 * layout_.sampleBytes);
      const auto* source = reinterpret_cast<const double*>(list[0]->consumerPtr());
      if (plain->convertFramesInto(source, take, nullptr, slots, bytes) != bytes) {
        OV_LOG("Preout could not convert %ld frames for the device", long(take));
        placeFramesI(nullptr, take, prod);
      }
      convertedInPlace = true;
    }

    for (const auto& b : list) {
      if (frames < take)
        frames +=
            convertedInPlace ? consumeI(*b, take - frames) : fillChunkI(chunk, frames, *b, take - frames);
      // Emptied (by this fill or an earlier one) and taking no more frames.
      const bool done = (*b)->isFull() && b->producerPos() == b->consumerPos();
      if (!done) break;
      if (!wasDisposedI(b)) exhausted.emplace_back(b, frames);
    }
    if (frames == 0) {
      // A buffer that ran dry before it was marked full is done now; its
      // frames are all in published slots.
      for (auto& [buffer, end] : exhausted) pending_.push_back({std::move(buffer), prod});
      return 0;
    }
    if (frames > 0) begun_ = true;
    if (convertedInPlace) return publishSlots(frames / dbs);
  }

  // Pad to whole slots: silence, or DoP silence continuing the markers. A
  // paused DSD track fills every slot; a starved one gives one slot.
  const int64_t out = paused ? slots * dbs : std::max<int64_t>(1, (frames + dbs - 1) / dbs) * dbs;
  chunk.truncateToSamples(out);
  if (chain_.dsd) {
    // One unbroken marker sequence from the first DoP frame to the last,
    // whatever the lengths of the tracks that meet here.
    continueMarkersI(chunk, frames);
    addFramesI(out - frames, chunk, frames);
  } else if (out > frames) {
    std::memset(chunk.buffer() + 2 * frames, 0, size_t(out - frames) * CanonicalFormat::kBytesPerFrame);
  }

  const int64_t published = out / dbs;
  if (chain_.dsd) {
    // Which silence continues each slot's last marker, should the device
    // run out after it (the slots are not published yet).
    for (int64_t k = 0; k < published; ++k) {
      const uint64_t slot = (prod + uint64_t(k)) % uint64_t(layout_.totalBuffers);
      const uint8_t first = dopMarkerOfSample(chunk.buffer()[2 * k * dbs]);
      const uint8_t last = dopMarkerOfSample(chunk.buffer()[2 * ((k + 1) * dbs - 1)]);
      io_.phaseBefore[slot] = first == kFirstMarker ? 0 : 1;
      io_.phaseAfter[slot] = last == kFirstMarker ? 1 : 0;
    }
  }

  // The converters dispose what they are given; the work chunk must never
  // reach the recycling cache while it is in use: it goes as a copy.
  std::shared_ptr<AudioChunk> input = lent.chunk ? std::exchange(lent.chunk, nullptr) : chunk.copy();
  workerChunk_->restoreCapacity();
  std::shared_ptr<AudioChunk> converted;
  const int64_t frameBytes = 2 * layout_.sampleBytes;
  bool placed = false;
  if (input) {
    const double percent = ao.softVolumePct();
    FormatConverter* converter = worker_->formatConverter.get();
    if (percent < 100.0 && !chain_.dsd && worker_->volume) {
      if (auto volume = worker_->volume->buildWithiTunesAdjustment(percent))
        input = volume->applyWithCurrentChunk(std::move(input));
      if (worker_->ditheredConverter) converter = worker_->ditheredConverter.get();
    }
    // Where the slots take the converter's frames as they are and do not
    // wrap around the ring's end, the converter writes straight into them.
    const uint64_t first = prod % uint64_t(layout_.totalBuffers);
    if (input && layout_.simpleDevice && converter->convertsInto() &&
        first + uint64_t(published) <= uint64_t(layout_.totalBuffers)) {
      uint8_t* slots = static_cast<uint8_t*>(buffer_.data()) + first * uint64_t(layout_.bufferSize);
      const size_t bytes = size_t(out * frameBytes);
      placed = converter->applyInto(std::move(input), nullptr, slots, bytes) == bytes;
      if (!placed) {
        OV_LOG("Preout could not convert %ld frames for the device", long(out));
        placeFramesI(nullptr, out, prod);
        placed = true;
      }
    } else if (input) {
      converted = converter->applyWithCurrentChunk(std::move(input));
    }
  }
  if (!placed) {
    if (converted && converted->bufferSize() >= out * frameBytes) {
      placeFramesI(converted->rawBuffer(), out, prod);
    } else {
      OV_LOG("Preout could not convert %ld frames for the device", long(out));
      placeFramesI(nullptr, out, prod);
    }
  }
  if (converted) converted->dispose();

  return publishSlots(published);
}

int64_t PreoutWorker::fillChunkI(AudioChunk& chunk, int64_t offset, AudioChainBufferProxy& buffer,
                                 int64_t frames) {
  const uint64_t produced = buffer.producerPos();
  const uint64_t consumed = buffer.consumerPos();
  if (produced <= consumed) return 0;
  int64_t m = std::min<int64_t>(chunk.samples() - offset, int64_t(produced - consumed));
  m = std::min(m, frames);
  if (m <= 0) return 0;
  std::memcpy(chunk.rawBuffer() + offset * CanonicalFormat::kBytesPerFrame, buffer.consumerPtr(),
              size_t(m) * CanonicalFormat::kBytesPerFrame);
  buffer.setConsumerPos(consumed + uint64_t(m));
  return m;
}

int64_t PreoutWorker::consumeI(AudioChainBufferProxy& buffer, int64_t frames) {
  const uint64_t produced = buffer.producerPos();
  const uint64_t consumed = buffer.consumerPos();
  const int64_t m = std::min<int64_t>(frames, int64_t(produced - consumed));
  if (m <= 0) return 0;
  buffer.setConsumerPos(consumed + uint64_t(m));
  return m;
}

void PreoutWorker::continueMarkersI(AudioChunk& chunk, int64_t count) {
  double* frame = chunk.buffer();
  for (int64_t i = 0; i < count; ++i, frame += 2) {
    lastMarker_ = markerAfter(lastMarker_);
    for (int c = 0; c < 2; ++c) {
      const double scaled = std::clamp(std::round(frame[c] * kWordScale), -kWordScale, kWordScale - 1);
      const uint32_t data = uint32_t(int32_t(scaled)) & 0x00FFFFFFu;
      frame[c] = double(int32_t((uint32_t(lastMarker_) << 24) | data)) / kWordScale;
    }
  }
}

void PreoutWorker::addFramesI(int64_t count, AudioChunk& chunk, int64_t offset) {
  count = std::min(count, chunk.samples() - offset);
  double* frame = chunk.buffer() + 2 * offset;
  for (int64_t i = 0; i < count; ++i, frame += 2) {
    lastMarker_ = markerAfter(lastMarker_);
    frame[0] = frame[1] = dopSilenceSample(lastMarker_);
  }
}

void PreoutWorker::placeFramesI(const uint8_t* frames, int64_t count, uint64_t firstSlot) {
  const int64_t dbs = layout_.deviceBufferSize;
  uint8_t* ring = static_cast<uint8_t*>(buffer_.data());
  for (int64_t done = 0; done < count; done += dbs) {
    const uint64_t slot = (firstSlot + uint64_t(done / dbs)) % uint64_t(layout_.totalBuffers);
    placeSlotI(frames ? frames + done * 2 * layout_.sampleBytes : nullptr,
               ring + slot * uint64_t(layout_.bufferSize));
  }
}

void PreoutWorker::placeSlotI(const uint8_t* frames, uint8_t* slot) {
  const int64_t dbs = layout_.deviceBufferSize;
  const int64_t b = layout_.sampleBytes;
  if (frames != nullptr && layout_.simpleDevice) {
    std::memcpy(slot, frames, size_t(dbs * 2 * b));
    return;
  }
  // The device's other channels stay silent.
  std::memset(slot, 0, size_t(layout_.bufferSize));
  if (frames == nullptr) return;
  uint8_t* l = layout_.leftFramePtrForBuffer(slot);
  uint8_t* r = layout_.rightFramePtrForBuffer(slot);
  for (int64_t i = 0; i < dbs;
       ++i, frames += 2 * b, l += layout_.leftFrameBytes, r += layout_.rightFrameBytes) {
    std::memcpy(l, frames, size_t(b));
    std::memcpy(r, frames + b, size_t(b));
  }
}

void PreoutWorker::writeSilenceSlotsI() {
  for (int variant = 0; variant < 2; ++variant) {
    uint8_t* silence = const_cast<uint8_t*>(io_.silence[variant]);
    std::memset(silence, 0, size_t(layout_.bufferSize));
    if (!chain_.dsd) continue;
    // DoP silence, so that a DSD device stays in DoP while it waits: the
    // first variant begins on 0x05, the second on 0xFA.
    AudioChunk& chunk = *workerChunk_;
    chunk.truncateToSamples(layout_.deviceBufferSize);
    const uint8_t last = lastMarker_;
    lastMarker_ = variant == 0 ? kSecondMarker : kFirstMarker;
    addFramesI(layout_.deviceBufferSize, chunk, 0);
    lastMarker_ = last;
    std::shared_ptr<AudioChunk> converted = worker_->formatConverter->applyWithCurrentChunk(chunk.copy());
    chunk.restoreCapacity();
    if (converted && converted->bufferSize() >= layout_.deviceBufferSize * 2 * layout_.sampleBytes)
      placeSlotI(converted->rawBuffer(), silence);
    if (converted) converted->dispose();
  }
}

void PreoutWorker::publishI(uint64_t producer) {
  producerIdx_.store(producer, std::memory_order_release);
}

bool PreoutWorker::wasDisposedI(const std::shared_ptr<AudioChainBufferProxy>& buffer) const {
  for (const auto& p : pending_)
    if (p.buffer == buffer) return true;
  for (const auto& d : disposed_)
    if (!d.owner_before(buffer) && !buffer.owner_before(d)) return true;
  return false;
}

void PreoutWorker::notePlayedI(uint64_t consumer) {
  std::erase_if(disposed_, [](const auto& d) { return d.expired(); });
  size_t played = 0;
  while (played < pending_.size() && pending_[played].playedAt <= consumer) ++played;
  for (size_t i = 0; i < played; ++i) {
    std::shared_ptr<AudioChainBufferProxy> buffer = std::move(pending_[i].buffer);
    disposed_.push_back(buffer);
    // The player drops its first buffer: only this one, and only while it is
    // still first (a seek or a new start may have replaced the list).
    RunLoop::main().post([ao = ao_, buffer = std::move(buffer)]() mutable {
      const auto player = ao.lock();
      if (!player) return;
      const auto list = player->buffers();
      if (!list.empty() && list.front() == buffer) player->dispose(std::move(buffer));
    });
  }
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(played));
}

void PreoutWorker::logCountersI() {
  const uint64_t underruns = underruns_.load(std::memory_order_relaxed);
  const uint64_t mismatches = sizeMismatches_.load(std::memory_order_relaxed);
  if (underruns == loggedUnderruns_ && mismatches == loggedMismatches_) return;
  const auto now = ProcessClock::now();
  if (now - lastCounterLog_ < kCounterLogInterval) return;
  lastCounterLog_ = now;
  const auto device = device_.lock();
  const std::string name = device ? device->name() : std::string();
  if (underruns != loggedUnderruns_) {
    OV_LOG("Preout underrun on device: %s - %llu cycles without audio", name.c_str(),
           static_cast<unsigned long long>(underruns - loggedUnderruns_));
    loggedUnderruns_ = underruns;
  }
  if (mismatches != loggedMismatches_) {
    OV_LOG("Device buffer size differs from the Preout slot on device: %s - %llu cycles", name.c_str(),
           static_cast<unsigned long long>(mismatches - loggedMismatches_));
    loggedMismatches_ = mismatches;
  }
}

std::vector<std::string> PreoutWorker::processingDescription() {
  std::vector<std::string> steps;
  workerQueue_.sync([&] {
    if (!worker_ || chain_.dsd) return;
    const auto ao = ao_.lock();
    const double percent = ao ? ao->softVolumePct() : 100.0;
    // As the fill does: under volume the dithered converter when there is one.
    const bool volume = percent < 100.0 && worker_->volume;
    if (volume) {
      char text[64];
      std::snprintf(text, sizeof text, "software volume %.1f%%", percent);
      steps.emplace_back(text);
    }
    const bool dithered = volume ? worker_->ditheredConverter != nullptr : dithering_;
    if (!volume && !dithering_) return;
    const uint32_t bits = outputFormat_.mBitsPerChannel;
    const std::string target = std::to_string(bits) + "-bit" +
                               ((outputFormat_.mFormatFlags & kAudioFormatFlagIsFloat) ? " float" : "");
    const auto cls = dithered ? FormatConverterRepository::configuredFormatConverter()
                              : FormatConverterRepository::noDitherFormatConverter();
    const std::string name = cls && cls->name ? cls->name() : std::string();
    if (!dithered || name == FormatConverterRepository::kNoDitherName)
      steps.push_back("rounded to " + target);
    else
      steps.push_back("dithered to " + target + " (" + name + ")");
  });
  return steps;
}

}  // namespace orvalis

#include "CorePlayer/AudioChain.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CorePlayer/AudioChainDelegate.h"
#include "CorePlayer/FileIOOperation.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/PlaybackContext.h"
#include "CorePlayer/records/TrackContext.h"
#include "app/services/OVLogger.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "processing/ContinuableSRC.h"
#include "processing/InvertPolarityFilter.h"
#include "processing/MonophonicFilter.h"
#include "processing/SampleRateConverter.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoftwareVolume.h"
#include "processing/SoftwareVolumeStrategyRepository.h"

namespace orvalis {

namespace {

constexpr uint32_t kComputedBitDepth = 64;
constexpr uint32_t kDSDBitDepth = 24;

}  // namespace

AudioChain::AudioChain(Passkey, const PlaybackContext& context, std::shared_ptr<OutputDeviceProxy> device,
                       std::shared_ptr<AudioChainBufferRepository> pool)
    : strategy_(context.strategy()),
      trackContext_(context.trackContext()),
      device_(std::move(device)),
      pool_(std::move(pool)),
      queue_(std::make_unique<OperationQueue>("AudioChain")) {}

AudioChain::~AudioChain() {
  stop();
}

std::shared_ptr<AudioChain> AudioChain::buildWithPlaybackContext(
    const PlaybackContext& context, std::shared_ptr<OutputDeviceProxy> device,
    std::shared_ptr<AudioChainBufferRepository> pool) {
  if (!context.strategy() || !context.trackContext() || !device) {
    OV_LOG("Could not setup chain, no reader, track or device.");
    return nullptr;
  }
  if (!pool) pool = AudioChainBufferRepository::instance().shared_from_this();
  auto buffer = pool->popBuffer();
  if (!buffer) {
    OV_LOG("Could not setup chain, no available buffers.");
    return nullptr;
  }
  auto chain = std::make_shared<AudioChain>(Passkey{}, context, std::move(device), std::move(pool));
  AudioFileIOStrategy& reader = *chain->strategy_;
  chain->buffer_ = std::move(buffer);
  chain->noteBufferLocked(chain->buffer_);
  // The buffer goes back to the pool with the dropped chain.
  if (reader.sampleRate() <= 0) return nullptr;
  chain->outputRate_ = reader.sampleRate();
  if (reader.dsd()) {
    chain->trueBitDepth_ = kDSDBitDepth;
  } else {
    chain->trueBitDepth_ = reader.bitDepth();
    const TrackContext& track = *chain->trackContext_;
    if (track.invertPolarity()) chain->addFilter(std::make_unique<InvertPolarityFilter>());
    if (track.monophonic()) chain->addFilter(std::make_unique<MonophonicFilter>());
    chain->computeOutputRateAndBitDepthWithContext(track);
  }
  chain->builtFilterCount_ = chain->audioFilters_.size();
  if (chain->outputRate_ <= 0) return nullptr;
  return chain;
}

uint64_t AudioChain::outputFramesFor(uint64_t frames, int64_t outputRate, int64_t inputRate) {
  if (inputRate <= 0 || outputRate <= 0) return 0;
  // Wide enough that the multiplication made first never wraps.
  __extension__ using Wide = unsigned __int128;
  const Wide scaled =
      Wide(frames) * Wide(static_cast<uint64_t>(outputRate)) / Wide(static_cast<uint64_t>(inputRate));
  if (scaled > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(scaled);
}

void AudioChain::computeOutputRateAndBitDepthWithContext(const TrackContext& trackContext) {
  const int64_t fileRate = strategy_->sampleRate();
  if (!trackContext.doNotUpsample()) {
    const int64_t rate =
        SampleRateConverterRepository::sampleRateForSupportedRates(device_->supportedSampleRates(), fileRate);
    if (rate != fileRate) {
      outputRate_ = rate;
      trueBitDepth_ = kComputedBitDepth;
    }
  }
  if (strategy_->volumeAdjustment() != 0.0) trueBitDepth_ = kComputedBitDepth;
}

bool AudioChain::deviceRequiresReconfiguration() {
  const AudioStreamBasicDescription physical = device_->physicalFormat().fmt;
  if (strategy_->dsd()) {
    if (physical.mBitsPerChannel < trueBitDepth_) return true;
    if (device_->sampleRate() != outputRate_) return true;
  } else {
    const AudioFormat wanted =
        device_->formatMatchingSampleRate(outputRate_, trueBitDepth_, device_->isIntegerMode());
    if (physical.mBitsPerChannel != wanted.fmt.mBitsPerChannel) return true;
    if (wanted.fmt.mSampleRate != static_cast<double>(device_->sampleRate())) return true;
  }
  if (!device_->isHogged()) return true;
  configureChain();
  return false;
}

void AudioChain::configureDevice() {
  if (!deviceRequiresReconfiguration()) return;
  device_->configureWithSampleRate(outputRate_, trueBitDepth_,
                                   CorePlayerPreferences::instance().integerMode());
  configureChain();
}

void AudioChain::configureChain() {
  const AudioStreamBasicDescription physical = device_->physicalFormat().fmt;
  AudioFileIOStrategy& reader = *strategy_;
  if (!reader.dsd()) {
    // A second configuration must not stack a second resampler or volume.
    audioFilters_.resize(builtFilterCount_);
    trueBitDepth_ = reader.bitDepth();
    outputRate_ = reader.sampleRate();
    // The chain converts to the rate the device actually runs at.
    setupSRC(static_cast<int64_t>(physical.mSampleRate));
    setupSoftwareVolume(reader.volumeAdjustment());
  }
  describeBuffer();
}

void AudioChain::describeBuffer() {
  const auto current = buffer();
  if (!current) return;
  AudioFileIOStrategy& reader = *strategy_;
  AudioChainBuffer& described = current->buffer();
  described.setStartingFrame(outputFramesFor(reader.currentFrame(), outputRate_, reader.sampleRate()));
  described.setTrackTotalFrames(outputFramesFor(reader.totalFrames(), outputRate_, reader.sampleRate()));
  described.setSampleRate(static_cast<double>(outputRate_));
  described.setUrl(reader.fileUrl());
}

void AudioChain::setupSRC(int64_t rate) {
  const int64_t fileRate = strategy_->sampleRate();
  // A device that tells no rate leaves the file's rate alone.
  if (fileRate == rate || rate <= 0) return;
  auto converter = SampleRateConverterRepository::converterForInputRate(fileRate, rate);
  // Without a converter the chain keeps the file's rate.
  if (!converter) return;
  // The track's end waits for a queued track that may continue the signal.
  if (auto* continuable = dynamic_cast<ContinuableSRC*>(converter.get()))
    continuable->setHoldsEndForContinuation(holdsResampledEnd_);
  addFilter(std::move(converter));
  outputRate_ = rate;
  trueBitDepth_ = kComputedBitDepth;
}

void AudioChain::setupSoftwareVolume(double decibels) {
  if (decibels == 0.0) return;
  const auto volumeClass = SoftwareVolumeStrategyRepository::instance().configuredStrategy();
  if (!volumeClass || !volumeClass->buildWithDecibelAdjustment) return;
  auto volume = volumeClass->buildWithDecibelAdjustment(decibels);
  if (!volume) return;
  addFilter(std::move(volume));
  trueBitDepth_ = kComputedBitDepth;
  if (const auto current = buffer()) current->buffer().setVolumeAdjustment(decibels);
}

void AudioChain::addFilter(std::unique_ptr<AudioFilter> filter) {
  filter->setDelegate(this);
  audioFilters_.push_back(std::move(filter));
}

void AudioChain::start() {
  {
    std::lock_guard guard(lock_);
    // Judged by the chain, not by the queue: an operation that has posted
    // chainDone may still be on its way out of the queue, and a start made
    // from chainDone must not be lost to it.
    if (readingScheduled_) return;
    readingScheduled_ = true;
  }
  queue_->addOperation(FileIOOperation::buildWithChain(this));
}

void AudioChain::stop() {
  // A continuation given up: the track it continued writes its own end.
  if (const auto source = std::exchange(continuedFrom_, {}).lock()) {
    if (source->endHandedOver_ && source->delegate_) {
      source->endHandedOver_ = false;
      source->releaseHeldEnd();
    }
  }
  queue_->cancelAllOperations();
  queue_->waitUntilAllOperationsAreFinished();
  for (const auto& filter : audioFilters_) {
    if (filter->respondsToReset()) filter->reset();
  }
  {
    std::lock_guard guard(lock_);
    buffer_.reset();
    readingScheduled_ = false;
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void AudioChain::replaceFullBuffer() {
  std::lock_guard guard(lock_);
  if (!buffer_) return;
  auto fresh = pool_->popBuffer();
  if (!fresh) return;
  const AudioChainBuffer& full = buffer_->buffer();
  AudioChainBuffer& next = fresh->buffer();
  next.setStartingFrame(full.startingFrame() + full.producerPos());
  next.setUrl(full.url());
  next.setTrackTotalFrames(full.trackTotalFrames());
  next.setSampleRate(full.sampleRate());
  next.setVolumeAdjustment(full.volumeAdjustment());
  buffer_ = std::move(fresh);
  noteBufferLocked(buffer_);
}

void AudioChain::bufferUpdatedSamplesWritten(uint64_t frames) {
  std::shared_ptr<AudioChainBufferProxy> announced;
  {
    std::lock_guard guard(lock_);
    // An empty append announces nothing: the buffer would be announced
    // again with its first real frames.
    if (buffer_ && frames > 0 && buffer_->buffer().startingFrame() == framesWritten_) announced = buffer_;
    framesWritten_ += frames;
  }
  if (announced) {
    postToDelegate(
        [announced](AudioChain&, AudioChainDelegate& delegate) { delegate.bufferReady(announced); });
  }
}

void AudioChain::notifyBufferFull(std::shared_ptr<AudioChainBufferProxy> buffer) {
  postToDelegate([buffer = std::move(buffer)](AudioChain&, AudioChainDelegate& delegate) {
    delegate.bufferFull(buffer);
  });
}

void AudioChain::notifyChainDone() {
  uint64_t run = 0;
  {
    std::lock_guard guard(lock_);
    run = readingRun_;
    readingScheduled_ = false;
  }
  postToDelegate([run](AudioChain& chain, AudioChainDelegate& delegate) {
    {
      std::lock_guard guard(chain.lock_);
      // Cleared before the delegate hears of it, so that a reading it starts
      // begins in a fresh buffer; a reading begun meanwhile keeps its own.
      // A buffer kept open for a held resampled end stays.
      if (chain.readingRun_ == run && !chain.holdsResampledEnd()) chain.buffer_.reset();
    }
    const uint64_t generation = chain.generation_.load(std::memory_order_acquire);
    delegate.chainDone(chain.shared_from_this());
    // Unless chainDone stopped the chain.
    if (chain.generation_.load(std::memory_order_acquire) == generation) chain.settleHeldEnd();
  });
}

void AudioChain::setHoldsResampledEnd(bool holds) {
  holdsResampledEnd_ = holds;
  if (ContinuableSRC* src = continuableSRC()) src->setHoldsEndForContinuation(holds);
}

ContinuableSRC* AudioChain::continuableSRC() const {
  for (const auto& filter : audioFilters_) {
    if (auto* src = dynamic_cast<ContinuableSRC*>(filter.get())) return src;
  }
  return nullptr;
}

bool AudioChain::holdsResampledEnd() const {
  const ContinuableSRC* src = continuableSRC();
  return src && src->holdsEnd();
}

bool AudioChain::readingScheduled() const {
  std::lock_guard guard(lock_);
  return readingScheduled_;
}

void AudioChain::settleHeldEnd() {
  // A reading begun meanwhile (a release) settles when it ends.
  if (endHandedOver_ || readingScheduled() || !holdsResampledEnd()) return;
  // The owner has had its chance to queue a track: with a free buffer it
  // could have. A track whose frames are all held has returned its empty
  // buffer.
  if (pool_->hasFreeBuffer() || !buffer() || !coversHeldEnd()) {
    releaseHeldEnd();
    return;
  }
  awaitFreeBuffer();
}

void AudioChain::awaitFreeBuffer() {
  // Without a free buffer the owner asks for the next track only once one
  // comes free, and may not notice that one has: when one has, the owner is
  // told again that the reading has ended. Meanwhile the end waits as long as
  // the track's buffers cover the wait.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  RunLoop::main().postAfter(std::chrono::milliseconds(20), [weak = weak_from_this(), generation] {
    const auto chain = weak.lock();
    if (!chain || chain->generation_.load(std::memory_order_acquire) != generation) return;
    if (chain->endHandedOver_ || chain->readingScheduled() || !chain->holdsResampledEnd()) return;
    // A free buffer first: the owner's answer comes at once.
    if (chain->pool_->hasFreeBuffer()) {
      chain->postToDelegate([](AudioChain& c, AudioChainDelegate& delegate) {
        const uint64_t current = c.generation_.load(std::memory_order_acquire);
        delegate.chainDone(c.shared_from_this());
        if (c.generation_.load(std::memory_order_acquire) == current) c.settleHeldEnd();
      });
    } else if (!chain->coversHeldEnd()) {
      chain->releaseHeldEnd();
    } else {
      chain->awaitFreeBuffer();
    }
  });
}

void AudioChain::noteBufferLocked(const std::shared_ptr<AudioChainBufferProxy>& buffer) {
  if (!buffer) return;
  std::erase_if(written_, [](const auto& b) { return b.expired(); });
  written_.push_back(buffer);
}

bool AudioChain::coversHeldEnd() const {
  // Time for the main thread to answer and for a reading to write the end,
  // also at the fast clocks of tests and rendering; a nearer end is written
  // at once rather than risk its frames coming late.
  constexpr double kCoverSeconds = 0.5;
  std::vector<std::shared_ptr<AudioChainBufferProxy>> lent;
  {
    std::lock_guard guard(lock_);
    for (const auto& weak : written_) {
      if (auto b = weak.lock()) lent.push_back(std::move(b));
    }
  }
  uint64_t unplayed = 0;
  for (const auto& b : lent) unplayed += b->buffer().producerPos() - b->buffer().consumerPos();
  // A buffer that went back meanwhile does so here, outside the lock.
  return double(unplayed) >= kCoverSeconds * double(outputRate_);
}

bool AudioChain::releaseUncoveredHeldEnd() {
  ContinuableSRC* src = continuableSRC();
  if (!src || !src->holdsEnd() || coversHeldEnd()) return false;
  src->releaseHeldEnd();
  filtersMayHoldFrames_ = true;
  return true;
}

void AudioChain::releaseHeldEnd() {
  ContinuableSRC* src = continuableSRC();
  if (!src || !src->holdsEnd()) return;
  src->releaseHeldEnd();
  // The next reading passes null through the filters for it.
  filtersMayHoldFrames_ = true;
  unwrittenFrames_.store(true, std::memory_order_release);
  start();
}

bool AudioChain::continueResamplingFrom(AudioChain& playing) {
  ContinuableSRC* mine = continuableSRC();
  ContinuableSRC* theirs = playing.continuableSRC();
  if (!mine || !theirs || &playing == this || playing.endHandedOver_) return false;
  const auto held = playing.buffer();
  // The resampler checks that it is of the same kind, at the same rates.
  if (!held || !theirs->continueInto(*mine)) return false;
  // The playing track's buffer ends without the held frames: they come first
  // from this chain. Its reading has ended, so this thread may close it.
  held->buffer().markAsFull();
  playing.setBuffer(nullptr);
  playing.endHandedOver_ = true;
  continuedFrom_ = playing.weak_from_this();
  return true;
}

void AudioChain::fatalError() {
  postToDelegate([](AudioChain&, AudioChainDelegate& delegate) { delegate.chainError(); });
}

uint64_t AudioChain::beginReading() {
  std::lock_guard guard(lock_);
  return ++readingRun_;
}

void AudioChain::postToDelegate(std::function<void(AudioChain&, AudioChainDelegate&)> call) {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  RunLoop::main().post([weak = weak_from_this(), generation, call = std::move(call)] {
    const auto chain = weak.lock();
    if (!chain || chain->generation_.load(std::memory_order_acquire) != generation) return;
    if (AudioChainDelegate* delegate = chain->delegate_) call(*chain, *delegate);
  });
}

std::shared_ptr<AudioChainBufferProxy> AudioChain::buffer() const {
  std::lock_guard guard(lock_);
  return buffer_;
}

void AudioChain::setBuffer(std::shared_ptr<AudioChainBufferProxy> buffer) {
  std::shared_ptr<AudioChainBufferProxy> previous;
  {
    std::lock_guard guard(lock_);
    previous = std::exchange(buffer_, std::move(buffer));
    noteBufferLocked(buffer_);
  }
  // A buffer's return to the pool takes the pool's lock: outside ours.
}

uint64_t AudioChain::framesWritten() const {
  std::lock_guard guard(lock_);
  return framesWritten_;
}

void AudioChain::setFramesWritten(uint64_t frames) {
  std::lock_guard guard(lock_);
  framesWritten_ = frames;
}

std::vector<std::string> AudioChain::processingDescription() const {
  const auto kHz = [](double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate / 1000.0);
    return std::string(text);
  };
  std::vector<std::string> steps;
  for (const auto& filter : audioFilters_) {
    if (dynamic_cast<const InvertPolarityFilter*>(filter.get())) {
      steps.emplace_back("polarity inverted");
    } else if (dynamic_cast<const MonophonicFilter*>(filter.get())) {
      steps.emplace_back("mono");
    } else if (const auto* src = dynamic_cast<const SampleRateConverter*>(filter.get())) {
      steps.push_back("resampled " + kHz(src->inputRate()) + " -> " + kHz(src->outputRate()) + " kHz (" +
                      CorePlayerPreferences::instance().srcStrategy() + ")");
    } else if (dynamic_cast<const SoftwareVolume*>(filter.get())) {
      char text[48];
      std::snprintf(text, sizeof text, "volume %.1f dB",
                    trackContext_ ? trackContext_->volumeAdjustment() : 0.0);
      steps.emplace_back(text);
    } else {
      steps.emplace_back("a filter");
    }
  }
  return steps;
}

}  // namespace orvalis

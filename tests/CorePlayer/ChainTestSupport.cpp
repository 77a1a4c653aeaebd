#include "CorePlayer/ChainTestSupport.h"

#include <algorithm>
#include <chrono>

#include "CorePlayer/AudioChain.h"
#include "CorePlayer/records/AudioChunk.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis::test {

void GeneratedStrategy::seek(double seconds) {
  // Written as a negation so that NaN is refused too, before the cast to an integer.
  if (!(seconds >= 0)) return;
  currentFrame_ = static_cast<uint64_t>(seconds * static_cast<double>(shape_.sampleRate));
  eof_ = false;
}

std::shared_ptr<AudioChunk> GeneratedStrategy::readChunk() {
  // Runs even for reads that return null: 441000 frames in chunks of 44100 take reads 0 to 9, and
  // read 10 finds the end.
  if (beforeRead_) beforeRead_(reads_);
  ++reads_;
  if (eof_) return nullptr;
  // Checked only where a chunk starts, so a chunk that begins before failFrom is delivered whole.
  if (currentFrame_ >= shape_.failFrom) return nullptr;
  // A seek may land past the end, where the unsigned subtraction would wrap.
  const uint64_t left = currentFrame_ >= shape_.totalFrames ? 0 : shape_.totalFrames - currentFrame_;
  const uint64_t size = shape_.chunkSizes.empty() ? shape_.chunkFrames
                                                  : shape_.chunkSizes[chunksMade_ % shape_.chunkSizes.size()];
  const uint64_t frames = std::min(left, size);
  if (frames == 0) {
    eof_ = true;
    return nullptr;
  }
  auto chunk = AudioChunk::buildWithSampleCapacity(static_cast<int64_t>(frames));
  double* samples = chunk->buffer();
  for (uint64_t i = 0; i < frames; ++i) {
    samples[2 * i] = static_cast<double>(currentFrame_ + i);
    samples[2 * i + 1] = -static_cast<double>(currentFrame_ + i);
  }
  currentFrame_ += frames;
  ++chunksMade_;
  return chunk;
}

AudioFormat pcmFormat(double sampleRate, uint32_t bits, bool integer) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = sampleRate;
  f.mFormatID = kAudioFormatLinearPCM;
  const uint32_t bytes = integer ? (bits == 16 ? 2 : 4) : 4;
  f.mFormatFlags =
      integer ? (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonMixable)
              : (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  f.mBytesPerPacket = bytes * 2;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = bytes * 2;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = integer ? bits : 32;
  return AudioFormat::buildWithFormat(f);
}

FakeOutputDevice::FakeOutputDevice(std::vector<int64_t> rates, std::vector<AudioFormat> formats,
                                   AudioFormat current, bool hogged)
    : rates_(std::move(rates)), formats_(std::move(formats)), current_(current), hogged_(hogged) {}

void FakeOutputDevice::configureWithFormat(const AudioFormat& format) {
  ++configureCount_;
  lastConfigured_ = format;
  current_ = format;
  current_.minSampleRate = current_.maxSampleRate = 0;
  hogged_ = true;
}

void RecordingDelegate::record(Event event) {
  if (!RunLoop::main().isCurrent()) ++offMain_;
  events_.push_back(std::move(event));
}

void RecordingDelegate::bufferReady(std::shared_ptr<AudioChainBufferProxy> buffer) {
  record({Event::ready, std::move(buffer)});
}

void RecordingDelegate::bufferFull(std::shared_ptr<AudioChainBufferProxy> buffer) {
  record({Event::full, std::move(buffer)});
}

void RecordingDelegate::chainDone(std::shared_ptr<AudioChain> chain) {
  // The buffer is sampled before onDone runs, since that hook may restart the chain.
  record({Event::done, nullptr, chain->buffer() != nullptr});
  if (onDone) onDone(*chain);
}

void RecordingDelegate::chainError() {
  record({Event::error, nullptr});
}

int RecordingDelegate::count(Event::Kind kind) const {
  return static_cast<int>(
      std::count_if(events_.begin(), events_.end(), [kind](const Event& e) { return e.kind == kind; }));
}

bool pumpUntil(const std::function<bool()>& done) {
  return RunLoop::main().runUntil(done, std::chrono::seconds(60));
}

void pumpPending() {
  // Several rounds, because a task may post another; the fixed count keeps this from looping
  // forever.
  for (int i = 0; i < 4; ++i) RunLoop::main().runPending();
}

void Gate::open() {
  {
    // Changing the flag under the lock keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard guard(lock_);
    open_ = true;
  }
  changed_.notify_all();
}

void Gate::wait() {
  std::unique_lock guard(lock_);
  reached_ = true;
  // Wakes waitUntilReached, which shares this condition variable; each side rechecks its own flag.
  changed_.notify_all();
  changed_.wait(guard, [this] { return open_; });
}

bool Gate::waitUntilReached() {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, std::chrono::seconds(60), [this] { return reached_; });
}

}  // namespace orvalis::test

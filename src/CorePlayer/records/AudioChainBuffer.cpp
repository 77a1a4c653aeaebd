/*
 * Copies canonical frames into borrowed memory and tracks how far writing and reading have come. A
 * pool calls configure first. Then appendChunk advances producerPos and setConsumerPos follows it,
 * each reporting its byte position to noteMark, which can wake the pool through the hook.
 */
#include "CorePlayer/records/AudioChainBuffer.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <utility>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CanonicalFormat.h"

namespace orvalis {

// Frames are copied as raw bytes, so kFrameBytes holds only while a canonical frame is 16 bytes.
static_assert(CanonicalFormat::canonicalFormat().mBytesPerFrame == 16);

// A null location gives capacity 0, so even after configure any chunk with frames is refused.
AudioChainBuffer::AudioChainBuffer(Passkey, uint64_t bytes, uint8_t* location)
    : buffer_(location), allocSize_(location ? bytes : 0) {}

std::shared_ptr<AudioChainBuffer> AudioChainBuffer::bufferOfSize(uint64_t bytes, uint8_t* location) {
  return std::make_shared<AudioChainBuffer>(Passkey{}, bytes, location);
}

void AudioChainBuffer::configure() {
  reset();
  // Division drops a trailing partial frame: 11,184,810 bytes give 699,050 frames.
  maxPos_.store(allocSize_ / kFrameBytes, std::memory_order_release);
}

void AudioChainBuffer::reset() {
  // With maxPos 0 the buffer counts as full until configure restores the capacity.
  maxPos_.store(0, std::memory_order_release);
  consumerPos_.store(0, std::memory_order_release);
  producerPos_.store(0, std::memory_order_release);
  startingFrame_.store(0, std::memory_order_relaxed);
  setUrl({});
}

bool AudioChainBuffer::appendChunk(const AudioChunk& chunk) {
  const auto frames = static_cast<uint64_t>(chunk.samples());
  const uint64_t max = maxPos_.load(std::memory_order_relaxed);
  uint64_t produced = producerPos_.load(std::memory_order_relaxed);
  // Subtracting cannot wrap, since produced stays at or below max.
  const bool fits = frames <= max - produced;
  if (fits) {
    if (frames > 0) std::memcpy(buffer_ + produced * kFrameBytes, chunk.rawBuffer(), frames * kFrameBytes);
    produced += frames;
    // The frames are in place before the reader can see the new position.
    producerPos_.store(produced, std::memory_order_release);
    noteMark(writeMark_, produced * kFrameBytes);
  }
  // With room for 100 frames and chunks of 40, the second leaves 20, so maxPos drops to 80. A
  // refused chunk also ends here.
  if (max - produced < frames) markAsFull();
  return fits;
}

void AudioChainBuffer::noteMark(std::atomic<uint64_t>& mark, uint64_t bytes) {
  uint64_t at = mark.load(std::memory_order_relaxed);
  // Once per mark: the pool sets the next one when it has seen to this.
  if (hook_.notify && bytes >= at &&
      mark.compare_exchange_strong(at, ~uint64_t(0), std::memory_order_relaxed))
    hook_.notify(hook_.context);
}

void AudioChainBuffer::markAsFull() {
  maxPos_.store(producerPos_.load(std::memory_order_relaxed), std::memory_order_release);
}

// Takes an absolute frame position, not an increment.
void AudioChainBuffer::setConsumerPos(uint64_t position) {
  assert(position <= producerPos());
  consumerPos_.store(position, std::memory_order_release);
  noteMark(readMark_, position * kFrameBytes);
}

std::string AudioChainBuffer::url() const {
  std::lock_guard guard(urlLock_);
  return url_;
}

void AudioChainBuffer::setUrl(std::string url) {
  std::lock_guard guard(urlLock_);
  url_ = std::move(url);
}

std::string AudioChainBuffer::description() const {
  char head[160];
  std::snprintf(head, sizeof head, "<AudioChainBuffer %p: %llu of %llu frames, consumed %llu",
                static_cast<const void*>(this), static_cast<unsigned long long>(producerPos()),
                static_cast<unsigned long long>(maxPos()), static_cast<unsigned long long>(consumerPos()));
  std::string text = head;
  const std::string u = url();
  if (!u.empty()) text += ", " + u;
  text += ">";
  return text;
}

}  // namespace orvalis

/*
 * Makes the signals, chain buffers and byte patterns that worker tests feed in and compare
 * against. One list of integers from signalFrames serves both ends: chunkOfIntegers and bufferWith
 * turn it into the worker's input, deviceBytes into the bytes a device should get. Both must be
 * given the same bit depth, or the two sides differ in scale.
 */
#include "CorePlayer/PreoutTestSupport.h"

#include <gtest/gtest.h>

#include "platform/hal/simulated/SimulatedDeviceSet.h"

namespace orvalis::test {

// Takes no sample rate; ManualDevice adds its own when it reports the format.
AudioStreamBasicDescription integerFormat(uint32_t bits, uint32_t bytes, uint32_t channels) {
  return makeLinearPCMFormat(bits, bytes, false, false, channels);
}

// Frame i depends only on i, so a call starting at 100 continues one that covered 0 to 99. `first`
// must not be negative, since % would then give values below the range. At 16 bits, frame 0 is
// 12345 - 32768 = -20423 on the left and 777 - 32768 = -31991 on the right.
std::vector<int32_t> signalFrames(int64_t first, int64_t count, uint32_t bits) {
  const int64_t full = int64_t(1) << (bits - 1);
  std::vector<int32_t> samples;
  samples.reserve(size_t(count) * 2);
  for (int64_t i = first; i < first + count; ++i) {
    // A sweep of large odd steps: every frame differs from its neighbours.
    const int64_t l = (i * 2654435761LL + 12345) % (2 * full) - full;
    const int64_t r = (i * 40503LL + 777) % (2 * full) - full;
    // Zero is replaced so that no generated sample can be mistaken for the silence around the
    // track.
    samples.push_back(int32_t(l == 0 ? 1 : l));
    samples.push_back(int32_t(r == 0 ? -1 : r));
  }
  return samples;
}

std::shared_ptr<AudioChunk> chunkOfIntegers(const std::vector<int32_t>& samples, uint32_t bits) {
  auto chunk = AudioChunk::buildWithSampleCapacity(int64_t(samples.size() / 2));
  const double scale = double(int64_t(1) << (bits - 1));
  // The scale is a power of two, so the double holds the integer exactly: at 16 bits, -32768
  // becomes -1.0.
  for (size_t i = 0; i < samples.size(); ++i) chunk->buffer()[i] = samples[i] / scale;
  return chunk;
}

std::shared_ptr<AudioChunk> chunkOfWords(const std::vector<uint32_t>& words) {
  auto chunk = AudioChunk::buildWithSampleCapacity(int64_t(words.size() / 2));
  // The cast to signed comes before the division; without it, words from 0x80000000 up would land
  // at 1.0 and above instead of below zero.
  for (size_t i = 0; i < words.size(); ++i) chunk->buffer()[i] = double(int32_t(words[i])) / 2147483648.0;
  return chunk;
}

std::shared_ptr<AudioChainBufferProxy> bufferWith(AudioChainBufferRepository& pool, const AudioChunk& chunk,
                                                  bool full, const std::string& url) {
  auto buffer = pool.popBuffer();
  EXPECT_NE(buffer, nullptr);
  // With no buffer left in the pool the test is marked as failed but goes on, so callers may
  // receive null.
  if (!buffer) return nullptr;
  (*buffer)->setUrl(url);
  EXPECT_TRUE((*buffer)->appendChunk(chunk));
  // Marked full only once the frames are in.
  if (full) (*buffer)->markAsFull();
  return buffer;
}

std::vector<uint8_t> deviceBytes(const std::vector<int32_t>& samples, uint32_t bits, uint32_t bytes) {
  std::vector<uint8_t> out;
  out.reserve(samples.size() * bytes);
  for (int32_t s : samples) {
    // Shifting as unsigned aligns the value high in its container; `bits` must not exceed the
    // container's width. -2 as 24 bits in 4 bytes becomes 0xFFFFFE00, written as 00 FE FF FF.
    const uint32_t word = uint32_t(s) << (bytes * 8 - bits);
    for (uint32_t b = 0; b < bytes; ++b) out.push_back(uint8_t(word >> (8 * b)));
  }
  return out;
}

std::unique_ptr<MarkingConverter> MarkingConverter::buildWithInputFormat(
    const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output, uint32_t) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<MarkingConverter> c(new MarkingConverter);
  c->input_ = input;
  c->output_ = output;
  return c;
}

std::shared_ptr<AudioChunk> MarkingConverter::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  // Sized from the input's frame count and the output format, so the length is that of a real
  // conversion though the samples are ignored. The count is read before the input is disposed of
  // below.
  auto out = AudioChunk::buildWithRawCapacity(chunk->samples() * output_.mBytesPerFrame);
  std::memset(out->rawBuffer(), kMark, size_t(out->bufferSize()));
  chunk->dispose();
  return out;
}

}  // namespace orvalis::test

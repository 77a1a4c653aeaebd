/*
 * Runs interleaved PCM through a LinearPCMConverter, from pooled chunks or raw frames, into a new
 * chunk or into the caller's buffer. Building fixes both formats and a bit shift. When samples sit
 * low-aligned in a wider integer container, the converter is asked for high-aligned output, and
 * convertTo shifts each word down in place afterwards. The chunk and the direct paths meet in
 * convertTo, so the shift is applied once per conversion. Failures come back as null or 0 bytes.
 */
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverter.h"

#include <algorithm>
#include <cstring>

#include "app/services/OVLogger.h"

namespace orvalis {

std::unique_ptr<CoreAudioFormatConverter> CoreAudioFormatConverter::buildWithInputFormat(
    const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output, uint32_t) {
  std::unique_ptr<CoreAudioFormatConverter> c(new CoreAudioFormatConverter());
  // Must come before create: it sets the shift, and the converter has to be built for the adapted
  // layout that the shift later undoes.
  const AudioStreamBasicDescription adapted = c->adaptForAudioConverterBug(output);
  if (LinearPCMConverter::create(input, adapted, c->converter_) != ConvertStatus::ok) return nullptr;
  c->inputFormat_ = input;
  c->outputFormat_ = adapted;
  return c;
}

AudioStreamBasicDescription CoreAudioFormatConverter::adaptForAudioConverterBug(
    const AudioStreamBasicDescription& format) {
  // The early returns below leave the shift at 0, so the output passes through untouched.
  bitShift_ = 0;
  constexpr uint32_t kKeep =
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsAlignedHigh;
  if ((format.mFormatFlags & kKeep) != 0 || format.mChannelsPerFrame == 0) return format;
  // Samples of whole bytes that fill the frame have no padding to correct.
  if ((format.mBitsPerChannel / 8) * format.mChannelsPerFrame == format.mBytesPerFrame) return format;
  const uint32_t containerBits = format.mBytesPerFrame * 8 / format.mChannelsPerFrame;
  if (containerBits <= format.mBitsPerChannel) return format;
  AudioStreamBasicDescription adapted = format;
  adapted.mFormatFlags |= kAudioFormatFlagIsAlignedHigh;
  // For 24-bit stereo in 8-byte frames, the container is 8 * 8 / 2 = 32 bits and the shift is 8;
  // 20 bits in 3 bytes gives 4. The check above keeps this subtraction from wrapping.
  bitShift_ = containerBits - format.mBitsPerChannel;
  return adapted;
}

void CoreAudioFormatConverter::adaptBufferForAudioConverterBug(AudioChunk& chunk, int64_t frames) const {
  adaptBufferForAudioConverterBug(chunk.rawBuffer(), frames);
}

void CoreAudioFormatConverter::adaptBufferForAudioConverterBug(uint8_t* bytes, int64_t frames) const {
  // A nonzero shift also implies a nonzero channel count, which the divisions below rely on.
  if (bitShift_ == 0) return;
  const uint32_t channels = outputFormat_.mChannelsPerFrame;
  const uint32_t container = outputFormat_.mBytesPerFrame / channels;
  const bool big = outputFormat_.mFormatFlags & kAudioFormatFlagIsBigEndian;
  uint8_t* p = bytes;
  const int64_t words = frames * channels;
  if (container == 4) {
    for (int64_t i = 0; i < words; ++i, p += 4) {
      uint32_t w;
      std::memcpy(&w, p, 4);
      if (big) w = __builtin_bswap32(w);
      // The signed shift copies the sign bit down: with a shift of 8, 0x80000100 becomes
      // 0xFF800001. Big-endian words are swapped first so that the shift acts on the value, then
      // swapped back.
      w = uint32_t(int32_t(w) >> bitShift_);
      if (big) w = __builtin_bswap32(w);
      std::memcpy(p, &w, 4);
    }
    return;
  }
  // Narrower containers are shifted at their own width: a 3-byte container
  // must not be treated as a 4-byte word.
  for (int64_t i = 0; i < words; ++i, p += container) {
    uint32_t w = 0;
    for (uint32_t b = 0; b < container; ++b)
      w |= uint32_t(p[big ? b : container - 1 - b]) << (8 * (container - 1 - b));
    // Lifts the container's top bit to bit 31 so that the shift back extends the sign. With 20
    // bits in 3 bytes, 0xFFFFF0 becomes -16, then -1 after the shift by 4, stored as 0xFFFFFF.
    const uint32_t up = 32 - container * 8;
    const int32_t shifted = (int32_t(w << up) >> up) >> bitShift_;
    const uint32_t out = uint32_t(shifted);
    for (uint32_t b = 0; b < container; ++b)
      p[big ? b : container - 1 - b] = uint8_t(out >> (8 * (container - 1 - b)));
  }
}

std::shared_ptr<AudioChunk> CoreAudioFormatConverter::applyWithCurrentChunk(
    std::shared_ptr<AudioChunk> chunk) {
  return convert(std::move(chunk), nullptr);
}

std::shared_ptr<AudioChunk> CoreAudioFormatConverter::applyWithSampleOffsets(
    std::shared_ptr<AudioChunk> chunk, const double* offsets) {
  // Refuses rather than converting with the offsets silently dropped.
  if (!offsetsSamples()) return nullptr;
  return convert(std::move(chunk), offsets);
}

std::shared_ptr<AudioChunk> CoreAudioFormatConverter::convert(std::shared_ptr<AudioChunk> chunk,
                                                              const double* offsets) {
  if (!chunk) return nullptr;
  uint32_t outBytes = 0;
  // The converter counts bytes in 32 bits, so a larger chunk is refused before the casts could
  // truncate its size.
  if (chunk->bufferSize() == 0 || chunk->bufferSize() > int64_t(UINT32_MAX) ||
      converter_->calculateOutputBufferSize(uint32_t(chunk->bufferSize()), outBytes) != ConvertStatus::ok) {
    chunk->dispose();
    return nullptr;
  }
  auto out = AudioChunk::buildWithRawCapacity(outBytes);
  if (!out) {
    chunk->dispose();
    return nullptr;
  }
  const size_t produced =
      convertTo(chunk->rawBuffer(), size_t(chunk->bufferSize()), offsets, out->rawBuffer(), outBytes);
  chunk->dispose();
  if (produced == 0) {
    out->dispose();
    return nullptr;
  }
  // The capacity was calculated beforehand; the chunk is cut to the bytes really written.
  out->truncateToCapacity(int64_t(produced));
  return out;
}

size_t CoreAudioFormatConverter::convertTo(const void* input, size_t inputBytes, const double* offsets,
                                           uint8_t* out, size_t capacity) {
  // Passed in as the room available, and read afterwards as the bytes written.
  uint32_t produced = uint32_t(std::min<size_t>(capacity, UINT32_MAX));
  const ConvertStatus status =
      offsets ? converter_->convertBufferWithSampleOffsets(static_cast<const double*>(input),
                                                           uint32_t(inputBytes), offsets, out, produced)
              : converter_->convertBuffer(input, uint32_t(inputBytes), out, produced);
  if (status != ConvertStatus::ok) {
    OV_LOG("%s failed while converting format: %ld", displayName_.c_str(), long(status));
    return 0;
  }
  adaptBufferForAudioConverterBug(out, produced / outputFormat_.mBytesPerFrame);
  return produced;
}

size_t CoreAudioFormatConverter::applyInto(std::shared_ptr<AudioChunk> chunk, const double* offsets,
                                           uint8_t* out, size_t capacity) {
  if (!chunk) return 0;
  uint32_t outBytes = 0;
  size_t produced = 0;
  // Output that would not fit is refused before anything is written; the chunk is released either
  // way.
  if (chunk->bufferSize() > 0 && chunk->bufferSize() <= int64_t(UINT32_MAX) &&
      converter_->calculateOutputBufferSize(uint32_t(chunk->bufferSize()), outBytes) == ConvertStatus::ok &&
      outBytes <= capacity && (offsets == nullptr || offsetsSamples()))
    produced = convertTo(chunk->rawBuffer(), size_t(chunk->bufferSize()), offsets, out, capacity);
  chunk->dispose();
  return produced;
}

// The input stays the caller's, so nothing is released here, and 0 means that no frames were
// converted.
size_t CoreAudioFormatConverter::convertFramesInto(const double* input, int64_t frames, const double* offsets,
                                                   uint8_t* out, size_t capacity) {
  const int64_t inputBytes = frames * int64_t(inputFormat_.mBytesPerFrame);
  uint32_t outBytes = 0;
  if (input == nullptr || frames <= 0 || inputBytes > int64_t(UINT32_MAX) ||
      converter_->calculateOutputBufferSize(uint32_t(inputBytes), outBytes) != ConvertStatus::ok ||
      outBytes > capacity || (offsets != nullptr && !offsetsSamples()))
    return 0;
  return convertTo(input, size_t(inputBytes), offsets, out, capacity);
}

}  // namespace orvalis

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/AudioStreamBasicDescription.h"
#include "processing/AudioFilter.h"

namespace orvalis {

// A filter that turns canonical frames into the byte layout of an output
// stream (raw chunks), with or without dither.
class FormatConverter : public AudioFilter {
 public:
  // Any thread: fixed at construction.
  virtual AudioStreamBasicDescription inputFormat() const = 0;
  virtual AudioStreamBasicDescription outputFormat() const = 0;

  // Whether applyWithSampleOffsets serves (any thread; fixed at construction).
  virtual bool offsetsSamples() const { return false; }
  // The filter's thread, where offsetsSamples(): applyWithCurrentChunk after
  // adding offsets[i] to sample i of the chunk and clipping every sum to
  // ±1.0, all in the one pass of the conversion. Null where the converter
  // does not serve it.
  virtual std::shared_ptr<AudioChunk> applyWithSampleOffsets(std::shared_ptr<AudioChunk> chunk,
                                                             const double* offsets) {
    (void)chunk;
    (void)offsets;
    return nullptr;
  }

  // Whether applyInto serves (any thread; fixed at construction).
  virtual bool convertsInto() const { return false; }
  // The filter's thread, where convertsInto(): the conversion of
  // applyWithCurrentChunk (with `offsets` that of applyWithSampleOffsets,
  // where offsetsSamples(); else null) written to `out`, room for
  // `capacity` bytes, instead of to a chunk of the converter's own; the
  // input goes back to the pool. The bytes written, 0 when the conversion
  // failed (as logged) or did not fit.
  virtual size_t applyInto(std::shared_ptr<AudioChunk> chunk, const double* offsets, uint8_t* out,
                           size_t capacity) {
    (void)chunk;
    (void)offsets;
    (void)out;
    (void)capacity;
    return 0;
  }
  // The filter's thread, where convertsInto(): applyInto's conversion of
  // `frames` canonical frames read where they are, left as they were (frames
  // of a chain buffer, without a chunk of their own).
  virtual size_t convertFramesInto(const double* input, int64_t frames, const double* offsets, uint8_t* out,
                                   size_t capacity) {
    (void)input;
    (void)frames;
    (void)offsets;
    (void)out;
    (void)capacity;
    return 0;
  }
};

// What a repository keeps of an implementation: its class operations.
// Any thread.
struct FormatConverterClass {
  std::string (*name)() = nullptr;
  // A converter from input to output dithered at ditheredBitDepth (the
  // stream's physical bits), or null.
  std::unique_ptr<FormatConverter> (*buildWithInputFormat)(const AudioStreamBasicDescription& input,
                                                           const AudioStreamBasicDescription& output,
                                                           uint32_t ditheredBitDepth) = nullptr;

  template <class T>
  static FormatConverterClass of() {
    return {&T::name,
            [](const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out, uint32_t bits)
                -> std::unique_ptr<FormatConverter> { return T::buildWithInputFormat(in, out, bits); }};
  }
};

}  // namespace orvalis

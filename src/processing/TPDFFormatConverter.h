#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "processing/FormatConverter.h"

namespace orvalis {

// The system's own dithering converter: adds high-pass triangular dither at
// the output's bit depth (the same value on both channels), clips to full
// scale, and hands the chunk to the "No Dither" converter. Used by the
// preout worker's queue, one thread at a time.
class TPDFFormatConverter final : public FormatConverter {
 public:
  // Any thread. Null when the "No Dither" class is missing or cannot build.
  static std::unique_ptr<TPDFFormatConverter> buildWithInputFormat(const AudioStreamBasicDescription& input,
                                                                   const AudioStreamBasicDescription& output,
                                                                   uint32_t ditheredBitDepth);
  static std::string name() { return "Triangular High Pass Dither"; }

  // The filter's thread.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;
  // Where the inner converter adds the dither in its own pass.
  bool convertsInto() const override;
  size_t applyInto(std::shared_ptr<AudioChunk> chunk, const double* offsets, uint8_t* out,
                   size_t capacity) override;
  size_t convertFramesInto(const double* input, int64_t frames, const double* offsets, uint8_t* out,
                           size_t capacity) override;
  AudioStreamBasicDescription inputFormat() const override;
  AudioStreamBasicDescription outputFormat() const override;

  // The filter's thread. One new value (u - 0.5) × 2^(1 - b), u uniform in
  // [0, 1): one step of the b-bit scale (full scale ±1.0 spans 2^b steps)
  // peak to peak. The difference of two successive values, which is what is
  // added, is then triangular over ±1 step: the full TPDF amplitude, which
  // makes the mean and the power of the quantisation error independent of
  // the signal. Its spectrum rises towards high frequencies.
  double dither();
  // Whether a depth is one the dither can be scaled to (1 to 32 bits).
  static bool dithersAtDepth(uint32_t bits) { return bits >= 1 && bits <= 32; }

  uint32_t ditheredBitDepth() const { return ditheredBitDepth_; }
  double lastDither() const { return lastDither_; }
  // Tests: restarts the generator.
  void seed(uint64_t seed) { rng_ = seed ? seed : 1; }

 private:
  TPDFFormatConverter(uint32_t bits, std::unique_ptr<FormatConverter> inner);
  double uniform();
  // Each sample's dither for a chunk of `frames` frames, into offsets_.
  const double* ditherOffsets(int64_t frames);

  const uint32_t ditheredBitDepth_;
  // One step of the b-bit scale, 2^(1 - b), fixed at build.
  const double scale_;
  double lastDither_ = 0.0;
  std::unique_ptr<FormatConverter> noDitherConverter_;
  // A small generator of its own in place of the process-wide drand48:
  // cheaper, and free of races between converters.
  uint64_t rng_;
  // The filter's thread: each sample's dither (the same on both of a
  // frame), for an inner converter that adds it in its own pass; as long as
  // the longest chunk yet.
  std::unique_ptr<double[]> offsets_;
  size_t offsetsCapacity_ = 0;
};

}  // namespace orvalis

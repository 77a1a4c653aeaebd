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
  AudioStreamBasicDescription inputFormat() const override;
  AudioStreamBasicDescription outputFormat() const override;

  // The filter's thread. One new value (u - 0.5) / (2^b - 1), u uniform in
  // [0, 1): half a step of the b-bit scale either way.
  double dither();
  // Whether a depth is one the dither can be scaled to (1 to 32 bits); at 0
  // the scale 1 / (2^0 - 1) would be infinite.
  static bool dithersAtDepth(uint32_t bits) { return bits >= 1 && bits <= 32; }

  uint32_t ditheredBitDepth() const { return ditheredBitDepth_; }
  double lastDither() const { return lastDither_; }
  // Tests: restarts the generator.
  void seed(uint64_t seed) { rng_ = seed ? seed : 1; }

 private:
  TPDFFormatConverter(uint32_t bits, std::unique_ptr<FormatConverter> inner);
  double uniform();

  const uint32_t ditheredBitDepth_;
  // 1 / (2^b - 1), fixed at build.
  const double scale_;
  double lastDither_ = 0.0;
  std::unique_ptr<FormatConverter> noDitherConverter_;
  // A small generator of its own in place of the process-wide drand48:
  // cheaper, and free of races between converters.
  uint64_t rng_;
};

}  // namespace orvalis

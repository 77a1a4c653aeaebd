/*
 * Adds the difference of successive random values to both channels of a frame, clips, and passes
 * the chunk to an inner "No Dither" converter, which also answers the format queries. That class
 * must be registered before a build can succeed. The last random value is kept between chunks, so
 * the differences run on across chunk boundaries.
 */
#include "processing/TPDFFormatConverter.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "processing/FormatConverterRepository.h"
#include "processing/SampleLoops.h"

namespace orvalis {

std::unique_ptr<TPDFFormatConverter> TPDFFormatConverter::buildWithInputFormat(
    const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output,
    uint32_t ditheredBitDepth) {
  const auto plain = FormatConverterRepository::noDitherFormatConverter();
  if (!plain) return nullptr;
  auto inner = plain->buildWithInputFormat(input, output, ditheredBitDepth);
  if (!inner) return nullptr;
  return std::unique_ptr<TPDFFormatConverter>(new TPDFFormatConverter(ditheredBitDepth, std::move(inner)));
}

// A depth outside 1 to 32 still builds, with a scale of 0.0; 16 bits give 2^-15.
TPDFFormatConverter::TPDFFormatConverter(uint32_t bits, std::unique_ptr<FormatConverter> inner)
    : ditheredBitDepth_(bits),
      scale_(dithersAtDepth(bits) ? std::ldexp(1.0, 1 - int(bits)) : 0.0),
      noDitherConverter_(std::move(inner)) {
  // Seeded from the time, as each build was; the clock's fine part keeps two
  // converters built in the same second apart.
  const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  rng_ = uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ uint64_t(now);
  // Zero must be avoided: shifts and xors of zero yield zero, so the generator would never leave
  // it.
  if (rng_ == 0) rng_ = 1;
}

double TPDFFormatConverter::uniform() {
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  // Dropping 11 of 64 bits leaves 53, the precision of a double, so the product stays below 1.0.
  return double((rng_ * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
}

double TPDFFormatConverter::dither() {
  return (uniform() - 0.5) * scale_;
}

std::shared_ptr<AudioChunk> TPDFFormatConverter::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  const int64_t frames = chunk->samples();
  double* s = chunk->buffer();
  if (dithersAtDepth(ditheredBitDepth_) && frames > 0) {
    double last = lastDither_;
    for (int64_t i = 0; i < frames; ++i) {
      const double r = dither();
      const double d = r - last;
      s[2 * i] += d;
      s[2 * i + 1] += d;
      last = r;
    }
    lastDither_ = last;
  }
  // Stands outside the dither branch, so chunks at an undithered depth are clipped too.
  clipSamples(s, size_t(frames) * 2, -1.0, 1.0);
  return noDitherConverter_->applyWithCurrentChunk(std::move(chunk));
}

AudioStreamBasicDescription TPDFFormatConverter::inputFormat() const {
  return noDitherConverter_->inputFormat();
}

AudioStreamBasicDescription TPDFFormatConverter::outputFormat() const {
  return noDitherConverter_->outputFormat();
}

}  // namespace orvalis

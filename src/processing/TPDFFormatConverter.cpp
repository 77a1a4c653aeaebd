/*
 * Adds noise to stereo samples before a wrapped converter turns them into the output format. Where
 * the wrapped converter can take offsets, the noise is first computed into an array and then added
 * during the conversion; otherwise applyWithCurrentChunk adds it in place, and the two methods
 * that write to a caller's buffer refuse. Each path draws on one generator and continues from
 * lastDither_, so the noise runs unbroken across chunks and calls must not overlap.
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
  // The other methods use the inner converter unchecked, so nothing is built without one.
  const auto plain = FormatConverterRepository::noDitherFormatConverter();
  if (!plain) return nullptr;
  auto inner = plain->buildWithInputFormat(input, output, ditheredBitDepth);
  if (!inner) return nullptr;
  return std::unique_ptr<TPDFFormatConverter>(new TPDFFormatConverter(ditheredBitDepth, std::move(inner)));
}

TPDFFormatConverter::TPDFFormatConverter(uint32_t bits, std::unique_ptr<FormatConverter> inner)
    : ditheredBitDepth_(bits),
      scale_(dithersAtDepth(bits) ? std::ldexp(1.0, 1 - int(bits)) : 0.0),
      noDitherConverter_(std::move(inner)) {
  // Seeded from the time, as each build was; the clock's fine part keeps two
  // converters built in the same second apart.
  const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  rng_ = uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull ^ uint64_t(now);
  // Zero is the one state the generator cannot leave: shifts and xors would return it unchanged
  // forever.
  if (rng_ == 0) rng_ = 1;
}

double TPDFFormatConverter::uniform() {
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  // Below 2^53: converted as a signed value, one instruction, the same double.
  return double(int64_t((rng_ * 0x2545F4914F6CDD1Dull) >> 11)) * 0x1.0p-53;
}

// For 16 bits scale_ is 2^-15, so u = 0.75 gives 0.25 × 2^-15 = 2^-17.
double TPDFFormatConverter::dither() {
  return (uniform() - 0.5) * scale_;
}

std::shared_ptr<AudioChunk> TPDFFormatConverter::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!chunk) return nullptr;
  const int64_t frames = chunk->samples();
  double* s = chunk->buffer();
  if (dithersAtDepth(ditheredBitDepth_) && frames > 0 && noDitherConverter_->offsetsSamples()) {
    // The dither values first (the generator is serial), then dither, clip
    // and conversion in the inner converter's one pass over the samples.
    return noDitherConverter_->applyWithSampleOffsets(std::move(chunk), ditherOffsets(frames));
  }
  if (dithersAtDepth(ditheredBitDepth_) && frames > 0) {
    double last = lastDither_;
    for (int64_t i = 0; i < frames; ++i) {
      const double r = dither();
      // Successive differences cancel in the sum: values 0.2, -0.1, 0.4 after a last of 0 add 0.2,
      // -0.3, 0.5, in total the final 0.4, so no constant offset builds up.
      const double d = r - last;
      s[2 * i] += d;
      s[2 * i + 1] += d;
      last = r;
    }
    lastDither_ = last;
  }
  // Runs for an undithered depth too; dither can push a sample near ±1.0 past full scale.
  clipSamples(s, size_t(frames) * 2, -1.0, 1.0);
  return noDitherConverter_->applyWithCurrentChunk(std::move(chunk));
}

const double* TPDFFormatConverter::ditherOffsets(int64_t frames) {
  // Grows only: a shorter chunk reuses the front of the array, overwriting the previous offsets.
  if (offsetsCapacity_ < 2 * size_t(frames)) {
    // Written in full below before it is read: no zeroing.
    offsets_ = std::make_unique_for_overwrite<double[]>(2 * size_t(frames));
    offsetsCapacity_ = 2 * size_t(frames);
  }
  double last = lastDither_;
  for (int64_t i = 0; i < frames; ++i) {
    const double r = dither();
    offsets_[2 * size_t(i)] = offsets_[2 * size_t(i) + 1] = r - last;
    last = r;
  }
  lastDither_ = last;
  return offsets_.get();
}

bool TPDFFormatConverter::convertsInto() const {
  return dithersAtDepth(ditheredBitDepth_) && noDitherConverter_->offsetsSamples() &&
         noDitherConverter_->convertsInto();
}

size_t TPDFFormatConverter::applyInto(std::shared_ptr<AudioChunk> chunk, const double*, uint8_t* out,
                                      size_t capacity) {
  if (!chunk) return 0;
  if (!convertsInto() || chunk->samples() <= 0) {
    chunk->dispose();
    return 0;
  }
  // Computed before the call: as an argument beside the move, samples() might be read from an
  // emptied pointer.
  const double* offsets = ditherOffsets(chunk->samples());
  return noDitherConverter_->applyInto(std::move(chunk), offsets, out, capacity);
}

// The unnamed offsets argument is ignored: this converter does not report offsetsSamples() and
// supplies its own.
size_t TPDFFormatConverter::convertFramesInto(const double* input, int64_t frames, const double*,
                                              uint8_t* out, size_t capacity) {
  if (!convertsInto() || frames <= 0) return 0;
  return noDitherConverter_->convertFramesInto(input, frames, ditherOffsets(frames), out, capacity);
}

AudioStreamBasicDescription TPDFFormatConverter::inputFormat() const {
  return noDitherConverter_->inputFormat();
}

AudioStreamBasicDescription TPDFFormatConverter::outputFormat() const {
  return noDitherConverter_->outputFormat();
}

}  // namespace orvalis

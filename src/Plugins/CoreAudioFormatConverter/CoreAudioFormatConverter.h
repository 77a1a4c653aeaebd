#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/toolbox/convert/LinearPCMConverter.h"
#include "processing/FormatConverter.h"

namespace orvalis {

// The plain format converter ("No Dither") on the platform's converter, and
// the building block of the dithering ones. Used by the preout worker's
// queue, one thread at a time.
class CoreAudioFormatConverter final : public FormatConverter {
 public:
  static std::string name() { return "No Dither"; }
  // Any thread. Null when the platform cannot convert between the formats
  // (not logged). The bit depth is not used here.
  static std::unique_ptr<CoreAudioFormatConverter> buildWithInputFormat(
      const AudioStreamBasicDescription& input, const AudioStreamBasicDescription& output,
      uint32_t ditheredBitDepth);

  // The filter's thread. One raw chunk in the output format, or null; the
  // input chunk goes back to the pool either way.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;
  bool offsetsSamples() const override { return converter_->offsetsSamples(); }
  std::shared_ptr<AudioChunk> applyWithSampleOffsets(std::shared_ptr<AudioChunk> chunk,
                                                     const double* offsets) override;
  bool convertsInto() const override { return true; }
  size_t applyInto(std::shared_ptr<AudioChunk> chunk, const double* offsets, uint8_t* out,
                   size_t capacity) override;
  size_t convertFramesInto(const double* input, int64_t frames, const double* offsets, uint8_t* out,
                           size_t capacity) override;

  AudioStreamBasicDescription inputFormat() const override { return inputFormat_; }
  // The output format after the alignment adaptation.
  AudioStreamBasicDescription outputFormat() const override { return outputFormat_; }

  // Any thread. Samples narrower than their containers and aligned low are
  // produced aligned high and shifted down afterwards; sets bitShift.
  AudioStreamBasicDescription adaptForAudioConverterBug(const AudioStreamBasicDescription& format);
  // The filter's thread. Shifts each of frames × channels sample words right
  // by bitShift, sign-extending, in the output's byte order.
  void adaptBufferForAudioConverterBug(AudioChunk& chunk, int64_t frames) const;
  void adaptBufferForAudioConverterBug(uint8_t* bytes, int64_t frames) const;
  uint32_t bitShift() const { return bitShift_; }
  static uint32_t ditheringAlgorithm() { return 0; }

  // The platform converter, for the dithering classes to configure.
  LinearPCMConverter& converter() { return *converter_; }
  // The name its log lines carry: its own, or that of the dithering class it
  // serves.
  void setDisplayName(std::string name) { displayName_ = std::move(name); }

 private:
  CoreAudioFormatConverter() = default;
  std::shared_ptr<AudioChunk> convert(std::shared_ptr<AudioChunk> chunk, const double* offsets);
  // Converts into `out` (at least the output's size); the bytes written, 0
  // on failure (logged). Leaves the input to the caller.
  size_t convertTo(const void* input, size_t inputBytes, const double* offsets, uint8_t* out,
                   size_t capacity);

  std::unique_ptr<LinearPCMConverter> converter_;
  AudioStreamBasicDescription inputFormat_;
  AudioStreamBasicDescription outputFormat_;
  uint32_t bitShift_ = 0;
  std::string displayName_ = name();
};

}  // namespace orvalis

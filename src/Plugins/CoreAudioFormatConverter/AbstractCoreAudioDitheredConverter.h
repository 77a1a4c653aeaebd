#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverter.h"
#include "processing/FormatConverter.h"

namespace orvalis {

// A format converter whose platform stage dithers where the 64-bit floats
// are quantised to the device's physical bits: one stage, or for 32-bit
// outputs a stage to packed integers of those bits and a second into the
// 32-bit layout. Falls back to a plain converter (logged) when dither cannot
// be configured. Used by the preout worker's queue, one thread at a time.
class AbstractCoreAudioDitheredConverter : public FormatConverter {
 public:
  static std::string name() { return {}; }
  static uint32_t ditheringAlgorithm() { return 0; }
  // Whether the platform stages dither at a depth: 1 to 31 bits. A depth of 0
  // (the physical format could not be read) would scale the dither to
  // infinity; 32 leaves no room below the container.
  static bool dithersAtDepth(uint32_t bits) { return bits >= 1 && bits <= 31; }

  // The filter's thread. Through the first stage and, when present, the
  // second; each releases its input to the pool.
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override;
  // One stage only: the second would need the first's output as a chunk.
  bool convertsInto() const override { return first_ && !second_; }
  size_t applyInto(std::shared_ptr<AudioChunk> chunk, const double* offsets, uint8_t* out,
                   size_t capacity) override {
    return convertsInto() ? first_->applyInto(std::move(chunk), offsets, out, capacity) : 0;
  }
  size_t convertFramesInto(const double* input, int64_t frames, const double* offsets, uint8_t* out,
                           size_t capacity) override {
    return convertsInto() ? first_->convertFramesInto(input, frames, offsets, out, capacity) : 0;
  }
  AudioStreamBasicDescription inputFormat() const override;
  AudioStreamBasicDescription outputFormat() const override;

  const CoreAudioFormatConverter* first() const { return first_.get(); }
  const CoreAudioFormatConverter* second() const { return second_.get(); }

 protected:
  AbstractCoreAudioDitheredConverter() = default;

  // A dithering converter of class T (algorithm T::ditheringAlgorithm(), log
  // lines under T::name()), or the plain fallback, or null when even that
  // cannot be built.
  template <class T>
  static std::unique_ptr<FormatConverter> buildAs(const AudioStreamBasicDescription& input,
                                                  const AudioStreamBasicDescription& output, uint32_t bits) {
    std::unique_ptr<T> c(new T());
    return configure(std::move(c), T::name(), T::ditheringAlgorithm(), input, output, bits);
  }

 private:
  static std::unique_ptr<FormatConverter> configure(std::unique_ptr<AbstractCoreAudioDitheredConverter> c,
                                                    const std::string& name, uint32_t algorithm,
                                                    const AudioStreamBasicDescription& input,
                                                    const AudioStreamBasicDescription& output, uint32_t bits);

  std::unique_ptr<CoreAudioFormatConverter> first_;
  std::unique_ptr<CoreAudioFormatConverter> second_;
};

}  // namespace orvalis

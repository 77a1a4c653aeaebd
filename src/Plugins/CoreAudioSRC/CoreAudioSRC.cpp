#include "Plugins/CoreAudioSRC/CoreAudioSRC.h"

#include <cmath>

#include "app/services/OVLogger.h"
#include "platform/toolbox/convert/SwrResampler.h"

namespace orvalis {

std::unique_ptr<CoreAudioSRC> CoreAudioSRC::buildWithInputRate(double inputRate, double outputRate) {
  std::unique_ptr<CoreAudioSRC> src(new CoreAudioSRC(inputRate, outputRate));
  if (inputRate == outputRate) return src;
  std::unique_ptr<SwrResampler> converter;
  if (SwrResampler::create(std::llround(inputRate), std::llround(outputRate), 2, converter) !=
      ConvertStatus::ok) {
    OV_LOG("Failed to create Core Audio SRC: %f to %f (SRC disabled)", inputRate, outputRate);
    return src;
  }
  src->converter_ = std::move(converter);
  return src;
}

CoreAudioSRC::~CoreAudioSRC() = default;

std::shared_ptr<AudioChunk> CoreAudioSRC::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  if (!converter_) {
    if (chunk) chunk->dispose();
    return nullptr;
  }
  // At the end of the track the frames still inside the converter are
  // delivered like the SoX ones, instead of being cut off.
  const bool flushing = !chunk;
  if (chunk && chunk->samples() == 0) {
    chunk->dispose();
    return nullptr;
  }
  // At the end exactly the frames the track is still owed: the track comes
  // out as round(n × out / in) frames, even one shorter than the filter.
  const int64_t wanted =
      flushing
          ? converter_->pendingOutputFrames()
          : std::max<int64_t>(1, int64_t(std::floor(double(chunk->samples()) * outputRate_ / inputRate_)));
  if (wanted <= 0) return nullptr;
  auto out = AudioChunk::buildWithSampleCapacity(wanted);
  if (!out) {
    if (chunk) chunk->dispose();
    return nullptr;
  }
  int delivered = 0;
  const ConvertStatus status = flushing ? converter_->flush(out->buffer(), int(wanted), delivered)
                                        : converter_->convert(chunk->buffer(), int(chunk->samples()),
                                                              out->buffer(), int(wanted), delivered);
  if (chunk) chunk->dispose();
  if (status != ConvertStatus::ok) {
    OV_LOG("Error performing sample conversion: %s", describeConvertStatus(status));
    if (AudioFilterDelegate* d = delegate()) d->fatalError();
    // What the converter left in the chunk is not audio.
    out->dispose();
    return nullptr;
  }
  if (delivered == 0) {
    out->dispose();
    return nullptr;
  }
  out->truncateToSamples(delivered);
  return out;
}

}  // namespace orvalis

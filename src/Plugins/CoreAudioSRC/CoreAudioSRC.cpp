/*
 * Adapts SwrResampler to the engine hooks of ContinuableSRC. The build step leaves converter_ null
 * when no conversion is needed or possible, and hasEngine() reports that state. Processing and
 * draining both clear the produced count, run the converter and send errors through one shared
 * failure path.
 */
#include "Plugins/CoreAudioSRC/CoreAudioSRC.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "app/services/OVLogger.h"
#include "platform/toolbox/convert/SwrResampler.h"

namespace orvalis {

std::unique_ptr<CoreAudioSRC> CoreAudioSRC::buildWithInputRate(double inputRate, double outputRate) {
  std::unique_ptr<CoreAudioSRC> src(new CoreAudioSRC(inputRate, outputRate));
  if (inputRate == outputRate) return src;
  std::unique_ptr<SwrResampler> converter;
  // Rates are rounded to whole numbers, so 44099.6 is passed as 44100.
  if (SwrResampler::create(std::llround(inputRate), std::llround(outputRate), 2, converter) !=
      ConvertStatus::ok) {
    OV_LOG("Failed to create Core Audio SRC: %f to %f (SRC disabled)", inputRate, outputRate);
    return src;
  }
  src->converter_ = std::move(converter);
  return src;
}

CoreAudioSRC::~CoreAudioSRC() = default;

// Returns false in every case, so the engine methods can return its result directly; the delegate
// may be absent.
bool CoreAudioSRC::failed(ConvertStatus status) {
  OV_LOG("Error performing sample conversion: %s", describeConvertStatus(status));
  if (AudioFilterDelegate* d = delegate()) d->fatalError();
  return false;
}

// Uses converter_ unchecked, as draining does, so hasEngine() must be true first. Counts are
// capped at INT_MAX because a larger size_t could turn negative as an int.
bool CoreAudioSRC::engineProcess(const double* input, size_t frames, double* output, size_t capacity,
                                 size_t& produced) {
  produced = 0;
  int delivered = 0;
  const ConvertStatus status = converter_->convert(input, int(std::min<size_t>(frames, INT_MAX)), output,
                                                   int(std::min<size_t>(capacity, INT_MAX)), delivered);
  if (status != ConvertStatus::ok) return failed(status);
  produced = size_t(delivered);
  return true;
}

// For example, 1000 frames from 44100 to 48000 come to 1088.4, so the whole track gives 1088.
bool CoreAudioSRC::engineDrain(double* output, size_t capacity, size_t& produced) {
  produced = 0;
  int delivered = 0;
  // At the end exactly the frames the track is still owed: the track comes
  // out as round(n × out / in) frames, even one shorter than the filter.
  const ConvertStatus status = converter_->flush(output, int(std::min<size_t>(capacity, INT_MAX)), delivered);
  if (status != ConvertStatus::ok) return failed(status);
  produced = size_t(delivered);
  return true;
}

}  // namespace orvalis

/*
 * Connects the base class's engine steps to one stereo SoX resampler. buildAs() calls open() once
 * before handing the converter out; from then on ContinuableSRC feeds, drains and restarts it.
 * Statuses other than ok become false.
 */
#include "processing/AbstractSoxSRC.h"

#include <cmath>

#include "app/services/OVLogger.h"

namespace orvalis {

AbstractSoxSRC::~AbstractSoxSRC() = default;

bool AbstractSoxSRC::open(double phase, const std::string& name) {
  phaseResponse_ = phase;
  SoxrSettings settings;
  settings.inputRate = inputRate();
  settings.outputRate = outputRate();
  settings.channels = 2;
  settings.precisionBits = 28;  // SoX's "very high" quality
  settings.phaseResponse = phase;
  settings.bandwidth3dB = 0.99;
  settings.allowAliasing = false;
  std::string error;
  // On failure buildAs() discards the half-built converter and returns null, so callers get no
  // filter without a resampler.
  if (SoxrResampler::create(settings, resampler_, &error) != ConvertStatus::ok) {
    OV_LOG("Failed to create %s: %f to %f (%s)", name.c_str(), inputRate(), outputRate(), error.c_str());
    return false;
  }
  return true;
}

bool AbstractSoxSRC::engineProcess(const double* input, size_t frames, double* output, size_t capacity,
                                   size_t& produced) {
  // The resampler is not checked for null here; the base class tests hasEngine() before it runs
  // any engine step.
  const ConvertStatus status = resampler_->process(input, frames, output, capacity, produced);
  if (status == ConvertStatus::ok) return true;
  OV_LOG("SoX SRC failed: %s", describeConvertStatus(status));
  return false;
}

bool AbstractSoxSRC::engineDrain(double* output, size_t capacity, size_t& produced) {
  // The base class calls this repeatedly until produced is 0, which it takes as the end of the
  // signal.
  const ConvertStatus status = resampler_->drain(output, capacity, produced);
  if (status == ConvertStatus::ok) return true;
  OV_LOG("SoX SRC failed: %s", describeConvertStatus(status));
  return false;
}

bool AbstractSoxSRC::engineRestart() {
  return resampler_->clear() == ConvertStatus::ok;
}

}  // namespace orvalis

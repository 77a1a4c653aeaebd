#include "processing/AbstractSoxSRC.h"

#include <cmath>

#include "app/services/OVLogger.h"

namespace orvalis {

namespace {

// Flushing hands out at most this much per call; the filter holds far less.
constexpr double kFlushSeconds = 5.0;

}  // namespace

AbstractSoxSRC::~AbstractSoxSRC() = default;

bool AbstractSoxSRC::open(double phase, const std::string& name) {
  phaseResponse_ = phase;
  SoxrSettings settings;
  settings.inputRate = inputRate_;
  settings.outputRate = outputRate_;
  settings.channels = 2;
  settings.precisionBits = 28;  // SoX's "very high" quality
  settings.phaseResponse = phase;
  settings.bandwidth3dB = 0.99;
  settings.allowAliasing = false;
  std::string error;
  if (SoxrResampler::create(settings, resampler_, &error) != ConvertStatus::ok) {
    OV_LOG("Failed to create %s: %f to %f (%s)", name.c_str(), inputRate_, outputRate_, error.c_str());
    return false;
  }
  return true;
}

std::shared_ptr<AudioChunk> AbstractSoxSRC::applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) {
  const bool hasInput = chunk && chunk->samples() > 0;
  const int64_t capacity =
      hasInput
          ? std::max<int64_t>(1, int64_t(std::floor(double(chunk->samples()) * outputRate_ / inputRate_)))
          : int64_t(std::floor(outputRate_ * kFlushSeconds));
  auto out = AudioChunk::buildWithSampleCapacity(capacity);
  if (!out) {
    if (chunk) chunk->dispose();
    return nullptr;
  }
  size_t produced = 0;
  ConvertStatus status;
  if (hasInput) {
    if (flushed_) {
      resampler_->clear();
      flushed_ = false;
    }
    status = resampler_->process(chunk->buffer(), size_t(chunk->samples()), out->buffer(), size_t(capacity),
                                 produced);
  } else {
    flushed_ = true;
    status = resampler_->drain(out->buffer(), size_t(capacity), produced);
  }
  if (chunk) chunk->dispose();
  if (status != ConvertStatus::ok || produced == 0) {
    if (status != ConvertStatus::ok) OV_LOG("SoX SRC failed: %s", describeConvertStatus(status));
    out->dispose();
    return nullptr;
  }
  out->truncateToSamples(int64_t(produced));
  return out;
}

}  // namespace orvalis

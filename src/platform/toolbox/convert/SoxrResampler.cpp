/*
 * Streams interleaved doubles through one libsoxr handle and keeps whatever input the library did
 * not take. New input goes to the library directly when nothing is waiting, and otherwise joins
 * the end of the kept queue, so frames stay in order. Draining empties that queue before it
 * signals the end of input, and clearing resets both queue and handle for another signal. Buffer
 * positions are frame counts multiplied by the channel count.
 */
#include "platform/toolbox/convert/SoxrResampler.h"

#include <soxr.h>

#include <cmath>

namespace orvalis {

// Sole owner of the soxr handle; copying is deleted because two copies would delete it twice.
struct SoxrResampler::Handle {
  explicit Handle(soxr_t s) : soxr(s) {}
  ~Handle() { soxr_delete(soxr); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  soxr_t soxr;
};

double SoxrResampler::rejectionForPrecision(double bits) {
  return bits * 20.0 * std::log10(2.0);
}

double SoxrResampler::passbandEndFor(double bandwidth3dB, double rejectionDb) {
  const double to3dB = (1.6e-6 * rejectionDb - 7.5e-4) * rejectionDb + 0.646;
  return 1.0 - (1.0 - bandwidth3dB) / to3dB;
}

ConvertStatus SoxrResampler::create(const SoxrSettings& settings, std::unique_ptr<SoxrResampler>& resampler,
                                    std::string* error) {
  // The negated comparisons reject NaN as well as zero and negative rates.
  if (!(settings.inputRate > 0) || !(settings.outputRate > 0) || settings.channels == 0) {
    if (error) *error = "invalid rates or channels";
    return ConvertStatus::resamplerFailed;
  }
  unsigned long recipe = SOXR_VHQ;
  switch (settings.precisionBits) {
    case 16:
      recipe = SOXR_16_BITQ;
      break;
    case 20:
      recipe = SOXR_20_BITQ;
      break;
    case 24:
      recipe = SOXR_24_BITQ;
      break;
    case 32:
      recipe = SOXR_32_BITQ;
      break;
    // Any other value, 28 included, gets the 28-bit recipe instead of an error.
    default:
      recipe = SOXR_28_BITQ;
      break;
  }
  soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  quality.phase_response = settings.phaseResponse;
  // Uses the precision soxr filled in for the recipe, so the rejection matches the filter really
  // built, even when the requested bits fell to the default.
  const double passbandEnd = passbandEndFor(settings.bandwidth3dB, rejectionForPrecision(quality.precision));
  quality.passband_end = passbandEnd;
  // With aliasing allowed SoX lets the stop band start beyond Nyquist.
  quality.stopband_begin = settings.allowAliasing ? 2.0 - passbandEnd : 1.0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t failure = nullptr;
  soxr_t s = soxr_create(settings.inputRate, settings.outputRate, settings.channels, &failure, &io, &quality,
                         &runtime);
  if (!s || failure) {
    if (s) soxr_delete(s);
    if (error) *error = soxr_strerror(failure);
    return ConvertStatus::resamplerFailed;
  }
  // The constructor is private, so make_unique cannot call it. The caller's pointer is replaced
  // only here, after success.
  resampler.reset(new SoxrResampler(std::make_unique<Handle>(s), settings, passbandEnd));
  return ConvertStatus::ok;
}

SoxrResampler::SoxrResampler(std::unique_ptr<Handle> handle, const SoxrSettings& settings, double passbandEnd)
    : handle_(std::move(handle)), settings_(settings), passbandEnd_(passbandEnd) {}

// Defaulted here, where Handle is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
SoxrResampler::~SoxrResampler() = default;
SoxrResampler::SoxrResampler(SoxrResampler&&) noexcept = default;
SoxrResampler& SoxrResampler::operator=(SoxrResampler&&) noexcept = default;

// Adds to outputFrames without resetting it, so callers must zero it first and may already have
// written frames. On failure, fed still counts what earlier rounds took.
ConvertStatus SoxrResampler::feed(const double* input, size_t inputFrames, double* output, size_t outCapacity,
                                  size_t& fed, size_t& outputFrames) {
  const unsigned ch = settings_.channels;
  fed = 0;
  while (fed < inputFrames) {
    size_t used = 0, done = 0;
    const soxr_error_t e = soxr_process(handle_->soxr, input + fed * ch, inputFrames - fed, &used,
                                        output + outputFrames * ch, outCapacity - outputFrames, &done);
    if (e) return ConvertStatus::resamplerFailed;
    fed += used;
    outputFrames += done;
    // libsoxr takes less input than offered when the output room is short;
    // the caller keeps the rest.
    if (used == 0 && done == 0) break;
  }
  return ConvertStatus::ok;
}

ConvertStatus SoxrResampler::process(const double* input, size_t inputFrames, double* output,
                                     size_t outCapacity, size_t& outputFrames) {
  outputFrames = 0;
  const unsigned ch = settings_.channels;
  if (!pending_.empty()) {
    // Older input first: it goes ahead of this call's.
    pending_.insert(pending_.end(), input, input + inputFrames * ch);
    return feedPending(output, outCapacity, outputFrames);
  }
  size_t fed = 0;
  if (const ConvertStatus s = feed(input, inputFrames, output, outCapacity, fed, outputFrames);
      s != ConvertStatus::ok) {
    return s;
  }
  // Keeps the untaken tail: if 600 of 1000 stereo frames were taken, the last 800 doubles stay.
  // When all were taken, this leaves the queue empty.
  pending_.assign(input + fed * ch, input + inputFrames * ch);
  return ConvertStatus::ok;
}

ConvertStatus SoxrResampler::feedPending(double* output, size_t outCapacity, size_t& outputFrames) {
  const unsigned ch = settings_.channels;
  size_t fed = 0;
  const ConvertStatus s = feed(pending_.data(), pending_.size() / ch, output, outCapacity, fed, outputFrames);
  // Removes only what was taken, on failure too, so those frames are not offered twice.
  pending_.erase(pending_.begin(), pending_.begin() + long(fed * ch));
  return s;
}

ConvertStatus SoxrResampler::drain(double* output, size_t outCapacity, size_t& outputFrames) {
  outputFrames = 0;
  const unsigned ch = settings_.channels;
  if (!pending_.empty()) {
    if (const ConvertStatus s = feedPending(output, outCapacity, outputFrames); s != ConvertStatus::ok)
      return s;
    if (!pending_.empty()) return ConvertStatus::ok;  // the room is full; more on the next call
  }
  // A null input tells soxr the signal has ended, so this must not run while kept input remains.
  // Output follows any frames feedPending just wrote.
  while (outputFrames < outCapacity) {
    size_t done = 0;
    const soxr_error_t e = soxr_process(handle_->soxr, nullptr, 0, nullptr, output + outputFrames * ch,
                                        outCapacity - outputFrames, &done);
    if (e) return ConvertStatus::resamplerFailed;
    if (done == 0) break;
    outputFrames += done;
  }
  return ConvertStatus::ok;
}

ConvertStatus SoxrResampler::clear() {
  // Left in place, the old signal's kept input would be played ahead of the new one.
  pending_.clear();
  return soxr_clear(handle_->soxr) ? ConvertStatus::resamplerFailed : ConvertStatus::ok;
}

// Counts only what is inside soxr; input waiting in pending_ is not included.
double SoxrResampler::delay() const {
  return soxr_delay(handle_->soxr);
}

}  // namespace orvalis

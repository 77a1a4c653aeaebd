#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/toolbox/convert/ConvertStatus.h"

namespace orvalis {

// How a band-limited resampler of the SoX family is set up.
struct SoxrSettings {
  double inputRate = 0;
  double outputRate = 0;
  unsigned channels = 2;
  // Bits of precision of the quality recipe; 28 is SoX's "very high".
  unsigned precisionBits = 28;
  // 0 minimum, 25 intermediate, 50 linear phase.
  double phaseResponse = 50;
  // SoX's bandwidth: the -3 dB point as a fraction of the Nyquist frequency
  // of the lower rate (SoX's "-b 99" is 0.99).
  double bandwidth3dB = 0.99;
  // False puts the stop band at Nyquist: no aliasing or imaging allowed.
  bool allowAliasing = false;
};

// A streaming resampler over libsoxr on interleaved 64-bit floats, all
// channels in one handle (each channel runs its own identical stage).
// Move-only owner of the handle. One thread at a time.
class SoxrResampler final {
 public:
  // Any thread. ok and a resampler, or resamplerFailed (error text in
  // *error when given).
  static ConvertStatus create(const SoxrSettings& settings, std::unique_ptr<SoxrResampler>& resampler,
                              std::string* error = nullptr);

  // SoX's rejection for a precision: bits × 20·log10(2) dB.
  static double rejectionForPrecision(double bits);
  // SoX's mapping of a -3 dB bandwidth to the pass-band edge the filter
  // design takes: 1 - (1 - bw) / TO_3dB(rejection), with
  // TO_3dB(a) = (1.6e-6·a - 7.5e-4)·a + 0.646.
  static double passbandEndFor(double bandwidth3dB, double rejectionDb);

  ~SoxrResampler();
  SoxrResampler(SoxrResampler&&) noexcept;
  SoxrResampler& operator=(SoxrResampler&&) noexcept;
  SoxrResampler(const SoxrResampler&) = delete;
  SoxrResampler& operator=(const SoxrResampler&) = delete;

  // The resampler's thread. Takes every input frame (frames per channel) and
  // writes up to outCapacity frames; input the library cannot take yet for
  // want of room is kept here and goes first at the next call.
  ConvertStatus process(const double* input, size_t inputFrames, double* output, size_t outCapacity,
                        size_t& outputFrames);
  // The resampler's thread. Declares the end of input and writes up to
  // outCapacity of the frames still held (kept input first); 0 frames once
  // all are out. After
  // the end of input only clear() makes it take input again.
  ConvertStatus drain(double* output, size_t outCapacity, size_t& outputFrames);
  // The resampler's thread. Ready for a fresh signal with the same settings.
  ConvertStatus clear();

  // Frames of output the filter currently holds back.
  double delay() const;
  const SoxrSettings& settings() const { return settings_; }
  // The pass-band edge handed to libsoxr.
  double passbandEnd() const { return passbandEnd_; }

 private:
  struct Handle;
  SoxrResampler(std::unique_ptr<Handle> handle, const SoxrSettings& settings, double passbandEnd);

  ConvertStatus feed(const double* input, size_t inputFrames, double* output, size_t outCapacity, size_t& fed,
                     size_t& outputFrames);
  ConvertStatus feedPending(double* output, size_t outCapacity, size_t& outputFrames);

  std::unique_ptr<Handle> handle_;
  // Interleaved input the library has not taken yet.
  std::vector<double> pending_;
  SoxrSettings settings_;
  double passbandEnd_ = 0;
};

}  // namespace orvalis

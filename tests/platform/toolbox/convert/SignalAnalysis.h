#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <vector>

namespace orvalis::test {

// In-place radix-2 FFT; the size must be a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double ang = -2 * std::numbers::pi / double(len);
    const std::complex<double> wl(std::cos(ang), std::sin(ang));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= wl;
      }
    }
  }
}

// |X[k]|^2 for k = 0 .. n/2 of a real signal (rectangular window).
inline std::vector<double> powerSpectrum(const std::vector<double>& x) {
  std::vector<std::complex<double>> a(x.begin(), x.end());
  fft(a);
  std::vector<double> p(a.size() / 2 + 1);
  for (size_t k = 0; k < p.size(); ++k) p[k] = std::norm(a[k]);
  return p;
}

// Mean of p[lo, hi).
inline double bandMean(const std::vector<double>& p, size_t lo, size_t hi) {
  double s = 0;
  for (size_t k = lo; k < hi; ++k) s += p[k];
  return s / double(hi - lo);
}

inline double toDb(double powerRatio) {
  return 10 * std::log10(powerRatio);
}

// One channel of an interleaved buffer.
inline std::vector<double> channelOf(const std::vector<double>& interleaved, size_t channels,
                                     size_t channel) {
  std::vector<double> r;
  r.reserve(interleaved.size() / channels);
  for (size_t i = channel; i < interleaved.size(); i += channels) r.push_back(interleaved[i]);
  return r;
}

// THD+N (20 Hz to 20 kHz) and image rejection (everything above the source's
// Nyquist frequency) of a tone whose frequency puts toneBin whole cycles in
// fftSize frames, measured on the left channel from frame `start`; both in
// dB relative to the tone.
struct ToneQuality {
  double thdN;
  double images;
};

inline ToneQuality measureTone(const std::vector<double>& interleaved, double rate, size_t start,
                               size_t fftSize, size_t toneBin, double sourceNyquist) {
  const auto left = channelOf(interleaved, 2, 0);
  const std::vector<double> window(left.begin() + long(start), left.begin() + long(start + fftSize));
  const auto p = powerSpectrum(window);
  const double binHz = rate / double(fftSize);
  double inBand = 0, above = 0;
  for (size_t k = 1; k < p.size(); ++k) {
    const double hz = double(k) * binHz;
    if (k == toneBin) continue;
    if (hz >= 20 && hz <= 20000) inBand += p[k];
    if (hz > sourceNyquist) above += p[k];
  }
  return {toDb(inBand / p[toneBin]), toDb(above / p[toneBin])};
}

}  // namespace orvalis::test

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/toolbox/convert/SignalAnalysis.h"
#include "platform/toolbox/convert/SwrResampler.h"

namespace orvalis {
namespace {

TEST(SwrResampler, RefusesImpossibleRates) {
  std::unique_ptr<SwrResampler> r;
  std::string error;
  EXPECT_EQ(SwrResampler::create(0, 48000, 2, r, &error), ConvertStatus::resamplerFailed);
  EXPECT_EQ(SwrResampler::create(44100, -1, 2, r), ConvertStatus::resamplerFailed);
  EXPECT_EQ(r, nullptr);
  EXPECT_FALSE(error.empty());
}

// A sine resampled chunk by chunk and flushed: the whole length comes out,
// and what lies above the source's Nyquist frequency is far below the tone.
TEST(SwrResampler, ResamplesCleanlyAndDeliversEverything) {
  struct Pair {
    int64_t in, out;
  } pairs[] = {{44100, 96000}, {44100, 192000}, {48000, 44100}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out);
    std::unique_ptr<SwrResampler> r;
    ASSERT_EQ(SwrResampler::create(p.in, p.out, 2, r), ConvertStatus::ok);
    const size_t frames = size_t(p.in);  // one second
    std::vector<double> in(2 * frames);
    for (size_t i = 0; i < frames; ++i)
      in[2 * i] = in[2 * i + 1] = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(i) / double(p.in));
    std::vector<double> all;
    const size_t chunk = 4410;
    for (size_t at = 0; at < frames; at += chunk) {
      const int n = int(std::min(chunk, frames - at));
      std::vector<double> out(2 * size_t(double(n) * double(p.out) / double(p.in) + 2));
      int got = 0;
      ASSERT_EQ(r->convert(in.data() + 2 * at, n, out.data(), int(out.size() / 2), got), ConvertStatus::ok);
      all.insert(all.end(), out.begin(), out.begin() + 2 * got);
    }
    std::vector<double> tail(2 * 4096);
    for (int got = 1; got > 0;) {
      ASSERT_EQ(r->flush(tail.data(), 4096, got), ConvertStatus::ok);
      all.insert(all.end(), tail.begin(), tail.begin() + 2 * got);
    }
    const double expected = double(frames) * double(p.out) / double(p.in);
    EXPECT_NEAR(double(all.size() / 2), expected, 2.0);

    // Spectrum of the middle 16384 frames, Hann-windowed.
    const size_t n = 16384, start = all.size() / 4 - n / 2;
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = all[2 * (start + i)] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(n)));
    }
    const auto pw = test::powerSpectrum(x);
    const size_t tone = size_t(1000.0 * double(n) / double(p.out));
    double peak = 0;
    for (size_t k = tone - 3; k <= tone + 3; ++k) peak = std::max(peak, pw[k]);
    const double nyquist = double(std::min(p.in, p.out)) / 2;
    double worstAbove = 0;
    for (size_t k = size_t(nyquist * double(n) / double(p.out)) + 8; k < pw.size(); ++k)
      worstAbove = std::max(worstAbove, pw[k]);
    if (p.out > p.in) {
      EXPECT_LT(test::toDb(worstAbove / peak), -100.0);
    }
    EXPECT_EQ(all[0], all[1]) << "channels are converted alike";
  }
}

}  // namespace
}  // namespace orvalis

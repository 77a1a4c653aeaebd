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
    EXPECT_EQ(int64_t(all.size() / 2), std::llround(expected));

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

// Every rate pair, every length (shorter than the filter too), whatever the
// chunking: n frames come out as exactly round(n × out / in).
TEST(SwrResampler, TrackLengthsAreExact) {
  struct Pair {
    int64_t in, out;
  };
  const Pair pairs[] = {{44100, 48000},  {44100, 88200}, {44100, 96000},
                        {44100, 192000}, {48000, 44100}, {96000, 44100}};
  const int64_t lengths[] = {1, 92, 156, 184, 1000, 44101, 100003};
  for (const Pair& p : pairs) {
    for (const int64_t n : lengths) {
      for (const int64_t chunk : {int64_t(4410), p.in}) {
        SCOPED_TRACE(testing::Message()
                     << p.in << " -> " << p.out << ", " << n << " frames in chunks of " << chunk);
        std::unique_ptr<SwrResampler> r;
        ASSERT_EQ(SwrResampler::create(p.in, p.out, 2, r), ConvertStatus::ok);
        std::vector<double> in(size_t(2 * chunk), 0.25);
        std::vector<double> out(size_t(2 * (chunk * p.out / p.in + 8)));
        int64_t total = 0;
        for (int64_t at = 0; at < n; at += chunk) {
          const int frames = int(std::min(chunk, n - at));
          int got = 0;
          ASSERT_EQ(r->convert(in.data(), frames, out.data(), int(out.size() / 2), got), ConvertStatus::ok);
          total += got;
        }
        const int64_t owed = (2 * n * p.out + p.in) / (2 * p.in);
        EXPECT_EQ(r->pendingOutputFrames(), owed - total);
        for (int got = 1, rounds = 0; got > 0; ++rounds) {
          ASSERT_LT(rounds, 10);
          ASSERT_EQ(r->flush(out.data(), int(out.size() / 2), got), ConvertStatus::ok);
          total += got;
        }
        EXPECT_EQ(total, owed);
        EXPECT_EQ(r->pendingOutputFrames(), 0);
      }
    }
  }
}

// The signal starts from silence and ends into silence: the resampler is
// time-invariant, so an impulse a whole number of ratio periods later gives
// the very same response, shifted, whether it sits at the first frame, in
// the middle or at the last frame.
TEST(SwrResampler, StartsAndEndsInSilence) {
  struct Pair {
    int64_t in, out, period;
  };
  for (const Pair& p : {Pair{44100, 48000, 147}, Pair{48000, 44100, 160}, Pair{44100, 88200, 1}}) {
    SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out);
    const size_t n = 20 * size_t(p.period) + 2000, shift = 10 * size_t(p.period);
    const size_t outShift = shift * size_t(p.out) / size_t(p.in);
    auto impulseAt = [&](size_t at) {
      std::vector<double> mono(n, 0.0);
      mono[at] = 1.0;
      std::unique_ptr<SwrResampler> r;
      EXPECT_EQ(SwrResampler::create(p.in, p.out, 1, r), ConvertStatus::ok);
      std::vector<double> out(n * size_t(p.out) / size_t(p.in) + 16);
      int got = 0;
      EXPECT_EQ(r->convert(mono.data(), int(n), out.data(), int(out.size()), got), ConvertStatus::ok);
      int64_t total = got;
      for (int more = 1; more > 0; total += more)
        EXPECT_EQ(r->flush(out.data() + total, int(out.size() - size_t(total)), more), ConvertStatus::ok);
      out.resize(size_t(total));
      return out;
    };
    // (earlier, later): the later response, moved back, matches the earlier
    // one wherever both are inside the track.
    for (const auto& [earlier, later] : {std::pair{size_t(0), shift}, std::pair{n - 1 - shift, n - 1}}) {
      SCOPED_TRACE(testing::Message() << "impulses at " << earlier << " and " << later);
      const auto a = impulseAt(earlier), b = impulseAt(later);
      ASSERT_EQ(a.size(), b.size());
      double worst = 0, energy = 0;
      for (size_t i = 0; i + outShift < b.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i + outShift]));
        energy += a[i] * a[i];
      }
      EXPECT_LT(worst, 1e-12);
      EXPECT_GT(energy, 0.1);
    }
  }
}

}  // namespace
}  // namespace orvalis

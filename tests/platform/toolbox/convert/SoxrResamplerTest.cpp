/*
 * Checks a resampler over whole signals: one helper builds it from rates, channel count and phase,
 * and another pushes the input through in chunks, then drains until no frame is left. The
 * collected output is compared with the length the rate ratio implies, with single-channel runs
 * and with a second run after clear. The drain belongs to every full run, because process may keep
 * frames back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/toolbox/convert/SoxrResampler.h"

namespace orvalis {
namespace {

// A failed create is recorded without stopping the test, and the pointer is returned as create
// left it.
std::unique_ptr<SoxrResampler> make(double in, double out, unsigned channels = 2, double phase = 50) {
  SoxrSettings s;
  s.inputRate = in;
  s.outputRate = out;
  s.channels = channels;
  s.phaseResponse = phase;
  std::unique_ptr<SoxrResampler> r;
  EXPECT_EQ(SoxrResampler::create(s, r), ConvertStatus::ok);
  return r;
}

// Feeds `input` in chunks of `chunk` frames, then drains; all output.
std::vector<double> run(SoxrResampler& r, const std::vector<double>& input, size_t chunk) {
  const unsigned ch = r.settings().channels;
  const double ratio = r.settings().outputRate / r.settings().inputRate;
  std::vector<double> all;
  const size_t frames = input.size() / ch;
  for (size_t at = 0; at < frames; at += chunk) {
    const size_t n = std::min(chunk, frames - at);
    // Room for the whole frames the ratio gives, plus one: 1000 frames from 44100 to 192000 make
    // 4353.7, so 4354 fit.
    std::vector<double> out(size_t(double(n) * ratio) * ch + ch);
    size_t got = 0;
    EXPECT_EQ(r.process(input.data() + at * ch, n, out.data(), out.size() / ch, got), ConvertStatus::ok);
    all.insert(all.end(), out.begin(), out.begin() + long(got * ch));
  }
  std::vector<double> tail(size_t(r.settings().outputRate) * ch);
  for (;;) {
    size_t got = 0;
    EXPECT_EQ(r.drain(tail.data(), tail.size() / ch, got), ConvertStatus::ok);
    if (got == 0) break;
    all.insert(all.end(), tail.begin(), tail.begin() + long(got * ch));
  }
  return all;
}

TEST(SoxrResampler, MapsSoxBandwidthToThePassbandEdge) {
  const double rejection = SoxrResampler::rejectionForPrecision(28);
  // One bit is worth about 6.0206 dB, and 28 × 6.0206 = 168.577.
  EXPECT_NEAR(rejection, 168.577, 0.001);
  EXPECT_NEAR(SoxrResampler::passbandEndFor(0.99, rejection), 0.98230, 0.00005);
  EXPECT_NEAR(make(44100, 96000)->passbandEnd(), 0.98230, 0.00005);
}

TEST(SoxrResampler, WholeSignalYieldsTheLengthTheRatioImplies) {
  struct Pair {
    double in, out;
    size_t frames, chunk;
  } pairs[] = {{44100, 88200, 44100, 44100}, {44100, 48000, 30011, 4410}, {44100, 192000, 10007, 1000},
               {96000, 192000, 9600, 9600},  {96000, 44100, 48013, 7000}, {192000, 44100, 5, 5}};
  // Lengths round to the nearest frame: 10007 frames to 192000 make 43567.89, so 43568 are due;
  // the 5 frames from 192000 make 1.15, so 1 is due.
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.in << " -> " << p.out << ", " << p.frames << " frames");
    auto r = make(p.in, p.out);
    std::vector<double> in(p.frames * 2, 0.25);
    const auto out = run(*r, in, p.chunk);
    EXPECT_EQ(out.size() / 2, size_t(std::llround(double(p.frames) * p.out / p.in)));
  }
}

TEST(SoxrResampler, TwoChannelsMatchTwoSingleChannelResamplers) {
  const size_t n = 20000;
  std::vector<double> stereo(2 * n), left(n), right(n);
  for (size_t i = 0; i < n; ++i) {
    left[i] = stereo[2 * i] = 0.5 * std::sin(0.03 * double(i));
    right[i] = stereo[2 * i + 1] = 0.3 * std::cos(0.11 * double(i)) * (i % 7 == 0 ? -1 : 1);
  }
  auto both = make(44100, 96000, 2, 25);
  const auto s = run(*both, stereo, 4096);
  auto one = make(44100, 96000, 1, 25);
  const auto l = run(*one, left, 4096);
  auto other = make(44100, 96000, 1, 25);
  const auto r = run(*other, right, 4096);
  ASSERT_EQ(s.size(), 2 * l.size());
  ASSERT_EQ(l.size(), r.size());
  for (size_t i = 0; i < l.size(); ++i) {
    // Exact equality, not a tolerance: a channel's result must not depend on its neighbour at all.
    ASSERT_EQ(s[2 * i], l[i]) << i;
    ASSERT_EQ(s[2 * i + 1], r[i]) << i;
  }
}

TEST(SoxrResampler, KeepsWhatDoesNotFitForLaterCalls) {
  auto r = make(44100, 96000);
  const std::vector<double> in(2 * 20000, 0.25);
  std::vector<double> out(2 * 50000);
  size_t got = 0;
  // Room for 10 frames only, although 20000 go in; the rest must wait inside the resampler.
  ASSERT_EQ(r->process(in.data(), 20000, out.data(), 10, got), ConvertStatus::ok);
  EXPECT_LE(got, 10u);
  size_t total = got;
  // Starting at 1 enters the loop; each drained count is added after its call, up to the final
  // zero. 43537 frames are due in all.
  for (size_t more = 1; more > 0; total += more)
    ASSERT_EQ(r->drain(out.data(), 50000, more), ConvertStatus::ok);
  EXPECT_EQ(total, size_t(std::llround(20000.0 * 96000 / 44100)));
}

TEST(SoxrResampler, StartsAgainAfterClear) {
  auto r = make(44100, 88200, 1);
  const std::vector<double> in(1000, 0.5);
  const auto first = run(*r, in, 1000);
  // The first run ended in a drain, so clear must make the resampler accept input again, with no
  // trace of the old signal.
  EXPECT_EQ(r->clear(), ConvertStatus::ok);
  EXPECT_EQ(run(*r, in, 1000), first);
}

TEST(SoxrResampler, RefusesImpossibleSettings) {
  std::unique_ptr<SoxrResampler> r;
  std::string error;
  SoxrSettings s;
  s.inputRate = 0;
  s.outputRate = 48000;
  EXPECT_EQ(SoxrResampler::create(s, r, &error), ConvertStatus::resamplerFailed);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(r, nullptr);
}

}  // namespace
}  // namespace orvalis

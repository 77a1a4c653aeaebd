#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "ProcessingTestSupport.h"
#include "platform/toolbox/convert/SignalAnalysis.h"
#include "processing/SimpleSoftwareVolume.h"
#include "processing/SoxIntermediateSRC.h"
#include "processing/SoxLinearSRC.h"
#include "processing/SoxMinimumSRC.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

using test::chunkOf;

std::unique_ptr<AbstractSoxSRC> build(int phase, double in, double out) {
  switch (phase) {
    case 0:
      return SoxMinimumSRC::buildWithInputRate(in, out);
    case 25:
      return SoxIntermediateSRC::buildWithInputRate(in, out);
    default:
      return SoxLinearSRC::buildWithInputRate(in, out);
  }
}

// Stereo chunks of `frames` frames each cut from `signal`.
std::vector<std::shared_ptr<AudioChunk>> chunksOf(const std::vector<double>& signal, size_t frames) {
  std::vector<std::shared_ptr<AudioChunk>> r;
  for (size_t at = 0; at < signal.size(); at += 2 * frames) {
    const size_t end = std::min(signal.size(), at + 2 * frames);
    r.push_back(chunkOf(std::vector<double>(signal.begin() + long(at), signal.begin() + long(end))));
  }
  return r;
}

TEST(SoxSRC, ClassOperations) {
  EXPECT_EQ(SoxLinearSRC::name(), "SoX 14.3.2 VHQ Linear");
  EXPECT_EQ(SoxIntermediateSRC::name(), "SoX 14.3.2 VHQ Intermediate");
  EXPECT_EQ(SoxMinimumSRC::name(), "SoX 14.3.2 VHQ Minimum");
  EXPECT_EQ(AbstractSoxSRC::name(), "");
  EXPECT_EQ(AbstractSoxSRC::phase(), 50.0);
  EXPECT_EQ(SoxIntermediateSRC::phase(), 25.0);
  EXPECT_EQ(SoxMinimumSRC::phase(), 0.0);
  EXPECT_EQ(SoxMinimumSRC::maximumOutputRate(), 768000);
  EXPECT_EQ(SoxLinearSRC::buildWithInputRate(44100, 44100), nullptr);
  auto c = SoxMinimumSRC::buildWithInputRate(44100, 96000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->phaseResponse(), 0.0);
  EXPECT_EQ(c->inputRate(), 44100.0);
  EXPECT_EQ(c->outputRate(), 96000.0);
}

TEST(SoxSRC, NullRightAfterConstructionIsNull) {
  auto c = SoxLinearSRC::buildWithInputRate(44100, 88200);
  EXPECT_EQ(c->applyWithCurrentChunk(nullptr), nullptr);
  EXPECT_EQ(c->applyWithCurrentChunk(nullptr), nullptr);
}

// A whole track through the converter and its flush: exactly the frames the
// ratio implies, no chunk above its share, and the flush ends with null.
TEST(SoxSRC, WholeTrackYieldsRoundedLength) {
  struct Case {
    int phase;
    double in, out;
    size_t frames, chunk;
  } cases[] = {{50, 44100, 88200, 3 * 44100, 44100}, {25, 44100, 48000, 100003, 44100},
               {0, 44100, 192000, 50000, 8192},      {50, 96000, 192000, 96000, 96000},
               {50, 192000, 44100, 200001, 192000},  {0, 48000, 44100, 7, 7}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.phase << ": " << k.in << " -> " << k.out << ", " << k.frames);
    auto c = build(k.phase, k.in, k.out);
    std::vector<double> signal(2 * k.frames);
    for (size_t i = 0; i < signal.size(); ++i) signal[i] = 0.5 * std::sin(0.01 * double(i));
    size_t total = 0;
    for (auto& chunk : chunksOf(signal, k.chunk)) {
      const int64_t share = int64_t(std::floor(double(chunk->samples()) * k.out / k.in));
      auto out = c->applyWithCurrentChunk(chunk);
      if (out) {
        EXPECT_LE(out->samples(), std::max<int64_t>(share, 1));
        total += size_t(out->samples());
      }
    }
    int flushes = 0;
    while (auto out = c->applyWithCurrentChunk(nullptr)) {
      total += size_t(out->samples());
      ASSERT_LT(++flushes, 10);
    }
    EXPECT_EQ(total, size_t(std::llround(double(k.frames) * k.out / k.in)));
  }
}

TEST(SoxSRC, ChainFlushDeliversTheTailThroughTheVolume) {
  auto src = SoxLinearSRC::buildWithInputRate(44100, 88200);
  auto volume = SimpleSoftwareVolume::buildWithDecibelAdjustment(-20.0);
  std::vector<double> signal(2 * 44100, 0.5);
  int flushCalls = 0;
  const auto out = test::runChain({src.get(), volume.get()}, chunksOf(signal, 44100), &flushCalls);
  EXPECT_EQ(out.size(), 2u * 88200);
  EXPECT_GE(flushCalls, 2) << "at least one flush with frames, then null";
  // The held-back frames came out of the flush scaled like the rest.
  EXPECT_NEAR(out[out.size() / 2], 0.05, 1e-6);
  EXPECT_NEAR(out[out.size() - 20000], 0.05, 1e-6);
}

// The response to one impulse, both channels; the peak's index.
std::vector<double> impulseResponse(int phase, size_t& peak) {
  auto c = build(phase, 44100, 88200);
  std::vector<double> signal(2 * 8192, 0.0);
  signal[2 * 4096] = signal[2 * 4096 + 1] = 1.0;
  const auto out = test::runChain({c.get()}, {chunkOf(signal)});
  const auto left = test::channelOf(out, 2, 0);
  EXPECT_EQ(left, test::channelOf(out, 2, 1));
  peak = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    if (std::abs(left[i]) > std::abs(left[peak])) peak = i;
  }
  return left;
}

// Samples of the main lobe's own rise before the peak (0.18 ms at 88.2 kHz):
// what lies further ahead is pre-ringing.
constexpr size_t kMainLobe = 16;

double energyBeforePeak(const std::vector<double>& h, size_t peak) {
  double before = 0, all = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    all += h[i] * h[i];
    if (i + kMainLobe < peak) before += h[i] * h[i];
  }
  return before / all;
}

TEST(SoxSRC, PhaseResponsesShapeTheImpulse) {
  size_t linearPeak, intermediatePeak, minimumPeak;
  const auto linear = impulseResponse(50, linearPeak);
  const auto intermediate = impulseResponse(25, intermediatePeak);
  const auto minimum = impulseResponse(0, minimumPeak);

  // Linear phase: symmetric about the peak (2x upsampling keeps it on a sample).
  double asymmetry = 0;
  for (size_t i = 1; i < 2000; ++i) {
    asymmetry = std::max(asymmetry, std::abs(linear[linearPeak + i] - linear[linearPeak - i]));
  }
  EXPECT_LT(asymmetry, 1e-9 * std::abs(linear[linearPeak]));

  // Minimum phase: the energy ahead of the main lobe is below -120 dB of the
  // total (float rounding only); linear phase rings there, intermediate
  // phase in between.
  const double eLinear = energyBeforePeak(linear, linearPeak);
  const double eIntermediate = energyBeforePeak(intermediate, intermediatePeak);
  const double eMinimum = energyBeforePeak(minimum, minimumPeak);
  std::printf("pre-ringing energy: linear %.3g, intermediate %.3g, minimum %.3g\n", eLinear, eIntermediate,
              eMinimum);
  EXPECT_LT(eMinimum, 1e-12);
  EXPECT_GT(eIntermediate, 1e6 * eMinimum);
  EXPECT_LT(eIntermediate, eLinear);
  EXPECT_GT(eLinear, 1e-6);
  EXPECT_LE(minimumPeak, linearPeak);
}

// THD+N (20 Hz - 20 kHz) and image rejection (all above 22.05 kHz) of a
// -1 dBFS tone at 44.1 kHz resampled to 192 kHz, relative to the tone, in dB.
constexpr size_t kFftSize = 65536;
constexpr size_t kToneBin = 341;  // 999.02 Hz at 192 kHz: whole cycles in the window
const double kToneHz = double(kToneBin) * 192000.0 / double(kFftSize);

test::ToneQuality measure(const std::vector<double>& interleaved192k) {
  return test::measureTone(interleaved192k, 192000, 192000, kFftSize, kToneBin, 22050);
}

std::vector<double> testTone() {
  std::vector<double> s(2 * 3 * 44100);
  const double a = std::pow(10.0, -1.0 / 20);
  for (size_t i = 0; i < s.size() / 2; ++i) {
    s[2 * i] = s[2 * i + 1] = a * std::sin(2 * std::numbers::pi * kToneHz * double(i) / 44100);
  }
  return s;
}

// The same tone through the sox tool (rate -v -b 99), or empty without it.
std::vector<double> throughSoxTool(const std::vector<double>& tone) {
  if (std::system("sox --version > /dev/null 2>&1") != 0) return {};
  test::TempDir dir;
  const auto in = dir / "in.f64", out = dir / "out.f64";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(tone.data()), long(tone.size() * 8));
  const std::string cmd = "sox -t f64 -r 44100 -c 2 '" + in.string() + "' -t f64 '" + out.string() +
                          "' rate -v -b 99 192000 2> /dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string bytes = test::readFile(out);
  std::vector<double> r(bytes.size() / 8);
  std::memcpy(r.data(), bytes.data(), r.size() * 8);
  return r;
}

TEST(SoxSRC, ToneQualityIsNoWorseThanTheSoxTool) {
  const auto tone = testTone();
  auto c = SoxLinearSRC::buildWithInputRate(44100, 192000);
  const auto ours = measure(test::runChain({c.get()}, chunksOf(tone, 44100)));
  RecordProperty("thd_n_db", std::to_string(ours.thdN));
  RecordProperty("image_rejection_db", std::to_string(ours.images));
  std::printf("ours:    THD+N %.1f dB, images %.1f dB\n", ours.thdN, ours.images);
  // Very high quality: distortion, noise and images all far below 24 bits.
  EXPECT_LT(ours.thdN, -150.0);
  EXPECT_LT(ours.images, -150.0);
  const auto sox = throughSoxTool(tone);
  if (sox.empty()) GTEST_SKIP() << "the sox tool is not installed; absolute limits checked only";
  const auto theirs = measure(sox);
  std::printf("sox CLI: THD+N %.1f dB, images %.1f dB\n", theirs.thdN, theirs.images);
  EXPECT_LE(ours.thdN, theirs.thdN + 0.5);
  EXPECT_LE(ours.images, theirs.images + 0.5);
}

// Two tracks, each with tones running up to its last or from its first frame
// (a hard cut at the join), of lengths that are no multiple of anything.
std::vector<double> joinTrack(size_t frames, double rate, int which) {
  std::vector<double> s(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    s[2 * i] = which ? 0.45 * std::sin(2 * std::numbers::pi * 3001 * t + 0.4) + 0.2
                     : 0.5 * std::sin(2 * std::numbers::pi * 997 * t + 1.0) +
                           0.3 * std::sin(2 * std::numbers::pi * 15001 * t);
    s[2 * i + 1] = which ? -0.4 * std::cos(2 * std::numbers::pi * 440 * t)
                         : 0.6 * std::cos(2 * std::numbers::pi * 6007 * t);
  }
  return s;
}

// SoX's recipe on libsoxr alone, the whole signal in one call, then the end.
std::vector<double> offlineSoxr(const std::vector<double>& signal, double in, double out, double phase) {
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  quality.phase_response = phase;
  const double rejection = quality.precision * 20 * std::log10(2.0);
  quality.passband_end = 1 - (1 - 0.99) / ((1.6e-6 * rejection - 7.5e-4) * rejection + 0.646);
  quality.stopband_begin = 1.0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  const soxr_t soxr = soxr_create(in, out, 2, &error, &io, &quality, &runtime);
  EXPECT_TRUE(soxr && !error);
  const size_t frames = signal.size() / 2;
  std::vector<double> result(2 * size_t(double(frames) * out / in + out));
  const size_t room = result.size() / 2;
  size_t taken = 0, made = 0;
  while (taken < frames) {
    size_t used = 0, done = 0;
    soxr_process(soxr, signal.data() + 2 * taken, frames - taken, &used, result.data() + 2 * made,
                 room - made, &done);
    taken += used;
    made += done;
    if (used == 0 && done == 0) break;
  }
  for (size_t done = 1; done > 0; made += done)
    soxr_process(soxr, nullptr, 0, nullptr, result.data() + 2 * made, room - made, &done);
  soxr_delete(soxr);
  result.resize(2 * made);
  return result;
}

// Feeds a track chunk by chunk, then null until null; a held end is then
// released when `release` is set.
std::vector<double> runTrack(ContinuableSRC& src, const std::vector<double>& track, size_t chunk,
                             bool release = false) {
  std::vector<double> out;
  for (auto& c : chunksOf(track, chunk)) {
    if (auto r = src.applyWithCurrentChunk(c)) {
      const auto v = test::samplesOf(*r);
      out.insert(out.end(), v.begin(), v.end());
    }
  }
  for (int rounds = 0; auto r = src.applyWithCurrentChunk(nullptr); ++rounds) {
    EXPECT_LT(rounds, 5);
    const auto v = test::samplesOf(*r);
    out.insert(out.end(), v.begin(), v.end());
    if (release && src.holdsEnd()) src.releaseHeldEnd();
  }
  if (release && src.holdsEnd()) {
    src.releaseHeldEnd();
    if (auto r = src.applyWithCurrentChunk(nullptr)) {
      const auto v = test::samplesOf(*r);
      out.insert(out.end(), v.begin(), v.end());
    }
    EXPECT_EQ(src.applyWithCurrentChunk(nullptr), nullptr);
  }
  return out;
}

double worstDifferenceDb(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst > 0 ? 20 * std::log10(worst) : -400;
}

// A gapless join continued: the first track's filter holds its last frames,
// the next track's filter continues its signal, and the two outputs end to
// end are the offline resampling of the two tracks end to end. Released
// instead, the first track ends exactly as it would alone.
TEST(SoxSRC, AContinuedJoinIsTheContinuousResampling) {
  struct Case {
    int phase;
    double in, out;
    size_t first, second, chunk;
  } cases[] = {
      {.phase = 50, .in = 44100, .out = 88200, .first = 66157, .second = 50003, .chunk = 44100},
      {.phase = 50, .in = 44100, .out = 192000, .first = 30011, .second = 20011, .chunk = 8192},
      {.phase = 25, .in = 44100, .out = 48000, .first = 45001, .second = 9999, .chunk = 44100},
      {.phase = 0, .in = 48000, .out = 96000, .first = 50000, .second = 30001, .chunk = 48000},
      {.phase = 50, .in = 96000, .out = 44100, .first = 100001, .second = 40007, .chunk = 96000},
      // Shorter than the held end and the history.
      {.phase = 50, .in = 44100, .out = 96000, .first = 731, .second = 517, .chunk = 44100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "phase " << k.phase << ", " << k.in << " -> " << k.out << ", "
                                    << k.first << " + " << k.second);
    const auto one = joinTrack(k.first, k.in, 0), two = joinTrack(k.second, k.in, 1);
    std::vector<double> both = one;
    both.insert(both.end(), two.begin(), two.end());
    const auto reference = offlineSoxr(both, k.in, k.out, k.phase);

    auto first = build(k.phase, k.in, k.out);
    first->setHoldsEndForContinuation(true);
    auto joined = runTrack(*first, one, k.chunk);
    ASSERT_TRUE(first->holdsEnd());
    auto next = build(k.phase, k.in, k.out);
    next->setHoldsEndForContinuation(true);
    ASSERT_TRUE(first->continueInto(*next));
    // Only into a fresh filter of the same kind and rates.
    EXPECT_FALSE(first->continueInto(*next));
    EXPECT_FALSE(first->continueInto(*build(k.phase == 50 ? 0 : 50, k.in, k.out)));
    EXPECT_FALSE(first->continueInto(*build(k.phase, k.in, k.out * 2)));
    // The continuation holds its end in turn, for the track after it.
    const auto rest = runTrack(*next, two, k.chunk, true);
    joined.insert(joined.end(), rest.begin(), rest.end());
    ASSERT_EQ(joined.size(), reference.size());
    const double continued = worstDifferenceDb(joined, reference);

    // Each track on its own, as before: flushed with silence, started anew.
    auto alone = build(k.phase, k.in, k.out);
    auto separate = runTrack(*alone, one, k.chunk);
    const auto firstAlone = separate;
    auto fresh = build(k.phase, k.in, k.out);
    const auto secondAlone = runTrack(*fresh, two, k.chunk);
    separate.insert(separate.end(), secondAlone.begin(), secondAlone.end());
    std::printf(
        "phase %d %.0f -> %.0f: join against the continuous resampling %.1f dB continued, %.1f dB apart\n",
        k.phase, k.in, k.out, continued, worstDifferenceDb(separate, reference));
    EXPECT_LT(continued, -120.0);

    // The held filter released instead: its end is the plain one.
    first->releaseHeldEnd();
    auto released = joined;
    released.resize(joined.size() - rest.size());
    for (auto r = first->applyWithCurrentChunk(nullptr); r; r = first->applyWithCurrentChunk(nullptr)) {
      const auto v = test::samplesOf(*r);
      released.insert(released.end(), v.begin(), v.end());
    }
    EXPECT_EQ(released, firstAlone);
  }
}

}  // namespace
}  // namespace orvalis

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvalis

// Upsampling through the whole player: a file read, resampled by the SoX
// converter, quantised by the worker and played by the simulated device,
// against the same samples resampled here with libsoxr alone.
#include <gtest/gtest.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "CorePlayer/PlayerFixture.h"
#include "processing/FormatConverterRepository.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoXSRCPlugin.h"

namespace orvalis {
namespace {

using test::PlayerFixture;

// Tones on both channels, one near the top of the band, over opposite
// offsets: no frame is silent, so the track stands apart from any silence
// the device plays around it or amid it.
test::PcmSignal makeMultiTone(int rate, int64_t frames) {
  struct Tone {
    double amplitude, frequency, phase;
  };
  const std::vector<Tone> tones[2] = {{{0.20, 997, 0.0}, {0.15, 6011, 0.3}, {0.10, 19001, 1.1}},
                                      {{0.18, 440, 0.5}, {0.15, 3001, 0.7}, {0.12, 17003, 0.2}}};
  const double offset[2] = {0.1, -0.1};
  test::PcmSignal s;
  s.sampleRate = rate;
  s.channels = 2;
  s.bits = 24;
  s.samples.resize(size_t(2 * frames));
  for (int64_t f = 0; f < frames; ++f) {
    const double t = double(f) / rate;
    for (int c = 0; c < 2; ++c) {
      double x = offset[c];
      for (const Tone& tone : tones[c])
        x += tone.amplitude * std::sin(2 * std::numbers::pi * tone.frequency * t + tone.phase);
      s.samples[size_t(2 * f + c)] = int32_t(std::lround(x * 8388608.0));
    }
  }
  return s;
}

// The product's SoX linear-phase recipe built on libsoxr alone: very high
// quality (28 bits), linear phase, SoX's 99 % bandwidth mapped to the
// pass-band edge, no aliasing, doubles in and out, one thread. The whole
// signal goes in one call, then the flush.
std::vector<double> resampledOffline(const test::PcmSignal& signal, double outputRate) {
  std::vector<double> input(signal.samples.size());
  for (int64_t f = 0; f < signal.frames(); ++f)
    for (int c = 0; c < 2; ++c) input[size_t(2 * f + c)] = signal.valueAt(f, c);

  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  quality.phase_response = 50;
  const double rejection = quality.precision * 20 * std::log10(2.0);
  quality.passband_end = 1 - (1 - 0.99) / ((1.6e-6 * rejection - 7.5e-4) * rejection + 0.646);
  quality.stopband_begin = 1.0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  const soxr_t soxr = soxr_create(signal.sampleRate, outputRate, 2, &error, &io, &quality, &runtime);
  EXPECT_TRUE(soxr && !error) << soxr_strerror(error);
  if (!soxr || error) return {};

  const size_t frames = size_t(signal.frames());
  std::vector<double> out(size_t(2 * (double(frames) * outputRate / signal.sampleRate + outputRate)));
  const size_t room = out.size() / 2;
  size_t taken = 0, made = 0;
  while (taken < frames) {
    size_t used = 0, done = 0;
    EXPECT_EQ(soxr_process(soxr, input.data() + 2 * taken, frames - taken, &used, out.data() + 2 * made,
                           room - made, &done),
              nullptr);
    taken += used;
    made += done;
    if (used == 0 && done == 0) break;
  }
  for (;;) {
    size_t done = 0;
    EXPECT_EQ(soxr_process(soxr, nullptr, 0, nullptr, out.data() + 2 * made, room - made, &done), nullptr);
    if (done == 0) break;
    made += done;
  }
  soxr_delete(soxr);
  out.resize(2 * made);
  return out;
}

class UpsamplingOnDeviceTest : public PlayerFixture {
 protected:
  UpsamplingOnDeviceTest() {
    SampleRateConverterRepository::instance().removeAllForTesting();
    SoXSRCPlugin().onLoad();
    prefs().setSrcStrategy("SoX 14.3.2 VHQ Linear");
    // The highest rate of the file's family the device offers: four times.
    prefs().setForcedUpsampling(1);
    prefs().setPow2Upsampling(true);
    // Rounding only: the device's words must be comparable with the reference.
    prefs().setDitherStrategy(std::string(FormatConverterRepository::kNoDitherName));
  }
  void TearDown() override { SampleRateConverterRepository::instance().removeAllForTesting(); }
};

TEST_F(UpsamplingOnDeviceTest, TheDeviceReceivesTheOfflineSoXResamplingFrameForFrame) {
  struct Case {
    int fileRate, deviceRate;
  };
  for (const Case c : {Case{44100, 176400}, Case{48000, 192000}}) {
    SCOPED_TRACE(testing::Message() << c.fileRate << " to " << c.deviceRate);
    player->shutdown();
    sink->clear();
    delegate->finished = 0;
    // A length that is no multiple of a chunk or a device cycle.
    const int64_t n = int64_t(c.fileRate) * 5 / 2 + 7;
    const std::string url = writeSignal("tones", makeMultiTone(c.fileRate, n), test::AudioFileKind::flac);
    // Nothing scales the samples on their way: full software volume, no
    // adjustment on the track.
    ASSERT_EQ(player->softVolumePct(), 100.0);
    player->playFile(track(url));
    // Generous: a loaded or sanitized run makes the device wait on silence.
    ASSERT_TRUE(pumpUntil([&] { return delegate->finished > 0; }, std::chrono::seconds(600)));

    // The track, within one segment of the device's format: the fixture's
    // DAC takes integers only, 24 bits in 4 bytes. Silence the device played
    // while the worker waited on a slow reading (whole cycles, or the rest of
    // the cycle where a buffer ran dry) is no part of the track, and no frame
    // of the track is silent (checked on the reference below).
    // Whatever the machine's speed, the capture itself keeps every byte.
    EXPECT_EQ(sink->droppedBytes(), 0u);
    std::vector<int32_t> heard;
    int segmentsWithSound = 0;
    for (const auto& segment : sink->segments()) {
      auto sounding = soundingFrames(samplesOf(std::vector<MemorySink::Segment>{segment}));
      if (sounding.empty()) continue;
      ++segmentsWithSound;
      EXPECT_EQ(segment.format.mSampleRate, double(c.deviceRate));
      EXPECT_EQ(segment.format.mBitsPerChannel, 24u);
      heard = std::move(sounding);
    }
    ASSERT_EQ(segmentsWithSound, 1);

    const std::vector<double> reference = resampledOffline(signals.back(), c.deviceRate);
    const size_t expectedFrames = size_t(std::llround(double(n) * c.deviceRate / c.fileRate));
    ASSERT_EQ(reference.size() / 2, expectedFrames) << "the offline reference itself";
    for (size_t i = 0; i + 1 < reference.size(); i += 2)
      ASSERT_FALSE(std::nearbyint(reference[i] * 8388608.0) == 0 &&
                   std::nearbyint(reference[i + 1] * 8388608.0) == 0)
          << "frame " << i / 2 << " of the track is silent";
    ASSERT_EQ(heard.size() / 2, expectedFrames) << "frames the device received";

    // The worker rounds each double to the nearest 24-bit step (no dither):
    // half a step at most. The resampler's doubles, fed in other chunks than
    // here, may differ from the reference's in their last bits only, far
    // below a millionth of a step. A truncating or biased quantiser, or any
    // other filter, breaks the bound.
    constexpr double kTolerance = 0.5 + 1e-6;
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < heard.size(); ++i) {
      const double deviation = std::abs(double(heard[i]) - reference[i] * 8388608.0);
      if (deviation > worst) {
        worst = deviation;
        worstAt = i;
      }
    }
    EXPECT_LE(worst, kTolerance) << "steps, in frame " << worstAt / 2 << ", channel " << worstAt % 2;
  }
}

// On a device at the speed of a real one: the join is not at the mercy of a
// loaded or sanitized build keeping up with a fast clock.
class GaplessUpsamplingTest : public PlayerFixture {
 protected:
  GaplessUpsamplingTest() : PlayerFixture(1.0) {
    SampleRateConverterRepository::instance().removeAllForTesting();
    SoXSRCPlugin().onLoad();
    prefs().setSrcStrategy("SoX 14.3.2 VHQ Linear");
    prefs().setForcedUpsampling(1);
    prefs().setPow2Upsampling(true);
    prefs().setDitherStrategy(std::string(FormatConverterRepository::kNoDitherName));
  }
  void TearDown() override { SampleRateConverterRepository::instance().removeAllForTesting(); }
};

// Two tracks queued gaplessly, both upsampled: the device receives the
// offline resampling of the two tracks end to end, as one signal, the join
// included; resampled apart they differ there by far more than rounding.
TEST_F(GaplessUpsamplingTest, AGaplessJoinIsResampledAsOneSignal) {
  const int fileRate = 44100, deviceRate = 176400;
  // The first track long enough that its end can wait for the queued one (an
  // end the device is about to reach is written at once), short enough to
  // leave one of the fixture's buffers free for it.
  const int64_t n1 = int64_t(fileRate) * 2 + 7, n2 = int64_t(fileRate) + 3;
  const std::string one = writeSignal("first", makeMultiTone(fileRate, n1), test::AudioFileKind::flac);
  // The second track starts on other tones: a cut at the join.
  test::PcmSignal other = makeMultiTone(fileRate, n2 + 4321);
  other.samples.erase(other.samples.begin(), other.samples.begin() + 2 * 4321);
  const std::string two = writeSignal("second", other, test::AudioFileKind::flac);
  bool queued = false;
  delegate->onCanQueue = [&](AudioOutput& player) {
    if (queued) return;
    queued = true;
    player.queueFile(track(two));
  };
  player->playFile(track(one));
  ASSERT_TRUE(pumpUntil([&] { return delegate->finished > 0; }, std::chrono::seconds(600)));
  EXPECT_TRUE(queued);
  EXPECT_EQ(delegate->switches, 1) << "the second track was joined";

  std::vector<int32_t> heard;
  for (const auto& segment : sink->segments()) {
    MemorySink part;
    part.begin(segment.format);
    part.write(segment.bytes.data(), segment.bytes.size());
    auto sounding = soundingFrames(samplesOf(part));
    if (sounding.empty()) continue;
    EXPECT_TRUE(heard.empty()) << "one format for both tracks";
    heard = std::move(sounding);
  }
  test::PcmSignal both = signals[0];
  both.samples.insert(both.samples.end(), other.samples.begin(), other.samples.end());
  const std::vector<double> reference = resampledOffline(both, deviceRate);
  ASSERT_EQ(heard.size(), reference.size()) << "frames the device received";
  // Half a 24-bit step of rounding, as for one track.
  double worst = 0;
  for (size_t i = 0; i < heard.size(); ++i)
    worst = std::max(worst, std::abs(double(heard[i]) - reference[i] * 8388608.0));
  EXPECT_LE(worst, 0.5 + 1e-6) << "steps";

  // The same tracks resampled apart: the join is where they differ.
  auto first = resampledOffline(signals[0], deviceRate);
  const auto second = resampledOffline(other, deviceRate);
  first.insert(first.end(), second.begin(), second.end());
  double apart = 0;
  for (size_t i = 0; i < std::min(first.size(), reference.size()); ++i)
    apart = std::max(apart, std::abs(first[i] - reference[i]));
  std::printf("gapless join on the device: %.2f steps from the continuous resampling; apart %.1f dBFS\n",
              worst, 20 * std::log10(apart));
  EXPECT_GT(apart * 8388608.0, 1000.0);
}

}  // namespace
}  // namespace orvalis

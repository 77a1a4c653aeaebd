/*
 * Drives a stereo sample rate converter with generated sines and checks the length, continuity and
 * purity of what comes out. Input goes in chunk by chunk, then null is passed until null comes
 * back, which draws out the frames still inside the filter. The join test adds a hand-over: the
 * first converter holds its end, passes it to a second one that has had no input yet, and both
 * outputs together are compared with one uninterrupted run. The last test looks the converter up
 * by name after its plugin has registered it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Plugins/CoreAudioSRC/CoreAudioSRC.h"
#include "Plugins/CoreAudioSRC/CoreAudioSRCPlugin.h"
#include "platform/toolbox/convert/SignalAnalysis.h"
#include "processing/SampleRateConverterRepository.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

// Writes the same value to both channels of each interleaved frame. The offset counts frames from
// the start of the track, so chunks made with consecutive offsets join without a phase jump.
std::shared_ptr<AudioChunk> sineChunk(int64_t frames, int64_t offset, double rate) {
  auto c = AudioChunk::buildWithSampleCapacity(frames);
  for (int64_t i = 0; i < frames; ++i) {
    c->buffer()[2 * i] = c->buffer()[2 * i + 1] =
        0.5 * std::sin(2 * std::numbers::pi * 997 * double(i + offset) / rate);
  }
  return c;
}

// Each chunk asks for its share; the track, flushed with null input, comes
// out as exactly round(n × out / in) frames, however short.
TEST(CoreAudioSRC, ChunksAskForTheirShareAndTheTrackComesOutWhole) {
  // The one-chunk cases end on a fraction of a frame. 156 frames from 44100 to 48000 are 169.80
  // frames: the chunk may yield at most 169, yet the whole track must come to 170. 92 frames give
  // 100.14, so 100.
  struct Case {
    double in, out;
    int64_t chunkFrames, chunks;
  } cases[] = {
      {.in = 44100, .out = 96000, .chunkFrames = 44100, .chunks = 3},
      {.in = 44100, .out = 192000, .chunkFrames = 44100, .chunks = 3},
      {.in = 96000, .out = 44100, .chunkFrames = 96000, .chunks = 3},
      {.in = 48000, .out = 44100, .chunkFrames = 48000, .chunks = 3},
      {.in = 44100, .out = 48000, .chunkFrames = 44101, .chunks = 1},
      {.in = 44100, .out = 48000, .chunkFrames = 92, .chunks = 1},
      {.in = 44100, .out = 48000, .chunkFrames = 156, .chunks = 1},
      {.in = 48000, .out = 44100, .chunkFrames = 92, .chunks = 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.in << " -> " << k.out << ", " << k.chunks << " x " << k.chunkFrames);
    auto src = CoreAudioSRC::buildWithInputRate(k.in, k.out);
    ASSERT_TRUE(src->hasConverter());
    const int64_t n = k.chunkFrames;
    int64_t total = 0;
    for (int64_t i = 0; i < k.chunks; ++i) {
      auto out = src->applyWithCurrentChunk(sineChunk(n, i * n, k.in));
      if (!out) continue;  // a short track is all inside the filter
      // The bound is rounded down because a chunk can't deliver a frame that lies partly beyond
      // its input. What is missing has to come from later chunks or the flush.
      EXPECT_LE(out->samples(), int64_t(std::floor(double(n) * k.out / k.in)));
      // Both channels were fed the same samples, so a difference here would mean that they were
      // mixed up or filtered unequally.
      EXPECT_EQ(out->buffer()[0], out->buffer()[1]);
      total += out->samples();
    }
    int flushes = 0;
    while (auto out = src->applyWithCurrentChunk(nullptr)) {
      total += out->samples();
      // Allows four flushes with output, and keeps a converter that never returns null from
      // looping forever.
      ASSERT_LT(++flushes, 5);
    }
    EXPECT_EQ(total, std::llround(double(k.chunks * n) * k.out / k.in));
  }
}

// Measures 65536 output frames, in which the tone of about 999.02 Hz completes exactly 341 cycles.
// A whole number of cycles keeps its energy from leaking into other frequencies, where it would
// count as noise.
TEST(CoreAudioSRC, ToneStaysCleanAt192k) {
  // A -1 dBFS tone of 341 whole cycles per 65536 frames at 192 kHz.
  const double hz = 341 * 192000.0 / 65536;
  auto src = CoreAudioSRC::buildWithInputRate(44100, 192000);
  std::vector<double> out;
  for (int i = 0; i < 3; ++i) {
    auto c = AudioChunk::buildWithSampleCapacity(44100);
    for (int64_t f = 0; f < 44100; ++f) {
      c->buffer()[2 * f] = c->buffer()[2 * f + 1] =
          std::pow(10.0, -1.0 / 20) * std::sin(2 * std::numbers::pi * hz * double(f + i * 44100) / 44100);
    }
    // The converter isn't flushed afterwards: the measurement needs a steady stretch of the tone,
    // not its end.
    auto r = src->applyWithCurrentChunk(c);
    out.insert(out.end(), r->buffer(), r->buffer() + 2 * r->samples());
  }
  const auto q = test::measureTone(out, 192000, 192000, 65536, 341, 22050);
  std::printf("Core Audio SRC 44.1 -> 192 kHz: THD+N %.1f dB, images %.1f dB\n", q.thdN, q.images);
  EXPECT_LT(q.thdN, -160.0);
  EXPECT_LT(q.images, -140.0);
}

// The factory returns an object in both cases, so callers have to ask hasConverter(). Equal rates
// need no conversion and log nothing, while an input rate of 0 is refused with a message.
TEST(CoreAudioSRC, WithoutAConverterEveryChunkYieldsNull) {
  test::ScopedCapturingLogger log;
  auto same = CoreAudioSRC::buildWithInputRate(44100, 44100);
  ASSERT_NE(same, nullptr);
  EXPECT_FALSE(same->hasConverter());
  EXPECT_EQ(same->applyWithCurrentChunk(sineChunk(100, 0, 44100)), nullptr);
  EXPECT_TRUE(log->messages().empty());

  auto refused = CoreAudioSRC::buildWithInputRate(0, 48000);
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->hasConverter());
  EXPECT_TRUE(log->contains("Failed to create Core Audio SRC: 0.000000 to 48000.000000 (SRC disabled)"));
  EXPECT_EQ(refused->applyWithCurrentChunk(sineChunk(100, 0, 44100)), nullptr);
}

// A flush before any input has nothing to draw out, and must not produce silence or padding.
TEST(CoreAudioSRC, NullRightAfterConstructionIsNull) {
  auto src = CoreAudioSRC::buildWithInputRate(44100, 96000);
  EXPECT_EQ(src->applyWithCurrentChunk(nullptr), nullptr);
}

// Feeds `frames` frames of the tone from `offset` on in chunks, then null
// until null; a held end is released when `release` is set.
std::vector<double> runTone(CoreAudioSRC& src, int64_t offset, int64_t frames, double rate, bool release) {
  std::vector<double> out;
  // Appends a result, if there is one, and tells whether there was, so the same lambda serves as
  // the condition of the flush loops.
  auto take = [&](const std::shared_ptr<AudioChunk>& r) {
    if (r) out.insert(out.end(), r->buffer(), r->buffer() + 2 * r->samples());
    return r != nullptr;
  };
  // The last chunk is cut to what remains: 44101 frames go in as four chunks of 10000 and one of
  // 4101.
  for (int64_t at = 0; at < frames; at += 10000)
    take(src.applyWithCurrentChunk(sineChunk(std::min<int64_t>(10000, frames - at), offset + at, rate)));
  while (take(src.applyWithCurrentChunk(nullptr))) {
  }
  // A converter told to hold its end can return null with frames still kept back. Releasing them
  // makes a second round of flushing necessary.
  if (release && src.holdsEnd()) {
    src.releaseHeldEnd();
    while (take(src.applyWithCurrentChunk(nullptr))) {
    }
  }
  return out;
}

// A continued join equals the resampling of both tracks as one signal.
TEST(CoreAudioSRC, AContinuedJoinIsTheContinuousResampling) {
  struct Case {
    double in, out;
    int64_t first, second;
  } cases[] = {{.in = 44100, .out = 48000, .first = 44101, .second = 30007},
               {.in = 44100, .out = 192000, .first = 20011, .second = 1999},
               {.in = 96000, .out = 44100, .first = 100003, .second = 50001},
               {.in = 44100, .out = 96000, .first = 92, .second = 156}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.in << " -> " << k.out << ", " << k.first << " + " << k.second);
    // The tone runs on across the join: the join is a cut only where the
    // tracks are resampled apart.
    auto whole = CoreAudioSRC::buildWithInputRate(k.in, k.out);
    // This converter was never told to hold its end, so the flush alone completes the reference.
    const auto reference = runTone(*whole, 0, k.first + k.second, k.in, false);
    auto first = CoreAudioSRC::buildWithInputRate(k.in, k.out);
    first->setHoldsEndForContinuation(true);
    // Passing false leaves the end held, since continueInto() needs it for the next track.
    auto joined = runTone(*first, 0, k.first, k.in, false);
    ASSERT_TRUE(first->holdsEnd());
    auto next = CoreAudioSRC::buildWithInputRate(k.in, k.out);
    next->setHoldsEndForContinuation(true);
    // Has to come before the second track's first chunk, so that its samples follow the held ones.
    ASSERT_TRUE(first->continueInto(*next));
    const auto rest = runTone(*next, k.first, k.second, k.in, true);
    joined.insert(joined.end(), rest.begin(), rest.end());
    // Counts doubles, two per frame. In the last case 92 + 156 frames become 540 frames, so 1080
    // values on either side; a lost or repeated frame at the join shows up here first.
    ASSERT_EQ(joined.size(), reference.size());
    double worst = 0;
    for (size_t i = 0; i < joined.size(); ++i) worst = std::max(worst, std::abs(joined[i] - reference[i]));
    // -120 dB is a largest deviation of one millionth of full scale. The tiny addend keeps the
    // logarithm finite when the two signals are identical.
    EXPECT_LT(20 * std::log10(worst + 1e-300), -120.0);
  }
}

TEST(CoreAudioSRCPlugin, RegistersCoreAudioUpTo192k) {
  // The plugin is a temporary, gone after this statement, so the registration must not depend on
  // its lifetime.
  CoreAudioSRCPlugin().onLoad();
  const auto cls = SampleRateConverterRepository::instance().srcForName("Core Audio");
  ASSERT_TRUE(cls.has_value());
  EXPECT_EQ(cls->maximumOutputRate(), 192000);
  auto c = cls->buildWithInputRate(44100, 96000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->outputRate(), 96000.0);
}

}  // namespace
}  // namespace orvalis

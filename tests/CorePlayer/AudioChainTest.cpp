// What a chain decides for a track: output rate, bit depth, the filters and
// their order, whether the device must be set up, the first buffer's place.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "CorePlayer/ChainFixture.h"
#include "processing/InvertPolarityFilter.h"
#include "processing/MonophonicFilter.h"
#include "processing/SampleRateConverter.h"
#include "processing/SoftwareVolume.h"

namespace orvalis {
namespace {

using test::GeneratedStrategy;

// Builds chains from a generated reader and a fake device and checks what they decide before and
// after configuration. Two tables run a fixed sequence for each row: prepare the input, build,
// read the first estimate or answer, then look at the device and the buffer. The remaining tests
// take single situations, such as a missing converter, an exhausted pool or absent input, and the
// frame arithmetic on its own. A built chain holds a buffer from the fixture's pool until it lets
// go of it, for instance when stopped.
enum class Kind { polarity, mono, src, volume, other };

// A pointer dynamic_cast yields null for another type, so each test falls through to the next. A
// filter of an unlisted type becomes other, which no expected list contains, so it makes the
// comparison fail.
Kind kindOf(const AudioFilter& f) {
  if (dynamic_cast<const InvertPolarityFilter*>(&f)) return Kind::polarity;
  if (dynamic_cast<const MonophonicFilter*>(&f)) return Kind::mono;
  if (dynamic_cast<const SampleRateConverter*>(&f)) return Kind::src;
  if (dynamic_cast<const SoftwareVolume*>(&f)) return Kind::volume;
  return Kind::other;
}

// Keeps the chain's order, so comparing two lists checks the sequence and the number of filters as
// well as their types.
std::vector<Kind> kindsOf(const AudioChain& chain) {
  std::vector<Kind> kinds;
  for (const auto& f : chain.audioFilters()) kinds.push_back(kindOf(*f));
  return kinds;
}

struct Decision {
  const char* label;
  int64_t fileRate;
  uint32_t fileBits;
  bool dsd;
  bool polarity;
  bool mono;
  bool doNotUpsample;
  double volume;
  int64_t forcedUpsampling;
  int64_t deviceRate;
  uint32_t deviceBits;
  // First estimate, before the device is set.
  int64_t estimatedRate;
  // 64 once a converter or volume filter is due, otherwise the file's depth: polarity and mono
  // leave a 24-bit file at 24, even on a device set to 16.
  uint32_t estimatedBits;
  // After configureDevice.
  int64_t finalRate;
  uint32_t finalBits;
  std::vector<Kind> filters;
};

void PrintTo(const Decision& d, std::ostream* os) {
  *os << d.label;
}

class ChainDecisionTest : public test::ChainFixture, public ::testing::WithParamInterface<Decision> {};

TEST_P(ChainDecisionTest, DecidesRateDepthAndFilters) {
  const Decision& d = GetParam();
  // The preference and the track's flags are set before build, because the estimate is read right
  // after it.
  prefs().setForcedUpsampling(d.forcedUpsampling);
  auto track = std::make_shared<SimpleTrackContext>("file:///Music/track.flac");
  track->setInvertPolarity(d.polarity);
  track->setMonophonic(d.mono);
  track->setDoNotUpsample(d.doNotUpsample);
  GeneratedStrategy::Shape shape;
  shape.sampleRate = d.fileRate;
  shape.bitDepth = d.fileBits;
  shape.dsd = d.dsd;
  shape.volumeAdjustment = d.volume;
  auto chain = build(shape, makeDevice(d.deviceRate, d.deviceBits), track);
  ASSERT_NE(chain, nullptr);
  // The device's current rate alone does not decide: a 352800 file on a device running at 44100 is
  // already estimated at 176400, half the file's rate.
  EXPECT_EQ(chain->outputRate(), d.estimatedRate);
  EXPECT_EQ(chain->trueBitDepth(), d.estimatedBits);

  chain->configureDevice();
  EXPECT_EQ(fakeDevice->sampleRate(), d.finalRate);
  EXPECT_EQ(chain->outputRate(), d.finalRate);
  EXPECT_EQ(chain->trueBitDepth(), d.finalBits);
  EXPECT_EQ(kindsOf(*chain), d.filters);
  for (const auto& f : chain->audioFilters()) EXPECT_EQ(f->delegate(), chain.get());
  // Only the last filter is looked at, and a volume filter comes after the converter, so these
  // checks run for converting rows without volume. The empty test must come first, as back() on an
  // empty vector is undefined.
  if (auto* src = chain->audioFilters().empty()
                      ? nullptr
                      : dynamic_cast<SampleRateConverter*>(chain->audioFilters().back().get())) {
    EXPECT_EQ(src->inputRate(), double(d.fileRate));
    EXPECT_EQ(src->outputRate(), double(d.finalRate));
  }
  const auto buffer = chain->buffer();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->buffer().sampleRate(), double(d.finalRate));
  // A DSD chain does not pass the adjustment on: the row with -3.0 expects 0.0 in its buffer.
  EXPECT_EQ(buffer->buffer().volumeAdjustment(), d.dsd ? 0.0 : d.volume);
  EXPECT_EQ(buffer->buffer().url(), shape.url);
}

using K = Kind;
// In the row "everything", a 44100/16 file forced to 88200 with a volume of -3.0 gives 88200, 64
// bits and four filters, polarity first and volume last. The DSD row also asks for polarity, mono,
// volume and upsampling, yet keeps 176400, 24 bits and no filter.
INSTANTIATE_TEST_SUITE_P(
    Table, ChainDecisionTest,
    ::testing::Values(
        Decision{"plain", 44100, 16, false, false, false, false, 0, 0, 44100, 16, 44100, 16, 44100, 16, {}},
        Decision{"upsampled",
                 44100,
                 16,
                 false,
                 false,
                 false,
                 false,
                 0,
                 88200,
                 44100,
                 16,
                 88200,
                 64,
                 88200,
                 64,
                 {K::src}},
        Decision{"doNotUpsample",
                 44100,
                 16,
                 false,
                 false,
                 false,
                 true,
                 0,
                 88200,
                 44100,
                 16,
                 44100,
                 16,
                 44100,
                 16,
                 {}},
        Decision{"volume",
                 44100,
                 16,
                 false,
                 false,
                 false,
                 false,
                 -3.0,
                 0,
                 44100,
                 16,
                 44100,
                 64,
                 44100,
                 64,
                 {K::volume}},
        Decision{"everything",
                 44100,
                 16,
                 false,
                 true,
                 true,
                 false,
                 -3.0,
                 88200,
                 44100,
                 16,
                 88200,
                 64,
                 88200,
                 64,
                 {K::polarity, K::mono, K::src, K::volume}},
        Decision{"polarityAndMonoKeepDepth",
                 44100,
                 24,
                 false,
                 true,
                 true,
                 false,
                 0,
                 0,
                 44100,
                 16,
                 44100,
                 24,
                 44100,
                 24,
                 {K::polarity, K::mono}},
        Decision{"rateTheDeviceLacks",
                 352800,
                 24,
                 false,
                 false,
                 false,
                 false,
                 0,
                 0,
                 44100,
                 16,
                 176400,
                 64,
                 176400,
                 64,
                 {K::src}},
        Decision{"dsdHasNoFilters",
                 176400,
                 24,
                 true,
                 true,
                 true,
                 false,
                 -3.0,
                 88200,
                 44100,
                 16,
                 176400,
                 24,
                 176400,
                 24,
                 {}}),
    [](const auto& info) { return std::string(info.param.label); });

// The first one holding answers; PCM compares with the format the device
// would be given for the chain's rate and depth.
struct Reconfiguration {
  const char* label;
  bool dsd;
  int64_t fileRate;
  uint32_t fileBits;
  int64_t deviceRate;
  uint32_t deviceBits;
  // Must be true for an answer of no; a matching format alone is not enough.
  bool hogged;
  bool expected;
};

void PrintTo(const Reconfiguration& r, std::ostream* os) {
  *os << r.label;
}

class ReconfigurationTest : public test::ChainFixture,
                            public ::testing::WithParamInterface<Reconfiguration> {};

TEST_P(ReconfigurationTest, AnswersAndConfiguresWhenNotNeeded) {
  const Reconfiguration& r = GetParam();
  GeneratedStrategy::Shape shape;
  shape.sampleRate = r.fileRate;
  shape.bitDepth = r.fileBits;
  shape.dsd = r.dsd;
  // One second into the file. Nothing is resampled, so the same number is expected as the output
  // frame, and being non-zero it tells a described buffer from an untouched one.
  shape.startFrame = r.fileRate;
  auto chain = build(shape, makeDevice(r.deviceRate, r.deviceBits, r.hogged));
  ASSERT_NE(chain, nullptr);
  // This call has to precede the buffer checks, since it may configure the chain. A yes leaves the
  // buffer's rate and start at 0.
  EXPECT_EQ(chain->deviceRequiresReconfiguration(), r.expected);
  // Answering no configures the chain: the first buffer is described.
  const AudioChainBuffer& buffer = chain->buffer()->buffer();
  EXPECT_EQ(buffer.sampleRate(), r.expected ? 0.0 : double(r.fileRate));
  EXPECT_EQ(buffer.startingFrame(), r.expected ? 0u : uint64_t(r.fileRate));
  // Asking must not set the device, whatever the answer.
  EXPECT_EQ(fakeDevice->configureCount(), 0);
}

// Each row expecting true differs from pcmMatches or dsdMatches in one value: rate, depth or
// hogged. A deeper device is no match either: 16-bit PCM on a device set to 24 bits needs a setup.
INSTANTIATE_TEST_SUITE_P(
    Table, ReconfigurationTest,
    ::testing::Values(Reconfiguration{"pcmMatches", false, 44100, 16, 44100, 16, true, false},
                      Reconfiguration{"pcmNotHogged", false, 44100, 16, 44100, 16, false, true},
                      Reconfiguration{"pcmOtherDepth", false, 44100, 16, 44100, 24, true, true},
                      Reconfiguration{"pcmOtherRate", false, 44100, 16, 48000, 16, true, true},
                      Reconfiguration{"dsdMatches", true, 176400, 24, 176400, 24, true, false},
                      Reconfiguration{"dsdOn16Bits", true, 176400, 24, 176400, 16, true, true},
                      Reconfiguration{"dsdOtherRate", true, 176400, 24, 88200, 24, true, true},
                      Reconfiguration{"dsdNotHogged", true, 176400, 24, 176400, 24, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

class AudioChainTest : public test::ChainFixture {};

TEST_F(AudioChainTest, FirstBufferStartsAtTheReadingPositionInOutputFrames) {
  prefs().setForcedUpsampling(88200);
  GeneratedStrategy::Shape shape;
  // The file rate keeps its default of 44100, so forcing 88200 doubles the frame counts: the start
  // 441000 becomes 882000 and the total 882000 becomes 1764000.
  shape.startFrame = 441000;
  shape.totalFrames = 882000;
  auto chain = build(shape, makeDevice(44100, 16));
  ASSERT_NE(chain, nullptr);
  chain->configureDevice();
  ASSERT_EQ(fakeDevice->configureCount(), 1);
  EXPECT_EQ(fakeDevice->lastConfiguredFormat().fmt.mSampleRate, 88200.0);
  EXPECT_EQ(fakeDevice->lastConfiguredFormat().fmt.mBitsPerChannel, 24u);
  const AudioChainBuffer& buffer = chain->buffer()->buffer();
  EXPECT_EQ(buffer.startingFrame(), 882000u);
  EXPECT_EQ(buffer.trackTotalFrames(), 1764000u);
  EXPECT_EQ(buffer.sampleRate(), 88200.0);
}

TEST_F(AudioChainTest, ConvertsToTheRateTheDeviceActuallyRuns) {
  // Asked for 88.2 kHz, the device stays at 96 kHz: the chain follows it.
  prefs().setForcedUpsampling(88200);
  auto chain = build({}, makeDevice(96000, 24));
  ASSERT_NE(chain, nullptr);
  // The estimate follows the preference; configuring replaces it with the rate in use.
  EXPECT_EQ(chain->outputRate(), 88200);
  chain->configureChain();
  EXPECT_EQ(chain->outputRate(), 96000);
  ASSERT_EQ(kindsOf(*chain), std::vector<Kind>{Kind::src});
  EXPECT_EQ(dynamic_cast<SampleRateConverter&>(*chain->audioFilters()[0]).outputRate(), 96000.0);
}

TEST_F(AudioChainTest, ConfiguringAgainAddsNoSecondConverterOrVolume) {
  prefs().setForcedUpsampling(88200);
  auto track = std::make_shared<SimpleTrackContext>("file:///Music/a.flac");
  track->setInvertPolarity(true);
  GeneratedStrategy::Shape shape;
  shape.volumeAdjustment = -6.0;
  auto chain = build(shape, makeDevice(88200, 24), track);
  ASSERT_NE(chain, nullptr);
  // Each no configures the chain, so with the explicit call below it is configured three times.
  // Filters added again each time would make the list longer than three.
  EXPECT_FALSE(chain->deviceRequiresReconfiguration());
  EXPECT_FALSE(chain->deviceRequiresReconfiguration());
  chain->configureChain();
  EXPECT_EQ(kindsOf(*chain), (std::vector<Kind>{Kind::polarity, Kind::src, Kind::volume}));
}

TEST_F(AudioChainTest, WithoutAConverterItPlaysAtTheFileRate) {
  // With no converter to be had, the forced 88200 is given up although the device runs at it, and
  // with no filter the depth stays at 16 bits.
  SampleRateConverterRepository::instance().removeAllForTesting();
  prefs().setForcedUpsampling(88200);
  auto chain = build({}, makeDevice(88200, 24));
  ASSERT_NE(chain, nullptr);
  chain->configureChain();
  EXPECT_EQ(chain->outputRate(), 44100);
  EXPECT_EQ(chain->trueBitDepth(), 16u);
  EXPECT_TRUE(chain->audioFilters().empty());
  EXPECT_EQ(chain->buffer()->buffer().sampleRate(), 44100.0);
}

TEST_F(AudioChainTest, BuildFailsWithoutAFreeBuffer) {
  // Holding the pointers keeps the buffers out of the pool; popBuffer ends the loop by returning
  // null.
  std::vector<std::shared_ptr<AudioChainBufferProxy>> held;
  while (auto b = pool->popBuffer()) held.push_back(b);
  EXPECT_EQ(build({}, makeDevice(44100, 16)), nullptr);
  EXPECT_EQ(logger->count("Could not setup chain, no available buffers."), 1u);
}

TEST_F(AudioChainTest, BuildFailsForARateOfZeroAndGivesTheBufferBack) {
  GeneratedStrategy::Shape shape;
  shape.sampleRate = 0;
  EXPECT_EQ(build(shape, makeDevice(44100, 16)), nullptr);
  // All three buffers are free again: a build that fails must not keep one.
  EXPECT_EQ(pool->freeBufferCount(), 3);
  EXPECT_EQ(logger->count("Could not setup chain, no available buffers."), 0u);
}

TEST_F(AudioChainTest, BuildRefusesAContextWithoutReaderOrDevice) {
  auto track = std::make_shared<SimpleTrackContext>("file:///Music/a.flac");
  // The reader is missing here and the device in the second call; both must give null and leave
  // the pool full.
  EXPECT_EQ(
      AudioChain::buildWithPlaybackContext(PlaybackContext(track, nullptr), makeDevice(44100, 16), pool),
      nullptr);
  auto reader = std::make_shared<GeneratedStrategy>(GeneratedStrategy::Shape{});
  EXPECT_EQ(AudioChain::buildWithPlaybackContext(PlaybackContext(track, reader), nullptr, pool), nullptr);
  EXPECT_EQ(pool->freeBufferCount(), 3);
}

TEST_F(AudioChainTest, StopLetsGoOfTheBuffer) {
  auto chain = build({}, makeDevice(44100, 16));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(pool->freeBufferCount(), 2);
  // The chain object lives on, so the buffer returns because stop drops it and not through
  // destruction.
  chain->stop();
  EXPECT_EQ(chain->buffer(), nullptr);
  EXPECT_EQ(pool->freeBufferCount(), 3);
}

// The result is frames * out / in rounded down: 44099 * 48000 / 44100 is about 47998.9 and gives
// 47998, where dividing first would give 0. An input rate of 0 gives 0 instead of a division by
// zero.
TEST(OutputFramesFor, MultipliesFirstAndNeverWraps) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t frames;
    int64_t out;
    int64_t in;
    uint64_t expected;
  };
  // 2^50 * 768000 needs about 70 bits while the quotient fits in 64, so the expected value is
  // worked out in 128 bits. Doubling kMax does not fit even after the division, and the result is
  // held at kMax.
  for (const Case& c : {Case{441000, 88200, 44100, 882000}, Case{1, 48000, 44100, 1},
                        Case{44100, 48000, 44100, 48000}, Case{44099, 48000, 44100, 47998},
                        Case{uint64_t(1) << 50, 768000, 44100,
                             uint64_t((__extension__(unsigned __int128)(1) << 50) * 768000 / 44100)},
                        Case{kMax, 88200, 44100, kMax}, Case{1000, 44100, 0, 0}}) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(AudioChain::outputFramesFor(c.frames, c.out, c.in), c.expected);
  }
}

}  // namespace
}  // namespace orvalis

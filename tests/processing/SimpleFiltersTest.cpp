/*
 * Checks the filters that work sample by sample: volume, mono and polarity. Small interleaved
 * stereo chunks go in and the results are mostly compared exactly. Since none of these filters
 * holds samples back, a null chunk gives null at once, which is what lets a chain's flush come to
 * an end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ProcessingTestSupport.h"
#include "processing/InvertPolarityFilter.h"
#include "processing/MonophonicFilter.h"
#include "processing/SimpleSoftwareVolume.h"
#include "processing/SoftwareVolumeStrategyRepository.h"

namespace orvalis {
namespace {

using test::chunkOf;
using test::samplesOf;

// Clipping applies at every gain: at 0 dB, 1.5 still becomes 1.0. At 6 dB the factor is 10^0.3,
// about 1.995, so 0.8 would reach 1.596 and is cut to 1.0, while 0.25 becomes about 0.499.
TEST(SimpleSoftwareVolume, ScalesInPlaceAndClipsToFullScale) {
  struct Case {
    double db;
    std::vector<double> in, out;
  } cases[] = {
      {0.0, {0.5, -0.25, 1.5, -2.0}, {0.5, -0.25, 1.0, -1.0}},
      {6.0, {0.8, 0.25, -0.8, -0.25}, {1.0, 0.25 * std::pow(10, 0.3), -1.0, -0.25 * std::pow(10, 0.3)}},
      {-6.0, {1.0, -1.0}, {std::pow(10, -0.3), -std::pow(10, -0.3)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.db);
    auto v = SimpleSoftwareVolume::buildWithDecibelAdjustment(k.db);
    auto in = chunkOf(k.in);
    auto out = v->applyWithCurrentChunk(in);
    // Compares the pointers: the filter overwrites the caller's chunk and returns it, so the input
    // samples are gone afterwards.
    EXPECT_EQ(out, in) << "in place";
    EXPECT_EQ(samplesOf(*out), k.out);
  }
  EXPECT_NEAR(SimpleSoftwareVolume::buildWithDecibelAdjustment(6)
                  ->applyWithCurrentChunk(chunkOf({0.25, 0}))
                  ->buffer()[0],
              0.499, 0.001);
}

TEST(SimpleSoftwareVolume, FollowsTheLibraryPlayersVolumeScale) {
  struct Case {
    double percent, gain;
  } cases[] = {
      {100, 1.0}, {50, std::pow(10, -15.0 / 20)}, {1, std::pow(10, -29.7 / 20)}, {0, 0.0}, {-5, 0.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.percent);
    auto v = SimpleSoftwareVolume::buildWithiTunesAdjustment(k.percent);
    EXPECT_DOUBLE_EQ(v->scalarAdjustment(), k.gain);
  }
  // 100 % leaves the signal bit-identical; 0 % silences it.
  const std::vector<double> signal = {0.123456789, -0.987654321, 1e-9, -1.0};
  EXPECT_EQ(samplesOf(*SimpleSoftwareVolume::buildWithiTunesAdjustment(100)->applyWithCurrentChunk(
                chunkOf(signal))),
            signal);
  for (double s : samplesOf(
           *SimpleSoftwareVolume::buildWithiTunesAdjustment(0)->applyWithCurrentChunk(chunkOf(signal)))) {
    // Negative samples times zero give -0.0, which compares equal to 0.0.
    EXPECT_EQ(s, 0.0);
  }
}

// Both channels receive the mean of the frame: -0.5 and -0.25 become -0.375 twice, and opposite
// samples cancel to zero.
TEST(SimpleFilters, MonoAveragesTheChannels) {
  MonophonicFilter mono;
  EXPECT_EQ(samplesOf(*mono.applyWithCurrentChunk(chunkOf({1.0, 0.0, 0.3, -0.3, -0.5, -0.25}))),
            (std::vector<double>{0.5, 0.5, 0.0, 0.0, -0.375, -0.375}));
}

TEST(SimpleFilters, PolarityInvertedTwiceIsTheInput) {
  InvertPolarityFilter invert;
  const std::vector<double> signal = {0.1, -0.7, 1.5, -1.25, 0.0, 1e-300};
  auto c = invert.applyWithCurrentChunk(chunkOf(signal));
  // Values beyond full scale pass through, unlike in the volume filter. The sign of the zero is
  // not really tested, as 0.0 equals -0.0.
  EXPECT_EQ(samplesOf(*c), (std::vector<double>{-0.1, 0.7, -1.5, 1.25, -0.0, -1e-300})) << "no clipping";
  EXPECT_EQ(samplesOf(*invert.applyWithCurrentChunk(c)), signal);
}

TEST(SimpleFilters, EachReturnsNullForNull) {
  InvertPolarityFilter invert;
  MonophonicFilter mono;
  auto volume = SimpleSoftwareVolume::buildWithDecibelAdjustment(-3);
  for (AudioFilter* f : std::vector<AudioFilter*>{&invert, &mono, volume.get()}) {
    EXPECT_EQ(f->applyWithCurrentChunk(nullptr), nullptr);
    EXPECT_FALSE(f->respondsToReset());
  }
}

TEST(SoftwareVolumeStrategyRepository, HoldsTheSimpleVolumeFromItsFirstUse) {
  // Nothing is registered beforehand; the repository must already offer its strategy when first
  // accessed.
  const auto cls = SoftwareVolumeStrategyRepository::instance().configuredStrategy();
  ASSERT_TRUE(cls.has_value());
  EXPECT_EQ(cls->name(), "Simple Software Volume");
  auto v = cls->buildWithDecibelAdjustment(-6.0);
  auto c = v->applyWithCurrentChunk(chunkOf({1.0, -1.0}));
  EXPECT_NEAR(c->buffer()[0], 0.501, 0.001);
  // A lookup by name has no fallback to the simple volume.
  EXPECT_FALSE(SoftwareVolumeStrategyRepository::instance().strategyForName("Fancy Volume").has_value());
}

}  // namespace
}  // namespace orvalis

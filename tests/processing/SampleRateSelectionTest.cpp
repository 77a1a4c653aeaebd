/*
 * Checks, as a table, which output rate is chosen for a device's supported rates and a track's
 * input rate. Each row is written into the preferences, which the static selection function reads
 * together with the configured converter's maximum. Every row therefore sets all four preferences,
 * and the converters are registered anew before each one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProcessingTestSupport.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoXSRCPlugin.h"

namespace orvalis {
namespace {

const std::vector<int64_t> k44To192 = {44100, 48000, 88200, 96000, 176400, 192000};
const std::vector<int64_t> k44To384 = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};

struct Selection {
  // Becomes the test's name suffix, so it must be unique and made of letters and digits only.
  const char* label;
  std::vector<int64_t> rates;
  int64_t input;
  // 0 means no limit. A forced rate takes precedence over it.
  int64_t limit;
  // 0 is off, 1 asks for the highest usable rate, and a larger value is a rate in Hz, which has no
  // effect when it lies below the input rate.
  int64_t forced;
  // Restricts forced upsampling to repeated doublings of the input rate, each of which must be
  // supported.
  bool pow2;
  const char* converter;
  int64_t expected;
};

class SampleRateSelectionTest : public test::PreferencesFixture,
                                public ::testing::WithParamInterface<Selection> {
 protected:
  void SetUp() override {
    auto& r = SampleRateConverterRepository::instance();
    r.removeAllForTesting();
    r.registerSRC(SampleRateConverterClass::of<test::PassThroughSRC>(), "Core Audio");
    SoXSRCPlugin().onLoad();
  }
};

TEST_P(SampleRateSelectionTest, ChoosesTheOutputRate) {
  const Selection& s = GetParam();
  prefs_.setLimitSampleRate(s.limit);
  prefs_.setForcedUpsampling(s.forced);
  prefs_.setPow2Upsampling(s.pow2);
  prefs_.setSrcStrategy(s.converter);
  EXPECT_EQ(SampleRateConverterRepository::sampleRateForSupportedRates(s.rates, s.input), s.expected);
}

constexpr const char* kSoX = "SoX 14.3.2 VHQ Linear";
constexpr const char* kCoreAudio = "Core Audio";

// With doubling, 44100 goes to 88200 and 176400 and stops there, although 192000 is supported; if
// 176400 is missing it stops at 88200, even with 352800 in the list. The result need not be a
// supported rate: a lone 352800 is clamped to the converter's 192000, and an empty list, or one
// with nothing under the limit, gives back the input rate.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleRateSelectionTest,
    ::testing::Values(
        Selection{"supported", k44To192, 44100, 0, 0, false, kSoX, 44100},
        Selection{"lowestHigherRate", {48000, 96000, 192000}, 44100, 0, 0, false, kSoX, 48000},
        Selection{"higherPreferredToDivisor", {44100, 48000, 96000}, 88200, 0, 0, false, kSoX, 96000},
        Selection{"sameFamilyHigherFirst", {48000, 88200, 96000}, 44100, 0, 0, false, kSoX, 88200},
        Selection{"limitSameFamilyLower", k44To192, 176400, 96000, 0, false, kSoX, 88200},
        Selection{"limitSameFamilyLower48", k44To192, 192000, 96000, 0, false, kSoX, 96000},
        Selection{"limitAnyLower", {44100, 96000}, 88200, 50000, 0, false, kSoX, 44100},
        Selection{"limitNothingBelow", {96000, 192000}, 88200, 50000, 0, false, kSoX, 88200},
        Selection{"forcedMaximum", k44To192, 44100, 0, 1, false, kSoX, 192000},
        Selection{"forcedMaximumPow2", k44To192, 44100, 0, 1, true, kSoX, 176400},
        Selection{"forcedMaximumCappedByConverter", k44To384, 44100, 0, 1, false, kCoreAudio, 192000},
        Selection{"forcedNotAboveInput", k44To192, 96000, 0, 48000, false, kSoX, 96000},
        Selection{"forcedRate", k44To384, 44100, 0, 96000, false, kSoX, 96000},
        Selection{"forcedIgnoresLimit", k44To192, 44100, 48000, 1, false, kSoX, 192000},
        Selection{"pow2StopsAtAMissingRate", {44100, 88200, 352800}, 44100, 0, 1, true, kSoX, 88200},
        Selection{"finalClampToConverter", {352800}, 44100, 0, 0, false, kCoreAudio, 192000},
        Selection{"unknownConverterIsCoreAudio", {352800}, 44100, 0, 0, false, "Gone", 192000},
        Selection{"emptyList", {}, 44100, 0, 0, false, kSoX, 44100}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace orvalis

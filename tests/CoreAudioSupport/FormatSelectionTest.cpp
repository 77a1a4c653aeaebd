// The format chosen for a track, through the device proxy over simulated
// devices, with the bit-depth limit read from a real settings store.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// Describes devices as JSON text, loads each into a simulated driver and checks which stream
// format comes back for a track's rate, depth and mode. One parameterised test runs the table of
// cases: it stores the bit-depth limit, builds a proxy on the device "table-dac" and compares the
// returned format field by field. Other tests call the ranking functions directly or ask the proxy
// for its maximum depth and rate. The driver must exist before the proxy, because the device is
// looked up in it by uid.
std::string deviceSet(double nominalRate, const std::string& streams, const std::string& stereo = "[1, 2]") {
  return R"({ "devices": [ { "name": "Table DAC", "uid": "table-dac", "nominalRate": )" +
         std::to_string(nominalRate) + R"(, "preferredStereo": )" + stereo + R"(, "streams": )" + streams +
         " } ] }";
}

// One stereo stream with the given format list; `current` indexes it.
std::string stereoStream(const std::string& formats, int current) {
  // The index counts from 0, so 1 on a two-entry list makes the second format the one the device
  // starts in.
  return R"([ { "startingChannel": 1, "channels": 2, "current": )" + std::to_string(current) +
         R"(, "formats": )" + formats + " } ]";
}

// A rate range of 0 to 0 shows that the device's current format was kept, since that one comes
// back without a range. A listed format brings its own: 96000 to 96000 for a single rate, 44100 to
// 192000 for a range.
struct Expected {
  uint32_t bits;
  bool isFloat;
  bool mixable;
  double rate;
  uint32_t channels;
  int64_t minRate;
  int64_t maxRate;
};

struct SelectionCase {
  const char* name;
  std::string devices;
  int64_t rate;
  int64_t bitDepth;
  bool integerMode;
  // 0 sets no limit, 1 asks for the deepest format, and the larger values used here are a ceiling
  // in bits: 20 admits 16-bit formats and shuts out 24-bit ones.
  int64_t limitBitDepth;
  Expected expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the object's bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) {
  *os << c.name;
}

// Both formats are non-mixable and offer the same rates, so only the depth separates them.
const std::string kIntegerPair = stereoStream(
    R"([ { "bits": 16, "bytes": 2, "mixable": false, "rates": [44100, 96000] },
         { "bits": 24, "bytes": 4, "mixable": false, "rates": [44100, 96000] } ])",
    1);
// Rates other than 44100 can come only from the 24-bit range, and the chosen rate stays inside it:
// 88200 is kept, 352800 becomes 192000.
const std::string kRangeOnly = stereoStream(
    R"([ { "bits": 16, "bytes": 2, "rates": [44100] },
         { "bits": 24, "bytes": 4, "rateRange": [44100, 192000] } ])",
    0);

// The strings above must stay defined before this table: objects in one source file are
// initialised in order, and the rows read them. With a limit of 16 and only 24-bit formats nothing
// is left to choose, so the row asking for 96000 gets the current 24-bit format at 44100. A
// one-channel entry in a stereo stream is passed over even when it has the 24 bits asked for.
const SelectionCase kCases[] = {
    {"RateMatchWins",
     deviceSet(44100, kIntegerPair),
     96000,
     24,
     true,
     0,
     {24, false, false, 96000, 2, 96000, 96000}},
    {"OptimalTakesTheTracksBits",
     deviceSet(44100, kIntegerPair),
     44100,
     16,
     true,
     0,
     {16, false, false, 44100, 2, 44100, 44100}},
    // The current format (rate range 0 to 0) wins the tie on more bits.
    {"MaximumKeepsTheCurrentFormat",
     deviceSet(44100, kIntegerPair),
     44100,
     16,
     true,
     1,
     {24, false, false, 44100, 2, 0, 0}},
    {"MixableWinsWhenIntegerModeIsNotWanted",
     deviceSet(44100, stereoStream(R"([ { "bits": 24, "bytes": 4, "mixable": false, "rates": [44100] },
                                       { "bits": 24, "bytes": 4, "type": "float", "rates": [44100] } ])",
                                   0)),
     44100,
     24,
     false,
     0,
     {24, true, true, 44100, 2, 44100, 44100}},
    // The ceiling holds for the device's current format too, whatever the
    // chain asks for: the track's bits, more, or as deep as can be.
    {"CeilingRemovesTheStartingFormat",
     deviceSet(44100, stereoStream(R"([ { "bits": 24, "bytes": 4, "rates": [44100] },
                                       { "bits": 16, "bytes": 2, "rates": [44100, 48000] } ])",
                                   0)),
     44100,
     24,
     false,
     16,
     {16, false, true, 44100, 2, 44100, 44100}},
    {"CeilingHoldsForASixteenBitTrack",
     deviceSet(44100, kIntegerPair),
     44100,
     16,
     true,
     16,
     {16, false, false, 44100, 2, 44100, 44100}},
    {"CeilingHoldsForAComputedTrack",
     deviceSet(44100, kIntegerPair),
     44100,
     64,
     true,
     20,
     {16, false, false, 44100, 2, 44100, 44100}},
    {"NothingWithinTheCeilingKeepsTheCurrentFormat",
     deviceSet(44100, stereoStream(R"([ { "bits": 24, "bytes": 4, "rates": [44100, 96000] } ])", 0)),
     96000,
     24,
     false,
     16,
     {24, false, true, 44100, 2, 0, 0}},
    {"CeilingSkipsDeeperFormats",
     deviceSet(44100, stereoStream(R"([ { "bits": 16, "bytes": 2, "rates": [44100, 96000] },
                                       { "bits": 24, "bytes": 4, "rates": [96000] } ])",
                                   0)),
     96000,
     24,
     false,
     16,
     {16, false, true, 96000, 2, 96000, 96000}},
    {"RangeFormatCarriesTheRate",
     deviceSet(44100, kRangeOnly),
     88200,
     24,
     false,
     0,
     {24, false, true, 88200, 2, 44100, 192000}},
    {"RangeFormatCarriesItsMaximumAboveTheRange",
     deviceSet(44100, kRangeOnly),
     352800,
     24,
     false,
     0,
     {24, false, true, 192000, 2, 44100, 192000}},
    {"OneChannelFormatsOnlyForOneChannelStreams",
     deviceSet(44100, R"([ { "startingChannel": 1, "channels": 1, "formats": [
                             { "bits": 16, "bytes": 2, "rates": [44100] }, { "bits": 24, "bytes": 4, "rates": [96000] } ] },
                           { "startingChannel": 2, "channels": 1, "formats": [
                             { "bits": 16, "bytes": 2, "rates": [44100] }, { "bits": 24, "bytes": 4, "rates": [96000] } ] } ])"),
     96000,
     24,
     false,
     0,
     {24, false, true, 96000, 1, 96000, 96000}},
    {"NoOneChannelFormatForAStereoStream",
     deviceSet(44100, stereoStream(R"([ { "bits": 16, "bytes": 2, "rates": [44100] },
                                       { "bits": 24, "bytes": 4, "channels": 1, "rates": [44100] } ])",
                                   0)),
     44100,
     24,
     false,
     0,
     {16, false, true, 44100, 2, 0, 0}},
};

class FormatSelectionTest : public ::testing::TestWithParam<SelectionCase> {
 protected:
  // The settings member is built before this body runs, so the defaults are registered and
  // committed with the test settings already in place.
  FormatSelectionTest() {
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
  }
  test::ScopedTestSettings settings;
};

TEST_P(FormatSelectionTest, ChoosesTheRankedFormat) {
  const SelectionCase& c = GetParam();
  test::ScopedSimulatedDriver driver(c.devices);
  CorePlayerPreferences::instance().setLimitBitDepth(c.limitBitDepth);
  const auto proxy = OutputDeviceProxy::buildWithOutputDevice(
      AudioDevice::buildWithAudioDeviceID(driver.id("table-dac"), nullptr));
  ASSERT_NE(proxy, nullptr);
  const AudioFormat f = proxy->formatMatchingSampleRate(c.rate, c.bitDepth, c.integerMode);
  const Expected& e = c.expected;
  EXPECT_EQ(f.fmt.mBitsPerChannel, e.bits);
  EXPECT_EQ(f.isFloat(), e.isFloat);
  // The flag marks a format as non-mixable, so a clear bit means mixable.
  EXPECT_EQ((f.fmt.mFormatFlags & kAudioFormatFlagIsNonMixable) == 0, e.mixable);
  EXPECT_EQ(f.fmt.mSampleRate, e.rate);
  EXPECT_EQ(f.fmt.mChannelsPerFrame, e.channels);
  EXPECT_EQ(f.minSampleRate, e.minRate);
  EXPECT_EQ(f.maxSampleRate, e.maxRate);
  EXPECT_TRUE(f.isLPCM());
}

// The row names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Ranking, FormatSelectionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatRankingTest, EarlierFormatsWinTiesAndOtherEncodingsAreSkipped) {
  const auto lpcm = [](uint32_t bits, double rate) {
    AudioFormat f = AudioFormat::buildWithFormat(makeLinearPCMFormat(bits, 4, false, true, 2, rate));
    f.minSampleRate = f.maxSampleRate = static_cast<int64_t>(rate);
    return f;
  };
  const AudioFormat current = AudioFormat::buildWithFormat(makeLinearPCMFormat(16, 2, false, true, 2, 44100));
  AudioFormat first = lpcm(24, 96000);
  AudioFormat second = lpcm(24, 96000);
  second.fmt.mBytesPerFrame = 6;  // tells the two apart; the ranking does not look at it
  // Listed first and with the most bits, so a choice by order or by greatest depth alone would
  // return it.
  AudioFormat encoded = lpcm(32, 96000);
  encoded.fmt.mFormatID = fourCharCode("ac-3");
  const AudioFormat chosen = selectFormat(current, {encoded, first, second}, 2, 96000, 24, false, 0);
  EXPECT_EQ(chosen, first);
  // The largest bits count every format, encoded ones too.
  EXPECT_EQ(maxBitDepthOf({encoded, first, second}, 0), 32);
}

class DeviceAnswersTest : public ::testing::Test {
 protected:
  DeviceAnswersTest() {
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
  }
  test::ScopedTestSettings settings;
};

TEST_F(DeviceAnswersTest, MaxBitDepthHonoursOnlyACeiling) {
  test::ScopedSimulatedDriver driver(deviceSet(44100, kIntegerPair));
  const auto proxy = OutputDeviceProxy::buildWithOutputDevice(
      AudioDevice::buildWithAudioDeviceID(driver.id("table-dac"), nullptr));
  ASSERT_NE(proxy, nullptr);
  // A limit of 20 comes down to the deepest format that fits, 16 bits. With 8 neither format fits
  // and the answer is 0, not the current 24 bits.
  for (const auto& [limit, bits] :
       {std::pair<int64_t, int64_t>{0, 24}, {1, 24}, {16, 16}, {20, 16}, {8, 0}}) {
    SCOPED_TRACE(limit);
    // Set after the proxy was built: maxBitDepth has to follow the stored limit at each call.
    CorePlayerPreferences::instance().setLimitBitDepth(limit);
    EXPECT_EQ(proxy->maxBitDepth(), bits);
  }
  // The limit is still 8 here, so this also shows that the depth ceiling does not lower the
  // maximum rate.
  EXPECT_EQ(proxy->maxSampleRate(), 96000);
  // The device is in integer mode (non-mixable 24-bit) and the proxy says so.
  EXPECT_TRUE(proxy->isIntegerMode());
  EXPECT_EQ(proxy->uid(), "table-dac");
  EXPECT_EQ(OutputDeviceProxy::buildWithOutputDevice(nullptr), nullptr);
}

TEST_F(DeviceAnswersTest, NoStandardRateMeansNoMaximumRate) {
  test::ScopedSimulatedDriver driver(
      deviceSet(22050, stereoStream(R"([ { "bits": 16, "bytes": 2, "rates": [22050, 32000] } ])", 0)));
  const auto proxy = OutputDeviceProxy::buildWithOutputDevice(
      AudioDevice::buildWithAudioDeviceID(driver.id("table-dac"), nullptr));
  ASSERT_NE(proxy, nullptr);
  // The listed 22050 and 32000 do not count towards the maximum, so the answer is 0 rather than
  // 32000.
  EXPECT_EQ(proxy->maxSampleRate(), 0);
  // The stream leaves out the mixable key and its format counts as mixable, hence no integer mode.
  EXPECT_FALSE(proxy->isIntegerMode());
}

}  // namespace
}  // namespace orvalis

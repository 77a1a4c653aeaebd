#include <gtest/gtest.h>

#include <algorithm>

#include "platform/hal/simulated/SimulatedDeviceSet.h"

namespace orvalis {
namespace {

const SimulatedDeviceDescription* find(const SimulatedDeviceSet& set, const std::string& uid) {
  for (const auto& d : set.devices)
    if (d.uid == uid) return &d;
  return nullptr;
}

struct BuiltInCase {
  const char* uid;
  uint32_t transport;
  size_t streams;
  uint32_t channelsOfFirst;
  uint32_t left, right;
  SimulatedVolumeKind volume;
  double lowestRate, highestRate;
  std::vector<uint32_t> bits;  // distinct bit depths offered
  bool hasFloat;
};

TEST(SimulatedDeviceSetTest, BuiltInSetHoldsTheDevicesTheOutputSubsystemIsTestedOn) {
  const auto set = builtInSimulatedDeviceSet();
  const BuiltInCase cases[] = {
      {"orvalis-sim-dac",
       kAudioDeviceTransportTypeUSB,
       1,
       2,
       1,
       2,
       SimulatedVolumeKind::scalar,
       44100,
       768000,
       {16, 24, 32},
       true},
      {"orvalis-sim-studio8",
       kAudioDeviceTransportTypeUSB,
       1,
       8,
       3,
       4,
       SimulatedVolumeKind::virtualMaster,
       44100,
       192000,
       {24, 32},
       true},
      {"orvalis-sim-split",
       kAudioDeviceTransportTypePCI,
       2,
       1,
       1,
       2,
       SimulatedVolumeKind::scalar,
       44100,
       96000,
       {24},
       false},
      {"orvalis-sim-airplay",
       kAudioDeviceTransportTypeAirPlay,
       1,
       2,
       1,
       2,
       SimulatedVolumeKind::virtualMaster,
       44100,
       44100,
       {16},
       false},
      {"orvalis-sim-48k",
       kAudioDeviceTransportTypeUSB,
       1,
       2,
       1,
       2,
       SimulatedVolumeKind::none,
       48000,
       192000,
       {24, 32},
       true},
      {"orvalis-sim-speakers",
       kAudioDeviceTransportTypeBuiltIn,
       1,
       2,
       1,
       2,
       SimulatedVolumeKind::scalar,
       44100,
       48000,
       {16},
       false},
  };
  ASSERT_EQ(set.devices.size(), std::size(cases));
  EXPECT_EQ(set.defaultOutputUid, "orvalis-sim-speakers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto* d = find(set, c.uid);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->name.empty());
    EXPECT_EQ(d->transportType, c.transport);
    ASSERT_EQ(d->streams.size(), c.streams);
    EXPECT_EQ(d->streams[0].channels, c.channelsOfFirst);
    EXPECT_EQ(d->preferredLeft, c.left);
    EXPECT_EQ(d->preferredRight, c.right);
    EXPECT_EQ(d->volumeKind, c.volume);
    ASSERT_FALSE(d->nominalRates.empty());
    EXPECT_EQ(d->nominalRates.front().mMinimum, c.lowestRate);
    EXPECT_EQ(d->nominalRates.back().mMaximum, c.highestRate);
    std::vector<uint32_t> bits;
    bool hasFloat = false;
    for (const auto& f : d->streams[0].formats) {
      if (std::find(bits.begin(), bits.end(), f.mFormat.mBitsPerChannel) == bits.end())
        bits.push_back(f.mFormat.mBitsPerChannel);
      hasFloat = hasFloat || (f.mFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    }
    std::sort(bits.begin(), bits.end());
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(hasFloat, c.hasFloat);
  }
}

TEST(SimulatedDeviceSetTest, FormatsBecomeRecordsWithTheirRates) {
  std::string error;
  const auto set =
      parseSimulatedDeviceSet(R"({"devices": [{"uid": "x", "streams": [{"channels": 2, "formats": [
      {"bits": 24, "bytes": 4, "type": "int", "mixable": false, "rates": [44100, 96000]},
      {"bits": 32, "type": "float", "rateRange": [44100, 192000]}]}]}]})",
                              &error);
  ASSERT_TRUE(set) << error;
  const auto& formats = set->devices[0].streams[0].formats;
  ASSERT_EQ(formats.size(), 3u);
  // 24 bits high in a 4-byte container, non-mixable.
  EXPECT_EQ(formats[0].mFormat.mFormatFlags,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsNonMixable);
  EXPECT_EQ(formats[0].mFormat.mBytesPerFrame, 8u);
  EXPECT_EQ(formats[0].mFormat.mSampleRate, 44100);
  EXPECT_EQ(formats[1].mSampleRateRange, (AudioValueRange{96000, 96000}));
  // A range format carries rate 0 and its range.
  EXPECT_EQ(formats[2].mFormat.mSampleRate, 0);
  EXPECT_EQ(formats[2].mSampleRateRange, (AudioValueRange{44100, 192000}));
  EXPECT_EQ(formats[2].mFormat.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  // Nominal rates default to the formats' rates and ranges.
  EXPECT_EQ(set->devices[0].nominalRates.size(), 3u);
}

TEST(SimulatedDeviceSetTest, RejectsDescriptionsItCannotRepresent) {
  const struct {
    const char* what;
    const char* json;
  } cases[] = {
      {"not JSON", "{devices: ["},
      {"no device list", R"({"device": []})"},
      {"device without uid", R"({"devices": [{"name": "a"}]})"},
      {"two devices with one uid", R"({"devices": [{"uid": "a"}, {"uid": "a"}]})"},
      {"bits wider than bytes",
       R"({"devices": [{"uid": "a", "streams": [{"formats": [{"bits": 24, "bytes": 2, "rates": [44100]}]}]}]})"},
      {"format without rates", R"({"devices": [{"uid": "a", "streams": [{"formats": [{"bits": 16}]}]}]})"},
      {"current format outside the list",
       R"({"devices": [{"uid": "a", "streams": [{"current": 1, "formats": [{"bits": 16, "rates": [44100]}]}]}]})"},
      {"buffer size outside its range",
       R"({"devices": [{"uid": "a", "bufferFrameSize": 9000, "bufferFrameSizeRange": [14, 4096]}]})"},
      {"unknown fault", R"({"devices": [{"uid": "a", "faults": {"refuse": ["teleport"]}}]})"},
      {"transport not four characters", R"({"devices": [{"uid": "a", "transport": "usb"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(parseSimulatedDeviceSet(c.json, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace orvalis

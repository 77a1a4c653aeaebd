/*
 * Checks the built-in set of simulated devices and the parser that makes such sets from JSON.
 * parseSimulatedDeviceSet() answers an optional set and, when it refuses, fills an error string;
 * most tests run a table of descriptions through it and look at one or both. They draw a line
 * between two kinds of trouble: a description with impossible values is refused as a whole, while
 * a device that is merely unable to play stays in the set and is named in its unplayable list.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/hal/simulated/SimulatedDeviceSet.h"

namespace orvalis {
namespace {

// The answer points into the set's own vector, so it is valid only as long as the set lives
// unchanged. It is null when no device has the uid.
const SimulatedDeviceDescription* find(const SimulatedDeviceSet& set, const std::string& uid) {
  for (const auto& d : set.devices)
    if (d.uid == uid) return &d;
  return nullptr;
}

// What one built-in device must look like. The channel count, the bit depths and the float flag
// describe its first stream only; for the split device that is one of two mono streams.
struct BuiltInCase {
  const char* uid;
  uint32_t transport;
  size_t streams;
  uint32_t channelsOfFirst;
  uint32_t left, right;
  SimulatedVolumeKind volume;
  // Compared with the minimum of the first nominal range and the maximum of the last, so the
  // device must list its ranges in ascending order.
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
  // The loop looks up just the devices of the table, so this count is what catches one that was
  // added to the set without a row here.
  ASSERT_EQ(set.devices.size(), std::size(cases));
  EXPECT_EQ(set.defaultOutputUid, "orvalis-sim-speakers");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto* d = find(set, c.uid);
    // An ASSERT, because the lines below dereference the pointer; it ends the whole test and not
    // just this row.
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
      // Formats may share a bit depth and differ in rate or type, so each depth is collected once.
      if (std::find(bits.begin(), bits.end(), f.mFormat.mBitsPerChannel) == bits.end())
        bits.push_back(f.mFormat.mBitsPerChannel);
      hasFloat = hasFloat || (f.mFormat.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
    }
    // Puts the depths in the ascending order of the table, which leaves the order of the formats
    // themselves unchecked.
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
  // The first entry lists two rates and becomes two records, one per rate. The second has a rate
  // range and becomes a single record.
  ASSERT_EQ(formats.size(), 3u);
  // 24 bits high in a 4-byte container, non-mixable.
  EXPECT_EQ(formats[0].mFormat.mFormatFlags,
            kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsNonMixable);
  // Two channels of 4 bytes each. The 24 valid bits do not count here; packed samples would give
  // 6.
  EXPECT_EQ(formats[0].mFormat.mBytesPerFrame, 8u);
  EXPECT_EQ(formats[0].mFormat.mSampleRate, 44100);
  // A record for a single rate has a range whose two ends are that rate.
  EXPECT_EQ(formats[1].mSampleRateRange, (AudioValueRange{96000, 96000}));
  // A range format carries rate 0 and its range.
  EXPECT_EQ(formats[2].mFormat.mSampleRate, 0);
  // The range is kept whole and not split into the usual rates within it.
  EXPECT_EQ(formats[2].mSampleRateRange, (AudioValueRange{44100, 192000}));
  EXPECT_EQ(formats[2].mFormat.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  // Nominal rates default to the formats' rates and ranges.
  EXPECT_EQ(set->devices[0].nominalRates.size(), 3u);
  EXPECT_EQ(set->devices[0].removeAfterCycles, 0u);  // never removed unless asked
  // This device has no streams at all and still parses: a uid is enough for a description to be
  // accepted. Its faults are stored for later use, the refusal as one entry and the removal as a
  // number of cycles.
  const auto removed = parseSimulatedDeviceSet(
      R"({"devices": [{"uid": "x", "faults": {"refuse": ["rate"], "removeAfterCycles": 100}}]})", &error);
  ASSERT_TRUE(removed) << error;
  EXPECT_EQ(removed->devices[0].removeAfterCycles, 100u);
  EXPECT_EQ(removed->devices[0].refused.size(), 1u);
}

TEST(SimulatedDeviceSetTest, RejectsDescriptionsItCannotRepresent) {
  // Each row is meant to be wrong in one way. The current format is an index from 0, so 1 is
  // outside a list of one; a buffer of 9000 frames exceeds the range's end of 4096; 24 bits do not
  // fit in 2 bytes; and "usb" has three characters where a transport code has four.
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
      {"removal after no cycle", R"({"devices": [{"uid": "a", "faults": {"removeAfterCycles": 0}}]})"},
      {"removal after part of a cycle",
       R"({"devices": [{"uid": "a", "faults": {"removeAfterCycles": 2.5}}]})"},
      {"removal after a text", R"({"devices": [{"uid": "a", "faults": {"removeAfterCycles": "10"}}]})"},
      {"transport not four characters", R"({"devices": [{"uid": "a", "transport": "usb"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh string for each row, so that a message left by an earlier row cannot satisfy the
    // check for a reason.
    std::string error;
    EXPECT_FALSE(parseSimulatedDeviceSet(c.json, &error).has_value());
    EXPECT_FALSE(error.empty());
  }
}

// A device entry "a" with one stream of the given format and extra fields.
std::string deviceWith(const std::string& format, const std::string& extra = "") {
  // The extra text is pasted right after the name, so it must start with a comma when it is not
  // empty. The format text lands inside the list's brackets and may therefore hold several objects
  // separated by commas. The stream has two channels, which a format can contradict with a
  // "channels" of its own.
  return R"({"devices": [{"uid": "a", "name": "Box")" + extra +
         R"(, "streams": [{"channels": 2, "formats": [)" + format + "]}]}]}";
}

TEST(SimulatedDeviceSetTest, RefusesValuesNoDeviceCouldServeNamingTheDeviceAndTheReason) {
  // A valid format for the rows whose bad value sits in a device field, so that nothing else can
  // cause the refusal.
  const std::string ok = R"({"bits": 16, "rates": [44100]})";
  // The reason is a part of the message and not all of it: often the quoted name of the field,
  // otherwise a piece of the rule. Flags of 9 combine Core Audio's float bit (1) and packed bit
  // (8), so 24 bits then mean a float of 3 bytes. Three streams of 128 channels make 384, above
  // the 256 allowed in all.
  const struct {
    const char* what;
    std::string json;
    const char* reason;
  } cases[] = {
      {.what = "64-bit integers",
       .json = deviceWith(R"({"bits": 64, "bytes": 8, "rates": [44100]})"),
       .reason = "integer format has 1 to 32 bits"},
      {.what = "255-bit integers",
       .json = deviceWith(R"({"bits": 255, "rates": [44100]})"),
       .reason = "\"bits\""},
      {.what = "huge bits", .json = deviceWith(R"({"bits": 1e300, "rates": [44100]})"), .reason = "\"bits\""},
      {.what = "no bytes",
       .json = deviceWith(R"({"bits": 8, "bytes": 0, "rates": [44100]})"),
       .reason = "\"bytes\""},
      {.what = "a 16-bit float",
       .json = deviceWith(R"({"bits": 16, "type": "float", "rates": [44100]})"),
       .reason = "float format"},
      {.what = "an unknown type",
       .json = deviceWith(R"({"bits": 16, "type": "double", "rates": [44100]})"),
       .reason = "\"type\""},
      {.what = "flags making 24-bit floats of 3 bytes",
       .json = deviceWith(R"({"bits": 24, "flags": 9, "rates": [44100]})"),
       .reason = "float format"},
      {.what = "10^6 channels",
       .json = deviceWith(R"({"bits": 16, "channels": 1000000, "rates": [44100]})"),
       .reason = "\"channels\""},
      {.what = "384 channels in all",
       .json = R"({"devices": [{"uid": "a", "streams": [)" +
               std::string(R"({"channels": 128, "formats": [{"bits": 16, "rates": [44100]}]},)") +
               R"({"channels": 128, "formats": [{"bits": 16, "rates": [44100]}]},)" +
               R"({"channels": 128, "formats": [{"bits": 16, "rates": [44100]}]}]}]})",
       .reason = "256 channels in all"},
      {.what = "a rate of 10^9",
       .json = deviceWith(R"({"bits": 16, "rates": [1e9]})"),
       .reason = "\"rates\""},
      {.what = "a negative rate",
       .json = deviceWith(R"({"bits": 16, "rates": [-44100]})"),
       .reason = "\"rates\""},
      {.what = "a rate range to 10^9",
       .json = deviceWith(R"({"bits": 16, "rateRange": [44100, 1e9]})"),
       .reason = "\"rateRange\""},
      {.what = "a nominal rate of 10^9",
       .json = deviceWith(ok, R"(, "nominalRate": 1e9)"),
       .reason = "\"nominalRate\""},
      {.what = "nominal rates to 10^9",
       .json = deviceWith(ok, R"(, "nominalRates": [[44100, 1e9]])"),
       .reason = "\"nominalRates\""},
      {.what = "a buffer size of 0",
       .json = deviceWith(ok, R"(, "bufferFrameSize": 0, "bufferFrameSizeRange": [0, 4096])"),
       .reason = "\"bufferFrameSizeRange\""},
      {.what = "a buffer size of 10^9",
       .json = deviceWith(ok, R"(, "bufferFrameSize": 1000000000, "bufferFrameSizeRange": [14, 1e9])"),
       .reason = "\"bufferFrameSizeRange\""},
      {.what = "a fractional buffer size",
       .json = deviceWith(ok, R"(, "bufferFrameSize": 511.5)"),
       .reason = "\"bufferFrameSize\" must be a whole number"},
      {.what = "a huge cycle usage",
       .json = deviceWith(ok, R"(, "ioCycleUsage": 1e300)"),
       .reason = "\"ioCycleUsage\""},
      {.what = "a huge volume",
       .json = deviceWith(ok, R"(, "volume": {"scalar": 1e300})"),
       .reason = "\"scalar\""},
      {.what = "a huge hog pid", .json = deviceWith(ok, R"(, "hogPid": 1e300)"), .reason = "\"hogPid\""},
      {.what = "a negative stereo channel",
       .json = deviceWith(ok, R"(, "preferredStereo": [-1, 2])"),
       .reason = "\"left\""},
      {.what = "a negative current format",
       .json =
           R"({"devices": [{"uid": "a", "streams": [{"current": -1, "formats": [{"bits": 16, "rates": [44100]}]}]}]})",
       .reason = "\"current\""},
      {.what = "a name that is a number",
       .json = R"({"devices": [{"uid": "a", "name": 5}]})",
       .reason = "\"name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(parseSimulatedDeviceSet(c.json, &error).has_value());
    // Searching backwards from position 0 can match at the very start only, so this demands that
    // the message begins with "device ".
    EXPECT_EQ(error.rfind("device ", 0), 0u) << error;
    // The uid in its quotes must appear, whether or not the device has a usable name as well; one
    // row gives a number as its name.
    EXPECT_NE(error.find("\"a\""), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // The room left for real devices: 32-bit integers, 64-bit floats, 768 kHz.
  std::string error;
  // The other side of the limits: values this large must still be accepted. The buffer size of
  // 65536 is also the end of its range, whose start is 1, and the range format goes up to 1536000
  // Hz. The format argument holds two objects here.
  EXPECT_TRUE(
      parseSimulatedDeviceSet(deviceWith(R"({"bits": 32, "rates": [768000]},
                                                    {"bits": 64, "type": "float", "rateRange": [44100, 1536000]})",
                                         R"(, "bufferFrameSize": 65536, "bufferFrameSizeRange": [1, 65536])"),
                              &error))
      << error;
}

TEST(SimulatedDeviceSetTest, DevicesThatCannotPlayAreNamedWithTheReason) {
  std::string error;
  // Three devices cannot play: "beyond" has 2 channels but wants 7 and 8, "mono" has channel 1 but
  // not 2, and "input-only" has no output. The other two must not be reported: "wide" has channel
  // 1 of its pair although 9 lies past its 8 channels, and "split" gets its two channels from two
  // mono streams, with its pair left to the default.
  const auto set = parseSimulatedDeviceSet(R"({"devices": [
    {"uid": "beyond", "name": "Beyond", "preferredStereo": [7, 8], "streams": [
      {"channels": 2, "formats": [{"bits": 16, "rates": [44100]}]}]},
    {"uid": "mono", "preferredStereo": [1, 2], "streams": [
      {"channels": 1, "formats": [{"bits": 16, "rates": [44100]}]}]},
    {"uid": "input-only", "streams": [
      {"direction": "input", "channels": 2, "formats": [{"bits": 16, "rates": [44100]}]}]},
    {"uid": "wide", "preferredStereo": [1, 9], "streams": [
      {"channels": 8, "formats": [{"bits": 16, "channels": 8, "rates": [44100]}]}]},
    {"uid": "split", "streams": [
      {"startingChannel": 1, "channels": 1, "formats": [{"bits": 16, "channels": 1, "rates": [44100]}]},
      {"startingChannel": 2, "channels": 1, "formats": [{"bits": 16, "channels": 1, "rates": [44100]}]}]}]})",
                                           &error);
  // Being unable to play is no parse error, so the set must be there.
  ASSERT_TRUE(set) << error;
  // They stay in the set, as such hardware stays on a system.
  EXPECT_EQ(set->devices.size(), 5u);
  // Comparing the whole list also proves that "wide" and "split" are absent and that the order
  // follows the description. A device with a name is given by name and uid, one without by its uid
  // alone.
  EXPECT_EQ(
      set->unplayable,
      (std::vector<std::string>{
          "device \"Beyond\" (\"beyond\") cannot play: its stereo pair (channels 7 and 8) lies beyond its "
          "output channels",
          "device \"mono\" cannot play: its stereo pair (channels 1 and 2) has only one channel on its "
          "output streams",
          "device \"input-only\" cannot play: it has no output stream"}));
  // The built-in devices must each have a stereo pair they can play, or the list would name them.
  EXPECT_TRUE(builtInSimulatedDeviceSet().unplayable.empty());
}

}  // namespace
}  // namespace orvalis

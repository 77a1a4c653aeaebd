// Reads of the device model against data shapes only a fake layer produces.
#include <gtest/gtest.h>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/AudioStream.h"
#include "FakeHalDriver.h"
#include "platform/hal/simulated/SimulatedDeviceSet.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

// The expected description text contains both IDs as "Device Id: 10" and "Stream ID: 11", so a
// change here has to be made there too.
constexpr AudioObjectID kDevice = 10;
constexpr AudioObjectID kStream = 11;

// Describes one complete stereo device that tests then alter or cut down. The available sample
// rates, the stream configuration, the transport and the volume are left out on purpose of the
// shared table, so reading them fails unless a test adds them.
class DeviceReadsTest : public ::testing::Test {
 protected:
  DeviceReadsTest() {
    fake->setString(kDevice, kAudioObjectPropertyName, "Fake DAC");
    fake->setString(kDevice, kAudioDevicePropertyDeviceUID, "fake-uid");
    fake->setString(kDevice, kAudioDevicePropertyModelUID, "fake-model");
    fake->setValue(kDevice, kAudioDevicePropertyPreferredChannelsForStereo, std::array<uint32_t, 2>{1, 2});
    fake->setList(kDevice, kAudioDevicePropertyStreams, std::vector<AudioObjectID>{kStream});
    fake->setValue(kDevice, kAudioDevicePropertyNominalSampleRate, 88200.0);
    fake->setValue(kDevice, kAudioDevicePropertyBufferFrameSize, uint32_t(512));
    fake->setValue(kDevice, kAudioDevicePropertyBufferFrameSizeRange, AudioValueRange{14, 4096});
    fake->setValue(kDevice, kAudioDevicePropertyHogMode, int32_t(-1));
    fake->setValue(kStream, kAudioStreamPropertyStartingChannel, uint32_t(1));
    const auto f = makeLinearPCMFormat(24, 4, false, false, 2, 88200);
    fake->setValue(kStream, kAudioStreamPropertyPhysicalFormat, f);
    fake->setList(kStream, kAudioStreamPropertyAvailablePhysicalFormats,
                  std::vector<AudioStreamRangedDescription>{{f, {88200, 88200}}});
  }
  test::ScopedFakeHalDriver fake;
  test::ScopedCapturingLogger log;
};

TEST_F(DeviceReadsTest, SupportedRatesAreTheStandardRatesTheRangesCover) {
  // The first two ranges are single points and give 44100 and 48000. The third is continuous, and
  // the standard rates within it, both ends included, are 88200, 96000, 176400 and 192000.
  fake->setList(kDevice, kAudioDevicePropertyAvailableNominalSampleRates,
                std::vector<AudioValueRange>{{44100, 44100}, {48000, 48000}, {88200, 192000}});
  const auto device = AudioDevice::buildWithAudioDeviceID(kDevice, nullptr);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->supportedSampleRates(),
            (std::vector<int64_t>{44100, 48000, 88200, 96000, 176400, 192000}));
  EXPECT_EQ(device->sampleRate(), 88200);
  // The rate line prints the ranges and not the list of rates: a range with equal ends appears as
  // one number in kHz, such as 44.1, and a real one as 88.2-192.0.
  const std::string expected =
      "Name: Fake DAC\nUID:fake-uid\nModel UID: fake-model\nDevice Id: 10\nHogged: NO\n"
      "Frame Buffer Sizes: 14 - 4096\nCurrent Frame Buffer Size: 512\nLeft Channel: 1\tRight Channel: 2\n"
      "Sample Rates: 44.1  48.0  88.2-192.0  \n\nAudio Streams:\n" +
      device->leftAudioStream()->description();
  EXPECT_EQ(device->description(), expected);
  const std::string stream = device->leftAudioStream()->description();
  EXPECT_EQ(
      stream,
      "Stream ID: 11\nStream Number: 0\nStarting Channel: 1\nTotal Channels: 2\nTotal Physical Formats: 1\n\n"
      "Physical Format 1:\n" +
          device->leftAudioStream()->allPhysicalFormats()[0].description() + "\n\n");
}

TEST_F(DeviceReadsTest, UnreadableRangesLeaveNoRatesAndNoRateLine) {
  // The fixture sets no available rates, so that read fails. The device must still be built, with
  // an empty list and without the line in its description.
  const auto device = AudioDevice::buildWithAudioDeviceID(kDevice, nullptr);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->supportedSampleRates().empty());
  EXPECT_EQ(device->description().find("Sample Rates"), std::string::npos);
  // Stream configuration cannot be read either: logged with the status.
  EXPECT_EQ(device->streamConfiguration(), nullptr);
  EXPECT_TRUE(log->contains("Error getting stream configuration: " +
                            std::to_string(kAudioHardwareUnknownPropertyError)));
}

TEST_F(DeviceReadsTest, AFormatListShorterThanOneEntryIsEmpty) {
  // One entry is a 40-byte format followed by a 16-byte rate range, 56 bytes in all. With 55 bytes
  // not a single whole entry fits, so the list must come out empty and the partial entry must not
  // be read.
  std::vector<uint8_t> cut(55, 0);
  fake->set(kStream, kAudioStreamPropertyAvailablePhysicalFormats, cut);
  const auto stream = AudioStream::buildWithStreamId(kStream, 0);
  stream->postInit();
  EXPECT_TRUE(stream->allPhysicalFormats().empty());
  EXPECT_EQ(stream->totalChannels(), 0u);
  EXPECT_FALSE(stream->hasStereoFormat());
  // Without a stream that can carry two channels there is no device.
  EXPECT_EQ(AudioDevice::buildWithAudioDeviceID(kDevice, nullptr), nullptr);
}

TEST_F(DeviceReadsTest, FailedReadsLeaveEmptyValues) {
  // The table knows no object 99, so its reads fail and the values stay at zero or empty. The
  // index 3 survives because it is passed in and not read.
  const auto stream = AudioStream::buildWithStreamId(99, 3);
  stream->postInit();
  EXPECT_EQ(stream->startingChannel(), 0);
  EXPECT_EQ(stream->streamIdx(), 3);
  EXPECT_EQ(stream->currentPhysicalFormat(), AudioFormat{});
  // A failed read gives no value at all, which callers can tell apart from a device whose stream
  // list is empty.
  EXPECT_FALSE(AudioStream::allAudioStreamIDsForDeviceId(99).has_value());
  // This device is readable but has no volume or transport entry. Such optional properties may be
  // missing without stopping the device from being built.
  const auto device = AudioDevice::buildWithAudioDeviceID(kDevice, nullptr);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->volumeControl(), nullptr);
  EXPECT_FALSE(device->isAirPlay());
}

}  // namespace
}  // namespace orvalis

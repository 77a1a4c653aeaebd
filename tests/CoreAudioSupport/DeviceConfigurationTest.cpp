// Configuring a device for a track and giving it back, against the
// simulated driver; writes are counted by a layer in front of it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CountingHalDriver.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "platform/info/PlatformInfo.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// Spliced unchanged into the device description. Index 0 is 16-bit mixable, 1 is 24-bit mixable
// and 2 is 24-bit non-mixable, the one that gives integer mode; DeviceShape::current picks by
// these positions.
const char* const kFormats = R"([
  { "bits": 16, "bytes": 2, "rates": [44100, 48000, 96000] },
  { "bits": 24, "bytes": 4, "rates": [44100, 48000, 96000] },
  { "bits": 24, "bytes": 4, "mixable": false, "rates": [44100, 48000, 96000] } ])";

// What a test can vary about the simulated device. The defaults give one 16-bit mixable stream,
// 512 frames and no owner. Tests name just the fields they change, and designated initialisers
// must follow the declaration order.
struct DeviceShape {
  int current = 0;  // index into kFormats
  int streams = 1;
  uint32_t bufferFrameSize = 512;
  uint32_t maxBufferFrameSize = 4096;
  bool stickyMaximum = false;
  // The process that holds the device exclusively; -1 means nobody does.
  int32_t hogPid = -1;
  const char* transport = "usb ";
  // A JSON object, pasted in without quoting, so it must be valid JSON by itself.
  const char* faults = "{}";
};

// Builds the JSON for a single device that starts at 44100. Streams are stereo and lie side by
// side: stream 0 starts at channel 1, stream 1 at channel 3. Each offers the whole kFormats list.
std::string deviceSet(const DeviceShape& d) {
  std::string streams;
  for (int i = 0; i < d.streams; ++i) {
    if (i) streams += ", ";
    streams += R"({ "startingChannel": )" + std::to_string(1 + 2 * i) + R"(, "channels": 2, "current": )" +
               std::to_string(d.current) + R"(, "formats": )" + kFormats + " }";
  }
  return R"({ "devices": [ { "name": "Config DAC", "uid": "config-dac", "nominalRate": 44100, "transport": ")" +
         std::string(d.transport) + R"(", "bufferFrameSize": )" + std::to_string(d.bufferFrameSize) +
         R"(, "bufferFrameSizeRange": [14, )" + std::to_string(d.maxBufferFrameSize) +
         R"(], "stickyMaximum": )" + (d.stickyMaximum ? "true" : "false") + R"(, "hogPid": )" +
         std::to_string(d.hogPid) + R"(, "faults": )" + d.faults + R"(, "streams": [ )" + streams +
         " ] } ] }";
}

// Picks the container to match kFormats: 16 bits go in 2 bytes, other depths in 4. The result has
// two channels.
AudioFormat linearPCM(uint32_t bits, bool mixable, double rate) {
  return AudioFormat::buildWithFormat(makeLinearPCMFormat(bits, bits == 16 ? 2 : 4, false, mixable, 2, rate));
}

// Leaves out the sample rate and byte counts; tests check the rate separately through
// sampleRate().
bool sameLayout(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
  return a.mBitsPerChannel == b.mBitsPerChannel && a.mFormatFlags == b.mFormatFlags &&
         a.mChannelsPerFrame == b.mChannelsPerFrame && a.mFormatID == b.mFormatID;
}

// Settings as a launch leaves them, the log captured, a simulated driver with
// a counting layer in front of it.
class ConfigurationFixture {
 protected:
  // The members are already in place here, so the device is built last and its calls go through
  // the counting layer. Defaults are registered before they are committed, giving each test the
  // same starting settings.
  explicit ConfigurationFixture(const DeviceShape& shape) : driver(deviceSet(shape)) {
    CorePlayerPreferences::instance().registerDefaults();
    const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
    advanced->registerDefaults();
    advanced->registerService();
    settings->commitDefaults();
    device = AudioDevice::buildWithAudioDeviceID(driver.id("config-dac"), nullptr);
  }

  // Goes through the device, so a test that releases it has to save the ID first.
  AudioObjectID id() const { return device->deviceId(); }
  AudioStreamBasicDescription streamFormat(size_t i) const {
    return device->allStreams()[i]->currentPhysicalFormat().fmt;
  }
  // Asks the hardware layer directly and not AudioDevice. The starting value of -1 equals none of
  // the expected fractions, so a read that stores nothing cannot pass.
  float cycleUsage() const {
    float usage = -1;
    AudioObjectGetValue(id(), {kAudioDevicePropertyIOCycleUsage, kAudioObjectPropertyScopeGlobal, 0}, &usage);
    return usage;
  }

  // The order matters on the way out, when members are destroyed from last to first. The device
  // goes first and can still give its settings back through the layer, then the counting layer is
  // taken out, then the simulated driver goes.
  test::ScopedCapturingLogger log;
  test::ScopedTestSettings settings;
  test::ScopedSimulatedDriver driver;
  test::ScopedCountingHalDriver counting;
  std::shared_ptr<AudioDevice> device;
};

// One row of the table below: the device as found, what is asked of it, and what must be seen
// afterwards.
struct ConfigurationCase {
  const char* name;
  DeviceShape shape;
  AudioFormat asked;
  bool useMaxBufferSize;
  int64_t ioCycleUsageLevel;
  // Expected.
  uint64_t rateWrites;
  // Counted for each stream on its own, so two streams with 1 here mean two writes in total.
  uint64_t formatWritesPerStream;
  int64_t bufferSize;
  // In these rows it is true where the final size is also the device's maximum: 4096 of 4096 is
  // sticky, but 4096 of 6000 is not.
  bool sticky;
  float cycleUsage;
};
// GoogleTest finds this by its name and prints the case name in failures instead of the raw bytes
// of the struct.
void PrintTo(const ConfigurationCase& c, std::ostream* os) {
  *os << c.name;
}

// After the format come the maximum-size preference, the usage level, rate writes, format writes,
// buffer size, stickiness and cycle usage. With the preference off, 512 stays, integer mode brings
// 1024 down to 512, and a device at its maximum of 4096 steps down to 2048. With it on, the size
// goes to the largest power of two in range, so 6000 gives 4096.
const ConfigurationCase kConfigurations[] = {
    {"NewRateThenOneFormatChangePerStream",
     {.streams = 2},
     linearPCM(24, true, 96000),
     false,
     7,
     1,
     1,
     512,
     false,
     1.0f},
    {"AlreadyInTheFormatWritesNothing", {}, linearPCM(16, true, 44100), false, 2, 0, 0, 512, false, 0.4f},
    {"IntegerModeCapsTheBufferAt512",
     {.current = 2, .bufferFrameSize = 1024},
     linearPCM(24, false, 44100),
     false,
     0,
     0,
     0,
     512,
     false,
     0.1f},
    {"AtTheMaximumStepsDownOnePowerOfTwo",
     {.bufferFrameSize = 4096},
     linearPCM(16, true, 44100),
     false,
     5,
     0,
     0,
     2048,
     false,
     1.0f},
    {"AMaximumThatFollowsBecomesSticky",
     {.bufferFrameSize = 4096, .stickyMaximum = true},
     linearPCM(16, true, 44100),
     false,
     5,
     0,
     0,
     2048,
     true,
     1.0f},
    {"UseMaxBufferSizeTakesTheMaximum", {}, linearPCM(16, true, 44100), true, 4, 0, 0, 4096, true, 0.8f},
    {"UseMaxBufferSizeRoundsDownToAPowerOfTwo",
     {.maxBufferFrameSize = 6000},
     linearPCM(16, true, 44100),
     true,
     3,
     0,
     0,
     4096,
     false,
     0.6f},
};

// ConfigurationFixture is the first base and so is built before the test base. GetParam can be
// used that early because it is a static member in GoogleTest.
class DeviceConfigurationTest : public ConfigurationFixture,
                                public ::testing::TestWithParam<ConfigurationCase> {
 protected:
  DeviceConfigurationTest() : ConfigurationFixture(GetParam().shape) {}
};

TEST_P(DeviceConfigurationTest, AppliesTheFormatBufferSizeAndCycleUsage) {
  const ConfigurationCase& c = GetParam();
  ASSERT_NE(device, nullptr);
  // Both preferences go in before configureWithFormat, the call whose outcome they are meant to
  // change.
  CorePlayerPreferences::instance().setUseMaxBufferSize(c.useMaxBufferSize);
  CoreAudioOutputAdvancedPreferences::instance()->setIoCycleUsageLevel(c.ioCycleUsageLevel);

  device->configureWithFormat(c.asked);

  EXPECT_TRUE(device->started());
  EXPECT_TRUE(device->isHogged());
  // A device already at the asked rate must get no write at all, not a write of the same value.
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyNominalSampleRate), c.rateWrites);
  for (size_t i = 0; i < device->allStreams().size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(counting->writes(device->allStreams()[i]->streamId(), kAudioStreamPropertyPhysicalFormat),
              c.formatWritesPerStream);
    EXPECT_TRUE(sameLayout(streamFormat(i), c.asked.fmt));
  }
  EXPECT_EQ(device->sampleRate(), static_cast<int64_t>(c.asked.fmt.mSampleRate));
  EXPECT_EQ(device->bufferSize(), c.bufferSize);
  // The size is written once if it has to change and not at all otherwise: 512 to 4096 is one
  // write, 512 to 512 none.
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyBufferFrameSize),
            c.bufferSize == GetParam().shape.bufferFrameSize ? 0u : 1u);
  EXPECT_EQ(device->hasStickyBufferSizeRange(), c.sticky);
  // The size found before configuring is remembered, even where it did not change, so that
  // shutdown can return to it.
  EXPECT_EQ(device->originalBufferSize(), GetParam().shape.bufferFrameSize);
  // Polled, as the value may take a moment to arrive; a failure prints the last value read.
  EXPECT_TRUE(test::eventually([&] { return cycleUsage() == c.cycleUsage; })) << cycleUsage();
  EXPECT_TRUE(log->contains("HOG Mode: YES"));
  EXPECT_TRUE(log->contains("Frame Buffer Size: " + std::to_string(c.bufferSize)));
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(EdgeCases, DeviceConfigurationTest, ::testing::ValuesIn(kConfigurations),
                         [](const auto& info) { return std::string(info.param.name); });

// The default argument lets plain TEST_F tests use the standard device, while derived fixtures
// pass a shape of their own.
class DeviceRestorationTest : public ConfigurationFixture, public ::testing::Test {
 protected:
  explicit DeviceRestorationTest(const DeviceShape& shape = {}) : ConfigurationFixture(shape) {}
};

TEST_F(DeviceRestorationTest, LogsWhatTheDeviceReportsAfterTheChanges) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(24, false, 96000));
  // 24 bits in 4 bytes sit high in their container; a non-mixable stream
  // shows clients its integer format.
  const std::string flags =
      "[ kAudioFormatFlagIsSignedInteger kAudioFormatFlagIsAlignedHigh kAudioFormatFlagIsNonMixable ]";
  // The 8 is the frame size, 2 channels of 4 bytes each. The packed flag is missing because 24
  // bits do not fill 4 bytes.
  EXPECT_TRUE(log->contains("Physical: 24 / 96000 / 2 / 8 / " + flags))
      << ::testing::PrintToString(log->messages());
  EXPECT_TRUE(log->contains("Virtual: 24 / 96000 / 2 / 8 / " + flags));
  EXPECT_TRUE(log->contains("HOG Mode: YES"));
  EXPECT_TRUE(log->contains("Frame Buffer Size: 512"));
}

// Moves the size, rate and format away from what was found, so that shutdown has something to
// restore in each step. The hog mode write comes last, which means the device is still held while
// its settings are put back.
TEST_F(DeviceRestorationTest, ShutdownGivesBackSizeThenRateAndFormatsThenHog) {
  ASSERT_NE(device, nullptr);
  const AudioStreamBasicDescription original = streamFormat(0);
  CorePlayerPreferences::instance().setUseMaxBufferSize(true);
  device->configureWithFormat(linearPCM(24, true, 96000));
  ASSERT_EQ(device->bufferSize(), 4096);
  ASSERT_EQ(device->sampleRate(), 96000);
  // Drops the writes made while configuring, so that the comparison below sees those of shutdown
  // alone.
  counting->clearWriteOrder();

  device->shutdown();

  EXPECT_FALSE(device->started());
  EXPECT_EQ(device->bufferSize(), 512);
  EXPECT_EQ(device->sampleRate(), 44100);
  EXPECT_TRUE(test::eventually([&] { return sameLayout(streamFormat(0), original); }));
  EXPECT_EQ(device->readExclusivePid(), -1);
  // Once the size is restored the remembered one is cleared to 0. In integer mode, tested next, it
  // is kept.
  EXPECT_EQ(device->originalBufferSize(), 0);
  const std::vector<test::CountingHalDriver::Key> expected{
      {id(), kAudioDevicePropertyBufferFrameSize},
      {id(), kAudioDevicePropertyNominalSampleRate},
      {device->allStreams()[0]->streamId(), kAudioStreamPropertyPhysicalFormat},
      {id(), kAudioDevicePropertyHogMode},
  };
  EXPECT_EQ(counting->writeOrder(), expected);
  // The device registers its listeners with itself as the context, so this balance covers its own
  // and nobody else's.
  EXPECT_EQ(counting->outstandingListeners(device.get()), 0);
}

// With the maximum-size preference on, integer mode takes 4096 and is not capped at 512. Shutdown
// then leaves that size in place, but still returns the rate to 44100 and the format to 16 bits.
TEST_F(DeviceRestorationTest, IntegerModeShutdownKeepsTheBufferSizeAndRestoresTheFormat) {
  ASSERT_NE(device, nullptr);
  CorePlayerPreferences::instance().setUseMaxBufferSize(true);
  device->configureWithFormat(linearPCM(24, false, 96000));
  ASSERT_TRUE(device->isIntegerMode());
  ASSERT_EQ(device->bufferSize(), 4096);
  device->shutdown();
  EXPECT_EQ(device->bufferSize(), 4096);
  EXPECT_EQ(device->sampleRate(), 44100);
  EXPECT_TRUE(test::eventually([&] { return !device->isIntegerMode(); }));
  EXPECT_EQ(streamFormat(0).mBitsPerChannel, 16u);
  // The size found first is still remembered for a later restoration.
  EXPECT_EQ(device->originalBufferSize(), 512);
}

TEST_F(DeviceRestorationTest, ListenerIsRegisteredOncePerDeviceAndGoneAfterShutdown) {
  ASSERT_NE(device, nullptr);
  void* const context = device.get();
  // One listener per stream on top of 6 for the device, so 7 with the single stream used here.
  const uint64_t perRegistration = 6 + device->allStreams().size();
  device->configureWithFormat(linearPCM(24, true, 96000));
  device->configureWithFormat(linearPCM(16, true, 44100));
  // Two configurations without a shutdown between them must add up to one registration: 7
  // additions, not 14.
  EXPECT_EQ(counting->listenerAdditions(context), perRegistration);
  device->shutdown();
  EXPECT_EQ(counting->outstandingListeners(context), 0);

  // Configured again after a shutdown: registered again, once.
  device->configureWithFormat(linearPCM(24, true, 48000));
  // Additions do not go down on removal, so the second registration brings the total to 14.
  EXPECT_EQ(counting->listenerAdditions(context), 2 * perRegistration);
  device->shutdown();
  EXPECT_EQ(counting->outstandingListeners(context), 0);

  // Notifications after the object is gone reach nobody (ASan would see a
  // call into the freed device).
  const AudioObjectID deviceId = id();
  device.reset();
  // Changing the owner and injecting an overload both touch properties of a device whose object is
  // gone; a listener left behind would be called with a dangling context.
  driver->setHogOwner(deviceId, 4242);
  driver->injectOverload(deviceId);
  driver->setHogOwner(deviceId, -1);
  EXPECT_FALSE(log->contains("Overload!"));
}

// Neither stop nor shutdown is called here: destroying the object has to stop the procedure and
// restore the settings by itself.
TEST_F(DeviceRestorationTest, ReleasingAStartedDeviceGivesItBack) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(24, true, 96000));
  ASSERT_TRUE(device->start([](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                               AudioBufferList*, const AudioTimeStamp*) {}));
  const AudioObjectID deviceId = id();
  device.reset();
  // A new object for the same ID shows the state left in the hardware, not values cached by the
  // released one.
  const auto fresh = AudioDevice::buildWithAudioDeviceID(deviceId, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->running());
  EXPECT_EQ(fresh->sampleRate(), 44100);
  EXPECT_EQ(fresh->readExclusivePid(), -1);
  EXPECT_EQ(counting->outstandingListeners(nullptr), 0);
}

// Asks by rate, depth and a flag instead of a complete format. The proxy must settle on the 24-bit
// non-mixable entry, and its shutdown must reach the device underneath.
TEST_F(DeviceRestorationTest, TheProxyConfiguresTheFormatItChooses) {
  ASSERT_NE(device, nullptr);
  const auto proxy = OutputDeviceProxy::buildWithOutputDevice(device);
  proxy->configureWithSampleRate(96000, 24, true);
  EXPECT_EQ(proxy->sampleRate(), 96000);
  EXPECT_TRUE(proxy->isIntegerMode());
  EXPECT_EQ(proxy->physicalFormat().fmt.mBitsPerChannel, 24u);
  EXPECT_TRUE(device->started());
  proxy->shutdown();
  EXPECT_FALSE(device->started());
  EXPECT_FALSE(proxy->isIntegerMode());
}

class HeldByAnotherProcessTest : public DeviceRestorationTest {
 protected:
  // 4242 stands for a foreign process that holds the device from the start.
  HeldByAnotherProcessTest() : DeviceRestorationTest({.hogPid = 4242}) {}
};

TEST_F(HeldByAnotherProcessTest, IsLoggedAndConfiguredWithoutHog) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(24, true, 96000));
  EXPECT_TRUE(log->contains("Another process (4242) already has exclusive access to device Config DAC"));
  EXPECT_TRUE(log->contains("HOG Mode: NO"));
  EXPECT_FALSE(device->isHogged());
  // No attempt is made to take the device: the owner is noticed first, so nothing is written. Rate
  // and format are still changed.
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyHogMode), 0u);
  EXPECT_EQ(device->sampleRate(), 96000);
  EXPECT_TRUE(test::eventually([&] { return streamFormat(0).mBitsPerChannel == 24; }));
  // Giving back leaves the other process's hold alone.
  device->shutdown();
  EXPECT_EQ(device->readExclusivePid(), 4242);
  EXPECT_EQ(device->sampleRate(), 44100);
}

class AirPlayConfigurationTest : public DeviceRestorationTest {
 protected:
  AirPlayConfigurationTest() : DeviceRestorationTest({.transport = "airp"}) {}
  // The platform override is shared by the whole process. Resetting it here, not at the end of the
  // test, also covers a test that stops at a failed assertion.
  ~AirPlayConfigurationTest() override { PlatformInfo::reset(); }
};

TEST_F(AirPlayConfigurationTest, IsTakenExclusivelyOnlyOnOlderSystems) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(16, true, 44100));
  EXPECT_FALSE(device->isHogged());
  device->shutdown();

  PlatformInfo info = PlatformInfo::newest();
  info.appKitVersionNumber = 1504;
  // The device object stays the same across the override, so the platform version has to be looked
  // up on each configuration and not stored when the device is built.
  PlatformInfo::override(info);
  device->configureWithFormat(linearPCM(16, true, 44100));
  EXPECT_TRUE(device->isHogged());
  device->shutdown();
  EXPECT_EQ(device->readExclusivePid(), -1);
}

// Stream usage is written only for devices with more than one stream, so these tests need a second
// one.
class TwoStreamTest : public DeviceRestorationTest {
 protected:
  TwoStreamTest() : DeviceRestorationTest({.streams = 2}) {}
};

TEST_F(TwoStreamTest, StreamUsageNamesTheIOProcedureOnceOneExists) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(16, true, 44100));
  // Before the first start there is no procedure to name; the layer says no.
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyIOProcStreamUsage), 1u);
  // The first write is refused and logged, but configuring carries on, as the successful start
  // below shows.
  EXPECT_EQ(log->count("Error setting stream usage ("), 1u);
  ASSERT_TRUE(device->start([](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                               AudioBufferList*, const AudioTimeStamp*) {}));
  // Stopping must keep the procedure: the next configuration writes the usage a second time, and
  // the error count stays at 1 because there is now a procedure to name.
  device->stop();
  device->configureWithFormat(linearPCM(24, true, 48000));
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyIOProcStreamUsage), 2u);
  EXPECT_EQ(log->count("Error setting stream usage ("), 1u);
}

// The counterpart to the two-stream test: with a single stream the property is not written, so
// there is no refusal to log either.
TEST_F(DeviceRestorationTest, OneStreamNeedsNoStreamUsage) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(16, true, 44100));
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyIOProcStreamUsage), 0u);
}

// Sets up two different failures: rate changes are turned down with an error, while buffer size
// changes take effect without a notification.
class FaultyDeviceTest : public DeviceRestorationTest {
 protected:
  FaultyDeviceTest()
      : DeviceRestorationTest({.faults = R"({ "refuse": ["rate"], "unannounced": ["bufferSize"] })"}) {}
};

TEST_F(FaultyDeviceTest, RefusedAndUnconfirmedChangesAreLoggedAndTheStepsGoOn) {
  ASSERT_NE(device, nullptr);
  CorePlayerPreferences::instance().setUseMaxBufferSize(true);
  // The device is already at 44100, so this call needs no rate change and meets just the silent
  // buffer size. The next one asks for 48000 and runs into the refusal.
  device->configureWithFormat(linearPCM(24, true, 44100));
  device->configureWithFormat(linearPCM(24, true, 48000));
  EXPECT_TRUE(log->contains("Failed to set sample rate 48000: " +
                            std::to_string(kAudioHardwareIllegalOperationError)));
  // The buffer size was applied but never announced: one time-out, logged
  // with its bit, and the later steps still ran.
  EXPECT_TRUE(log->contains("Timed out on configuration: 4"));
  // The second configuration finds 4096 already in place and does not write it again, even though
  // the first change was never confirmed.
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyBufferFrameSize), 1u);
  EXPECT_EQ(device->bufferSize(), 4096);
  // Both configurations got as far as logging their result, one after the time-out and one after
  // the refused rate.
  EXPECT_EQ(log->count("HOG Mode: YES"), 2u);
  EXPECT_TRUE(device->started());
}

// Hardware rounds what it is asked for: a device of 96-frame granularity
// confirms 2016 frames for 2048. The confirmation is a success, at once,
// and the size the device applied is the one used.
class TopOfTheRangeTest : public DeviceRestorationTest {
 protected:
  // Starting at the maximum of 4096 forces a step down to 2048, which is the write that the
  // granularity then alters.
  TopOfTheRangeTest() : DeviceRestorationTest({.bufferFrameSize = 4096}) {}
};

TEST_F(TopOfTheRangeTest, AConfirmedChangeToAnotherValueThanAskedIsASuccess) {
  ASSERT_NE(device, nullptr);
  // Has to be set before configuring, since it affects later writes only. 2048 is 21 whole steps
  // of 96 and a remainder, so 2016 reaches the driver.
  counting->setBufferFrameGranularity(96);
  device->configureWithFormat(linearPCM(16, true, 44100));
  EXPECT_EQ(device->bufferSize(), 2016);
  // The wait must end on the notification itself; comparing with the 2048 asked for would run into
  // the time-out.
  EXPECT_FALSE(log->contains("Timed out on configuration"));
  EXPECT_TRUE(log->contains("Frame Buffer Size: 2016"));
}

// Starts at the top of a range whose maximum does not stay at 4096 once the size goes down.
class StickyRangeTest : public DeviceRestorationTest {
 protected:
  StickyRangeTest() : DeviceRestorationTest({.bufferFrameSize = 4096, .stickyMaximum = true}) {}
};

TEST_F(StickyRangeTest, LaterConfigurationsLeaveTheStickySizeAlone) {
  ASSERT_NE(device, nullptr);
  device->configureWithFormat(linearPCM(16, true, 44100));
  ASSERT_EQ(device->bufferSize(), 2048);
  // After the step down, 2048 is both the size and the maximum. Without this mark the next
  // configuration would again find the device at its maximum and halve it to 1024.
  ASSERT_TRUE(device->hasStickyBufferSizeRange());
  device->configureWithFormat(linearPCM(24, true, 48000));
  EXPECT_EQ(device->bufferSize(), 2048);
  EXPECT_EQ(counting->writes(id(), kAudioDevicePropertyBufferFrameSize), 1u);
  // The remembered size is the one found first; a second configuration must not replace it with
  // 2048.
  EXPECT_EQ(device->originalBufferSize(), 4096);
}

// Levels 0 to 4 have fractions of their own. 5 and anything else, including negative levels, give
// 1.0, so an odd stored setting ends in full use and not in an error.
TEST(IOCycleUsageTest, LevelsMapToFractionsAndOthersToFullUse) {
  for (const auto& [level, usage] : {std::pair<int64_t, float>{0, 0.1f},
                                     {1, 0.2f},
                                     {2, 0.4f},
                                     {3, 0.6f},
                                     {4, 0.8f},
                                     {5, 1.0f},
                                     {6, 1.0f},
                                     {9, 1.0f},
                                     {-1, 1.0f}}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(AudioDevice::ioCycleUsageForLevel(level), usage);
  }
}

}  // namespace
}  // namespace orvalis

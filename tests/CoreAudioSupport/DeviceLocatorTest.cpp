// Device lookup, the one-object-per-device cache, removal and the device
// repository, over simulated devices.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "CoreAudioSupport/CoreAudioOutputPlugin.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CountingHalDriver.h"
#include "FakeHalDriver.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// Runs the locator against a simulated driver whose hardware is the JSON below: default speakers,
// a DAC, an AirPlay device and an input-only one. A test looks devices up, changes the driver or
// the preferences, and looks again, comparing shared pointers where object identity matters.
// Removal tests configure the device before taking it away, then pump the main run loop, where the
// removal is completed. The second fixture also starts the plugin, which registers a locator of
// its own with the repository singleton. The preferences, the repository and the shutdown handler
// are reached through static calls, so the fixtures set them up or clear them around a test.
const char* const kDevices = R"({
  "defaultOutput": "loc-speakers",
  "devices": [
    { "name": "Loc Speakers", "uid": "loc-speakers", "transport": "bltn",
      "streams": [ { "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100, 48000] } ] } ] },
    { "name": "Loc DAC", "uid": "loc-dac",
      "streams": [ { "channels": 2, "formats": [ { "bits": 24, "bytes": 4, "rates": [44100, 96000] } ] } ] },
    { "name": "Loc AirPlay", "uid": "loc-airplay", "transport": "airp",
      "streams": [ { "startingChannel": 0, "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] },
    { "name": "Loc Mic", "uid": "loc-mic",
      "streams": [ { "direction": "input", "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] }
  ] })";

// Keeps the order and any duplicates, so comparing the result with a list checks both as well as
// membership. Entries must not be null.
std::vector<std::string> uids(const std::vector<std::shared_ptr<OutputDevice>>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d->uid());
  return out;
}

// Members are built in the order declared and destroyed in reverse: the driver is in place before
// the locator exists and is still there when the locator goes.
class DeviceLocatorTest : public ::testing::Test {
 protected:
  DeviceLocatorTest() {
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
  }
  // The handler is static, and tests install lambdas that capture a local counter by reference.
  // That counter is gone once the test body returns, so the handler must not stay installed.
  ~DeviceLocatorTest() override { AbstractCoreAudioLocator::setPlayerShutdown(nullptr); }

  test::ScopedCapturingLogger log;
  test::ScopedTestSettings settings;
  test::ScopedSimulatedDriver driver{kDevices};
  // Held by pointer so that a test can drop the locator while it still holds one of its devices.
  std::shared_ptr<CoreAudioOutputLocator> locator = std::make_shared<CoreAudioOutputLocator>();
};

TEST_F(DeviceLocatorTest, ListsOutputDevicesOnceEachInTheSystemsOrder) {
  const auto first = locator->allDevices();
  EXPECT_EQ(uids(first), (std::vector<std::string>{"loc-speakers", "loc-dac", "loc-airplay"}));
  const auto again = locator->allDevices();
  ASSERT_EQ(again.size(), first.size());
  // Compares the pointers, not the UIDs: the second listing must return the same objects, and so
  // must the lookup by UID below.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i], first[i]);
  EXPECT_EQ(locator->deviceForUID("loc-dac"), first[1]);
  EXPECT_EQ(locator->name(), "Core Audio");
  EXPECT_EQ(locator->preferencePane(), "CoreAudioOutputAdvanced");
}

TEST_F(DeviceLocatorTest, TheDefaultDeviceIsTheObjectALaterListingReturns) {
  // Here the default lookup comes first, on an empty cache, so it is the listing that has to find
  // an object made by another path.
  const auto byDefault = locator->defaultDevice();
  ASSERT_NE(byDefault, nullptr);
  EXPECT_EQ(byDefault->uid(), "loc-speakers");
  const auto listed = locator->allDevices();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], byDefault);
}

TEST_F(DeviceLocatorTest, UnknownOrEmptyUIDsFindNothing) {
  test::ScopedCountingHalDriver counting;
  // An empty UID is answered without asking the driver, so the count stays at 0; the unknown one
  // below costs exactly one read.
  EXPECT_EQ(locator->deviceForUID(""), nullptr);
  EXPECT_EQ(counting->readsOf(kAudioHardwarePropertyDeviceForUID), 0u);
  EXPECT_EQ(locator->deviceForUID("no-such-device"), nullptr);
  EXPECT_EQ(counting->readsOf(kAudioHardwarePropertyDeviceForUID), 1u);
  // A device without an output stream cannot be represented at all.
  EXPECT_EQ(locator->deviceForUID("loc-mic"), nullptr);
}

TEST_F(DeviceLocatorTest, AirPlayDevicesAreTakenAndGivenBackTogether) {
  // The lookup returns the general device type, while the hog state is on AudioDevice. A device of
  // another type would give null here and stop the test at the assertions.
  const auto airplay = std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID("loc-airplay"));
  const auto dac = std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID("loc-dac"));
  ASSERT_NE(airplay, nullptr);
  ASSERT_NE(dac, nullptr);
  locator->hogAirPlayDevices();
  EXPECT_EQ(airplay->readExclusivePid(), SimulatedDriver::ownPid());
  EXPECT_TRUE(airplay->isHogged());
  // In Core Audio a hog owner of -1 means that no process holds the device. The DAC's entry has no
  // "airp" transport, so it must stay at -1 while the AirPlay device is taken.
  EXPECT_EQ(dac->readExclusivePid(), -1);
  locator->releaseAirPlayDevices();
  EXPECT_EQ(airplay->readExclusivePid(), -1);
}

TEST_F(DeviceLocatorTest, ARemovedDeviceIsForgottenAndTheComebackGetsAFreshObject) {
  int shutdowns = 0;
  AbstractCoreAudioLocator::setPlayerShutdown([&] { ++shutdowns; });
  // This reference is kept to the end of the test. With the old object still alive its address
  // cannot be reused, so the later check that the comeback is a different object is a real one.
  const auto dac = std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID("loc-dac"));
  ASSERT_NE(dac, nullptr);
  // A configured device listens for its removal.
  dac->configureWithFormat(dac->physicalFormat());
  driver->removeDevice(dac->deviceId());
  // The handler is reached through work on the main run loop, so the test has to pump it; 20
  // seconds is only the limit for giving up.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return shutdowns == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(log->contains("Device removed. Stopping playback."));
  EXPECT_EQ(locator->cachedDevice(dac->deviceId()), nullptr);
  EXPECT_EQ(uids(locator->allDevices()), (std::vector<std::string>{"loc-speakers", "loc-airplay"}));

  // The device returns under its old ID and in its old place in the list, so a stale cache entry
  // would show up as the old object.
  driver->restoreDevice(dac->deviceId());
  const auto listed = locator->allDevices();
  ASSERT_EQ(uids(listed), (std::vector<std::string>{"loc-speakers", "loc-dac", "loc-airplay"}));
  EXPECT_NE(listed[1], dac);
  EXPECT_EQ(locator->cachedDevice(dac->deviceId()), listed[1]);
}

TEST_F(DeviceLocatorTest, RemovalWithoutARegisteredPlayerOnlyForgetsTheDevice) {
  const auto dac = std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID("loc-dac"));
  ASSERT_NE(dac, nullptr);
  dac->configureWithFormat(dac->physicalFormat());
  driver->removeDevice(dac->deviceId());
  // No handler is installed in this test, so there is no counter to wait for; the emptied cache
  // entry is the sign that the removal was handled.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return locator->cachedDevice(dac->deviceId()) == nullptr; },
                                       std::chrono::seconds(20)));
}

// The notification thread queues the removal with a reference of its own; the
// main thread may forget the device and let go of it before that thread has
// returned. The last reference must still be dropped on the main thread: a
// device shut down on the notification thread waits there for notifications
// that thread would deliver (and may take the driver down with it). The race
// is narrow, hence the rounds.
TEST_F(DeviceLocatorTest, ADeviceForgottenOnRemovalIsShutDownOnTheMainThread) {
  test::ScopedCountingHalDriver counting;
  for (int round = 0; round < 1000; ++round) {
    auto dac = std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID("loc-dac"));
    ASSERT_NE(dac, nullptr);
    dac->configureWithFormat(dac->physicalFormat());
    // The ID and the address are copied out because both are needed after the reference is
    // dropped. The address serves only as the key under which the listeners were counted and is
    // not dereferenced.
    const AudioObjectID id = dac->deviceId();
    void* const context = dac.get();
    driver->removeDevice(id);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return locator->cachedDevice(id) == nullptr; },
                                         std::chrono::seconds(20)));
    // The cache has let go by now, so what may remain besides this reference is the notification
    // thread's. Dropping it here opens the race the test is about.
    dac.reset();
    ASSERT_TRUE(test::eventually([&] { return counting->outstandingListeners(context) == 0; })) << round;
    // The test body itself runs on the main thread, so its own thread ID is the one expected. The
    // listeners are removed as the device shuts down, which makes their removal show where that
    // happened.
    ASSERT_EQ(counting->listenerRemovalThread(context), std::this_thread::get_id()) << "round " << round;
    // The next round looks the same UID up again and needs the device present.
    driver->restoreDevice(id);
  }
}

TEST_F(DeviceLocatorTest, ADeviceOutlivingItsLocatorReportsItsRemovalToNobody) {
  int shutdowns = 0;
  AbstractCoreAudioLocator::setPlayerShutdown([&] { ++shutdowns; });
  const auto dac = std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID("loc-dac"));
  ASSERT_NE(dac, nullptr);
  dac->configureWithFormat(dac->physicalFormat());
  locator.reset();
  EXPECT_EQ(dac->delegate(), nullptr);
  driver->removeDevice(dac->deviceId());
  // The counter is expected to stay at 0 and so cannot be waited for; the log line shows that the
  // device did notice its removal.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return log->contains("Device removed. Stopping playback."); },
                                       std::chrono::seconds(20)));
  EXPECT_EQ(shutdowns, 0);
}

TEST_F(DeviceLocatorTest, ConcurrentLookupsShareOneObjectPerDevice) {
  std::vector<std::shared_ptr<OutputDevice>> seen(8);
  std::vector<std::thread> threads;
  // The cache starts empty, so the threads race to create the device. Odd slots ask by UID and
  // even ones take index 1 of the listing, which is the DAC as well. Each thread writes only its
  // own slot, and the slots are read after the joins.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back(
        [&, i] { seen[i] = i % 2 ? locator->deviceForUID("loc-dac") : locator->allDevices()[1]; });
  for (auto& t : threads) t.join();
  for (const auto& d : seen) EXPECT_EQ(d, seen[0]);
}

TEST(DeviceLocatorFakeTest, ADeviceWithoutOutputChannelsIsCachedButNeverListed) {
  constexpr AudioObjectID kDevice = 10, kStream = 11;
  test::ScopedFakeHalDriver fake;
  fake->setList(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, std::vector<AudioObjectID>{kDevice});
  fake->setValue(kDevice, kAudioDevicePropertyPreferredChannelsForStereo, std::array<uint32_t, 2>{1, 2});
  fake->setList(kDevice, kAudioDevicePropertyStreams, std::vector<AudioObjectID>{kStream});
  fake->setValue(kStream, kAudioStreamPropertyStartingChannel, uint32_t(1));
  const auto f = makeLinearPCMFormat(16, 2, false, true, 2, 44100);
  fake->setValue(kStream, kAudioStreamPropertyPhysicalFormat, f);
  fake->setList(kStream, kAudioStreamPropertyAvailablePhysicalFormats,
                std::vector<AudioStreamRangedDescription>{{f, {44100, 44100}}});
  // One buffer, no channels.
  std::vector<uint8_t> configuration(audioBufferListSize(1), 0);
  // An AudioBufferList begins with a 32-bit buffer count, so on a little-endian machine a 1 in the
  // first byte means one buffer. The remaining zeros leave that buffer with a channel count of 0.
  configuration[0] = 1;
  fake->set(kDevice, kAudioDevicePropertyStreamConfiguration, configuration);

  CoreAudioOutputLocator locator;
  EXPECT_TRUE(locator.allDevices().empty());
  const auto cached = locator.cachedDevice(kDevice);
  ASSERT_NE(cached, nullptr);
  EXPECT_FALSE(cached->isOutputDevice());
  // The fake was given no default output device, and 0 is Core Audio's ID for no object.
  EXPECT_EQ(AbstractCoreAudioLocator::defaultAudioDeviceID(), 0u);
}

class OutputDeviceRepositoryTest : public DeviceLocatorTest {
 protected:
  OutputDeviceRepositoryTest() { plugin.onStart(); }
  // Runs before the base fixture is torn down, so the simulated driver is still there. Some tests
  // have already stopped the plugin by then, so onStop must bear a second call.
  ~OutputDeviceRepositoryTest() override { plugin.onStop(); }
  CoreAudioOutputPlugin plugin;
  OutputDeviceRepository& repository = OutputDeviceRepository::instance();
};

TEST_F(OutputDeviceRepositoryTest, ThePluginsLocatorIsTheConfiguredOne) {
  EXPECT_EQ(plugin.name(), "CoreAudioOutput");
  const auto configured = repository.configuredLocator();
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured, repository.locatorForName("Core Audio"));
  EXPECT_EQ(configured.get(), static_cast<OutputDeviceLocator*>(plugin.locator().get()));
  EXPECT_EQ(repository.locatorForName("ALSA"), nullptr);
}

TEST_F(OutputDeviceRepositoryTest, CurrentDeviceIsTheConfiguredOneElseTheSystemDefault) {
  // With no UID set there is no configured device, yet there is a current one: only currentDevice
  // falls back to the system default.
  EXPECT_EQ(repository.configuredDevice(), nullptr);
  ASSERT_NE(repository.currentDevice(), nullptr);
  EXPECT_EQ(repository.currentDevice()->uid(), "loc-speakers");

  CorePlayerPreferences::instance().setOutputDeviceUID("loc-dac");
  ASSERT_NE(repository.configuredDevice(), nullptr);
  EXPECT_EQ(repository.configuredDevice()->uid(), "loc-dac");
  EXPECT_EQ(repository.currentDevice(), repository.configuredDevice());

  // A device that is gone falls back to the default.
  CorePlayerPreferences::instance().setOutputDeviceUID("unplugged-dac");
  EXPECT_EQ(repository.configuredDevice(), nullptr);
  EXPECT_EQ(repository.currentDevice()->uid(), "loc-speakers");
}

TEST_F(OutputDeviceRepositoryTest, NoLocatorOfTheConfiguredNameMeansNoDevice) {
  CorePlayerPreferences::instance().setOutputLocatorName("ALSA");
  CorePlayerPreferences::instance().setOutputDeviceUID("loc-dac");
  // The DAC exists, but without a locator nobody can look it up. Unlike an unknown UID, an unknown
  // locator name does not fall back to the default device.
  EXPECT_EQ(repository.configuredLocator(), nullptr);
  EXPECT_EQ(repository.configuredDevice(), nullptr);
  EXPECT_EQ(repository.currentDevice(), nullptr);
}

TEST_F(OutputDeviceRepositoryTest, TheReasonForNoDeviceNamesTheSettingAndItsValue) {
  EXPECT_EQ(repository.noDeviceReason(false), "");
  CorePlayerPreferences::instance().setOutputDeviceUID("unplugged-dac");
  EXPECT_EQ(repository.noDeviceReason(false), "");  // the default device stands in
  // With true the configured device itself is asked for, so the default no longer counts as a
  // substitute and the missing UID becomes the reason.
  EXPECT_EQ(repository.noDeviceReason(true),
            "the setting _OutputDeviceUID is \"unplugged-dac\": no output device has that UID");
  CorePlayerPreferences::instance().setOutputLocatorName("Core Audi");
  const std::string expected =
      "the setting _OutputLocatorName is \"Core Audi\", which names no device locator (there is \"Core "
      "Audio\")";
  // Both settings are wrong at this point, as the UID is still "unplugged-dac". The locator is
  // reported first, whichever flag is passed.
  EXPECT_EQ(repository.noDeviceReason(false), expected);
  EXPECT_EQ(repository.noDeviceReason(true), expected);
}

TEST_F(OutputDeviceRepositoryTest, StoppingThePluginUnregistersItsLocator) {
  // The base fixture's own locator is not registered, so the plugin's is the only one.
  ASSERT_EQ(repository.allLocators().size(), 1u);
  plugin.onStop();
  EXPECT_TRUE(repository.allLocators().empty());
  EXPECT_EQ(plugin.locator(), nullptr);
  EXPECT_EQ(repository.currentDevice(), nullptr);
}

TEST_F(OutputDeviceRepositoryTest, StoppingThePluginGivesBackEveryConfiguredDevice) {
  CorePlayerPreferences::instance().setUseMaxBufferSize(true);
  AudioObjectID id = 0;
  {
    // The block ends this reference before the plugin stops; otherwise the test would keep the
    // device alive past the stop. Only the ID is carried out.
    const auto device = std::dynamic_pointer_cast<AudioDevice>(repository.currentDevice());
    ASSERT_NE(device, nullptr);
    id = device->deviceId();
    // 48000 is the speakers' other rate, so a return to 44100 can be told from a device that was
    // never changed. The same goes for the buffer size, 4096 here and 512 afterwards.
    device->configureWithFormat(
        AudioFormat::buildWithFormat(makeLinearPCMFormat(16, 2, false, true, 2, 48000)));
    ASSERT_EQ(device->sampleRate(), 48000);
    ASSERT_TRUE(device->isHogged());
    ASSERT_EQ(device->bufferSize(), 4096);
  }
  // What the quit does: the plugin stops and its locator lets go of the devices.
  plugin.onStop();
  // Builds a new object from the ID instead of asking a locator, so the values checked do not come
  // from the object that was configured.
  const auto fresh = AudioDevice::buildWithAudioDeviceID(id, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->sampleRate(), 44100);
  EXPECT_EQ(fresh->bufferSize(), 512);
  EXPECT_EQ(fresh->readExclusivePid(), -1);
}

}  // namespace
}  // namespace orvalis

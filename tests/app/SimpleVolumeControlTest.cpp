/*
 * Runs the volume service against simulated audio devices. The preferences name the output device
 * by UID, SimpleVolumeControl acts on that device, and the tests read the result back through the
 * locator or the control itself. Changes arrive with a delay, so they are polled for instead of
 * being read once. The step arithmetic is checked separately as a pure function, and the last
 * tests cover the links to the player and to the plugin that registers the service.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/FakePlayerStatus.h"
#include "app/MiscPlugin.h"
#include "app/SimpleVolumeControl.h"
#include "app/services/SingletonRepository.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// The three devices differ on purpose: the DAC has volume and mute, the speakers are the system
// default and show whether a call went to the wrong device, and the fixed one has no volume
// control at all.
const char* const kDevices = R"({
  "defaultOutput": "vol-speakers",
  "devices": [
    { "name": "Vol DAC", "uid": "vol-dac",
      "volume": { "control": "scalar", "scalar": 0.5, "minDb": -64, "maxDb": 0 }, "mute": false,
      "streams": [ { "channels": 2, "formats": [ { "bits": 24, "bytes": 4, "rates": [44100, 96000] } ] } ] },
    { "name": "Vol Speakers", "uid": "vol-speakers",
      "volume": { "control": "scalar", "scalar": 0.8, "minDb": -64, "maxDb": 0 },
      "streams": [ { "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] },
    { "name": "Vol Fixed", "uid": "vol-fixed",
      "streams": [ { "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] }
  ] })";

class SimpleVolumeControlTest : public ::testing::Test {
 protected:
  // The defaults are registered before they are committed, and the locator joins the shared
  // repository last, once the simulated driver is running.
  SimpleVolumeControlTest() {
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
    OutputDeviceRepository::instance().registerLocator(locator);
  }
  // This body runs before the members are destroyed, so the repository drops the locator while the
  // driver behind it still exists.
  ~SimpleVolumeControlTest() override { OutputDeviceRepository::instance().unregisterLocator(locator); }

  void configure(const std::optional<std::string>& uid) {
    CorePlayerPreferences::instance().setOutputDeviceUID(uid);
  }
  // The looked-up device is dereferenced without a check, so the UID must be one from kDevices.
  std::shared_ptr<OutputDeviceVolumeControl> device(const std::string& uid) {
    return locator->deviceForUID(uid)->volumeControl();
  }
  // Device changes land after the simulated change delay.
  static bool becomes(const std::function<bool()>& done) { return test::eventually(done); }
  // Polls until the value arrives. The small tolerance allows for rounding in single precision.
  bool volumeIs(float expected) {
    return becomes([&] { return std::fabs(control.volume() - expected) < 1e-6f; });
  }

  test::ScopedTestSettings settings;
  // Declared before the locator and the control, so it is constructed before them and destroyed
  // after them.
  test::ScopedSimulatedDriver driver{kDevices};
  std::shared_ptr<CoreAudioOutputLocator> locator = std::make_shared<CoreAudioOutputLocator>();
  SimpleVolumeControl control;
};

TEST(SimpleVolumeControlSteps, StepsGoToTheNearestStepAndStayInRange) {
  struct Row {
    float volume;
    int steps, direction;
    float expected;
  };
  // The volume is rounded to a whole step, moved by one and limited to 0 to 1. For 0.4 in 64
  // steps, 25.6 rounds to 26, so up gives 27/64 and down 25/64. For 0.53 in 16 steps, 8.48 rounds
  // to 8 and down gives 7/16, or 0.4375.
  const Row rows[] = {
      {.volume = 0.5f, .steps = 16, .direction = +1, .expected = 0.5625f},
      {.volume = 0.03f, .steps = 16, .direction = -1, .expected = 0.0f},
      {.volume = 1.0f, .steps = 16, .direction = +1, .expected = 1.0f},
      {.volume = 0.0f, .steps = 16, .direction = -1, .expected = 0.0f},
      {.volume = 0.4f, .steps = 64, .direction = +1, .expected = 27.0f / 64},
      {.volume = 0.4f, .steps = 64, .direction = -1, .expected = 25.0f / 64},
      // Between steps: to the nearest one first, then one step on.
      {.volume = 0.53f, .steps = 16, .direction = -1, .expected = 0.4375f},
      {.volume = 0.97f, .steps = 16, .direction = +1, .expected = 1.0f},
  };
  for (const auto& row : rows)
    EXPECT_FLOAT_EQ(SimpleVolumeControl::steppedVolume(row.volume, row.steps, row.direction), row.expected)
        << row.volume << " by " << row.direction << "/" << row.steps;
}

TEST_F(SimpleVolumeControlTest, StepsMoveTheConfiguredDevicesHardwareVolume) {
  configure("vol-dac");
  ASSERT_TRUE(control.available());
  // Waits for the starting value, because the step is computed from the current volume.
  ASSERT_TRUE(volumeIs(0.5f));
  control.volumeUp();
  // One sixteenth up from 8/16 is 9/16.
  EXPECT_TRUE(volumeIs(0.5625f));
  control.setVolume(0.4f);
  ASSERT_TRUE(volumeIs(0.4f));
  control.volumeStepUp();
  // The fine step works in 64ths: 0.4 rounds to 26, and 27/64 is 0.421875.
  EXPECT_TRUE(volumeIs(0.421875f));
  control.setVolume(0.03f);
  ASSERT_TRUE(volumeIs(0.03f));
  control.volumeDown();
  EXPECT_TRUE(volumeIs(0.0f));
  // Stepping down to zero also mutes the device.
  EXPECT_TRUE(becomes([&] { return device("vol-dac")->mute(); }));
  // The other devices were not touched.
  EXPECT_DOUBLE_EQ(device("vol-speakers")->hwVolumePercent(), 0.8f);
  EXPECT_EQ(control.volumeStr(), device("vol-dac")->hwVolumeStr());
}

TEST_F(SimpleVolumeControlTest, ToggleMuteFlipsTheDevicesMute) {
  configure("vol-dac");
  control.toggleMute();
  // The first flip has to land before the second toggle, which would otherwise start from the old
  // state.
  EXPECT_TRUE(becomes([&] { return device("vol-dac")->mute(); }));
  control.toggleMute();
  EXPECT_TRUE(becomes([&] { return !device("vol-dac")->mute(); }));
}

TEST_F(SimpleVolumeControlTest, WithoutAConfiguredDeviceOrItsControlThereIsNone) {
  // No configured UID and a device without a volume control must look the same to the caller.
  for (const auto& uid : {std::optional<std::string>(), std::optional<std::string>("vol-fixed")}) {
    configure(uid);
    EXPECT_FALSE(control.available());
    EXPECT_EQ(control.volumeStr(), "0.0 dB");
    // Not a fraction of full volume, so callers need available() before they use the value.
    EXPECT_EQ(control.volume(), 100.0f);
    control.volumeUp();
    control.toggleMute();
  }
  // Nothing reached the default device, which plays while no UID is configured.
  EXPECT_DOUBLE_EQ(device("vol-speakers")->hwVolumePercent(), 0.8f);
  EXPECT_FALSE(device("vol-speakers")->mute());
}

TEST_F(SimpleVolumeControlTest, TheAdjustmentTextIsThePlayers) {
  // No player is registered yet, so the text is empty instead of the call failing.
  EXPECT_EQ(control.volumeAdjustmentStr(), "");
  auto player = std::make_shared<test::FakePlayerStatus>();
  player->adjustment = "-3.0 dB";
  SingletonRepository::instance().registerInstanceForProtocol<PlayerStatus>(player);
  EXPECT_EQ(control.volumeAdjustmentStr(), "-3.0 dB");
  SingletonRepository::instance().unregisterInstanceForProtocol<PlayerStatus>();
}

TEST_F(SimpleVolumeControlTest, TheMiscPluginRegistersTheServiceWhileLoaded) {
  MiscPlugin plugin;
  plugin.onLoad();
  EXPECT_NE(SingletonRepository::instance().instanceForProtocol<VolumeControl>(), nullptr);
  plugin.onUnload();
  EXPECT_EQ(SingletonRepository::instance().instanceForProtocol<VolumeControl>(), nullptr);
}

}  // namespace
}  // namespace orvalis

/*
 * Checks which HAL driver is chosen by environment, setting or name, and what stands in when ALSA
 * cannot serve. The fixture clears the environment variable before each test and makes its
 * settings as volatile values, which are not written to the defaults file. Expectations depend on
 * the machine, so tests ask alsaMachineHasSoundCard() and then take another branch or skip.
 * Drivers built for "auto" are also probed through their properties to see that they could play.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/UserDefaults.h"
#include "platform/hal/AudioHardware.h"
#include "platform/hal/DriverTable.h"
#include "platform/hal/alsa/AlsaCards.h"
#include "platform/hal/alsa/AlsaDriver.h"
#include "platform/hal/alsa/FakeDac.h"
#include "platform/hal/simulated/SimulatedDriver.h"

namespace orvalis {
namespace {

// Sets the driver settings for one test and puts back what was there.
class DriverTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeDacConfig::instance();
    // Copied into a string, because the pointer from getenv may not stay valid once the
    // environment changes.
    if (const char* env = std::getenv("ORVALIS_DRIVER")) savedEnv_ = env;
    ::unsetenv("ORVALIS_DRIVER");
  }
  void TearDown() override {
    setSetting("_Driver", "");
    setSetting("_AlsaPCMs", UserDefaults::Value::array());
    if (savedEnv_) ::setenv("ORVALIS_DRIVER", savedEnv_->c_str(), 1);
  }
  // The key comes without its prefix: "_Driver" is set as "Orvalis_Driver".
  static void setSetting(const std::string& key, UserDefaults::Value value) {
    UserDefaults::standard().setVolatileObject(std::move(value), "Orvalis" + key);
  }
  // A driver that can play: it has a default output with a two-channel stream.
  static void expectUsable(HalDriver& driver) {
    // Walks from the system object to the default output, on to a stream of that device and then
    // to its format. size tells each call how much room there is and may come back changed, so it
    // is set anew every time. A failed ASSERT leaves only this helper, not the calling test.
    AudioObjectID id = 0;
    uint32_t size = sizeof id;
    ASSERT_EQ(driver.getPropertyData(
                  kAudioObjectSystemObject,
                  {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeOutput, 0}, 0, nullptr,
                  &size, &id),
              0);
    ASSERT_NE(id, kAudioObjectUnknown);
    AudioObjectID stream = 0;
    size = sizeof stream;
    ASSERT_EQ(driver.getPropertyData(id, {kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, 0}, 0,
                                     nullptr, &size, &stream),
              0);
    AudioStreamBasicDescription format{};
    size = sizeof format;
    ASSERT_EQ(driver.getPropertyData(stream,
                                     {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0},
                                     0, nullptr, &size, &format),
              0);
    EXPECT_GE(format.mChannelsPerFrame, 2u);
  }
  std::optional<std::string> savedEnv_;
};

TEST_F(DriverTableTest, DriversInOneOrderAndUnknownNamesAnswerNull) {
  std::vector<std::string> names;
  for (const auto& entry : halDriverTable()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alsa", "simulated"}));
  std::string problem;
  EXPECT_EQ(buildHalDriver("coreaudio", &problem), nullptr);
  EXPECT_EQ(problem, "no driver is named \"coreaudio\"");
}

TEST_F(DriverTableTest, TheEnvironmentWinsOverTheSettingAndAutoIsTheDefault) {
  EXPECT_EQ(halDriverChoice(), "auto");
  setSetting("_Driver", "alsa");
  EXPECT_EQ(halDriverChoice(), "alsa");
  ::setenv("ORVALIS_DRIVER", "simulated", 1);
  // The setting still says "alsa" here, so this answer can come only from the environment.
  EXPECT_EQ(halDriverChoice(), "simulated");
}

TEST_F(DriverTableTest, AutoGivesAUsableDriver) {
  // Without named PCMs: ALSA only where there is a sound card.
  std::string problem;
  auto driver = buildHalDriver("auto", &problem);
  ASSERT_NE(driver, nullptr) << problem;
  // "auto" has to agree with the machine. Without a card it turns to the simulated driver, whereas
  // asking for "alsa" by name gives null and a reason, not a silent substitute.
  if (alsaMachineHasSoundCard()) {
    EXPECT_NE(std::dynamic_pointer_cast<AlsaDriver>(driver), nullptr);
  } else {
    EXPECT_NE(std::dynamic_pointer_cast<SimulatedDriver>(driver), nullptr);
    std::string why;
    EXPECT_EQ(buildHalDriver("alsa", &why), nullptr);
    EXPECT_EQ(why, "this machine has no sound card");
  }
  expectUsable(*driver);

  // PCMs named in the settings are devices ALSA can serve.
  // PCMs named in the settings are devices ALSA can serve, except those
  // that convert what they play.
  setSetting("_AlsaPCMs", {"fakedac_s16", "no_such_pcm", "orvalis_plug", "plug:orvalis_null",
                           "orvalis_softvol", "orvalis_null"});
  // Two of the six names may become devices, fakedac_s16 and orvalis_null. The latter is accepted
  // by itself but not as plug:orvalis_null, since ALSA's plug layer converts formats.
  driver = buildHalDriver("auto", &problem);
  const auto alsa = std::dynamic_pointer_cast<AlsaDriver>(driver);
  ASSERT_NE(alsa, nullptr) << problem;
  expectUsable(*driver);
  // A device's UID is "alsa-pcm:" followed by the PCM name, and an ID of 0 means that no such
  // device exists.
  EXPECT_NE(alsa->deviceIdForUid("alsa-pcm:fakedac_s16"), 0u);
  EXPECT_NE(alsa->deviceIdForUid("alsa-pcm:orvalis_null"), 0u);
  EXPECT_EQ(alsa->deviceIds().size(), 2u);
}

TEST_F(DriverTableTest, TheServerFallsBackToTheSimulatedDevicesAndSaysSo) {
  if (alsaMachineHasSoundCard()) GTEST_SKIP() << "this machine has a sound card";
  ::setenv("ORVALIS_DRIVER", "alsa", 1);
  // Installing null takes out the current driver and hands it back, so the driver() call below has
  // to choose one afresh from the environment set above. The earlier driver is reinstalled at the
  // end because the server is shared by the whole process.
  const auto previous = HardwareServer::install(nullptr);
  const auto driver = HardwareServer::driver();
  EXPECT_NE(std::dynamic_pointer_cast<SimulatedDriver>(driver), nullptr);
  EXPECT_EQ(HardwareServer::defaultDriverNote(),
            "no ALSA device (this machine has no sound card): the simulated devices stand in");
  HardwareServer::install(previous);
}

}  // namespace
}  // namespace orvalis

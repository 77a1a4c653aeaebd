/*
 * Builds the text report about audio devices, software versions and settings from known inputs and
 * compares it piece by piece. Two simulated devices, a fixed operating system string and a
 * settings store of its own make the result predictable. The first part is compared exactly,
 * because its order is fixed; the settings are searched line by line and then counted, so their
 * order doesn't matter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/ApplicationInfo.h"
#include "app/DeviceInfoReport.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "platform/info/PlatformInfo.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// The report is expected to list the devices in this order, so swapping them changes the expected
// text.
const char* const kDevices = R"({
  "devices": [
    { "name": "Info DAC", "uid": "info-dac",
      "streams": [ { "channels": 2, "formats": [ { "bits": 24, "bytes": 4, "rates": [44100, 96000] } ] } ] },
    { "name": "Info Speakers", "uid": "info-speakers",
      "streams": [ { "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] }
  ] })";

// Follows each device, the last one included.
constexpr const char* kHyphens = "----------------------\n";

class DeviceInfoReportTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, so the defaults go into the test's settings. They are
  // registered first, since committing can't include what isn't registered yet.
  DeviceInfoReportTest() {
    auto info = PlatformInfo::newest();
    info.operatingSystemVersionString = "Linux 6.1.0";
    PlatformInfo::override(info);
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
  }
  ~DeviceInfoReportTest() override { PlatformInfo::reset(); }

  // The identifier must be one of those in kDevices: the device found is used without a check.
  std::string description(const std::string& uid) {
    return std::dynamic_pointer_cast<AudioDevice>(locator->deviceForUID(uid))->description();
  }

  test::ScopedTestSettings settings{"InfoTest"};
  // Has to stay above the locator, so that the simulated devices are in place when the locator is
  // built.
  test::ScopedSimulatedDriver driver{kDevices};
  std::shared_ptr<CoreAudioOutputLocator> locator = std::make_shared<CoreAudioOutputLocator>();
};

TEST_F(DeviceInfoReportTest, DevicesVersionsAndTheApplicationsSettingsInThatOrder) {
  settings->setString(std::string("info-dac"), "_OutputDeviceUID");
  settings->setBool(true, "_CleanExit");
  // Goes straight into the store, so the key doesn't get the InfoTest prefix that the two calls
  // above add.
  settings.store().setObject("not ours", "SomeOtherProgram_Key");
  const std::string report =
      deviceInfoReport(locator->allDevices(), std::nullopt, settings.store(), "InfoTest");

  const std::string head = description("info-dac") + kHyphens + description("info-speakers") + kHyphens +
                           "\nOperating System: Linux 6.1.0\n" + "iTunes Version: Unknown\n" +
                           "Orvalis Version: " + ApplicationInfo::shortVersion() + "\n\n";
  ASSERT_EQ(report.substr(0, head.size()), head);
  const std::string settingsPart = report.substr(head.size());
  // Stored values and committed defaults alike, each on its own line.
  EXPECT_NE(settingsPart.find("InfoTest_OutputDeviceUID: info-dac\n"), std::string::npos);
  EXPECT_NE(settingsPart.find("InfoTest_CleanExit: 1\n"), std::string::npos);
  EXPECT_NE(settingsPart.find("InfoTest_AnalyticsEnabled: 1\n"), std::string::npos);
  EXPECT_EQ(settingsPart.find("SomeOtherProgram"), std::string::npos);
  size_t lines = 0;
  for (const char c : settingsPart) lines += c == '\n' ? 1 : 0;
  // One line per stored entry except the foreign one: a store of ten entries must give nine lines.
  // A value containing a line break would upset this count.
  EXPECT_EQ(lines, settings.store().dictionaryRepresentation().size() - 1);
}

TEST_F(DeviceInfoReportTest, AKnownPlayerVersionIsShown) {
  const std::string report = deviceInfoReport({}, std::string("1.2.3"), settings.store(), "InfoTest");
  // Searching backwards from position 0 can match only at the start. With no devices, the report
  // must begin with the blank line before the versions.
  EXPECT_EQ(report.rfind("\nOperating System: Linux 6.1.0\niTunes Version: 1.2.3\n", 0), 0u);
}

}  // namespace
}  // namespace orvalis

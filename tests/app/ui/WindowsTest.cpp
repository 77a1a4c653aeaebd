/*
 * Builds the device information and about windows directly, without a menu or an app delegate, and
 * checks the text they show. The fixture supplies settings named "WindowTest" and a simulated
 * driver with two devices, whose list is handed to the device information controller by the test
 * itself. The report is composed when configureWithDevices is called, so changes to settings or
 * player version must be made before that call to appear in it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>

#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/ApplicationInfo.h"
#include "app/ui/AboutController.h"
#include "app/ui/DeviceInfoController.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "platform/ui/UiTestEnvironment.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// The DAC is listed first, so all[0] is the DAC and all[1] the speakers in the tests below.
const char* const kDevices = R"({
  "devices": [
    { "name": "Window DAC", "uid": "window-dac",
      "streams": [ { "channels": 2, "formats": [ { "bits": 24, "bytes": 4, "rates": [44100, 96000] } ] } ] },
    { "name": "Window Speakers", "uid": "window-speakers",
      "streams": [ { "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] }
  ] })";

class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest() {
    test::uiApplication();
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
  }

  test::ScopedTestSettings settings{"WindowTest"};
  test::ScopedSimulatedDriver driver{kDevices};
  std::shared_ptr<CoreAudioOutputLocator> locator = std::make_shared<CoreAudioOutputLocator>();
};

TEST_F(WindowsTest, TheDeviceInformationIsRebuiltEachTimeItIsShown) {
  auto controller = DeviceInfoController::build(settings.store(), "WindowTest");
  controller->showWindow();
  const auto all = locator->allDevices();
  controller->configureWithDevices(all);
  const QString first = controller->textView()->toPlainText();
  EXPECT_TRUE(first.startsWith("Name: Window DAC\n"));
  // No player version source has been set yet, and the report then says "Unknown" instead of
  // dropping the line.
  EXPECT_TRUE(first.contains("iTunes Version: Unknown\n"));
  EXPECT_FALSE(first.contains("WindowTest_FirstLoad: 1"));

  // The settings name is the prefix of the reported key, hence "WindowTest_FirstLoad". The flag
  // shows as 1 once it is set.
  settings->setFirstLoad(true);
  controller->setPlayerVersion([] { return std::optional<std::string>("0.35"); });
  // Passes the speakers alone. The DAC must vanish from the text, which proves that the report
  // replaces the earlier one and is not appended to it.
  controller->configureWithDevices({all[1]});
  const QString second = controller->textView()->toPlainText();
  EXPECT_TRUE(second.startsWith("Name: Window Speakers\n"));
  EXPECT_FALSE(second.contains("Window DAC"));
  EXPECT_TRUE(second.contains("iTunes Version: 0.35\n"));
  EXPECT_TRUE(second.contains("WindowTest_FirstLoad: 1\n"));
  EXPECT_TRUE(controller->textView()->isReadOnly());
}

TEST_F(WindowsTest, TheInstructionNamesTheRunningApplication) {
  auto controller = DeviceInfoController::build(settings.store(), "WindowTest");
  // The display name belongs to the whole process, so it is saved here and put back before the
  // check, keeping the other tests unaffected.
  const QString before = QApplication::applicationDisplayName();
  QApplication::setApplicationDisplayName("Orvalis Beta");
  // Asking for the window is what fills in the instruction, so it has to happen while the changed
  // name is in force. The label keeps "Orvalis Beta" after the name is restored.
  controller->window();
  QApplication::setApplicationDisplayName(before);
  EXPECT_EQ(controller->lblFirstInstruction()->text(),
            QString(DeviceInfoController::kInstruction).replace("Orvalis", "Orvalis Beta"));
}

TEST_F(WindowsTest, TheAboutWindowShowsNameVersionAndALinkedAttribution) {
  auto controller = AboutController::build({.designerName = "Ada Example", .designerDomain = "ada.example"});
  controller->showWindow();
  EXPECT_EQ(controller->appNameLbl()->text(), "Orvalis");
  EXPECT_EQ(controller->versionLbl()->text(), QString("Version ") + ApplicationInfo::shortVersion());
  const QString attribution = controller->attributionLbl()->text();
  EXPECT_TRUE(attribution.startsWith("<span"));
  EXPECT_TRUE(attribution.contains("Ada Example ("));
  EXPECT_TRUE(attribution.contains("<a href=\"http://ada.example/\">"));
  EXPECT_TRUE(attribution.contains("color:#0000ff;text-decoration:underline;"));
  // Without this property a QLabel does not open a clicked link itself but emits linkActivated.
  EXPECT_TRUE(controller->attributionLbl()->openExternalLinks());
  EXPECT_EQ(controller->attributionLbl()->font().pointSize(), 11);
  EXPECT_FALSE(controller->imageView()->pixmap().isNull());
}

}  // namespace
}  // namespace orvalis

/*
 * Runs whole launches and quits of the application inside one test process and checks what they
 * leave behind: settings on disk, the log and the state of the audio devices. Every launch opens
 * the settings file afresh, so one run can affect the next through files under a temporary home
 * directory. A run that skips applicationWillTerminate() plays the crash. The singletons are
 * cleared after each run, or the next one would find instances that belong to the previous
 * delegate.
 */
#include <gtest/gtest.h>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/AppDelegate.h"
#include "app/services/OrvalisLogger.h"
#include "app/services/OrvalisSettings.h"
#include "app/services/SingletonRepository.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

// A plugin that registers a default in onLoad and reads it once started, as
// every preferences singleton does.
class DefaultsPlugin final : public Plugin {
 public:
  // The pointer is borrowed from the fixture, which outlives the plugin, and lets the test see the
  // value after the plugin is gone.
  explicit DefaultsPlugin(int64_t* seen) : seen_(seen) {}
  void onLoad() override {
    SingletonRepository::instance().instanceForProtocol<Settings>()->registerDefaults(
        {{"_PluginDefault", 42}});
  }
  // Reads through the settings service, so it gets 42 only if the defaults were committed between
  // onLoad() and this call.
  void onStart() override {
    *seen_ = SingletonRepository::instance().instanceForProtocol<Settings>()->integerForKey("_PluginDefault");
  }
  std::string name() const override { return "Defaults"; }

 private:
  int64_t* seen_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // The paths are built from home, which therefore has to stay declared before the environment
  // members. With no documents directory set, the log is expected in Documents under the home
  // directory.
  AppDelegateTest()
      : home_("HOME", home.path().string()),
        config_("XDG_CONFIG_HOME", (home / ".config").string()),
        documents_("XDG_DOCUMENTS_DIR", std::nullopt) {}

  // One launch and, unless told otherwise, its clean quit.
  void run(bool quit, const std::string& message = {}) {
    // Declared before the plugins and the delegate, which makes it the last of the three to be
    // destroyed; the delegate is built on both others.
    UserDefaults store(home / ".config" / "orvalis" / "defaults.json");
    PluginManager plugins({[this] { return std::make_unique<DefaultsPlugin>(&pluginSaw); }});
    AppDelegate app(store, plugins, "Orvalis");
    app.applicationDidFinishLaunching();
    if (!message.empty()) OV_LOG("%s", message.c_str());
    if (quit) app.applicationWillTerminate();
    // Runs while the delegate, plugins and store still exist, so no singleton is left to outlive
    // what it may use.
    SingletonRepository::instance().clear();
  }
  std::string log() const { return test::readFile(home / "Documents" / "Orvalis.log"); }
  // Opens the file again instead of asking a running application, so it sees what really reached
  // the disk.
  bool storedCleanExit() const {
    UserDefaults store(home / ".config" / "orvalis" / "defaults.json");
    return store.boolForKey("Orvalis_CleanExit");
  }

  test::TempDir home;
  // Stays -1 if the plugin was never started, which tells that case apart from a missing default.
  int64_t pluginSaw = -1;

 private:
  test::ScopedEnv home_, config_, documents_;
};

TEST_F(AppDelegateTest, DefaultsRegisteredByPluginsAreCommittedBeforeTheyStart) {
  run(true);
  EXPECT_EQ(pluginSaw, 42);
}

TEST_F(AppDelegateTest, CorePlayerDefaultsAreCommittedAtLaunch) {
  UserDefaults store(home / ".config" / "orvalis" / "defaults.json");
  // No plugins at all, so the default checked below must come from the launch itself.
  PluginManager plugins({});
  AppDelegate app(store, plugins, "Orvalis");
  app.applicationDidFinishLaunching();
  EXPECT_EQ(app.settings()->integerForKey(CorePlayerPreferences::kBufferSizeKey),
            CorePlayerPreferences::kDefaultBufferSize);
  app.applicationWillTerminate();
  SingletonRepository::instance().clear();
}

// Three runs show both outcomes: the second follows a clean quit and starts a new log, the third
// follows a crash and appends.
TEST_F(AppDelegateTest, CleanQuitStartsTheNextLogFreshButACrashKeepsIt) {
  run(true, "first run");
  EXPECT_TRUE(storedCleanExit());
  EXPECT_NE(log().find("first run"), std::string::npos);

  run(false, "second run, crashes");  // no shut-down: the flag says so
  // The first run stored true, so the launch itself must have set the flag back to false and saved
  // it.
  EXPECT_FALSE(storedCleanExit());
  EXPECT_EQ(log().find("first run"), std::string::npos);

  run(true, "third run");
  // The crashed run's log is kept for the report.
  EXPECT_NE(log().find("second run, crashes"), std::string::npos);
  EXPECT_NE(log().find("third run"), std::string::npos);
}

// Changes a device's rate and takes it exclusively, then expects the quit alone to undo both.
TEST_F(AppDelegateTest, QuitGivesBackEveryDeviceConfiguredDuringTheRun) {
  test::ScopedSimulatedDriver driver(builtInSimulatedDeviceSet());
  UserDefaults store(home / ".config" / "orvalis" / "defaults.json");
  AppDelegate app(store, PluginManager::instance(), "Orvalis");
  app.applicationDidFinishLaunching();
  AudioObjectID id = 0;
  int64_t rate = 0;
  // The scope drops the test's own reference to the device before the quit, so that it can't keep
  // the device alive.
  int64_t frames = 0;
  {
    // What the player does for a 24/96 track on the chosen DAC.
    CorePlayerPreferences::instance().setOutputDeviceUID("orvalis-sim-dac");
    const auto device =
        std::dynamic_pointer_cast<AudioDevice>(OutputDeviceRepository::instance().currentDevice());
    ASSERT_NE(device, nullptr);
    id = device->deviceId();
    rate = device->sampleRate();
    frames = device->bufferSize();
    // If the device already ran at 96000, the check after the quit would pass without anything
    // being restored.
    ASSERT_NE(rate, 96000);
    device->configureWithFormat(
        AudioFormat::buildWithFormat(makeLinearPCMFormat(24, 4, false, false, 2, 96000)));
    ASSERT_EQ(device->sampleRate(), 96000);
    ASSERT_TRUE(device->isHogged());
  }
  app.applicationWillTerminate();
  SingletonRepository::instance().clear();

  // A new object for the same id, so the values come from the driver rather than from what the old
  // object remembered.
  const auto after = AudioDevice::buildWithAudioDeviceID(id, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->sampleRate(), rate);
  EXPECT_EQ(after->bufferSize(), frames);
  // -1 means that no process holds the device exclusively.
  EXPECT_EQ(after->readExclusivePid(), -1);
}

TEST_F(AppDelegateTest, GarbageSettingsAreKeptAsideAndReported) {
  // No launch has happened yet, so the directory for the damaged file has to be made here.
  std::filesystem::create_directories(home / ".config" / "orvalis");
  test::writeFile(home / ".config" / "orvalis" / "defaults.json", "\x01garbage");
  run(true);
  EXPECT_NE(log().find("kept as"), std::string::npos);
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(home / ".config" / "orvalis"))
    aside |= e.path().filename().string().starts_with("defaults.json.unreadable-");
  EXPECT_TRUE(aside);
  // The damaged file must not keep the application from saving new settings in its place.
  EXPECT_TRUE(storedCleanExit());
}

}  // namespace
}  // namespace orvalis

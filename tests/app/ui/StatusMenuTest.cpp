/*
 * Runs a StatusMenu on a simulated audio driver with two devices and checks what its items show
 * and what triggering them does. The fixture registers a recording player control, a settable
 * player status and a software volume control in the process-wide registry, then builds the plugin
 * manager, app delegate and menu on one settings store. Tests set a preference or a status value,
 * open the menu or trigger an item, and read the result from the menu, the recorder or the
 * simulated hardware. The quit tests at the end add a monitor with a real thread, because there
 * the order of thread end and termination is what counts.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QPlainTextEdit>
#include <QSlider>
#include <any>
#include <atomic>
#include <thread>
#include <vector>

#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/AppDelegate.h"
#include "app/FakePlayerStatus.h"
#include "app/SimpleVolumeControl.h"
#include "app/services/SingletonRepository.h"
#include "app/ui/DeviceInfoController.h"
#include "app/ui/StatusMenu.h"
#include "iTunesControl/iTunesMonitor.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "platform/ui/SliderMenuView.h"
#include "platform/ui/UiTestEnvironment.h"
#include "preferences/PreferencePages.h"
#include "preferences/PreferencesWindowController.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// The default output and the device with a hardware volume are deliberately different entries. A
// test that configures menu-dac can therefore tell whether the menu follows the preference or the
// system default, and the scalar 0.5 gives the slider a known starting value.
const char* const kDevices = R"({
  "defaultOutput": "menu-speakers",
  "devices": [
    { "name": "Menu Speakers", "uid": "menu-speakers",
      "streams": [ { "channels": 2, "formats": [ { "bits": 16, "bytes": 2, "rates": [44100] } ] } ] },
    { "name": "Menu DAC", "uid": "menu-dac",
      "volume": { "control": "scalar", "scalar": 0.5, "minDb": -64, "maxDb": 0 },
      "streams": [ { "channels": 2, "formats": [ { "bits": 24, "bytes": 4, "rates": [44100, 96000] } ] } ] }
  ] })";

// Keeps the devices handed to changeOutputDevice in call order; the other commands do nothing, so
// a test can assert that a click caused no output change at all.
class RecordingPlayerControl final : public PlayerControl {
 public:
  bool isSupported(const std::string&) override { return true; }
  void playFile(std::shared_ptr<TrackContext>) override {}
  void queueFile(std::shared_ptr<TrackContext>) override {}
  void cancelQueuedFile() override {}
  void seekFile(std::shared_ptr<TrackContext>, double) override {}
  void pause() override {}
  void resume() override {}
  void shutdown() override {}
  void changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) override {
    changedTo.push_back(device);
    // Holds the answer for the latest call alone. An empty std::any means the caller passed no
    // window.
    windowGiven = window.has_value();
  }
  void setSoftwareVolumePercent(double) override {}
  std::shared_ptr<PlayerControlDelegate> delegate() override { return nullptr; }
  void setDelegate(std::weak_ptr<PlayerControlDelegate>) override {}

  std::vector<std::shared_ptr<OutputDevice>> changedTo;
  bool windowGiven = false;
};

// A monitor whose thread, once cancelled, finishes a slow poll that calls
// into the main thread, as a poll waiting on the library player does.
class SlowMonitor final : public iTunesMonitor {
 public:
  // The thread starts inside the constructor and reads the atomics at once, which is sound because
  // thread_ is declared after them and so is initialised last.
  SlowMonitor()
      : thread_([this] {
          while (!cancelled_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Leaves a gap between cancellation and the end of the thread, in which isCancelled()
          // and isExecuting() are both true. A quit that looked at cancellation alone would
          // terminate inside this gap.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          // Blocks until the main loop has run the callback. A main thread that merely slept or
          // joined while waiting for this monitor would deadlock here, so the quit path has to
          // keep its loop turning. executing_ drops after the call has returned.
          RunLoop::main().postAndWait([this] { calledMain = true; });
          executing_ = false;
        }) {}
  // Sets the flag directly instead of calling cancel(), so that destruction does not add to
  // cancels. The flag must come before the join, since the thread's first loop ends on nothing
  // else.
  ~SlowMonitor() override {
    cancelled_ = true;
    thread_.join();
  }
  std::optional<std::string> iTunesVersion() override { return std::nullopt; }
  bool isITunesRunning() override { return true; }
  void launchITunes() override {}
  void launchITunesAndHide() override {}
  void quitITunes() override {}
  void stopITunes() override {}
  bool isExecuting() const override { return executing_; }
  bool isCancelled() const override { return cancelled_; }
  // Returns at once without waiting for the thread; the caller has to watch isExecuting() to learn
  // when it has ended.
  void cancel() override {
    ++cancels;
    cancelled_ = true;
  }
  void importFileIntoiTunes(const std::optional<std::string>&, std::function<void()>) override {}

  std::atomic<int> cancels{0};
  std::atomic<bool> calledMain{false};

 private:
  std::atomic<bool> executing_{true};
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// Adds one on start and takes one off on stop, so the shared integer is the number of plugins
// running now, not the number of starts. The pointer is not owned and must outlive the plugin.
class CountingPlugin final : public Plugin {
 public:
  explicit CountingPlugin(int* started) : started_(started) {}
  void onStart() override { ++*started_; }
  void onStop() override { --*started_; }

 private:
  int* started_;
};

class StatusMenuTest : public ::testing::Test {
 protected:
  StatusMenuTest() {
    test::uiApplication();
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
    // The repository and the registry are process-wide, so what is registered here stays visible
    // to later tests until the destructor takes it out.
    OutputDeviceRepository::instance().registerLocator(locator);
    auto& registry = SingletonRepository::instance();
    registry.registerInstanceForProtocol<PlayerStatus>(player);
    registry.registerInstanceForProtocol<PlayerControl>(control);
    registry.registerInstanceForProtocol<VolumeControl>(std::make_shared<SimpleVolumeControl>());
    plugins.loadPlugins();
    plugins.startPlugins();
    app.setEnabled(true);
    // The menu is a member of the fixture, so the shared_ptr gets a deleter that does nothing.
    // With the default deleter the last release would delete an object that was not allocated with
    // new.
    app.setFace(std::shared_ptr<StatusBarFace>(&menu, [](auto*) {}));
  }
  // The body runs before the members are destroyed, so the locator, player and control are still
  // alive while they are unregistered.
  ~StatusMenuTest() override {
    OutputDeviceRepository::instance().unregisterLocator(locator);
    auto& registry = SingletonRepository::instance();
    registry.unregisterInstanceForProtocol<PlayerStatus>();
    registry.unregisterInstanceForProtocol<PlayerControl>();
    registry.unregisterInstanceForProtocol<VolumeControl>();
  }
  // Opening is what fills the device submenu and refreshes the status and the slider, so tests set
  // their state first and call this afterwards. Hiding straight away leaves the items in place for
  // reading.
  void open() {
    menu.menu().popUp(QPoint(0, 0));
    menu.menu().qmenu()->hide();
  }
  Menu& devices() { return *menu.audioDeviceItem()->submenu(); }

  // Declaration order matters from here down: the app and the menu take the settings store, the
  // plugins count into started, and the menu refers to the app. Destruction runs in reverse, so
  // each goes before what it refers to.
  test::ScopedTestSettings settings;
  test::ScopedSimulatedDriver driver{kDevices};
  std::shared_ptr<CoreAudioOutputLocator> locator = std::make_shared<CoreAudioOutputLocator>();
  std::shared_ptr<test::FakePlayerStatus> player = std::make_shared<test::FakePlayerStatus>();
  std::shared_ptr<RecordingPlayerControl> control = std::make_shared<RecordingPlayerControl>();
  int started = 0;
  PluginManager plugins{{[this] { return std::make_unique<CountingPlugin>(&started); }}};
  AppDelegate app{settings.store(), plugins, "OrvalisTest"};
  StatusMenu menu{app, settings.store(), "OrvalisTest"};
};

TEST_F(StatusMenuTest, OpeningTheMenuListsTheDevicesAndTicksTheConfiguredOne) {
  CorePlayerPreferences::instance().setOutputDeviceUID("menu-dac");
  player->format = "Playing [ I ] - 24/96.0";
  open();
  ASSERT_EQ(devices().numberOfItems(), 2);
  EXPECT_EQ(devices().itemAtIndex(0)->title(), "Menu Speakers");
  EXPECT_EQ(devices().itemAtIndex(1)->title(), "Menu DAC");
  EXPECT_FALSE(devices().itemAtIndex(0)->state());
  EXPECT_TRUE(devices().itemAtIndex(1)->state());
  // any_cast needs the exact stored type, here a shared_ptr to OutputDevice, and throws for
  // anything else, a pointer to a derived device class included. The comparison that follows is by
  // pointer, so the item has to carry the locator's own object.
  const auto shown =
      std::any_cast<std::shared_ptr<OutputDevice>>(devices().itemAtIndex(1)->representedObject());
  EXPECT_EQ(shown, locator->deviceForUID("menu-dac"));
  EXPECT_EQ(menu.statusMenuItem()->title(), "Playing [ I ] - 24/96.0");
  EXPECT_TRUE(menu.volumeView()->isSliderEnabled());
  EXPECT_DOUBLE_EQ(menu.volumeView()->value(), 0.5);

  // Opened again: the list is rebuilt, not added to; without a configured
  // UID nothing is ticked, the default device included.
  CorePlayerPreferences::instance().setOutputDeviceUID(std::nullopt);
  open();
  ASSERT_EQ(devices().numberOfItems(), 2);
  EXPECT_FALSE(devices().itemAtIndex(0)->state());
  EXPECT_FALSE(devices().itemAtIndex(1)->state());
  EXPECT_FALSE(menu.volumeView()->isSliderEnabled());
}

TEST_F(StatusMenuTest, ChoosingTheTickedDeviceDoesNothingAndAnotherOneChangesTheOutput) {
  CorePlayerPreferences::instance().setOutputDeviceUID("menu-dac");
  open();
  // The ticked device comes first, while the list is still empty, so the single entry counted
  // later can stem from the second trigger alone.
  devices().itemAtIndex(1)->qaction()->trigger();
  EXPECT_TRUE(control->changedTo.empty());
  devices().itemAtIndex(0)->qaction()->trigger();
  ASSERT_EQ(control->changedTo.size(), 1u);
  EXPECT_EQ(control->changedTo[0], locator->deviceForUID("menu-speakers"));
  EXPECT_FALSE(control->windowGiven);
}

TEST_F(StatusMenuTest, TheSliderMovesTheConfiguredDevicesVolume) {
  CorePlayerPreferences::instance().setOutputDeviceUID("menu-dac");
  player->adjustment = "-3.0 dB";
  open();
  // The slider counts in thousandths: 250 here arrives as 0.25 at the hardware. That fraction is
  // exact in binary, so the check below can use plain equality.
  menu.volumeView()->slider()->setValue(250);  // as the user drags it
  const auto hardware = locator->deviceForUID("menu-dac")->volumeControl();
  // Polls instead of reading once, so the test does not depend on the hardware value changing
  // before setValue returns.
  EXPECT_TRUE(test::eventually([&] { return hardware->hwVolumePercent() == 0.25; }));
  EXPECT_EQ(menu.volumeView()->secondaryText(), "-3.0 dB");
}

TEST_F(StatusMenuTest, DisablingStopsThePluginsAndShowsTheDisabledGlyph) {
  menu.show();
  EXPECT_EQ(menu.enableDisableItem()->title(), "Disable Orvalis");
  EXPECT_EQ(started, 1);
  // The same item is triggered twice. The first trigger takes started from 1 to 0 and flips the
  // title and glyph, the second brings it back to 1, so disabling must leave the plugins able to
  // start again.
  menu.enableDisableItem()->qaction()->trigger();
  EXPECT_FALSE(app.enabled());
  EXPECT_EQ(started, 0);
  EXPECT_EQ(menu.enableDisableItem()->title(), "Enable Orvalis");
  EXPECT_FALSE(menu.glyph().shownLook()->enabledGlyph);
  menu.enableDisableItem()->qaction()->trigger();
  EXPECT_TRUE(app.enabled());
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(menu.glyph().shownLook()->enabledGlyph);
}

TEST_F(StatusMenuTest, TheDeviceInformationWindowShowsTheConfiguredLocatorsDevices) {
  menu.showDeviceInfo();
  ASSERT_NE(menu.deviceInfoController(), nullptr);
  // No output UID is set in this test, and the report still lists both devices, in the order of
  // the driver description.
  const QString report = menu.deviceInfoController()->textView()->toPlainText();
  EXPECT_TRUE(report.startsWith("Name: Menu Speakers\n"));
  EXPECT_TRUE(report.contains("Name: Menu DAC\n"));
  EXPECT_TRUE(menu.deviceInfoController()->window()->isVisible());
}

TEST_F(StatusMenuTest, PreferencesOpensOneWindowAndBringsItBack) {
  installPreferencePages();
  const auto item = menu.menu().itemWithTitle("Preferences...");
  ASSERT_NE(item, nullptr);
  item->qaction()->trigger();
  PreferencesWindowController* first = menu.preferencesController();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->window()->isVisible());
  EXPECT_FALSE(first->orderedIdentifiers().empty());
  // Closing hides the window but must leave the controller alive. The same pointer after the
  // second trigger shows that the window was brought back and not built anew.
  first->window()->close();
  item->qaction()->trigger();
  EXPECT_EQ(menu.preferencesController(), first);
  EXPECT_TRUE(first->window()->isVisible());
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

TEST_F(StatusMenuTest, QuitCancelsTheMonitorAndTerminatesOnlyOnceItsThreadHasEnded) {
  auto monitor = std::make_shared<SlowMonitor>();
  SingletonRepository::instance().registerInstanceForProtocol<iTunesMonitor>(monitor);
  int terminations = 0;
  // Starts as true so that the false expected at the end can come from the terminate callback
  // alone.
  bool executingAtTermination = true;
  menu.setTerminate([&] {
    ++terminations;
    executingAtTermination = monitor->isExecuting();
  });
  menu.quitItem()->qaction()->trigger();
  // The trigger has already returned while the monitor is in its delay, so quitting waits through
  // the event loop and does not block inside the click.
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(monitor->isCancelled());
  ASSERT_TRUE(test::runUiUntil([&] { return terminations > 0; }));
  EXPECT_FALSE(executingAtTermination);
  // The main loop kept turning for the thread's last call, and the thread
  // was cancelled once however many turns the wait took.
  EXPECT_TRUE(monitor->calledMain);
  EXPECT_EQ(monitor->cancels, 1);
  // Turns the loop for another 0.05 seconds with a condition that is not met, so that a second,
  // late termination would be counted.
  test::runUiUntil([] { return false; }, 0.05);
  EXPECT_EQ(terminations, 1);
  // The fixture's destructor does not remove the monitor. Left registered, it would be found by
  // the next test, which relies on there being none.
  SingletonRepository::instance().unregisterInstanceForProtocol<iTunesMonitor>();
}

TEST_F(StatusMenuTest, QuitWithoutAMonitorTerminatesAtOnce) {
  int terminations = 0;
  menu.setTerminate([&] { ++terminations; });
  // With no monitor registered there is nothing to wait for, so the callback has run by the time
  // quit() returns and no loop is needed.
  menu.quit();
  EXPECT_EQ(terminations, 1);
}

}  // namespace
}  // namespace orvalis

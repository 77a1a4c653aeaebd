/*
 * Checks the preference pages against three simulated audio devices: what the widgets show, and
 * what reaches the settings when they are used. A test sets the stored values first, builds a page
 * with shown(), works its widgets through choose() and click(), and reads the preference
 * singletons back. A change that arrives as a notification needs runMainLoop() before the page is
 * looked at again. The fixture puts a locator, a recording player and two converters into
 * process-wide repositories and takes them out afterwards. DSDPageTest adds stored capability
 * records to that setup.
 */
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <any>
#include <vector>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CoreAudioSupport/CoreAudioOutputLocator.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "Plugins/CoreAudioSRC/CoreAudioSRC.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "dsd/DSDPreferences.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "platform/ui/UiTestEnvironment.h"
#include "preferences/CoreAudioOutputAdvancedPreferencesController.h"
#include "preferences/CorePlayerGeneralPreferencesController.h"
#include "preferences/CorePlayerSoundPreferencesController.h"
#include "preferences/DSDPreferencesController.h"
#include "preferences/PreferencePages.h"
#include "preferences/PreferencesRepository.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/iTunesPreferencesController.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoxLinearSRC.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// The tests count on this list in detail. Its order gives the combo indices 0, 1 and 2, and the
// bits and the highest rate give the capability label, such as "24-bit / 192.0 kHz". The 705600 Hz
// of wide-dac is what DSD256 needs over DoP: 256 * 44100 bits per second, packed 16 to a frame.
const char* const kDevices = R"({
  "defaultOutput": "plain-speakers",
  "devices": [
    { "name": "Plain Speakers", "uid": "plain-speakers",
      "streams": [ { "channels": 2, "formats": [
        { "bits": 16, "bytes": 2, "type": "int", "mixable": true, "rates": [44100, 48000] } ] } ] },
    { "name": "Studio DAC", "uid": "studio-dac", "modelUid": "studio-model",
      "streams": [ { "channels": 2, "formats": [
        { "bits": 24, "bytes": 4, "type": "int", "mixable": false, "rates": [44100, 96000, 192000] } ] } ] },
    { "name": "Wide DAC", "uid": "wide-dac", "modelUid": "wide-model",
      "streams": [ { "channels": 2, "formats": [
        { "bits": 32, "bytes": 4, "type": "int", "mixable": false, "rates": [44100, 705600] } ] } ] }
  ] })";

// Stores the choice and announces it as the player does.
class AnnouncingPlayerControl final : public PlayerControl {
 public:
  bool isSupported(const std::string&) override { return true; }
  void playFile(std::shared_ptr<TrackContext>) override {}
  void queueFile(std::shared_ptr<TrackContext>) override {}
  void cancelQueuedFile() override {}
  void seekFile(std::shared_ptr<TrackContext>, double) override {}
  void pause() override {}
  void resume() override {}
  void shutdown() override {}
  // Runs synchronously up to the post, so a test can check `chosen` and the stored UID straight
  // after a choice, without running a loop. The device must not be null, because its UID is read
  // at once.
  void changeOutputDevice(std::shared_ptr<OutputDevice> device, std::any window) override {
    chosen.push_back(device->uid());
    windows.push_back(window);
    CorePlayerPreferences::instance().setOutputDeviceUID(device->uid());
    // Posted after the UID is stored, so an observer that reads the preference finds the new
    // device there.
    NotificationCenter::defaultCenter().postNotification(makeOutputDeviceChangedNotification(device, window));
  }
  void setSoftwareVolumePercent(double) override {}
  std::shared_ptr<PlayerControlDelegate> delegate() override { return nullptr; }
  void setDelegate(std::weak_ptr<PlayerControlDelegate>) override {}

  // One UID per call, in call order. Comparing the whole vector also catches a second, unwanted
  // device change.
  std::vector<std::string> chosen;
  std::vector<std::any> windows;
};

// The members are built before the constructor body runs, so the scoped settings and the simulated
// driver are in place when the defaults are registered. The destructor body runs while all members
// still live, and only then do they go, in reverse order.
class PreferencePagesTest : public ::testing::Test {
 protected:
  PreferencePagesTest() {
    // Widgets need an application object, so it is asked for before a page can be built.
    test::uiApplication();
    installPreferencePages();
    CorePlayerPreferences::instance().registerDefaults();
    iTunesPreferences::instance().registerDefaults();
    DSDPreferences::instance().registerDefaults();
    const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
    advanced->registerDefaults();
    // Follows all four registerDefaults() calls, so that the defaults of every group used here are
    // there to commit.
    settings->commitDefaults();
    OutputDeviceRepository::instance().registerLocator(locator);
    SingletonRepository::instance().registerInstanceForProtocol<PlayerControl>(player);
    // The upsampling test picks converters by index and expects Core Audio at 0 and SoX at 1.
    auto& converters = SampleRateConverterRepository::instance();
    converters.registerSRC(SampleRateConverterClass::of<CoreAudioSRC>(), CoreAudioSRC::name());
    converters.registerSRC(SampleRateConverterClass::of<SoxLinearSRC>(), SoxLinearSRC::name());
  }
  // The repositories are singletons and outlive the test, so what stays registered would show up
  // in the next one. The constructor registers no DSDCapabilityProvider, but a test may, as the
  // warning test does, so it is withdrawn here for all of them.
  ~PreferencePagesTest() override {
    SingletonRepository::instance().unregisterInstanceForProtocol<PlayerControl>();
    SingletonRepository::instance().unregisterInstanceForClass<DSDCapabilityProvider>();
    // Must be the same pointer that was registered, so a test should not replace `locator`.
    OutputDeviceRepository::instance().unregisterLocator(locator);
    SampleRateConverterRepository::instance().removeAllForTesting();
  }

  template <class Page>
  static std::unique_ptr<Page> shown() {
    // No window is involved: the page is built alone and viewWillAppear() is called by hand, which
    // brings the stored values into the widgets. Preferences that a test wants to see on the page
    // therefore have to be set before this call. The caller owns the page.
    auto page = Page::build();
    page->viewWillAppear();
    return page;
  }
  // The user picks entry `index` of a combo box.
  static void choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    // Qt emits activated() only for a choice made by the user, not for setCurrentIndex(), so the
    // signal is sent by hand. Without it a handler connected to activated() would not run.
    emit combo->activated(index);
  }
  // QCheckBox::click() toggles the box and emits its signals as a mouse click would, but does
  // nothing on a disabled box.
  static void click(QCheckBox* box) { box->click(); }
  // The texts come in index order, so an expected list also documents which index choose() needs.
  static std::vector<std::string> entries(QComboBox* combo) {
    std::vector<std::string> texts;
    for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i).toStdString());
    return texts;
  }
  // The run loop goes first and the toolkit second, so widget events raised by a notification
  // handler are dealt with in the same call.
  static void runMainLoop() {
    RunLoop::main().runPending();
    test::uiApplication().runPending();
  }

  // Declared first, so it is made before the other members and destroyed after them. Likewise the
  // driver exists before the locator is made and until after it is gone.
  test::ScopedTestSettings settings{"PreferencesTest"};
  test::ScopedSimulatedDriver driver{kDevices};
  std::shared_ptr<CoreAudioOutputLocator> locator = std::make_shared<CoreAudioOutputLocator>();
  std::shared_ptr<AnnouncingPlayerControl> player = std::make_shared<AnnouncingPlayerControl>();
};

// The combo shows twice the stored number: 256 is shown as "512 MB", and picking "4096 MB" at
// index 6 stores 2048.
TEST_F(PreferencePagesTest, TheBufferSizeIsShownDoubledAndStoredHalved) {
  auto page = shown<CorePlayerGeneralPreferencesController>();
  EXPECT_EQ(CorePlayerPreferences::instance().bufferSize(), 256);
  EXPECT_EQ(page->bufferSizeCombo()->currentText(), "512 MB");
  choose(page->bufferSizeCombo(), 6);
  EXPECT_EQ(page->bufferSizeCombo()->currentText(), "4096 MB");
  EXPECT_EQ(CorePlayerPreferences::instance().bufferSize(), 2048);

  // 100 would have to appear as "200 MB", which is not in the list. Calling viewWillAppear() again
  // makes the open page read the preference anew, and the combo ends with no selection.
  CorePlayerPreferences::instance().setBufferSize(100);
  page->viewWillAppear();
  EXPECT_EQ(page->bufferSizeCombo()->currentIndex(), -1);
}

// Integer mode is stored as on, yet the box depends on the device as well. Both devices used here
// have "int" formats, but only the one whose format is not mixable enables the box.
TEST_F(PreferencePagesTest, TheGeneralPageShowsTheDeviceItsFormatAndIntegerMode) {
  CorePlayerPreferences::instance().setIntegerMode(true);
  auto page = shown<CorePlayerGeneralPreferencesController>();
  EXPECT_EQ(entries(page->devicesCombo()),
            (std::vector<std::string>{"Plain Speakers", "Studio DAC", "Wide DAC"}));
  // The default device offers no integer formats.
  EXPECT_EQ(page->devicesCombo()->currentText(), "Plain Speakers");
  EXPECT_FALSE(page->integerMode()->isEnabled());
  EXPECT_FALSE(page->integerMode()->isChecked());
  // The unchecked box is display only. The stored wish survives, which is why the box comes up
  // checked by itself once the Studio DAC is chosen.
  EXPECT_TRUE(CorePlayerPreferences::instance().integerMode());
  // The label takes the highest of the device's rates: 48000 of 44100 and 48000.
  EXPECT_EQ(page->capabilities()->text(), "16-bit / 48.0 kHz");

  choose(page->devicesCombo(), 1);
  ASSERT_EQ(player->chosen, (std::vector<std::string>{"studio-dac"}));
  // The player's announcement brings the page to the new device.
  runMainLoop();
  EXPECT_EQ(page->devicesCombo()->currentText(), "Studio DAC");
  EXPECT_TRUE(page->integerMode()->isEnabled());
  EXPECT_TRUE(page->integerMode()->isChecked());
  EXPECT_EQ(page->capabilities()->text(), "24-bit / 192.0 kHz");

  click(page->integerMode());
  EXPECT_FALSE(CorePlayerPreferences::instance().integerMode());
  // The label function is static and can be asked without a device. A rate of 0 is still formatted
  // with one decimal.
  EXPECT_EQ(CorePlayerGeneralPreferencesController::capabilityText(24, 0), "24-bit / 0.0 kHz");
}

// The player posts its notification inside choose(), and the page is destroyed before the loops
// run. Whatever is still pending then must not touch the dead page; the test would fail by
// crashing. The UID is already stored by then, since the player stores it directly.
TEST_F(PreferencePagesTest, AnAnnouncementAfterThePageIsGoneReachesNothing) {
  auto page = shown<CorePlayerGeneralPreferencesController>();
  choose(page->devicesCombo(), 2);
  page.reset();
  runMainLoop();
  EXPECT_EQ(CorePlayerPreferences::instance().outputDeviceUID(), "wide-dac");
}

// "Elsewhere" matches no registered locator. Building the window then settles on the one the
// fixture registered, writes its name to the preferences and adds that locator's own page to the
// toolbar.
TEST_F(PreferencePagesTest, WithoutAConfiguredLocatorTheFirstIsTakenAndItsPageShown) {
  CorePlayerPreferences::instance().setOutputLocatorName("Elsewhere");
  auto& repository = PreferencesRepository::instance();
  const auto saved = repository.allControllers();
  // Emptied so that the toolbar holds just the pages registered below. `saved` is a copy and is
  // not affected by the calls.
  for (const auto& name : saved) repository.unregisterController(name);
  repository.registerController(CorePlayerGeneralPreferencesController::kClassName);
  repository.registerController(CorePlayerSoundPreferencesController::kClassName);
  // The advanced page is known to the window but not in its toolbar yet.
  PreferencesPageClasses::add(
      PreferencesViewControllerClass::of<CoreAudioOutputAdvancedPreferencesController>(
          CoreAudioOutputAdvancedPreferencesController::kClassName));
  repository.registerController(CoreAudioOutputAdvancedPreferencesController::kClassName);
  // Built while the short list is registered. The window takes its pages at build time, so
  // restoring the repository below leaves it unchanged.
  auto window = PreferencesWindowController::build();
  // Walks a copy, so that unregistering cannot disturb the iteration.
  for (const auto& name : std::vector<std::string>(repository.allControllers()))
    repository.unregisterController(name);
  // Put back in the saved order, because the repository keeps the order of registration.
  for (const auto& name : saved) repository.registerController(name);

  EXPECT_EQ(CorePlayerPreferences::instance().outputLocatorName(), "Core Audio");
  EXPECT_EQ(window->toolbar()->itemIdentifiers(),
            (std::vector<std::string>{"GeneralPreferences", "SoundPreferences", "CoreAudioOutputAdvanced"}));
}

TEST_F(PreferencePagesTest, TheUpsamplingListFollowsTheConverter) {
  const std::vector<std::string> upToCoreAudio{"Do Not Upsample", "Maximum Supported", "44.1 kHz",
                                               "48.0 kHz",        "88.2 kHz",          "96.0 kHz",
                                               "176.4 kHz",       "192.0 kHz"};
  // Eight common entries and four more make twelve, so "768.0 kHz" is at index 11, which is picked
  // below.
  auto upToSox = upToCoreAudio;
  upToSox.insert(upToSox.end(), {"352.8 kHz", "384.0 kHz", "705.6 kHz", "768.0 kHz"});
  CorePlayerPreferences::instance().setForcedUpsampling(192000);
  auto page = shown<CorePlayerSoundPreferencesController>();
  EXPECT_EQ(entries(page->srcStrategyCombo()),
            (std::vector<std::string>{"Core Audio", "SoX 14.3.2 VHQ Linear"}));
  EXPECT_EQ(page->srcStrategyCombo()->currentText(), "Core Audio");
  EXPECT_EQ(entries(page->upsamplingCombo()), upToCoreAudio);
  EXPECT_EQ(page->upsamplingCombo()->currentText(), "192.0 kHz");

  choose(page->srcStrategyCombo(), 1);
  EXPECT_EQ(CorePlayerPreferences::instance().srcStrategy(), "SoX 14.3.2 VHQ Linear");
  EXPECT_EQ(entries(page->upsamplingCombo()), upToSox);
  EXPECT_EQ(page->upsamplingCombo()->currentText(), "192.0 kHz");

  choose(page->upsamplingCombo(), 11);
  EXPECT_EQ(CorePlayerPreferences::instance().forcedUpsampling(), 768000);
  // Back to a converter that cannot go so high: the list is cut, the stored
  // rate stays, and no entry claims it.
  choose(page->srcStrategyCombo(), 0);
  EXPECT_EQ(entries(page->upsamplingCombo()), upToCoreAudio);
  EXPECT_EQ(CorePlayerPreferences::instance().forcedUpsampling(), 768000);
  // A second page reads everything from the settings. It finds 768000 there and no entry for it,
  // so it selects nothing and does not fall back to another rate.
  auto again = shown<CorePlayerSoundPreferencesController>();
  EXPECT_EQ(again->upsamplingCombo()->currentIndex(), -1);
  EXPECT_EQ(CorePlayerPreferences::instance().forcedUpsampling(), 768000);
}

// None of the four values has an entry: 384000 lies above the 192000 limit of the default
// converter, 18 is not among 16, 20, 24 and 32, 12345 is no listed rate, and no dither has that
// name. The page must neither pick a neighbour nor write one back.
TEST_F(PreferencePagesTest, StoredValuesOutsideTheListsLeaveTheCombosUnselected) {
  auto& preferences = CorePlayerPreferences::instance();
  preferences.setForcedUpsampling(384000);
  preferences.setLimitBitDepth(18);
  preferences.setLimitSampleRate(12345);
  preferences.setDitherStrategy("Gone Dither");
  auto page = shown<CorePlayerSoundPreferencesController>();
  EXPECT_EQ(page->upsamplingCombo()->currentIndex(), -1);
  EXPECT_EQ(page->limitBitDepthCombo()->currentIndex(), -1);
  EXPECT_EQ(page->limitSampleRateCombo()->currentIndex(), -1);
  EXPECT_EQ(page->ditherStrategyCombo()->currentIndex(), -1);
  // Showing the page has left the unlisted values as they were stored.
  EXPECT_EQ(preferences.forcedUpsampling(), 384000);
  EXPECT_EQ(preferences.limitBitDepth(), 18);
}

// There is no save step: each preference is read right after its widget was used.
TEST_F(PreferencePagesTest, TheSoundPageStoresEveryChoiceAtOnce) {
  auto page = shown<CorePlayerSoundPreferencesController>();
  EXPECT_EQ(entries(page->limitBitDepthCombo()),
            (std::vector<std::string>{"Automatic (Optimal)", "Maximum", "16", "20", "24", "32"}));
  EXPECT_EQ(page->limitSampleRateCombo()->itemText(0), "Maximum Supported");
  EXPECT_EQ(page->limitSampleRateCombo()->itemText(3), "88.2 kHz");
  EXPECT_TRUE(page->pow2Upsampling()->isChecked());
  EXPECT_EQ(page->limitBitDepthCombo()->currentIndex(), 0);

  auto& preferences = CorePlayerPreferences::instance();
  // Index 4 is "24", since "Automatic (Optimal)" and "Maximum" come before the numbers.
  choose(page->limitBitDepthCombo(), 4);
  EXPECT_EQ(preferences.limitBitDepth(), 24);
  choose(page->limitSampleRateCombo(), 6);
  EXPECT_EQ(preferences.limitSampleRate(), 192000);
  // "Maximum Supported" is stored as the marker 1, not as a rate in Hz.
  choose(page->upsamplingCombo(), 1);
  EXPECT_EQ(preferences.forcedUpsampling(), 1);
  // Power-of-two upsampling starts checked, so this click turns it off, while the next three turn
  // their options on.
  click(page->pow2Upsampling());
  click(page->useMaxBufferSize());
  click(page->defaultToInvertedPolarity());
  click(page->disableGaplessPlayback());
  EXPECT_FALSE(preferences.pow2Upsampling());
  EXPECT_TRUE(preferences.useMaxBufferSize());
  EXPECT_TRUE(preferences.defaultToInvertedPolarity());
  EXPECT_TRUE(preferences.disableGaplessPlayback());

  // The first page is still open, so what the second one shows can only come from the stored
  // values.
  auto again = shown<CorePlayerSoundPreferencesController>();
  EXPECT_FALSE(again->pow2Upsampling()->isChecked());
  EXPECT_TRUE(again->disableGaplessPlayback()->isChecked());
  EXPECT_EQ(again->limitBitDepthCombo()->currentText(), "24");
  EXPECT_EQ(again->limitSampleRateCombo()->currentText(), "192.0 kHz");
}

// The small numbers are markers and differ by list. For bit depth 0 means automatic and 1 maximum;
// for upsampling 0 means none and 1 maximum; for the sample rate limit 0 already means maximum.
// Larger rates are in Hz and shown in kHz, 88200 as "88.2 kHz".
TEST(PreferenceEntries, EntriesShowTheirValues) {
  test::uiApplication();
  EXPECT_EQ(LimitBitDepthComboProxy(0).text(), "Automatic (Optimal)");
  EXPECT_EQ(LimitBitDepthComboProxy(1).text(), "Maximum");
  EXPECT_EQ(LimitBitDepthComboProxy(24).text(), "24");
  EXPECT_EQ(UpsamplingComboProxy(0).text(), "Do Not Upsample");
  EXPECT_EQ(UpsamplingComboProxy(1).text(), "Maximum Supported");
  EXPECT_EQ(UpsamplingComboProxy(88200).text(), "88.2 kHz");
  EXPECT_EQ(LimitSampleRateComboProxy(0).text(), "Maximum Supported");
  EXPECT_EQ(LimitSampleRateComboProxy(705600).text(), "705.6 kHz");
}

TEST_F(PreferencePagesTest, TheAdvancedPageMovesTheIOCycleLevel) {
  auto page = shown<CoreAudioOutputAdvancedPreferencesController>();
  EXPECT_EQ(page->ioCycleUsageLevel()->value(), 5);
  EXPECT_FALSE(page->useScriptingBridge()->isChecked());
  // Showing the page stored nothing.
  EXPECT_EQ(CoreAudioOutputAdvancedPreferences::instance()->ioCycleUsageLevel(), 5);
  // setValue() is enough here, because valueChanged() is also emitted for changes made by code,
  // provided the value really differs.
  page->ioCycleUsageLevel()->setValue(2);
  EXPECT_EQ(CoreAudioOutputAdvancedPreferences::instance()->ioCycleUsageLevel(), 2);
  click(page->useScriptingBridge());
  EXPECT_TRUE(CoreAudioOutputAdvancedPreferences::instance()->useScriptingBridge());
}

// Five slider positions stand for the intervals 1.0, 0.8, 0.5, 0.2 and 0.1. A stored interval that
// is not one of them moves the slider to position 3, and just showing the page replaces it with
// 0.2, as the cases 0.3 and 2.0 show.
TEST_F(PreferencePagesTest, ThePollingSliderMapsPositionsToIntervals) {
  struct Case {
    double stored;
    int position;
    double storedAfter;
  };
  const Case cases[] = {{1.0, 0, 1.0}, {0.8, 1, 0.8}, {0.5, 2, 0.5}, {0.2, 3, 0.2},
                        {0.1, 4, 0.1}, {0.3, 3, 0.2}, {2.0, 3, 0.2}};
  auto& preferences = iTunesPreferences::instance();
  for (const auto& c : cases) {
    preferences.setPollingFrequency(c.stored);
    auto page = shown<iTunesPreferencesController>();
    EXPECT_EQ(page->pollingFrequency()->value(), c.position) << c.stored;
    // Exact comparison works, since the intervals are stored and read back without arithmetic.
    EXPECT_EQ(preferences.pollingFrequency(), c.storedAfter) << c.stored;
  }
  auto page = shown<iTunesPreferencesController>();
  const double intervals[] = {1.0, 0.8, 0.5, 0.2, 0.1};
  // The last case left 0.2 stored, so the page opens at position 3. Going 4, 3, 2, 1, 0 makes each
  // step a real change, without which the slider would emit no valueChanged().
  for (int position = 4; position >= 0; --position) {
    page->pollingFrequency()->setValue(position);
    EXPECT_EQ(preferences.pollingFrequency(), intervals[position]) << position;
  }
}

// The slider is only disabled, and its interval of 0.5 stays stored, so switching minimal
// interaction off again brings it back into use.
TEST_F(PreferencePagesTest, MinimalInteractionDisablesThePollingSliderAtOnce) {
  auto& preferences = iTunesPreferences::instance();
  preferences.setPollingFrequency(0.5);
  auto page = shown<iTunesPreferencesController>();
  EXPECT_TRUE(page->startiTunesOnStartup()->isChecked());
  EXPECT_TRUE(page->pollingFrequency()->isEnabled());
  click(page->minimizeiTunesInteraction());
  EXPECT_TRUE(preferences.minimizeiTunesInteraction());
  EXPECT_FALSE(page->pollingFrequency()->isEnabled());
  EXPECT_EQ(preferences.pollingFrequency(), 0.5);
  // A freshly built page must come up disabled too. The temporary page lives until the end of this
  // statement.
  EXPECT_FALSE(shown<iTunesPreferencesController>()->pollingFrequency()->isEnabled());
  click(page->minimizeiTunesInteraction());
  EXPECT_TRUE(page->pollingFrequency()->isEnabled());

  // Starting iTunes is on by default, so its click switches it off; the other three go on.
  click(page->startiTunesOnStartup());
  click(page->defaultToFixedIndexing());
  click(page->hogAirplayDevices());
  click(page->enableSoundCheck());
  EXPECT_FALSE(preferences.startiTunesOnStartup());
  EXPECT_TRUE(preferences.defaultToFixedIndexing());
  EXPECT_TRUE(preferences.hogAirplayDevices());
  EXPECT_TRUE(preferences.enableSoundCheck());
}

class DSDPageTest : public PreferencePagesTest {
 protected:
  // The records differ in DSD128 alone. DSD64 is both capable and enabled, and flags not set here
  // keep the record's own defaults.
  static DSDCapabilityRecord record(const std::string& uid, const std::string& name, bool dsd128Capable) {
    DSDCapabilityRecord r;
    r.setUid(uid);
    r.setName(name);
    r.setDsd64Capable(true);
    r.setDsd64Enabled(true);
    r.setDsd128Capable(dsd128Capable);
    return r;
  }
  // Sorted by name the rows are Alpha 0, Mid 1 and Zeta 2, and the tests address them by these
  // numbers. Alpha is the one without DSD128.
  void storeRecords() {
    DSDCapabilityMap map;
    map["m-zeta"] = record("m-zeta", "Zeta DAC", true);
    map["m-alpha"] = record("m-alpha", "Alpha DAC", false);
    map["m-mid"] = record("m-mid", "Mid DAC", true);
    DSDPreferences::instance().setDsdDeviceCapabilities(map);
  }
  // Asks the page's table methods rather than the view, so the result shows the row order the page
  // itself uses.
  static std::vector<std::string> names(const DSDPreferencesController& page) {
    std::vector<std::string> all;
    for (int row = 0; row < page.numberOfRowsInTableView(); ++row)
      all.push_back(page.tableViewObjectValueForTableColumnRow("DeviceName", row).toString().toStdString());
    return all;
  }
};

// Column 1 of the model is DSD64 and column 2 is DSD128. Alpha's DSD128 cell is therefore disabled
// at (0, 2), while Mid's at (1, 2) is enabled.
TEST_F(DSDPageTest, TheTableIsSortedByNameAndEditsOnlyWhatTheDeviceCan) {
  storeRecords();
  auto page = shown<DSDPreferencesController>();
  EXPECT_EQ(names(*page), (std::vector<std::string>{"Alpha DAC", "Mid DAC", "Zeta DAC"}));
  EXPECT_EQ(page->deviceTable()->model()->rowCount(), 3);
  EXPECT_FALSE(page->tableViewWillDisplayCellForTableColumnRow("DSD128", 0));
  EXPECT_TRUE(page->tableViewWillDisplayCellForTableColumnRow("DSD64", 0));
  EXPECT_TRUE(page->tableViewWillDisplayCellForTableColumnRow("dCSDoP", 0));
  // A column the page does not know gives an invalid QVariant.
  EXPECT_FALSE(page->tableViewObjectValueForTableColumnRow("Other", 0).isValid());
  const auto* model = page->deviceTable()->model();
  EXPECT_FALSE(model->flags(model->index(0, 2)) & Qt::ItemIsEnabled);
  EXPECT_TRUE(model->flags(model->index(1, 2)) & Qt::ItemIsEnabled);

  // Unticking DSD64 of Alpha through the table's own check box stores that alone.
  const SettingsValue before = DSDPreferences::instance().dsdDeviceCapabilities().at("m-alpha").map();
  // `model` points to const, so the change goes through the table's own pointer.
  page->deviceTable()->model()->setData(model->index(0, 1), Qt::Unchecked, Qt::CheckStateRole);
  const auto stored = DSDPreferences::instance().dsdDeviceCapabilities();
  // The record from before with one key changed is the whole expectation, so an edit that touched
  // another flag would fail as well.
  SettingsValue expected = before;
  expected["dsd64Enabled"] = false;
  EXPECT_EQ(stored.at("m-alpha").map(), expected);
  EXPECT_TRUE(stored.at("m-mid").dsd64Enabled());
  page->tableViewSetObjectValueForTableColumnRow(QVariant(1), "dCSDoP", 2);
  EXPECT_TRUE(DSDPreferences::instance().dsdDeviceCapabilities().at("m-zeta").dCSDoP());
}

// Rows 0 and 2 go and Mid stays. The rows are not adjacent: once Alpha is removed, Zeta moves from
// row 2 to row 1, so the removal must not use outdated row numbers.
TEST_F(DSDPageTest, RemovingSelectedRowsForgetsTheirRecords) {
  storeRecords();
  // With DSD off the page would open with its table disabled.
  DSDPreferences::instance().setEnableDSD(true);
  auto page = shown<DSDPreferencesController>();
  auto* selection = page->deviceTable()->selectionModel();
  const auto* model = page->deviceTable()->model();
  selection->select(model->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // Select without Clear adds to the selection, so row 0 stays selected.
  selection->select(model->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  page->removeButton()->click();
  EXPECT_EQ(names(*page), (std::vector<std::string>{"Mid DAC"}));
  EXPECT_EQ(model->rowCount(), 1);
  const auto stored = DSDPreferences::instance().dsdDeviceCapabilities();
  EXPECT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored.contains("m-mid"));
}

// The record's key equals the modelUid of the simulated Wide DAC, which is how a stored record and
// a present device are matched.
TEST_F(DSDPageTest, ANewRecordReachesTheOpenPageAndKnownModelsGainTheirHighRates) {
  DSDCapabilityMap map;
  map["wide-model"] = record("wide-model", "Wide DAC", true);
  DSDPreferences::instance().setDsdDeviceCapabilities(map);
  auto page = shown<DSDPreferencesController>();
  // The locator's 705.6-kHz device made its record DSD256-capable.
  EXPECT_TRUE(DSDPreferences::instance().dsdDeviceCapabilities().at("wide-model").dsd256Capable());
  EXPECT_TRUE(page->tableViewWillDisplayCellForTableColumnRow("DSD256", 0));

  // Read again because showing the page has changed the stored record. Starting from the old map
  // would write it back without DSD256.
  map = DSDPreferences::instance().dsdDeviceCapabilities();
  map["new-model"] = record("new-model", "Brand New", false);
  DSDPreferences::instance().setDsdDeviceCapabilities(map);
  NotificationCenter::defaultCenter().postNotification(
      {DSDCapabilityProvider::kDeviceCapabilityUpdatedNotification, nullptr, {}});
  runMainLoop();
  EXPECT_EQ(names(*page), (std::vector<std::string>{"Brand New", "Wide DAC"}));
  EXPECT_EQ(page->deviceTable()->model()->rowCount(), 2);
}

// With the warning off no prompt controller is made, and the click takes effect directly, in both
// directions. The table follows the check box.
TEST_F(DSDPageTest, WithoutTheWarningDSDIsSwitchedOnAtOnce) {
  DSDPreferences::instance().setShowDSDWarning(false);
  auto page = shown<DSDPreferencesController>();
  EXPECT_FALSE(page->enableDSD()->isChecked());
  EXPECT_FALSE(page->deviceTable()->isEnabled());
  click(page->enableDSD());
  EXPECT_EQ(page->ctlr(), nullptr);
  EXPECT_TRUE(DSDPreferences::instance().enableDSD());
  EXPECT_TRUE(page->deviceTable()->isEnabled());
  click(page->enableDSD());
  EXPECT_FALSE(DSDPreferences::instance().enableDSD());
  EXPECT_FALSE(page->deviceTable()->isEnabled());
}

// The two answers are independent: yes or no decides about DSD, and the prompt's check box decides
// whether the warning returns, even after a no.
TEST_F(DSDPageTest, TheWarningDecidesAndItsCheckBoxIsRememberedWhateverTheAnswer) {
  struct Case {
    const char* label;
    bool yes;
    bool dontShowAgain;
  };
  const Case cases[] = {{"yes", true, false},
                        {"no", false, false},
                        {"no, never again", false, true},
                        {"yes, never again", true, true}};
  SingletonRepository::instance().registerInstanceForClass<DSDCapabilityProvider>(
      DSDCapabilityProvider::create());
  for (const auto& c : cases) {
    auto& preferences = DSDPreferences::instance();
    // Each round leaves both preferences changed, so they are set back before its page is built.
    preferences.setShowDSDWarning(true);
    preferences.setEnableDSD(false);
    auto page = shown<DSDPreferencesController>();
    click(page->enableDSD());
    // An ASSERT, since the lines below go through this pointer.
    ASSERT_NE(page->ctlr(), nullptr) << c.label;
    // Until the prompt is answered the click has stored nothing.
    EXPECT_FALSE(preferences.enableDSD()) << c.label;
    EXPECT_TRUE(page->ctlr()->dialog()->isVisible()) << c.label;
    // Ticked before the answer, because answering drops the prompt controller.
    if (c.dontShowAgain) page->ctlr()->showAgain()->click();
    (c.yes ? page->ctlr()->yesButton() : page->ctlr()->noButton())->click();
    EXPECT_EQ(page->ctlr(), nullptr) << c.label;
    EXPECT_EQ(preferences.enableDSD(), c.yes) << c.label;
    // After a no the page's check box has to go back to unchecked, although the user had just
    // ticked it.
    EXPECT_EQ(page->enableDSD()->isChecked(), c.yes) << c.label;
    EXPECT_EQ(page->deviceTable()->isEnabled(), c.yes) << c.label;
    EXPECT_EQ(preferences.showDSDWarning(), !c.dontShowAgain) << c.label;
    // Pending work of this round runs while its page still exists, before the next one is built.
    runMainLoop();
  }
}

// The identifier is static state. It stays set across both build() and window() of the second
// prompt, so its texts are made under it, and it is put back before the checks so that later
// prompts see the usual one.
TEST_F(DSDPageTest, TheWarningNamesTheConverterWhenItRunsAsTheConverter) {
  auto own = DSDEnablePromptWindowController::build();
  own->window();
  EXPECT_FALSE(own->txtConverterTitle()->isHidden());
  DSDEnablePromptWindowController::setRunningBundleIdentifier(
      DSDEnablePromptWindowController::kConverterBundleIdentifier);
  auto converter = DSDEnablePromptWindowController::build();
  converter->window();
  DSDEnablePromptWindowController::setRunningBundleIdentifier("org.orvalis.Orvalis");
  EXPECT_TRUE(converter->txtConverterTitle()->isHidden());
  EXPECT_TRUE(converter->txtConverterNumber()->isHidden());
  EXPECT_FALSE(converter->txtInstruction3()->text().contains("Orvalis"));
  EXPECT_TRUE(converter->txtInstruction3()->text().contains("Tessaro"));
}

}  // namespace
}  // namespace orvalis

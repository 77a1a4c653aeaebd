/*
 * Follows the question "does this device play DSD?" from an output device change to a stored
 * capability record. A test posts the change through choose(), the provider builds a prompt with
 * the builder installed by the fixture, and the test answers through FakePrompt; the answer is
 * written to DSDPreferences and announced by a notification that the fixture counts. Further tests
 * cover cases where no prompt may appear, manual refreshes, withdrawn questions, and the lifetime
 * of the provider and its plugin. Preferences, notification center and prompt builder are shared
 * by the process, so the fixture resets the hooks it installs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/OutputDeviceLocator.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDAudioOutputPlugin.h"
#include "dsd/DSDCapabilityProvider.h"
#include "dsd/DSDDevicePromptWindowController.h"
#include "dsd/DSDPreferences.h"
#include "dsd/FakeOutputDevice.h"
#include "platform/foundation/NotificationCenter.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

using test::FakeOutputDevice;

// A prompt the test answers in place of the user.
class FakePrompt final : public DSDDevicePromptWindowController {
 public:
  // Shows nothing and returns at once; the callback is kept so that the test decides when, and
  // whether, the answer arrives.
  void beginSheet(const std::any& parentWindow, const std::string& deviceName, DidEnd didEnd) override {
    parentWindow_ = parentWindow;
    deviceName_ = deviceName;
    didEnd_ = std::move(didEnd);
  }
  void close() override { closed_ = true; }
  // The callback stays in place after close() and after an answer, which lets tests send a late
  // answer to a question that was already withdrawn.
  void answer(int64_t returnCode) {
    ASSERT_TRUE(didEnd_);
    didEnd_(returnCode);
  }
  std::string parentWindowName() const {
    return parentWindow_.has_value() ? std::any_cast<std::string>(parentWindow_) : std::string("<none>");
  }
  const std::string& deviceName() const { return deviceName_; }
  bool closed() const { return closed_; }

 private:
  std::any parentWindow_;
  std::string deviceName_;
  DidEnd didEnd_;
  bool closed_ = false;
};

// DSD switched on, an empty capability map, prompts answered by the test,
// and a count of "DSDPreferences_DeviceCapabilityUpdated".
class DSDCapabilityProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_.registerDefaults();
    settings_->commitDefaults();
    prefs_.setEnableDSD(true);
    // The test keeps its own reference to each prompt, so a prompt can still be inspected and
    // answered after the provider has let go of it.
    DSDDevicePromptWindowController::setBuilder([this] {
      auto prompt = std::make_shared<FakePrompt>();
      prompts_.push_back(prompt);
      return prompt;
    });
    updatedToken_ = NotificationCenter::defaultCenter().addObserver(
        DSDCapabilityProvider::kDeviceCapabilityUpdatedNotification, nullptr, nullptr,
        [this](const Notification& n) {
          EXPECT_EQ(n.object, nullptr);
          ++updated_;
        });
  }
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(updatedToken_);
    // The builder captures this fixture, so it must be removed before the fixture is destroyed, or
    // the next prompt would be built through a dangling pointer.
    DSDDevicePromptWindowController::setBuilder(nullptr);
  }

  // Cuts a fixed ladder of rates at highestRate: 192000 leaves six rates, 44100 to 192000, and 0
  // leaves an empty list. The highest rate equals the argument only if that value is on the
  // ladder.
  static std::shared_ptr<FakeOutputDevice> device(const std::string& model, int64_t highestRate) {
    std::vector<int64_t> rates = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
    std::erase_if(rates, [highestRate](int64_t r) { return r > highestRate; });
    return std::make_shared<FakeOutputDevice>(model, "Device " + model, rates);
  }
  // Plays the part of the player announcing a new output device. Tests look at prompts_ right
  // after this call, so they rely on observers running before postNotification returns.
  static void choose(std::shared_ptr<OutputDevice> d, std::any window = {}) {
    NotificationCenter::defaultCenter().postNotification(
        makeOutputDeviceChangedNotification(std::move(d), window));
  }
  // The setter replaces the whole map, so the current one is read first to keep the records of
  // other models.
  void storeRecord(const std::string& model, DSDCapabilityRecord record) {
    DSDCapabilityMap map = prefs_.dsdDeviceCapabilities();
    map.insert_or_assign(model, std::move(record));
    prefs_.setDsdDeviceCapabilities(map);
  }

  test::ScopedTestSettings settings_;
  DSDPreferences& prefs_ = DSDPreferences::instance();
  // Created with the fixture, before SetUp installs the prompt builder, so the provider must look
  // up the builder when it asks and not when it is created.
  std::shared_ptr<DSDCapabilityProvider> provider_ = DSDCapabilityProvider::create();
  std::vector<std::shared_ptr<FakePrompt>> prompts_;
  NotificationCenter::Token updatedToken_ = 0;
  int updated_ = 0;
};

struct YesCase {
  int64_t highestRate;
  bool dsd64;
  bool dsd128;
  bool dsd256;
};

TEST_F(DSDCapabilityProviderTest, YesEnablesEveryClassTheHighestRateReaches) {
  // Yes enables every class up to the highest rate, not just the top one. 192000 gives DSD64
  // alone, 384000 adds DSD128, and 705600 adds DSD256; 176400 and 705600 sit right on the lower
  // bounds of their classes.
  const YesCase cases[] = {
      {176400, true, false, false}, {192000, true, false, false}, {384000, true, true, false},
      {705600, true, true, true},   {768000, true, true, true},
  };
  for (const YesCase& c : cases) {
    SCOPED_TRACE(c.highestRate);
    const std::string model = "model-" + std::to_string(c.highestRate);
    // Makes prompts_[0] the prompt of the current case. The model name also changes with each
    // case, because a model that has a record is not asked about again.
    prompts_.clear();
    choose(device(model, c.highestRate));
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(prompts_[0]->deviceName(), "Device " + model);
    EXPECT_EQ(prefs_.dsdDeviceCapabilities().count(model), 0u) << "nothing stored before the answer";
    prompts_[0]->answer(DSDDevicePromptWindowController::kReturnCodeYes);

    const DSDCapabilityRecord r = prefs_.dsdDeviceCapabilities().at(model);
    EXPECT_EQ(r.uid(), model);
    EXPECT_EQ(r.name(), "Device " + model);
    EXPECT_FALSE(r.dCSDoP());
    EXPECT_EQ(r.dsd64Capable(), c.dsd64);
    EXPECT_EQ(r.dsd64Enabled(), c.dsd64);
    EXPECT_EQ(r.dsd128Capable(), c.dsd128);
    EXPECT_EQ(r.dsd128Enabled(), c.dsd128);
    EXPECT_EQ(r.dsd256Capable(), c.dsd256);
    EXPECT_EQ(r.dsd256Enabled(), c.dsd256);
    // Classes above the device stay absent rather than stored as NO.
    EXPECT_EQ(r.hasKey("dsd256Enabled"), c.dsd256);
    EXPECT_TRUE(prompts_[0]->closed());
    EXPECT_FALSE(provider_->promptOpen());
  }
  // One update for each of the five answers.
  EXPECT_EQ(updated_, 5);
}

TEST_F(DSDCapabilityProviderTest, AnsweredPromptPostsTheUpdateOnceAndIsNotAskedAgain) {
  const auto dac = device("dac", 192000);
  choose(dac);
  ASSERT_EQ(prompts_.size(), 1u);
  prompts_[0]->answer(DSDDevicePromptWindowController::kReturnCodeNo);
  EXPECT_EQ(updated_, 1);

  const DSDCapabilityRecord r = prefs_.dsdDeviceCapabilities().at("dac");
  // A No is stored as seven explicit false values, unlike a Yes, which leaves out the classes the
  // device can't reach. The presence of the record is what keeps the next choose() from asking
  // again.
  for (const char* key : {"dsd64Capable", "dsd128Capable", "dsd256Capable", "dsd64Enabled", "dsd128Enabled",
                          "dsd256Enabled", "dCSDoP"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(r.map().contains(key));
    EXPECT_EQ(r.map().at(key), false);
  }
  choose(dac);
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(updated_, 1);
}

TEST_F(DSDCapabilityProviderTest, DevicesBelow176kAreNeverAsked) {
  choose(device("cd-player", 96000));
  // A device without rates has no highest rate to look at, and must be passed over like one that
  // is too slow.
  choose(device("no-rates", 0));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(prefs_.dsdDeviceCapabilities().empty());
}

TEST_F(DSDCapabilityProviderTest, DsdSwitchedOffHidesRecordsAndAsksNothing) {
  DSDCapabilityRecord record;
  record.setDsd64Enabled(true);
  storeRecord("known", record);
  ASSERT_NE(provider_->dsdCapabilityForModelUID("known"), nullptr);
  EXPECT_TRUE(provider_->dsdCapabilityForModelUID("known")->dsd64Enabled());
  EXPECT_EQ(provider_->dsdCapabilityForModelUID("unknown"), nullptr);

  // The lookup returns null for a model it knew a moment ago, so callers see a known device as one
  // without any DSD support while the switch is off.
  prefs_.setEnableDSD(false);
  EXPECT_EQ(provider_->dsdCapabilityForModelUID("known"), nullptr);
  // 768000 would reach all three classes, so the switch is the one thing that can hold the prompt
  // back.
  choose(device("new", 768000));
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(DSDCapabilityProviderTest, HeadlessRunAsksAndStoresNothing) {
  // With no builder there is nobody to ask. The device is left without a record, since a stored No
  // would keep the question from being asked in a later run with a user interface.
  DSDDevicePromptWindowController::setBuilder(nullptr);
  choose(device("dac", 384000));
  EXPECT_FALSE(provider_->promptOpen());
  EXPECT_TRUE(prefs_.dsdDeviceCapabilities().empty());
  EXPECT_EQ(updated_, 0);
}

// A model with a record is updated silently: no prompt and no update notification. At 384000
// nothing is added for DSD256; at 705600 the capable flag is set, but enabling stays the user's
// choice. The DSD128 capable flag remains false even though the rate exceeds that class.
TEST_F(DSDCapabilityProviderTest, KnownModelReaching705kGainsDsd256CapableOnly) {
  DSDCapabilityRecord record;
  record.setUid("dac");
  record.setDsd64Capable(true);
  record.setDsd64Enabled(true);
  storeRecord("dac", record);

  choose(device("dac", 384000));
  EXPECT_FALSE(prefs_.dsdDeviceCapabilities().at("dac").dsd256Capable());
  choose(device("dac", 705600));
  const DSDCapabilityRecord r = prefs_.dsdDeviceCapabilities().at("dac");
  EXPECT_TRUE(r.dsd256Capable());
  EXPECT_FALSE(r.dsd256Enabled());
  EXPECT_FALSE(r.dsd128Capable());
  EXPECT_TRUE(r.dsd64Enabled());
  EXPECT_TRUE(prompts_.empty());
  EXPECT_EQ(updated_, 0);
}

TEST_F(DSDCapabilityProviderTest, PromptGoesOnTheNotificationsWindow) {
  choose(device("a", 192000), std::string("preferences"));
  // This second device withdraws the first question, but the fake keeps its window name, so both
  // can be checked at the end.
  choose(device("b", 192000));
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[0]->parentWindowName(), "preferences");
  EXPECT_EQ(prompts_[1]->parentWindowName(), "<none>");
}

TEST_F(DSDCapabilityProviderTest, ManualRefreshRunsTheFlowForTheGivenDevice) {
  Notification seen;
  const auto token =
      NotificationCenter::defaultCenter().addObserver("", nullptr, nullptr, [&seen](const Notification& n) {
        if (n.name == DSDCapabilityProvider::kOutputDeviceChangedNotification) seen = n;
      });
  provider_->refreshDSDCompatiblityForDeviceOnParentWindow(device("current", 384000), std::string("prefs"));
  NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_TRUE(seen.name.empty()) << "a manual refresh is not a device change";
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0]->parentWindowName(), "prefs");
  prompts_[0]->answer(DSDDevicePromptWindowController::kReturnCodeYes);
  EXPECT_TRUE(prefs_.dsdDeviceCapabilities().at("current").dsd128Enabled());

  // Without a device the call does nothing; it neither asks nor falls back to the configured
  // device.
  provider_->refreshDSDCompatiblityForDeviceOnParentWindow(nullptr, {});
  EXPECT_EQ(prompts_.size(), 1u);
}

// One device under one locator name.
class OneDeviceLocator final : public OutputDeviceLocator {
 public:
  explicit OneDeviceLocator(std::shared_ptr<OutputDevice> device) : device_(std::move(device)) {}
  std::vector<std::shared_ptr<OutputDevice>> allDevices() override { return {device_}; }
  // Returns null for a foreign UID, so a wrong UID in the preferences can't end up at this device
  // by accident.
  std::shared_ptr<OutputDevice> deviceForUID(const std::string& uid) override {
    return uid == device_->uid() ? device_ : nullptr;
  }
  std::shared_ptr<OutputDevice> defaultDevice() override { return device_; }
  void hogAirPlayDevices() override {}
  void releaseAirPlayDevices() override {}
  std::optional<std::string> preferencePane() const override { return std::nullopt; }
  // The configured locator is found by this name, so it must match the string the test writes to
  // the preferences.
  std::optional<std::string> name() const override { return "One Device"; }

 private:
  std::shared_ptr<OutputDevice> device_;
};

TEST_F(DSDCapabilityProviderTest, ManualRefreshWithoutADeviceAsksAboutTheConfiguredOne) {
  const auto dac = device("configured", 384000);
  const auto locator = std::make_shared<OneDeviceLocator>(dac);
  OutputDeviceRepository::instance().registerLocator(locator);
  CorePlayerPreferences::instance().setOutputLocatorName("One Device");

  // The locator is configured but no UID is, and the locator's default device is not used in its
  // place.
  provider_->refreshDSDCompatiblityForCurrentDeviceOnParentWindow(std::string("prefs"));
  EXPECT_TRUE(prompts_.empty()) << "no device is configured yet";

  CorePlayerPreferences::instance().setOutputDeviceUID(dac->uid());
  provider_->refreshDSDCompatiblityForCurrentDeviceOnParentWindow(std::string("prefs"));
  // Comes before the assertions because a failed ASSERT leaves the test at once and would keep the
  // locator registered for the tests that follow.
  OutputDeviceRepository::instance().unregisterLocator(locator);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0]->deviceName(), "Device configured");
  EXPECT_EQ(prompts_[0]->parentWindowName(), "prefs");
}

TEST_F(DSDCapabilityProviderTest, OneOpenQuestionPerModelAndStaleAnswersAreDropped) {
  choose(device("a", 192000));
  choose(device("a", 192000));
  ASSERT_EQ(prompts_.size(), 1u) << "the same model is not asked twice at once";

  choose(device("b", 384000));
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_TRUE(prompts_[0]->closed()) << "the question about the earlier device is withdrawn";
  // An answer to the withdrawn question about "a" must store nothing and must not close the
  // question about "b", which is still open. Hence one update at the end, not two.
  prompts_[0]->answer(DSDDevicePromptWindowController::kReturnCodeYes);
  EXPECT_EQ(prefs_.dsdDeviceCapabilities().count("a"), 0u);
  EXPECT_TRUE(provider_->promptOpen());

  prompts_[1]->answer(DSDDevicePromptWindowController::kReturnCodeYes);
  EXPECT_EQ(prefs_.dsdDeviceCapabilities().count("b"), 1u);
  EXPECT_EQ(updated_, 1);
}

TEST_F(DSDCapabilityProviderTest, DestroyedProviderStopsObservingAndWithdrawsItsQuestion) {
  choose(device("a", 192000));
  ASSERT_EQ(prompts_.size(), 1u);
  provider_.reset();
  EXPECT_TRUE(prompts_[0]->closed());
  // The callback runs here after its provider is gone, so it must cope with that and not touch the
  // destroyed object.
  prompts_[0]->answer(DSDDevicePromptWindowController::kReturnCodeYes);
  choose(device("b", 192000));
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(prefs_.dsdDeviceCapabilities().empty());
}

// Unlike a Yes, a refresh sets the capable flag of the top class alone: 384000 marks DSD128 but
// not DSD64. The enabled flags stay as they were, so DSD64 remains enabled even at 96000, where no
// class is reached.
TEST_F(DSDCapabilityProviderTest, RefreshSetsTheCapableFlagOfTheHighestClass) {
  const struct {
    int64_t highestRate;
    bool dsd64;
    bool dsd128;
    bool dsd256;
  } cases[] = {
      {96000, false, false, false},
      {192000, true, false, false},
      {384000, false, true, false},
      {768000, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.highestRate);
    DSDCapabilityRecord record;
    record.setDsd64Enabled(true);
    // Overwrites the record from the previous case, so that its capable flags don't carry over
    // into this one.
    storeRecord("dac", record);
    DSDCapabilityProvider::refreshCapabilityForDevice(*device("dac", c.highestRate));
    const DSDCapabilityRecord r = prefs_.dsdDeviceCapabilities().at("dac");
    EXPECT_EQ(r.dsd64Capable(), c.dsd64);
    EXPECT_EQ(r.dsd128Capable(), c.dsd128);
    EXPECT_EQ(r.dsd256Capable(), c.dsd256);
    EXPECT_TRUE(r.dsd64Enabled());
    EXPECT_FALSE(r.dsd256Enabled());
  }
  // A refresh updates existing records and creates none, so an unknown model can still be asked
  // about later.
  DSDCapabilityProvider::refreshCapabilityForDevice(*device("unknown", 768000));
  EXPECT_EQ(prefs_.dsdDeviceCapabilities().count("unknown"), 0u);
}

TEST_F(DSDCapabilityProviderTest, PluginRegistersTheProviderFromStartToStop) {
  // Drops the fixture's provider first. Two providers observing the same notification would each
  // ask, and the count of one prompt below would no longer hold.
  provider_.reset();
  DSDAudioOutputPlugin plugin;
  EXPECT_EQ(plugin.name(), "DSDAudioOutput");
  plugin.onLoad();
  plugin.onStart();
  auto registered =
      SingletonRepository::instance().instanceFor<DSDCapabilityProvider>("DSDCapabilityProvider");
  ASSERT_NE(registered, nullptr);
  std::weak_ptr<DSDCapabilityProvider> weak = registered;
  choose(device("a", 192000));
  EXPECT_EQ(prompts_.size(), 1u);

  plugin.onStop();
  EXPECT_EQ(SingletonRepository::instance().instanceFor<DSDCapabilityProvider>("DSDCapabilityProvider"),
            nullptr);
  // The local reference has to go as well before the weak pointer can expire. Destroying the
  // provider is also what closes its open prompt.
  registered.reset();
  EXPECT_TRUE(weak.expired()) << "the registry held the only other reference";
  EXPECT_TRUE(prompts_[0]->closed());
  choose(device("b", 192000));
  EXPECT_EQ(prompts_.size(), 1u);
}

}  // namespace
}  // namespace orvalis

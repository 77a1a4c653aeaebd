/*
 * Checks how the DSD switches and the per-model capability records are kept in the settings, and
 * how a record reads values it did not write. The preference tests write through DSDPreferences
 * and look at the raw settings, or the other way round, which fixes both the key names and the
 * stored layout. Records are values: a change to one takes effect once the whole map is stored
 * again.
 */
#include <gtest/gtest.h>

#include "dsd/DSDCapability.h"
#include "dsd/DSDPreferences.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

class DSDPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_.registerDefaults();
    settings_->commitDefaults();
  }
  test::ScopedTestSettings settings_;
  DSDPreferences& prefs_ = DSDPreferences::instance();
};

TEST_F(DSDPreferencesTest, FreshInstallationReadsTheDefaults) {
  EXPECT_FALSE(prefs_.enableDSD());
  EXPECT_TRUE(prefs_.showDSDWarning());
  EXPECT_TRUE(prefs_.dsdDeviceCapabilities().empty());
  // The capability map has no registered default, so its absence itself must read as an empty map.
  const SettingsValue d = DSDPreferences::defaults();
  EXPECT_EQ(d.size(), 2u);
  EXPECT_FALSE(d.contains("_DSDDeviceCapabilities"));
}

TEST_F(DSDPreferencesTest, SwitchesAreStoredUnderTheirKeys) {
  prefs_.setEnableDSD(true);
  prefs_.setShowDSDWarning(false);
  // Reads the raw keys past DSDPreferences. Renaming a key would leave values that were already
  // stored unread.
  EXPECT_TRUE(settings_->boolForKey("_EnableDSD"));
  EXPECT_FALSE(settings_->boolForKey("_ShowDSDWarning"));
  EXPECT_TRUE(prefs_.enableDSD());
  EXPECT_FALSE(prefs_.showDSDWarning());
}

TEST_F(DSDPreferencesTest, StoredFormIsAMapOfModelToRecordMap) {
  DSDCapabilityRecord record;
  record.setUid("model-A");
  record.setName("DAC A");
  record.setDsd64Capable(true);
  record.setDsd64Enabled(true);
  record.setDCSDoP(false);
  prefs_.setDsdDeviceCapabilities({{"model-A", record}});

  const auto stored = settings_->dictionaryForKey("_DSDDeviceCapabilities");
  ASSERT_TRUE(stored.has_value());
  // The comparison covers the whole value, so fields that were never set, such as dsd128Capable,
  // must not appear in the stored record.
  const SettingsValue expected = {{"model-A",
                                   {{"uid", "model-A"},
                                    {"name", "DAC A"},
                                    {"dsd64Capable", true},
                                    {"dsd64Enabled", true},
                                    {"dCSDoP", false}}}};
  EXPECT_EQ(*stored, expected);
}

TEST_F(DSDPreferencesTest, ReturnedMapIsACopyUntilStoredAgain) {
  DSDCapabilityRecord record;
  record.setUid("model-A");
  prefs_.setDsdDeviceCapabilities({{"model-A", record}});

  // Changes, removes and adds entries in the copy; none of this may show when the map is read
  // again.
  DSDCapabilityMap copy = prefs_.dsdDeviceCapabilities();
  copy.at("model-A").setDsd128Enabled(true);
  copy.erase("model-A");
  copy.emplace("model-B", DSDCapabilityRecord());
  const DSDCapabilityMap again = prefs_.dsdDeviceCapabilities();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again.at("model-A").dsd128Enabled());

  // Storing replaces the old map and does not merge into it, so model-A disappears. The empty
  // record of model-B still counts as an entry.
  prefs_.setDsdDeviceCapabilities(copy);
  const DSDCapabilityMap stored = prefs_.dsdDeviceCapabilities();
  EXPECT_EQ(stored.count("model-A"), 0u);
  EXPECT_EQ(stored.count("model-B"), 1u);
}

TEST_F(DSDPreferencesTest, EntriesThatAreNotMapsAreLeftOutAndLogged) {
  // Must be in place before the map is read, since the message about the bad entry is logged
  // during reading.
  test::ScopedCapturingLogger logger;
  // The number 7 can't be turned into a record. That entry is skipped and its key named in the
  // log, while the good one is still returned.
  settings_->setDictionary(SettingsValue{{"good", {{"dsd64Enabled", true}}}, {"bad", 7}},
                           "_DSDDeviceCapabilities");
  const DSDCapabilityMap map = prefs_.dsdDeviceCapabilities();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.at("good").dsd64Enabled());
  EXPECT_TRUE(logger->contains("bad"));
}

TEST(DSDCapabilityRecordTest, AbsentOrForeignValuesReadAsNo) {
  const DSDCapabilityRecord empty;
  EXPECT_FALSE(empty.dsd64Enabled() || empty.dsd128Enabled() || empty.dsd256Enabled() || empty.dCSDoP());
  EXPECT_FALSE(empty.dsd64Capable() || empty.dsd128Capable() || empty.dsd256Capable());
  EXPECT_EQ(empty.uid(), "");

  // Numbers as a store of number objects keeps booleans; text is no flag.
  const DSDCapabilityRecord stored(
      SettingsValue{{"dsd64Enabled", 1}, {"dsd128Enabled", 0}, {"dsd256Enabled", "yes"}, {"name", 3}});
  EXPECT_TRUE(stored.dsd64Enabled());
  EXPECT_FALSE(stored.dsd128Enabled());
  EXPECT_FALSE(stored.dsd256Enabled());
  // A number is not converted to text: the stored name 3 reads as an empty string, not "3".
  EXPECT_EQ(stored.name(), "");

  // A record built from something other than a map starts with an empty object, so reading and
  // setting by key keep working.
  EXPECT_TRUE(DSDCapabilityRecord(SettingsValue::array()).map().is_object());
}

// Setters change their own key within the map the record was built from. Rebuilding the map from
// known fields would lose entries such as futureKey when the record is saved.
TEST(DSDCapabilityRecordTest, UnknownKeysSurviveAnEdit) {
  DSDCapabilityRecord record(SettingsValue{{"futureKey", "kept"}, {"dsd64Enabled", false}});
  record.setDsd64Enabled(true);
  EXPECT_EQ(record.map().at("futureKey"), "kept");
  EXPECT_EQ(record.map().at("dsd64Enabled"), true);
}

}  // namespace
}  // namespace orvalis

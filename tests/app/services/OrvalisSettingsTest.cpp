/*
 * Checks the typed settings layer on top of the UserDefaults store, which keeps its values in a
 * JSON file. Each test gets a fresh folder, and persistence is proved by opening a second store on
 * the same file instead of asking the first one again. Registered defaults appear only once
 * committed, stored values take precedence over them, and the process name given to
 * OrvalisSettings becomes the prefix of each stored key.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/services/OrvalisSettings.h"
#include "support/CapturingLogger.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

class OrvalisSettingsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after the folder and before the settings, so the file has a place to live and the
  // store outlives the object that uses it.
  UserDefaults store{dir / "defaults.json"};
  OrvalisSettings settings{store, "Orvalis"};
};

TEST_F(OrvalisSettingsTest, FreshInstallation) {
  // Removes the variable for this test, so a value set on the machine cannot replace the expected
  // empty identifier.
  test::ScopedEnv noId(OrvalisSettings::kAnalyticsIdVariable, std::nullopt);
  settings.commitDefaults();
  EXPECT_FALSE(settings.firstLoad());
  EXPECT_FALSE(settings.cleanExit());
  EXPECT_TRUE(settings.analyticsEnabled());
  EXPECT_EQ(settings.analyticsId(), "");

  // The first call creates the identifier. The pattern is an upper-case version 4 UUID: the third
  // group starts with 4 and the fourth with 8, 9, A or B.
  const std::string id = settings.installationId();
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  EXPECT_EQ(settings.installationId(), id);
  // Stored at once, so another run sees the same identifier.
  UserDefaults reopened(dir / "defaults.json");
  EXPECT_EQ(OrvalisSettings(reopened).installationId(), id);
}

TEST_F(OrvalisSettingsTest, DefaultsShowOnlyAfterCommitAndLaterRegistrationsAreIgnored) {
  settings.registerDefaults({{"_Rate", 96000}, {"_Name", "first"}});
  settings.registerDefaults({{"_Name", "second"}});  // the later registration wins
  // Registered but not yet committed, so the key still reads as the type's zero value.
  EXPECT_EQ(settings.integerForKey("_Rate"), 0);
  settings.commitDefaults();
  EXPECT_EQ(settings.integerForKey("_Rate"), 96000);
  EXPECT_EQ(settings.stringForKey("_Name"), "second");
  // Comes after the commit, so it has no effect and the key keeps reading as false.
  settings.registerDefaults({{"_Late", true}});
  EXPECT_FALSE(settings.boolForKey("_Late"));
}

TEST_F(OrvalisSettingsTest, EveryTypeRoundTripsThroughTheFileUnderThePrefixedKey) {
  settings.setBool(true, "_B");
  settings.setInteger(-5, "_I");
  settings.setDouble(0.25, "_D");
  settings.setString("Sørvåg ♫", "_S");
  settings.setURL("file:///music/a%20b.flac", "_U");
  settings.setData(std::vector<uint8_t>{1, 2, 3}, "_Data");
  settings.setArray(SettingsValue::array({1, "x"}), "_A");
  settings.setDictionary(SettingsValue{{"model", {{"dsd64", true}}}}, "_M");

  UserDefaults reopened(dir / "defaults.json");
  // The key is the process name followed directly by the given suffix. The underscore belongs to
  // the suffix.
  EXPECT_TRUE(reopened.hasStoredValue("Orvalis_B"));
  OrvalisSettings again(reopened);
  EXPECT_TRUE(again.boolForKey("_B"));
  EXPECT_EQ(again.integerForKey("_I"), -5);
  EXPECT_EQ(again.doubleForKey("_D"), 0.25);
  EXPECT_EQ(again.stringForKey("_S"), "Sørvåg ♫");
  EXPECT_EQ(again.URLForKey("_U"), "file:///music/a%20b.flac");
  EXPECT_EQ(again.dataForKey("_Data"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(again.arrayForKey("_A"), SettingsValue::array({1, "x"}));
  EXPECT_EQ(again.dictionaryForKey("_M"), (SettingsValue{{"model", {{"dsd64", true}}}}));
  // A value stored as another type reads as absent instead of being converted or raising an error.
  EXPECT_FALSE(again.dictionaryForKey("_Data").has_value());
}

TEST_F(OrvalisSettingsTest, AStringThatIsNotUtf8IsRefusedWithALogLineAndLaterWritesWork) {
  test::ScopedCapturingLogger logger;
  settings.setString("/music/ok.flac", "_Last");
  // Snapshot taken after the good write, to show that the refused ones do not touch the file.
  const std::string before = test::readFile(dir / "defaults.json");
  // A lone 0xE9 byte is é in Latin-1 but starts a longer sequence in UTF-8, and the dot after it
  // cannot continue one.
  EXPECT_NO_THROW(settings.setString("/music/caf\xe9.flac", "_Last"));
  // Text inside a container is checked as well, not only plain strings.
  EXPECT_NO_THROW(settings.setArray(SettingsValue::array({"\xff"}), "_List"));
  EXPECT_EQ(logger->count("was not stored: it holds text that is not UTF-8"), 2u);
  EXPECT_TRUE(logger->contains("Setting Orvalis_Last was not stored"));
  EXPECT_EQ(test::readFile(dir / "defaults.json"), before);
  EXPECT_EQ(settings.stringForKey("_Last"), "/music/ok.flac");

  // A refused value must not stay behind in memory, where it would make the next write of the file
  // fail.
  EXPECT_NO_THROW(settings.setCleanExit(true));
  UserDefaults reopened(dir / "defaults.json");
  OrvalisSettings again(reopened);
  EXPECT_TRUE(again.cleanExit());
  EXPECT_EQ(again.stringForKey("_Last"), "/music/ok.flac");
}

TEST_F(OrvalisSettingsTest, StoringNullBringsTheDefaultBack) {
  settings.registerDefaults({{"_S", "default"}});
  settings.commitDefaults();
  settings.setString("mine", "_S");
  EXPECT_EQ(settings.stringForKey("_S"), "mine");
  // Clears the stored value instead of storing an empty one, so the registered default shows
  // through again.
  settings.setString(std::nullopt, "_S");
  EXPECT_EQ(settings.stringForKey("_S"), "default");
}

TEST_F(OrvalisSettingsTest, ProcessNamesKeepSeparateValuesInOneStore) {
  // One process name is the beginning of the other, yet the full keys, Orvalis_K and
  // OrvalisHelper_K, stay distinct.
  OrvalisSettings other(store, "OrvalisHelper");
  settings.setInteger(1, "_K");
  other.setInteger(2, "_K");
  EXPECT_EQ(settings.integerForKey("_K"), 1);
  EXPECT_EQ(other.integerForKey("_K"), 2);
}

TEST_F(OrvalisSettingsTest, AnalyticsIdComesFromConfigurationEnvironmentFirst) {
  // The stored value stays in place for the whole test, so only the environment decides which
  // identifier is returned.
  settings.setString("UA-00000000-1", OrvalisSettings::kAnalyticsIdKey);
  {
    // The inner block restores the variable at its end, before the next guard sets it.
    test::ScopedEnv noId(OrvalisSettings::kAnalyticsIdVariable, std::nullopt);
    EXPECT_EQ(settings.analyticsId(), "UA-00000000-1");
  }
  test::ScopedEnv id(OrvalisSettings::kAnalyticsIdVariable, "UA-11111111-2");
  EXPECT_EQ(settings.analyticsId(), "UA-11111111-2");
}

}  // namespace
}  // namespace orvalis

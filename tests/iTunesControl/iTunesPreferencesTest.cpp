/*
 * Checks the typed preference accessors against a scoped settings store: the values read before
 * anything is set, the key a setter writes, and reads from a second thread. The fixture registers
 * and commits the defaults before a test body runs, so a getter has a value to fall back on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "iTunesControl/iTunesPreferences.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

class iTunesPreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_.registerDefaults();
    settings_->commitDefaults();
  }
  // Members are initialised in declaration order, so the settings scope exists before instance()
  // is called for prefs_.
  test::ScopedTestSettings settings_;
  iTunesPreferences& prefs_ = iTunesPreferences::instance();
};

TEST_F(iTunesPreferencesTest, FreshStoreReadsTheDefaults) {
  EXPECT_TRUE(prefs_.startiTunesOnStartup());
  EXPECT_EQ(prefs_.pollingFrequency(), 0.2);
  EXPECT_FALSE(prefs_.minimizeiTunesInteraction());
  EXPECT_FALSE(prefs_.defaultToFixedIndexing());
  EXPECT_FALSE(prefs_.hogAirplayDevices());
  EXPECT_FALSE(prefs_.hasMusicDir());
  EXPECT_FALSE(prefs_.enableSoundCheck());
  EXPECT_EQ(prefs_.fileAccessBookmark(), std::nullopt);
  const SettingsValue d = iTunesPreferences::defaults();
  // The seven entries match the seven plain preferences read above; the bookmark has no default,
  // so unset reads as nullopt.
  EXPECT_EQ(d.size(), 7u);
  EXPECT_FALSE(d.contains("_FileAccessBookmark"));
}

TEST_F(iTunesPreferencesTest, SettersWriteTheirKeysAndAnotherThreadReadsThem) {
  // The values written here differ from the defaults, so a setter that stored nothing would fail.
  prefs_.setStartiTunesOnStartup(false);
  prefs_.setPollingFrequency(0.5);
  prefs_.setMinimizeiTunesInteraction(true);
  prefs_.setDefaultToFixedIndexing(true);
  prefs_.setHogAirplayDevices(true);
  prefs_.setHasMusicDir(true);
  prefs_.setEnableSoundCheck(true);
  prefs_.setFileAccessBookmark(std::vector<uint8_t>{1, 2, 3});
  EXPECT_FALSE(settings_->boolForKey("_StartiTunesOnStartup"));
  EXPECT_EQ(settings_->doubleForKey("_iTunesPollingFrequency"), 0.5);
  EXPECT_TRUE(settings_->boolForKey("_MinimizeiTunesInteraction"));
  EXPECT_TRUE(settings_->boolForKey("_DefaultToFixedIndexing"));
  EXPECT_TRUE(settings_->boolForKey("_HogAirplayDevices"));
  EXPECT_TRUE(settings_->boolForKey("_HasMusicDir"));
  EXPECT_TRUE(settings_->boolForKey("_EnableSoundCheck"));
  EXPECT_EQ(settings_->dataForKey("_FileAccessBookmark"), (std::vector<uint8_t>{1, 2, 3}));
  std::thread reader([&] {
    EXPECT_EQ(prefs_.pollingFrequency(), 0.5);
    EXPECT_TRUE(prefs_.enableSoundCheck());
    EXPECT_EQ(prefs_.fileAccessBookmark(), (std::vector<uint8_t>{1, 2, 3}));
  });
  // Joining before the bookmark is cleared keeps the reader from seeing nullopt.
  reader.join();
  prefs_.setFileAccessBookmark(std::nullopt);
  EXPECT_EQ(prefs_.fileAccessBookmark(), std::nullopt);
}

}  // namespace
}  // namespace orvalis

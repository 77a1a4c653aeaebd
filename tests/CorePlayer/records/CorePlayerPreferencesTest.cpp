/*
 * Checks that the preferences object is a thin view of the settings store: reads go to the store
 * each time, setters write through to it, and defaults answer where nothing was set. The fixture
 * supplies a store for each test and registers and commits the defaults before the body runs. The
 * preferences object itself is a single shared instance, so the values a test sets have to live in
 * the store and not in the object. The last test takes the store away to exercise the built-in
 * fallbacks.
 */
#include <gtest/gtest.h>

#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/SingletonRepository.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

// A fresh installation: an empty store with the defaults registered and
// committed as at launch.
class CorePlayerPreferencesTest : public ::testing::Test {
 protected:
  // Runs after settings_ is constructed, so the store exists by then. Defaults are registered
  // first, because commitDefaults() follows up on what was registered.
  void SetUp() override {
    CorePlayerPreferences::instance().registerDefaults();
    settings_->commitDefaults();
  }
  test::ScopedTestSettings settings_;
  CorePlayerPreferences& prefs_ = CorePlayerPreferences::instance();
};

TEST_F(CorePlayerPreferencesTest, FreshInstallationReadsTheDefaults) {
  EXPECT_FALSE(prefs_.integerMode());
  EXPECT_EQ(prefs_.bufferSize(), 256);
  EXPECT_EQ(prefs_.outputLocatorName(), "Core Audio");
  EXPECT_EQ(prefs_.outputDeviceUID(), std::nullopt);
  EXPECT_EQ(prefs_.srcStrategy(), "Core Audio");
  EXPECT_EQ(prefs_.forcedUpsampling(), 0);
  EXPECT_TRUE(prefs_.pow2Upsampling());
  EXPECT_EQ(prefs_.ditherStrategy(), "No Dither");
  EXPECT_EQ(prefs_.limitBitDepth(), 0);
  EXPECT_EQ(prefs_.limitSampleRate(), 0);
  EXPECT_FALSE(prefs_.useMaxBufferSize());
  EXPECT_FALSE(prefs_.defaultToInvertedPolarity());
  EXPECT_FALSE(prefs_.disableGaplessPlayback());
}

// Thirteen settings exist, but two have no registered default: an absent device UID reads as
// nullopt and an absent gapless flag as false, which are the wanted answers for a fresh
// installation.
TEST_F(CorePlayerPreferencesTest, RegistersElevenDefaultsWithoutDeviceOrGapless) {
  const SettingsValue d = CorePlayerPreferences::defaults();
  EXPECT_EQ(d.size(), 11u);
  EXPECT_FALSE(d.contains("_OutputDeviceUID"));
  EXPECT_FALSE(d.contains("_DisableGaplessPlayback"));
  EXPECT_EQ(d.at("_BufferSize"), 256);
  EXPECT_EQ(d.at("_POW2Upsampling"), true);
}

// Each value differs from its default, so a setter that wrote nothing, or wrote under another
// setting's key, would show up below.
TEST_F(CorePlayerPreferencesTest, EverySetterWritesItsKeyThroughTheStore) {
  prefs_.setIntegerMode(true);
  prefs_.setBufferSize(1024);
  prefs_.setOutputLocatorName("Other Locator");
  prefs_.setOutputDeviceUID("dev-1");
  prefs_.setSrcStrategy("SoX 14.3.2 VHQ Linear");
  prefs_.setForcedUpsampling(192000);
  prefs_.setPow2Upsampling(false);
  prefs_.setDitherStrategy("TPDF");
  prefs_.setLimitBitDepth(24);
  prefs_.setLimitSampleRate(96000);
  prefs_.setUseMaxBufferSize(true);
  prefs_.setDefaultToInvertedPolarity(true);
  prefs_.setDisableGaplessPlayback(true);

  // Read straight from the store under the keys, and back through a second
  // lookup of the preferences.
  const Settings& s = *settings_;
  EXPECT_TRUE(s.boolForKey("_IntegerMode"));
  EXPECT_EQ(s.integerForKey("_BufferSize"), 1024);
  EXPECT_EQ(s.stringForKey("_OutputLocatorName"), "Other Locator");
  EXPECT_EQ(s.stringForKey("_OutputDeviceUID"), "dev-1");
  EXPECT_EQ(s.stringForKey("_SRCStrategy"), "SoX 14.3.2 VHQ Linear");
  EXPECT_EQ(s.integerForKey("_ForcedUpsampling"), 192000);
  EXPECT_FALSE(s.boolForKey("_POW2Upsampling"));
  EXPECT_EQ(s.stringForKey("_DitherStrategy"), "TPDF");
  EXPECT_EQ(s.integerForKey("_LimitBitDepth"), 24);
  EXPECT_EQ(s.integerForKey("_LimitSampleRate"), 96000);
  // This key says "MaxDeviceBufferSize" although the accessors say "MaxBufferSize"; stored values
  // are found by the key's exact spelling.
  EXPECT_TRUE(s.boolForKey("_UseMaxDeviceBufferSize"));
  EXPECT_TRUE(s.boolForKey("_DefaultToInvertedPolarity"));
  EXPECT_TRUE(s.boolForKey("_DisableGaplessPlayback"));

  CorePlayerPreferences& again = CorePlayerPreferences::instance();
  EXPECT_EQ(&again, &prefs_);
  EXPECT_TRUE(again.integerMode());
  EXPECT_EQ(again.bufferSize(), 1024);
  EXPECT_EQ(again.outputLocatorName(), "Other Locator");
  EXPECT_EQ(again.outputDeviceUID(), "dev-1");
  EXPECT_EQ(again.srcStrategy(), "SoX 14.3.2 VHQ Linear");
  EXPECT_EQ(again.forcedUpsampling(), 192000);
  EXPECT_FALSE(again.pow2Upsampling());
  EXPECT_EQ(again.ditherStrategy(), "TPDF");
  EXPECT_EQ(again.limitBitDepth(), 24);
  EXPECT_EQ(again.limitSampleRate(), 96000);
  EXPECT_TRUE(again.useMaxBufferSize());
  EXPECT_TRUE(again.defaultToInvertedPolarity());
  EXPECT_TRUE(again.disableGaplessPlayback());
}

// Setting nullopt must leave no stored value behind, neither "dev-1" nor an empty string, since
// either would read as a chosen device.
TEST_F(CorePlayerPreferencesTest, ClearingTheDeviceGoesBackToTheDefaultDevice) {
  prefs_.setOutputDeviceUID("dev-1");
  prefs_.setOutputDeviceUID(std::nullopt);
  EXPECT_EQ(prefs_.outputDeviceUID(), std::nullopt);
}

// A copy cached inside the preferences object would still answer "Core Audio" here.
TEST_F(CorePlayerPreferencesTest, ChangesMadeDirectlyInTheStoreAreSeenAtOnce) {
  settings_->setString("SoX 14.3.2 VHQ Minimum", "_SRCStrategy");
  EXPECT_EQ(prefs_.srcStrategy(), "SoX 14.3.2 VHQ Minimum");
}

// Does not use the fixture, which would bring a store with it. The write of 8 has nowhere to go
// and is dropped without failing, so the next read gives the default 256.
TEST(CorePlayerPreferencesWithoutStoreTest, AnswersTheDefaultsAndIgnoresWrites) {
  SingletonRepository::instance().unregisterInstanceForProtocol<Settings>();
  CorePlayerPreferences& prefs = CorePlayerPreferences::instance();
  prefs.setBufferSize(8);
  EXPECT_EQ(prefs.bufferSize(), 256);
  EXPECT_EQ(prefs.srcStrategy(), "Core Audio");
  EXPECT_EQ(prefs.ditherStrategy(), "No Dither");
  EXPECT_TRUE(prefs.pow2Upsampling());
  EXPECT_EQ(prefs.outputDeviceUID(), std::nullopt);
}

}  // namespace
}  // namespace orvalis

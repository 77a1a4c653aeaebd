// The advanced output settings over a real settings store.
#include <gtest/gtest.h>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "app/services/SingletonRepository.h"
#include "platform/info/PlatformInfo.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

class AdvancedPreferencesTest : public ::testing::Test {
 protected:
  // Removes the platform override a test may have installed, so that it cannot reach later tests.
  ~AdvancedPreferencesTest() override { PlatformInfo::reset(); }

  // A launch: the singleton's defaults, then the commit.
  void launch() {
    const auto preferences = CoreAudioOutputAdvancedPreferences::instance();
    preferences->registerDefaults();
    preferences->registerService();
    settings->commitDefaults();
  }

  test::ScopedTestSettings settings;
};

TEST_F(AdvancedPreferencesTest, FreshStoreAnswersFullCycleUsageAndTheControllerScript) {
  launch();
  const auto service = SingletonRepository::instance().instanceForProtocol<AdvancedPreferences>();
  ASSERT_NE(service, nullptr);
  // The lookup by protocol must yield the singleton itself, not a second object with equal values.
  EXPECT_EQ(service.get(), CoreAudioOutputAdvancedPreferences::instance().get());
  EXPECT_EQ(service->ioCycleUsageLevel(), 5);
  EXPECT_FALSE(service->useScriptingBridge());
}

TEST_F(AdvancedPreferencesTest, ScriptingBridgeIsTheDefaultBeforeCoreFoundation1151_16) {
  struct Case {
    double coreFoundation;
    bool bridge;
  };
  // 1151.15 and 1151.16 sit on either side of the switch; 855.11 and 1675.0 check values far from
  // it.
  for (const Case c : {Case{1151.15, true}, Case{1151.16, false}, Case{855.11, true}, Case{1675.0, false}}) {
    SCOPED_TRACE(c.coreFoundation);
    PlatformInfo info = PlatformInfo::newest();
    info.coreFoundationVersionNumber = c.coreFoundation;
    PlatformInfo::override(info);
    // The defaults are asked for after the override, because they depend on the platform in force
    // at the call.
    EXPECT_EQ(CoreAudioOutputAdvancedPreferences::defaults()["_UseScriptingBridge"], c.bridge);
  }
}

TEST_F(AdvancedPreferencesTest, ValuesGoToTheStoreAndAreReadBackAtEveryCall) {
  launch();
  const auto preferences = CoreAudioOutputAdvancedPreferences::instance();
  preferences->setIoCycleUsageLevel(9);
  preferences->setUseScriptingBridge(true);
  // Reading the store directly shows that the setters wrote through under these keys.
  EXPECT_EQ(settings->integerForKey("_IOCycleUsageLevel"), 9);
  EXPECT_TRUE(settings->boolForKey("_UseScriptingBridge"));
  // Written behind the object's back: seen at once, nothing is cached.
  settings->setInteger(2, "_IOCycleUsageLevel");
  // Both new values differ from those set above, so a cached copy would fail the expectations that
  // follow.
  settings->setBool(false, "_UseScriptingBridge");
  EXPECT_EQ(preferences->ioCycleUsageLevel(), 2);
  EXPECT_FALSE(preferences->useScriptingBridge());
}

// Uses TEST without the fixture, so no test settings store is set up: the written 1 is dropped and
// the getter still answers the default 5.
TEST(AdvancedPreferencesWithoutStore, AnswersTheDefaultsAndIgnoresWrites) {
  const auto preferences = CoreAudioOutputAdvancedPreferences::instance();
  preferences->setIoCycleUsageLevel(1);
  EXPECT_EQ(preferences->ioCycleUsageLevel(), 5);
  EXPECT_FALSE(preferences->useScriptingBridge());
}

}  // namespace
}  // namespace orvalis

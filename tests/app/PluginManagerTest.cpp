/*
 * Checks how PluginManager creates, starts, stops and drops plugins, and what the real system
 * plugin list provides. The lifecycle tests build a manager from factories whose plugins write
 * each call into one shared journal, so the order across plugins can be compared as a flat list.
 * The system tests use the real factories: one loads them and looks for their entries in the
 * converter and file strategy repositories, the other compares their names with a fixed order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "app/PluginManager.h"
#include "processing/FormatConverterRepository.h"
#include "processing/SampleRateConverterRepository.h"

namespace orvalis {
namespace {

// Records every lifecycle call as "<plugin>.<call>".
class Journal {
 public:
  std::vector<std::string> calls;
};

// Construction and destruction are journalled next to the lifecycle calls, which makes it visible
// when the manager creates a plugin and when it lets go of it.
class RecordingPlugin final : public Plugin {
 public:
  RecordingPlugin(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {
    journal_.calls.push_back(name_ + ".create");
  }
  ~RecordingPlugin() override { journal_.calls.push_back(name_ + ".destroy"); }
  void onLoad() override { journal_.calls.push_back(name_ + ".onLoad"); }
  void preStart() override { journal_.calls.push_back(name_ + ".preStart"); }
  void onStart() override { journal_.calls.push_back(name_ + ".onStart"); }
  void onStop() override { journal_.calls.push_back(name_ + ".onStop"); }
  void onUnload() override { journal_.calls.push_back(name_ + ".onUnload"); }
  std::string name() const override { return name_; }

 private:
  // Held by reference, so the journal must outlive the plugin: even the destructor writes to it.
  Journal& journal_;
  std::string name_;
};

class PluginManagerTest : public ::testing::Test {
 protected:
  PluginManager::Factory factory(const std::string& name) {
    // The name is captured by value because the factory runs later, at loadPlugins, when the
    // argument is gone. The journal is reached through the fixture.
    return [this, name] { return std::make_unique<RecordingPlugin>(journal, name); };
  }
  // Returns the calls so far and leaves the journal empty, so each check sees only what happened
  // since the previous one.
  std::vector<std::string> take() { return std::exchange(journal.calls, {}); }

  // Must stay declared before the manager. Members are destroyed in reverse order, so plugins
  // still held by the manager can write their destroy entry into a live journal.
  Journal journal;
  PluginManager manager{{factory("A"), factory("B"), factory("C")}};
};

TEST_F(PluginManagerTest, LifecycleRunsInLoadOrderWithEachPhaseCompleteBeforeTheNext) {
  manager.loadPlugins();
  // Loading finishes one plugin before it creates the next, unlike the later phases, which go
  // through the whole list once per phase.
  EXPECT_EQ(take(), (std::vector<std::string>{"A.create", "A.onLoad", "B.create", "B.onLoad", "C.create",
                                              "C.onLoad"}));
  manager.startPlugins();
  EXPECT_EQ(take(), (std::vector<std::string>{"A.preStart", "B.preStart", "C.preStart", "A.onStart",
                                              "B.onStart", "C.onStart"}));
  manager.stopPlugins();
  EXPECT_EQ(take(), (std::vector<std::string>{"A.onStop", "B.onStop", "C.onStop"}));
  manager.unloadPlugins();
  // No plugin is destroyed until the last onUnload has returned, so a plugin may still rely on the
  // others while it unloads. Both passes run in load order, not in reverse.
  EXPECT_EQ(take(), (std::vector<std::string>{"A.onUnload", "B.onUnload", "C.onUnload", "A.destroy",
                                              "B.destroy", "C.destroy"}));
  EXPECT_TRUE(manager.plugins().empty());

  // Nothing is left to call.
  manager.stopPlugins();
  manager.unloadPlugins();
  EXPECT_TRUE(take().empty());
}

TEST_F(PluginManagerTest, SecondLoadDropsTheOldPluginsWithoutUnloadingThem) {
  manager.loadPlugins();
  take();
  manager.loadPlugins();
  const auto calls = take();
  // Only counts are compared, so the test does not fix whether the old plugins go before or after
  // the new ones are created.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.ends_with(".onUnload"); }),
            0);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.ends_with(".destroy"); }),
            3);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.ends_with(".onLoad"); }),
            3);
  EXPECT_EQ(manager.plugins().size(), 3u);
}

TEST(SystemPlugins, LoadingTheSystemPluginsFillsTheRepositories) {
  PluginManager manager(PluginManager::systemPlugins());
  manager.loadPlugins();
  EXPECT_TRUE(FormatConverterRepository::instance().strategyForName("Triangular High Pass Dither"));
  EXPECT_TRUE(SampleRateConverterRepository::instance().srcForName("SoX 14.3.2 VHQ Linear"));
  EXPECT_TRUE(SampleRateConverterRepository::instance().srcForName("Core Audio"));
  // The upper-case extension checks that the lookup does not depend on letter case.
  EXPECT_TRUE(AudioFileIOStrategyRepository::instance().isSupported("file:///music/a.FLAC"));
  manager.unloadPlugins();
}

TEST(SystemPlugins, KnownPluginsAppearInTheirFixedOrder) {
  const std::vector<std::string> order = {"iTunesControl",
                                          "Misc",
                                          "CoreAudioFileIOStrategy",
                                          "OrvalisFormatConversion",
                                          "CoreAudioFormatConversion",
                                          "CoreAudioOutput",
                                          "DSDAudioOutput",
                                          "CoreAudioSRC",
                                          "SoXSRC"};
  // Holds the one-based position of the previous plugin, with 0 for none yet, so the first plugin
  // passes even at position 1.
  size_t last = 0;
  for (const auto& make : PluginManager::systemPlugins()) {
    // The plugin is a temporary that is gone after this statement. The name survives because it is
    // returned by value.
    const auto name = make()->name();
    const auto it = std::find(order.begin(), order.end(), name);
    ASSERT_NE(it, order.end()) << "unknown plugin " << name;
    const auto index = static_cast<size_t>(it - order.begin()) + 1;
    // Strictly greater, so a plugin listed twice fails as well as one that comes too early.
    EXPECT_GT(index, last) << name << " is out of order";
    last = index;
  }
  // With the rising positions above, an equal count leaves no gaps: nine rising positions out of
  // nine can only be 1 to 9.
  EXPECT_EQ(PluginManager::systemPlugins().size(), order.size());
}

}  // namespace
}  // namespace orvalis

/*
 * Tests how iTunesControlPlugin finds the music folder, obtains access to it and ends its library
 * load. Folder access is asked for through a HeadlessPrompter whose answers are fixed beforehand;
 * a confirmed folder becomes a bookmark in the preferences, which later resolves to a path and a
 * stale flag. The access tests share a fixture with their own settings, log and temporary folder.
 * The last test holds a load open on another thread to check that unloading waits for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "CorePlayer/records/FileURL.h"
#include "iTunesControl/ITMediaProvider.h"
#include "iTunesControl/iTunesControlPlugin.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/sandbox/Sandbox.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

PlistTrack fileTrack(const std::string& url) {
  return {{"Track Type", "File"}, {"Location", url}};
}

TEST(MusicFolder, IsTheCommonFolderOfTheLibrarysFiles) {
  struct Row {
    const char* label;
    std::vector<PlistTrack> tracks;
    const char* folder;
  };
  const Row rows[] = {
      {.label = "one folder",
       .tracks = {fileTrack("file:///Users/a/Music/iTunes/Media/Music/X/1.m4a"),
                  fileTrack("file:///Users/a/Music/iTunes/Media/Music/Y/2.m4a")},
       .folder = "file:///Users/a/Music/iTunes/Media/Music"},
      {.label = "two volumes: the root, and the visit stops there",
       .tracks = {fileTrack("file:///Volumes/A/x.m4a"), fileTrack("file:///Users/b/y.m4a"),
                  fileTrack("file:///Users/b/z.m4a")},
       .folder = "file:///"},
      {.label = "no file tracks",
       .tracks = {{{"Track Type", "URL"}, {"Location", "http://radio.example/"}}},
       .folder = "file:///"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(iTunesControlPlugin::folderOfTracks(row.tracks), row.folder);
  }
}

TEST(MusicFolder, BookmarksAreStaleWhenTheFolderChangedAndAnErrorWhenItIsGone) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "Music";
  fs::create_directory(folder);
  std::string error;
  const auto bookmark = bookmarkForFolder(folder, &error);
  ASSERT_FALSE(bookmark.empty()) << error;
  auto resolved = resolveBookmark(bookmark, &error);
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(resolved->stale);
  EXPECT_EQ(resolved->path, folder);

  // Another folder at the same path: not the one granted.
  fs::rename(folder, dir.path() / "Old");
  fs::create_directory(folder);
  resolved = resolveBookmark(bookmark, &error);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->stale);

  // Old, the folder first granted, is still on disk at this point. The failure shows that
  // resolving looks at the recorded path and does not search for where the folder has moved.
  fs::remove(folder);
  EXPECT_FALSE(resolveBookmark(bookmark, &error));
  EXPECT_NE(error.find("gone"), std::string::npos);
  // A single byte is no complete bookmark and has to be refused like a missing folder, without a
  // crash.
  EXPECT_FALSE(resolveBookmark({'x'}, &error));
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iTunesPreferences::instance().registerDefaults();
    settings_->commitDefaults();
  }
  test::ScopedTestSettings settings_;
  test::ScopedCapturingLogger log_;
  test::TempDir dir_;
};

TEST_F(AccessTest, AConfirmedFolderIsKeptAsABookmarkAndACancelledOneFails) {
  const fs::path folder = dir_.path();
  {
    auto prompter = std::make_shared<HeadlessPrompter>(std::vector<fs::path>{folder});
    iTunesControlPlugin plugin(prompter);
    bool obtained = false, asked = false;
    // The callback's first flag tells whether access was obtained, the second whether a panel was
    // shown. It captures locals by reference and has run by the time the call returns, as the
    // checks right after it need.
    plugin.acquireBookmarkForLibrary(std::nullopt, [&](bool o, bool a) { obtained = o, asked = a; });
    EXPECT_TRUE(obtained && asked);
    EXPECT_TRUE(plugin.hasMusicDir());
    ASSERT_TRUE(plugin.fileAccessBookmark());
    const auto resolved = resolveBookmark(*plugin.fileAccessBookmark(), nullptr);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, folder);
    ASSERT_EQ(prompter->alerts().size(), 1u);
    EXPECT_NE(prompter->alerts()[0].find("unable to locate your music folder"), std::string::npos);
  }
  // The preference is shared by every plugin through the singleton, so the success of the first
  // block has to be cleared before a cancelled panel can be judged.
  iTunesPreferences::instance().setHasMusicDir(false);
  // A prompter without answers cancels its panel.
  auto prompter = std::make_shared<HeadlessPrompter>();
  iTunesControlPlugin plugin(prompter);
  // Starts as true, so the false expected below can come from the callback alone.
  bool obtained = true, asked = false;
  plugin.acquireBookmarkForLibrary(fileURLFromPath(folder.string()),
                                   [&](bool o, bool a) { obtained = o, asked = a; });
  EXPECT_FALSE(obtained);
  EXPECT_TRUE(asked);
  EXPECT_FALSE(plugin.hasMusicDir());
}

// orvalis --answer-panel: the plugin made without a prompter answers its
// panels from the start-up list, an empty entry cancelling its panel.
TEST_F(AccessTest, APluginWithoutPrompterTakesTheStartupAnswers) {
  const fs::path folder = dir_.path();
  HeadlessPrompter::setStartupAnswers({folder, fs::path()});
  iTunesControlPlugin plugin;
  // Emptied right after construction, and the panels below are still answered, so the plugin took
  // its answers when it was made. Clearing the list also keeps it from reaching plugins made by
  // later tests.
  HeadlessPrompter::setStartupAnswers({});
  bool obtained = false, asked = false;
  plugin.acquireBookmarkForLibrary(std::nullopt, [&](bool o, bool a) { obtained = o, asked = a; });
  EXPECT_TRUE(obtained && asked);
  ASSERT_TRUE(plugin.fileAccessBookmark());
  EXPECT_EQ(resolveBookmark(*plugin.fileAccessBookmark(), nullptr)->path, folder);

  iTunesPreferences::instance().setHasMusicDir(false);
  obtained = true;
  // The second panel gets the second start-up answer, the empty path, and counts as cancelled.
  plugin.acquireBookmarkForLibrary(std::nullopt, [&](bool o, bool a) { obtained = o, asked = a; });
  EXPECT_FALSE(obtained);
  EXPECT_FALSE(plugin.hasMusicDir());
}

TEST_F(AccessTest, TheLibraryPanelTakesOnlyTheLibraryFile) {
  iTunesControlPlugin plugin;
  std::string error;
  // The file name alone is enough for the refusal, as the path does not exist; the text is what
  // the panel shows to the user.
  EXPECT_FALSE(plugin.panelValidateURL("/x/iTunes Library.xml", &error));
  EXPECT_EQ(error, "Choose a valid iTunes Library.");
}

// A load still reading at quit used what the run tears down after the
// plugins are unloaded (settings, logger, environment): unloading ends it.
TEST_F(AccessTest, UnloadEndsTheLibraryLoadBeforeWhatItUsesGoes) {
  // Represents state that goes away after the plugins do. The opener reads it after it was told to
  // stop, so the load must have ended before the reset below.
  auto ofTheRun = std::make_unique<std::string>("a setting of the run");
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto provider = std::make_shared<ITMediaProvider>(
      [&](std::string_view, std::string* error, std::stop_token stop) -> std::shared_ptr<ITLibrary> {
        // A promise can be set once, so this opener must run a single time; a second run would
        // throw.
        entered.set_value();
        // A scan of a big folder: reads until told to stop.
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock<std::mutex> hold(lock);
        // The predicate stays false and nobody notifies, so the wait ends through the stop token
        // alone. An unload that waited without requesting a stop would hang here.
        woken.wait(hold, stop, [] { return false; });
        *error = *ofTheRun;
        finished = true;
        return nullptr;
      });
  {
    iTunesControlPlugin plugin(std::make_shared<HeadlessPrompter>(), provider);
    plugin.onLoad();
    // Makes sure the opener is running before the unload, so the test covers a load in progress
    // and not one that has yet to start.
    entered.get_future().wait();
    plugin.onUnload();
    // Set as the opener's last step, so seeing it here shows that onUnload() waited for the thread
    // and did not merely ask it to stop.
    EXPECT_TRUE(finished);
  }
  ofTheRun.reset();
  // Stopping again with no load under way has to return at once. The provider stays unloaded
  // because its opener gave no library.
  provider->stopLoading();
  EXPECT_FALSE(provider->loaded());

  // The next run's load reads again. The stopped first load may or may not
  // have reached the opener, so the opener may be called once or twice.
  std::atomic<int> opened{0};
  auto reloaded = std::make_shared<ITMediaProvider>(
      [&](std::string_view, std::string*, std::stop_token) -> std::shared_ptr<ITLibrary> {
        ++opened;
        return ITLibrary::libraryWithItems("12.9", {});
      });
  reloaded->loadITLibrary();
  reloaded->stopLoading();
  // A stop must not stick to the provider: this load needs a fresh stop state, or it would end
  // before it gave a library.
  reloaded->loadITLibrary();
  reloaded->waitUntilLoaded();
  EXPECT_TRUE(reloaded->loaded());
  EXPECT_GE(opened.load(), 1);
}

}  // namespace
}  // namespace orvalis

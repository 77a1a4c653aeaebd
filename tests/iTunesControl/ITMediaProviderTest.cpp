/*
 * Checks how ITMediaProvider turns a library's items into a map of sound check values and finds
 * the folder the songs share. The tests inject an opener that returns a library built from given
 * items or fails with a text, so no library player is needed. Sound check lookups need
 * loadITLibrary() followed by waitUntilLoaded(), while libraryLocation() is called without either.
 * The key and path helpers are tested directly with tables, and one test reads from several
 * threads while the load runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "iTunesControl/ITMediaProvider.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

// The defaults describe a song stored as a file in album 1. An empty location argument leaves the
// field unset, which differs from an item whose location is an empty string.
std::shared_ptr<const ITLibMediaItem> item(std::optional<uint64_t> id, uint32_t energy,
                                           std::string location = "", uint64_t album = 1,
                                           int kind = kITLibMediaItemMediaKindSong,
                                           int locationType = kITLibMediaItemLocationTypeFile) {
  auto i = std::make_shared<ITLibMediaItem>();
  i->persistentID = id;
  i->volumeNormalizationEnergy = energy;
  i->mediaKind = kind;
  i->locationType = locationType;
  if (!location.empty()) i->location = location;
  i->album = std::make_shared<ITLibAlbum>(ITLibAlbum{album});
  return i;
}

// The items are captured by value, so the opener stays usable after the caller's list is gone. It
// refuses any version but 1.0, so a test that sees a loaded library also shows which version the
// provider asked for.
ITMediaProvider::LibraryOpener openerOf(std::vector<std::shared_ptr<const ITLibMediaItem>> items) {
  return
      [items](std::string_view version, std::string* error, std::stop_token) -> std::shared_ptr<ITLibrary> {
        if (version != "1.0") {
          *error = "wrong version";
          return nullptr;
        }
        return ITLibrary::libraryWithItems("12.9", items);
      };
}

// Keys are 16 characters wide, filled on the left with spaces and not zeros. 0x1F has two hex
// digits and gets 14 spaces; 2 to the power 56 has 15 digits and gets one.
TEST(ITMediaProviderTest, KeysArePaddedWithSpacesInLowerCase) {
  struct Row {
    uint64_t id;
    const char* key;
  };
  const Row rows[] = {
      {0xFEDCBA9876543210ull, "fedcba9876543210"},
      {0x0ABCDEF012345678ull, " abcdef012345678"},
      {uint64_t(1) << 56, " 100000000000000"},
      {0x1F, "              1f"},
  };
  for (const Row& row : rows) EXPECT_EQ(ITMediaProvider::keyForPersistentID(row.id), row.key);
}

TEST(ITMediaProviderTest, SoundCheckFromEnergies) {
  test::ScopedCapturingLogger log;
  // The expected values follow -10 * log10(energy / 1000). Energy 2000 gives -3.0103 dB, 500 gives
  // +3.0103 and 4000 gives -6.0206, while 0, which has no logarithm, gives 0. The sixth item has
  // no ID and cannot be keyed, hence the five items in the log.
  ITMediaProvider provider(openerOf({item(0x1000000000000001ull, 1000), item(0x1000000000000002ull, 2000),
                                     item(0x1000000000000003ull, 500), item(0x1000000000000004ull, 0),
                                     item(0x0ABCDEF012345678ull, 4000), item(std::nullopt, 2000)}));
  // Before the load a lookup answers 0, the same number as a track at reference level, so the log
  // line is what tells the two apart.
  EXPECT_EQ(provider.soundCheckForPersistentID("1000000000000001"), 0);
  EXPECT_TRUE(log->contains("Could not get sound check, ITLibrary not loaded"));
  provider.loadITLibrary();
  provider.waitUntilLoaded();
  ASSERT_TRUE(provider.loaded());
  EXPECT_TRUE(log->contains("ITLibrary loaded with 5 items"));
  EXPECT_EQ(provider.iTunesVersion(), "12.9");
  EXPECT_EQ(provider.mediaItems().count(" abcdef012345678"), 1u);

  struct Row {
    const char* id;
    double decibels;
    bool notFound;
  };
  const Row rows[] = {
      {"1000000000000001", 0, false},
      {"1000000000000002", -3.0103, false},
      {"1000000000000003", 3.0103, false},
      {"1000000000000004", 0, false},
      // Upper-case and zero-padded, as the scripting side writes IDs.
      {"0ABCDEF012345678", -6.0206, false},
      {" abcdef012345678", -6.0206, false},
      {"2000000000000000", 0, true},
      {"not an id", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Cleared for each row, so that a message from an earlier row cannot satisfy this one.
    log->clear();
    EXPECT_NEAR(provider.soundCheckForPersistentID(row.id), row.decibels, 1e-4);
    // Compares in both directions: a missing ID must be logged, and a found one must not. That
    // separates the item with energy 0 from an unknown ID, since both give 0 dB.
    EXPECT_EQ(log->contains("Could not find ITLibMediaItem for database ID, sound check will not work: " +
                            std::string(row.id)),
              row.notFound);
  }
}

TEST(ITMediaProviderTest, LibraryThatCannotBeOpenedLeavesItUnloaded) {
  test::ScopedCapturingLogger log;
  ITMediaProvider provider(
      [](std::string_view, std::string* error, std::stop_token) -> std::shared_ptr<ITLibrary> {
        *error = "the library player did not give its library";
        return nullptr;
      });
  provider.loadITLibrary();
  // The wait also ends when the opener fails; loaded() then tells the outcome, and the opener's
  // text ends up in the log message.
  provider.waitUntilLoaded();
  EXPECT_FALSE(provider.loaded());
  EXPECT_EQ(provider.iTunesVersion(), std::nullopt);
  EXPECT_TRUE(log->contains(
      "Could not load ITLibrary, sound check will not work: the library player did not give its library"));
}

// Each call narrows a running list of components by one more URL. With no list yet, the URL's own
// components are taken whole, file name included; an empty list stays empty, as nothing is shared
// any more. For /Users/a/Movies/x.mov against /, Users, a, Music the fourth component differs, so
// /, Users, a remain. Components are compared unescaped, so A%20B matches "A B".
TEST(ITMediaProviderTest, CommonLeadingComponents) {
  using Components = std::optional<std::vector<std::string>>;
  struct Row {
    const char* label;
    std::optional<std::string> url;
    Components components;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"no URL", std::nullopt, Components({"/", "a"}), {"/"}},
      {"empty list", "file:///Users/a/x.m4a", Components(std::vector<std::string>{}), {}},
      {"no list", "file:///Users/a/Music/x.m4a", std::nullopt, {"/", "Users", "a", "Music", "x.m4a"}},
      {"shared prefix",
       "file:///Users/a/Movies/x.mov",
       Components({"/", "Users", "a", "Music"}),
       {"/", "Users", "a"}},
      {"never lengthened", "file:///Users/a/Music/x.m4a", Components({"/", "Users"}), {"/", "Users"}},
      {"case-sensitive", "file:///users/a/x.m4a", Components({"/", "Users"}), {"/"}},
      {"escaped",
       "file:///Music/A%20B/x.flac",
       Components({"/", "Music", "A B", "y"}),
       {"/", "Music", "A B"}},
      {"nothing equal", "file:///x", Components({"a"}), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ITMediaProvider::computeBasePathComponentsFromPath(row.url, row.components), row.expected);
  }
}

TEST(ITMediaProviderTest, LibraryLocationIsTheFolderAllAlbumsShare) {
  ITMediaProvider oneFolder(openerOf({
      item(1, 0, "file:///home/a/Music/A/1.flac", 10),
      item(2, 0, "file:///home/a/Music/A/2.flac", 10),
      item(3, 0, "file:///home/a/Music/B/1.flac", 11),
      // Not songs, not files: not looked at.
      item(4, 0, "file:///home/a/Movies/m.mp4", 12, 3),
      item(5, 0, "http://radio/stream", 13, kITLibMediaItemMediaKindSong, kITLibMediaItemLocationTypeURL),
  }));
  EXPECT_EQ(oneFolder.libraryLocation(), "file:///home/a/Music");
  ITMediaProvider twoVolumes(openerOf({
      item(1, 0, "file:///home/a/Music/A/1.flac", 10),
      item(2, 0, "file:///media/usb/B/1.flac", 11),
  }));
  EXPECT_EQ(twoVolumes.libraryLocation(), "file:///");
  // Without any song to go by, the answer is the root, the same as for songs that share nothing
  // below it.
  ITMediaProvider empty(openerOf({}));
  EXPECT_EQ(empty.libraryLocation(), "file:///");
}

TEST(ITMediaProviderTest, ReadersDuringTheLoadSeeNothingOrTheWholeMap) {
  test::ScopedCapturingLogger log;
  std::vector<std::shared_ptr<const ITLibMediaItem>> items;
  for (uint64_t i = 1; i <= 2000; ++i) items.push_back(item(0x1000000000000000ull + i, 2000));
  ITMediaProvider provider(openerOf(items));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // 0x7D0 is 2000, the ID of the last item in the list. Until the map is there the lookup
        // gives 0, afterwards -3.0103 for energy 2000; any other value fails.
        const double db = provider.soundCheckForPersistentID("10000000000007D0");
        // A failed ASSERT returns from this lambda and so ends one reader thread, not the test
        // function.
        ASSERT_TRUE(db == 0 || std::abs(db + 3.0103) < 1e-4);
      }
    });
  }
  provider.loadITLibrary();
  provider.waitUntilLoaded();
  // Must come before the joins, as the readers loop until they see it.
  done.store(true);
  for (auto& r : readers) r.join();
  EXPECT_NEAR(provider.soundCheckForPersistentID("10000000000007D0"), -3.0103, 1e-4);
}

TEST(ITMediaProviderTest, TheProcessHasAProvider) {
  EXPECT_NE(ITMediaProvider::instance(), nullptr);
  // Two calls have to return the same object, so callers share one loaded map.
  EXPECT_EQ(ITMediaProvider::instance(), ITMediaProvider::instance());
}

}  // namespace
}  // namespace orvalis

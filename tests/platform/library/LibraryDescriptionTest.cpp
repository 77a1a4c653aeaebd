/*
 * Tests how a library description is built, from a JSON file or by scanning a folder, along with
 * the persistent IDs and loudness energies both rely on. Either route fills the same structure, in
 * which playlists refer to tracks by index. The smaller parsers are tested first, and the values
 * they establish turn up again in the loader tests. The scan test writes real audio files through
 * the tagging helper, so it needs ffmpeg on the path.
 */
#include <gtest/gtest.h>

#include "LibraryFiles.h"
#include "platform/library/ITLibrary.h"
#include "platform/library/LibraryDescription.h"
#include "platform/library/PersistentID.h"
#include "platform/library/SoundCheckEnergy.h"
#include "support/TestSupport.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;

TEST(PersistentIDTest, FnvOfThePathIn16HexDigits) {
  // FNV-1a 64 reference values.
  EXPECT_EQ(persistentIDForPath(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(persistentIDForPath("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(persistentIDForPath("foobar"), 0x85944171f73967e8ull);
  EXPECT_NE(persistentIDForPath("/m/a.flac"), persistentIDForPath("/m/b.flac"));
  // The text form is upper case and padded with zeros to 16 digits; parsing also takes lower case.
  EXPECT_EQ(persistentIDText(0x0ABCDEF012345678ull), "0ABCDEF012345678");
  EXPECT_EQ(persistentIDText(1), "0000000000000001");
  EXPECT_EQ(parsePersistentID("0abcdef012345678"), 0x0ABCDEF012345678ull);
  // A leading space is read like a missing leading zero.
  EXPECT_EQ(parsePersistentID(" abcdef012345678"), 0x0ABCDEF012345678ull);
  // Seventeen digits are refused, not cut down to 64 bits.
  EXPECT_EQ(parsePersistentID("0ABCDEF0123456789"), std::nullopt);
  EXPECT_EQ(parsePersistentID("xyz"), std::nullopt);
  EXPECT_EQ(parsePersistentID(""), std::nullopt);
}

// Each text goes through both parsers, so a value in one tag's form must also be rejected by the
// other.
TEST(SoundCheckEnergyTest, EnergiesFromTags) {
  struct Row {
    const char* text;
    std::optional<uint32_t> fromNorm;
    std::optional<uint32_t> fromGain;
  };
  // The normalization text holds hex fields, and the expected energy is the first: 7D0 is 2000. A
  // gain in dB maps to 1000 * 10^(-gain/10), so -6.50 gives 4467 and +3.0103 halves 1000 to 500.
  // Results are held within 1 and 4294967295, which is what the ±200 dB rows reach, while "nan"
  // gives no energy at all.
  const Row rows[] = {
      {" 000003E8 000003E8 00002710 00002710 00000000", 1000, std::nullopt},
      {" 000007D0 00000640 0 0 0 0 0 0 0 0", 2000, std::nullopt},
      {"-6.50 dB", std::nullopt, 4467},
      {"0.00 dB", std::nullopt, 1000},
      {"+3.0103 dB", std::nullopt, 500},
      {"-200 dB", std::nullopt, 4294967295u},
      {"+200 dB", std::nullopt, 1},
      {"nan dB", std::nullopt, std::nullopt},
      {"loud", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(energyFromITunNORM(row.text), row.fromNorm);
    EXPECT_EQ(energyFromReplayGain(row.text), row.fromGain);
  }
}

TEST(LibraryDescriptionTest, JSONDescribesEveryKindOfTrack) {
  test::TempDir dir;
  test::writeFile(dir / "library.json", R"({
    "applicationVersion": "12.9",
    "tracks": [
      {"path": "A/1.flac", "name": "One", "album": "A", "trackNumber": 1, "duration": 200, "comment": "monophonic",
       "energy": 2000},
      {"path": "A/2.m4a", "name": "Two", "album": "A", "trackNumber": 2, "duration": 180, "start": 5, "finish": 120,
       "kind": "Protected AAC audio file", "enabled": false},
      {"url": "http://radio.example/stream", "name": "Radio", "id": "00000000000000FF"}
    ],
    "playlists": [{"name": "Mix", "id": "1234", "tracks": [2, "00000000000000FF", 0]}]
  })");
  LibraryDescription library;
  std::string error;
  ASSERT_TRUE(loadLibraryJSON(dir / "library.json", &library, &error)) << error;
  EXPECT_EQ(library.applicationVersion, "12.9");
  ASSERT_EQ(library.tracks.size(), 3u);
  const LibraryTrack& one = library.tracks[0];
  // Relative paths are resolved against the folder of the JSON file, and the ID is hashed from the
  // resolved path.
  EXPECT_EQ(one.path, (dir / "A/1.flac").string());
  EXPECT_EQ(one.persistentID, persistentIDForPath(one.path));
  // Without a "finish" the track ends at its duration; the second track's explicit 120 wins over
  // its duration of 180.
  EXPECT_EQ(one.finish, 200);
  EXPECT_EQ(one.energy, 2000u);
  // No kind was given, so it is derived from the file.
  EXPECT_EQ(one.kind, "FLAC audio file");
  EXPECT_EQ(library.tracks[1].finish, 120);
  EXPECT_EQ(library.tracks[1].start, 5);
  EXPECT_FALSE(library.tracks[1].enabled);
  EXPECT_EQ(library.tracks[1].albumID, one.albumID);
  EXPECT_FALSE(library.tracks[2].isFile());
  EXPECT_EQ(library.tracks[2].persistentID, 0xFFu);
  EXPECT_EQ(library.tracks[2].locationType(), kITLibMediaItemLocationTypeURL);
  // The JSON names one playlist, but a list of the whole library is put in front of it.
  ASSERT_EQ(library.playlists.size(), 2u);
  EXPECT_EQ(library.playlists[0].tracks, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(library.playlists[1].persistentID, 0x1234u);
  // Entries may be track indexes or ID texts: 2 and "00000000000000FF" both name the radio stream,
  // so it appears twice. Order and duplicates are kept.
  EXPECT_EQ(library.playlists[1].tracks, (std::vector<size_t>{2, 2, 0}));
}

TEST(LibraryDescriptionTest, BadDescriptionsAreRefusedWithAReason) {
  struct Row {
    const char* json;
    const char* reason;
  };
  // Each reason is only a fragment of the expected message, so the wording around it can change.
  // In the last row, index 7 points past a library of one track.
  const Row rows[] = {
      {R"({})", "\"tracks\""},
      {R"({"tracks": [{"name": "x"}]})", "either a \"path\" or a \"url\""},
      {R"({"tracks": [{"path": "a.flac", "duration": "long"}]})", "\"duration\""},
      {R"({"tracks": [{"path": "a.flac", "id": "zz"}]})", "not a persistent ID"},
      {R"({"tracks": [{"path": "a.flac", "start": -1}]})", "negative"},
      {R"({"tracks": [{"path": "a.flac"}], "playlists": [{"name": "p", "tracks": [7]}]})",
       "not in the library"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    LibraryDescription library;
    std::string error;
    EXPECT_FALSE(libraryFromJSON(nlohmann::json::parse(row.json), "/m", &library, &error));
    EXPECT_NE(error.find(row.reason), std::string::npos) << error;
  }
}

TEST(LibraryDescriptionTest, ScanReadsTagsAndMakesAPlaylistPerFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "Music" / "First Album");
  fs::create_directories(dir / "Music" / "Second");
  // b.flac is written before a.flac, so the order expected below must come from sorting by path
  // and not from creation order.
  const test::TaggedFile files[] = {
      {.path = dir / "Music" / "First Album" / "b.flac",
       .tags = {"title=Second Song", "album=First Album", "track=2/2", "comment=MonoPhonic",
                "ITUNNORM= 000007D0 00000640 0 0 0 0 0 0 0 0"}},
      {.path = dir / "Music" / "First Album" / "a.flac",
       .seconds = 3,
       .tags = {"title=First Song", "album=First Album", "track=1/2", "REPLAYGAIN_TRACK_GAIN=-6.50 dB"}},
      {.path = dir / "Music" / "Second" / "x.m4a", .alac = true, .tags = {"title=Lossless", "album=Second"}},
  };
  for (const auto& file : files) ASSERT_EQ(test::writeTaggedFile(file), "") << file.path;
  test::writeFile(dir / "Music" / "notes.txt", "not audio");

  LibraryDescription library;
  std::string error;
  // "txt" is among the accepted extensions, so notes.txt gets past the name filter and has to be
  // dropped for not being audio.
  ASSERT_TRUE(scanLibraryFolder(dir / "Music", {"flac", "m4a", "txt"}, &library, &error)) << error;
  ASSERT_EQ(library.tracks.size(), 3u);
  const LibraryTrack& first = library.tracks[0];  // path order: a.flac
  EXPECT_EQ(first.name, "First Song");
  // The tag "1/2" holds number and total; only the number is kept.
  EXPECT_EQ(first.trackNumber, 1);
  EXPECT_NEAR(first.duration, 3, 0.05);
  EXPECT_EQ(first.finish, first.duration);
  // Comes from the -6.50 dB gain tag, while the second track's 2000 comes from its normalization
  // tag.
  EXPECT_EQ(first.energy, 4467u);
  EXPECT_EQ(first.kind, "FLAC audio file");
  const LibraryTrack& second = library.tracks[1];
  EXPECT_EQ(second.comment, "MonoPhonic");
  EXPECT_EQ(second.trackNumber, 2);
  EXPECT_EQ(second.energy, 2000u);
  EXPECT_EQ(library.tracks[2].kind, "Apple Lossless audio file");
  EXPECT_EQ(library.tracks[2].album, "Second");

  // The whole library comes first, then one playlist per folder that holds tracks, in path order.
  ASSERT_EQ(library.playlists.size(), 3u);
  EXPECT_EQ(library.playlists[0].tracks.size(), 3u);
  EXPECT_EQ(library.playlists[1].name, "First Album");
  EXPECT_EQ(library.playlists[1].tracks, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(library.playlists[2].name, "Second");

  // Stable across scans: the IDs come from the paths.
  LibraryDescription again;
  ASSERT_TRUE(scanLibraryFolder(dir / "Music", {"flac", "m4a"}, &again, &error));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.tracks[i].persistentID, library.tracks[i].persistentID);
    EXPECT_EQ(again.tracks[i].persistentID, persistentIDForPath(library.tracks[i].path));
  }
  EXPECT_EQ(again.playlists[1].persistentID, library.playlists[1].persistentID);
  // A missing root folder is an error, not an empty library.
  EXPECT_FALSE(scanLibraryFolder(dir / "missing", {"flac"}, &again, &error));
}

}  // namespace
}  // namespace orvalis

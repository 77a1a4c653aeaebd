/*
 * Tests the parts beneath the MPRIS library player, from plain functions up to the controller.
 * Tables of input and expected output cover URL decoding, text bounding and the choice of a
 * player; these need no bus. The controller tests set a fake player's state and read it through
 * poll(), snapshot() and nextTrk(), whose answers are arrays addressed by position. nextTrk() goes
 * by the track of the latest poll, so the tests poll first. The last tests write tagged files to
 * check the album order on disk and the library's folder scan.
 */
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "LibraryFiles.h"
#include "MprisFakes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/library/ITLibrary.h"
#include "platform/library/PersistentID.h"
#include "platform/scripting/HFSPath.h"
#include "platform/scripting/LibraryPlayerChoice.h"
#include "platform/scripting/mpris/MprisAlbumOnDisk.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisController.h"
#include "platform/scripting/mpris/MprisText.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using mpris::boundedText;
using mpris::pathOfFileURL;
using test::FakePlayer;
using test::PrivateBus;
using test::track;
using test::VariantMap;

TEST(MprisText, FileURLsDecodeToAbsolutePathsAndNothingElse) {
  struct Row {
    const char* url;
    std::optional<std::string> path;
  };
  // The first four rows decode: the scheme's case does not matter, "localhost" counts as no host,
  // and an escaped slash becomes a real one. The rest are refused, among them the cut-off escape
  // "%4." and a URL with a query.
  const Row rows[] = {
      {"file:///music/a.flac", "/music/a.flac"},
      {"file:///music/1%20a%25.flac", "/music/1 a%.flac"},
      {"FILE://localhost/m/%C3%A9.flac", "/m/\xC3\xA9.flac"},
      {"file:///m/a%2Fb.flac", "/m/a/b.flac"},
      {"file://otherhost/m/a.flac", std::nullopt},
      {"file:///m/a%00.flac", std::nullopt},
      {"file:///m/a%4.flac", std::nullopt},
      {"file:///m/a%zz.flac", std::nullopt},
      {"file:///m/a.flac?x=1", std::nullopt},
      {"file:m/a.flac", std::nullopt},
      {"http://host/a.flac", std::nullopt},
      {"/m/a.flac", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(pathOfFileURL(row.url), row.path) << row.url;
  // The prefix adds 8 bytes to a path that already fills the limit, so the URL is too long by 8.
  EXPECT_EQ(pathOfFileURL(std::string("file:///") + std::string(mpris::kMaxURLBytes, 'a')), std::nullopt);
  // The way there and back must give the same path. A "#" or "?" left unescaped would end the path
  // early.
  EXPECT_EQ(pathOfFileURL(mpris::fileURLOfPath("/m/1 a%\xC3\xA9#?.flac")), "/m/1 a%\xC3\xA9#?.flac");
}

TEST(MprisText, TextIsBoundedValidUTF8WithoutControls) {
  EXPECT_EQ(boundedText("plain"), "plain");
  // The literal is split because a hex escape takes in each hex digit that follows: "\x01b" would
  // be one escape. The control byte becomes a space, while tab and newline are kept.
  EXPECT_EQ(boundedText("a\x01"
                        "b\tc\nd"),
            "a b\tc\nd");
  // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which is the three bytes EF BF BD.
  EXPECT_EQ(boundedText("a\xFF"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // An overlong form and a lone surrogate are no characters.
  EXPECT_EQ(boundedText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Each of the three bytes gets a replacement of its own, not one for the sequence.
  EXPECT_EQ(boundedText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // Cut at the limit, never inside a character.
  EXPECT_EQ(boundedText("ab\xC3\xA9", 3), "ab");
  // Text of one-byte characters can be cut exactly at the limit. In the case above, a limit of 3
  // falls inside a two-byte character, so only the 2 bytes before it stay.
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(boundedText(huge).size(), mpris::kMaxTextBytes);
}

// Given to choose() as the test for names owned by this process, so the table needs no bus. The
// context pointer is not used; the test passes null.
bool ownIfNamedOwn(const std::string& name, void*) {
  return name == "org.mpris.MediaPlayer2.own";
}

TEST(LibraryPlayerChoice, TheSettingPicksAPlayerOnTheBus) {
  using Kind = LibraryPlayerChoice::Kind;
  const std::string prefix = "org.mpris.MediaPlayer2.";
  struct Row {
    // A row names only what matters to it. An empty followed means that no player is followed yet,
    // and an empty busName is what the simulated and absent outcomes must give.
    const char* label = "";
    std::string setting = {};
    std::vector<std::string> names = {};
    std::string followed = {};
    Kind kind = Kind::simulated;
    std::string busName = {};
  };
  // When nothing fits, "auto" falls back on the simulated player, but a named player is reported
  // absent and not replaced by another. A suffix matches "vlc.instance4711" because a dot follows
  // it, and not "vlcx".
  const Row rows[] = {
      {.label = "sim ignores the bus", .setting = "sim", .names = {prefix + "mpv"}, .kind = Kind::simulated},
      {.label = "auto, nothing there", .setting = "auto", .names = {}, .kind = Kind::simulated},
      {.label = "auto, the first player",
       .setting = "auto",
       .names = {prefix + "audacious", prefix + "mpv"},
       .kind = Kind::mpris,
       .busName = prefix + "audacious"},
      {.label = "auto keeps the one it follows",
       .setting = "auto",
       .names = {prefix + "audacious", prefix + "mpv"},
       .followed = prefix + "mpv",
       .kind = Kind::mpris,
       .busName = prefix + "mpv"},
      {.label = "auto passes over a proxy and our own",
       .setting = "auto",
       .names = {prefix + "own", prefix + "playerctld"},
       .kind = Kind::simulated},
      {.label = "a suffix and its instances",
       .setting = "vlc",
       .names = {prefix + "mpv", prefix + "vlc.instance4711"},
       .kind = Kind::mpris,
       .busName = prefix + "vlc.instance4711"},
      {.label = "a suffix is not a prefix",
       .setting = "vlc",
       .names = {prefix + "vlcx", prefix + "mpv"},
       .kind = Kind::absent},
      {.label = "a named player that is not there is no other",
       .setting = "strawberry",
       .names = {},
       .kind = Kind::absent},
  };
  for (const Row& row : rows) {
    const auto choice =
        LibraryPlayerChoice::choose(row.setting, row.names, row.followed, ownIfNamedOwn, nullptr);
    EXPECT_EQ(choice.kind, row.kind) << row.label;
    EXPECT_EQ(choice.busName, row.busName) << row.label;
  }
}

class MprisControllerTest : public test::MprisFixture {
 protected:
  // Each call gives a controller that knows nothing of earlier ones except through the shared
  // store. Without the sound server a mute has to use the player's volume.
  std::unique_ptr<MprisController> controller() {
    return std::make_unique<MprisController>(client_, kName, *store_, /*useSoundServer=*/false);
  }
};

TEST_F(MprisControllerTest, APollAndSnapshotMapTheProperties) {
  FakePlayer player(bus_.address(), kName, false);
  VariantMap m = track("/t/1", fileURL(), 240'500'000);
  m["xesam:comment"] = sdbus::Variant(std::vector<std::string>{"MonoPhonic", "volume: -3db"});
  player.set("Playing", 12'250'000, 0.42, m);
  auto c = controller();
  const auto poll = c->poll();
  ASSERT_TRUE(poll);
  // The poll's order is state, track ID, position in seconds, volume in per cent.
  EXPECT_EQ(poll->at(0).enumCodeValue(), kPSP);
  EXPECT_EQ(poll->at(1).stringValue(), persistentIDText(persistentIDForPath(file_.string())));
  EXPECT_DOUBLE_EQ(poll->at(2).doubleValue(), 12.25);
  EXPECT_DOUBLE_EQ(poll->at(3).doubleValue(), 42);
  const auto snap = c->snapshot();
  ASSERT_TRUE(snap);
  // In the snapshot, 0 is the comment, 2 the duration in seconds and 6 the file's path, in HFS
  // form and not as a URL.
  EXPECT_EQ(snap->at(0).stringValue(), "MonoPhonic\nvolume: -3db");
  EXPECT_DOUBLE_EQ(snap->at(2).doubleValue(), 240.5);
  EXPECT_EQ(snap->at(6).stringValue(), hfsPathFromPOSIXPath(file_.string()));
  c->setTrackPosition(ScriptingValue::number(30));
  // The seek names the track of the last poll, as SetPosition requires.
  EXPECT_EQ(player.seekedTrack(), "/t/1");
}

TEST_F(MprisControllerTest, TracksThatAreNoReadableFileAreLeftToThePlayer) {
  FakePlayer player(bus_.address(), kName, false);
  auto c = controller();
  for (const auto& row : unreadableTracks()) {
    player.set("Playing", 0, 1.0, row.metadata);
    // Polled anew for each row, so that the snapshot and the next track belong to this row's
    // metadata.
    const auto poll = c->poll();
    ASSERT_TRUE(poll) << row.label;
    // Even a track without a file has an ID; only its path is null.
    EXPECT_TRUE(poll->at(1).stringValue()) << row.label;
    const auto snap = c->snapshot();
    ASSERT_TRUE(snap) << row.label;
    EXPECT_TRUE(snap->at(6).isNull()) << row.label;
    EXPECT_FALSE(c->nextTrk()) << row.label;
  }
}

TEST_F(MprisControllerTest, MalformedAndHugeMetadataIsBoundedOrIgnored) {
  FakePlayer player(bus_.address(), kName, false);
  VariantMap m = track("/t/1", fileURL());
  m["xesam:comment"] = sdbus::Variant(std::string(1 << 20, 'c'));
  m["xesam:album"] = sdbus::Variant(int32_t(7));            // the wrong type
  m["mpris:length"] = sdbus::Variant(std::string("long"));  // the wrong type
  m["xesam:title"] = sdbus::Variant(std::string(100000, 't'));
  player.set("Buffering", -5, std::nan(""), m);
  auto c = controller();
  const auto poll = c->poll();
  ASSERT_TRUE(poll);
  EXPECT_NE(poll->at(0).enumCodeValue(), kPSP);
  const auto snap = c->snapshot();
  ASSERT_TRUE(snap);
  // The text is cut to the limit, not dropped.
  EXPECT_EQ(snap->at(0).stringValue()->size(), mpris::kMaxTextBytes);
  EXPECT_DOUBLE_EQ(snap->at(2).doubleValue(), 0);
  // The broken fields do not spoil the others: the URL is good, so the path is still given.
  EXPECT_EQ(snap->at(6).stringValue(), hfsPathFromPOSIXPath(file_.string()));
}

TEST_F(MprisControllerTest, NoPlayerNoAnswer) {
  auto c = controller();
  EXPECT_FALSE(c->poll());
  EXPECT_FALSE(c->snapshot());
  // Unlike poll() and snapshot(), which give nothing here, this question has an answer without a
  // player: false.
  EXPECT_FALSE(c->isRunning()->boolValue());
  c->setMute(ScriptingValue::boolean(true));
  EXPECT_EQ(c->muteMethod(), MprisController::MuteMethod::none);
}

TEST_F(MprisControllerTest, VolumeMuteRemembersTheLevelAndTheUsersChanges) {
  FakePlayer player(bus_.address(), kName, false);
  player.set("Playing", 0, 0.8, track("/t/1", fileURL()));
  auto c = controller();
  c->setMute(ScriptingValue::boolean(true));
  EXPECT_EQ(c->muteMethod(), MprisController::MuteMethod::volume);
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  // The player itself stands at 0. The 80 is the remembered level, 0.8 in per cent.
  EXPECT_DOUBLE_EQ(c->poll()->at(3).doubleValue(), 80);
  // The user moves the slider while muted: that level is reported and kept,
  // and the player stays silent.
  player.setVolume(0.3);
  // The poll does two things here: it takes 0.3 as the user's new level and sets the player back
  // to 0, which the next line checks.
  EXPECT_DOUBLE_EQ(c->poll()->at(3).doubleValue(), 30);
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  // Muting twice must not record the present 0 as the level to return to.
  c->setMute(ScriptingValue::boolean(true));
  EXPECT_DOUBLE_EQ(c->poll()->at(3).doubleValue(), 30);
  c->setMute(ScriptingValue::boolean(false));
  EXPECT_DOUBLE_EQ(player.volume(), 0.3);
  EXPECT_FALSE(store_->hasStoredValue("Orvalis_LibraryPlayerMuteRecord"));
  // An unmute of ours that we did not mute leaves the slider alone.
  player.setVolume(0.6);
  // No record is left at this point, so there is no level to restore and 0.6 has to stay.
  c->setMute(ScriptingValue::boolean(false));
  EXPECT_DOUBLE_EQ(player.volume(), 0.6);
}

TEST_F(MprisControllerTest, ARunThatDiedMutedIsMendedByTheNext) {
  FakePlayer player(bus_.address(), kName, false);
  player.set("Paused", 0, 0.7, track("/t/1", fileURL()));
  // The controller is destroyed at the end of this statement, still muted. Only the stored record
  // outlives it.
  controller()->setMute(ScriptingValue::boolean(true));  // and never unmuted
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  // The next run reads the record from the file.
  UserDefaults reopened(dir_ / "defaults.json");
  // A controller that has seen no level of its own, so the 0.7 it restores can only be the
  // recorded one.
  MprisController next(client_, kName, reopened, false);
  next.setMute(ScriptingValue::boolean(false));
  EXPECT_DOUBLE_EQ(player.volume(), 0.7);
  EXPECT_FALSE(reopened.hasStoredValue("Orvalis_LibraryPlayerMuteRecord"));
  // A level the user set meanwhile is theirs.
  controller()->setMute(ScriptingValue::boolean(true));
  // The player no longer stands at the 0 the mute left, which tells the next run that someone has
  // moved the slider. Restoring 0.7 would overwrite that choice.
  player.setVolume(0.2);
  UserDefaults again(dir_ / "defaults.json");
  MprisController third(client_, kName, again, false);
  third.setMute(ScriptingValue::boolean(false));
  EXPECT_DOUBLE_EQ(player.volume(), 0.2);
}

TEST_F(MprisControllerTest, TheNextTrackComesFromTheTrackList) {
  FakePlayer player(bus_.address(), kName, true);
  const fs::path second = dir_ / "2 b.flac";
  // The file has to exist, even if empty, for its entry to be given with a path.
  std::fclose(std::fopen(second.c_str(), "w"));
  player.setTracks({{"/t/1", track("/t/1", fileURL())},
                    {"/t/2", track("/t/2", mpris::fileURLOfPath(second.string()), 3'000'000)},
                    {"/t/3", track("/t/3", "http://radio.example/x")}});
  player.set("Playing", 0, 1.0, track("/t/1", fileURL()));
  auto c = controller();
  // Tells the controller which track is playing; the next one is looked up from there.
  ASSERT_TRUE(c->poll());
  auto next = c->nextTrk();
  ASSERT_TRUE(next);
  // Here 0 is the ID, 1 the HFS path and 4 the finish. The finish is 0 although the list gives a
  // length of 3 seconds.
  EXPECT_EQ(next->at(0).stringValue(), persistentIDText(persistentIDForPath(second.string())));
  EXPECT_EQ(next->at(1).stringValue(), hfsPathFromPOSIXPath(second.string()));
  EXPECT_DOUBLE_EQ(next->at(4).doubleValue(), 0);  // to the file's end
  // After it a stream: offered without a path, which queues nothing.
  player.set("Playing", 0, 1.0, track("/t/2", mpris::fileURLOfPath(second.string())));
  ASSERT_TRUE(c->poll());
  next = c->nextTrk();
  // There is an answer, but its path is null. That differs from having no next track, where
  // nextTrk() itself gives nothing.
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->at(1).isNull());
}

// A track list that does not hold the playing track (Strawberry's is
// always empty) gives no next track: the album on disk does.
TEST_F(MprisControllerTest, ATrackListWithoutTheCurrentTrackLeavesItToTheAlbumOnDisk) {
  ASSERT_EQ(
      test::writeTaggedFile({.path = dir_ / "01.flac", .seconds = 0.2, .tags = {"album=Cut", "track=1"}}),
      "");
  ASSERT_EQ(
      test::writeTaggedFile({.path = dir_ / "02.flac", .seconds = 0.2, .tags = {"album=Cut", "track=2"}}),
      "");
  // The player claims a track list, but setTracks() is not called, so the list it answers with is
  // empty.
  FakePlayer player(bus_.address(), kName, true);
  player.set("Playing", 0, 1.0, track("/t/1", mpris::fileURLOfPath((dir_ / "01.flac").string())));
  auto c = controller();
  ASSERT_TRUE(c->poll());
  const auto next = c->nextTrk();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at(1).stringValue(), hfsPathFromPOSIXPath((dir_ / "02.flac").string()));
}

TEST_F(MprisControllerTest, WithoutATrackListTheAlbumOnDiskGivesTheNextFile) {
  struct File {
    const char* name;
    std::vector<std::string> tags;
  };
  // Written out of order, so the order of creation cannot pass for the track order. "2/9" has to
  // be read as track 2. The other album's file also has number 2 and sorts before "02.flac" by
  // name.
  const File files[] = {
      {"01.flac", {"album=Cut", "track=1"}},
      {"03.flac", {"album=Cut", "track=3"}},
      {"02 other.flac", {"album=Other", "track=2"}},
      {"02.flac", {"album=Cut", "track=2/9"}},
  };
  for (const File& f : files)
    ASSERT_EQ(test::writeTaggedFile({.path = dir_ / f.name, .seconds = 0.2, .tags = f.tags}), "") << f.name;
  const std::vector<std::string> extensions = {"flac"};
  const auto next = mpris::nextFileOfAlbum((dir_ / "01.flac").string(), extensions);
  ASSERT_TRUE(next);
  // Both 02 and 03 belong to the album; the lowest number above 1 is taken.
  EXPECT_EQ(next->path, (dir_ / "02.flac").string());
  EXPECT_EQ(mpris::nextFileOfAlbum((dir_ / "02.flac").string(), extensions)->path,
            (dir_ / "03.flac").string());
  EXPECT_FALSE(mpris::nextFileOfAlbum((dir_ / "03.flac").string(), extensions));
  // This is its album's only track. The file numbered 3 must not follow it, because its album
  // differs.
  EXPECT_FALSE(mpris::nextFileOfAlbum((dir_ / "02 other.flac").string(), extensions));
}

TEST_F(MprisControllerTest, TheMusicFolderScanKeysSoundCheckByTheSameIDs) {
  fs::create_directories(dir_ / "A");
  // The first field, 000007D0 in hexadecimal, is 2000, the energy expected below.
  ASSERT_EQ(test::writeTaggedFile({.path = dir_ / "A/norm.flac",
                                   .seconds = 0.2,
                                   .tags = {"iTunNORM= 000007D0 00000500 00000000 00000000 00000000 00000000 "
                                            "00000000 00000000 00000000 00000000"}}),
            "");
  // A gain of -3.01 dB is a factor of 10^0.301, about 2. With 1000 standing for 0 dB that gives
  // about 1999.9, hence the tolerance of 2 below.
  ASSERT_EQ(test::writeTaggedFile(
                {.path = dir_ / "A/rg.flac", .seconds = 0.2, .tags = {"REPLAYGAIN_TRACK_GAIN=-3.01 dB"}}),
            "");
  std::string error;
  // The scan starts one level above the two files, so it has to go down into "A" to find them.
  const auto library = ITLibrary::libraryOfFolder(dir_.string(), &error);
  ASSERT_TRUE(library) << error;
  std::map<uint64_t, uint32_t> energies;
  // Items without an ID share the key 0, which neither check below looks up.
  for (const auto& item : library->allMediaItems())
    energies[item->persistentID.value_or(0)] = item->volumeNormalizationEnergy;
  // Looking up an ID the scan did not produce inserts 0, so a mismatch between the two ways of
  // making IDs shows up here as 0 instead of 2000.
  EXPECT_EQ(energies[persistentIDForPath((dir_ / "A/norm.flac").string())], 2000u);
  EXPECT_NEAR(energies[persistentIDForPath((dir_ / "A/rg.flac").string())], 2000u, 2);
  // A folder that does not exist gives no library, as opposed to an empty one.
  EXPECT_FALSE(ITLibrary::libraryOfFolder((dir_ / "missing").string(), &error));
}

}  // namespace
}  // namespace orvalis

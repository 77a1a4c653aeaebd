/*
 * Checks that the scripting object model answers correctly from an MPRIS player. A test sets the
 * fake's state, reads it through the application, and looks at the fake again for what the
 * application wrote. playerState() starts a new poll and the other reads are served from it, so
 * the tests call it after a change they want seen. The mute tests also run MprisController on the
 * same settings file, because both share one mute record. The last test follows players that live
 * in forked processes, coming and going on the bus.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "LibraryFiles.h"
#include "MprisFakes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/library/PersistentID.h"
#include "platform/scripting/LibraryPlayerApplication.h"
#include "platform/scripting/ScriptingValue.h"
#include "platform/scripting/SimScriptingBridge.h"
#include "platform/scripting/mpris/MprisBus.h"
#include "platform/scripting/mpris/MprisController.h"
#include "platform/scripting/mpris/MprisScriptingBridge.h"
#include "platform/scripting/mpris/MprisText.h"
#include "platform/scripting/mpris/MprisTrack.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using test::FakePlayer;
using test::PrivateBus;
using test::track;
using test::VariantMap;

// Waits, within a bound no loaded machine reaches, for the bus to show a
// change another connection made.
bool eventually(const std::function<bool()>& done) {
  // The condition is tried before the deadline is looked at, so one that already holds costs no
  // sleep. Otherwise it is tried about every 5 ms for up to 20 seconds, on a clock that does not
  // jump when the system time is set.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class MprisScriptingBridgeTest : public test::MprisFixture {
 protected:
  // Each call gives an application with no poll behind it, sharing only the client and the store
  // with earlier ones. Without the sound server, muting has to go through the player's own volume,
  // where the fake can observe it.
  std::unique_ptr<MprisScriptingApplication> app() {
    return std::make_unique<MprisScriptingApplication>(client_, kName, *store_, /*useSoundServer=*/false);
  }
};

TEST_F(MprisScriptingBridgeTest, APollIsOneCallAndMapsTheProperties) {
  FakePlayer player(bus_.address(), kName, false);
  // MPRIS counts in microseconds, so this length must come out as 240.5 seconds below.
  VariantMap m = track("/t/1", fileURL(), 240'500'000);
  // A comment may be a list of strings; its entries are expected joined by a newline.
  m["xesam:comment"] = sdbus::Variant(std::vector<std::string>{"MonoPhonic", "volume: -3db"});
  m["xesam:album"] = sdbus::Variant(std::string("Cut"));
  m["xesam:trackNumber"] = sdbus::Variant(int32_t(4));
  player.set("Playing", 12'250'000, 0.42, m);
  auto a = app();

  // As the facade polls: state, track, volume, position.
  EXPECT_EQ(a->playerState(), kPSP);
  // The ID is derived from the file's path, not from the player's "/t/1", so the track is the same
  // one to the library.
  EXPECT_EQ(a->currentTrack()->persistentID(), persistentIDText(persistentIDForPath(file_.string())));
  EXPECT_EQ(a->soundVolume(), 42);
  EXPECT_DOUBLE_EQ(a->playerPosition(), 12.25);
  EXPECT_EQ(a->currentPlaylist()->persistentID(), mpris::playlistIDOf(kName));
  // Five reads have cost one call: playerState() fetched the properties and the others used that
  // answer.
  EXPECT_EQ(player.polls(), 1);

  const auto t = a->currentTrack()->get();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->className(), ScriptingTrack::kFileTrackClassName);
  EXPECT_EQ(t->location(), fileURL());
  EXPECT_EQ(t->comment(), "MonoPhonic\nvolume: -3db");
  EXPECT_DOUBLE_EQ(t->duration(), 240.5);
  EXPECT_DOUBLE_EQ(t->finish(), 0);  // to the file's end
  EXPECT_EQ(t->album(), "Cut");
  EXPECT_EQ(t->trackNumber(), 4);
  EXPECT_EQ(t->index(), 1);
  EXPECT_EQ(t->kind(), "FLAC audio file");
  // Resolving the track and reading its fields has not asked the player again either.
  EXPECT_EQ(player.polls(), 1);

  // The next poll asks afresh; a resolved track stays what it was.
  player.set("Paused", 13'000'000, 0.42, track("/t/2", std::nullopt, 1'000'000));
  EXPECT_EQ(a->playerState(), kPSp);
  EXPECT_EQ(player.polls(), 2);
  // The resolved track is a snapshot of the first poll, whereas currentTrack() follows the second,
  // whose track has no URL.
  EXPECT_EQ(t->location(), fileURL());
  EXPECT_FALSE(a->currentTrack()->location());

  // SetPosition has to name a track, and the ID comes from the latest poll: "/t/2". The 30 seconds
  // arrive as 30'000'000 microseconds.
  a->setPlayerPosition(30);
  EXPECT_EQ(player.seekedTrack(), "/t/2");
  EXPECT_EQ(player.position(), 30'000'000);
  a->setPlayerPosition(std::nan(""));
  a->setPlayerPosition(-1);
  // Neither NaN nor a negative position reached the player, or the value would have changed.
  EXPECT_EQ(player.position(), 30'000'000);
  a->stop();
  a->pause();
  a->playOnce(false);
  a->nextTrack();
  a->quit();  // the player cannot quit
  // The list also shows that quit() sent nothing, since the fake notes a Quit call even when
  // CanQuit is false.
  EXPECT_EQ(player.calls(), (std::vector<std::string>{"Stop", "Pause", "Play", "Next"}));
  EXPECT_EQ(a->version(), "Fake");
  EXPECT_TRUE(a->isRunning());
}

TEST_F(MprisScriptingBridgeTest, APlayerTooSlowToAnswerCostsOneBudgetPerPoll) {
  FakePlayer player(bus_.address(), kName, false);
  player.set("Playing", 0, 1.0, track("/t/1", fileURL()));
  // The player takes 400 ms and this client gives up after 100, so the poll fails. The reads after
  // it must give their empty values without each waiting for a timeout of its own.
  player.setDelay(std::chrono::milliseconds(400));
  MprisScriptingApplication a(std::make_shared<mpris::Bus>(bus_.address(), std::chrono::milliseconds(100)),
                              kName, *store_, false);
  EXPECT_EQ(a.playerState(), 0u);
  EXPECT_FALSE(a.currentTrack()->persistentID());
  EXPECT_EQ(a.soundVolume(), 0);
  EXPECT_DOUBLE_EQ(a.playerPosition(), 0);
  // The player takes the calls in order, also those whose time ran out: once
  // a later one is answered, it has seen all the poll sent.
  mpris::Bus patient(bus_.address(), std::chrono::seconds(20));
  // Asks for the root interface, whose getters do not count as polls, so this check leaves the
  // number below untouched.
  ASSERT_TRUE(patient.rootProperties(kName));
  EXPECT_EQ(player.polls(), 1);
}

TEST_F(MprisScriptingBridgeTest, QuitOnlyWhereThePlayerCan) {
  FakePlayer player(bus_.address(), kName, false, /*canQuit=*/true);
  app()->quit();
  EXPECT_EQ(player.calls(), std::vector<std::string>{"Quit"});
}

TEST_F(MprisScriptingBridgeTest, TracksThatAreNoReadableFileAreLeftToThePlayer) {
  FakePlayer player(bus_.address(), kName, false);
  auto a = app();
  for (const auto& row : unreadableTracks()) {
    player.set("Playing", 0, 1.0, row.metadata);
    // Besides checking the state, this call makes the application drop the previous row's poll.
    // Without it the reads below would still describe that row.
    EXPECT_EQ(a->playerState(), kPSP) << row.label;
    const auto t = a->currentTrack()->get();
    ASSERT_TRUE(t) << row.label;
    // The track keeps an ID even without a file.
    EXPECT_TRUE(t->persistentID()) << row.label;
    EXPECT_NE(t->className(), ScriptingTrack::kFileTrackClassName) << row.label;
    EXPECT_FALSE(t->location()) << row.label;
    // Nothing follows a track that is no file of ours.
    EXPECT_EQ(a->currentPlaylist()->get()->tracks().size(), 1u) << row.label;
  }
  // No track at all: nothing to resolve, and the player counts as stopped.
  player.set("Playing", 0, 1.0, track("/noplaylist", std::nullopt));
  // The row with a length but no URL still counted as a track. This one has neither, and is
  // reported as stopped although the player says "Playing".
  EXPECT_EQ(a->playerState(), kPSS);
  EXPECT_FALSE(a->currentTrack()->get());
  EXPECT_FALSE(a->currentPlaylist()->get());
}

TEST_F(MprisScriptingBridgeTest, HugeAndMalformedMetadataIsBoundedOrIgnored) {
  FakePlayer player(bus_.address(), kName, false);
  VariantMap m = track("/t/1", fileURL());
  // One MiB in a single string, where the earlier test sent a list: both forms of the comment are
  // accepted.
  m["xesam:comment"] = sdbus::Variant(std::string(1 << 20, 'c'));
  m["xesam:album"] = sdbus::Variant(std::string(1 << 20, 'a'));
  // A string where a number belongs. The field is expected to read as 0 and to leave the other
  // fields usable.
  m["xesam:trackNumber"] = sdbus::Variant(std::string("seven"));
  m["mpris:length"] = sdbus::Variant(std::string("long"));
  // "Buffering" is none of the three states MPRIS defines, and the position and volume are no
  // usable numbers.
  player.set("Buffering", -5, std::nan(""), m);
  auto a = app();
  EXPECT_NE(a->playerState(), kPSP);
  EXPECT_EQ(a->soundVolume(), 100);  // no usable level: taken as full
  const auto t = a->currentTrack()->get();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->comment()->size(), mpris::kMaxTextBytes);
  EXPECT_EQ(t->album()->size(), mpris::kMaxTextBytes);
  EXPECT_EQ(t->trackNumber(), 0);  // nor in the (empty) file's tags
  EXPECT_DOUBLE_EQ(t->duration(), 0);
  EXPECT_EQ(t->location(), fileURL());
}

TEST_F(MprisScriptingBridgeTest, NoPlayerNoAnswer) {
  auto a = app();
  EXPECT_FALSE(a->isRunning());
  EXPECT_EQ(a->playerState(), 0u);
  EXPECT_EQ(a->soundVolume(), 0);
  EXPECT_FALSE(a->currentTrack()->persistentID());
  EXPECT_FALSE(a->currentTrack()->get());
  EXPECT_FALSE(a->currentPlaylist()->persistentID());
  EXPECT_TRUE(a->currentPlaylist()->tracks().empty());
  EXPECT_FALSE(a->version());
  a->setMute(true);
  // With no player there is nothing to silence, so the mute takes no method at all.
  EXPECT_EQ(a->muteMethod(), mpris::PlayerMute::Method::none);
}

TEST_F(MprisScriptingBridgeTest, VolumeMuteKeepsTheUsersLevelAcrossBothLayers) {
  FakePlayer player(bus_.address(), kName, false);
  player.set("Playing", 0, 0.8, track("/t/1", fileURL()));
  auto a = app();
  a->setMute(true);
  EXPECT_EQ(a->muteMethod(), mpris::PlayerMute::Method::volume);
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  // After this poll the player itself reports 0. The 80 below is the level remembered when the
  // mute began.
  a->playerState();
  EXPECT_EQ(a->soundVolume(), 80);
  // The user moves the slider while muted: that level is reported and
  // given back, and the player stays silent.
  player.setVolume(0.3);
  // This poll finds 0.3 where the mute had left 0, takes it for the user's new level and sets the
  // player back to 0. Without the poll the player would stay audible at 0.3.
  a->playerState();
  EXPECT_EQ(a->soundVolume(), 30);
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  a->setMute(false);
  EXPECT_DOUBLE_EQ(player.volume(), 0.3);

  // A mute the object model left (a run that died) is mended by the
  // controller script, and the other way round: one record for both.
  player.setVolume(0.7);
  // The application is gone at the end of this statement without having unmuted. What remains is
  // the player at 0 and the record in the store.
  app()->setMute(true);
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  // Opened after the mute, so it reads the record from the file as a later run would. The level of
  // 0.7 can only come from there.
  UserDefaults reopened(dir_ / "defaults.json");
  MprisController(client_, kName, reopened, false).setMute(ScriptingValue::boolean(false));
  EXPECT_DOUBLE_EQ(player.volume(), 0.7);
  MprisController(client_, kName, reopened, false).setMute(ScriptingValue::boolean(true));
  EXPECT_DOUBLE_EQ(player.volume(), 0);
  // Opened again for the same reason: this store must see the record the controller has just
  // written.
  UserDefaults again(dir_ / "defaults.json");
  MprisScriptingApplication(client_, kName, again, false).setMute(false);
  EXPECT_DOUBLE_EQ(player.volume(), 0.7);
  // Unmuting also removes the record, so that a later unmute has no old level to give back.
  EXPECT_FALSE(again.hasStoredValue("Orvalis_LibraryPlayerMuteRecord"));
}

TEST_F(MprisScriptingBridgeTest, ThePlaylistHoldsTheTrackListsNextEntry) {
  FakePlayer player(bus_.address(), kName, true);
  const fs::path second = dir_ / "2 b.flac";
  // Creates an empty file: an entry counts as a file track only if its path exists.
  std::fclose(std::fopen(second.c_str(), "w"));
  VariantMap first = track("/t/1", fileURL());
  first["xesam:album"] = sdbus::Variant(std::string("Cut"));
  first["xesam:trackNumber"] = sdbus::Variant(int32_t(1));
  VariantMap next = track("/t/2", mpris::fileURLOfPath(second.string()), 3'000'000);
  next["xesam:album"] = sdbus::Variant(std::string("Cut"));
  next["xesam:trackNumber"] = sdbus::Variant(int32_t(2));
  next["xesam:comment"] = sdbus::Variant(std::vector<std::string>{"donotupsample"});
  player.setTracks({{"/t/1", first}, {"/t/2", next}});
  player.set("Playing", 0, 1.0, first);
  auto a = app();
  const auto playlist = a->currentPlaylist()->get();
  ASSERT_TRUE(playlist);
  const auto tracks = playlist->tracks();
  // The playing track and the one after it, which here happens to be the player's whole list.
  ASSERT_EQ(tracks.size(), 2u);
  // The index counts within this short playlist, from 1.
  EXPECT_EQ(tracks[0]->index(), 1);
  EXPECT_EQ(a->currentTrack()->index(), 1);
  const auto n = tracks[1]->get();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index(), 2);
  EXPECT_EQ(n->location(), mpris::fileURLOfPath(second.string()));
  EXPECT_EQ(n->persistentID(), persistentIDText(persistentIDForPath(second.string())));
  EXPECT_EQ(n->album(), "Cut");
  EXPECT_EQ(n->trackNumber(), 2);
  EXPECT_EQ(n->comment(), "donotupsample");
  // From here on the values describe an entry that is not playing; they come from the track list's
  // metadata.
  EXPECT_TRUE(n->enabled());
  EXPECT_DOUBLE_EQ(n->finish(), 0);
  // The last entry has none after it.
  player.set("Playing", 0, 1.0, next);
  // Makes "/t/2" the current track. Until this poll the playlist would still be built around
  // "/t/1".
  a->playerState();
  EXPECT_EQ(a->currentPlaylist()->get()->tracks().size(), 1u);
}

TEST_F(MprisScriptingBridgeTest, WithoutATrackListTheAlbumOnDiskFollowsByItsTags) {
  struct File {
    const char* name;
    std::vector<std::string> tags;
  };
  // By name "02 other.flac" sorts before "02.flac", since a space comes before a dot. Taking the
  // next name in the folder would give a track of another album, so the test fails unless the
  // album tag decides.
  const File files[] = {
      {"01.flac", {"album=Cut", "track=1", "comment=first"}},
      {"02.flac", {"album=Cut", "track=2", "comment=second"}},
      {"02 other.flac", {"album=Other", "track=2"}},
  };
  for (const File& f : files)
    ASSERT_EQ(test::writeTaggedFile({.path = dir_ / f.name, .seconds = 0.2, .tags = f.tags}), "") << f.name;
  FakePlayer player(bus_.address(), kName, false);
  // A player that tells neither album nor track number.
  player.set("Playing", 0, 1.0, track("/t/1", mpris::fileURLOfPath((dir_ / "01.flac").string()), 200'000));
  auto a = app();
  const auto current = a->currentTrack()->get();
  ASSERT_TRUE(current);
  // The player sent neither value, so both were read from the file's tags.
  EXPECT_EQ(current->album(), "Cut");
  EXPECT_EQ(current->trackNumber(), 1);
  const auto tracks = a->currentPlaylist()->get()->tracks();
  ASSERT_EQ(tracks.size(), 2u);
  const auto n = tracks[1]->get();
  EXPECT_EQ(n->location(), mpris::fileURLOfPath((dir_ / "02.flac").string()));
  EXPECT_EQ(n->album(), "Cut");
  EXPECT_EQ(n->trackNumber(), 2);
  EXPECT_EQ(n->comment(), "second");
  // The player has said nothing about this file: the length is read from the file itself, within a
  // hundredth of a second.
  EXPECT_NEAR(n->duration(), 0.2, 0.01);
  EXPECT_EQ(n->className(), ScriptingTrack::kFileTrackClassName);
}

// A player in a process of its own: the follower never follows the names of
// its own process.
class PlayerProcess {
 public:
  // The child does not return from this constructor. It serves the bus until it is killed, and
  // opens its own connection from the address.
  PlayerProcess(const std::string& address, const std::string& name, const VariantMap& metadata) {
    pid_ = ::fork();
    // Taken by the parent, and also when fork fails: pid_ is then -1 and leave() does nothing.
    if (pid_ != 0) return;
    try {
      FakePlayer player(address, name, false, false,
                        [&](FakePlayer& p) { p.set("Playing", 2'000'000, 0.5, metadata); });
      // The answers are given on the event loop's thread. pause() returns after a handled signal,
      // hence the loop.
      for (;;) ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ~PlayerProcess() { leave(); }
  // SIGKILL leaves the player no chance to give its name back, as in a crash; the bus drops the
  // name when the connection closes. waitpid then reaps the child.
  void leave() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's, do nothing, so that a process ID already
    // reaped is not signalled again.
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST_F(MprisScriptingBridgeTest, TheSettingChoosesThePlayerAndChoosesAgainWhenItLeaves) {
  // "auto" falls back on the simulated player, which is not running; a
  // suffix names a player that is not there yet.
  for (const char* setting : {"auto", "fake"}) {
    SCOPED_TRACE(setting);
    // Stored before the application is built, so that it starts with this setting.
    store_->setObject(setting, "Orvalis_LibraryPlayer");
    // The simulated player's socket, with nobody listening.
    auto simulated =
        std::make_shared<SimScriptingApplication>(std::make_shared<SimPlayerClient>(dir_ / "none.sock"));
    LibraryPlayerApplication app(simulated, client_, *store_);
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(app.followed(), "");
    EXPECT_EQ(app.currentTrack()->get(), nullptr);

    auto first = std::make_unique<PlayerProcess>(bus_.address(), "org.mpris.MediaPlayer2.fake.instance1",
                                                 track("/t/1", fileURL()));
    // News of a name reaches the application from the bus some time after the process starts, so
    // the test waits instead of checking once.
    ASSERT_TRUE(eventually([&] { return app.isRunning(); }));
    EXPECT_EQ(app.followed(), "org.mpris.MediaPlayer2.fake.instance1");
    EXPECT_EQ(app.playerState(), kPSP);
    // The 2'000'000 microseconds set before the name appeared, not the default position of 0.
    EXPECT_DOUBLE_EQ(app.playerPosition(), 2);
    EXPECT_EQ(app.currentTrack()->location(), fileURL());

    first->leave();
    ASSERT_TRUE(eventually([&] { return !app.isRunning(); }));
    // With the player gone nothing of its last poll may linger: state, track and name are empty
    // again.
    EXPECT_EQ(app.followed(), "");
    EXPECT_EQ(app.playerState(), 0u);
    EXPECT_EQ(app.currentTrack()->get(), nullptr);

    // Has a different instance name, so following it takes a new choice and not a reconnection to
    // the old name.
    PlayerProcess second(bus_.address(), "org.mpris.MediaPlayer2.fake.instance2",
                         track("/t/9", "http://radio.example/x"));
    ASSERT_TRUE(eventually([&] { return app.isRunning(); }));
    EXPECT_EQ(app.followed(), "org.mpris.MediaPlayer2.fake.instance2");
    // A stream has no location, yet its player is followed like the first.
    EXPECT_FALSE(app.currentTrack()->location());
  }
}

}  // namespace
}  // namespace orvalis

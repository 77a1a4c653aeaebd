/*
 * Runs a simulated player behind a Unix socket in the test's own process and checks that its
 * different readers agree on one state: the scripting object model, the controller's value lists,
 * the library reader and the queueing facade. The fixture builds a model, a server over it and a
 * client for each test, inside a temporary runtime directory. Tests change the player through
 * `control`, then read it back through the scripting classes. Waiting goes through ProcessClock,
 * which runs 20 times as fast as real time, so sleeps and positions are in the player's seconds.
 * Tests that stop the server do so as their last step, because nothing answers afterwards.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "CorePlayer/records/FileURL.h"
#include "SimPlayerModel.h"
#include "SimPlayerServer.h"
#include "iTunesControl/ITMediaProvider.h"
#include "iTunesControl/ScriptingBridgeiTunesFacade.h"
#include "platform/library/ITLibrary.h"
#include "platform/library/PersistentID.h"
#include "platform/scripting/HFSPath.h"
#include "platform/scripting/ScriptingController.h"
#include "platform/scripting/SimPlayerController.h"
#include "platform/scripting/SimScriptingBridge.h"
#include "support/CapturingLogger.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"

namespace orvalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Four tracks of one album (the second one disabled) and a stream.
const char* kLibrary = R"({
  "applicationVersion": "12.9.1",
  "tracks": [
    {"path": "/music/A/1.flac", "name": "One", "album": "A", "trackNumber": 1, "duration": 4,
     "comment": "Monophonic volume: -2 dB", "energy": 2000},
    {"path": "/music/A/2.flac", "name": "Two", "album": "A", "trackNumber": 2, "duration": 50, "enabled": false},
    {"path": "/music/A/3.m4a", "name": "Three", "album": "A", "trackNumber": 3, "duration": 200, "start": 5,
     "finish": 100, "kind": "Protected AAC audio file", "comment": "fixedindexing"},
    {"path": "/music/A/4.flac", "name": "Four", "album": "A", "trackNumber": 4, "duration": 6},
    {"url": "http://radio.example/stream", "name": "Radio", "album": "Streams"}
  ]
})";

// The order of the members matters. They are built from top to bottom and destroyed from bottom to
// top, so the directory exists before the environment variable names it, and the server is gone
// before the model it was given by reference.
class SimPlayerTest : public ::testing::Test {
 protected:
  // The environment variable is set in the initializer list because the body asks for the default
  // socket path, which has to lie inside the temporary directory and not in the real runtime
  // directory of whoever runs the tests.
  SimPlayerTest() : runtime_("XDG_RUNTIME_DIR", dir_.path().string()) {
    // Five seconds of the player's time pass in a quarter of a real one.
    ProcessClock::setSpeed(20);
    std::string error;
    LibraryDescription library;
    // EXPECT and not ASSERT: gtest's fatal assertions cannot be used in a constructor. A failure
    // is recorded and construction goes on.
    EXPECT_TRUE(libraryFromJSON(json::parse(kLibrary), "/", &library, &error)) << error;
    model_ = std::make_unique<SimPlayerModel>(std::move(library));
    server_ = std::make_unique<SimPlayerServer>(*model_, simplayer::defaultSocketPath());
    EXPECT_TRUE(server_->open(&error)) << error;
    server_->start();
    client_ = std::make_shared<SimPlayerClient>(simplayer::defaultSocketPath());
  }
  // The server's thread has to end before the members it works on are destroyed. Some tests have
  // already stopped and joined the server themselves, so both calls must bear being made a second
  // time.
  ~SimPlayerTest() override {
    server_->stop();
    server_->join();
  }

  // A person at the player.
  json control(const std::string& op, json arguments = json::object()) {
    // A request without an answer fails the test but does not end it; the caller then gets a null
    // json. Because of this check, `control` can be used only while the server runs.
    std::string error;
    const auto answer = client_->request(op, arguments, nullptr, &error);
    EXPECT_TRUE(answer) << op << ": " << error;
    return answer.value_or(json());
  }
  // IDs are computed from the path alone, so a test can name a track without first asking the
  // player for it.
  std::string idOf(const char* path) { return persistentIDText(persistentIDForPath(path)); }

  test::TempDir dir_;
  test::ScopedEnv runtime_;
  std::unique_ptr<SimPlayerModel> model_;
  std::unique_ptr<SimPlayerServer> server_;
  std::shared_ptr<SimPlayerClient> client_;
};

// Reads the same facts through both interfaces, first with the player stopped and then with a
// track paused, and compares them item by item.
TEST_F(SimPlayerTest, ObjectModelAndControllerListsTellTheSameState) {
  SimScriptingApplication app(client_);
  SimPlayerController controller(client_);
  EXPECT_TRUE(app.isRunning());
  EXPECT_EQ(app.version(), "12.9.1");
  EXPECT_EQ(app.playerState(), kPSS);
  EXPECT_EQ(app.currentTrack()->get(), nullptr);
  EXPECT_EQ(app.currentTrack()->persistentID(), std::nullopt);
  EXPECT_EQ(app.currentPlaylist()->get(), nullptr);
  // The items of a poll are, in order, the state, the current track's persistent ID, the position
  // and the volume. Without a current track the ID and the position are null, while the list
  // itself still arrives.
  auto poll = controller.poll();
  ASSERT_TRUE(poll);
  EXPECT_TRUE(poll->at(1).isNull());
  EXPECT_TRUE(poll->at(2).isNull());
  EXPECT_EQ(controller.snapshot(), std::nullopt);
  EXPECT_EQ(controller.nextTrk(), std::nullopt);

  // Track 3 is used because it sets every field compared below: its start of 5, finish of 100 and
  // duration of 200 all differ, so a mix-up between them would show.
  control("play", {{"track", idOf("/music/A/3.m4a")}});
  control("volume", {{"value", 40}});
  control("pause");
  poll = controller.poll();
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->at(0).type(), ScriptingValue::Type::enumerated);
  EXPECT_EQ(poll->at(0).enumCodeValue(), kPSp);
  EXPECT_EQ(app.playerState(), kPSp);
  EXPECT_EQ(poll->at(1).stringValue(), app.currentTrack()->persistentID());
  EXPECT_EQ(poll->at(1).stringValue(), idOf("/music/A/3.m4a"));
  // Paused: the position stands still, just after the track's start.
  EXPECT_GE(poll->at(2).doubleValue(), 5);
  // The position began at 5 and ran until the pause. The bound of 6 leaves one second of the
  // player's time, 50 ms of real time, between the two requests.
  EXPECT_LT(poll->at(2).doubleValue(), 6);
  // Exact equality of two separately requested positions holds only because the player is paused.
  EXPECT_EQ(app.playerPosition(), poll->at(2).doubleValue());
  EXPECT_EQ(poll->at(3).integerValue(), 40);
  EXPECT_EQ(app.soundVolume(), 40);

  const auto track = app.currentTrack()->get();
  ASSERT_NE(track, nullptr);
  const auto snapshot = controller.snapshot();
  ASSERT_TRUE(snapshot);
  // The snapshot is a bare list, so its order is part of the contract: comment, playlist ID,
  // duration, start, finish, kind and the file's HFS path. Each slot is held against the property
  // of the object model it has to equal.
  EXPECT_EQ(snapshot->at(0).stringValue(), track->comment());
  EXPECT_EQ(snapshot->at(1).stringValue(), app.currentPlaylist()->persistentID());
  EXPECT_EQ(snapshot->at(2).doubleValue(), track->duration());
  EXPECT_EQ(snapshot->at(3).doubleValue(), track->start());
  EXPECT_EQ(snapshot->at(4).doubleValue(), track->finish());
  EXPECT_EQ(snapshot->at(5).stringValue(), track->kind());
  EXPECT_EQ(track->kind(), "Protected AAC audio file");
  EXPECT_EQ(track->finish(), 100);
  const auto hfs = snapshot->at(6).stringValue();
  ASSERT_TRUE(hfs);
  // The script gives an HFS path and the object model a file URL. Both are reduced to a POSIX
  // path, the one form in which they can be compared.
  EXPECT_EQ(posixPathFromHFSPath(*hfs), filePathFromURL(track->location().value_or("")));
  EXPECT_EQ(track->location(), "file:///music/A/3.m4a");
  EXPECT_EQ(track->className(), "ITunesFileTrack");
  EXPECT_EQ(track->album(), "A");
  EXPECT_EQ(track->trackNumber(), 3);
  // The index is one-based and counts the disabled second track too, hence 3.
  EXPECT_EQ(track->index(), 3);
  EXPECT_TRUE(track->enabled());

  // The script offers the track that plays next; the disabled one is passed over.
  const auto next = controller.nextTrk();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at(0).stringValue(), idOf("/music/A/4.flac"));
  EXPECT_EQ(posixPathFromHFSPath(next->at(1).stringValue().value_or("")), "/music/A/4.flac");
  // Track 4 has a duration of 6 and gives no finish of its own; this item reads 6 for it.
  EXPECT_EQ(next->at(4).doubleValue(), 6);
  // The object model reaches it through the playlist and the index.
  const auto tracks = app.currentPlaylist()->get()->tracks();
  ASSERT_EQ(tracks.size(), 5u);
  // A one-based index used as a zero-based subscript lands on the following track: index 3 gives
  // tracks[3], the fourth one. No disabled track lies between them, so this is also the one the
  // script offers.
  const auto fourth = tracks[size_t(track->index())]->get();
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->persistentID(), next->at(0).stringValue());
  EXPECT_FALSE(tracks[1]->enabled());
  EXPECT_EQ(tracks[4]->className(), "ITunesURLTrack");
  // A stream has no file, so its location is absent and not an empty string.
  EXPECT_EQ(tracks[4]->location(), std::nullopt);

  // What the person sees is what the scripts read.
  const json status = control("status");
  EXPECT_EQ(status["state"], "paused");
  EXPECT_EQ(status["track"]["id"], *poll->at(1).stringValue());
  EXPECT_EQ(status["volume"], 40);

  // A state that is none of the three passes through as its code.
  control("debug", {{"state", "other"}});
  EXPECT_EQ(controller.poll()->at(0).enumCodeValue(), kPSF);
  EXPECT_EQ(app.playerState(), kPSF);
  EXPECT_EQ(control("status")["state"], "other");
}

// Lets the clock run across the end of a track and then steps to the end of the playlist. Lower
// bounds follow from the time slept; upper bounds leave room for a slow machine.
TEST_F(SimPlayerTest, TransportKeepsTimeOnTheProcessClock) {
  SimScriptingApplication app(client_);
  SimPlayerController controller(client_);
  control("play", {{"track", idOf("/music/A/1.flac")}});
  EXPECT_EQ(app.playerState(), kPSP);
  ProcessClock::sleepFor(2s);
  const double early = app.playerPosition();
  EXPECT_GE(early, 2);
  // One lasts 4 s, so this bound also says that the first track is still playing. After the sleep
  // of 2 s, 100 ms of real time remain before it would end.
  EXPECT_LT(early, 4);
  // One ends at 4 s; Two is disabled, so Three follows, from its start plus
  // the time run over.
  ProcessClock::sleepFor(3s);
  // At least 5 s have passed since play began. One took 4 of them, and the second left over is
  // added to Three's start: 5 + 1 = 6, the least position expected below.
  const auto poll = controller.poll();
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->at(1).stringValue(), idOf("/music/A/3.m4a"));
  EXPECT_GE(poll->at(2).doubleValue(), 5 + 1);
  // 99 lies just below Three's finish of 100. The check after it gives only a lower bound because
  // the clock keeps running.
  controller.setTrackPosition(ScriptingValue::number(99));
  EXPECT_GE(app.playerPosition(), 99);
  app.nextTrack();
  EXPECT_EQ(app.currentTrack()->persistentID(), idOf("/music/A/4.flac"));
  EXPECT_LT(app.playerPosition(), 6);
  app.nextTrack();
  // The stream has no path, so its ID is derived from its URL under the kind "url".
  EXPECT_EQ(app.currentTrack()->persistentID(),
            persistentIDText(persistentIDFor("url", "http://radio.example/stream")));
  // A stream has no end; past the last track the player stops.
  app.nextTrack();
  EXPECT_EQ(app.playerState(), kPSS);
  EXPECT_EQ(app.currentTrack()->get(), nullptr);
  EXPECT_TRUE(controller.poll()->at(1).isNull());
}

// Reaches the end of a track by seeking close to it, then checks what an explicit stop leaves
// behind and that play can begin again.
TEST_F(SimPlayerTest, ATrackRunsIntoTheNextAndTheLastOneStops) {
  SimScriptingApplication app(client_);
  control("play", {{"track", idOf("/music/A/4.flac")}});
  control("seek", {{"seconds", 5}});
  ProcessClock::sleepFor(1500ms);
  EXPECT_EQ(app.currentTrack()->persistentID(),
            persistentIDText(persistentIDFor("url", "http://radio.example/stream")));
  // The seek went to 5 of 6 s and 1.5 s followed, so the stream has been playing for at least 5 +
  // 1.5 - 6 = 0.5 s.
  EXPECT_GE(app.playerPosition(), 0.5);
  control("stop");
  EXPECT_EQ(app.playerState(), kPSS);
  // Exactly 0 can be expected because a stopped player's position does not move.
  EXPECT_EQ(app.playerPosition(), 0);
  app.playOnce(false);
  EXPECT_EQ(app.playerState(), kPSP);
}

// The same track has a different index under each setting. With shuffle on, the order of play
// differs from the playlist's order, and the index has to follow whichever list `tracks` returns
// at that moment.
TEST_F(SimPlayerTest, FixedIndexingChangesWhichTrackIndexDesignates) {
  SimScriptingApplication app(client_);
  SimPlayerController controller(client_);
  control("debug", {{"shuffle", true}});
  control("play");
  // The playlist object is fetched once and asked for its tracks under both settings, so the later
  // answer must come from the player and not from a list kept since the first call.
  const auto playlist = app.currentPlaylist()->get();
  ASSERT_NE(playlist, nullptr);
  // A track without an ID becomes "?" instead of being left out, so positions in the list still
  // match the tracks.
  const auto idsOf = [](const std::vector<std::shared_ptr<ScriptingTrack>>& tracks) {
    std::vector<std::string> ids;
    for (const auto& t : tracks) ids.push_back(t->persistentID().value_or("?"));
    return ids;
  };
  // Not fixed: the order of play, the shuffled one.
  EXPECT_FALSE(app.fixedIndexing());
  const auto played = playlist->tracks();
  // Slot i holds index i + 1: the list and the one-based index describe the same order.
  for (size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i]->index(), int64_t(i) + 1);
  const auto current = app.currentTrack()->get();
  const auto offered = controller.nextTrk();
  ASSERT_TRUE(offered);
  // The current track's one-based index is the zero-based slot of the track after it. From there
  // the search passes over disabled tracks, as the script's offer does.
  size_t after = size_t(current->index());
  while (after < played.size() && !played[after]->enabled()) ++after;
  // Guards the subscript below. It also fails if the current track has no enabled one after it, in
  // which case there would be nothing to compare the offer with.
  ASSERT_LT(after, played.size());
  EXPECT_EQ(played[after]->persistentID(), offered->at(0).stringValue());
  // Fixed: the playlist's own order.
  controller.setFixedIndexing(ScriptingValue::boolean(true));
  EXPECT_TRUE(app.fixedIndexing());
  // Set through the controller and read through both interfaces; the controller answers with the
  // integer 1 where the object model gives a bool.
  EXPECT_EQ(controller.fixedIndexing()->integerValue(), 1);
  const auto fixed = idsOf(playlist->tracks());
  EXPECT_EQ(fixed[0], idOf("/music/A/1.flac"));
  EXPECT_EQ(fixed[3], idOf("/music/A/4.flac"));
  // The tracks in `played` are asked for their IDs only now, after the switch, and still give the
  // order of play: a track object stays with its track, not with an index.
  EXPECT_NE(fixed, idsOf(played));
  EXPECT_EQ(current->index(),
            int64_t(std::find(fixed.begin(), fixed.end(), current->persistentID()) - fixed.begin()) + 1);
}

// The poll tells the setting, so setting it to what the player has sends
// nothing; which requests reach the player shows it.
TEST_F(SimPlayerTest, SettingFixedIndexingToWhatThePollToldSendsNothing) {
  // The second argument is how long a poll's answer may be used. An hour never runs out during the
  // test, and zero has run out as soon as the setting is made.
  SimPlayerController controller(client_, 1h);
  SimPlayerController expired(client_, 0s);
  SimScriptingApplication app(client_);
  control("play");
  // Counts the sets in the player's own log of requests. Entries without a handler read as "" and
  // are not counted.
  const auto setsSent = [&] {
    const json log = control("requests");
    return std::count_if(log.begin(), log.end(),
                         [](const json& e) { return e.value("handler", "") == "setFixedIndexing"; });
  };
  // One case: what happens between poll and setting, which value is set and from which thread, and
  // whether a request should reach the player. The thread matters because what a poll told holds
  // only for the thread that polled.
  struct Row {
    const char* label;
    SimPlayerController* controller;
    std::function<void()> between;  // after the poll, before the setting
    bool value;
    bool otherThread;
    bool sent;
  };
  // Of these cases only the first may skip the request: the value is the one just polled, no
  // command came between, the thread is the same and the answer is still fresh. Each other row
  // breaks one of these conditions.
  const Row rows[] = {
      {"the value the player has", &controller, [] {}, false, false, false},
      {"another value", &controller, [] {}, true, false, true},
      {"after a command", &controller, [&] { controller.setMute(ScriptingValue::boolean(true)); }, false,
       false, true},
      {"from another thread", &controller, [] {}, false, true, true},
      {"too late", &expired, [] {}, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // An earlier row may have left the setting true. It is reset by a debug request, past the
    // controllers, so the poll below is what tells them the value.
    control("debug", {{"fixedIndexing", false}});
    const auto poll = row.controller->poll();
    ASSERT_TRUE(poll);
    // The setting is the player's own business: callers see the four items.
    EXPECT_EQ(poll->count(), 4u);
    row.between();
    // The count is compared with this starting point, so sets logged for earlier rows do not
    // matter.
    const auto before = setsSent();
    if (row.otherThread)
      std::thread([&] { row.controller->setFixedIndexing(ScriptingValue::boolean(row.value)); }).join();
    else
      row.controller->setFixedIndexing(ScriptingValue::boolean(row.value));
    // The thread has been joined by now, so its request, if there was one, is already in the log.
    EXPECT_EQ(setsSent() - before, row.sent ? 1 : 0);
    // Skipping the request must not change the outcome: in every row the player ends with the
    // wanted value.
    EXPECT_EQ(app.fixedIndexing(), row.value);
  }
}

// A poll that found no current track answers the snapshot that follows it
// on the same thread: the player would only say there is none.
TEST_F(SimPlayerTest, ASnapshotRightAfterAPollWithoutATrackAsksNothing) {
  // As in the test before, one controller may use a poll's answer for an hour and the other not at
  // all.
  SimPlayerController controller(client_, 1h);
  SimPlayerController expired(client_, 0s);
  const auto snapshotsSent = [&] {
    const json log = control("requests");
    return std::count_if(log.begin(), log.end(),
                         [](const json& e) { return e.value("handler", "") == "snapshot"; });
  };
  // `sent` and `answered` are separate because a request can reach the player and still bring
  // nothing: from another thread the player is asked, but it has no track to describe.
  struct Row {
    const char* label;
    SimPlayerController* controller;
    std::function<void()> between;  // after the poll, before the snapshot
    bool otherThread;
    bool sent;
    bool answered;
  };
  // The second row is the reason a command must drop what the poll told: `play` starts a track,
  // and an answer kept from before it would hide that track.
  const Row rows[] = {
      {"no track", &controller, [] {}, false, false, false},
      {"a track starts after a command", &controller,
       [&] { controller.play(ScriptingValue::boolean(false)); }, false, true, true},
      {"from another thread", &controller, [] {}, true, true, false},
      {"too late", &expired, [] {}, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Quitting leaves the player without a current track.
    control("debug", {{"running", false}});
    control("debug", {{"running", true}});
    const auto poll = row.controller->poll();
    ASSERT_TRUE(poll);
    // The precondition of each row: the poll itself must have found no current track, otherwise
    // there would be nothing to remember.
    ASSERT_TRUE(poll->at(1).isNull());
    row.between();
    const auto before = snapshotsSent();
    // Declared outside the branch so that the other thread can fill it; join() comes before it is
    // read.
    std::optional<ScriptingValue> snapshot;
    if (row.otherThread)
      std::thread([&] { snapshot = row.controller->snapshot(); }).join();
    else
      snapshot = row.controller->snapshot();
    EXPECT_EQ(snapshotsSent() - before, row.sent ? 1 : 0);
    EXPECT_EQ(snapshot.has_value(), row.answered);
  }
  // With a track, the snapshot is the player's.
  control("play");
  ASSERT_FALSE(controller.poll()->at(1).isNull());
  const auto before = snapshotsSent();
  EXPECT_TRUE(controller.snapshot());
  // The answer has to come from the player here, since the poll told only the track's ID and not
  // its comment, kind or path.
  EXPECT_EQ(snapshotsSent() - before, 1);
}

// Takes the player through the ways it can fail to answer: too slow, silent, not running and gone.
// Debug requests are still answered in the first three, which is how the test ends each state
// again.
TEST_F(SimPlayerTest, LateSilentAndNotRunningPlayersGiveNothingWithinTheBudget) {
  SimPlayerController controller(client_);
  SimScriptingApplication app(client_);
  control("play");
  // The waits are written as multiples of the client's own budget, so the test keeps its meaning
  // if that value changes.
  const auto budget = client_->budget();

  // Latency above the budget: nothing, and no waiting for the late answer.
  control("debug", {{"latency", 10 * toSeconds(budget)}});
  auto begin = ProcessClock::now();
  RequestOutcome outcome;
  EXPECT_EQ(client_->request("controller", {{"handler", "poll"}}, &outcome), std::nullopt);
  EXPECT_EQ(outcome, RequestOutcome::timedOut);
  // The client waits for the whole budget but gives up well before the answer is due at ten times
  // that.
  EXPECT_GE(ProcessClock::now() - begin, budget);
  EXPECT_LT(ProcessClock::now() - begin, 10 * budget);
  // The connection that timed out is not kept for reuse, since the late answer could still arrive
  // on it and be taken for the answer to a later request.
  EXPECT_EQ(client_->idleConnections(), 0u);
  // The object model has no way to say "no answer" here; a state of 0 takes its place.
  EXPECT_EQ(app.playerState(), 0u);
  // Under the budget it answers.
  control("debug", {{"latency", 0.5 * toSeconds(budget)}});
  EXPECT_TRUE(controller.poll());

  control("debug", {{"latency", 0}, {"silent", true}});
  EXPECT_EQ(controller.poll(), std::nullopt);
  control("debug", {{"silent", false}});
  // The same controller works again at once: an unanswered poll leaves no lasting mark on it.
  EXPECT_TRUE(controller.poll());

  control("debug", {{"running", false}});
  EXPECT_FALSE(app.isRunning());
  // The server still runs while the simulated application does not. `isRunning` therefore gets a
  // real answer of 0, whereas the poll and the snapshot get none.
  EXPECT_EQ(controller.isRunning()->integerValue(), 0);
  EXPECT_EQ(controller.poll(), std::nullopt);
  EXPECT_EQ(controller.snapshot(), std::nullopt);
  EXPECT_EQ(app.version(), std::nullopt);
  EXPECT_EQ(controller.iTunesVersion(), std::nullopt);
  controller.launchHidden();
  EXPECT_EQ(control("status")["launchedAs"], "hidden");
  EXPECT_EQ(controller.isRunning()->integerValue(), 1);
  controller.kill();
  EXPECT_FALSE(app.isRunning());
  // The flags are set before run(), which reads them: the defaults alone bring the player up
  // frontmost, and with kLaunchAndHide added it starts hidden.
  app.setLaunchFlags(ScriptingApplication::kLaunchDefaults);
  app.run();
  EXPECT_EQ(control("status")["launchedAs"], "frontmost");
  // The player has to quit first, so that the next run() is a launch of its own and leaves its own
  // `launchedAs`.
  app.quit();
  app.setLaunchFlags(ScriptingApplication::kLaunchDefaults | ScriptingApplication::kLaunchAndHide);
  app.run();
  EXPECT_EQ(control("status")["launchedAs"], "hidden");
  EXPECT_EQ(controller.iTunesVersion()->stringValue(), "12.9.1");

  // Every scripting request is in the log, the unanswered ones too.
  const json log = control("requests");
  const auto handlers = std::count_if(log.begin(), log.end(), [](const json& e) {
    return e.value("op", "") == "controller" && e.value("handler", "") == "poll";
  });
  // Five polls: the late one sent directly, the one at half the budget, the silent one, the one
  // after the silence and the one while not running. Adding a poll above changes this number.
  EXPECT_EQ(handlers, 5);

  // A player that has gone: nothing at once.
  server_->stop();
  server_->join();
  begin = ProcessClock::now();
  EXPECT_EQ(client_->request("controller", {{"handler", "poll"}}, &outcome), std::nullopt);
  // Either outcome is right, depending on whether a connection kept from earlier turns out to be
  // closed or a new one cannot be made.
  EXPECT_TRUE(outcome == RequestOutcome::notRunning || outcome == RequestOutcome::peerGone)
      << describe(outcome);
  EXPECT_FALSE(app.isRunning());
  // The time covers the poll and the `isRunning` call together, so neither may wait for its
  // timeout.
  EXPECT_LT(ProcessClock::now() - begin, budget);
}

// Checks the modes of the socket and its directory, then connects from a child process running as
// another user.
TEST_F(SimPlayerTest, TheSocketIsTheUsersAloneAndAnotherUserIsRefused) {
  const fs::path socket = simplayer::defaultSocketPath();
  struct stat info;
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &info), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The checks of the modes above have already run for every user; only the part that needs a
  // second user is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

  // Even with the modes loosened, the player answers only its own user.
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(socket.parent_path().c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  // The child leaves through _exit at every point, so it never runs the fixture's destructors or
  // gtest's reporting. Its exit status says what happened: 0 refused, 1 answered or still open
  // after the wait, 3 could not change user, 4 could not connect.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first: once the user ID is no longer root's, the process may not
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than its size is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
    const char* request = "{\"v\":1,\"id\":1,\"op\":\"status\"}\n";
    // The server may close before the request is written. MSG_NOSIGNAL turns the SIGPIPE that
    // would kill the child into an error, and that error counts as a refusal too.
    if (::send(fd, request, std::strlen(request), MSG_NOSIGNAL) < 0) ::_exit(0);
    pollfd p{fd, POLLIN, 0};
    char byte;
    // Refused: the connection closes (or is reset) without a byte of answer.
    if (::poll(&p, 1, 5000) == 1 && ::read(fd, &byte, 1) <= 0) ::_exit(0);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no meaningful exit status, so a normal exit is checked first.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Shows that the connection closed because of the user check and not for some other reason.
  EXPECT_EQ(server_->refusedPeers(), 1u);
  EXPECT_TRUE(control("status").is_object());
}

// Writes to the socket directly, sending lines with wrong syntax, version or types, then checks
// that an ordinary client is still served.
TEST_F(SimPlayerTest, MalformedRequestsLeaveThePlayerServing) {
  simplayer::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, simplayer::defaultSocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Four lines, each wrong in its own way: not JSON, a version other than 1, numbers where `ref`
  // and `prop` are expected, and a handler that is an array.
  const std::string garbage =
      "not "
      "json\n{\"v\":2,\"id\":1,\"op\":\"status\"}\n{\"v\":1,\"id\":2,\"op\":\"get\",\"ref\":5,\"prop\":7}\n"
      "{\"v\":1,\"id\":3,\"op\":\"controller\",\"handler\":[1]}\n";
  ASSERT_EQ(::write(fd.get(), garbage.data(), garbage.size()), ssize_t(garbage.size()));
  std::string received;
  char buffer[4096];
  // A stream socket may deliver the answers in pieces, so reading goes on until four lines are
  // there. If the server hung up instead of answering, read would return 0 and the assertion would
  // end the loop.
  while (std::count(received.begin(), received.end(), '\n') < 4) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, size_t(n));
  }
  EXPECT_EQ(std::count(received.begin(), received.end(), '\n'), 4);
  // Each bad line gets a line in return, but none of them may carry a result.
  EXPECT_EQ(received.find("\"result\""), std::string::npos) << received;
  EXPECT_TRUE(control("status").is_object());
}

// Reads the library through the framework's interface, then through a provider that loads it, and
// last with the server gone.
TEST_F(SimPlayerTest, TheLibraryFrameworkReadsThePlayersLibrary) {
  std::string error;
  EXPECT_EQ(ITLibrary::libraryWithAPIVersion("2.0", *client_, &error), nullptr);
  EXPECT_NE(error.find("2.0"), std::string::npos);
  // This form takes no client and has to find the player by itself, through the runtime directory
  // the fixture set.
  const auto library = ITLibrary::libraryWithAPIVersion("1.0", &error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_EQ(library->applicationVersion(), "12.9.1");
  ASSERT_EQ(library->allMediaItems().size(), 5u);
  // A reference into the library's own list, good as long as `library` is held.
  const auto& one = *library->allMediaItems()[0];
  EXPECT_EQ(one.persistentID, persistentIDForPath("/music/A/1.flac"));
  EXPECT_EQ(one.volumeNormalizationEnergy, 2000u);
  EXPECT_EQ(one.location, "file:///music/A/1.flac");
  EXPECT_EQ(one.locationType, kITLibMediaItemLocationTypeFile);
  // One and Four belong to the same album, so their album IDs must be equal although the items are
  // separate.
  EXPECT_EQ(one.album->persistentID, library->allMediaItems()[3]->album->persistentID);
  EXPECT_EQ(library->allMediaItems()[4]->locationType, kITLibMediaItemLocationTypeURL);

  test::ScopedCapturingLogger log;
  // The provider chooses the version to ask for and passes it to this loader. The stop token is
  // left unused.
  ITMediaProvider provider([](std::string_view version, std::string* e, std::stop_token) {
    return ITLibrary::libraryWithAPIVersion(version, e);
  });
  provider.loadITLibrary();
  // The values below may be read only after the load has finished.
  provider.waitUntilLoaded();
  // -3.0103 is 10 * log10(1000 / 2000), for the track's energy of 2000.
  EXPECT_NEAR(provider.soundCheckForPersistentID(idOf("/music/A/1.flac")), -3.0103, 1e-4);
  EXPECT_EQ(provider.iTunesVersion(), "12.9.1");

  server_->stop();
  server_->join();
  EXPECT_EQ(ITLibrary::libraryWithAPIVersion("1.0", &error), nullptr);
  EXPECT_NE(error.find("not running"), std::string::npos) << error;
}

// Imports a real audio file through a registered script and then through the object model, and
// checks that both reach the same track.
TEST_F(SimPlayerTest, ImportAddsAFileAndTheRegistryFindsTheScripts) {
  const fs::path file = dir_ / "new.flac";
  // 44100 frames at 44100 Hz make one second, the duration expected below. The helper returns an
  // error text, empty on success.
  ASSERT_EQ(test::writeAudioFile(file, test::AudioFileKind::flac, test::makeNoiseSignal(44100, 2, 16, 44100)),
            "");
  auto& registry = ScriptingControllerRegistry::instance();
  // The registry is one object for the whole process, so scripts loaded by an earlier test could
  // still be in it.
  registry.clear();
  EXPECT_EQ(registry.classNamed("MusicController"), nullptr);
  registry.loadBundleScripts();
  const auto controller = registry.classNamed("MusicController");
  ASSERT_NE(controller, nullptr);
  EXPECT_NE(registry.classNamed("iTunesController"), nullptr);
  EXPECT_EQ(registry.classNamed("OtherController"), nullptr);
  controller->importFile(ScriptingValue::string(file.string()));
  // The five tracks of the library and the imported one.
  EXPECT_EQ(control("status")["tracks"], 6);
  // Imported twice, the same file is one track.
  const auto app = ScriptingApplication::applicationWithBundleIdentifier("com.apple.Music");
  ASSERT_NE(app, nullptr);
  EXPECT_NE(ScriptingApplication::applicationWithBundleIdentifier("com.apple.iTunes"), nullptr);
  EXPECT_EQ(ScriptingApplication::applicationWithBundleIdentifier("org.example.player"), nullptr);
  // The script was given a plain path and this call gets a file URL; the count must stay at 6 for
  // both forms of the same file.
  app->add({fileURLFromPath(file.string())}, nullptr);
  EXPECT_EQ(control("status")["tracks"], 6);
  // Designates the track as "new", the file's name without its extension, where other tests give
  // an ID.
  control("play", {{"track", "new"}});
  EXPECT_EQ(app->currentTrack()->location(), fileURLFromPath(file.string()));
  EXPECT_NEAR(app->currentTrack()->duration(), 1, 0.01);
  // Leaves no scripts behind for the tests that follow in this process.
  registry.clear();
}

// The scripting-bridge facade over the simulated player: only the next track
// of the same album in track-number order is queued; every refusal says why.
TEST_F(SimPlayerTest, ScriptingBridgeFacadeQueuesOnlyTheAlbumsNextTrack) {
  test::ScopedCapturingLogger log;
  ScriptingBridgeiTunesFacade facade(std::make_shared<SimScriptingApplication>(client_));
  // `queued` defaults to null, so rows that expect a refusal can leave it out.
  struct Row {
    const char* select;
    const char* message;  // null: queued
    const char* queued = nullptr;
  };
  // The selections are positions in the library. After 1 comes the disabled Two, which is refused
  // here and not passed over as the controller's `nextTrk` does. After 4 comes the stream of
  // another album, and 5 is the last entry.
  const Row rows[] = {
      {.select = "1", .message = "Not queuing next track, disabled."},
      {.select = "3", .message = nullptr, .queued = "file:///music/A/4.flac"},
      {.select = "4",
       .message = "Not queueing next track, different albums. Current album A, next album Streams"},
      {.select = "5", .message = "Not queueing next track, end of playlist."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.select);
    control("select", {{"track", row.select}});
    // Cleared after the selection, so a message found below belongs to this row's question and not
    // to an earlier one.
    log->clear();
    const auto next = facade.ctxForNextTrack();
    if (row.message) {
      EXPECT_FALSE(next);
      EXPECT_TRUE(log->contains(row.message)) << (log->messages().empty() ? "" : log->messages().back());
    } else {
      ASSERT_TRUE(next);
      EXPECT_EQ(next->url(), row.queued);
    }
  }

  // A protected track with a stop time and the keyword in lower case.
  control("select", {{"track", "3"}});
  // There is no earlier snapshot to start from, so null is passed.
  const auto s = facade.loadSnapshotWithOldSnapshot(nullptr);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->itnsIsDRM);
  EXPECT_EQ(s->itnsTrackFinish, 100);
  EXPECT_EQ(s->itnsTrackStart, 5);
  // The test never turns on the player's own setting, so this comes from the track's comment,
  // "fixedindexing". The DRM value above likewise matches its kind, "Protected AAC audio file".
  EXPECT_TRUE(s->itnsFixedIndexing);
  EXPECT_EQ(s->itnsCurrentTrackURL, "file:///music/A/3.m4a");
}

}  // namespace
}  // namespace orvalis

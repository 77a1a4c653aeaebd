/*
 * Feeds the two monitors scripted polls and checks, as lists of text lines, which commands reach
 * our player and which reach the library player. A poll moves a fake clock on by 0.2 s, gives both
 * fakes their state and calls checkITunesState directly, so most tests need no thread and no real
 * waiting. The fakes record the calls made to them, and clearCalls separates the polls that set a
 * scene from the one whose commands are compared. The last two tests start the monitor's own
 * thread on the process clock, wait for its effects with a time limit, then cancel it and look at
 * what it left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CorePlayer/records/CorePlayerPreferences.h"
#include "MonitorFakes.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/iTunesMinimalMonitor.h"
#include "iTunesControl/iTunesPreferences.h"
#include "iTunesControl/iTunesStandardMonitor.h"
#include "platform/scripting/ScriptingValue.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kA = "file:///m/a.flac";
constexpr const char* kB = "file:///m/b.flac";
// The rows that use this URL also set drm, so the snapshot's URL and its DRM flag agree.
constexpr const char* kProtected = "file:///m/d.m4p";

// One poll: what the library player reports and what our player reports.
struct Poll {
  // The defaults describe track A playing at 10 s with volume 50, so a row names only what
  // differs. Mind the case of the last letter: the rows use kPSP for playing and kPSp for paused.
  uint32_t state = kPSP;
  // A null id or url leaves that field of the snapshot unset. The stream row relies on this: it
  // has an id but no url.
  const char* id = "A";
  const char* url = kA;
  double position = 10;
  bool drm = false;
  double volume = 50;
  test::PlayerState player = {};
};

class MonitorTest : public ::testing::Test {
 protected:
  // One fake is registered under both protocols, so the commands a monitor sends and the state it
  // asks for meet in the same object.
  void SetUp() override {
    CorePlayerPreferences::instance().registerDefaults();
    iTunesPreferences::instance().registerDefaults();
    settings_->commitDefaults();
    auto& registry = SingletonRepository::instance();
    registry.registerInstanceForProtocol<PlayerControl>(player_);
    registry.registerInstanceForProtocol<PlayerStatus>(player_);
    facade_->setNext(std::make_shared<SimpleTrackContext>(kB));
  }
  void TearDown() override {
    // The repository is a singleton and outlives the fixture, so the registrations made in SetUp
    // are taken out again before the next test.
    auto& registry = SingletonRepository::instance();
    registry.unregisterInstanceForProtocol<PlayerControl>();
    registry.unregisterInstanceForProtocol<PlayerStatus>();
  }

  // The callbacks capture the fixture, so a monitor must not outlive it; the tests keep their
  // monitors as locals. The callbacks read clock_ and freeDevices_ when they are called, so a
  // later change to either also reaches a monitor that already exists.
  AbstractiTunesMonitor::Environment environment() {
    return {.facade = facade_,
            .now = [this] { return clock_; },
            .sleep =
                [this](double seconds) {
                  // Does not really sleep. The wait goes into the facade's call list, so a test
                  // sees where it falls among the library player's commands: 4 s becomes the line
                  // "sleep 4.0".
                  char text[32];
                  std::snprintf(text, sizeof text, "sleep %.1f", seconds);
                  facade_->record(text);
                  // The fake clock moves on by the length of the wait, so the monitor finds that
                  // the time has passed when it next asks for it.
                  clock_ += std::chrono::duration_cast<ProcessClock::duration>(
                      std::chrono::duration<double>(seconds));
                },
            .freeOutputDevices = [this] { return freeDevices_; },
            .startThread = false};
  }

  static iTunesSnapshot snapshotOf(const Poll& poll) {
    iTunesSnapshot s;
    s.itnsPlaybackState = poll.state;
    if (poll.id) s.itnsTrackId = poll.id;
    if (poll.url) s.itnsCurrentTrackURL = poll.url;
    s.itnsTrackPosition = poll.position;
    s.itnsIsDRM = poll.drm;
    s.itnsVolume = poll.volume;
    // Every snapshot says 200 s. Positions such as 197 or 199.9 in the rows are therefore 3 s and
    // 0.1 s before the end of the track.
    s.itnsTrackDuration = 200;
    return s;
  }

  // 0.2 s pass, then one poll.
  void poll(AbstractiTunesMonitor& monitor, const Poll& p) {
    clock_ += std::chrono::milliseconds(200);
    // Both sides get their new state before the check, so the monitor compares the two players as
    // of the same moment.
    player_->set(p.player);
    facade_->setSnapshot(snapshotOf(p));
    monitor.checkITunesState();
  }
  // Called just before the poll under test; otherwise the commands of the scene-setting polls
  // would show up in the compared lists.
  void clearCalls() {
    player_->clear();
    facade_->clear();
  }

  test::ScopedTestSettings settings_;
  test::ScopedCapturingLogger log_;
  std::shared_ptr<test::FakePlayer> player_ = std::make_shared<test::FakePlayer>();
  std::shared_ptr<test::FakeFacade> facade_ = std::make_shared<test::FakeFacade>();
  // Starts an hour after the epoch, so a time some seconds back is still a positive value.
  ProcessClock::time_point clock_ = ProcessClock::time_point(std::chrono::hours(1));
  // Decides who leads: with 1 the library player drives and ours follows it, with 0 our player
  // drives.
  uint64_t freeDevices_ = 1;
};

// Sets neither canQueue nor remaining. The "nothing to queue" row depends on canQueue staying at
// its default.
const test::PlayerState playingA{.current = kA, .position = 10, .playing = true};

// The standard monitor's decisions, first matching row wins. Every poll but
// the last sets the scene; the commands of the last one are compared.
TEST_F(MonitorTest, StandardMonitorDecisionTable) {
  // A row that leaves both lists empty expects no commands at all. Whole lists are compared, so a
  // surplus call fails a row just as a missing one does.
  struct Row {
    const char* label;
    // With 0, the row with the library player at 30 and ours at 20.2 seeks to 30.0 after that one
    // poll. With 1, the same two positions lead to nothing yet.
    uint64_t freeDevices = 1;
    // Some decisions depend on history. While the library player drives, 30 against 20.2 is
    // ignored, and only the next poll, with 30.2 against 20.4, brings the seek to 30.2.
    std::vector<Poll> polls = {};
    Lines player = {};
    // Holds the waits as well as the commands. Each fake keeps its own list, so a row fixes the
    // order within a list but not the order between our player's commands and the library
    // player's.
    Lines libraryPlayer = {};
  };
  // A wait lasts as long as our player still had to play in the last poll, plus 1 s: 0.2 gives
  // "sleep 1.2", 0.4 gives 1.4 and 3.0 gives 4.0. There is no wait when b is already queued in our
  // player, when 39.8 s are left at a skip, or when the user stops with 2.8 s left. After the 4 s
  // wait the library player has run ahead into b, so it is sent back to 0.0.
  const Row rows[] = {
      {.label = "quiet poll, player can queue: the next track is queued",
       .polls = {{.player = playingA},
                 {.position = 10.2,
                  .player = {.current = kA, .position = 10.2, .canQueue = true, .playing = true}}},
       .player = {"queueFile file:///m/b.flac"}},
      {.label = "quiet poll, nothing to queue: nothing",
       .polls = {{.player = playingA}, {.position = 10.2, .player = playingA}}},
      {.label = "paused: the player pauses",
       .polls = {{.player = playingA}, {.state = kPSp, .player = playingA}},
       .player = {"pause"}},
      {.label = "stopped: the player shuts down",
       .polls = {{.player = playingA}, {.state = kPSS, .position = 0, .player = playingA}},
       .player = {"shutdown"}},
      {.label = "stopped at the end of its last track: our player plays out its tail first",
       .polls = {{.position = 199.9,
                  .player = {.current = kA, .position = 199.6, .remaining = 0.4, .playing = true}},
                 {.state = kPSS,
                  .position = 0,
                  .player = {.current = kA, .position = 199.8, .remaining = 0.2, .playing = true}}},
       .player = {"shutdown"},
       .libraryPlayer = {"sleep 1.2"}},
      {.label = "stopped after a position of 0 while it drained its last track: the tail still plays out",
       .polls = {{.position = 199.5,
                  .player = {.current = kA, .position = 199.2, .remaining = 0.8, .playing = true}},
                 {.position = 0,
                  .player = {.current = kA, .position = 199.4, .remaining = 0.6, .playing = true}},
                 {.state = kPSS,
                  .position = 0,
                  .player = {.current = kA, .position = 199.6, .remaining = 0.4, .playing = true}}},
       .player = {"shutdown"},
       .libraryPlayer = {"sleep 1.4"}},
      {.label = "stopped by the user 3 s before the end: the player shuts down at once",
       .polls = {{.position = 197,
                  .player = {.current = kA, .position = 197, .remaining = 3.0, .playing = true}},
                 {.state = kPSS,
                  .position = 0,
                  .player = {.current = kA, .position = 197.2, .remaining = 2.8, .playing = true}}},
       .player = {"shutdown"}},
      {.label = "a protected track: left to the library player, unmuted",
       .polls = {{.player = playingA},
                 {.id = "D", .url = kProtected, .position = 0, .drm = true, .player = playingA}},
       .player = {"shutdown"},
       .libraryPlayer = {"setMute 0"}},
      {.label = "a stream: left to the library player",
       .polls = {{.player = playingA}, {.id = "S", .url = nullptr, .position = 0, .player = playingA}},
       .player = {"shutdown"},
       .libraryPlayer = {"setMute 0"}},
      {.label = "library player drives: a drift seen once is not followed",
       .polls = {{.position = 20, .player = {.current = kA, .position = 20, .playing = true}},
                 {.position = 30, .player = {.current = kA, .position = 20.2, .playing = true}}}},
      {.label = "library player drives: a drift seen twice is followed",
       .polls = {{.position = 20, .player = {.current = kA, .position = 20, .playing = true}},
                 {.position = 30, .player = {.current = kA, .position = 20.2, .playing = true}},
                 {.position = 30.2, .player = {.current = kA, .position = 20.4, .playing = true}}},
       .player = {"seekFile file:///m/a.flac 30.2"}},
      {.label = "player drives: one poll of drift is enough",
       .freeDevices = 0,
       .polls = {{.position = 20, .player = {.current = kA, .position = 20, .playing = true}},
                 {.position = 30, .player = {.current = kA, .position = 20.2, .playing = true}}},
       .player = {"seekFile file:///m/a.flac 30.0"}},
      {.label =
           "the library player moved on to the queued track within the grace period: the player joins it",
       .polls =
           {{.position = 197,
             .player = {.current = kA, .next = kB, .position = 197, .remaining = 3.2, .playing = true}},
            {.id = "B",
             .url = kB,
             .position = 0.1,
             .player = {.current = kA, .next = kB, .position = 197.2, .remaining = 3.0, .playing = true}}},
       .libraryPlayer = {"setMute 1"}},
      {.label = "moved on to a track not queued within 5 s of the end: wait 4 s, play it, rewind",
       .polls = {{.position = 197,
                  .player = {.current = kA, .position = 197, .remaining = 3.2, .playing = true}},
                 {.id = "B",
                  .url = kB,
                  .position = 0.1,
                  .player = {.current = kA, .position = 197.2, .remaining = 3.0, .playing = true}}},
       .player = {"playFile file:///m/b.flac"},
       .libraryPlayer = {"setMute 1", "sleep 4.0", "setTrackPosition 0.0"}},
      {.label = "a skip with 40 s left: the new track starts at once",
       .polls = {{.position = 100,
                  .player = {.current = kA, .position = 100, .remaining = 40, .playing = true}},
                 {.id = "B",
                  .url = kB,
                  .position = 0,
                  .player = {.current = kA, .position = 100.2, .remaining = 39.8, .playing = true}}},
       .player = {"playFile file:///m/b.flac"},
       .libraryPlayer = {"setMute 1"}},
      {.label = "play after pause resumes the same file through playFile",
       .polls = {{.state = kPSp, .player = {.current = kA, .position = 10, .playing = true, .paused = true}},
                 {.player = {.current = kA, .position = 10, .playing = true, .paused = true}}},
       .player = {"playFile file:///m/a.flac"}},
      {.label = "our player stopped by itself in mid-track (device lost): the library player is heard",
       .polls = {{.player = playingA}, {.position = 10.2, .player = {}}},
       .libraryPlayer = {"setMute 0"}},
      {.label = "fast forward: nothing",
       .polls = {{.player = playingA}, {.state = kPSF, .position = 15, .player = playingA}}},
      {.label = "volume 50 -> 40: software volume once, the mute rule again",
       .polls = {{.player = playingA}, {.position = 10.2, .volume = 40, .player = playingA}},
       .player = {"volume 40"},
       .libraryPlayer = {"setMute 1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    freeDevices_ = row.freeDevices;
    // A monitor remembers earlier polls, so each row gets a new one. The fakes and the clock are
    // shared and simply run on from row to row.
    iTunesStandardMonitor monitor(environment());
    for (size_t i = 0; i < row.polls.size(); ++i) {
      // Also drops whatever the fakes recorded while the monitor was built. A row needs at least
      // one poll, or the calls of the row before would still be in the lists.
      if (i + 1 == row.polls.size()) clearCalls();
      poll(monitor, row.polls[i]);
    }
    EXPECT_EQ(player_->calls(), row.player);
    EXPECT_EQ(facade_->calls(), row.libraryPlayer);
  }
}

// Plays the scene of the "joins it" row again, this time for the figure in the log. It comes from
// the poll that saw the change of track: 3.0 + 1 = 4.0, where the 3.2 of the poll before would
// give 4.2.
TEST_F(MonitorTest, GracePeriodIsRemainingTimePlusOneAndLogged) {
  iTunesStandardMonitor monitor(environment());
  poll(monitor, {.position = 197,
                 .player = {.current = kA, .next = kB, .position = 197, .remaining = 3.2, .playing = true}});
  poll(monitor,
       {.id = "B",
        .url = kB,
        .position = 0.1,
        .player = {.current = kA, .next = kB, .position = 197.2, .remaining = 3.0, .playing = true}});
  EXPECT_TRUE(log_->contains("Grace period: 4.000000"));
}

// Our player passes from a into the queued b while a poll asks about it. The
// poll must see one moment of the player, not a's URL beside b's times.
TEST_F(MonitorTest, ABufferSwitchDuringAPollIsSeenAsOneMoment) {
  struct Row {
    const char* label;
    uint64_t freeDevices;
    Poll last;
    Lines player, libraryPlayer;
  };
  // The state at the start of the poll: 0.3 s of a are left and b is queued behind it.
  const test::PlayerState endOfA{
      .current = kA, .next = kB, .position = 199.7, .remaining = 0.3, .playing = true};
  // The state the player jumps to in the middle of the poll. It could queue again here, yet
  // neither row expects a queueFile from this poll.
  const test::PlayerState intoB{
      .current = kB, .position = 0.05, .remaining = 3.0, .canQueue = true, .playing = true};
  // The 199.7 in the second row is the position in endOfA, not the 0.05 of intoB: the poll acts on
  // what held before the switch. A mix of the two would pair a's URL with a position at the start
  // of b.
  const Row rows[] = {
      // The library player moved on too: b is joined, not started again after
      // a grace period with the library player sent back to its start.
      {"library player drives", 1, {.id = "B", .url = kB, .position = 0.1}, {}, {"setMute 1"}},
      // The library player is still in a: no seek back into a's end.
      {"player drives", 0, {.position = 199.9}, {}, {"setTrackPosition 199.7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    freeDevices_ = row.freeDevices;
    iTunesStandardMonitor monitor(environment());
    poll(monitor, {.position = 199.5, .player = endOfA});
    clearCalls();
    // The steps of poll() are written out here because the switch has to be armed between setting
    // the player's state and running the check.
    clock_ += std::chrono::milliseconds(200);
    player_->set(endOfA);
    player_->switchAfter(2, intoB);
    facade_->setSnapshot(snapshotOf(row.last));
    monitor.checkITunesState();
    EXPECT_EQ(player_->calls(), row.player);
    EXPECT_EQ(facade_->calls(), row.libraryPlayer);
  }
}

TEST_F(MonitorTest, QueueTimerRunsOnlyWhileThePlayerDrivesAndPausesWithIt) {
  // Every device hogged: the player drives and the queue timer moves the
  // library player on 0.5 s after the track's end.
  freeDevices_ = 0;
  // A poll in which the player can queue does two things here: b is queued, and the timer is armed
  // from the time our player has left.
  iTunesStandardMonitor monitor(environment());
  poll(monitor, {.player = playingA});
  poll(monitor,
       {.position = 10.2,
        .player = {.current = kA, .position = 10.2, .remaining = 12, .canQueue = true, .playing = true}});
  EXPECT_TRUE(monitor.queuedNext());
  ASSERT_TRUE(monitor.hasQueueTimer());
  // 12 s left plus 0.5 s. The fake clock stands still between the poll and this line, so the value
  // can be compared without a tolerance.
  EXPECT_DOUBLE_EQ(monitor.queueTimeLeft(), 12.5);

  // The same two polls with a free device. The first monitor shares this setting but is not polled
  // again, so its results above are not affected.
  freeDevices_ = 1;
  iTunesStandardMonitor driven(environment());
  poll(driven, {.player = playingA});
  poll(driven,
       {.position = 10.2,
        .player = {.current = kA, .position = 10.2, .remaining = 12, .canQueue = true, .playing = true}});
  EXPECT_TRUE(driven.queuedNext());
  // The library player moves on by itself when it drives, so b is queued without a timer.
  EXPECT_FALSE(driven.hasQueueTimer());
}

TEST_F(MonitorTest, WithoutChangeTheOlderSnapshotStaysUntilFourAndAHalfSeconds) {
  iTunesStandardMonitor monitor(environment());
  // Without an id or a url there is no track, and repeating this poll gives the monitor no change
  // to react to.
  const Poll idle{.state = kPSS, .id = nullptr, .url = nullptr, .position = 0};
  poll(monitor, idle);
  ASSERT_TRUE(monitor.snapshot() && monitor.snapshot()->snapshotTime);
  // A copy of the time, because the monitor may replace its snapshot in the polls below.
  const auto stamped = *monitor.snapshot()->snapshotTime;
  for (int i = 0; i < 20; ++i) poll(monitor, idle);  // 4.0 s
  EXPECT_EQ(*monitor.snapshot()->snapshotTime, stamped);
  // Three more polls bring the total to 23 × 0.2 = 4.6 s, just past the limit; two would stop at
  // 4.4 s.
  for (int i = 0; i < 3; ++i) poll(monitor, idle);
  EXPECT_GT(*monitor.snapshot()->snapshotTime, stamped);
}

// The library player reports 10.1 and ours 10.4. Since ours leads, the library player is moved to
// 10.4 instead of our player being moved back.
TEST_F(MonitorTest, PlayerDrivingKeepsTheLibraryPlayerAtThePlayersPosition) {
  freeDevices_ = 0;
  iTunesStandardMonitor monitor(environment());
  poll(monitor, {.player = playingA});
  clearCalls();
  poll(monitor, {.position = 10.1, .player = {.current = kA, .position = 10.4, .playing = true}});
  EXPECT_EQ(facade_->calls(), (Lines{"setTrackPosition 10.4"}));
  // The snapshot was handed in with a position of 10.1, so the monitor itself has noted where it
  // has just sent the library player.
  EXPECT_DOUBLE_EQ(monitor.snapshot()->itnsExpectedTrackPosition, 10.4);
}

// At 1.9 s the first track is started at that position, but at 30 s it is started from its
// beginning. The "volume 50" that follows is the volume in the poll.
TEST_F(MonitorTest, FirstTrackWhileThePlayerDrivesSeeksOnlyNearItsStart) {
  freeDevices_ = 0;
  {
    // The inner scope ends this monitor before the calls are cleared, so nothing it does on the
    // way out can reach the second half.
    iTunesStandardMonitor monitor(environment());
    poll(monitor, {.position = 1.9});
    EXPECT_EQ(player_->calls(), (Lines{"seekFile file:///m/a.flac 1.9", "volume 50"}));
  }
  clearCalls();
  iTunesStandardMonitor monitor(environment());
  poll(monitor, {.position = 30});
  EXPECT_EQ(player_->calls(), (Lines{"playFile file:///m/a.flac", "volume 50"}));
  clearCalls();
  poll(monitor, {.position = 30.2, .player = {.current = kA, .position = 0.2, .playing = true}});
  // Having started from the beginning, our player is at 0.2 while the library player is at 30.2.
  // That is a drift, and when our player drives, one poll is enough to follow it.
  EXPECT_EQ(player_->calls(), (Lines{"seekFile file:///m/a.flac 30.2"}));
}

// One story told in four polls, each building on the monitor's state after the one before, so the
// steps cannot be reordered. A device is free throughout.
TEST_F(MonitorTest, MinimalMonitorHoldsTheLibraryPlayerPausedAndItsPlayButtonToggles) {
  iTunesMinimalMonitor monitor(environment());
  // Found playing at start-up near its start: the player seeks there, and
  // the library player is paused in the same poll.
  poll(monitor, {.position = 0.5});
  EXPECT_EQ(player_->calls(), (Lines{"seekFile file:///m/a.flac 0.5", "volume 50"}));
  // The order counts: the library player is muted before it is paused.
  EXPECT_EQ(facade_->calls(), (Lines{"setMute 1", "pause", "setMute 1"}));
  clearCalls();

  // Held paused, kept at the player's position; the player can queue with
  // 12 s left: queued, and the timer armed for the track's end.
  poll(monitor,
       {.state = kPSp,
        .position = 0.7,
        .player = {.current = kA, .position = 0.7, .remaining = 12, .canQueue = true, .playing = true}});
  EXPECT_EQ(player_->calls(), (Lines{"queueFile file:///m/b.flac"}));
  // 12 + 0.5 = 12.5. Unlike the standard monitor, this one arms the timer although a device is
  // free, since a library player held paused does not reach the next track by itself.
  EXPECT_DOUBLE_EQ(monitor.queueTimeLeft(), 12.5);
  clearCalls();

  // With the 0.2 s that poll() adds, 4.2 s pass. This matches the player's own figures below: 0.7
  // + 4.2 = 4.9 and 12 - 4.2 = 7.8.
  clock_ += std::chrono::seconds(4);
  // The user presses play: the player pauses, and so does the timer.
  poll(monitor,
       {.position = 0.7, .player = {.current = kA, .position = 4.9, .remaining = 7.8, .playing = true}});
  EXPECT_EQ(player_->calls(), (Lines{"pause"}));
  // The library player was held paused and now reports playing, which is read as a press of the
  // button. It is paused again at once and put at our player's position.
  EXPECT_EQ(facade_->calls(), (Lines{"pause", "setTrackPosition 4.9"}));
  EXPECT_FALSE(monitor.hasQueueTimer());
  // 12.5 - 4.2 = 8.3, kept aside while no timer runs. The tolerance is there because these
  // decimals have no exact binary form.
  EXPECT_NEAR(monitor.remainingQueueTime(), 8.3, 1e-9);
  clearCalls();

  // Play again: the paused file resumes, the timer goes on where it stopped.
  poll(monitor,
       {.position = 4.9,
        .player = {.current = kA, .position = 4.9, .remaining = 7.8, .playing = true, .paused = true}});
  EXPECT_EQ(player_->calls(), (Lines{"playFile file:///m/a.flac"}));
  EXPECT_EQ(facade_->calls(), (Lines{"pause"}));
  // Still 8.3, although the poll moved the clock on by another 0.2 s: time spent paused does not
  // count. A timer that had gone on running would show 8.1.
  EXPECT_NEAR(monitor.queueTimeLeft(), 8.3, 1e-9);
}

TEST_F(MonitorTest, MinimalMonitorEdgeCases) {
  struct Row {
    const char* label;
    std::vector<Poll> polls = {};
    Lines player = {};
    Lines libraryPlayer = {};
  };
  // The first two rows differ only in position: going from paused to stopped means nothing at 0.5
  // s but shuts the player down at 30 s. In the last row the library player has been held paused,
  // so unmuting alone would leave it silent and it has to be told to play as well.
  const Row rows[] = {
      {.label = "paused <-> stopped at 0.5 s is no change of state",
       .polls = {{.state = kPSp,
                  .position = 0.5,
                  .player = {.current = kA, .position = 0.5, .playing = true, .paused = true}},
                 {.state = kPSS,
                  .position = 0.5,
                  .player = {.current = kA, .position = 0.5, .playing = true, .paused = true}}}},
      {.label = "paused -> stopped at 30 s shuts the player down",
       .polls = {{.state = kPSp,
                  .position = 30,
                  .player = {.current = kA, .position = 30, .playing = true, .paused = true}},
                 {.state = kPSS,
                  .position = 30,
                  .player = {.current = kA, .position = 30, .playing = true, .paused = true}}},
       .player = {"shutdown"}},
      {.label = "another track selected while both are stopped starts nothing",
       .polls = {{.state = kPSS, .position = 0}, {.state = kPSS, .id = "B", .url = kB, .position = 0}},
       .libraryPlayer = {"setMute 1"}},
      {.label = "a protected track reached while playing: the library player plays it, unpaused",
       .polls = {{.state = kPSp, .player = playingA},
                 {.id = "D", .url = kProtected, .position = 0, .drm = true, .player = playingA}},
       .player = {"shutdown"},
       .libraryPlayer = {"setMute 0", "playOnce 0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // As in the table for the standard monitor, a new monitor per row keeps one row's history out
    // of the next.
    iTunesMinimalMonitor monitor(environment());
    for (size_t i = 0; i < row.polls.size(); ++i) {
      if (i + 1 == row.polls.size()) clearCalls();
      poll(monitor, row.polls[i]);
    }
    EXPECT_EQ(player_->calls(), row.player);
    EXPECT_EQ(facade_->calls(), row.libraryPlayer);
  }
}

// On the real thread: a failure inside a poll is logged and polling goes
// on; cancelling stops, unmutes and restores the library player.
TEST_F(MonitorTest, ThreadCatchesFailuresAndRestoresTheLibraryPlayerAtExit) {
  iTunesPreferences::instance().setPollingFrequency(0.01);
  // The snapshot and the failure are in place before the monitor exists, because its thread may
  // read at any time from then on.
  facade_->setSnapshot(snapshotOf({.player = playingA}));
  facade_->failNextRead("boom");
  auto environment = this->environment();
  // clock_ moves only when a test or the fake sleep moves it. A thread that polls by itself needs
  // a clock that runs by itself.
  environment.now = ProcessClock::now;
  environment.startThread = true;
  auto monitor = std::make_unique<iTunesStandardMonitor>(environment);
  // The time limit turns a message that does not come into a failed expectation instead of a test
  // that hangs.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return log_->contains("iTunes Monitoring Exception: boom"); },
                                       std::chrono::seconds(10)));
  // Polling goes on after the failure: the track is followed.
  EXPECT_TRUE(RunLoop::main().runUntil(
      [&] {
        // Takes a copy, so begin and end belong to one list even while the thread goes on
        // recording.
        const auto calls = player_->calls();
        return std::find(calls.begin(), calls.end(), "seekFile file:///m/a.flac 10.0") != calls.end();
      },
      std::chrono::seconds(10)));
  // The mute is noted in the preferences as well, which is what lets a later start undo it if this
  // run ends without cleaning up.
  EXPECT_TRUE(iTunesPreferences::instance().libraryPlayerMuted());
  monitor->cancel();
  // The calls are read only after the thread has finished; before that, the last two entries might
  // not be there yet.
  EXPECT_TRUE(monitor->waitUntilFinished(std::chrono::seconds(10)));
  const auto calls = facade_->calls();
  // Stops the test here if the list is too short, since size() - 2 is unsigned and would wrap
  // round to a huge index.
  ASSERT_GE(calls.size(), 2u);
  // Stopping comes before unmuting. The other way round, a library player that is still playing
  // would be heard for a moment.
  EXPECT_EQ(calls[calls.size() - 2], "stop");
  EXPECT_EQ(calls.back(), "setMute 0");
  EXPECT_FALSE(iTunesPreferences::instance().libraryPlayerMuted());
  EXPECT_TRUE(log_->contains("iTunes Monitoring Thread Exited"));
}

TEST_F(MonitorTest, ARunThatEndedMutedIsUnmutedAtTheNextStart) {
  // Stands for what an earlier run left behind, so it has to be set before the monitor is built.
  iTunesPreferences::instance().setLibraryPlayerMuted(true);
  iTunesPreferences::instance().setStartiTunesOnStartup(false);
  facade_->setRunning(true);
  // Without a snapshot there is no track to follow, so the unmute below cannot come from a
  // decision about playback.
  facade_->setSnapshot(std::nullopt);
  auto environment = this->environment();
  environment.now = ProcessClock::now;
  environment.startThread = true;
  auto monitor = std::make_unique<iTunesStandardMonitor>(environment);
  // Waits for the first call before cancelling. The exit also unmutes, and cancelling too early
  // could let that call pass for the one at the start.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return !facade_->calls().empty(); }, std::chrono::seconds(10)));
  monitor->cancel();
  EXPECT_TRUE(monitor->waitUntilFinished(std::chrono::seconds(10)));
  const auto calls = facade_->calls();
  ASSERT_FALSE(calls.empty());
  // Looks at the first call and not the last, because the calls made at exit are in the list by
  // now.
  EXPECT_EQ(calls.front(), "setMute 0");
  EXPECT_FALSE(iTunesPreferences::instance().libraryPlayerMuted());
}

}  // namespace
}  // namespace orvalis

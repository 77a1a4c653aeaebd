// The facades from the main thread and from other threads, over a player on
// the simulated device.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "CorePlayer/PlayerFixture.h"
#include "CorePlayer/ThreadSafePlayerControl.h"
#include "CorePlayer/ThreadSafePlayerStatus.h"
#include "app/services/SingletonRepository.h"
#include "platform/foundation/RunLoop.h"

namespace orvalis {
namespace {

// Each test sends commands through `control` and reads answers through `status`, both built over
// the fixture's one player, then compares the answers with the player asked directly. The main
// thread must keep pumping its loop while another thread uses the facades, which is what
// onOtherThread arranges.
class PlayerFacadeTest : public test::PlayerFixture {
 protected:
  // Runs `work` on a thread of its own while the main loop is pumped.
  void onOtherThread(const std::function<void()>& work) {
    // Atomic because the other thread sets it while the main thread polls it.
    std::atomic<bool> done{false};
    std::thread other([&] {
      work();
      done = true;
    });
    // Pump first and join second: a join here would block the main thread while a facade call on
    // the other thread may still be waiting for it.
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }));
    other.join();
  }

  ThreadSafePlayerControl control{player};
  ThreadSafePlayerStatus status{player};
};

TEST_F(PlayerFacadeTest, MainThreadQuestionsRunInlineWithThePlayersAnswers) {
  // 4 * 44100 frames are four seconds of audio, about half a second on the fixture's default clock
  // at 8 times speed, so the track is still going when it is questioned.
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 21);
  control.playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  control.pause();
  // Nothing is pumped from here on: a call that waited for the loop would hang.
  EXPECT_TRUE(status.isPlaying());
  // Pausing leaves isPlaying true, so a paused player answers yes to both questions.
  EXPECT_TRUE(status.isPaused());
  EXPECT_EQ(status.currentTrack(), player->currentTrack());
  EXPECT_EQ(status.nextTrack(), player->nextTrack());
  EXPECT_EQ(status.canQueueNextTrack(), player->canQueueNextTrack());
  EXPECT_EQ(status.trackPosition(), player->trackPosition());
  EXPECT_EQ(status.remainingTime(), player->remainingTime());
  EXPECT_EQ(status.volumeAdjustmentStr(), player->volumeAdjustmentStr());
  EXPECT_EQ(status.audioFormat(), player->audioFormat());
  EXPECT_EQ(status.sampleRate(), player->sampleRate());
  EXPECT_EQ(control.delegate(), delegate);
}

TEST_F(PlayerFacadeTest, CallsFromAnotherThreadAreDoneWhenTheyReturn) {
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 22);
  // Plain variables are enough: the other thread writes them, and the main thread reads them only
  // after the join.
  bool loggedOnReturn = false, pausedOnReturn = false;
  std::optional<std::string> current;
  onOtherThread([&] {
    control.playFile(track(url));
    loggedOnReturn = log->contains("Starting file " + url);
    control.pause();
    pausedOnReturn = status.isPaused();
    control.setSoftwareVolumePercent(40.0);
  });
  EXPECT_TRUE(loggedOnReturn);
  EXPECT_TRUE(pausedOnReturn);
  EXPECT_EQ(player->softVolumePct(), 40.0);
  // playFile returning means the start was logged, not that the device is already playing, so this
  // still has to wait.
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  onOtherThread([&] { current = status.currentTrack(); });
  EXPECT_EQ(current, url);
}

TEST_F(PlayerFacadeTest, QuestionsAskedTogetherAreAnsweredInOnePassOnTheMainThread) {
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 24);
  control.playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  control.pause();
  bool onMain = false, playing = false, supported = false;
  std::optional<std::string> current;
  double position = -1, expected = -2;
  onOtherThread([&] {
    status.answerTogether([&] {
      onMain = RunLoop::main().isCurrent();
      playing = status.isPlaying();
      supported = control.isSupported(url);
      current = status.currentTrack();
      position = status.trackPosition();
      expected = player->trackPosition();
    });
  });
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(playing);
  EXPECT_TRUE(supported);
  EXPECT_EQ(current, url);
  EXPECT_EQ(position, expected);
}

// A poll weighs the answers together; asked one by one, a buffer switch the
// main thread runs between two of them would mix two tracks. One visit to the
// main thread answers them all at one moment of the player.
TEST_F(PlayerFacadeTest, PlaybackFromAnotherThreadIsAnsweredInOneVisit) {
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 24);
  control.playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  control.pause();
  // Read to its end: nothing changes while paused.
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  std::atomic<std::thread::id> asker{};
  std::atomic<int> visits{0};
  RunLoop::main().setWakeHook([&] {
    if (std::this_thread::get_id() == asker.load()) ++visits;
  });
  std::optional<PlayerStatus::Playback> seen;
  onOtherThread([&] {
    asker = std::this_thread::get_id();
    seen = status.playback();
  });
  RunLoop::main().setWakeHook(nullptr);
  EXPECT_EQ(visits.load(), 1);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->currentTrack, url);
  EXPECT_EQ(seen->nextTrack, player->nextTrack());
  EXPECT_EQ(seen->canQueueNextTrack, player->canQueueNextTrack());
  EXPECT_EQ(seen->trackPosition, player->trackPosition());
  EXPECT_EQ(seen->remainingTime, player->remainingTime());
  EXPECT_TRUE(seen->isPlaying);
  EXPECT_TRUE(seen->isPaused);
}

// Polling an idle player costs the main thread nothing; anything that could
// load or pause it, even asked of it directly, sends the questions back there.
TEST_F(PlayerFacadeTest, AnIdlePlayerIsAnsweredWithoutAVisitUntilSomethingMayChangeIt) {
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 25);
  struct Row {
    const char* label;
    std::function<void()> between;  // on the main thread, not through the facades
    bool visits;
  };
  const Row rows[] = {
      {"nothing", [] {}, false},
      {"a pause", [&] { player->pause(); }, true},
      {"a track", [&] { player->playFile(track(url)); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::atomic<std::thread::id> asker{};
    std::atomic<int> visits{0};
    RunLoop::main().setWakeHook([&] {
      if (std::this_thread::get_id() == asker.load()) ++visits;
    });
    // The first shutdown holds the device and visits; the second is noted idle.
    onOtherThread([&] {
      control.shutdown();
      (void)status.playback();
    });
    row.between();
    std::optional<PlayerStatus::Playback> seen;
    bool paused = false;
    int64_t rate = -1;
    onOtherThread([&] {
      asker = std::this_thread::get_id();
      seen = status.playback();
      paused = status.isPaused();
      rate = status.sampleRate();
      control.shutdown();
    });
    RunLoop::main().setWakeHook(nullptr);
    EXPECT_EQ(visits.load() > 0, row.visits) << visits.load();
    ASSERT_TRUE(seen);
    if (!row.visits) {
      EXPECT_EQ(seen->currentTrack, std::nullopt);
      EXPECT_FALSE(seen->isPlaying);
      EXPECT_EQ(rate, 0);
    }
    EXPECT_EQ(paused, std::string(row.label) == "a pause");
    EXPECT_FALSE(player->isPlaying());
  }
}

TEST_F(PlayerFacadeTest, PlayingTheCurrentTrackAgainRestartsNothing) {
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 23);
  control.playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  // An unchanged chain after the second playFile shows that the running one was kept. The log
  // count backs this up, since a restart would log a second start.
  const auto chain = player->chain();
  control.playFile(track(url));
  EXPECT_EQ(player->chain(), chain);
  EXPECT_EQ(log->count("Starting file"), 1u);
  EXPECT_FALSE(log->contains("Resumsing playback"));
}

TEST_F(PlayerFacadeTest, TheProcessFacadesAreRegisteredUnderTheirInterfaces) {
  AudioOutput::registerServices();
  const SingletonRepository& registry = SingletonRepository::instance();
  // The facade is cast to its interface first so that both sides are pointers of one type;
  // equality then means the same object, not an equal one.
  EXPECT_EQ(registry.instanceForProtocol<PlayerControl>(),
            std::static_pointer_cast<PlayerControl>(ThreadSafePlayerControl::instance()));
  EXPECT_EQ(registry.instanceForProtocol<PlayerStatus>(),
            std::static_pointer_cast<PlayerStatus>(ThreadSafePlayerStatus::instance()));
}

}  // namespace
}  // namespace orvalis

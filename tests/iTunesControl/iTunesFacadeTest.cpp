/*
 * Checks how positional lists from a controller script become snapshots and next-track contexts,
 * and how the facade in use is chosen. A fake controller supplies the lists and moves a clock that
 * the facade reads through a lambda, so a slow script is simulated without waiting. Tests change
 * the controller's answers between calls to the same facade. The last test uses the process-wide
 * instances and has to undo its registration.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/ASOCiTunesFacade.h"
#include "iTunesControl/ScriptingBridgeiTunesFacade.h"
#include "iTunesControl/iTunesFacade.h"
#include "iTunesControl/iTunesPreferences.h"
#include "platform/scripting/ScriptingValue.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

using V = ScriptingValue;

// A controller script that answers given lists; each poll and snapshot
// advances the test's clock by a given time.
class FakeController final : public ScriptingController {
 public:
  // An empty optional means the script gave no answer. That differs from V(), which is an answer
  // holding the null object.
  std::optional<V> pollAnswer, snapshotAnswer, nextAnswer;
  // Counts the snapshot calls, which shows whether the facade asked the script again or reused
  // earlier fields.
  int snapshots = 0;
  double secondsPerCall = 0;
  // Borrowed from the fixture and must outlive the calls; while null, no time passes.
  ProcessClock::time_point* clock = nullptr;

  std::optional<V> poll() override { return spend(pollAnswer); }
  std::optional<V> snapshot() override {
    ++snapshots;
    return spend(snapshotAnswer);
  }
  std::optional<V> nextTrk() override { return nextAnswer; }
  std::optional<V> iTunesVersion() override { return V::string("1.0"); }
  std::optional<V> isRunning() override { return V::boolean(true); }
  // The general setting is off, so a snapshot that reports it on must have got that from the track
  // itself.
  std::optional<V> fixedIndexing() override { return V::boolean(false); }
  void launchHidden() override {}
  void launchFrontmost() override {}
  void kill() override {}
  void stopPlayback() override {}
  void pausePlayback() override {}
  void switchToNextTrack() override {}
  void play(const V&) override {}
  void setMute(const V&) override {}
  void setFixedIndexing(const V&) override {}
  void setTrackPosition(const V&) override {}
  void importFile(const V&) override {}

 private:
  // Time moves before the answer is returned, so the facade sees the delay when it next reads the
  // clock.
  std::optional<V> spend(const std::optional<V>& answer) {
    if (clock)
      *clock +=
          std::chrono::duration_cast<ProcessClock::duration>(std::chrono::duration<double>(secondsPerCall));
    return answer;
  }
};

class ASOCFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CorePlayerPreferences::instance().registerDefaults();
    iTunesPreferences::instance().registerDefaults();
    settings_->commitDefaults();
    controller_->clock = &clock_;
    // The order is playback state, track ID, position, volume; the position is the null object
    // here.
    controller_->pollAnswer =
        V::list({V::enumerated(kPSP), V::string("00000000000000A1"), V(), V::number(40)});
    // The comment comes first, the playlist ID second and the file's path last. The facade reads
    // entries by position, so a changed order would fill the wrong fields.
    controller_->snapshotAnswer =
        V::list({V::string("Nice FixedIndexing take"), V::string("P1"), V::number(200), V::number(0),
                 V::number(200), V::string("FLAC audio file"), V::string("Local:m:a b.flac")});
  }
  // The lambda reads the fixture's own clock_, the one the controller advances through its
  // pointer, so the facade must not outlive the fixture.
  ASOCiTunesFacade facade() {
    return ASOCiTunesFacade(controller_, [this] { return clock_; });
  }
  test::ScopedTestSettings settings_;
  test::ScopedCapturingLogger log_;
  ProcessClock::time_point clock_ = ProcessClock::time_point(std::chrono::hours(1));
  std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
};

TEST_F(ASOCFacadeTest, ReadsPollAndSnapshotLists) {
  auto f = facade();
  const auto s = f.loadSnapshotWithOldSnapshot(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->itnsPlaybackState, kPSP);
  EXPECT_EQ(s->itnsTrackId, "00000000000000A1");
  EXPECT_EQ(s->itnsTrackPosition, 0);  // the null object
  EXPECT_EQ(s->itnsVolume, 40);
  EXPECT_EQ(s->itnsTrackComment, "nice fixedindexing take");
  // The lowered comment's keyword negates the default (off).
  EXPECT_TRUE(s->itnsFixedIndexing);
  EXPECT_EQ(s->itnsTrackFinish, 0);  // equal to the duration
  // The leading volume name is dropped, colons become slashes and the space is escaped: "Local:m:a
  // b.flac" turns into /m/a%20b.flac.
  EXPECT_EQ(s->itnsCurrentTrackURL, "file:///m/a%20b.flac");
  EXPECT_EQ(s->itnsPlaylistId, "P1");

  // The same track again: its fields come from the previous snapshot.
  const auto again = f.loadSnapshotWithOldSnapshot(&*s);
  ASSERT_TRUE(again);
  EXPECT_EQ(controller_->snapshots, 1);
  EXPECT_EQ(again->itnsCurrentTrackURL, s->itnsCurrentTrackURL);
  EXPECT_TRUE(again->itnsFixedIndexing);
}

TEST_F(ASOCFacadeTest, ASlowAnswerGivesNoSnapshotAndTheMessage) {
  // Poll and snapshot take 1.2 s each, and the facade adds them up to the 2.4 s in the message.
  controller_->secondsPerCall = 1.2;
  auto f = facade();
  EXPECT_FALSE(f.loadSnapshotWithOldSnapshot(nullptr));
  EXPECT_TRUE(log_->contains("Timeout during iTunes communication. Delay: 2.4"));
  // No poll answer also gives no snapshot, but silently: it isn't reported as a timeout. The log
  // is cleared first so that the earlier message doesn't count.
  controller_->pollAnswer.reset();
  log_->clear();
  EXPECT_FALSE(f.loadSnapshotWithOldSnapshot(nullptr));
  EXPECT_TRUE(log_->messages().empty());
}

TEST_F(ASOCFacadeTest, NextTrackNeedsAPath) {
  auto f = facade();
  // The entries are ID, path, a text searched for keywords, start and stop. With the path null
  // there is nothing to play, so the result is null although the rest is filled in.
  controller_->nextAnswer =
      V::list({V::string("00000000000000B2"), V(), V::string("monophonic"), V::number(1), V::number(90)});
  EXPECT_FALSE(f.ctxForNextTrack());
  // The same entry with a path gives a context, and the keyword is found despite its capital
  // letter.
  controller_->nextAnswer = V::list({V::string("00000000000000B2"), V::string("Local:m:b.flac"),
                                     V::string("Monophonic"), V::number(1), V::number(90)});
  const auto next = f.ctxForNextTrack();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->url(), "file:///m/b.flac");
  EXPECT_TRUE(next->monophonic());
  EXPECT_EQ(next->startTime(), 1);
  EXPECT_EQ(next->stopTime(), 90);
}

TEST_F(ASOCFacadeTest, TheChoiceFollowsTheSettingOnEveryRequest) {
  const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
  advanced->registerDefaults();
  // Makes the settings object reachable through the repository, where the choice of facade looks
  // for it.
  advanced->registerService();
  settings_->commitDefaults();
  advanced->setUseScriptingBridge(true);
  // Both sides are cast to the base type so that the pointers can be compared directly.
  EXPECT_EQ(iTunesFacade::instance(),
            std::static_pointer_cast<iTunesFacade>(ScriptingBridgeiTunesFacade::instance()));
  // Flipping the setting must take effect at the next call, so the facade can't be chosen once and
  // kept.
  advanced->setUseScriptingBridge(false);
  EXPECT_EQ(iTunesFacade::instance(), std::static_pointer_cast<iTunesFacade>(ASOCiTunesFacade::instance()));
  // The repository is shared by the process, so the registration is removed for the tests that
  // follow.
  SingletonRepository::instance().unregisterInstanceForProtocol<AdvancedPreferences>();
}

}  // namespace
}  // namespace orvalis

/*
 * Checks how an iTunes snapshot becomes a track context, how two snapshots are compared, and how
 * the player fields are filled. The fixture tests pass a comment string and a Sound Check value to
 * trackContextFromURL and read the flags and volume adjustment back from the result. The later
 * tests work on snapshot objects directly; the one that loads player data must register a player
 * under two protocols first and withdraw it afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PlayerStatus.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "app/services/SingletonRepository.h"
#include "iTunesControl/iTunesPreferences.h"
#include "iTunesControl/iTunesSnapshot.h"
#include "platform/scripting/ScriptingValue.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

class TrackContextFromURLTest : public ::testing::Test {
 protected:
  // Both preference sets matter to the result: the default polarity comes from
  // CorePlayerPreferences and the Sound Check switch from iTunesPreferences.
  void SetUp() override {
    CorePlayerPreferences::instance().registerDefaults();
    iTunesPreferences::instance().registerDefaults();
    settings_->commitDefaults();
  }
  static std::shared_ptr<SimpleTrackContext> build(const std::optional<std::string>& comment,
                                                   double soundCheck = 0) {
    return iTunesSnapshot::trackContextFromURL("file:///m/a.flac", comment, 1.5, 120, soundCheck);
  }
  test::ScopedTestSettings settings_;
  test::ScopedCapturingLogger log_;
};

// Keywords match as substrings regardless of case, so "donotupsampleinvertchannels" sets two flags
// without a separator. "invert polarity, mono" sets none: a space splits the first keyword and the
// second is cut short.
TEST_F(TrackContextFromURLTest, KeywordsAnywhereInAnyCase) {
  // Flags a row leaves out stay false, so the loop also checks that a keyword does not set a
  // neighbouring flag.
  struct Row {
    const char* comment;
    bool invertPolarity = false;
    bool invertChannels = false;
    bool monophonic = false;
    bool doNotUpsample = false;
  };
  const Row rows[] = {
      {.comment = "InvertPolarity MONOPHONIC", .invertPolarity = true, .monophonic = true},
      {.comment = "donotupsampleinvertchannels", .invertChannels = true, .doNotUpsample = true},
      {.comment = "xxINVERTPOLARITYxx", .invertPolarity = true},
      {.comment = "invert polarity, mono"},
      {.comment = ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    const auto context = build(std::string(row.comment));
    EXPECT_EQ(context->invertPolarity(), row.invertPolarity);
    EXPECT_EQ(context->invertChannels(), row.invertChannels);
    EXPECT_EQ(context->monophonic(), row.monophonic);
    EXPECT_EQ(context->doNotUpsample(), row.doNotUpsample);
  }
  // An absent comment acts like one without keywords, while the URL and the start and stop times
  // still pass through.
  const auto none = build(std::nullopt);
  EXPECT_FALSE(none->invertPolarity() || none->monophonic() || none->doNotUpsample() ||
               none->invertChannels());
  EXPECT_EQ(none->url(), "file:///m/a.flac");
  EXPECT_EQ(none->startTime(), 1.5);
  EXPECT_EQ(none->stopTime(), 120);
}

TEST_F(TrackContextFromURLTest, InvertedPolarityByDefaultNegatesTheKeyword) {
  // The default and the keyword combine as an exclusive or: with the default on, a comment without
  // the keyword gives true, and one with it flips the result back to false.
  CorePlayerPreferences::instance().setDefaultToInvertedPolarity(true);
  EXPECT_TRUE(build(std::string("monophonic"))->invertPolarity());
  EXPECT_FALSE(build(std::string("InvertPolarity"))->invertPolarity());
}

// The first "volume:" wins, and a "db" has to follow somewhere after the number, so "volume: 3"
// gives 0 but "volume: 3.25 loud db" gives 3.25. Parsing keeps the longest valid decimal prefix:
// "2e" yields 2 because the exponent has no digits, and "0x10" yields 0 because it stops at the x.
TEST_F(TrackContextFromURLTest, VolumeKeywordIsReadAsASinglePrecisionNumberBeforeDb) {
  struct Row {
    const char* comment;
    double adjustment;
  };
  const Row rows[] = {
      {"Volume: -3.5 dB", -3.5},
      {"volume:+2db", 2},
      {"volume: 3", 0},
      {"volume: loud db", 0},
      {"volume: 2db volume: 4db", 2},
      {"volume:   -0.1db", double(-0.1f)},
      {"volume: 1.5e1 db", 15},
      {"volume: 2e db", 2},
      {"volume: .5db", 0.5},
      {"volume: 0x10 db", 0},
      {"volume: 3.25 loud db", 3.25},
      {"no keyword -6db", 0},
      // Large but finite values are kept as written.
      {"volume: 1e30 db", double(1e30f)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    // The comparison is exact, which is why the -0.1 row expects double(-0.1f): the number passes
    // through a float, and widening it does not restore the double -0.1.
    EXPECT_EQ(build(std::string(row.comment))->volumeAdjustment(), row.adjustment);
  }
  // Text that holds no readable number falls back to 0 silently; the message is kept for numbers
  // that are not finite.
  EXPECT_FALSE(log_->contains("out of range"));
}

// The limit is that of a float, about 3.4e38. So 1e39 is rejected although a double could hold it,
// while 1e30 in the previous test is kept. The words nan and inf are read as numbers and end up
// here too.
TEST_F(TrackContextFromURLTest, VolumeThatIsNotFiniteIsNoAdjustmentAndLogged) {
  for (const char* comment :
       {"volume: 1e999 db", "volume: 1e39 db", "volume: -1e39db", "volume: nan db", "volume: -inf db"}) {
    SCOPED_TRACE(comment);
    // Without clearing, the message from an earlier row would satisfy the check for this one.
    log_->clear();
    const double adjustment = build(std::string(comment))->volumeAdjustment();
    EXPECT_EQ(adjustment, 0);
    EXPECT_TRUE(log_->contains("out of range"));
  }
}

// While the switch is on, the Sound Check value of -3.01 is used and the -6 in the comment is
// ignored. With it off, the comment alone decides, so a comment without a volume keyword gives 0
// and not -3.01.
TEST_F(TrackContextFromURLTest, SoundCheckReplacesTheVolumeKeywordWhileEnabled) {
  iTunesPreferences::instance().setEnableSoundCheck(true);
  EXPECT_DOUBLE_EQ(build(std::string("volume: -6db"), -3.01)->volumeAdjustment(), -3.01);
  iTunesPreferences::instance().setEnableSoundCheck(false);
  EXPECT_EQ(build(std::string("volume: -6db"), -3.01)->volumeAdjustment(), -6);
  EXPECT_EQ(build(std::string("monophonic"), -3.01)->volumeAdjustment(), 0);
}

TEST(iTunesSnapshotTest, ChangeDetectionLooksAtPositionStateAndTrackOnly) {
  iTunesSnapshot base;
  base.itnsTrackPosition = 10;
  base.itnsPlaybackState = kPSP;
  base.itnsTrackId = "0A1B2C3D4E5F6071";
  struct Row {
    const char* label;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*change)(iTunesSnapshot&);
    bool changed;
  };
  const Row rows[] = {
      {"nothing", [](iTunesSnapshot&) {}, false},
      {"sound check", [](iTunesSnapshot& s) { s.itnsSoundCheck = -3; }, false},
      {"volume", [](iTunesSnapshot& s) { s.itnsVolume = 40; }, false},
      {"comment", [](iTunesSnapshot& s) { s.itnsTrackComment = "monophonic"; }, false},
      {"our player", [](iTunesSnapshot& s) { s.aoTrackPosition = 99; }, false},
      {"position by 1 ms", [](iTunesSnapshot& s) { s.itnsTrackPosition += 0.001; }, true},
      {"state", [](iTunesSnapshot& s) { s.itnsPlaybackState = kPSp; }, true},
      {"other state code", [](iTunesSnapshot& s) { s.itnsPlaybackState = kPSF; }, true},
      {"track", [](iTunesSnapshot& s) { s.itnsTrackId = "0A1B2C3D4E5F6072"; }, true},
      {"track gone", [](iTunesSnapshot& s) { s.itnsTrackId.reset(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh copy for each row keeps one row's change from leaking into the next.
    iTunesSnapshot now = base;
    row.change(now);
    EXPECT_EQ(now.hasITunesStateChangedSince(&base), row.changed);
    // The comparison must give the same answer from either side, including when just one of the
    // two has a track identifier.
    EXPECT_EQ(base.hasITunesStateChangedSince(&now), row.changed);
  }
}

// A null pointer is treated like a default-constructed snapshot: an empty snapshot shows no change
// against it, but one in state kPSS does.
TEST(iTunesSnapshotTest, AbsentOtherSnapshotIsAllZeros) {
  iTunesSnapshot empty;
  EXPECT_FALSE(empty.hasITunesStateChangedSince(nullptr));
  iTunesSnapshot stopped;
  stopped.itnsPlaybackState = kPSS;
  EXPECT_TRUE(stopped.hasITunesStateChangedSince(nullptr));
  // Two absent identifiers agree.
  iTunesSnapshot a, b;
  a.itnsPlaybackState = b.itnsPlaybackState = kPSS;
  EXPECT_FALSE(a.hasITunesStateChangedSince(&b));
}

// Implements both player interfaces in one object with fixed answers. The two tracks differ, as do
// the position and the remaining time, so a load that swapped either pair would fail.
class FakePlayer final : public PlayerControl, public PlayerStatus {
 public:
  bool isSupported(const std::string& url) override { return url.ends_with(".flac"); }
  void playFile(std::shared_ptr<TrackContext>) override {}
  void queueFile(std::shared_ptr<TrackContext>) override {}
  void cancelQueuedFile() override {}
  void seekFile(std::shared_ptr<TrackContext>, double) override {}
  void pause() override {}
  void resume() override {}
  void shutdown() override {}
  void changeOutputDevice(std::shared_ptr<OutputDevice>, std::any) override {}
  void setSoftwareVolumePercent(double) override {}
  std::shared_ptr<PlayerControlDelegate> delegate() override { return nullptr; }
  void setDelegate(std::weak_ptr<PlayerControlDelegate>) override {}
  bool canQueueNextTrack() const override { return true; }
  std::optional<std::string> currentTrack() const override { return "file:///m/a.flac"; }
  std::optional<std::string> nextTrack() const override { return "file:///m/b.flac"; }
  double trackPosition() const override { return 12.5; }
  double remainingTime() const override { return 30.25; }
  bool isPlaying() const override { return true; }
  bool isPaused() const override { return true; }
  std::string volumeAdjustmentStr() const override { return "0.0 dB"; }
  std::string audioFormat() const override { return "Stopped"; }
  int64_t sampleRate() const override { return 44100; }
};

TEST(iTunesSnapshotTest, LoadsEveryPlayerFieldFromTheRegistry) {
  auto player = std::make_shared<FakePlayer>();
  auto& registry = SingletonRepository::instance();
  registry.registerInstanceForProtocol<PlayerControl>(player);
  registry.registerInstanceForProtocol<PlayerStatus>(player);
  iTunesSnapshot s;
  s.itnsCurrentTrackURL = "file:///m/a.flac";
  s.loadAudioOutputData();
  EXPECT_TRUE(s.aoiTunesTrackIsSupported);
  EXPECT_TRUE(s.aoCanQueueNextTrack);
  EXPECT_EQ(s.aoCurrentTrack, "file:///m/a.flac");
  EXPECT_EQ(s.aoNextTrack, "file:///m/b.flac");
  EXPECT_EQ(s.aoTrackPosition, 12.5);
  EXPECT_EQ(s.aoRemainingTime, 30.25);
  EXPECT_TRUE(s.aoPlaying);
  EXPECT_TRUE(s.aoPaused);
  // Without a track URL the result is false even though a player that accepts .flac files is still
  // registered.
  iTunesSnapshot noFile;
  noFile.loadAudioOutputData();
  EXPECT_FALSE(noFile.aoiTunesTrackIsSupported);
  // The registry is shared by the whole process, so a fake left behind would be visible to later
  // tests. The checks above are EXPECTs, which do not return early, so this runs even when one of
  // them fails.
  registry.unregisterInstanceForProtocol<PlayerControl>();
  registry.unregisterInstanceForProtocol<PlayerStatus>();
}

TEST(iTunesSnapshotTest, TrackContextUsesTheSnapshotsTrackFields) {
  test::ScopedTestSettings settings;
  CorePlayerPreferences::instance().registerDefaults();
  iTunesPreferences::instance().registerDefaults();
  settings->commitDefaults();
  iTunesSnapshot s;
  s.itnsCurrentTrackURL = "file:///m/a.flac";
  s.itnsTrackComment = "Monophonic volume: -2 dB";
  s.itnsTrackStart = 3;
  s.itnsTrackFinish = 90;
  s.itnsSoundCheck = -1;
  const auto context = s.trackContext();
  EXPECT_EQ(context->url(), "file:///m/a.flac");
  EXPECT_TRUE(context->monophonic());
  EXPECT_EQ(context->startTime(), 3);
  EXPECT_EQ(context->stopTime(), 90);
  // Sound Check is off by default, so the -1 in the snapshot is ignored and the -2 from the
  // comment applies.
  EXPECT_EQ(context->volumeAdjustment(), -2);
}

}  // namespace
}  // namespace orvalis

// The player on the real threads: the file reader, the chain's reading
// operation, the preout worker and the simulated device's I/O thread, on a
// fast clock, with what the device receives kept in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/AbstractCoreAudioLocator.h"
#include "CoreAudioSupport/OutputDeviceRepository.h"
#include "CorePlayer/AudioChain.h"
#include "CorePlayer/PlayerFixture.h"
#include "CorePlayer/fileio/AudioFileIOStrategy.h"
#include "CorePlayer/fileio/AudioFileIOStrategyRepository.h"
#include "app/services/Analytics.h"
#include "app/services/OVLogger.h"
#include "app/services/SingletonRepository.h"
#include "dsd/DSDCapabilityProvider.h"
#include "dsd/DSDPreferences.h"
#include "support/hybrid/HybridFiles.h"

namespace orvalis {
namespace {

using test::PlayerFixture;

class AudioOutputDeviceTest : public PlayerFixture {
 protected:
  std::vector<int32_t> framesOf(const test::PcmSignal& signal, int64_t from, int64_t to = -1) const {
    if (to < 0) to = signal.frames();
    return {signal.samples.begin() + std::ptrdiff_t(2 * from),
            signal.samples.begin() + std::ptrdiff_t(2 * to)};
  }
  void resetPlayback() {
    player->shutdown();
    sink->clear();
    otherSink->clear();
    delegate->finished = delegate->switches = delegate->canQueue = 0;
  }
};

// What the player tells the analytics service.
class RecordingAnalytics final : public Analytics {
 public:
  std::vector<std::pair<int64_t, std::string>> playbacks;
  void sendLaunchData() override {}
  void sendPlaybackSampleRate(int64_t rate, const std::string& device) override {
    playbacks.emplace_back(rate, device);
  }
};

TEST_F(AudioOutputDeviceTest, PlaysAFileBitForBitAtItsOwnFormat) {
  const auto analytics = std::make_shared<RecordingAnalytics>();
  SingletonRepository::instance().registerInstanceForProtocol<Analytics>(analytics);
  struct Case {
    int rate, bits;
    test::AudioFileKind kind;
  };
  for (const Case c :
       {Case{44100, 16, test::AudioFileKind::flac}, Case{96000, 24, test::AudioFileKind::wav},
        Case{96000, 24, test::AudioFileKind::alacM4a}, Case{192000, 24, test::AudioFileKind::aiff}}) {
    SCOPED_TRACE(testing::Message() << c.bits << "/" << c.rate << " " << test::nameOf(c.kind));
    resetPlayback();
    const std::string url = writeFile("a track", c.rate, c.bits, 30011, 3, c.kind);
    player->playFile(track(url));
    // The URL's escapes decoded.
    EXPECT_TRUE(log->contains("Starting file file://" + filePathFromURL(url)));
    // One playback event a start, at the rate the device was set to.
    ASSERT_FALSE(analytics->playbacks.empty());
    EXPECT_EQ(analytics->playbacks.back(), std::make_pair(int64_t(c.rate), std::string("Player DAC")));
    ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
    EXPECT_EQ(player->sampleRate(), c.rate);
    EXPECT_EQ(player->audioFormat(),
              "Playing [ I ] - " + std::to_string(c.bits) + "/" + formatString("%.1f", c.rate / 1000.0));
    ASSERT_TRUE(playToTheEnd());
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(player->audioFormat(), "Stopped");
    EXPECT_FALSE(player->currentTrack().has_value());
    expectPlayedExactly(audibleCycles(samplesOf(*sink)), signals.back().samples);
  }
  EXPECT_EQ(analytics->playbacks.size(), 4u);
  SingletonRepository::instance().unregisterInstanceForProtocol<Analytics>();
}

TEST_F(AudioOutputDeviceTest, AQueuedTrackJoinsTheFirstWithoutAGap) {
  // One continuous signal cut at a frame that is no multiple of the cycle.
  const test::PcmSignal whole = test::makeNoiseSignal(44100, 2, 16, 57331 + 33333, 5);
  test::PcmSignal first = whole, second = whole;
  first.samples.resize(2 * 57331);
  second.samples.erase(second.samples.begin(), second.samples.begin() + 2 * 57331);
  const std::string a = writeSignal("a", first), b = writeSignal("b", second);
  delegate->onCanQueue = [&](AudioOutput& p) {
    if (p.currentTrack() == a) p.queueFile(track(b));
  };
  player->playFile(track(a));
  ASSERT_TRUE(pumpUntil([&] { return player->nextTrack().has_value(); }));
  EXPECT_EQ(player->nextTrack(), b);
  EXPECT_EQ(player->currentTrack(), a);
  EXPECT_FALSE(player->canQueueNextTrack());
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->switches, 1);
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_TRUE(log->contains("Queueing file for gapless playback: " + b));
  expectPlayedExactly(audibleCycles(samplesOf(*sink)), whole.samples);
}

TEST_F(AudioOutputDeviceTest, PlaybackStartsAtTheSeekPositionOrTheTrackStart) {
  const std::string url = writeFile("track", 44100, 16, 88200, 9);
  struct Case {
    bool seek;
    double seconds;
    int64_t frame;
  };
  for (const Case c : {Case{true, 0.5, 22050}, Case{false, 0.25, 11025}, Case{true, 1.75, 77175}}) {
    SCOPED_TRACE(testing::Message() << (c.seek ? "seek " : "start ") << c.seconds);
    resetPlayback();
    if (c.seek) {
      player->seekFile(track(url, 0.1), c.seconds);
    } else {
      player->playFile(track(url, c.seconds));
    }
    ASSERT_TRUE(playToTheEnd());
    expectPlayedExactly(audibleCycles(samplesOf(*sink)), framesOf(signals.back(), c.frame));
  }
}

TEST_F(AudioOutputDeviceTest, ASeekWhilePlayingGoesOnFromTheNewFrameOnly) {
  const std::string url = writeFile("track", 44100, 16, 3 * 44100, 4);
  player->playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return soundingFrames(samplesOf(*sink)).size() > 2 * 4096; }));
  player->seekFile(track(url), 2.0);
  EXPECT_FALSE(player->isPlaying());
  ASSERT_TRUE(playToTheEnd());
  // Some frames from the start, then from frame 88200 to the end: nothing
  // of the first reading comes after the seek.
  const auto played = test::PlayerFixture::soundingFrames(samplesOf(*sink));
  const auto tail = framesOf(signals.back(), 88200);
  ASSERT_GT(played.size(), tail.size());
  const size_t head = played.size() - tail.size();
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), played.begin() + std::ptrdiff_t(head)));
  const auto start = framesOf(signals.back(), 0, int64_t(head / 2));
  EXPECT_TRUE(std::equal(start.begin(), start.end(), played.begin()));
}

TEST_F(AudioOutputDeviceTest, PauseHoldsThePositionAndResumeLosesNoFrame) {
  const std::string url = writeFile("track", 44100, 16, 2 * 44100, 6);
  player->playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->trackPosition() > 0.5; }));
  player->pause();
  player->pause();
  EXPECT_EQ(log->count("Pausing playback"), 1u);
  const double held = player->trackPosition();
  RunLoop::main().runFor(std::chrono::milliseconds(600));
  EXPECT_EQ(player->trackPosition(), held);
  EXPECT_TRUE(player->isPaused());
  // Playing the current track again resumes it; nothing restarts.
  player->playFile(track(url));
  EXPECT_FALSE(player->isPaused());
  EXPECT_EQ(log->count("Starting file"), 1u);
  EXPECT_EQ(log->count("Resumsing playback"), 1u);
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(test::PlayerFixture::soundingFrames(samplesOf(*sink)), soundingFrames(signals.back().samples));
}

TEST_F(AudioOutputDeviceTest, ADeviceChangeGoesOnAtThePositionOnTheNewDevice) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "playing");
    resetPlayback();
    prefs().setOutputDeviceUID(std::string("player-dac"));
    const std::string url = writeFile(paused ? "p" : "q", 44100, 16, 3 * 44100, 7);
    player->playFile(track(url));
    ASSERT_TRUE(pumpUntil([&] { return player->trackPosition() > 0.5; }));
    if (paused) player->pause();
    const auto other = OutputDeviceRepository::instance().configuredLocator()->deviceForUID("other-dac");
    ASSERT_NE(other, nullptr);
    // The track position counts the frames handed to the device's ring, up
    // to the ring's length ahead of the device. While playing, the worker
    // may refill a ring that ran low between this reading and the player's
    // own: the change may go on up to a ring later than the clock alone says.
    uint32_t cycleFrames = 0;
    ASSERT_EQ(AudioObjectGetValue(driver.id("player-dac"),
                                  test::globalAddress(kAudioDevicePropertyBufferFrameSize), &cycleFrames),
              0);
    const double ring = paused ? 0.0 : double(worker->totalBuffers()) * cycleFrames / 44100;
    const auto before = ProcessClock::now();
    const double position = player->trackPosition();
    player->changeOutputDevice(other, {});
    // The time the change took, of which the shutdown's is added when playing.
    const double took = std::chrono::duration<double>(ProcessClock::now() - before).count();
    const int64_t playedBefore = int64_t(audibleCycles(samplesOf(*sink)).size() / 2);
    EXPECT_EQ(prefs().outputDeviceUID(), "other-dac");
    EXPECT_FALSE(player->isPaused());
    ASSERT_TRUE(playToTheEnd());
    // The new device plays the rest of the track from about where it was.
    const auto moved = audibleCycles(samplesOf(*otherSink));
    const auto& signal = signals.back();
    ASSERT_FALSE(moved.empty());
    int64_t at = -1;
    for (int64_t f = 0; f < signal.frames() && at < 0; ++f)
      if (signal.at(f, 0) == moved[0] && signal.at(f, 1) == moved[1]) at = f;
    EXPECT_GE(at, int64_t(position * 44100) - 1);
    EXPECT_GE(at, playedBefore);  // no frame played twice
    EXPECT_LE(at, int64_t((position + (paused ? 0.0 : took) + ring) * 44100) + 1);
    expectPlayedExactly(moved, framesOf(signal, std::max<int64_t>(at, 0)));
  }
}

TEST_F(AudioOutputDeviceTest, ADeviceChosenWhileStoppedPlaysTheNextTrack) {
  const std::string url = writeFile("track", 44100, 16, 20000, 8);
  player->playFile(track(url));
  ASSERT_TRUE(playToTheEnd());
  const auto other = OutputDeviceRepository::instance().configuredLocator()->deviceForUID("other-dac");
  ASSERT_NE(other, nullptr);
  player->changeOutputDevice(other, {});
  sink->clear();
  delegate->finished = 0;
  player->playFile(track(url));
  ASSERT_TRUE(playToTheEnd());
  expectPlayedExactly(audibleCycles(samplesOf(*otherSink)), signals.back().samples);
  EXPECT_TRUE(soundingFrames(samplesOf(*sink)).empty());
}

TEST_F(AudioOutputDeviceTest, RemovingTheDeviceMidPlayStopsCleanly) {
  AbstractCoreAudioLocator::setPlayerShutdown([this] { player->outputDeviceLost(); });
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 10);
  player->playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->trackPosition() > 0.3; }));
  driver->removeDevice(driver.id("player-dac"));
  ASSERT_TRUE(pumpUntil([&] { return !player->isPlaying(); }));
  AbstractCoreAudioLocator::setPlayerShutdown(nullptr);
  EXPECT_FALSE(worker->isExecuting());
  EXPECT_EQ(player->chain(), nullptr);
  EXPECT_EQ(player->buffers().size(), 0u);
  EXPECT_EQ(player->audioFormat(), "Stopped");
  // What was played before the removal is the track's start, unbroken.
  const auto played = audibleCycles(samplesOf(*sink));
  const auto expected = framesOf(signals.back(), 0, int64_t(played.size() / 2));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()));
  EXPECT_EQ(pool->freeBufferCount(), pool->bufferCount());
  // The caller hears of it, so that it can move on.
  EXPECT_EQ(delegate->failures, std::vector<std::string>{"the output device was removed"});
  EXPECT_EQ(delegate->finished, 0);
}

// A device that refuses to start its I/O: the player says so to its
// delegate and stops, and the log never claims a start.
TEST_F(AudioOutputDeviceTest, AFailedStartIsReportedAndNotLoggedAsStarted) {
  const std::string url = writeFile("track", 44100, 16, 44100, 41);
  driver->setRefused(driver.id("player-dac"), kAudioDevicePropertyDeviceIsRunning, true);
  player->playFile(track(url));
  ASSERT_EQ(delegate->failures.size(), 1u);
  EXPECT_EQ(delegate->failures[0], "the output device \"Player DAC\" did not start");
  EXPECT_TRUE(log->contains("Could not start audio device"));
  EXPECT_FALSE(log->contains("Started Preout"));
  EXPECT_EQ(player->chain(), nullptr);
  EXPECT_FALSE(player->isPlaying());
  // Once the device starts again, so does playback.
  driver->setRefused(driver.id("player-dac"), kAudioDevicePropertyDeviceIsRunning, false);
  player->playFile(track(url));
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->failures.size(), 1u);
  expectPlayedExactly(audibleCycles(samplesOf(*sink)), signals.back().samples);
}

// A track that gives no frame at all (an empty file, a start past its end)
// ends as played: "finished" is announced and the next start works.
TEST_F(AudioOutputDeviceTest, ATrackWithoutFramesEndsAsPlayed) {
  const std::string empty = writeFile("empty", 44100, 16, 0, 42, test::AudioFileKind::wav);
  const std::string second = writeFile("second", 44100, 16, 10000, 43);
  struct Case {
    const char* label;
    std::string url;
    double seek;
  };
  for (const Case& c : {Case{"empty file", empty, 0.0}, Case{"seek past the end", second, 5.0}}) {
    SCOPED_TRACE(c.label);
    resetPlayback();
    if (c.seek > 0) {
      player->seekFile(track(c.url), c.seek);
    } else {
      player->playFile(track(c.url));
    }
    ASSERT_TRUE(playToTheEnd());
    EXPECT_EQ(delegate->finished, 1);
    EXPECT_EQ(player->chain(), nullptr);
    EXPECT_FALSE(player->canQueueNextTrack());
    EXPECT_TRUE(soundingFrames(samplesOf(*sink)).empty());
    delegate->finished = 0;
    player->playFile(track(second));
    ASSERT_TRUE(playToTheEnd());
    expectPlayedExactly(audibleCycles(samplesOf(*sink)), signals.back().samples);
  }
}

// A track longer than the three buffers: its reading waits for a buffer.
TEST_F(AudioOutputDeviceTest, AQueueIsRefusedWithTheFirstFailingReason) {
  const std::string longTrack = writeFile("long", 44100, 16, 20 * 44100, 11);
  const std::string other = writeFile("other", 44100, 16, 44100, 12);
  const std::string faster = writeFile("faster", 96000, 16, 44100, 13);
  player->queueFile(track(other));
  EXPECT_TRUE(log->contains("Not queueing track, no current track or URLs are equal."));
  player->playFile(track(longTrack));
  // Paused, nothing is played out: the reading keeps waiting for a buffer.
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return pool->freeBufferCount() == 0 && player->buffers().size() == 3; }));
  player->queueFile(track(longTrack));
  EXPECT_EQ(log->count("Not queueing track, no current track or URLs are equal."), 2u);
  player->queueFile(track(other));
  EXPECT_TRUE(log->contains("Not queueing track, canQueueNextTrack check failed."));
  prefs().setDisableGaplessPlayback(true);
  player->queueFile(track(other));
  EXPECT_TRUE(log->contains("Not queueing track, gapless playback disabled"));
  prefs().setDisableGaplessPlayback(false);
  EXPECT_FALSE(log->contains("Remaining time"));

  // A short track, read to its end: the queue reaches the device checks.
  player->playFile(track(other));
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  player->queueFile(track(faster));
  EXPECT_TRUE(log->contains("Remaining time"));
  EXPECT_EQ(log->count("Not queueing track, device requires reconfiguration."), 1u);
  EXPECT_FALSE(player->nextTrack().has_value());
  EXPECT_TRUE(player->canQueueNextTrack());
}

// The worker's converters were chosen for the playing chain: a track that
// would need dither where the playing one needs none cannot follow it.
TEST_F(AudioOutputDeviceTest, AQueueNeedingAnotherDitherChoiceIsRefused) {
  const std::string a = writeFile("a", 44100, 24, 44100, 14);
  const std::string b = writeFile("b", 44100, 24, 44100, 15);
  player->playFile(track(a));
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  auto louder = track(b);
  louder->setVolumeAdjustment(-3.0);
  player->queueFile(louder);
  EXPECT_EQ(log->count("Not queueing track, device requires reconfiguration."), 1u);
  EXPECT_FALSE(player->nextTrack().has_value());
  player->queueFile(track(b));
  ASSERT_TRUE(pumpUntil([&] { return player->nextTrack().has_value(); }));
  EXPECT_EQ(player->nextTrack(), b);
}

TEST_F(AudioOutputDeviceTest, CancellingTheQueueKeepsTheWholeCurrentTrack) {
  // Eight seconds: two buffers of the current track, then the queued one's.
  const std::string a = writeFile("a", 44100, 16, 8 * 44100, 16);
  const std::string b = writeFile("b", 44100, 16, 44100, 17);
  player->playFile(track(a));
  // Held paused until the queue is cancelled, so that nothing is played out meanwhile.
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  ASSERT_EQ(player->buffers().size(), 2u);
  player->queueFile(track(b));
  ASSERT_TRUE(pumpUntil([&] { return player->nextTrack().has_value(); }));
  player->cancelQueuedFile();
  EXPECT_EQ(player->buffers().size(), 2u);
  EXPECT_FALSE(player->nextTrack().has_value());
  // The current track's reading is done, so another may be queued.
  EXPECT_TRUE(player->canQueueNextTrack());
  player->resume();
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->switches, 0);
  expectPlayedExactly(audibleCycles(samplesOf(*sink)), signals[0].samples);
}

TEST_F(AudioOutputDeviceTest, StatusTellsTheTrackAndItsAdjustment) {
  EXPECT_EQ(player->volumeAdjustmentStr(), "0.0 dB");
  EXPECT_EQ(player->trackPosition(), 0.0);
  EXPECT_EQ(player->remainingTime(), 0.0);
  const std::string url = writeFile("track", 44100, 24, 10 * 44100, 18);
  auto quieter = track(url);
  quieter->setVolumeAdjustment(-3.0);
  player->playFile(quieter);
  EXPECT_TRUE(log->contains("Adjustment -3.0 dB"));
  ASSERT_TRUE(pumpUntil([&] { return player->trackPosition() > 0.2; }));
  player->pause();
  EXPECT_EQ(player->volumeAdjustmentStr(), "-3.0 dB");
  EXPECT_EQ(player->currentTrack(), url);
  EXPECT_DOUBLE_EQ(player->remainingTime(), 10.0 - player->trackPosition());
  // Software volume makes 64-bit samples: the device takes its widest format.
  EXPECT_EQ(player->audioFormat(), "Playing [ I ] - 24/44.1");
}

// While the next track is queued the chain is the queued one's; a device
// change must restart the track being heard.
TEST_F(AudioOutputDeviceTest, ADeviceChangeWithATrackQueuedRestartsTheTrackBeingPlayed) {
  const std::string a = writeFile("a", 44100, 16, 3 * 44100, 24);
  const std::string b = writeFile("b", 44100, 16, 44100, 25);
  player->playFile(track(a));
  ASSERT_TRUE(pumpUntil([&] { return player->trackPosition() > 0.5; }));
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  player->queueFile(track(b));
  ASSERT_TRUE(pumpUntil([&] { return player->nextTrack().has_value(); }));
  // The position is a frame count in seconds: the frame it stands for.
  const int64_t frame = std::llround(player->trackPosition() * 44100);
  player->changeOutputDevice(
      OutputDeviceRepository::instance().configuredLocator()->deviceForUID("other-dac"), {});
  EXPECT_EQ(player->chain()->trackContext()->url(), a);
  EXPECT_FALSE(player->isPaused());
  ASSERT_TRUE(playToTheEnd());
  expectPlayedExactly(audibleCycles(samplesOf(*otherSink)), framesOf(signals[0], frame));
}

TEST_F(AudioOutputDeviceTest, AChainErrorStopsPlaybackAndKeepsTheDeviceRunningSilent) {
  const std::string url = writeFile("track", 44100, 16, 4 * 44100, 27);
  player->playFile(track(url));
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  player->chain()->fatalError();
  ASSERT_TRUE(pumpUntil([&] { return !player->isPlaying(); }));
  EXPECT_EQ(player->chain(), nullptr);
  EXPECT_TRUE(worker->isExecuting());
  const auto heard = samplesOf(*sink).size();
  const uint64_t cycles = driver->ioCycles(driver.id("player-dac"));
  ASSERT_TRUE(test::eventually([&] { return driver->ioCycles(driver.id("player-dac")) > cycles + 20; }));
  const auto samples = samplesOf(*sink);
  // The ring went with the stop: nothing of the track follows.
  EXPECT_TRUE(soundingFrames({samples.begin() + std::ptrdiff_t(heard), samples.end()}).empty());
  EXPECT_EQ(delegate->finished, 0);
}

// A reader that stops at one read until the test lets it go on (or a
// while has passed, so that a player that waits for the reading to end
// cannot hang the test).
class HeldReader final : public AudioFileIOStrategy {
 public:
  HeldReader(std::shared_ptr<AudioFileIOStrategy> inner, int holdAt, std::shared_future<void> release)
      : inner_(std::move(inner)), holdAt_(holdAt), release_(std::move(release)) {}
  void close() override { inner_->close(); }
  void seek(double seconds) override { inner_->seek(seconds); }
  std::shared_ptr<AudioChunk> readChunk() override {
    if (reads_++ == holdAt_) release_.wait_for(std::chrono::seconds(20));
    return inner_->readChunk();
  }
  std::string fileUrl() const override { return inner_->fileUrl(); }
  uint32_t bitDepth() const override { return inner_->bitDepth(); }
  int64_t sampleRate() const override { return inner_->sampleRate(); }
  uint64_t totalFrames() const override { return inner_->totalFrames(); }
  uint64_t currentFrame() const override { return inner_->currentFrame(); }
  bool eof() const override { return inner_->eof(); }
  double volumeAdjustment() const override { return inner_->volumeAdjustment(); }
  bool dsd() const override { return inner_->dsd(); }

 private:
  std::shared_ptr<AudioFileIOStrategy> inner_;
  const int holdAt_;
  std::shared_future<void> release_;
  int reads_ = 0;
};

// The device empties a full buffer before the reading has begun the track's
// next one (a slow disk, a heavy resampler): the player waits on silence
// for it and plays the rest, instead of taking the track for finished.
TEST_F(AudioOutputDeviceTest, AReadingBehindTheDeviceDelaysTheTrackAndLosesNothing) {
  const std::string url = writeFile("slow", 44100, 16, 4 * 44100 + 1000, 31);
  // Buffers of exactly two of the reader's one-second chunks: the second
  // fills the first buffer, and the third read, held, would begin the next.
  const auto twoSeconds = AudioChainBufferRepository::buildWithBufferBytes(2 * 44100 * 16, 3);
  player = AudioOutput::create(*worker, twoSeconds);
  player->setDelegate(delegate);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  AudioFileIOStrategyClass held;
  held.name = "Held";
  held.buildWithTrackContext = [&](std::shared_ptr<TrackContext> context, std::shared_ptr<DSDCapability>) {
    auto flac = std::make_shared<SimpleTrackContext>(url);
    flac->setStartTime(context->startTime());
    auto inner = AudioFileIOStrategyRepository::instance().strategyForTrackContext(flac, nullptr);
    return inner ? std::make_shared<HeldReader>(std::move(inner), 2, released) : nullptr;
  };
  AudioFileIOStrategyRepository::instance().registerStrategy(held, std::vector<std::string>{"held"});
  player->playFile(track(url + ".held"));
  // The first buffer's last frames wait for the next buffer's first: the
  // device runs out and plays whole silent cycles, each one counted.
  ASSERT_TRUE(pumpUntil([&] { return worker->underruns() > 3; }));
  EXPECT_TRUE(player->isPlaying());
  release.set_value();
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_EQ(log->count("Stopping Playback"), 1u);
  EXPECT_TRUE(log->contains("Preout underrun on device: Player DAC"));
  // No silence inside a cycle: the track is whole once the silent cycles are taken out.
  expectPlayedExactly(audibleCycles(samplesOf(*sink)), signals.back().samples);
}

// A pool of one buffer (the others could not be mapped): the reading waits
// for the only buffer, which the device must play out first. The player
// does not wait for frames that cannot come; the track plays to its end.
TEST_F(AudioOutputDeviceTest, ASingleBufferPoolPlaysATrackLongerThanItsBuffer) {
  const std::string url = writeFile("long", 44100, 16, 5 * 44100 + 77, 45);
  player = AudioOutput::create(*worker, AudioChainBufferRepository::buildWithBufferBytes(2 * 44100 * 16, 1));
  player->setDelegate(delegate);
  player->playFile(track(url));
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(soundingFrames(samplesOf(*sink)), soundingFrames(signals.back().samples));
}

// The playing track runs dry before the queued track's first buffer is
// there (its reading is slow to begin): the device waits on whole silent
// cycles, each counted, and the queued track follows as a join, not as a
// new start, with no frame lost or added inside a cycle.
TEST_F(AudioOutputDeviceTest, AQueuedTrackWhoseFirstBufferIsLateStillJoins) {
  const test::PcmSignal whole = test::makeNoiseSignal(44100, 2, 16, 30011 + 20000, 44);
  test::PcmSignal first = whole, second = whole;
  first.samples.resize(2 * 30011);
  second.samples.erase(second.samples.begin(), second.samples.begin() + 2 * 30011);
  const std::string a = writeSignal("a", first), b = writeSignal("b", second);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  AudioFileIOStrategyClass held;
  held.name = "Held";
  held.buildWithTrackContext = [&](std::shared_ptr<TrackContext>, std::shared_ptr<DSDCapability>) {
    auto inner = AudioFileIOStrategyRepository::instance().strategyForTrackContext(track(b), nullptr);
    return inner ? std::make_shared<HeldReader>(std::move(inner), 0, released) : nullptr;
  };
  AudioFileIOStrategyRepository::instance().registerStrategy(held, std::vector<std::string>{"held"});
  delegate->onCanQueue = [&](AudioOutput& p) {
    if (p.currentTrack() == a) p.queueFile(track(b + ".held"));
  };
  player->playFile(track(a));
  ASSERT_TRUE(pumpUntil([&] { return log->contains("Queueing file for gapless playback"); }));
  ASSERT_TRUE(pumpUntil([&] { return worker->underruns() > 3; }));
  EXPECT_EQ(delegate->finished, 0);
  EXPECT_TRUE(player->isPlaying());
  release.set_value();
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->switches, 1);
  EXPECT_EQ(delegate->finished, 1);
  EXPECT_EQ(log->count("Starting file"), 1u);
  expectPlayedExactly(audibleCycles(samplesOf(*sink)), whole.samples);
}

// Once a queued chain has taken over, the finished chain of the track still
// heard is no longer the player's: what it reports changes nothing.
TEST_F(AudioOutputDeviceTest, EventsOfAChainThatIsNoLongerCurrentAreIgnored) {
  const std::string a = writeFile("a", 44100, 16, 44100, 28);
  const std::string b = writeFile("b", 44100, 16, 44100, 29);
  player->playFile(track(a));
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  const auto first = player->chain();
  player->queueFile(track(b));
  ASSERT_NE(player->chain(), first);
  first->fatalError();
  ASSERT_TRUE(pumpUntil([&] { return player->nextTrack().has_value(); }));
  EXPECT_TRUE(player->isPlaying());
  player->resume();
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->switches, 1);
  std::vector<int32_t> both = signals[0].samples;
  both.insert(both.end(), signals[1].samples.begin(), signals[1].samples.end());
  expectPlayedExactly(audibleCycles(samplesOf(*sink)), both);
}

TEST_F(AudioOutputDeviceTest, ADSDTrackReachesTheDeviceAsDoPWithAlternatingMarkers) {
  DSDPreferences& dsd = DSDPreferences::instance();
  dsd.registerDefaults();
  dsd.setEnableDSD(true);
  DSDCapabilityRecord record;
  record.setUid("player-dac-model");
  record.setDsd64Capable(true);
  record.setDsd64Enabled(true);
  dsd.setDsdDeviceCapabilities({{"player-dac-model", record}});
  const auto provider = DSDCapabilityProvider::create();
  SingletonRepository::instance().registerInstanceForClass(provider);

  test::HybridAtoms atoms;
  // A fifth of a second of DSD64.
  atoms.dsd = test::makeDSDStream(2, 2822400 / 8 / 5);
  const auto path = dir / "hybrid.m4a";
  ASSERT_EQ(test::writeHybridFile(path, atoms), "");
  player->playFile(track(fileURLFromPath(path.string())));
  SingletonRepository::instance().unregisterInstanceForClass<DSDCapabilityProvider>();
  EXPECT_TRUE(log->contains("Starting file - DSD - "));
  ASSERT_TRUE(pumpUntil([&] { return player->isPlaying(); }));
  EXPECT_EQ(player->sampleRate(), 2822400);
  EXPECT_EQ(player->audioFormat(), "Playing [ I ] - DSD 64");
  // PCM at the DoP rate fits the device as it is set, but not the worker's
  // DoP conversion.
  player->pause();
  ASSERT_TRUE(pumpUntil([&] { return player->canQueueNextTrack(); }));
  player->queueFile(track(writeFile("pcm", 176400, 24, 17640, 26)));
  EXPECT_EQ(log->count("Not queueing track, device requires reconfiguration."), 1u);
  player->resume();
  ASSERT_TRUE(playToTheEnd());

  const auto samples = samplesOf(*sink);
  ASSERT_GE(samples.size(), 2u);
  // DoP silence before and after the track (and while it was paused, and as
  // the device stopped), its markers alternating with the track's from the
  // first frame to the last.
  uint8_t previous = 0;
  size_t breaks = 0;
  std::vector<uint32_t> played;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    const uint32_t left = uint32_t(samples[i]) & 0xFFFFFF, right = uint32_t(samples[i + 1]) & 0xFFFFFF;
    const uint8_t marker = uint8_t(left >> 16);
    if (marker != uint8_t(right >> 16) || marker == previous || (marker != 0x05 && marker != 0xFA)) ++breaks;
    previous = marker;
    if ((left & 0xFFFF) != 0x9696 || (right & 0xFFFF) != 0x9696) {
      played.push_back(left & 0xFFFF);
      played.push_back(right & 0xFFFF);
    }
  }
  EXPECT_EQ(breaks, 0u);
  // The file's DSD bytes, two per channel and frame, in order.
  const auto& bytes = atoms.dsd;
  std::vector<uint32_t> expected;
  for (size_t k = 0; k + 3 < bytes.size(); k += 4) {
    expected.push_back((uint32_t(bytes[k]) << 8) | bytes[k + 2]);
    expected.push_back((uint32_t(bytes[k + 1]) << 8) | bytes[k + 3]);
  }
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == expected);
}

// Golden: DSD tracks of odd DoP lengths, two joined and a third started
// anew after them. From the first DoP frame the device receives to the
// last, the markers alternate without a break: across the join, the idle
// fill before each start and the device's stop and restart between; the
// data bytes are the files', in order.
TEST_F(AudioOutputDeviceTest, DoPMarkersAlternateFromTheFirstFrameToTheLastWhateverTheTracks) {
  DSDPreferences& dsd = DSDPreferences::instance();
  dsd.registerDefaults();
  dsd.setEnableDSD(true);
  DSDCapabilityRecord record;
  record.setUid("player-dac-model");
  record.setDsd64Capable(true);
  record.setDsd64Enabled(true);
  dsd.setDsdDeviceCapabilities({{"player-dac-model", record}});
  SingletonRepository::instance().registerInstanceForClass(DSDCapabilityProvider::create());

  std::vector<uint32_t> expected;
  const auto dsdFile = [&](const std::string& name, int64_t dopFrames, uint32_t seed) {
    test::HybridAtoms atoms;
    atoms.dsd = test::makeDSDStream(2, 2 * dopFrames, seed);
    const auto path = dir / (name + ".m4a");
    EXPECT_EQ(test::writeHybridFile(path, atoms), "");
    const auto& bytes = atoms.dsd;
    for (size_t k = 0; k + 3 < bytes.size(); k += 4) {
      expected.push_back((uint32_t(bytes[k]) << 8) | bytes[k + 2]);
      expected.push_back((uint32_t(bytes[k + 1]) << 8) | bytes[k + 3]);
    }
    return fileURLFromPath(path.string());
  };
  const std::string x = dsdFile("x", 30001, 5), y = dsdFile("y", 20003, 6), z = dsdFile("z", 10005, 7);
  delegate->onCanQueue = [&](AudioOutput& p) {
    if (p.currentTrack() == x && !p.nextTrack()) p.queueFile(track(y));
  };
  player->playFile(track(x));
  ASSERT_TRUE(playToTheEnd());
  EXPECT_EQ(delegate->switches, 1);
  delegate->finished = 0;
  player->playFile(track(z));
  ASSERT_TRUE(playToTheEnd());
  SingletonRepository::instance().unregisterInstanceForClass<DSDCapabilityProvider>();

  const auto samples = samplesOf(*sink);
  const auto markerOf = [&](size_t frame) { return uint8_t((uint32_t(samples[2 * frame]) >> 16) & 0xFF); };
  const size_t frames = samples.size() / 2;
  size_t first = 0;
  while (first < frames && markerOf(first) != 0x05 && markerOf(first) != 0xFA) ++first;
  size_t last = frames;
  while (last > first && markerOf(last - 1) != 0x05 && markerOf(last - 1) != 0xFA) --last;
  ASSERT_LT(first, last);
  size_t breaks = 0, firstBreak = 0;
  std::vector<uint32_t> played;
  for (size_t f = first; f < last; ++f) {
    const uint32_t left = uint32_t(samples[2 * f]) & 0xFFFFFF,
                   right = uint32_t(samples[2 * f + 1]) & 0xFFFFFF;
    const uint8_t marker = markerOf(f);
    const bool alternates = (marker == 0x05 || marker == 0xFA) && uint8_t(right >> 16) == marker &&
                            (f == first || marker != markerOf(f - 1));
    if (!alternates && breaks++ == 0) firstBreak = f;
    if ((left & 0xFFFF) != 0x9696 || (right & 0xFFFF) != 0x9696) {
      played.push_back(left & 0xFFFF);
      played.push_back(right & 0xFFFF);
    }
  }
  EXPECT_EQ(breaks, 0u) << "first break at frame " << firstBreak << " of " << first << " to " << last;
  EXPECT_EQ(played.size(), expected.size());
  EXPECT_TRUE(played == expected);
}

}  // namespace
}  // namespace orvalis

/*
 * Sets up a whole player on two simulated DACs and turns what they received back into integers
 * that can be compared with the source signal. A test writes a file, wraps its URL with track,
 * hands it to the player and pumps the main loop until the delegate's counters show the expected
 * progress. The sink's samples then go through samplesOf and, where wanted, a silence filter
 * before expectPlayedExactly. The main loop, preferences and converter repository are shared by
 * the whole process, so the constructor prepares them for each test and the destructor drains the
 * loop again.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CoreAudioSupport/CoreAudioOutputPlugin.h"
#include "CorePlayer/AudioOutput.h"
#include "CorePlayer/PlayerControl.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategyPlugin.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "processing/FormatConverterRepository.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"

namespace orvalis::test {

// A stereo DAC taking 16 bits in 2 bytes and 24 bits in 4, integer only,
// at 44.1 to 192 kHz, and a second device to move to.
inline const char* const kPlayerDevices = R"({ "devices": [
  { "name": "Player DAC", "uid": "player-dac", "modelUid": "player-dac-model", "nominalRate": 44100,
    "bufferFrameSize": 512, "bufferFrameSizeRange": [64, 4096], "hogPid": -1, "preferredStereo": [1, 2],
    "streams": [ { "startingChannel": 1, "channels": 2, "current": 0, "formats": [
      { "bits": 16, "bytes": 2, "type": "int", "mixable": false, "rates": [44100, 48000, 88200, 96000, 176400, 192000] },
      { "bits": 24, "bytes": 4, "type": "int", "mixable": false, "rates": [44100, 48000, 88200, 96000, 176400, 192000] }
    ] } ] },
  { "name": "Other DAC", "uid": "other-dac", "modelUid": "other-dac-model", "nominalRate": 44100,
    "bufferFrameSize": 512, "bufferFrameSizeRange": [64, 4096], "hogPid": -1, "preferredStereo": [1, 2],
    "streams": [ { "startingChannel": 1, "channels": 2, "current": 0, "formats": [
      { "bits": 16, "bytes": 2, "type": "int", "mixable": false, "rates": [44100, 48000, 96000] },
      { "bits": 24, "bytes": 4, "type": "int", "mixable": false, "rates": [44100, 48000, 96000] }
    ] } ] }
] })";

// Counts the player's notices. Main thread.
class RecordingPlayerDelegate final : public PlayerControlDelegate {
 public:
  // Plain integers without a lock, which holds only while the notices and the test share the main
  // thread. They add up over the whole test and are not reset between tracks.
  int switches = 0, canQueue = 0, finished = 0;
  std::vector<std::string> failures;
  std::function<void(AudioOutput&)> onCanQueue;

  void playerControlDidSwitchTrack(AudioOutput&) override { ++switches; }
  void playerControlCanQueueTrack(AudioOutput& player) override {
    // Counted before the hook runs, so a hook that queues by number sees 1 on the first call. An
    // empty hook is skipped.
    ++canQueue;
    if (onCanQueue) onCanQueue(player);
  }
  void playerControlDidFinishPlaying(AudioOutput&) override { ++finished; }
  void playerControlDidFailPlaying(AudioOutput&, const std::string& reason) override {
    failures.push_back(reason);
  }
};

// The real player, worker, reader and device layer on the simulated driver,
// its clock sped up, each device's stereo channels kept in memory.
class PlayerFixture : public ::testing::Test {
 protected:
  // All members, the player included, are built before this body runs; the body only configures
  // them. The simulated driver is therefore in place before the player is created.
  explicit PlayerFixture(double speed = 8.0) : driver(kPlayerDevices, speed) {
    // Runs whatever is still queued on the main loop, so that it does not land in the middle of
    // this test.
    RunLoop::main().runPending();
    CorePlayerPreferences::instance().registerDefaults();
    const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
    advanced->registerDefaults();
    advanced->registerService();
    // Comes after both registerDefaults calls so that it covers the defaults of both preference
    // sets.
    settings->commitDefaults();
    // Emptied before the plugins load: the repository outlives a test, and a converter registered
    // by an earlier one could otherwise be picked here.
    FormatConverterRepository::instance().removeAllForTesting();
    CoreAudioFormatConverterPlugin().onLoad();
    CoreAudioFileIOStrategyPlugin().onLoad();
    outputs.onStart();
    // Both sinks are attached before the preference selects a device, so nothing sent to either
    // device goes unrecorded.
    driver->setSink(driver.id("player-dac"), sink);
    driver->setSink(driver.id("other-dac"), otherSink);
    CorePlayerPreferences::instance().setOutputDeviceUID(std::string("player-dac"));
    // Every file plays at its own rate.
    CorePlayerPreferences::instance().setPow2Upsampling(false);
    player->setDelegate(delegate);
  }
  // The order matters. The player is shut down and released first, the loop then runs what that
  // left queued, and only then does the output plugin stop. Members of a derived fixture, such as
  // facades holding the player, are already gone by this time.
  ~PlayerFixture() override {
    player->shutdown();
    player.reset();
    RunLoop::main().runPending();
    outputs.onStop();
  }

  static CorePlayerPreferences& prefs() { return CorePlayerPreferences::instance(); }

  // A file of noise; its URL. The signal is kept in `signals`.
  std::string writeFile(const std::string& name, int rate, int bits, int64_t frames, uint32_t seed = 1,
                        AudioFileKind kind = AudioFileKind::flac) {
    return writeSignal(name, makeNoiseSignal(rate, 2, bits, frames, seed), kind);
  }
  std::string writeSignal(const std::string& name, const PcmSignal& signal,
                          AudioFileKind kind = AudioFileKind::flac) {
    // The name is given without an extension; the kind supplies it. Two files of the same name and
    // kind in one test would share a path.
    const auto path = dir / (name + "." + extensionOf(kind));
    // writeAudioFile answers an empty string on success, so on failure the expectation prints its
    // text. The signal is kept either way, so `signals` stays in the order of the writes.
    EXPECT_EQ(writeAudioFile(path, kind, signal), "");
    signals.push_back(signal);
    return fileURLFromPath(path.string());
  }
  static std::shared_ptr<TrackContext> track(const std::string& url, double start = 0) {
    auto t = std::make_shared<SimpleTrackContext>(url);
    t->setStartTime(start);
    return t;
  }

  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return RunLoop::main().runUntil(done, timeout);
  }
  bool playToTheEnd() {
    // `finished` is cumulative: once one playback has ended, a second call returns at once unless
    // the test sets the counter back. A failed playback does not end the wait.
    return pumpUntil([&] { return delegate->finished > 0; });
  }

  // What a sink received, as integers (left, right, left, ...), its
  // containers read back to their valid bits.
  static std::vector<int32_t> samplesOf(const MemorySink& received) { return samplesOf(received.segments()); }
  // Each segment is read with its own format, so a recording may change bit depth partway through.
  // Containers must be 1 to 4 bytes wide with the valid bits aligned high.
  static std::vector<int32_t> samplesOf(const std::vector<MemorySink::Segment>& segments) {
    std::vector<int32_t> out;
    for (const auto& segment : segments) {
      const uint32_t bits = segment.format.mBitsPerChannel;
      const uint32_t bytes = segment.format.mBytesPerFrame / segment.format.mChannelsPerFrame;
      // A trailing piece shorter than one container is dropped.
      for (size_t at = 0; at + bytes <= segment.bytes.size(); at += bytes) {
        uint32_t word = 0;
        std::memcpy(&word, segment.bytes.data() + at, bytes);
        // Moves the container to the top of the word so that the signed shift below extends the
        // sign and drops the padding. 16 bits in 2 bytes: 0xFFFE becomes 0xFFFE0000, then -2. 24
        // bits in 4 bytes: 0xFFFFFE00 stays as it is, then shifts right by 8 to -2.
        word <<= 32 - 8 * bytes;
        out.push_back(int32_t(word) >> (32 - bits));
      }
    }
    return out;
  }
  // Every frame that is not silent, in order.
  static std::vector<int32_t> soundingFrames(const std::vector<int32_t>& samples) {
    std::vector<int32_t> out;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
      // A frame is kept as a pair if either side sounds, so left and right stay in step: 0, 0, 5,
      // 0, 0, 0 gives 5, 0. Silent frames inside the music are lost too, unlike in audibleCycles.
      if (samples[i] != 0 || samples[i + 1] != 0) {
        out.push_back(samples[i]);
        out.push_back(samples[i + 1]);
      }
    }
    return out;
  }
  // The received samples without the device cycles that were wholly silent:
  // before a track, after it, and wherever the worker fell behind (on a
  // loaded machine, under the sanitizers), when the device waits on silence
  // and loses nothing.
  static std::vector<int32_t> audibleCycles(const std::vector<int32_t>& samples) {
    // Two channels of 512 frames, the bufferFrameSize of both devices above. The samples must
    // start on a cycle boundary, or silence and music would be cut in the wrong places.
    constexpr size_t kCycle = 2 * 512;
    std::vector<int32_t> out;
    for (size_t at = 0; at < samples.size(); at += kCycle) {
      const auto begin = samples.begin() + std::ptrdiff_t(at);
      // The last cycle may be short; the minimum keeps the iterator inside the vector.
      const auto end = samples.begin() + std::ptrdiff_t(std::min(at + kCycle, samples.size()));
      // One sounding sample keeps the whole cycle, so the silence that shares a cycle with the
      // start or end of a track remains.
      if (std::any_of(begin, end, [](int32_t s) { return s != 0; })) out.insert(out.end(), begin, end);
    }
    return out;
  }
  static void expectPlayedExactly(const std::vector<int32_t>& played, const std::vector<int32_t>& expected) {
    // Has to stop the function here, because mismatch reads as many played samples as are
    // expected.
    ASSERT_GE(played.size(), expected.size()) << "frames missing";
    const auto diff = std::mismatch(expected.begin(), expected.end(), played.begin());
    EXPECT_EQ(diff.first, expected.end())
        << "first difference in frame " << (diff.first - expected.begin()) / 2;
    // Zeros may follow the track, since its last cycle is padded to full length; anything else
    // there is an error.
    EXPECT_TRUE(std::all_of(played.begin() + std::ptrdiff_t(expected.size()), played.end(), [](int32_t s) {
      return s == 0;
    })) << "frames after the track";
  }

  ScopedCapturingLogger log;
  ScopedTestSettings settings;
  ScopedSimulatedDriver driver;
  TempDir dir;
  CoreAudioOutputPlugin outputs;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> otherSink = std::make_shared<MemorySink>();
  // Buffers of 4 MB: about six seconds at 44.1 kHz.
  std::shared_ptr<AudioChainBufferRepository> pool =
      AudioChainBufferRepository::buildWithBufferBytes(4 << 20, 3);
  // Declared before the player, which is created from a reference to it: members are destroyed in
  // reverse order, so the worker outlives the fixture's hold on the player.
  std::unique_ptr<PreoutWorker> worker = std::make_unique<PreoutWorker>();
  std::shared_ptr<AudioOutput> player = AudioOutput::create(*worker, pool);
  std::shared_ptr<RecordingPlayerDelegate> delegate = std::make_shared<RecordingPlayerDelegate>();
  // One entry per written file, in order of writing, so signals[0] belongs to the first.
  std::vector<PcmSignal> signals;
};

}  // namespace orvalis::test

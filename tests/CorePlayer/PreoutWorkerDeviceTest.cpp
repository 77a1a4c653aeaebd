#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioDevice.h"
#include "CorePlayer/PreoutTestSupport.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/simulated/AudioSink.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "processing/FormatConverterRepository.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

std::string deviceJson(uint32_t bits, uint32_t bytes, int64_t rate) {
  const std::string r = std::to_string(rate);
  return R"({"devices": [{"name": "Preout DAC", "uid": "dac", "nominalRate": )" + r +
         R"(, "preferredStereo": [1, 2], "bufferFrameSize": 512, "bufferFrameSizeRange": [64, 4096],
      "streams": [{"startingChannel": 1, "channels": 2, "current": 0, "formats": [{"bits": )" +
         std::to_string(bits) + R"(, "bytes": )" + std::to_string(bytes) +
         R"(, "type": "int", "mixable": false, "rates": [)" + r + "]}]}]}]}";
}

// The worker on a simulated device with its real I/O thread, on a fast
// clock, the device's stereo channels kept in memory.
class PreoutWorkerDeviceTest : public ::testing::Test {
 protected:
  PreoutWorkerDeviceTest() {
    CorePlayerPreferences::instance().registerDefaults();
    settings_->commitDefaults();
    FormatConverterRepository::instance().removeAllForTesting();
    CoreAudioFormatConverterPlugin().onLoad();
  }
  ~PreoutWorkerDeviceTest() override {
    worker_.reset();
    RunLoop::main().runPending();
  }

  void useDevice(uint32_t bits, uint32_t bytes, int64_t rate) {
    bits_ = bits;
    bytes_ = bytes;
    rate_ = rate;
    worker_ = std::make_unique<PreoutWorker>();
    device_.reset();
    // The previous driver goes back out before the next one is installed.
    driver_.reset();
    driver_ = std::make_unique<test::ScopedSimulatedDriver>(deviceJson(bits, bytes, rate), 10.0);
    (*driver_)->setSink(driver_->id("dac"), sink_);
    device_ = AudioDevice::buildWithAudioDeviceID(driver_->id("dac"), nullptr);
    ASSERT_NE(device_, nullptr);
    device_->registerPropertyListener();
  }
  void play(const std::shared_ptr<test::TestPlayer>& player) {
    player->outputDevice = device_;
    player->chain = PreoutChainFormat{bits_, rate_, false};
    ASSERT_TRUE(worker_->configureWithAudioOutput(player));
    worker_->start();
    ASSERT_TRUE(worker_->isExecuting());
  }
  // Plays until `disposals` buffers are done and a few silent cycles more.
  void playOut(const test::TestPlayer& player, size_t disposals) {
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return player.disposed().size() >= disposals; },
                                         std::chrono::seconds(60)));
    const uint64_t cycles = (*driver_)->ioCycles(driver_->id("dac"));
    ASSERT_TRUE(test::eventually([&] { return (*driver_)->ioCycles(driver_->id("dac")) > cycles + 4; }));
    worker_->cancel();
    EXPECT_FALSE(worker_->isExecuting());
    EXPECT_FALSE(device_->running());
    EXPECT_EQ(worker_->totalBuffers(), 0);
  }
  // What the device received, cycle by cycle: silent cycles (before the
  // track, after it, and wherever the worker fell behind on a slow machine:
  // then the device waits on silence and loses nothing), and exactly
  // `expected` in the others, from a cycle's first frame on, then silence.
  void expectCapture(const std::vector<int32_t>& expected) {
    const std::vector<uint8_t> bytes = sink_->bytes();
    const size_t cycleBytes = 512 * 2 * bytes_;
    std::vector<uint8_t> played;
    for (size_t at = 0; at + cycleBytes <= bytes.size(); at += cycleBytes) {
      const auto cycle = bytes.begin() + std::ptrdiff_t(at);
      if (std::any_of(cycle, cycle + std::ptrdiff_t(cycleBytes), [](uint8_t b) { return b != 0; }))
        played.insert(played.end(), cycle, cycle + std::ptrdiff_t(cycleBytes));
    }
    const std::vector<uint8_t> track = test::deviceBytes(expected, bits_, bytes_);
    ASSERT_GE(played.size(), track.size());
    const auto mismatch = std::mismatch(track.begin(), track.end(), played.begin());
    EXPECT_EQ(mismatch.first, track.end())
        << "first difference in frame " << (mismatch.first - track.begin()) / (2 * bytes_);
    EXPECT_TRUE(std::all_of(played.begin() + std::ptrdiff_t(track.size()), played.end(), [](uint8_t b) {
      return b == 0;
    })) << "frames after the track";
    EXPECT_LT(played.size(), track.size() + cycleBytes);
  }

  test::ScopedTestSettings settings_;
  test::ScopedCapturingLogger log_;
  std::shared_ptr<AudioChainBufferRepository> pool_ =
      AudioChainBufferRepository::buildWithBufferBytes(4 << 20, 3);
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::unique_ptr<test::ScopedSimulatedDriver> driver_;
  std::shared_ptr<AudioDevice> device_;
  // Goes first: the worker stops the device before the device and the driver go.
  std::unique_ptr<PreoutWorker> worker_;
  uint32_t bits_ = 16, bytes_ = 2;
  int64_t rate_ = 44100;
};

TEST_F(PreoutWorkerDeviceTest, DeviceReceivesTheTrackBitExact) {
  struct Case {
    uint32_t bits, bytes;
    int64_t rate;
  };
  for (const Case c : std::vector<Case>{{16, 2, 44100}, {24, 3, 96000}, {24, 4, 192000}, {32, 4, 44100}}) {
    SCOPED_TRACE(testing::Message() << c.bits << "/" << c.rate);
    sink_->clear();
    useDevice(c.bits, c.bytes, c.rate);
    const auto samples = test::signalFrames(0, 20011, c.bits);
    auto player = std::make_shared<test::TestPlayer>();
    // The device runs on silence before the track's first buffer is announced.
    player->playing = false;
    play(player);
    const uint64_t cycles = (*driver_)->ioCycles(driver_->id("dac"));
    ASSERT_TRUE(test::eventually([&] { return (*driver_)->ioCycles(driver_->id("dac")) > cycles + 10; }));
    player->append(test::bufferWith(*pool_, *test::chunkOfIntegers(samples, c.bits), true));
    player->playing = true;
    playOut(*player, 1);
    expectCapture(samples);
    EXPECT_EQ(player->offMainThreadDisposals(), 0);
  }
}

// One continuous signal cut into two buffers of arbitrary lengths, the
// second joining and growing while the first plays, arrives whole.
TEST_F(PreoutWorkerDeviceTest, TracksFollowEachOtherWithoutAGapOnTheDevice) {
  useDevice(24, 4, 44100);
  const auto signal = test::signalFrames(0, 123457 + 23456, 24);
  const auto part = [&](int64_t from, int64_t to) {
    return std::vector<int32_t>(signal.begin() + 2 * from, signal.begin() + 2 * to);
  };
  auto player = std::make_shared<test::TestPlayer>();
  const auto first =
      test::bufferWith(*pool_, *test::chunkOfIntegers(part(0, 123457), 24), true, "file:///1.flac");
  player->append(first);
  play(player);
  const auto second =
      test::bufferWith(*pool_, *test::chunkOfIntegers(part(123457, 130000), 24), false, "file:///2.flac");
  player->append(second);
  ASSERT_TRUE((*second)->appendChunk(*test::chunkOfIntegers(part(130000, 123457 + 23456), 24)));
  (*second)->markAsFull();
  playOut(*player, 2);
  expectCapture(signal);
  EXPECT_EQ(player->disposed(), (std::vector<std::shared_ptr<AudioChainBufferProxy>>{first, second}));
}

// The device keeps the first callback it was given; later starts on the
// same device must still play their own ring. Cancelling mid-play and
// destroying a running worker tear down in order (ASan, TSan).
TEST_F(PreoutWorkerDeviceTest, RestartsAndTeardownsOnOneDevice) {
  useDevice(16, 2, 44100);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    sink_->clear();
    const auto samples = test::signalFrames(round * 100000, 15000, 16);
    auto player = std::make_shared<test::TestPlayer>();
    player->append(test::bufferWith(*pool_, *test::chunkOfIntegers(samples, 16), true));
    play(player);
    playOut(*player, 1);
    expectCapture(samples);
  }
  for (int round = 0; round < 3; ++round) {
    auto player = std::make_shared<test::TestPlayer>();
    player->append(
        test::bufferWith(*pool_, *test::chunkOfIntegers(test::signalFrames(0, 40000, 16), 16), true));
    play(player);
    ASSERT_TRUE(test::eventually([&] { return worker_->consumerIdx() >= 3; }));
    if (round < 2) {
      worker_->cancel();
      EXPECT_FALSE(device_->running());
    } else {
      worker_.reset();
      EXPECT_FALSE(device_->running());
      worker_ = std::make_unique<PreoutWorker>();
    }
    RunLoop::main().runPending();
  }
}

}  // namespace
}  // namespace orvalis

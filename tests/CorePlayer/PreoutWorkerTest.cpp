#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CorePlayer/PreoutTestSupport.h"
#include "CorePlayer/PreoutWorker.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/RunLoop.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "processing/FormatConverterRepository.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis {
namespace {

using test::ManualDevice;
using test::TestPlayer;

// A worker feeding a device whose cycles the test runs one by one, with the
// platform converters and a marking "dither" converter as the configured one.
class PreoutWorkerTest : public ::testing::Test {
 protected:
  PreoutWorkerTest() {
    ProcessClock::setSpeed(20);
    CorePlayerPreferences::instance().registerDefaults();
    settings_->commitDefaults();
    FormatConverterRepository::instance().removeAllForTesting();
    CoreAudioFormatConverterPlugin().onLoad();
    FormatConverterRepository::instance().registerConverter(
        FormatConverterClass::of<test::MarkingConverter>(), test::MarkingConverter::name());
    CorePlayerPreferences::instance().setDitherStrategy(test::MarkingConverter::name());
  }
  ~PreoutWorkerTest() override {
    worker_.reset();
    RunLoop::main().runPending();
    ProcessClock::setSpeed(1);
  }

  static ManualDevice::Shape stereo(uint32_t bits, uint32_t bytes, int64_t rate = 44100) {
    ManualDevice::Shape shape;
    shape.format = test::integerFormat(bits, bytes);
    shape.rate = rate;
    return shape;
  }
  bool configure(const ManualDevice::Shape& shape, PreoutChainFormat chain = {16, 44100, false}) {
    device_ = std::make_shared<ManualDevice>(shape);
    player_->outputDevice = device_;
    player_->chain = chain;
    return worker_->configureWithAudioOutput(player_);
  }
  void start(const ManualDevice::Shape& shape, PreoutChainFormat chain = {16, 44100, false}) {
    ASSERT_TRUE(configure(shape, chain));
    worker_->start();
  }
  // One cycle, once the worker has published a slot for it.
  std::vector<std::vector<uint8_t>> publishedCycle() {
    EXPECT_TRUE(test::eventually([&] { return worker_->producerIdx() > worker_->consumerIdx(); }));
    auto out = device_->cycle();
    RunLoop::main().runPending();
    return out;
  }
  // The first stream's bytes of `n` published cycles.
  std::vector<uint8_t> pull(int n) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; ++i) {
      const auto cycle = publishedCycle();
      bytes.insert(bytes.end(), cycle[0].begin(), cycle[0].end());
    }
    return bytes;
  }
  std::shared_ptr<AudioChainBufferProxy> queue(const std::vector<int32_t>& samples, uint32_t bits, bool full,
                                               const std::string& url = "file:///a.flac") {
    auto buffer = test::bufferWith(*pool_, *test::chunkOfIntegers(samples, bits), full, url);
    player_->append(buffer);
    return buffer;
  }
  bool disposalsReach(size_t n) {
    return RunLoop::main().runUntil([&] { return player_->disposed().size() >= n; },
                                    std::chrono::seconds(20));
  }

  test::ScopedTestSettings settings_;
  test::ScopedCapturingLogger log_;
  std::shared_ptr<AudioChainBufferRepository> pool_ =
      AudioChainBufferRepository::buildWithBufferBytes(1 << 20, 3);
  std::shared_ptr<TestPlayer> player_ = std::make_shared<TestPlayer>();
  std::shared_ptr<ManualDevice> device_;
  std::unique_ptr<PreoutWorker> worker_ = std::make_unique<PreoutWorker>();
};

std::vector<uint8_t> withSilence(std::vector<uint8_t> bytes, size_t total) {
  bytes.resize(total, 0);
  return bytes;
}
std::vector<uint8_t> prefix(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// Integers made canonical reach the device as the very same integers, from
// the track's first frame in the first cycle to its last, the rest of the
// last cycle silent, and the buffer is disposed once, on the main thread.
TEST_F(PreoutWorkerTest, FramesReachTheDeviceBitExactFromTheFirstFrame) {
  struct Case {
    uint32_t bits, bytes;
  };
  for (const Case c : std::vector<Case>{{16, 2}, {24, 3}, {24, 4}, {32, 4}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits in " << c.bytes << " bytes");
    player_ = std::make_shared<TestPlayer>();
    const auto samples = test::signalFrames(0, 3000, c.bits);
    const auto buffer = queue(samples, c.bits, true);
    start(stereo(c.bits, c.bytes), {c.bits, 44100, false});
    const auto bytes = pull(6);
    EXPECT_EQ(bytes, withSilence(test::deviceBytes(samples, c.bits, c.bytes), 6 * 512 * 2 * c.bytes));
    ASSERT_TRUE(disposalsReach(1));
    device_->cycle();
    device_->cycle();
    RunLoop::main().runFor(std::chrono::milliseconds(50));
    ASSERT_EQ(player_->disposed().size(), 1u);
    EXPECT_EQ(player_->disposed()[0], buffer);
    EXPECT_EQ(player_->offMainThreadDisposals(), 0);
    worker_->cancel();
  }
}

// Buffers that end inside a cycle are joined inside it, however short, and
// each is disposed once, in order, after its last frame has been played.
TEST_F(PreoutWorkerTest, BuffersJoinInsideOneCycleAndEachIsDisposedOnce) {
  for (const std::vector<int64_t>& lengths :
       std::vector<std::vector<int64_t>>{{300, 10000}, {100, 200, 5000}, {512, 512, 1000}}) {
    SCOPED_TRACE(testing::Message() << lengths.size() << " buffers, the first of " << lengths[0]);
    player_ = std::make_shared<TestPlayer>();
    std::vector<int32_t> all;
    std::vector<std::shared_ptr<AudioChainBufferProxy>> buffers;
    int64_t first = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      const auto samples = test::signalFrames(first, lengths[i], 16);
      first += lengths[i];
      all.insert(all.end(), samples.begin(), samples.end());
      buffers.push_back(queue(samples, 16, true, "file:///track" + std::to_string(i) + ".flac"));
    }
    start(stereo(16, 2));
    const int cycles = int((first + 511) / 512);
    EXPECT_EQ(pull(1), prefix(test::deviceBytes(all, 16, 2), 2048));
    ASSERT_TRUE(disposalsReach(1));
    EXPECT_EQ(player_->disposed()[0], buffers[0]);
    const auto rest = pull(cycles - 1);
    std::vector<uint8_t> expected = withSilence(test::deviceBytes(all, 16, 2), size_t(cycles) * 2048);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), expected.begin() + 2048));
    ASSERT_TRUE(disposalsReach(buffers.size()));
    device_->cycle();
    RunLoop::main().runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(player_->disposed(), buffers);
    worker_->cancel();
  }
}

// A buffer still being written runs short: its whole cycles go out, and
// the rest waits for the frames that continue it while the device plays
// silence, each such cycle counted as an underrun; then the track goes on
// without a break, never with silence inside a cycle.
TEST_F(PreoutWorkerTest, ShortBufferStillFillingWaitsOnSilenceForItsNextFrames) {
  const auto head = test::signalFrames(0, 700, 16);
  const auto buffer = queue(head, 16, false);
  start(stereo(16, 2));
  EXPECT_EQ(pull(1), prefix(test::deviceBytes(head, 16, 2), 2048));
  RunLoop::main().runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(worker_->producerIdx(), 1u);
  EXPECT_EQ(device_->cycle()[0], std::vector<uint8_t>(2048, 0));
  EXPECT_GE(worker_->underruns(), 1u);
  EXPECT_TRUE(player_->disposed().empty());

  const auto tail = test::signalFrames(700, 2000, 16);
  ASSERT_TRUE((*buffer)->appendChunk(*test::chunkOfIntegers(tail, 16)));
  (*buffer)->markAsFull();
  std::vector<int32_t> rest(head.begin() + 2 * 512, head.end());
  rest.insert(rest.end(), tail.begin(), tail.end());
  EXPECT_EQ(pull(5), withSilence(test::deviceBytes(rest, 16, 2), 5 * 2048));
  ASSERT_TRUE(disposalsReach(1));
  EXPECT_EQ(player_->disposed()[0], buffer);
  EXPECT_TRUE(test::eventually([&] { return log_->contains("Preout underrun on device: Manual DAC"); }));
}

// The device runs dry before the worker's second fill (a worker late for a
// fast device): every silent cycle inside the track is an underrun, the
// first fill's frames being the track's first.
TEST_F(PreoutWorkerTest, RunningDryRightAfterTheFirstFillIsAnUnderrun) {
  queue(test::signalFrames(0, 30000, 16), 16, false);
  start(stereo(16, 2));
  player_->closeGate();
  const uint64_t published = worker_->producerIdx();
  ASSERT_EQ(published, uint64_t(worker_->totalBuffers()));
  for (uint64_t i = 0; i < published; ++i) device_->cycle();
  EXPECT_EQ(worker_->silentCycles(), 0u);
  device_->cycle();
  device_->cycle();
  EXPECT_EQ(worker_->silentCycles(), 2u);
  EXPECT_EQ(worker_->underruns(), 2u);
  player_->openGate();
  worker_->cancel();
}

TEST_F(PreoutWorkerTest, BufferMarkedFullAfterItRanDryIsDisposed) {
  const auto samples = test::signalFrames(0, 1024, 16);
  const auto buffer = queue(samples, 16, false);
  start(stereo(16, 2));
  EXPECT_EQ(pull(2), test::deviceBytes(samples, 16, 2));
  device_->cycle();
  RunLoop::main().runFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(player_->disposed().empty());
  (*buffer)->markAsFull();
  ASSERT_TRUE(test::eventually([&] {
    device_->cycle();
    RunLoop::main().runPending();
    return !player_->disposed().empty();
  }));
  RunLoop::main().runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(player_->disposed(), std::vector<std::shared_ptr<AudioChainBufferProxy>>{buffer});
}

TEST_F(PreoutWorkerTest, PausedPCMPlaysSilenceAndConsumesNothing) {
  const auto samples = test::signalFrames(0, 5000, 16);
  const auto buffer = queue(samples, 16, true);
  player_->paused = true;
  start(stereo(16, 2));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(device_->cycle()[0], std::vector<uint8_t>(2048, 0));
  EXPECT_EQ(buffer->consumerPos(), 0u);
  player_->paused = false;
  EXPECT_EQ(pull(2), prefix(test::deviceBytes(samples, 16, 2), 4096));
}

struct DoPStream {
  std::vector<uint32_t> words;  // left, right, ...
  // `frames` DoP frames whose markers alternate from `firstMarker` on.
  static DoPStream make(int64_t frames, uint32_t firstMarker = 0x05) {
    DoPStream s;
    for (int64_t i = 0; i < frames; ++i) {
      const uint32_t marker = (i % 2 == 0) == (firstMarker == 0x05) ? 0x05u : 0xFAu;
      // Data bytes that never form the idle pattern.
      const uint32_t word = (marker << 24) | (uint32_t(i * 7 + 1) % 0x80) << 16 | (uint32_t(i) & 0x7F) << 8;
      s.words.push_back(word);
      s.words.push_back(word ^ 0x00010100u);
    }
    return s;
  }
};

std::vector<uint32_t> wordsOf(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// DoP silence after a track continues the markers of the stream it follows,
// whether its last frame carried 0x05 or 0xFA: in the last slot's padding
// and in the cycles the device then plays with nothing published. A track
// whose own markers begin on 0xFA gets those that go on from what the
// device played before it (here nothing: 0x05). Volume leaves DoP alone.
TEST_F(PreoutWorkerTest, DoPSilenceContinuesTheMarkersOfTheTrack) {
  struct Case {
    int64_t frames;
    uint32_t firstMarker;  // a track may begin on either marker
  };
  for (const Case c :
       std::vector<Case>{{2 * 512 + 100, 0x05}, {2 * 512 + 101, 0x05}, {2 * 512 + 100, 0xFA}}) {
    const int64_t frames = c.frames;
    SCOPED_TRACE(testing::Message() << frames << " DoP frames from marker " << c.firstMarker);
    player_ = std::make_shared<TestPlayer>();
    player_->volume = 50.0;
    const auto track = DoPStream::make(frames, c.firstMarker);
    player_->append(test::bufferWith(*pool_, *test::chunkOfWords(track.words), true));
    start(stereo(32, 4, 176400), {32, 176400, true});
    auto bytes = pull(3);
    for (int idle = 0; idle < 3; ++idle) {
      const auto cycle = device_->cycle();
      bytes.insert(bytes.end(), cycle[0].begin(), cycle[0].end());
    }
    const auto words = wordsOf(bytes);
    ASSERT_EQ(words.size(), size_t(6 * 512 * 2));
    const auto data = [](uint32_t word) { return word & 0xFFFFFF; };
    EXPECT_TRUE(std::equal(track.words.begin(), track.words.end(), words.begin(),
                           [&](uint32_t a, uint32_t b) { return data(a) == data(b); }));
    EXPECT_EQ(words[0] >> 24, 0x05u);
    for (size_t f = 1; f < words.size() / 2; ++f) {
      const uint32_t a = words[2 * (f - 1)] >> 24, b = words[2 * f] >> 24;
      ASSERT_TRUE((a == 0x05 && b == 0xFA) || (a == 0xFA && b == 0x05)) << "frame " << f;
      if (int64_t(f) >= frames) {
        EXPECT_EQ(words[2 * f] & 0xFFFFFF, 0x969600u);
        EXPECT_EQ(words[2 * f + 1], words[2 * f]);
      }
    }
    worker_->cancel();
  }
}

// Cycles of an odd number of frames: silent cycles inside a DoP track turn
// the markers, a start after a start goes on from the last one played, and
// a slot whose markers would not go on from the silence waits one cycle.
// The device receives one unbroken marker sequence and every data frame.
TEST_F(PreoutWorkerTest, DoPMarkersRunOnAcrossOddCyclesSilenceAndRestarts) {
  auto shape = stereo(32, 4, 176400);
  shape.frames = 511;
  std::vector<uint32_t> words, data;
  const auto take = [&](std::vector<std::vector<uint8_t>> cycle) {
    const auto w = wordsOf(cycle[0]);
    words.insert(words.end(), w.begin(), w.end());
    RunLoop::main().runPending();
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(testing::Message() << "start " << run);
    player_ = std::make_shared<TestPlayer>();
    const auto track = DoPStream::make(3 * 511 + 100 + run);
    for (uint32_t w : track.words) data.push_back(w & 0xFFFFFF);
    const auto buffer = queue(std::vector<int32_t>(track.words.begin(), track.words.end()), 32, false);
    start(shape, {32, 176400, true});
    for (int i = 0; i < 3; ++i) take(publishedCycle());
    for (int i = 0; i < 2 + run; ++i) take(device_->cycle());
    (*buffer)->markAsFull();
    ASSERT_TRUE(test::eventually([&] { return worker_->producerIdx() >= 4; }));
    for (int i = 0; i < 5; ++i) take(device_->cycle());
    EXPECT_EQ(worker_->consumerIdx(), 4u);
    worker_->cancel();
  }
  std::vector<uint32_t> played;
  for (size_t f = 0; f < words.size() / 2; ++f) {
    const uint32_t marker = words[2 * f] >> 24;
    ASSERT_TRUE(marker == 0x05 || marker == 0xFA) << "frame " << f;
    ASSERT_EQ(words[2 * f + 1] >> 24, marker) << "frame " << f;
    if (f > 0) {
      ASSERT_NE(words[2 * (f - 1)] >> 24, marker) << "frame " << f;
    }
    if ((words[2 * f] & 0xFFFF00) != 0x969600u) {
      played.push_back(words[2 * f] & 0xFFFFFF);
      played.push_back(words[2 * f + 1] & 0xFFFFFF);
    }
  }
  EXPECT_TRUE(played == data);
}

// A paused DoP track goes on with DoP silence in step with its markers; the
// real frames come back in order after it.
TEST_F(PreoutWorkerTest, PausedDoPKeepsTheMarkersAlternating) {
  const auto track = DoPStream::make(60 * 512);
  player_->append(test::bufferWith(*pool_, *test::chunkOfWords(track.words), true));
  start(stereo(32, 4, 176400), {32, 176400, true});
  std::vector<uint32_t> words = wordsOf(pull(3));
  player_->paused = true;
  const auto paused = wordsOf(pull(60));
  player_->paused = false;
  const auto resumed = wordsOf(pull(60));
  words.insert(words.end(), paused.begin(), paused.end());
  words.insert(words.end(), resumed.begin(), resumed.end());
  std::vector<uint32_t> real;
  int64_t silent = 0;
  for (size_t f = 0; f < words.size() / 2; ++f) {
    if (f > 0) {
      const uint32_t a = words[2 * (f - 1)] >> 24, b = words[2 * f] >> 24;
      ASSERT_TRUE((a == 0x05 && b == 0xFA) || (a == 0xFA && b == 0x05)) << "frame " << f;
    }
    if ((words[2 * f] & 0xFFFFFF) == 0x969600u) {
      ++silent;
    } else {
      real.push_back(words[2 * f]);
      real.push_back(words[2 * f + 1]);
    }
  }
  EXPECT_GT(silent, 0);
  EXPECT_TRUE(std::equal(real.begin(), real.end(), track.words.begin()));
}

// Which converter a fill takes: the plain one at 100 %, the dithering one
// under software volume or when the chain carries more bits than the
// device, never for DSD.
TEST_F(PreoutWorkerTest, VolumeAndBitDepthChooseTheDitheringConverter) {
  struct Case {
    const char* label;
    double volume;
    PreoutChainFormat chain;
    bool marked;
  };
  for (const Case& c : std::vector<Case>{{"bit-perfect", 100.0, {32, 44100, false}, false},
                                         {"software volume", 99.0, {32, 44100, false}, true},
                                         {"more bits than the device", 100.0, {64, 44100, false}, true},
                                         {"DSD under volume", 50.0, {64, 44100, true}, false}}) {
    SCOPED_TRACE(c.label);
    player_ = std::make_shared<TestPlayer>();
    player_->volume = c.volume;
    // DoP for the DSD chain: its markers pass as they are.
    const auto dop = DoPStream::make(1024);
    const std::vector<int32_t> samples = c.chain.dsd
                                             ? std::vector<int32_t>(dop.words.begin(), dop.words.end())
                                             : test::signalFrames(0, 1024, 32);
    queue(samples, 32, true);
    start(stereo(32, 4), c.chain);
    const auto bytes = pull(2);
    if (c.marked) {
      EXPECT_EQ(bytes, std::vector<uint8_t>(bytes.size(), test::MarkingConverter::kMark));
    } else {
      EXPECT_EQ(bytes, test::deviceBytes(samples, 32, 4));
    }
    // Every chunk of the fills came from the worker's locked scratch set.
    EXPECT_EQ(worker_->scratchMisses(), 0u);
    worker_->cancel();
  }
}

TEST_F(PreoutWorkerTest, OnlyChainsOfTheConfiguredKindMayFollowGaplessly) {
  ASSERT_TRUE(configure(stereo(32, 4), {24, 44100, false}));
  struct Case {
    const char* label;
    PreoutChainFormat chain;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"same kind", {16, 44100, false}, true},
                                         {"DSD behind PCM", {24, 44100, true}, false},
                                         {"dither behind plain", {64, 44100, false}, false},
                                         {"another rate", {24, 48000, false}, false}}) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(worker_->acceptsChainFormat(c.chain), c.accepted);
  }
}

// Left and right land on their own channels and streams; the device's
// other channels stay silent.
TEST_F(PreoutWorkerTest, FramesLandOnTheDevicesStereoChannels) {
  const auto samples = test::signalFrames(0, 512, 32);
  const auto word = [&](size_t i) { return uint32_t(samples[i]); };
  {
    SCOPED_TRACE("channels 3 and 4 of an eight-channel stream");
    ManualDevice::Shape shape;
    shape.format = test::integerFormat(32, 4, 8);
    shape.streamChannels = {8};
    shape.leftChannel = 3;
    shape.rightChannel = 4;
    queue(samples, 32, true);
    start(shape, {32, 44100, false});
    const auto out = wordsOf(publishedCycle()[0]);
    ASSERT_EQ(out.size(), 512u * 8);
    for (size_t f = 0; f < 512; ++f) {
      for (size_t ch = 0; ch < 8; ++ch) {
        const uint32_t expected = ch == 2 ? word(2 * f) : ch == 3 ? word(2 * f + 1) : 0;
        ASSERT_EQ(out[8 * f + ch], expected) << "frame " << f << " channel " << ch;
      }
    }
    worker_->cancel();
  }
  {
    SCOPED_TRACE("one mono stream per side");
    player_ = std::make_shared<TestPlayer>();
    ManualDevice::Shape shape;
    shape.format = test::integerFormat(32, 4, 1);
    shape.streamChannels = {1, 1};
    shape.rightStream = 1;
    shape.leftChannel = 1;
    shape.rightChannel = 2;
    queue(samples, 32, true);
    start(shape, {32, 44100, false});
    const auto out = publishedCycle();
    const auto left = wordsOf(out[0]), right = wordsOf(out[1]);
    ASSERT_EQ(left.size(), 512u);
    ASSERT_EQ(right.size(), 512u);
    for (size_t f = 0; f < 512; ++f) {
      ASSERT_EQ(left[f], word(2 * f)) << "frame " << f;
      ASSERT_EQ(right[f], word(2 * f + 1)) << "frame " << f;
    }
  }
}

TEST_F(PreoutWorkerTest, DeviceValuesThatDescribeNoRingAreRefused) {
  struct Case {
    const char* label;
    int64_t frames, rate;
    bool listReadable;
    int64_t rightChannel;
  };
  for (const Case& c : std::vector<Case>{{"no frames per cycle", 0, 44100, true, 2},
                                         {"no rate", 512, 0, true, 2},
                                         {"stream configuration unreadable", 512, 44100, false, 2},
                                         {"right channel outside its stream", 512, 44100, true, 3},
                                         {"cycle larger than the work chunk", 400000, 44100, true, 2}}) {
    SCOPED_TRACE(c.label);
    log_->clear();
    ManualDevice::Shape shape = stereo(16, 2);
    shape.frames = c.frames;
    shape.rate = c.rate;
    shape.listReadable = c.listReadable;
    shape.rightChannel = c.rightChannel;
    EXPECT_FALSE(configure(shape));
    worker_->start();
    EXPECT_EQ(device_->starts(), 0);
    EXPECT_EQ(worker_->totalBuffers(), 0);
    EXPECT_TRUE(log_->contains("Could not configure Preout on device: Manual DAC"));
  }
}

// The callback never copies more than a slot: a larger device buffer gets
// silence after the slot, a smaller one the slot's start; both are counted.
TEST_F(PreoutWorkerTest, CallbackStaysInsideTheSlotWhenTheDeviceBufferSizeDiffers) {
  const auto samples = test::signalFrames(0, 5000, 16);
  const auto bytes = test::deviceBytes(samples, 16, 2);
  queue(samples, 16, true);
  start(stereo(16, 2));
  ASSERT_TRUE(test::eventually([&] { return worker_->producerIdx() >= 3; }));
  const auto larger = device_->cycle(1024)[0];
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 2048, larger.begin()));
  EXPECT_EQ(std::vector<uint8_t>(larger.begin() + 2048, larger.end()), std::vector<uint8_t>(2048, 0));
  const auto smaller = device_->cycle(256)[0];
  EXPECT_TRUE(std::equal(smaller.begin(), smaller.end(), bytes.begin() + 2048));
  const auto next = publishedCycle()[0];
  EXPECT_TRUE(std::equal(next.begin(), next.end(), bytes.begin() + 4096));
  EXPECT_EQ(worker_->sizeMismatches(), 2u);
  EXPECT_TRUE(test::eventually([&] {
    device_->cycle();
    return log_->contains("Device buffer size differs from the Preout slot on device: Manual DAC");
  }));
}

// With nothing to fill, the fill task waits: one device cycle when there is
// nothing to give, 125 ms when the ring is full. A spinning task would run
// thousands of times in the same span; the bounds hold however slow the
// machine is.
TEST_F(PreoutWorkerTest, NothingToFillNeverSpins) {
  const auto span = std::chrono::seconds(2);
  {
    SCOPED_TRACE("not playing");
    player_->playing = false;
    start(stereo(16, 2));
    const uint64_t before = worker_->fillRuns();
    ProcessClock::sleepFor(span);
    EXPECT_LE(worker_->fillRuns() - before, uint64_t(2.0 / (512.0 / 44100.0)) + 10);
    worker_->cancel();
  }
  {
    SCOPED_TRACE("ring full");
    player_ = std::make_shared<TestPlayer>();
    queue(test::signalFrames(0, 30000, 16), 16, true);
    start(stereo(16, 2));
    ASSERT_TRUE(
        test::eventually([&] { return worker_->producerIdx() == uint64_t(worker_->totalBuffers()); }));
    const uint64_t before = worker_->fillRuns();
    ProcessClock::sleepFor(span);
    EXPECT_LE(worker_->fillRuns() - before, uint64_t(2.0 / 0.125) + 10);
  }
}

}  // namespace
}  // namespace orvalis

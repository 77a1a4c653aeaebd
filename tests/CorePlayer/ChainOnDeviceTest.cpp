// The chain over the real file reader on generated files, and the device
// proxy over the simulated driver: what the device is set to, what the
// buffers receive, sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoreAudioSupport/AudioDevice.h"
#include "CoreAudioSupport/CoreAudioOutputAdvancedPreferences.h"
#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CorePlayer/AudioChain.h"
#include "CorePlayer/ChainTestSupport.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/FileURL.h"
#include "CorePlayer/records/PlaybackContext.h"
#include "CorePlayer/records/TrackContext.h"
#include "Plugins/CoreAudioFileIO/CoreAudioFileIOStrategy.h"
#include "dsd/DSDCapability.h"
#include "platform/hal/simulated/SimulatedDriverTestSupport.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoXSRCPlugin.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"
#include "support/TestSupport.h"
#include "support/audio/AudioFixtures.h"
#include "support/hybrid/HybridFiles.h"

namespace orvalis {
namespace {

using Event = test::RecordingDelegate::Event;

// Frames in one second at 44.1 kHz. Tests at 88.2 kHz count in it too, where two of them make a
// second.
constexpr uint64_t kSecond = 44100;

// A stereo device with 16- and 24-bit formats, mixable, from 44.1 to
// 192 kHz; at 16 bits and 44.1 kHz, not hogged.
const char* const kDevice = R"({ "devices": [ { "name": "Chain DAC", "uid": "chain-dac", "nominalRate": 44100,
  "transport": "usb ", "bufferFrameSize": 512, "bufferFrameSizeRange": [14, 4096], "hogPid": -1,
  "streams": [ { "startingChannel": 1, "channels": 2, "current": 0, "formats": [
    { "bits": 16, "bytes": 2, "type": "int", "mixable": true, "rates": [44100, 48000, 88200, 96000, 176400, 192000] },
    { "bits": 24, "bytes": 4, "type": "int", "mixable": true, "rates": [44100, 48000, 88200, 96000, 176400, 192000] }
  ] } ] } ] })";

// Each test gets its own simulated driver, temporary directory and preferences, then follows the
// same path: write a file, build a chain on it, configure the device, read to the end and compare
// the buffers that were reported ready.
class ChainOnDeviceTest : public ::testing::Test {
 protected:
  // The driver is a member initialised before this body runs, because the device is looked up by
  // its UID in it below. The advanced preferences are registered before the defaults are
  // committed.
  ChainOnDeviceTest() : driver(kDevice) {
    CorePlayerPreferences::instance().registerDefaults();
    const auto advanced = CoreAudioOutputAdvancedPreferences::instance();
    advanced->registerDefaults();
    advanced->registerService();
    settings->commitDefaults();
    SampleRateConverterRepository::instance().removeAllForTesting();
    SoXSRCPlugin().onLoad();
    prefs().setSrcStrategy("SoX 14.3.2 VHQ Linear");
    prefs().setPow2Upsampling(false);
    device = OutputDeviceProxy::buildWithOutputDevice(
        AudioDevice::buildWithAudioDeviceID(driver.id("chain-dac"), nullptr));
    // Buffers of 4.5 seconds at 88.2 kHz.
    pool = AudioChainBufferRepository::buildWithBufferBytes(int64_t(9 * kSecond * 16), 3);
  }

  // Delegate calls must all have arrived on the main thread. The device is shut down here, while
  // the simulated driver still exists.
  void TearDown() override {
    EXPECT_EQ(delegate.offMainThreadCalls(), 0);
    if (device) device->shutdown();
  }

  static CorePlayerPreferences& prefs() { return CorePlayerPreferences::instance(); }

  // A WAV file of `seconds` of 16-bit noise at `rate`.
  std::string writeNoise(int rate, double seconds) {
    // The signal is kept as the reference for later comparison. Ten seconds at 44100 give 441000
    // frames, rounded so that a fractional product cannot lose one. The file name is fixed, so a
    // second call replaces both the file and the signal.
    signal = test::makeNoiseSignal(rate, 2, 16, int64_t(std::llround(seconds * rate)));
    const auto path = dir / "noise.wav";
    EXPECT_EQ(test::writeAudioFile(path, test::AudioFileKind::wav, signal), "");
    return fileURLFromPath(path.string());
  }

  std::shared_ptr<AudioChain> build(const std::shared_ptr<TrackContext>& track,
                                    std::shared_ptr<DSDCapability> capability = nullptr) {
    reader = CoreAudioFileIOStrategy::buildWithTrackContext(track, std::move(capability));
    // An ASSERT cannot be used in a function that returns a value, hence the expectation followed
    // by a null return, which callers catch with their own ASSERT.
    EXPECT_NE(reader, nullptr);
    if (!reader) return nullptr;
    auto chain = AudioChain::buildWithPlaybackContext(PlaybackContext(track, reader), device, pool);
    if (chain) chain->setDelegate(&delegate);
    return chain;
  }

  // Keeps the order in which the delegate recorded the events, which the tests rely on when they
  // check starting frames.
  std::vector<std::shared_ptr<AudioChainBufferProxy>> readyBuffers() const {
    std::vector<std::shared_ptr<AudioChainBufferProxy>> out;
    for (const Event& e : delegate.events()) {
      if (e.kind == Event::ready) out.push_back(e.buffer);
    }
    return out;
  }

  // Reading finishes asynchronously, so the main loop is pumped until a done event is recorded.
  // False means that none came, and the buffers should not be examined.
  bool readToTheEnd(AudioChain& chain) {
    chain.start();
    return test::pumpUntil([&] { return delegate.count(Event::done) >= 1; });
  }

  test::ScopedCapturingLogger log;
  test::ScopedTestSettings settings;
  test::ScopedSimulatedDriver driver;
  test::TempDir dir;
  std::shared_ptr<OutputDeviceProxy> device;
  std::shared_ptr<AudioChainBufferRepository> pool;
  std::shared_ptr<CoreAudioFileIOStrategy> reader;
  test::PcmSignal signal;
  test::RecordingDelegate delegate;
};

TEST_F(ChainOnDeviceTest, TenSecondsFillThreeBuffersBitForBit) {
  // Buffers of 4.5 seconds at the file's rate.
  pool = AudioChainBufferRepository::buildWithBufferBytes(int64_t(kSecond * 9 / 2 * 16), 3);
  auto track = std::make_shared<SimpleTrackContext>(writeNoise(44100, 10.0));
  auto chain = build(track);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->outputRate(), 44100);
  EXPECT_EQ(chain->trueBitDepth(), 16u);
  // Not hogged yet: the device is taken and set.
  EXPECT_TRUE(chain->deviceRequiresReconfiguration());
  chain->configureDevice();
  EXPECT_TRUE(device->isHogged());
  EXPECT_EQ(device->sampleRate(), 44100);
  EXPECT_EQ(device->physicalFormat().fmt.mBitsPerChannel, 16u);
  EXPECT_TRUE(chain->audioFilters().empty());
  ASSERT_TRUE(readToTheEnd(*chain));

  const auto buffers = readyBuffers();
  ASSERT_EQ(buffers.size(), 3u);
  // A buffer has room for 4.5 seconds but is handed over at 4, since the half second left cannot
  // take another chunk. Ten seconds therefore split into 4, 4 and 2.
  const uint64_t starts[] = {0, 4 * kSecond, 8 * kSecond};
  const uint64_t lengths[] = {4 * kSecond, 4 * kSecond, 2 * kSecond};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const AudioChainBuffer& b = buffers[i]->buffer();
    EXPECT_EQ(b.startingFrame(), starts[i]);
    EXPECT_EQ(b.producerPos(), lengths[i]);
    // True for the last buffer as well, though it holds only 2 seconds: full means that no more
    // will be written, not that no space is left.
    EXPECT_TRUE(b.isFull());
    EXPECT_EQ(b.trackTotalFrames(), 10 * kSecond);
    const auto* samples = reinterpret_cast<const double*>(b.buffer());
    // Mismatches are counted and checked once, so a broken chain gives one failure per buffer
    // instead of one per frame. The comparison has no tolerance, since nothing may alter the
    // samples on this path.
    int64_t wrong = 0;
    for (uint64_t j = 0; j < b.producerPos(); ++j) {
      const auto frame = int64_t(b.startingFrame() + j);
      if (samples[2 * j] != signal.valueAt(frame, 0) || samples[2 * j + 1] != signal.valueAt(frame, 1))
        ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
  EXPECT_TRUE(reader->eof());
}

TEST_F(ChainOnDeviceTest, AQueuedTrackNeedsNoSetUpOnlyWhenTheDeviceAlreadyFits) {
  auto track = std::make_shared<SimpleTrackContext>(writeNoise(44100, 1.0));
  auto first = build(track);
  ASSERT_NE(first, nullptr);
  first->configureDevice();
  // The device keeps the rate, format and hog state set through this chain after the chain is
  // gone, which is what the next one is measured against.
  first.reset();

  auto same = build(std::make_shared<SimpleTrackContext>(track->url()));
  ASSERT_NE(same, nullptr);
  EXPECT_FALSE(same->deviceRequiresReconfiguration());
  EXPECT_EQ(same->buffer()->buffer().sampleRate(), 44100.0);
  same.reset();

  // This rewrites the noise file at 48000 while the device still stands at 44100, so the rate
  // alone calls for a new set-up.
  auto other = build(std::make_shared<SimpleTrackContext>(writeNoise(48000, 1.0)));
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->deviceRequiresReconfiguration());
}

TEST_F(ChainOnDeviceTest, AResampledTrackFromItsMiddleStartsAtTwiceItsPosition) {
  prefs().setForcedUpsampling(88200);
  auto track = std::make_shared<SimpleTrackContext>(writeNoise(44100, 14.0));
  auto chain = build(track);
  ASSERT_NE(chain, nullptr);
  // The seek comes after the chain is built but before the device is configured and the first
  // buffer examined. Frame 441000 of the file becomes 882000 at the doubled rate.
  reader->seek(10.0);
  ASSERT_EQ(reader->currentFrame(), 10 * kSecond);
  EXPECT_EQ(chain->outputRate(), 88200);
  // Resampling yields full doubles, so the depth is 64 whatever the file had, and the device is
  // put in its deepest format, 24 bits.
  EXPECT_EQ(chain->trueBitDepth(), 64u);
  chain->configureDevice();
  EXPECT_EQ(device->sampleRate(), 88200);
  EXPECT_EQ(device->physicalFormat().fmt.mBitsPerChannel, 24u);
  ASSERT_EQ(chain->audioFilters().size(), 1u);
  EXPECT_EQ(chain->buffer()->buffer().startingFrame(), 882000u);
  EXPECT_EQ(chain->buffer()->buffer().trackTotalFrames(), 28 * kSecond);
  ASSERT_TRUE(readToTheEnd(*chain));

  // Four seconds doubled, the converter's last frames included; the last
  // of them found the first buffer without room for another chunk.
  uint64_t next = 882000;
  // Each buffer must start where the previous one ended, so a gap or an overlap fails here. How
  // many buffers there are is left open. The sum of 352800 frames is the 4 remaining seconds at
  // 88200, ending at frame 1234800, the track's total.
  for (const auto& b : readyBuffers()) {
    EXPECT_EQ(b->buffer().startingFrame(), next);
    EXPECT_EQ(b->buffer().sampleRate(), 88200.0);
    EXPECT_TRUE(b->buffer().isFull());
    next += b->buffer().producerPos();
  }
  EXPECT_EQ(next - 882000, 8 * kSecond);
}

TEST_F(ChainOnDeviceTest, ADSDTrackReachesTheBuffersUntouched) {
  test::HybridAtoms atoms;
  // One second of DSD64: 2822400 bits per channel, or 352800 bytes.
  atoms.dsd = test::makeDSDStream(2, 2822400 / 8);
  const auto path = dir / "hybrid.m4a";
  ASSERT_EQ(test::writeHybridFile(path, atoms), "");
  auto capability = std::make_shared<DSDCapabilityRecord>();
  capability->setDsd64Enabled(true);
  auto track = std::make_shared<SimpleTrackContext>(fileURLFromPath(path.string()));
  // Options a DSD chain ignores.
  track->setInvertPolarity(true);
  track->setMonophonic(true);
  track->setVolumeAdjustment(-3.0);
  auto chain = build(track, capability);
  ASSERT_NE(chain, nullptr);
  ASSERT_TRUE(reader->dsd());
  // DoP packs 16 DSD bits into each 24-bit sample, the other 8 being a marker, so 2822400 / 16
  // gives 176400 frames a second. A 16-bit device format could not carry it.
  EXPECT_EQ(chain->outputRate(), 176400);
  EXPECT_EQ(chain->trueBitDepth(), 24u);
  EXPECT_TRUE(chain->deviceRequiresReconfiguration());
  chain->configureDevice();
  EXPECT_EQ(device->sampleRate(), 176400);
  EXPECT_EQ(device->physicalFormat().fmt.mBitsPerChannel, 24u);
  EXPECT_TRUE(chain->audioFilters().empty());
  ASSERT_TRUE(readToTheEnd(*chain));

  // The same file read again by a reader of its own, chunk by chunk.
  auto again = CoreAudioFileIOStrategy::buildWithTrackContext(track, capability);
  ASSERT_NE(again, nullptr);
  std::vector<double> expected;
  // A null chunk ends the loop. The chunk counts frames, so twice that many doubles are copied.
  while (auto chunk = again->readChunk()) {
    expected.insert(expected.end(), chunk->buffer(), chunk->buffer() + 2 * chunk->samples());
  }
  const auto buffers = readyBuffers();
  // One second is 176400 frames and a buffer of this pool holds 396900, so a single one is enough.
  ASSERT_EQ(buffers.size(), 1u);
  const AudioChainBuffer& b = buffers[0]->buffer();
  // Must hold before the memcmp below, which would otherwise read past the shorter of the two.
  ASSERT_EQ(b.producerPos() * 2, expected.size());
  EXPECT_EQ(b.producerPos(), 176400u);
  // Compares bytes, not values, so even a change of sign on a zero would show.
  EXPECT_EQ(std::memcmp(b.buffer(), expected.data(), expected.size() * sizeof(double)), 0);
  // No gain reaches DoP frames.
  EXPECT_EQ(b.volumeAdjustment(), 0.0);
}

}  // namespace
}  // namespace orvalis

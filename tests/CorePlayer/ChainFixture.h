/*
 * Builds audio chains for tests out of a generated track, a fake device and a small pool of
 * buffers, with no audio file or hardware involved. The constructor first resets preferences and
 * resamplers; a test then changes what it needs through prefs(), gets a proxy from makeDevice()
 * and hands it to build(). The fake device, the generated reader and the delegate stay reachable
 * as members, so a test can examine both ends of the chain after running it.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "CoreAudioSupport/OutputDeviceProxy.h"
#include "CorePlayer/AudioChain.h"
#include "CorePlayer/ChainTestSupport.h"
#include "CorePlayer/records/AudioChainBufferProxy.h"
#include "CorePlayer/records/AudioChainBufferRepository.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "CorePlayer/records/PlaybackContext.h"
#include "CorePlayer/records/TrackContext.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoXSRCPlugin.h"
#include "support/CapturingLogger.h"
#include "support/ScopedTestSettings.h"

namespace orvalis::test {

inline const std::vector<int64_t> k44To192 = {44100, 48000, 88200, 96000, 176400, 192000};

// 16- and 24-bit integer formats at each rate, in that order.
inline std::vector<AudioFormat> integerFormatsAt(const std::vector<int64_t>& rates) {
  std::vector<AudioFormat> formats;
  for (int64_t rate : rates) {
    formats.push_back(pcmFormat(double(rate), 16));
    formats.push_back(pcmFormat(double(rate), 24));
  }
  return formats;
}

// Settings as a launch leaves them, the SoX resamplers registered and
// configured, the log captured, and a small pool of buffers of
// `bufferFrames` frames each.
class ChainFixture : public ::testing::Test {
 protected:
  // A frame takes 16 bytes, two channels of 8-byte doubles, so the default 44100 frames give
  // buffers of 705600 bytes. The repository is emptied before the plug-in loads, which leaves no
  // converters from an earlier test, and the strategy is chosen after the defaults are committed.
  explicit ChainFixture(uint64_t bufferFrames = 44100, int bufferCount = 3) {
    CorePlayerPreferences::instance().registerDefaults();
    settings->commitDefaults();
    auto& converters = SampleRateConverterRepository::instance();
    converters.removeAllForTesting();
    SoXSRCPlugin().onLoad();
    prefs().setSrcStrategy("SoX 14.3.2 VHQ Linear");
    pool = AudioChainBufferRepository::buildWithBufferBytes(int64_t(bufferFrames * 16), bufferCount);
  }

  static CorePlayerPreferences& prefs() { return CorePlayerPreferences::instance(); }

  // A device offering `rates` in 16 and 24 bits, currently at `rate` and
  // `bits`, behind the real proxy.
  std::shared_ptr<OutputDeviceProxy> makeDevice(int64_t rate, uint32_t bits, bool hogged = true,
                                                std::vector<int64_t> rates = k44To192) {
    // Each call replaces the fake held here, so the member refers to the latest device only.
    fakeDevice = std::make_shared<FakeOutputDevice>(rates, integerFormatsAt(rates),
                                                    pcmFormat(double(rate), bits), hogged);
    return OutputDeviceProxy::buildWithOutputDevice(fakeDevice);
  }

  // Without a track, one is made from the shape's URL. A track that is passed in has its volume
  // adjustment overwritten by the shape's. The result may be null, so callers check it before use.
  std::shared_ptr<AudioChain> build(const GeneratedStrategy::Shape& shape,
                                    std::shared_ptr<OutputDeviceProxy> device,
                                    const std::shared_ptr<TrackContext>& track = nullptr) {
    auto context = track ? track : std::make_shared<SimpleTrackContext>(shape.url);
    context->setVolumeAdjustment(shape.volumeAdjustment);
    reader = std::make_shared<GeneratedStrategy>(shape);
    auto chain =
        AudioChain::buildWithPlaybackContext(PlaybackContext(context, reader), std::move(device), pool);
    if (chain) chain->setDelegate(&delegate);
    return chain;
  }

  // Declared first, so it exists before the constructor body commits defaults through it and is
  // destroyed after the other members.
  ScopedTestSettings settings;
  ScopedCapturingLogger logger;
  std::shared_ptr<AudioChainBufferRepository> pool;
  std::shared_ptr<FakeOutputDevice> fakeDevice;
  std::shared_ptr<GeneratedStrategy> reader;
  RecordingDelegate delegate;
};

}  // namespace orvalis::test

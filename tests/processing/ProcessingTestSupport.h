#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CorePlayer/records/AudioChunk.h"
#include "CorePlayer/records/CanonicalFormat.h"
#include "CorePlayer/records/CorePlayerPreferences.h"
#include "processing/AudioFilter.h"
#include "processing/FormatConverter.h"
#include "processing/SampleRateConverter.h"
#include "support/ScopedTestSettings.h"

namespace orvalis::test {

// A chunk holding these interleaved stereo samples.
inline std::shared_ptr<AudioChunk> chunkOf(const std::vector<double>& samples) {
  auto c = AudioChunk::buildWithSampleCapacity(int64_t(samples.size() / 2));
  EXPECT_NE(c, nullptr);
  std::copy(samples.begin(), samples.end(), c->buffer());
  return c;
}

inline std::vector<double> samplesOf(const AudioChunk& c) {
  return std::vector<double>(c.buffer(), c.buffer() + 2 * c.samples());
}

// Runs chunks through filters as the reading operation does, then flushes
// with null for as long as the last filter yields chunks. All output samples.
inline std::vector<double> runChain(const std::vector<AudioFilter*>& filters,
                                    const std::vector<std::shared_ptr<AudioChunk>>& input,
                                    int* flushCalls = nullptr) {
  std::vector<double> out;
  auto pass = [&](std::shared_ptr<AudioChunk> c) {
    for (AudioFilter* f : filters) c = f->applyWithCurrentChunk(std::move(c));
    if (c) {
      const auto s = samplesOf(*c);
      out.insert(out.end(), s.begin(), s.end());
      c->dispose();
    }
    return c != nullptr;
  };
  for (const auto& c : input) pass(c);
  int calls = 0;
  while (++calls < 100 && pass(nullptr)) {
  }
  if (flushCalls) *flushCalls = calls;
  return out;
}

// An empty settings store with the core player's defaults, as at launch.
class PreferencesFixture : public ::testing::Test {
 protected:
  PreferencesFixture() {
    CorePlayerPreferences::instance().registerDefaults();
    settings_->commitDefaults();
  }
  ScopedTestSettings settings_;
  CorePlayerPreferences& prefs_ = CorePlayerPreferences::instance();
};

// Stand-ins for the platform classes that live in the plugin libraries.
class PassThroughSRC final : public SampleRateConverter {
 public:
  static std::string name() { return "Core Audio"; }
  static int64_t maximumOutputRate() { return 192000; }
  static std::unique_ptr<PassThroughSRC> buildWithInputRate(double in, double out) {
    auto c = std::make_unique<PassThroughSRC>();
    c->in_ = in;
    c->out_ = out;
    return c;
  }
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override {
    return chunk;
  }
  double inputRate() const override { return in_; }
  double outputRate() const override { return out_; }

 private:
  double in_ = 0, out_ = 0;
};

// "No Dither" that keeps the canonical doubles, so what a dithering stage
// added can be read back exactly; refuses an output of 0 bits.
class CanonicalCopyConverter final : public FormatConverter {
 public:
  static std::string name() { return "No Dither"; }
  static std::unique_ptr<CanonicalCopyConverter> buildWithInputFormat(const AudioStreamBasicDescription& in,
                                                                      const AudioStreamBasicDescription& out,
                                                                      uint32_t) {
    if (out.mBitsPerChannel == 0) return nullptr;
    auto c = std::make_unique<CanonicalCopyConverter>();
    c->in_ = in;
    c->out_ = out;
    return c;
  }
  std::shared_ptr<AudioChunk> applyWithCurrentChunk(std::shared_ptr<AudioChunk> chunk) override {
    return chunk;
  }
  AudioStreamBasicDescription inputFormat() const override { return in_; }
  AudioStreamBasicDescription outputFormat() const override { return out_; }

 private:
  AudioStreamBasicDescription in_, out_;
};

}  // namespace orvalis::test

/*
 * Runs canonical interleaved stereo doubles through the platform and own format converters and
 * checks the device integers or floats that come out. Samples enter through chunkOf, pass a
 * converter built for one device layout, and return through bytesOf to be compared with source
 * integers, a noise spectrum or another converter's bytes. The fixture empties the shared
 * converter repository and loads two plugins before each test, since lookups by name depend on
 * those registrations. Its captured log tells a silent refusal from a reported fallback. The last
 * test stands outside the fixture and fills both repositories itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "CorePlayer/records/CanonicalFormat.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverter.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioFormatConverterPlugin.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioNoiseShapingFormatConverter.h"
#include "Plugins/CoreAudioFormatConverter/CoreAudioTPDFFormatConverter.h"
#include "Plugins/CoreAudioSRC/CoreAudioSRCPlugin.h"
#include "platform/toolbox/convert/SignalAnalysis.h"
#include "processing/FormatConverterRepository.h"
#include "processing/OrvalisFormatConverterPlugin.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoXSRCPlugin.h"
#include "processing/TPDFFormatConverter.h"
#include "support/CapturingLogger.h"

namespace orvalis {
namespace {

// Input format of every converter built here. Its rate equals the one device() sets, so no test
// asks a converter to resample.
const AudioStreamBasicDescription kCanonical = CanonicalFormat::canonicalFormatWithSampleRate(44100);

// Describes an interleaved stereo PCM layout. bits is the valid depth and container the bytes that
// hold one sample, so device(24, 4, ...) has 24 valid bits in 4 bytes and 8 bytes per frame, while
// device(24, 3, ...) has 6 bytes per frame.
AudioStreamBasicDescription device(uint32_t bits, uint32_t container, uint32_t flags) {
  AudioStreamBasicDescription f;
  f.mSampleRate = 44100;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = flags;
  f.mBytesPerPacket = f.mBytesPerFrame = 2 * container;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = 2;
  f.mBitsPerChannel = bits;
  return f;
}

// Without the packed or high-aligned flag, a sample narrower than its container sits in the low
// bits. Tests pass kSigned alone to ask for that layout.
constexpr uint32_t kSigned = kAudioFormatFlagIsSignedInteger;
constexpr uint32_t kPacked = kSigned | kAudioFormatFlagIsPacked;
constexpr uint32_t kBig = kAudioFormatFlagIsBigEndian;
constexpr uint32_t kHigh = kAudioFormatFlagIsAlignedHigh;
constexpr uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

// The capacity counts stereo frames, hence the halving: 64 doubles make 32 frames. The vector must
// hold an even number of values, because it is copied whole.
std::shared_ptr<AudioChunk> chunkOf(const std::vector<double>& samples) {
  auto c = AudioChunk::buildWithSampleCapacity(int64_t(samples.size() / 2));
  std::copy(samples.begin(), samples.end(), c->buffer());
  return c;
}

// Copies the bytes out, so the result stays valid after a temporary chunk is gone at the end of
// the calling expression.
std::vector<uint8_t> bytesOf(const AudioChunk& c) {
  return {c.rawBuffer(), c.rawBuffer() + c.bufferSize()};
}

// Reads sample i of a device layout back as the integer it holds (valid bits
// only, sign-extended), independently of the converter.
int64_t readInteger(const std::vector<uint8_t>& bytes, size_t i, const AudioStreamBasicDescription& f) {
  const uint32_t container = f.mBytesPerFrame / f.mChannelsPerFrame;
  uint64_t w = 0;
  for (uint32_t b = 0; b < container; ++b) {
    const uint8_t byte = bytes[i * container + b];
    // Byte b has weight 8*b in little-endian order and 8*(container-1-b) in big-endian order. The
    // bytes 00 00 80 FF read as little-endian give 0xFF800000.
    w |= uint64_t(byte) << (8 * ((f.mFormatFlags & kBig) ? container - 1 - b : b));
  }
  const uint32_t width = container * 8;
  // Moves the container's top bit up to bit 63, then shifts back arithmetically so that the sign
  // fills the upper bits. For a 4-byte container, 0xFF800000 becomes -8388608.
  int64_t v = int64_t(w << (64 - width)) >> (64 - width);
  // High-aligned samples carry their padding below the valid bits; 24 bits in 32 drop the lowest
  // 8. Low-aligned samples already have their value after the sign extension.
  if (f.mFormatFlags & kHigh) v >>= (width - f.mBitsPerChannel);
  return v;
}

class CoreAudioFormatConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FormatConverterRepository::instance().removeAllForTesting();
    CoreAudioFormatConverterPlugin().onLoad();
    OrvalisFormatConverterPlugin().onLoad();
  }
  test::ScopedCapturingLogger log_;
};

// One row of the bit transparency test. sourceBits must not exceed the device's bits per channel,
// because their difference is used as a left shift count. The label becomes part of the test name,
// so it keeps to letters, digits and underscores.
struct Transparency {
  const char* label;
  uint32_t sourceBits;
  AudioStreamBasicDescription out;
};

class BitTransparencyTest : public CoreAudioFormatConverterTest,
                            public ::testing::WithParamInterface<Transparency> {};

// Without dither, volume or resampling, integers made canonical come back as
// the very same integers in every integer layout deep enough for them.
TEST_P(BitTransparencyTest, SourceIntegersReachTheDeviceUnchanged) {
  const Transparency& t = GetParam();
  // For 16 bits this gives 32767 and -32768. The extremes and their neighbours are listed
  // explicitly, as random draws would rarely hit them at 24 or 32 bits.
  const int64_t max = (int64_t(1) << (t.sourceBits - 1)) - 1, min = -max - 1;
  std::vector<int64_t> values = {min, max, -1, 0, 1, min + 1, max - 1};
  // A fixed seed keeps the values the same on each run. The list is filled to 64, an even number,
  // so it splits into 32 whole stereo frames.
  std::mt19937_64 rng(3);
  while (values.size() < 64) values.push_back(int64_t(rng() % uint64_t(max - min + 1)) + min);
  std::vector<double> samples;
  // Divides by 2^(sourceBits-1), so -32768 becomes -1.0 and 32767 becomes 32767/32768. The
  // division is exact, since a double holds integers of up to 32 bits and a power of two changes
  // just the exponent.
  for (int64_t v : values) samples.push_back(double(v) / std::ldexp(1.0, int(t.sourceBits) - 1));

  const auto cls = FormatConverterRepository::noDitherFormatConverter();
  ASSERT_TRUE(cls.has_value());
  auto c = cls->buildWithInputFormat(kCanonical, t.out, t.out.mBitsPerChannel);
  ASSERT_NE(c, nullptr);
  auto out = c->applyWithCurrentChunk(chunkOf(samples));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->bufferSize(), int64_t(values.size() / 2 * t.out.mBytesPerFrame));
  const auto bytes = bytesOf(*out);
  for (size_t i = 0; i < values.size(); ++i) {
    // A deeper device holds the same level as a larger integer. The 16-bit value 1 on a 24-bit
    // device must read 256, a shift by 8, with zeros in the added low bits.
    ASSERT_EQ(readInteger(bytes, i, t.out), values[i] << (t.out.mBitsPerChannel - t.sourceBits)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BitTransparencyTest,
    ::testing::Values(Transparency{"s16_to_s16", 16, device(16, 2, kPacked)},
                      Transparency{"s16_to_s16be", 16, device(16, 2, kPacked | kBig)},
                      Transparency{"s16_to_s24packed", 16, device(24, 3, kPacked)},
                      Transparency{"s24_to_s24packed", 24, device(24, 3, kPacked)},
                      Transparency{"s24_to_s24packedbe", 24, device(24, 3, kPacked | kBig)},
                      Transparency{"s24_to_s24in32low", 24, device(24, 4, kSigned)},
                      Transparency{"s24_to_s24in32lowbe", 24, device(24, 4, kSigned | kBig)},
                      Transparency{"s24_to_s24in32high", 24, device(24, 4, kSigned | kHigh)},
                      Transparency{"s16_to_s24in32low", 16, device(24, 4, kSigned)},
                      Transparency{"s24_to_s32", 24, device(32, 4, kPacked)},
                      Transparency{"s32_to_s32", 32, device(32, 4, kPacked)},
                      Transparency{"s32_to_s32be", 32, device(32, 4, kPacked | kBig)},
                      Transparency{"s20_to_s20in24low", 20, device(20, 3, kSigned)}),
    [](const auto& info) { return std::string(info.param.label); });

// For a low-aligned layout the converter's own output format is high-aligned, and the samples are
// then shifted down by the padding, 32 - 24 = 8 bits. Full-scale negative 0x80000000 must become
// 0xFF800000; a shift that ignored the sign would leave 00 in the top byte. A packed layout has no
// padding, so its shift is 0 and its format is unchanged.
TEST_F(CoreAudioFormatConverterTest, LowAlignedContainersAreShiftedDownWithTheSign) {
  struct Case {
    uint32_t flags;
    std::vector<uint8_t> fullScaleNegative;
  } cases[] = {{kSigned, {0x00, 0x00, 0x80, 0xFF}}, {kSigned | kBig, {0xFF, 0x80, 0x00, 0x00}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    auto c = CoreAudioFormatConverter::buildWithInputFormat(kCanonical, device(24, 4, k.flags), 24);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bitShift(), 8u);
    EXPECT_EQ(c->outputFormat().mFormatFlags, k.flags | kHigh);
    const auto bytes = bytesOf(*c->applyWithCurrentChunk(chunkOf({-1.0, 0.5})));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), k.fullScaleNegative);
  }
  auto packed = CoreAudioFormatConverter::buildWithInputFormat(kCanonical, device(24, 3, kPacked), 24);
  EXPECT_EQ(packed->bitShift(), 0u);
  EXPECT_EQ(packed->outputFormat(), device(24, 3, kPacked));
}

// Covers input with nothing to convert and an output format that is not linear PCM. Both answer
// null, and the log must stay empty throughout.
TEST_F(CoreAudioFormatConverterTest, NullAndEmptyChunksYieldNull) {
  auto c = CoreAudioFormatConverter::buildWithInputFormat(kCanonical, device(16, 2, kPacked), 16);
  EXPECT_EQ(c->applyWithCurrentChunk(nullptr), nullptr);
  auto empty = AudioChunk::buildWithSampleCapacity(4);
  empty->truncateToSamples(0);
  EXPECT_EQ(c->applyWithCurrentChunk(empty), nullptr);
  AudioStreamBasicDescription aac = device(16, 2, kPacked);
  aac.mFormatID = fourCharCode("aac ");
  EXPECT_EQ(CoreAudioFormatConverter::buildWithInputFormat(kCanonical, aac, 16), nullptr);
  EXPECT_TRUE(log_->messages().empty()) << "a refused converter is not logged";
}

TEST_F(CoreAudioFormatConverterTest, DitherIsSetUpWhereTheFloatsAreQuantised) {
  // 16-bit device, TPDF: one stage dithering at 16 bits.
  auto tpdf = CoreAudioTPDFFormatConverter::buildWithInputFormat(kCanonical, device(16, 2, kPacked), 16);
  auto* one = dynamic_cast<CoreAudioTPDFFormatConverter*>(tpdf.get());
  ASSERT_NE(one, nullptr);
  // Integer output is quantised in the one stage that also dithers, so no second stage exists.
  EXPECT_EQ(one->second(), nullptr);
  EXPECT_EQ(const_cast<CoreAudioFormatConverter*>(one->first())->converter().dithering(),
            DitherAlgorithm::tpdf);
  EXPECT_EQ(const_cast<CoreAudioFormatConverter*>(one->first())->converter().ditherBitDepth(), 16u);

  // 32-bit float device with 24 physical bits, noise shaping: float -> 24-bit
  // packed integers with dither -> float.
  auto shaped =
      CoreAudioNoiseShapingFormatConverter::buildWithInputFormat(kCanonical, device(32, 4, kFloat), 24);
  auto* two = dynamic_cast<CoreAudioNoiseShapingFormatConverter*>(shaped.get());
  ASSERT_NE(two, nullptr);
  ASSERT_NE(two->second(), nullptr);
  // The physical depth, 24, decides the intermediate integers: 3 bytes per sample and 6 per stereo
  // frame. The second stage turns these back into the 32-bit floats the device takes.
  EXPECT_EQ(two->first()->outputFormat().mBitsPerChannel, 24u);
  EXPECT_EQ(two->first()->outputFormat().mBytesPerFrame, 6u);
  EXPECT_EQ(two->outputFormat(), device(32, 4, kFloat));
  std::vector<double> signal(2048);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = 0.3 * std::sin(0.01 * double(i));
  const auto out = shaped->applyWithCurrentChunk(chunkOf(signal));
  ASSERT_EQ(out->bufferSize(), int64_t(signal.size() * 4));
  for (size_t i = 0; i < signal.size(); ++i) {
    float f;
    std::memcpy(&f, out->rawBuffer() + 4 * i, 4);
    // 8388608 is 2^23, the number of 24-bit steps per unit. A float represents each 24-bit integer
    // exactly, so a sample that passed through the integer stage gives a whole number here, and
    // the comparison with its rounded value needs no tolerance.
    const double steps = double(f) * 8388608;
    ASSERT_EQ(steps, std::round(steps)) << "on the 24-bit grid";
    ASSERT_NEAR(f, signal[i], 40.0 / 8388608) << "shaped noise stays small";
  }
  EXPECT_TRUE(log_->messages().empty());
}

// Depths the platform stages cannot dither at fall back to a plain converter,
// logged under the class that was asked for; 0 must not become noise.
TEST_F(CoreAudioFormatConverterTest, UnusableDepthsFallBackToThePlainConverter) {
  // Each row pairs a converter class with a depth it must decline: 32 bits, 0, a depth above the
  // device's own, or 20 bits on a float device.
  struct Case {
    const char* cls;
    AudioStreamBasicDescription out;
    uint32_t bits;
  } cases[] = {{"CoreAudio (TPDF Dither)", device(32, 4, kPacked), 32},
               {"CoreAudio (TPDF Dither)", device(16, 2, kPacked), 0},
               {"CoreAudio (Noise Shaped Dither)", device(24, 3, kPacked), 0},
               {"CoreAudio (Noise Shaped Dither)", device(16, 2, kPacked), 24},
               {"CoreAudio (Noise Shaped Dither)", device(32, 4, kFloat), 20}};
  std::vector<double> signal(512);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = 0.25 * std::sin(0.05 * double(i));
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.cls << " at " << k.bits);
    // Several rows share a class name, so a message left from the previous row would satisfy the
    // log check below.
    log_->clear();
    auto c = FormatConverterRepository::instance().strategyForName(k.cls)->buildWithInputFormat(
        kCanonical, k.out, k.bits);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(dynamic_cast<CoreAudioFormatConverter*>(c.get()), nullptr);
    EXPECT_TRUE(log_->contains(std::string(k.cls) + " could not configure dithering"));
    auto plain = CoreAudioFormatConverter::buildWithInputFormat(kCanonical, k.out, k.bits);
    // Equal bytes show that no dither was added. Both sides get the same signal, and any noise
    // would make them differ.
    EXPECT_EQ(bytesOf(*c->applyWithCurrentChunk(chunkOf(signal))),
              bytesOf(*plain->applyWithCurrentChunk(chunkOf(signal))));
  }
}

// The own TPDF converter has the real converter add its dither, clip and
// encode in one pass: the bytes are those of dithering and clipping the
// doubles first and converting them after, through a chunk and straight
// into memory alike, in every integer layout, with NaN, infinities and
// peaks beyond full scale, and with the dither carried from chunk to chunk.
TEST_F(CoreAudioFormatConverterTest, OwnTpdfInOnePassEqualsDitherThenClipThenConvert) {
  const AudioStreamBasicDescription outs[] = {device(16, 2, kPacked),        device(24, 3, kPacked),
                                              device(24, 4, kSigned),        device(24, 4, kSigned | kHigh),
                                              device(32, 4, kPacked),        device(16, 2, kPacked | kBig),
                                              device(24, 4, kSigned | kBig), device(20, 3, kSigned | kHigh)};
  constexpr size_t kFrames = 3000;
  std::vector<double> signal(2 * kFrames);
  // The amplitude of 1.2 drives peaks past full scale, so clipping takes part in the comparison.
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = 1.2 * std::sin(0.013 * double(i));
  const double specials[] = {std::nan(""), INFINITY, -INFINITY, -0.0, 1.0, -1.0, 0.5 / 32768, -0.5 / 32768};
  // The spacing of 7 is odd, so the special values fall alternately on the left and right
  // channels: index 100 is left, 107 is right.
  for (size_t k = 0; k < std::size(specials); ++k) signal[100 + 7 * k] = specials[k];
  for (const auto& out : outs) {
    SCOPED_TRACE(testing::Message() << out.mBitsPerChannel << " bits in " << out.mBytesPerFrame / 2
                                    << " bytes, flags " << out.mFormatFlags);
    const uint32_t bits = out.mBitsPerChannel;
    auto reference = TPDFFormatConverter::buildWithInputFormat(kCanonical, out, bits);
    auto onePass = TPDFFormatConverter::buildWithInputFormat(kCanonical, out, bits);
    auto into = TPDFFormatConverter::buildWithInputFormat(kCanonical, out, bits);
    auto inPlace = TPDFFormatConverter::buildWithInputFormat(kCanonical, out, bits);
    auto plain = CoreAudioFormatConverter::buildWithInputFormat(kCanonical, out, bits);
    ASSERT_TRUE(reference && onePass && into && inPlace && plain);
    // The same seed puts the four dithering converters at the same start of the sequence; without
    // it their bytes could not be compared.
    inPlace->seed(7);
    ASSERT_TRUE(into->convertsInto());
    reference->seed(7);
    onePass->seed(7);
    into->seed(7);
    // Kept outside the chunk loop so the second chunk begins with the last dither value of the
    // first. A converter that restarted its dither per chunk would differ at that point.
    double last = 0;
    for (int chunk = 0; chunk < 2; ++chunk) {
      SCOPED_TRACE(chunk);
      std::vector<double> dithered = signal;
      for (size_t f = 0; f < kFrames; ++f) {
        // One value is drawn per frame and used for both channels. Drawing one per sample would
        // put the reference out of step with the converters under test.
        const double r = reference->dither();
        for (size_t c = 0; c < 2; ++c) {
          // Adds the difference from the previous frame's value, which gives the dither its
          // high-pass shape.
          double v = dithered[2 * f + c] + (r - last);
          // Clips after the dither is added, so 1.2 ends at 1.0 and the infinities at the limits.
          // Both comparisons are false for NaN, which therefore reaches the plain converter
          // unchanged.
          v = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
          dithered[2 * f + c] = v;
        }
        last = r;
      }
      const auto expected = bytesOf(*plain->applyWithCurrentChunk(chunkOf(dithered)));
      EXPECT_EQ(bytesOf(*onePass->applyWithCurrentChunk(chunkOf(signal))), expected);
      // Eight spare bytes filled with 0xEE follow the expected size, so a write past the end shows
      // up.
      std::vector<uint8_t> direct(expected.size() + 8, 0xEE);
      EXPECT_EQ(into->applyInto(chunkOf(signal), nullptr, direct.data(), expected.size()), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), direct.begin()));
      EXPECT_EQ(direct[expected.size()], 0xEE) << "nothing written past the frames";
      // Read where they lie (a chain buffer's frames), which stay as they were.
      const std::vector<double> source = signal;
      std::vector<uint8_t> fromFrames(expected.size() + 8, 0xEE);
      // The length is given in frames, not doubles: 3000 here for 6000 values.
      EXPECT_EQ(inPlace->convertFramesInto(source.data(), int64_t(kFrames), nullptr, fromFrames.data(),
                                           expected.size()),
                expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fromFrames.begin()));
      EXPECT_EQ(fromFrames[expected.size()], 0xEE);
      // Compares bytes because the signal contains NaN, which is unequal to itself under ==.
      EXPECT_EQ(std::memcmp(source.data(), signal.data(), signal.size() * sizeof(double)), 0);
      // Too little room: nothing is written.
      EXPECT_EQ(plain->applyInto(chunkOf(signal), nullptr, direct.data(), expected.size() - 1), 0u);
    }
  }
}

TEST_F(CoreAudioFormatConverterTest, OwnTpdfConverterDithersThroughTheRealConverter) {
  // A 24-bit quiet sine (2.5 LSB at 16 bits) to a 16-bit device: the odd
  // harmonics of plain rounding must vanish into the noise under the dither.
  // Each harmonic's power, averaged over 32 periodograms, against the noise
  // in the bands on either side of it (the high-pass dither's floor is not
  // flat).
  const size_t n = 65536, bin = 1000, blocks = 32;
  std::vector<double> in(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const double x = 2.5 / 32768 * std::sin(2 * std::numbers::pi * double(bin) * double(i) / double(n));
    // Rounds to 24-bit steps, where the peak is 640 steps. That is fine detail a 16-bit output
    // cannot hold without rounding it again.
    in[2 * i] = in[2 * i + 1] = std::round(x * 8388608) / 8388608;
  }
  // Takes ownership of the converter and feeds it the same input 32 times. Dither runs on between
  // blocks, so averaging steadies the noise, while distortion repeats and stays put.
  auto harmonics = [&](std::unique_ptr<FormatConverter> c) {
    std::vector<double> p(n / 2 + 1, 0.0);
    for (size_t block = 0; block < blocks; ++block) {
      const auto out = c->applyWithCurrentChunk(chunkOf(in));
      std::vector<double> left(n);
      for (size_t i = 0; i < n; ++i) {
        int16_t s;
        // A 16-bit stereo frame takes 4 bytes and the left sample comes first.
        std::memcpy(&s, out->rawBuffer() + 4 * i, 2);
        left[i] = s;
      }
      const auto one = test::powerSpectrum(left);
      for (size_t k = 0; k < p.size(); ++k) p[k] += one[k];
    }
    double worst = 0;
    // Visits odd harmonics while the upper band still fits the spectrum of 32769 bins. The last is
    // h = 31, whose band ends at 31061; 33 would need bin 33061.
    for (size_t h = 3; h * bin + 61 < p.size(); h += 2) {
      const size_t k = h * bin;
      // Keeps the largest ratio of a harmonic to the mean of its two side bands. The bands leave
      // out the bins next to the harmonic. A harmonic level with the noise gives a ratio of 1, or
      // 0 dB.
      worst =
          std::max(worst, p[k] / ((test::bandMean(p, k - 60, k - 2) + test::bandMean(p, k + 3, k + 61)) / 2));
    }
    return test::toDb(worst);
  };
  const auto out16 = device(16, 2, kPacked);
  auto own = TPDFFormatConverter::buildWithInputFormat(kCanonical, out16, 16);
  ASSERT_NE(own, nullptr);
  own->seed(2024);
  const double plain = harmonics(CoreAudioFormatConverter::buildWithInputFormat(kCanonical, out16, 16));
  const double ownDb = harmonics(std::move(own));
  const double platform =
      harmonics(CoreAudioTPDFFormatConverter::buildWithInputFormat(kCanonical, out16, 16));
  std::printf("worst odd harmonic over noise: plain %.1f dB, own TPDF %.1f dB, platform TPDF %.1f dB\n",
              plain, ownDb, platform);
  // Guards the two limits below: if plain rounding showed no strong harmonics, low figures for the
  // dithered converters would prove nothing.
  EXPECT_GT(plain, 30.0) << "the measurement sees distortion";
  EXPECT_LT(platform, 4.0);
  EXPECT_LT(ownDb, 4.0);
}

// The repositories are shared across the process, so both are emptied first to drop what earlier
// tests registered. Whole vectors are compared, so an extra name, a missing one or a changed order
// fails too.
TEST(ProcessingPlugins, RegisterTheirClassesUnderTheStoredNames) {
  SampleRateConverterRepository::instance().removeAllForTesting();
  FormatConverterRepository::instance().removeAllForTesting();
  OrvalisFormatConverterPlugin().onLoad();
  CoreAudioFormatConverterPlugin().onLoad();
  CoreAudioSRCPlugin().onLoad();
  SoXSRCPlugin().onLoad();
  EXPECT_EQ(SampleRateConverterRepository::instance().sampleRateConverterNames(),
            (std::vector<std::string>{"Core Audio", "SoX 14.3.2 VHQ Intermediate", "SoX 14.3.2 VHQ Linear",
                                      "SoX 14.3.2 VHQ Minimum"}));
  EXPECT_EQ(FormatConverterRepository::instance().formatConverterNames(),
            (std::vector<std::string>{"CoreAudio (Noise Shaped Dither)", "CoreAudio (TPDF Dither)",
                                      "No Dither", "Triangular High Pass Dither"}));
}

}  // namespace
}  // namespace orvalis

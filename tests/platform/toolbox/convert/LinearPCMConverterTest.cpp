/*
 * Tests the conversion of linear PCM between canonical doubles and the integer and float layouts
 * of devices, with and without dither. The helpers at the top build format descriptions, create a
 * converter and run a buffer through it; the tests then compare bytes, values or noise statistics.
 * Exact conversions are checked against bytes worked out separately. Dithered ones are judged by
 * their error in steps of the dither depth, which ditherErrors gathers from a seeded converter,
 * and finally against ScalarDither. That reference must use the same seed and visit samples in the
 * same interleaved order, because each sample draws from one shared generator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/toolbox/convert/LinearPCMConverter.h"
#include "platform/toolbox/convert/SignalAnalysis.h"

namespace orvalis {
namespace {

// Interleaved and in native byte order: a stereo frame is 2 x 8 = 16 bytes, and a packet is one
// frame.
AudioStreamBasicDescription doubles(double rate = 44100, uint32_t channels = 2) {
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = f.mBytesPerFrame = 8 * channels;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 64;
  return f;
}

// bits is the valid depth and container the bytes per sample. The packed flag is set only when the
// two agree: 24 bits in 3 bytes is packed, 24 in 4 is not.
AudioStreamBasicDescription integers(uint32_t bits, uint32_t container, uint32_t extraFlags,
                                     double rate = 44100, uint32_t channels = 2) {
  AudioStreamBasicDescription f;
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags =
      kAudioFormatFlagIsSignedInteger | extraFlags | (bits == container * 8 ? kAudioFormatFlagIsPacked : 0);
  f.mBytesPerPacket = f.mBytesPerFrame = container * channels;
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = bits;
  return f;
}

// The 8 bytes per frame are two 4-byte channels. A caller that wants another channel count must
// change the frame and packet sizes along with it.
AudioStreamBasicDescription floats32(uint32_t extraFlags = 0) {
  AudioStreamBasicDescription f = doubles();
  f.mFormatFlags |= extraFlags;
  f.mBytesPerPacket = f.mBytesPerFrame = 8;
  f.mBitsPerChannel = 32;
  return f;
}

// EXPECT is used because the ASSERT macros cannot return a value from a function like this one.
std::unique_ptr<LinearPCMConverter> make(const AudioStreamBasicDescription& in,
                                         const AudioStreamBasicDescription& out) {
  std::unique_ptr<LinearPCMConverter> c;
  EXPECT_EQ(LinearPCMConverter::create(in, out, c), ConvertStatus::ok);
  return c;
}

std::vector<uint8_t> convert(LinearPCMConverter& c, const void* in, uint32_t inBytes) {
  uint32_t size = 0;
  EXPECT_EQ(c.calculateOutputBufferSize(inBytes, size), ConvertStatus::ok);
  std::vector<uint8_t> out(size);
  // This argument goes both ways: the room available on entry, the bytes written on return.
  uint32_t written = size;
  EXPECT_EQ(c.convertBuffer(in, inBytes, out.data(), written), ConvertStatus::ok);
  EXPECT_EQ(written, size);
  return out;
}

std::vector<uint8_t> convertDoubles(LinearPCMConverter& c, const std::vector<double>& in) {
  return convert(c, in.data(), uint32_t(in.size() * sizeof(double)));
}

// The bytes a device expects for one sample, written out independently of
// the converter: value placed in its container, then stored in byte order.
std::vector<uint8_t> expectedBytes(int64_t value, uint32_t bits, uint32_t container, bool alignedHigh,
                                   bool bigEndian) {
  // The mask keeps the low container bytes, sign extension included: -2^23 in 4 bytes becomes
  // FF800000. Working in 64 bits keeps the shift by 32 valid for a 4-byte container.
  uint64_t word = uint64_t(value) & ((uint64_t(1) << (container * 8)) - 1);
  // Aligned high, the value moves up by the unused bits: 24 in 32 shifts by 8, so -2^23 becomes
  // 80000000.
  if (alignedHigh)
    word = (uint64_t(value) << (container * 8 - bits)) & ((uint64_t(1) << (container * 8)) - 1);
  std::vector<uint8_t> b(container);
  // Lowest byte first, whatever the byte order of the machine running the test.
  for (uint32_t i = 0; i < container; ++i) b[i] = uint8_t(word >> (8 * i));
  if (bigEndian) std::reverse(b.begin(), b.end());
  return b;
}

struct IntegerLayout {
  const char* label;
  uint32_t bits;
  uint32_t container;
  uint32_t flags;  // aligned-high and big-endian
};

class IntegerLayoutTest : public ::testing::TestWithParam<IntegerLayout> {};

// Integers through the canonical doubles and back, byte-identical, with the
// container, alignment and byte order the device asked for.
TEST_P(IntegerLayoutTest, IntegersSurviveTheCanonicalDoublesExactly) {
  const IntegerLayout l = GetParam();
  const bool high = l.flags & kAudioFormatFlagIsAlignedHigh;
  const bool big = l.flags & kAudioFormatFlagIsBigEndian;
  // For 16 bits these are 32767 and -32768. Starting from max avoids needing the positive value
  // 2^(bits-1), which is out of the sample's range.
  const int64_t max = (int64_t(1) << (l.bits - 1)) - 1, min = -max - 1;
  // The ends of the range and their neighbours catch clipping and sign mistakes; the remainders
  // keep the two mixed patterns in range at any depth tested.
  std::vector<int64_t> values = {min, min + 1, -1, 0, 1, max - 1, max, 0x1234 % max, -(0x5678 % max)};
  std::mt19937_64 rng(7);
  // The remainder covers the whole range: at 16 bits it is 0 to 65535, and adding min gives -32768
  // to 32767. The fixed seed repeats the same values on each run.
  for (int i = 0; i < 23; ++i) values.push_back(int64_t(rng() % uint64_t(max - min + 1)) + min);
  // The formats are stereo, so an odd count would end in half a frame. Nine fixed and 23 random
  // values already make 32; this guards later changes to the list.
  if (values.size() % 2) values.push_back(0);
  std::vector<double> in;
  // Dividing by a power of two is exact in a double, and integers of up to 32 bits fit its 53-bit
  // mantissa. That is why the comparisons below can demand equality.
  for (int64_t v : values) in.push_back(double(v) / std::ldexp(1.0, int(l.bits) - 1));

  auto c = make(doubles(), integers(l.bits, l.container, l.flags));
  const auto out = convertDoubles(*c, in);
  std::vector<uint8_t> expected;
  for (int64_t v : values) {
    const auto b = expectedBytes(v, l.bits, l.container, high, big);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  EXPECT_EQ(out, expected);

  // And back to doubles: the very same values.
  auto back = make(integers(l.bits, l.container, l.flags), doubles());
  const auto restored = convert(*back, out.data(), uint32_t(out.size()));
  std::vector<double> r(in.size());
  std::memcpy(r.data(), restored.data(), restored.size());
  EXPECT_EQ(r, in);
}

// The label becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Layouts, IntegerLayoutTest,
    ::testing::Values(
        IntegerLayout{"s16le", 16, 2, 0}, IntegerLayout{"s16be", 16, 2, kAudioFormatFlagIsBigEndian},
        IntegerLayout{"s24packedle", 24, 3, 0},
        IntegerLayout{"s24packedbe", 24, 3, kAudioFormatFlagIsBigEndian},
        IntegerLayout{"s24in32lowle", 24, 4, 0},
        IntegerLayout{"s24in32lowbe", 24, 4, kAudioFormatFlagIsBigEndian},
        IntegerLayout{"s24in32highle", 24, 4, kAudioFormatFlagIsAlignedHigh},
        IntegerLayout{"s24in32highbe", 24, 4, kAudioFormatFlagIsAlignedHigh | kAudioFormatFlagIsBigEndian},
        IntegerLayout{"s20in24low", 20, 3, 0},
        IntegerLayout{"s20in24high", 20, 3, kAudioFormatFlagIsAlignedHigh},
        IntegerLayout{"s16in32high", 16, 4, kAudioFormatFlagIsAlignedHigh}, IntegerLayout{"s32le", 32, 4, 0},
        IntegerLayout{"s32be", 32, 4, kAudioFormatFlagIsBigEndian}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LinearPCMConverter, GoldenWordsFor24BitsIn32) {
  // A full-scale negative sample: -2^23 in the low 24 bits, sign extended.
  const std::vector<double> in = {-1.0, 0.5};
  // -1.0 scales to -2^23, the word FF800000, and 0.5 to 2^22, the word 00400000; both appear here
  // lowest byte first.
  auto low = make(doubles(), integers(24, 4, 0));
  EXPECT_EQ(convertDoubles(*low, in), (std::vector<uint8_t>{0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x40, 0x00}));
  auto lowBig = make(doubles(), integers(24, 4, kAudioFormatFlagIsBigEndian));
  EXPECT_EQ(convertDoubles(*lowBig, in),
            (std::vector<uint8_t>{0xFF, 0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00}));
  // Shifted up by 8 bits, the words are 80000000 and 40000000, and the unused byte is zero.
  auto high = make(doubles(), integers(24, 4, kAudioFormatFlagIsAlignedHigh));
  EXPECT_EQ(convertDoubles(*high, in),
            (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}));
}

TEST(LinearPCMConverter, RoundsToNearestAndClipsAtFullScale) {
  // One step at 16 bits. Full scale 1.0 would be 32768, one more than the type holds, so it must
  // clip to 32767, while -1.0 fits exactly.
  const double lsb = 1.0 / 32768;
  // Halves go to the even neighbour, as lrint rounds; NaN is silence.
  struct Case {
    double in;
    int16_t out;
  } cases[] = {{1.0, 32767},         {1.7, 32767},           {-1.0, -32768},    {-3.0, -32768},
               {0.4 * lsb, 0},       {0.6 * lsb, 1},         {-0.6 * lsb, -1},  {100.4 * lsb, 100},
               {-100.6 * lsb, -101}, {32766.7 * lsb, 32767}, {INFINITY, 32767}, {-INFINITY, -32768},
               {0.5 * lsb, 0},       {1.5 * lsb, 2},         {2.5 * lsb, 2},    {-1.5 * lsb, -2},
               {-2.5 * lsb, -2},     {32767.5 * lsb, 32767}, {-0.0, 0},         {std::nan(""), 0}};
  // Mono, so that a single sample is a whole frame.
  auto c = make(doubles(44100, 1), integers(16, 2, 0, 44100, 1));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    const auto out = convertDoubles(*c, {k.in});
    int16_t v;
    std::memcpy(&v, out.data(), 2);
    EXPECT_EQ(v, k.out);
  }
}

TEST(LinearPCMConverter, WritesFloatsInEitherByteOrder) {
  const std::vector<double> in = {0.25, -1.5};
  auto little = make(doubles(), floats32());
  auto big = make(doubles(), floats32(kAudioFormatFlagIsBigEndian));
  const auto l = convertDoubles(*little, in), b = convertDoubles(*big, in);
  float f[2];
  std::memcpy(f, l.data(), 8);
  EXPECT_EQ(f[0], 0.25f);
  EXPECT_EQ(f[1], -1.5f);  // floats are not clipped: the device takes them as they are
  // The four bytes of the first float must be the same ones in reverse.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b[i], l[3 - i]);
}

TEST(LinearPCMConverter, IntegersBecomeFloatsExactly) {
  // The second stage of a dithered 32-bit output: b-bit integers into floats.
  const std::vector<uint8_t> s24 = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F};  // -2^23, 2^23 - 1
  auto c = make(integers(24, 3, 0), floats32());
  const auto out = convert(*c, s24.data(), 6);
  float f[2];
  std::memcpy(f, out.data(), 8);
  EXPECT_EQ(f[0], -1.0f);
  // 2^23 - 1 needs 23 significant bits and a float holds 24, so nothing is lost to rounding.
  EXPECT_EQ(double(f[1]), double(8388607) / 8388608);
}

TEST(LinearPCMConverter, RefusesWhatItCannotConvert) {
  std::unique_ptr<LinearPCMConverter> c;
  // Each description starts valid and has one property spoiled, so a refusal points to that
  // property.
  auto unsignedInts = integers(16, 2, 0);
  unsignedInts.mFormatFlags &= ~kAudioFormatFlagIsSignedInteger;
  auto nonInterleaved = integers(16, 2, kAudioFormatFlagIsNonInterleaved);
  auto otherId = integers(16, 2, 0);
  otherId.mFormatID = fourCharCode("aac ");
  // 20 bits do not fill the 24 of a 3-byte container, so the packed flag contradicts the sizes.
  auto packedButNarrow = integers(20, 3, 0);
  packedButNarrow.mFormatFlags |= kAudioFormatFlagIsPacked;
  auto oddBytes = integers(20, 3, 0);
  oddBytes.mBytesPerFrame = oddBytes.mBytesPerPacket = 5;  // 20 bits packed into 2.5 bytes
  // The last two are valid layouts that differ from the input in rate or channel count, neither of
  // which this converter changes.
  const AudioStreamBasicDescription bad[] = {unsignedInts,
                                             nonInterleaved,
                                             otherId,
                                             packedButNarrow,
                                             oddBytes,
                                             integers(16, 2, 0, 48000),
                                             integers(16, 2, 0, 44100, 1)};
  for (const auto& out : bad) {
    EXPECT_EQ(LinearPCMConverter::create(doubles(), out, c), ConvertStatus::formatNotSupported);
  }
  EXPECT_EQ(LinearPCMConverter::create(otherId, doubles(), c), ConvertStatus::formatNotSupported);
}

TEST(LinearPCMConverter, ChecksSizes) {
  auto c = make(doubles(), integers(24, 3, 0));
  uint32_t size = 0;
  // 160 bytes are 20 doubles, and 20 samples of 3 bytes make 60. 17 bytes are refused because a
  // stereo input frame takes 16.
  EXPECT_EQ(c->calculateOutputBufferSize(160, size), ConvertStatus::ok);
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(c->calculateOutputBufferSize(17, size), ConvertStatus::badInputSize);
  std::vector<double> in(20, 0.0);
  std::vector<uint8_t> out(59);
  // One byte less than the 60 needed.
  uint32_t room = 59;
  EXPECT_EQ(c->convertBuffer(in.data(), 160, out.data(), room), ConvertStatus::outputTooSmall);
}

TEST(LinearPCMConverter, RefusesDitherDepthsThatCannotBeScaled) {
  auto c = make(doubles(), integers(24, 4, 0));
  // Zero is no depth, and 25 and 33 are more than the 24 valid bits of the output.
  for (uint32_t bits : {0u, 25u, 33u}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(c->setDitherBitDepth(bits), ConvertStatus::badPropertyValue);
  }
  // A refused value leaves the earlier setting alone: still 0 here, and still 16 after the second
  // refusal below.
  EXPECT_EQ(c->ditherBitDepth(), 0u);
  EXPECT_EQ(c->setDithering(3), ConvertStatus::badPropertyValue);
  EXPECT_EQ(c->setDitherBitDepth(16), ConvertStatus::ok);
  EXPECT_EQ(c->setDitherBitDepth(0), ConvertStatus::badPropertyValue);
  EXPECT_EQ(c->ditherBitDepth(), 16u);
}

// Output error of a conversion to 16 bits, in LSB, per sample: dithered into
// a 24-bit container (so the quantisation depth shows), plain into 16 bits.
std::vector<double> ditherErrors(DitherAlgorithm algorithm, const std::vector<double>& in,
                                 double rate = 44100, uint32_t channels = 1) {
  const bool plain = algorithm == DitherAlgorithm::none;
  // The plain case uses a 16-bit output so that ordinary rounding happens at the same depth as the
  // dither.
  auto c = make(doubles(rate, channels),
                plain ? integers(16, 2, 0, rate, channels) : integers(24, 4, 0, rate, channels));
  if (!plain) {
    EXPECT_EQ(c->setDithering(uint32_t(algorithm)), ConvertStatus::ok);
    EXPECT_EQ(c->setDitherBitDepth(16), ConvertStatus::ok);
    // The fixed seed makes the statistics repeatable, so the tolerances of the tests cannot fail
    // by chance from run to run.
    c->seedDither(12345);
  }
  const auto out = convertDoubles(*c, in);
  std::vector<double> e(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    double q;
    if (plain) {
      int16_t w;
      std::memcpy(&w, out.data() + 2 * i, 2);
      q = w;
    } else {
      int32_t w;
      std::memcpy(&w, out.data() + 4 * i, 4);
      // A 16-bit step is 2^8 = 256 units of a 24-bit word, so a sample of 100 steps reads 25600. A
      // remainder would mean that finer bits got through.
      EXPECT_EQ(w % 256, 0) << "quantised at the dither depth";
      q = w / 256;
    }
    // Both sides are in 16-bit steps, so e is in LSB for either output.
    e[i] = q - in[i] * 32768;
  }
  return e;
}

TEST(LinearPCMConverter, TpdfDitherMakesTheErrorIndependentOfTheSignal) {
  // With +-1 LSB triangular dither the error's mean is 0 and its power 1/4
  // LSB^2 whatever the input, and it never exceeds 1.5 LSB.
  for (double offset : {0.0, 0.25, 0.5, 0.8}) {
    SCOPED_TRACE(offset);
    // A constant input holds the same fraction of a step throughout, which is where undithered
    // rounding would give a constant error.
    const std::vector<double> in(200000, (100 + offset) / 32768);
    const auto e = ditherErrors(DitherAlgorithm::tpdf, in);
    double mean = 0, power = 0, worst = 0;
    for (double x : e) mean += x, power += x * x, worst = std::max(worst, std::abs(x));
    mean /= double(e.size());
    power /= double(e.size());
    EXPECT_NEAR(mean, 0.0, 0.01);
    // The dither contributes 1/6 and the rounding 1/12, together 1/4. The worst case is 1 from the
    // dither plus 0.5 from rounding.
    EXPECT_NEAR(power, 0.25, 0.01);
    EXPECT_LT(worst, 1.5);
  }
}

TEST(LinearPCMConverter, TpdfDitherDensityIsTriangular) {
  // At an input on the half step the rounding error is +-0.5: the dither
  // itself shows through as d = e -/+ 0.5; check its histogram instead on an
  // exact-step input, where e = round(d): P(0) = 3/4, P(+-1) = 1/8 each.
  const std::vector<double> in(400000, 100.0 / 32768);
  const auto e = ditherErrors(DitherAlgorithm::tpdf, in);
  double counts[3] = {};
  for (double x : e) {
    // The input sits exactly on step 100 and the output is a whole step, so the error is an
    // integer without rounding noise.
    ASSERT_TRUE(x == -1 || x == 0 || x == 1) << x;
    // Errors -1, 0 and 1 go to slots 0, 1 and 2.
    counts[int(x) + 1] += 1;
  }
  for (double& c : counts) c /= double(e.size());
  EXPECT_NEAR(counts[0], 0.125, 0.003);
  EXPECT_NEAR(counts[1], 0.75, 0.003);
  EXPECT_NEAR(counts[2], 0.125, 0.003);
}

double highToLowNoiseRatio(DitherAlgorithm algorithm, double rate) {
  const size_t n = 16384, blocks = 8;
  std::vector<double> in(n * blocks);
  // A slow, quiet sine that stays far from clipping. It completes under three cycles per block,
  // well below the low band measured, which starts at bin 256.
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.01 * std::sin(0.001 * double(i));
  const auto e = ditherErrors(algorithm, in, rate);
  std::vector<double> sum(n / 2 + 1, 0.0);
  for (size_t b = 0; b < blocks; ++b) {
    const auto p =
        test::powerSpectrum(std::vector<double>(e.begin() + long(b * n), e.begin() + long((b + 1) * n)));
    // Adding the eight spectra steadies the estimate. No division is needed, because the scale
    // cancels in the ratio of the two bands.
    for (size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
  }
  // Low band 1/32 .. 1/8 of Nyquist (about 0.7-2.8 kHz at 44.1 kHz), top
  // band the last eighth below Nyquist.
  return test::bandMean(sum, n / 2 - n / 16, n / 2) / test::bandMean(sum, n / 64, n / 16);
}

TEST(LinearPCMConverter, NoiseShapingMovesTheNoiseTowardHighFrequencies) {
  struct Case {
    DitherAlgorithm algorithm;
    double rate;
    double minDb, maxDb;
  } cases[] = {{DitherAlgorithm::tpdf, 44100, -1, 1},
               {DitherAlgorithm::noiseShaping, 44100, 25, 60},
               {DitherAlgorithm::noiseShaping, 192000, 25, 80}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.algorithm) << " at " << k.rate);
    const double db = test::toDb(highToLowNoiseRatio(k.algorithm, k.rate));
    EXPECT_GT(db, k.minDb);
    EXPECT_LT(db, k.maxDb);
  }
}

TEST(LinearPCMConverter, NoiseShapingStaysStableAtFullScale) {
  // Clipped peaks must not feed back: the output keeps following the input.
  std::vector<double> in(20000);
  // The peaks go 5% past full scale, about 1638 steps at 16 bits, so the output clips for a
  // stretch in each half cycle.
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = 1.05 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 44100);
  const auto e = ditherErrors(DitherAlgorithm::noiseShaping, in);
  for (size_t i = 0; i < in.size(); ++i) {
    // Near and above full scale the error includes the clipping itself, so only samples below 0.99
    // count. They also cover the recovery right after a clipped peak.
    if (std::abs(in[i]) < 0.99) {
      ASSERT_LT(std::abs(e[i]), 16.0) << i;
    }
  }
}

TEST(LinearPCMConverter, DitheredQuietSineKeepsNoHarmonics) {
  // A 24-bit sine of 2.5 LSB at 16 bits: plain rounding turns it into a
  // staircase full of odd harmonics; either dither leaves only noise there.
  const size_t n = 65536, bin = 1000;
  std::vector<double> in(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = 2.5 / 32768 * std::sin(2 * std::numbers::pi * double(bin) * double(i) / double(n));
    // Rounds to 24-bit steps, since 2^23 = 8388608.
    in[i] = std::round(x * 8388608) / 8388608;
  }
  auto worstHarmonicOverNoise = [&](DitherAlgorithm a) {
    auto e = ditherErrors(a, in);
    for (size_t i = 0; i < n; ++i) e[i] += in[i] * 32768;  // the output itself, in LSB
    const auto p = test::powerSpectrum(e);
    double worst = 0;
    for (size_t h = 2; h <= 9; ++h) {
      const size_t k = h * bin;
      // The noise level is the average of a band on either side, leaving out the harmonic and the
      // bins right beside it.
      const double noise = (test::bandMean(p, k - 60, k - 2) + test::bandMean(p, k + 3, k + 61)) / 2;
      worst = std::max(worst, p[k] / noise);
    }
    return test::toDb(worst);
  };
  // The undithered case is the control: without a clear reading here, the low values below would
  // prove nothing.
  EXPECT_GT(worstHarmonicOverNoise(DitherAlgorithm::none), 30.0) << "the measurement sees distortion";
  EXPECT_LT(worstHarmonicOverNoise(DitherAlgorithm::tpdf), 10.0);
  EXPECT_LT(worstHarmonicOverNoise(DitherAlgorithm::noiseShaping), 10.0);
}

TEST(LinearPCMConverter, ChannelsAreDitheredIndependently) {
  // 50000 stereo frames of silence, so the error is made by the dither alone.
  const std::vector<double> in(100000, 0.0);
  const auto e = ditherErrors(DitherAlgorithm::tpdf, in, 44100, 2);
  double lr = 0, ll = 0;
  // Samples alternate left and right. The ratio of cross product to left power would be 1 if both
  // channels shared their dither, and tends to 0 when they are independent.
  for (size_t i = 0; i < e.size(); i += 2) lr += e[i] * e[i + 1], ll += e[i] * e[i];
  EXPECT_LT(std::abs(lr / ll), 0.02);
}

}  // namespace
}  // namespace orvalis

namespace orvalis {
namespace {

// The dithered encoders, written one sample at a time as the arithmetic
// says: the reference the block-wise encoders must match bit for bit.
struct ScalarDither {
  DitherAlgorithm algorithm;
  uint32_t bits;
  // Feedback weights, the newest error first. Left empty for plain TPDF; shaping needs from one to
  // eight, since the code loops down from h.size() - 1 over eight slots.
  std::vector<double> h;
  // Must not start at zero: shifts and exclusive ors would keep it there, and each draw would give
  // the same number.
  uint64_t rng;
  // One history per channel, while the generator above is shared between channels.
  std::vector<std::array<double, 8>> errors;

  static double bound(double v) {
    // 2^40 is far above any real sample in steps, yet small enough for lrint and for the rounding
    // by addition below.
    constexpr double kLimit = 1099511627776.0;
    // NaN is the one value unequal to itself, so it becomes 0 before clamp, which could not order
    // it.
    v = v == v ? v : 0.0;
    return std::clamp(v, -kLimit, kLimit);
  }
  double tpdf() {
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    const uint64_t r = rng * 0x2545F4914F6CDD1Dull;
    constexpr double k = 1.0 / 4294967296.0;
    // Both halves of one draw become numbers in [0, 1). Their sum less 1 is triangular over [-1,
    // 1): two halves of 0x80000000 give 0.5 + 0.5 - 1 = 0.
    return double(r >> 32) * k + double(r & 0xffffffffu) * k - 1.0;
  }
  // The clipped quantised value of one sample of channel c, in steps.
  double quantise(double x, uint32_t c) {
    const double scale = std::ldexp(1.0, int(bits) - 1);
    double q;
    if (algorithm == DitherAlgorithm::tpdf) {
      // Here the bound is applied after the dither, in the shaped branch before it. The order must
      // match the encoders for the results to agree to the last bit.
      q = double(std::lrint(bound(x * scale + tpdf())));
    } else {
      double* e = errors[c].data();
      const double v = bound(x * scale);
      const double vd = v + tpdf();
      double feedback = 0;
      for (size_t k = 0; k < h.size(); ++k) feedback += h[k] * e[k];
      // The constant is 1.5 x 2^52, where neighbouring doubles are 1 apart. Adding it rounds to a
      // whole step, halves to even, and subtracting it leaves that step: 2.5 gives 2.
      q = (vd - feedback + 6755399441055744.0) - 6755399441055744.0;
      // Moves from the oldest slot down, so no error is overwritten before it has been copied.
      for (size_t k = h.size() - 1; k > 0; --k) e[k] = e[k - 1];
      // The error is taken against the value without dither, so the dither is shaped as well. It
      // uses q before clipping, which keeps clipped peaks out of the feedback.
      e[0] = q - (v - feedback);
    }
    // Clipping comes last: at 16 bits the result lies within -32768 to 32767.
    return std::clamp(q, -scale, scale - 1.0);
  }
};

// Full scale and beyond, NaN and infinities, halves of a step at 16 and 24
// bits, and a loud noisy signal, over more frames than one block holds.
std::vector<double> ditherFixture(uint32_t channels) {
  // The special values come first and are spread over the channels by interleaving. The last ones
  // include inputs half a step beyond either end of the 16-bit range, and one too small to
  // register.
  std::vector<double> in = {
      1.0,  -1.0,        1.5,          -2.0,        std::nan(""),  INFINITY,        -INFINITY,        0.0,
      -0.0, 0.5 / 32768, -0.5 / 32768, 1.5 / 32768, 0.5 / 8388608, 32767.5 / 32768, -32768.5 / 32768, 1e-300};
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(-1.05, 1.05);
  while (in.size() < 1500 * channels) in.push_back(u(g));
  in.resize(1500 * channels);
  return in;
}

struct BitExactCase {
  const char* label;
  DitherAlgorithm algorithm;
  AudioStreamBasicDescription out;
  // May be less than the depth of the output, in which case the lower bits stay zero.
  uint32_t ditherBits;
};

TEST(LinearPCMConverter, DitheredEncodersMatchTheScalarReferenceBitForBit) {
  const uint32_t be = kAudioFormatFlagIsBigEndian;
  const uint32_t high = kAudioFormatFlagIsAlignedHigh;
  using A = DitherAlgorithm;
  std::vector<BitExactCase> cases;
  // Two algorithms, two rates, three channel counts and eight layouts make 96 cases.
  for (const A a : {A::tpdf, A::noiseShaping}) {
    for (const double rate : {44100.0, 192000.0}) {
      for (const uint32_t ch : {2u, 1u, 6u}) {
        cases.push_back({"S16", a, integers(16, 2, 0, rate, ch), 16});
        cases.push_back({"S16 big-endian", a, integers(16, 2, be, rate, ch), 16});
        cases.push_back({"S24 packed", a, integers(24, 3, 0, rate, ch), 24});
        cases.push_back({"S24 in 32 low", a, integers(24, 4, 0, rate, ch), 24});
        cases.push_back({"S24 in 32 high, big-endian", a, integers(24, 4, high | be, rate, ch), 24});
        cases.push_back({"S32 dithered at 24", a, integers(32, 4, 0, rate, ch), 24});
        // floats32 describes 44.1 kHz stereo, so rate, channels and frame sizes are all set again
        // for this case.
        AudioStreamBasicDescription f32 = floats32();
        f32.mSampleRate = rate;
        f32.mChannelsPerFrame = ch;
        f32.mBytesPerFrame = f32.mBytesPerPacket = 4 * ch;
        cases.push_back({"float32 dithered at 24", a, f32, 24});
        AudioStreamBasicDescription f64 = doubles(rate, ch);
        f64.mFormatFlags |= be;
        cases.push_back({"float64 big-endian dithered at 16", a, f64, 16});
      }
    }
  }
  for (const BitExactCase& c : cases) {
    const uint32_t ch = c.out.mChannelsPerFrame;
    SCOPED_TRACE(testing::Message() << c.label << ", " << (c.algorithm == A::tpdf ? "TPDF" : "shaped") << ", "
                                    << c.out.mSampleRate << " Hz, " << ch << " channels");
    auto conv = make(doubles(c.out.mSampleRate, ch), c.out);
    ASSERT_EQ(conv->setDithering(uint32_t(c.algorithm)), ConvertStatus::ok);
    ASSERT_EQ(conv->setDitherBitDepth(c.ditherBits), ConvertStatus::ok);
    conv->seedDither(0x5EED);
    PCMSampleLayout layout;
    ASSERT_TRUE(PCMSampleLayout::fromDescription(c.out, layout));
    // The weights come from the converter itself, so this test checks the arithmetic and not the
    // choice of weights. ref lives outside the loop below, so its state carries over between calls
    // as the converter's does.
    ScalarDither ref{c.algorithm, c.ditherBits,
                     c.algorithm == A::noiseShaping
                         ? LinearPCMConverter::noiseShapingCoefficients(c.out.mSampleRate)
                         : std::vector<double>{},
                     0x5EED, std::vector<std::array<double, 8>>(ch)};
    for (auto& e : ref.errors) e.fill(0.0);
    const auto in = ditherFixture(ch);
    // Two calls: the generator and the shaper's history go on across them.
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(testing::Message() << "call " << call);
      const auto got = convertDoubles(*conv, in);
      std::vector<uint8_t> want;
      for (size_t i = 0; i < in.size(); ++i) {
        // Samples are taken in interleaved order because each one draws from the shared generator;
        // going channel by channel would pair them with other dither values.
        const double q = ref.quantise(in[i], uint32_t(i % ch));
        if (layout.kind == PCMSampleLayout::Kind::signedInteger) {
          // Lifts a dither step to its place in the container: 32 valid bits dithered at 24 move
          // up by 8, plus whatever shift the layout has.
          const uint32_t up = (layout.validBits - c.ditherBits) + layout.shift;
          // Going through int32_t keeps the sign bits, and shifting the unsigned word is well
          // defined for negatives: -1 moved up by 8 is FFFFFF00.
          const uint32_t word = uint32_t(int32_t(q)) << up;
          for (uint32_t b = 0; b < layout.containerBytes; ++b) {
            // Picks which byte of the word comes next: for 3 big-endian bytes the order is 2, 1,
            // 0.
            const uint32_t byte = layout.bigEndian ? layout.containerBytes - 1 - b : b;
            want.push_back(uint8_t(word >> (8 * byte)));
          }
        } else {
          // Back from steps to a fraction of full scale: at 16 bits, 16384 / 32768 = 0.5.
          const double v = q / std::ldexp(1.0, int(c.ditherBits) - 1);
          uint8_t bytes[8];
          if (layout.kind == PCMSampleLayout::Kind::float32) {
            const float f = float(v);
            std::memcpy(bytes, &f, 4);
          } else {
            std::memcpy(bytes, &v, 8);
          }
          const uint32_t n = layout.containerBytes;
          for (uint32_t b = 0; b < n; ++b) want.push_back(bytes[layout.bigEndian ? n - 1 - b : b]);
        }
      }
      // Equal sizes must be settled first, because mismatch reads as many bytes from want as got
      // holds.
      ASSERT_EQ(got.size(), want.size());
      const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
      EXPECT_TRUE(diff.first == got.end()) << "first difference at byte " << (diff.first - got.begin());
    }
  }
}

}  // namespace
}  // namespace orvalis

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ProcessingTestSupport.h"
#include "processing/FormatConverterRepository.h"
#include "processing/OrvalisFormatConverterPlugin.h"
#include "processing/TPDFFormatConverter.h"

namespace orvalis {
namespace {

// The own converter over a "No Dither" that keeps the doubles, so the added
// dither can be read back exactly.
class TPDFFormatConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FormatConverterRepository::instance().removeAllForTesting();
    FormatConverterRepository::instance().registerConverter(
        FormatConverterClass::of<test::CanonicalCopyConverter>(), "No Dither");
    OrvalisFormatConverterPlugin().onLoad();
  }
  std::unique_ptr<TPDFFormatConverter> build(uint32_t bits) {
    auto out = CanonicalFormat::canonicalFormatWithSampleRate(44100);
    auto c = TPDFFormatConverter::buildWithInputFormat(CanonicalFormat::canonicalFormatWithSampleRate(44100),
                                                       out, bits);
    EXPECT_NE(c, nullptr);
    c->seed(99);
    return c;
  }
  // The values added to a silent signal of n frames, left channel; checks
  // that the right channel received the same.
  std::vector<double> addedDither(TPDFFormatConverter& c, size_t frames) {
    auto out = c.applyWithCurrentChunk(test::chunkOf(std::vector<double>(2 * frames, 0.0)));
    std::vector<double> d(frames);
    for (size_t i = 0; i < frames; ++i) {
      d[i] = out->buffer()[2 * i];
      EXPECT_EQ(out->buffer()[2 * i + 1], d[i]) << "both channels alike";
    }
    return d;
  }
};

TEST_F(TPDFFormatConverterTest, AddsDifferencesOfSuccessiveUniformValues) {
  for (uint32_t bits : {16u, 24u, 1u, 32u}) {
    SCOPED_TRACE(bits);
    auto c = build(bits);
    // Half a step of the b-bit scale, on which full scale ±1.0 spans 2^b steps.
    const double half = std::ldexp(1.0, -int(bits));
    double r = 0;  // lastDither starts at 0: the first value added is r1 itself
    for (int chunk = 0; chunk < 3; ++chunk) {
      for (double d : addedDither(*c, 5000)) {
        ASSERT_LT(std::abs(d), 2 * half);
        r += d;  // the running sum is the latest uniform value r_n
        ASSERT_LE(std::abs(r), half);
      }
      EXPECT_NEAR(c->lastDither(), r, half * 1e-9) << "carried over to the next chunk";
    }
  }
}

TEST_F(TPDFFormatConverterTest, DitherIsTriangularAndHighPass) {
  auto c = build(16);
  const auto d = addedDither(*c, 400000);
  const double span = 1.0 / 32768;  // one 16-bit step: |d| < span
  // Triangular: a quarter of the values lie beyond span / 2 (the uniform
  // would put half there), and the variance is span^2 / 6.
  double beyondHalf = 0, var = 0, lag1 = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    beyondHalf += std::abs(d[i]) > span / 2;
    var += d[i] * d[i];
    if (i) lag1 += d[i] * d[i - 1];
  }
  EXPECT_NEAR(beyondHalf / double(d.size()), 0.25, 0.005);
  EXPECT_NEAR(var / double(d.size()) / (span * span / 6), 1.0, 0.01);
  // High-pass: successive values share r with opposite signs, so the lag-1
  // correlation is -1/2 (spectrum 2 - 2cos w, zero at DC).
  EXPECT_NEAR(lag1 / var, -0.5, 0.01);
}

// The whole point of the dither: with ±1 step of triangular noise the error
// of rounding to the b-bit scale has the same mean (0) and the same power
// (a quarter of a step squared) whatever the signal, wherever it falls
// between two steps. Half the amplitude leaves a signal on a step unchanged
// (no noise at all) and one halfway with the most.
TEST_F(TPDFFormatConverterTest, RoundingErrorIsIndependentOfTheSignal) {
  const double step = 1.0 / 32768;
  const size_t frames = 200000;
  for (const double offset : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9}) {
    SCOPED_TRACE(testing::Message() << "level " << offset << " step above 1000 steps");
    auto c = build(16);
    const double x = (1000 + offset) * step;
    auto out = c->applyWithCurrentChunk(test::chunkOf(std::vector<double>(2 * frames, x)));
    double mean = 0, power = 0;
    for (size_t i = 0; i < frames; ++i) {
      const double e = std::round(out->buffer()[2 * i] / step) * step - x;
      mean += e;
      power += e * e;
    }
    mean /= double(frames);
    power /= double(frames);
    EXPECT_NEAR(mean / step, 0.0, 0.01);
    EXPECT_NEAR(power / (step * step / 4), 1.0, 0.03);
  }
}

TEST_F(TPDFFormatConverterTest, ClipsAfterDitheringAndWithoutIt) {
  for (uint32_t bits : {16u, 0u, 33u}) {
    SCOPED_TRACE(bits);
    auto c = build(bits);
    auto out = c->applyWithCurrentChunk(test::chunkOf({1.0, -1.0, 1.7, -3.0, 0.5, 0.25}));
    const auto s = test::samplesOf(*out);
    for (double v : s) EXPECT_LE(std::abs(v), 1.0);
    EXPECT_EQ(s[2], 1.0);
    EXPECT_EQ(s[3], -1.0);
    if (bits != 16) {
      // No usable depth: nothing added at all.
      EXPECT_EQ(s, (std::vector<double>{1.0, -1.0, 1.0, -1.0, 0.5, 0.25}));
      EXPECT_EQ(c->lastDither(), 0.0);
    }
  }
}

TEST_F(TPDFFormatConverterTest, NullInputIsNullAndFormatsAreTheInnerOnes) {
  auto c = build(16);
  EXPECT_EQ(c->applyWithCurrentChunk(nullptr), nullptr);
  EXPECT_EQ(c->inputFormat(), CanonicalFormat::canonicalFormatWithSampleRate(44100));
  EXPECT_EQ(c->outputFormat(), CanonicalFormat::canonicalFormatWithSampleRate(44100));
  EXPECT_EQ(c->ditheredBitDepth(), 16u);
}

TEST_F(TPDFFormatConverterTest, NeedsItsInnerConverter) {
  auto bad = CanonicalFormat::canonicalFormatWithSampleRate(44100);
  bad.mBitsPerChannel = 0;  // the stand-in refuses this
  EXPECT_EQ(TPDFFormatConverter::buildWithInputFormat(CanonicalFormat::canonicalFormat(), bad, 16), nullptr);
  FormatConverterRepository::instance().removeAllForTesting();
  EXPECT_EQ(TPDFFormatConverter::buildWithInputFormat(CanonicalFormat::canonicalFormat(),
                                                      CanonicalFormat::canonicalFormat(), 16),
            nullptr);
}

}  // namespace
}  // namespace orvalis

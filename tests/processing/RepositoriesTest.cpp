/*
 * Checks how the repositories map registered names to buildable classes. Each fixture test starts
 * from the same four sample rate converters and two format converters, then picks one either
 * through a stored preference or by exact name. The preference path falls back to a default class
 * when the stored name is not registered, whereas a direct lookup just comes back empty. The
 * repositories are singletons, so registrations outlive a test unless they are removed.
 */
#include <gtest/gtest.h>

#include "ProcessingTestSupport.h"
#include "processing/DSPFilterRepository.h"
#include "processing/FormatConverterRepository.h"
#include "processing/InvertPolarityFilter.h"
#include "processing/OrvalisFormatConverterPlugin.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoXSRCPlugin.h"
#include "processing/SoxLinearSRC.h"

namespace orvalis {
namespace {

// The repositories as the plugins leave them, with stand-ins for the two
// platform classes.
class RepositoriesTest : public test::PreferencesFixture {
 protected:
  void SetUp() override {
    // Clearing comes first because names left by an earlier test would otherwise show up in the
    // exact name lists and counts checked below.
    SampleRateConverterRepository::instance().removeAllForTesting();
    FormatConverterRepository::instance().removeAllForTesting();
    SampleRateConverterRepository::instance().registerSRC(
        SampleRateConverterClass::of<test::PassThroughSRC>(), "Core Audio");
    SoXSRCPlugin().onLoad();
    FormatConverterRepository::instance().registerConverter(
        FormatConverterClass::of<test::CanonicalCopyConverter>(), "No Dither");
    OrvalisFormatConverterPlugin().onLoad();
  }
  SampleRateConverterRepository& srcs_ = SampleRateConverterRepository::instance();
  FormatConverterRepository& converters_ = FormatConverterRepository::instance();
};

TEST_F(RepositoriesTest, ConfiguredNamesFallBackWhenTheClassIsGone) {
  struct Case {
    const char* stored;
    // Expected name() of the class found, which for an unregistered stored name is the fallback's.
    const char* src;
  } cases[] = {{"SoX 14.3.2 VHQ Minimum", "SoX 14.3.2 VHQ Minimum"}, {"Gone SRC", "Core Audio"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    // The preference is read at lookup time, so a new stored name takes effect without registering
    // anything again.
    prefs_.setSrcStrategy(k.stored);
    ASSERT_TRUE(srcs_.configuredSRC().has_value());
    EXPECT_EQ(srcs_.configuredSRC()->name(), k.src);
  }
  prefs_.setDitherStrategy("Gone Dither");
  EXPECT_EQ(FormatConverterRepository::configuredFormatConverter()->name(), "No Dither");
  prefs_.setDitherStrategy("Triangular High Pass Dither");
  EXPECT_EQ(FormatConverterRepository::configuredFormatConverter()->name(), "Triangular High Pass Dither");
}

TEST_F(RepositoriesTest, ConverterForRatesRespectsTheClassMaximum) {
  EXPECT_EQ(SampleRateConverterRepository::converterForInputRate(44100, 352800), nullptr);
  EXPECT_NE(SampleRateConverterRepository::converterForInputRate(44100, 192000), nullptr);
  prefs_.setSrcStrategy("SoX 14.3.2 VHQ Linear");
  auto c = SampleRateConverterRepository::converterForInputRate(44100, 352800);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->inputRate(), 44100.0);
  EXPECT_EQ(c->outputRate(), 352800.0);
  // Equal rates are within the maximum; here the null is the class builder's own result, passed on
  // to the caller.
  EXPECT_EQ(SampleRateConverterRepository::converterForInputRate(44100, 44100), nullptr) << "SoX builds none";
}

TEST_F(RepositoriesTest, NamesAreSortedAndRegistrationReplaces) {
  EXPECT_EQ(srcs_.sampleRateConverterNames(),
            (std::vector<std::string>{"Core Audio", "SoX 14.3.2 VHQ Intermediate", "SoX 14.3.2 VHQ Linear",
                                      "SoX 14.3.2 VHQ Minimum"}));
  EXPECT_EQ(srcs_.converterWithName("SoX 14.3.2 VHQ Linear")->maximumOutputRate(), 768000);
  // The key is the name given here, not the class's own name(). "Core Audio" now leads to the
  // linear SoX class, which is still registered under its own name too, so the count stays at
  // four.
  srcs_.registerSRC(SampleRateConverterClass::of<SoxLinearSRC>(), "Core Audio");
  EXPECT_EQ(srcs_.srcForName("Core Audio")->name(), "SoX 14.3.2 VHQ Linear");
  EXPECT_EQ(srcs_.sampleRateConverterNames().size(), 4u);
  EXPECT_FALSE(srcs_.srcForName("core audio").has_value()) << "names are exact";
  EXPECT_EQ(converters_.formatConverterNames(),
            (std::vector<std::string>{"No Dither", "Triangular High Pass Dither"}));
}

TEST(DSPFilterRepository, StoresClassesUnderTheirNames) {
  const DSPFilterClass polarity{
      [] { return std::string("Polarity"); },
      []() -> std::unique_ptr<AudioFilter> { return std::make_unique<InvertPolarityFilter>(); }};
  auto& r = DSPFilterRepository::instance();
  r.regsiterDSPFilter(polarity);
  ASSERT_TRUE(r.filterForName("Polarity").has_value());
  EXPECT_NE(r.filterForName("Polarity")->build(), nullptr);
  // Holds only while nothing else in the process has registered a DSP filter, as this test does
  // not clear the repository first.
  EXPECT_EQ(r.allFilters().size(), 1u);
  r.unregsiterDSPFilter(polarity);
  EXPECT_FALSE(r.filterForName("Polarity").has_value());
  EXPECT_TRUE(r.allFilters().empty());
}

}  // namespace
}  // namespace orvalis

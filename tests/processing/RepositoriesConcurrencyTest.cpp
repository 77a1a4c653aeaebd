#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ProcessingTestSupport.h"
#include "processing/FormatConverterRepository.h"
#include "processing/SampleRateConverterRepository.h"
#include "processing/SoftwareVolumeStrategyRepository.h"
#include "processing/SoxLinearSRC.h"

namespace orvalis {
namespace {

// Lookups from the reading operations and the preout worker while the main
// thread still registers (a plugin loading late): no torn map, no race.
TEST(RepositoriesConcurrency, LookupsDuringRegistration) {
  auto& srcs = SampleRateConverterRepository::instance();
  auto& converters = FormatConverterRepository::instance();
  srcs.registerSRC(SampleRateConverterClass::of<SoxLinearSRC>(), SoxLinearSRC::name());
  converters.registerConverter(FormatConverterClass::of<test::CanonicalCopyConverter>(), "No Dither");
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        if (srcs.srcForName(SoxLinearSRC::name())) found.fetch_add(1, std::memory_order_relaxed);
        (void)srcs.sampleRateConverterNames();
        if (converters.strategyForName("No Dither")) found.fetch_add(1, std::memory_order_relaxed);
        (void)SoftwareVolumeStrategyRepository::instance().configuredStrategy();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    srcs.registerSRC(SampleRateConverterClass::of<SoxLinearSRC>(), "Late " + std::to_string(i % 50));
    converters.registerConverter(FormatConverterClass::of<test::CanonicalCopyConverter>(),
                                 "Late " + std::to_string(i % 50));
  }
  // A loaded machine may not have scheduled a reader yet.
  while (found.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  done.store(true, std::memory_order_release);
  for (auto& r : readers) r.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(srcs.sampleRateConverterNames().size(), 51u);
}

}  // namespace
}  // namespace orvalis

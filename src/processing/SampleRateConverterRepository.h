#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/ClassRegistry.h"
#include "processing/SampleRateConverter.h"

namespace orvalis {

// The sample-rate converter classes by display name, and the choice of the
// chain's output rate. Filled on the main thread while plugins load; read
// from any thread afterwards.
class SampleRateConverterRepository final {
 public:
  // The fallback when the configured name is not registered.
  static constexpr std::string_view kFallbackName = "Core Audio";

  // Any thread; created on first use.
  static SampleRateConverterRepository& instance();

  // Main thread. Replaces an earlier class of the same name.
  void registerSRC(const SampleRateConverterClass& cls, const std::string& name);
  // Any thread. The class registered under the name, or nullopt.
  std::optional<SampleRateConverterClass> srcForName(std::string_view name) const;
  std::optional<SampleRateConverterClass> converterWithName(std::string_view name) const;
  // Any thread. The class named by the "_SRCStrategy" preference, else the
  // "Core Audio" class (nullopt when that is missing too).
  std::optional<SampleRateConverterClass> configuredSRC() const;
  // Any thread. All names, ascending.
  std::vector<std::string> sampleRateConverterNames() const;

  // Any thread. A converter of the configured class when it accepts the
  // output rate, else null.
  static std::unique_ptr<SampleRateConverter> converterForInputRate(int64_t inputRate, int64_t outputRate);
  // Any thread. The output rate for a track of inputRate on a device with
  // these supported rates (ascending), under the upsampling preferences.
  static int64_t sampleRateForSupportedRates(const std::vector<int64_t>& supportedRates, int64_t inputRate);

  // Tests only: forgets every registration.
  void removeAllForTesting() { registry_.clear(); }

  SampleRateConverterRepository(const SampleRateConverterRepository&) = delete;
  SampleRateConverterRepository& operator=(const SampleRateConverterRepository&) = delete;

 private:
  SampleRateConverterRepository() = default;
  ClassRegistry<SampleRateConverterClass> registry_;
};

}  // namespace orvalis

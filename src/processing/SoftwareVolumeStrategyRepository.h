#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "processing/ClassRegistry.h"
#include "processing/SoftwareVolume.h"

namespace orvalis {

// The software volume classes by display name. Its first use registers
// "Simple Software Volume", so the class is there before anything asks.
// Read from any thread.
class SoftwareVolumeStrategyRepository final {
 public:
  static constexpr std::string_view kSimpleName = "Simple Software Volume";

  // Any thread; created (and the simple volume registered) on first use.
  static SoftwareVolumeStrategyRepository& instance();

  // Main thread. Replaces an earlier class of the same name.
  void registerStrategy(const SoftwareVolumeClass& cls, const std::string& name);
  // Any thread. The class or nullopt.
  std::optional<SoftwareVolumeClass> strategyForName(std::string_view name) const;
  // Any thread. Always the "Simple Software Volume" class: there is no
  // preference for it.
  std::optional<SoftwareVolumeClass> configuredStrategy() const;

  SoftwareVolumeStrategyRepository(const SoftwareVolumeStrategyRepository&) = delete;
  SoftwareVolumeStrategyRepository& operator=(const SoftwareVolumeStrategyRepository&) = delete;

 private:
  SoftwareVolumeStrategyRepository();
  ClassRegistry<SoftwareVolumeClass> registry_;
};

}  // namespace orvalis

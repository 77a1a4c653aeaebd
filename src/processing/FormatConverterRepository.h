#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/ClassRegistry.h"
#include "processing/FormatConverter.h"

namespace orvalis {

// The format converter classes by display name. Filled on the main thread
// while plugins load; read from any thread afterwards.
class FormatConverterRepository final {
 public:
  static constexpr std::string_view kNoDitherName = "No Dither";

  // Any thread; created on first use.
  static FormatConverterRepository& instance();

  // Main thread. Replaces an earlier class of the same name.
  void registerConverter(const FormatConverterClass& cls, const std::string& name);
  // Any thread. The class or nullopt.
  std::optional<FormatConverterClass> strategyForName(std::string_view name) const;
  // Any thread. All names, ascending.
  std::vector<std::string> formatConverterNames() const;

  // Any thread. The class named by the "_DitherStrategy" preference, else
  // the "No Dither" class.
  static std::optional<FormatConverterClass> configuredFormatConverter();
  // Any thread. The class registered as "No Dither".
  static std::optional<FormatConverterClass> noDitherFormatConverter();

  // Tests only: forgets every registration.
  void removeAllForTesting() { registry_.clear(); }

  FormatConverterRepository(const FormatConverterRepository&) = delete;
  FormatConverterRepository& operator=(const FormatConverterRepository&) = delete;

 private:
  FormatConverterRepository() = default;
  ClassRegistry<FormatConverterClass> registry_;
};

}  // namespace orvalis

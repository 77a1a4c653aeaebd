#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/AudioFilter.h"
#include "processing/ClassRegistry.h"

namespace orvalis {

// An additional filter class: its name and how to make one.
struct DSPFilterClass {
  std::string (*name)() = nullptr;
  std::unique_ptr<AudioFilter> (*build)() = nullptr;
};

// Additional filter classes under their names. None is registered at
// present and nothing reads it; kept for filters a plugin may add.
class DSPFilterRepository final {
 public:
  // Any thread; created once, on first use.
  static DSPFilterRepository& instance();

  // Main thread. Stores the class under its name / removes that entry.
  void regsiterDSPFilter(const DSPFilterClass& cls);
  void unregsiterDSPFilter(const DSPFilterClass& cls);
  // Any thread.
  std::optional<DSPFilterClass> filterForName(std::string_view name) const;
  std::vector<DSPFilterClass> allFilters() const;

  DSPFilterRepository(const DSPFilterRepository&) = delete;
  DSPFilterRepository& operator=(const DSPFilterRepository&) = delete;

 private:
  DSPFilterRepository() = default;
  ClassRegistry<DSPFilterClass> filters_;
};

}  // namespace orvalis

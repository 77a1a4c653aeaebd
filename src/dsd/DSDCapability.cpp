/*
 * Reads a stored capability record leniently, so that a missing or mistyped entry gives NO or an
 * empty string instead of an exception.
 */
#include "dsd/DSDCapability.h"

#include <utility>

namespace orvalis {

DSDCapabilityRecord::DSDCapabilityRecord(SettingsValue map) {
  // Otherwise map_ keeps its empty-object initialiser, so look-ups and setters work on an object
  // either way.
  if (map.is_object()) map_ = std::move(map);
}

bool DSDCapabilityRecord::hasKey(std::string_view key) const {
  return map_.contains(std::string(key));
}

bool DSDCapabilityRecord::flagAt(std::string_view key) const {
  const auto it = map_.find(std::string(key));
  if (it == map_.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  // Stores that keep booleans as numbers: any non-zero number is YES.
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

std::string DSDCapabilityRecord::stringAt(std::string_view key) const {
  const auto it = map_.find(std::string(key));
  if (it == map_.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace orvalis

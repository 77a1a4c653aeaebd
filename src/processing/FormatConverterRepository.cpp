/*
 * Maps names to converter classes in one shared registry and picks the class for the dither
 * strategy set in the preferences.
 */
#include "processing/FormatConverterRepository.h"

#include "CorePlayer/records/CorePlayerPreferences.h"

namespace orvalis {

FormatConverterRepository& FormatConverterRepository::instance() {
  static FormatConverterRepository repository;
  return repository;
}

// The key is the caller's name, not cls.name(), and a repeated name replaces the earlier entry.
void FormatConverterRepository::registerConverter(const FormatConverterClass& cls, const std::string& name) {
  registry_.put(name, cls);
}

std::optional<FormatConverterClass> FormatConverterRepository::strategyForName(std::string_view name) const {
  return registry_.find(name);
}

std::vector<std::string> FormatConverterRepository::formatConverterNames() const {
  return registry_.names();
}

std::optional<FormatConverterClass> FormatConverterRepository::configuredFormatConverter() {
  // A preference that matches no registered name falls through to the no-dither converter, which
  // is itself empty until registered under kNoDitherName.
  if (auto cls = instance().strategyForName(CorePlayerPreferences::instance().ditherStrategy())) return cls;
  return noDitherFormatConverter();
}

std::optional<FormatConverterClass> FormatConverterRepository::noDitherFormatConverter() {
  return instance().strategyForName(kNoDitherName);
}

}  // namespace orvalis

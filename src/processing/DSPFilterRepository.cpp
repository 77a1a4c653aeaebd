/*
 * Forwards to a locked registry, taking each entry's key from the class's own name function, which
 * must therefore not be null.
 */
#include "processing/DSPFilterRepository.h"

namespace orvalis {

DSPFilterRepository& DSPFilterRepository::instance() {
  static DSPFilterRepository repository;
  return repository;
}

void DSPFilterRepository::regsiterDSPFilter(const DSPFilterClass& cls) {
  filters_.put(cls.name(), cls);
}

void DSPFilterRepository::unregsiterDSPFilter(const DSPFilterClass& cls) {
  // Removal goes by name alone, even if another class has since replaced this one.
  filters_.remove(cls.name());
}

std::optional<DSPFilterClass> DSPFilterRepository::filterForName(std::string_view name) const {
  return filters_.find(name);
}

std::vector<DSPFilterClass> DSPFilterRepository::allFilters() const {
  return filters_.all();
}

}  // namespace orvalis

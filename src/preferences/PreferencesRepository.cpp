/*
 * Keeps the registered names in one shared vector: registering appends without a duplicate check,
 * and unregistering an absent name changes nothing.
 */
#include "preferences/PreferencesRepository.h"

#include <algorithm>

namespace orvalis {

PreferencesRepository& PreferencesRepository::instance() {
  static PreferencesRepository repository;
  return repository;
}

void PreferencesRepository::registerController(const std::string& className) {
  pvcs_.push_back(className);
}

void PreferencesRepository::unregisterController(const std::string& className) {
  std::erase(pvcs_, className);
}

}  // namespace orvalis

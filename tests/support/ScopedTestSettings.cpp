/*
 * Temporary folder, defaults store and settings are built in that order, each on the one before;
 * the settings are registered last and unregistered before any is destroyed.
 */
#include "support/ScopedTestSettings.h"

#include "app/services/SingletonRepository.h"

namespace orvalis::test {

ScopedTestSettings::ScopedTestSettings(std::string processName)
    : store_(std::make_unique<UserDefaults>(dir_ / "defaults.json")),
      settings_(std::make_shared<OrvalisSettings>(*store_, std::move(processName))) {
  SingletonRepository::instance().registerInstanceForProtocol<Settings>(settings_);
}

ScopedTestSettings::~ScopedTestSettings() {
  SingletonRepository::instance().unregisterInstanceForProtocol<Settings>();
}

}  // namespace orvalis::test

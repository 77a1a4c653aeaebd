#pragma once

#include <memory>
#include <string>

#include "app/services/OrvalisSettings.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

namespace orvalis::test {

// A real OrvalisSettings on a defaults file in a temporary folder, registered
// under "Settings" for its lifetime. Register defaults, then commitDefaults().
class ScopedTestSettings {
 public:
  explicit ScopedTestSettings(std::string processName = "OrvalisTest");
  ~ScopedTestSettings();
  ScopedTestSettings(const ScopedTestSettings&) = delete;
  ScopedTestSettings& operator=(const ScopedTestSettings&) = delete;

  OrvalisSettings& operator*() const { return *settings_; }
  OrvalisSettings* operator->() const { return settings_.get(); }
  const std::shared_ptr<OrvalisSettings>& shared() const { return settings_; }
  UserDefaults& store() const { return *store_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<UserDefaults> store_;
  std::shared_ptr<OrvalisSettings> settings_;
};

}  // namespace orvalis::test

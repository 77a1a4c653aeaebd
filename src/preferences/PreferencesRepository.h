#pragma once

#include <string>
#include <vector>

namespace orvalis {

// The page classes of the preferences window, by class name, in the order
// they were registered. The subsystems register their pages while plugins
// load and start; the window reads the list once, when it is first built,
// and finds each class in the page classes its interface offers. A class
// registered twice is listed twice. Main thread only.
class PreferencesRepository final {
 public:
  // Created on first use.
  static PreferencesRepository& instance();

  void registerController(const std::string& className);
  // Takes every entry of that class out.
  void unregisterController(const std::string& className);
  const std::vector<std::string>& allControllers() const { return pvcs_; }

  PreferencesRepository(const PreferencesRepository&) = delete;
  PreferencesRepository& operator=(const PreferencesRepository&) = delete;

 private:
  PreferencesRepository() = default;
  std::vector<std::string> pvcs_;
};

}  // namespace orvalis

#pragma once

#include <map>
#include <string>
#include <string_view>

#include "app/services/Settings.h"
#include "dsd/DSDCapability.h"

namespace orvalis {

// Device model identifier -> capability record.
using DSDCapabilityMap = std::map<std::string, DSDCapabilityRecord>;

// The DSD settings. Holds nothing itself: every getter and setter goes at
// once to the Settings store found in the service registry. While no store
// is registered, getters answer the defaults and setters do nothing. Any
// thread (the store is safe from any thread; this object has no state).
class DSDPreferences final {
 public:
  static constexpr std::string_view kEnableDSDKey = "_EnableDSD";
  static constexpr std::string_view kShowDSDWarningKey = "_ShowDSDWarning";
  static constexpr std::string_view kDSDDeviceCapabilitiesKey = "_DSDDeviceCapabilities";

  // Any thread; the first call (DSDAudioOutputPlugin's load, on the main
  // thread, before the defaults are committed) creates it and registers the
  // defaults.
  static DSDPreferences& instance();

  // "_EnableDSD" NO and "_ShowDSDWarning" YES; the capability map has none.
  static SettingsValue defaults();
  // Main thread, before the store commits its defaults. instance() does this
  // once; a test that registers a fresh store calls it again.
  void registerDefaults() const;

  bool enableDSD() const;
  void setEnableDSD(bool value);
  bool showDSDWarning() const;
  void setShowDSDWarning(bool value);
  // A copy of the stored map, empty when nothing is stored; changes take
  // effect only when the whole map is stored again. Entries that are not
  // maps are left out (logged).
  DSDCapabilityMap dsdDeviceCapabilities() const;
  void setDsdDeviceCapabilities(const DSDCapabilityMap& capabilities);

  DSDPreferences(const DSDPreferences&) = delete;
  DSDPreferences& operator=(const DSDPreferences&) = delete;

 private:
  DSDPreferences();
};

}  // namespace orvalis

#pragma once

#include <cstdint>
#include <string_view>

namespace orvalis {

// The two expert output settings: how much of each I/O cycle the device may
// use, and how the library player is driven. Registered under
// "AdvancedPreferences". Any thread; every call reads or writes the settings
// store, so a change is seen by the next reader.
class AdvancedPreferences {
 public:
  static constexpr std::string_view kProtocolName = "AdvancedPreferences";
  virtual ~AdvancedPreferences() = default;

  // Level 0 to 5 of the device's I/O cycle usage; other levels mean full use.
  virtual int64_t ioCycleUsageLevel() const = 0;
  virtual void setIoCycleUsageLevel(int64_t level) = 0;
  // true: through the scripting bridge; false: through the controller script.
  virtual bool useScriptingBridge() const = 0;
  virtual void setUseScriptingBridge(bool value) = 0;
};

}  // namespace orvalis

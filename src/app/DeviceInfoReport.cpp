/*
 * Builds a plain-text report for a person to read, appending section after section to one string:
 * devices, versions, then settings. The two describe overloads turn a device and a stored value
 * into text; deviceInfoReport calls them in turn.
 */
#include "app/DeviceInfoReport.h"

#include "CoreAudioSupport/AudioDevice.h"
#include "app/ApplicationInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/info/PlatformInfo.h"

namespace orvalis {
namespace {

// A device's multi-line self-description; a device of another kind tells
// its name and UID.
std::string describe(const OutputDevice& device) {
  if (const auto* audio = dynamic_cast<const AudioDevice*>(&device)) return audio->description();
  return "Name: " + device.name() + "\nUID: " + device.uid() + "\n";
}

// A value as a person reads it: strings bare, booleans as 1 and 0.
std::string describe(const UserDefaults::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump();
}

}  // namespace

std::string deviceInfoReport(const std::vector<std::shared_ptr<OutputDevice>>& devices,
                             const std::optional<std::string>& playerVersion, const UserDefaults& store,
                             const std::string& processName) {
  std::string report;
  for (const auto& device : devices) {
    // A null entry leaves no trace, not even the line of hyphens.
    if (!device) continue;
    report += describe(*device);
    report += "----------------------\n";
  }
  report += "\nOperating System: " + PlatformInfo::current().operatingSystemVersionString + "\n";
  report += "iTunes Version: " + playerVersion.value_or("Unknown") + "\n";
  report += std::string(ApplicationInfo::kName) + " Version: " + ApplicationInfo::shortVersion() + "\n\n";
  // Held in a local so that it outlives the items() view the loop walks.
  const auto all = store.dictionaryRepresentation();
  // The match may be anywhere in the key and minds case; an empty process name would let every
  // setting through.
  for (const auto& [key, value] : all.items())
    if (key.find(processName) != std::string::npos) report += key + ": " + describe(value) + "\n";
  return report;
}

}  // namespace orvalis

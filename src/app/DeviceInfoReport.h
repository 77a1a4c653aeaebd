#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

class OutputDevice;
class UserDefaults;

// The device-information report, in this order: each device's description
// followed by a line of hyphens; the system, library-player ("Unknown"
// without one) and application versions; then every setting of the defaults
// store whose key contains the process name, with its value. Main thread.
std::string deviceInfoReport(const std::vector<std::shared_ptr<OutputDevice>>& devices,
                             const std::optional<std::string>& playerVersion, const UserDefaults& store,
                             const std::string& processName);

}  // namespace orvalis

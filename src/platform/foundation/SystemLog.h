#pragma once

#include <string_view>

namespace orvalis {

// Writes one message to the system log (syslog, identity "Orvalis"). Any thread.
void systemLog(std::string_view message);

}  // namespace orvalis

#pragma once

#include <functional>
#include <string_view>

namespace orvalis {

// Writes one message to the system log (syslog, identity "Orvalis"). Any thread.
void systemLog(std::string_view message);

// Tests: while set, every message also goes to the observer (called on the
// logging thread, under a lock). Null removes it.
void setSystemLogObserver(std::function<void(std::string_view)> observer);

}  // namespace orvalis

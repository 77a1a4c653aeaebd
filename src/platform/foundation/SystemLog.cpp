#include "platform/foundation/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace orvalis {

void systemLog(std::string_view message) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("Orvalis", LOG_PID | LOG_NDELAY, LOG_USER); });
  const std::string text(message);
  ::syslog(LOG_NOTICE, "%s", text.c_str());
}

}  // namespace orvalis

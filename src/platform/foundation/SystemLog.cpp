/*
 * Sends messages to syslog and then to an optional observer, which a mutex guards.
 */
#include "platform/foundation/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace orvalis {
namespace {

std::mutex& observerLock() {
  static std::mutex lock;
  return lock;
}
std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> f;
  return f;
}

}  // namespace

void systemLog(std::string_view message) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("Orvalis", LOG_PID | LOG_NDELAY, LOG_USER); });
  // A string_view need not end in a null character, which %s requires.
  const std::string text(message);
  ::syslog(LOG_NOTICE, "%s", text.c_str());
  std::lock_guard guard(observerLock());
  // The lock is held during the call, so an observer must not log or replace itself.
  if (observer()) observer()(message);
}

void setSystemLogObserver(std::function<void(std::string_view)> f) {
  std::lock_guard guard(observerLock());
  observer() = std::move(f);
}

}  // namespace orvalis

#include "platform/info/PlatformInfo.h"

#include <sys/utsname.h>

#include <memory>
#include <mutex>
#include <vector>

namespace orvalis {
namespace {

std::string unameText() {
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

std::mutex gLock;
std::shared_ptr<const PlatformInfo>& slot() {
  static std::shared_ptr<const PlatformInfo> info =
      std::make_shared<const PlatformInfo>(PlatformInfo::newest());
  return info;
}

}  // namespace

PlatformInfo PlatformInfo::newest() {
  // The version numbers of the newest platform release the system's
  // version-dependent branches distinguish (10.15).
  return PlatformInfo{1894.0, 1665.15, Version{10, 15, 0}, unameText()};
}

const PlatformInfo& PlatformInfo::current() {
  std::lock_guard guard(gLock);
  return *slot();
}

void PlatformInfo::override(const PlatformInfo& info) {
  std::lock_guard guard(gLock);
  // The old answers stay alive: callers may still hold a reference to them.
  static std::vector<std::shared_ptr<const PlatformInfo>> retired;
  retired.push_back(slot());
  slot() = std::make_shared<const PlatformInfo>(info);
}

void PlatformInfo::reset() {
  override(newest());
}

}  // namespace orvalis

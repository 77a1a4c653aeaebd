#pragma once

#include <string>

namespace orvalis {

// Answers to platform version questions. Version-dependent branches of the
// system read these; by default they describe the newest platform the system
// knows (so the modern branch runs everywhere), and tests set other answers to
// reach older branches. Any thread; set only from tests, before use.
struct PlatformInfo {
  struct Version {
    int major = 0;
    int minor = 0;
    int patch = 0;
    // Whether this version is at least major.minor.
    bool atLeast(int major_, int minor_) const {
      return major > major_ || (major == major_ && minor >= minor_);
    }
  };

  double appKitVersionNumber;
  double coreFoundationVersionNumber;
  Version systemVersion;
  // The operating system as a person reads it (kernel name and release here).
  std::string operatingSystemVersionString;

  // The answers in force.
  static const PlatformInfo& current();
  // For tests: replace the answers; reset() brings the defaults back.
  static void override(const PlatformInfo& info);
  static void reset();
  // The defaults.
  static PlatformInfo newest();
};

}  // namespace orvalis

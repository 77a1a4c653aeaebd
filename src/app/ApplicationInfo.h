#pragma once

namespace orvalis {

// What the application tells of itself.
struct ApplicationInfo {
  // The name people see.
  static constexpr const char* kName = "Orvalis";
  // Reverse-DNS identifier of the application.
  static constexpr const char* kBundleIdentifier = "org.orvalis.Orvalis";
  // The release, "major.minor.patch".
  static const char* shortVersion();
};

}  // namespace orvalis

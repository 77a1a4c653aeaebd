#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis {

// The log writer, registered under "OVLogger". Any thread.
//
// Formats are printf's. Messages that other platforms write with an object
// placeholder take "%s" with a C string here (a URL's path, an error's text,
// a format's description): e.g. "Error opening file: %s".
class OVLogger {
 public:
  static constexpr std::string_view kProtocolName = "OVLogger";
  virtual ~OVLogger() = default;

  // file and line name the call site; neither is written to the log.
  void logFile(const char* file, int64_t line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void logFileV(const char* file, int64_t line, const char* format, va_list args);

  // One already formatted message.
  virtual void logMessage(const char* file, int64_t line, std::string_view message) = 0;

  virtual std::string path() const = 0;
  virtual void setPath(const std::string& path) = 0;
};

// Formats like vsnprintf into a string.
std::string formatString(const char* format, va_list args);
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs through the registered OVLogger; does nothing while none is registered.
void logThroughRegistry(const char* file, int64_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace orvalis

// The one way the system logs: OV_LOG("Error opening file: %s", path.c_str());
#define OV_LOG(...) ::orvalis::logThroughRegistry(__FILE__, __LINE__, __VA_ARGS__)

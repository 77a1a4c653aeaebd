/*
 * Formats printf-style messages and brings them to the registered logger. OV_LOG enters at
 * logThroughRegistry, which goes through logFileV and formatString to the logger's own logMessage;
 * logFile joins the same path.
 */
#include "app/services/OVLogger.h"

#include <cstdio>

#include "app/services/SingletonRepository.h"

namespace orvalis {

std::string formatString(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // The first pass uses up its va_list, so it works on a copy and args stays fresh for a second
  // pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  // n excludes the terminator: 511 characters fit in small, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is the string's own terminator, overwritten with another zero.
  std::vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = formatString(format, args);
  va_end(args);
  return out;
}

void OVLogger::logFileV(const char* file, int64_t line, const char* format, va_list args) {
  logMessage(file, line, formatString(format, args));
}

void OVLogger::logFile(const char* file, int64_t line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logFileV(file, line, format, args);
  va_end(args);
}

void logThroughRegistry(const char* file, int64_t line, const char* format, ...) {
  const auto logger = SingletonRepository::instance().instanceForProtocol<OVLogger>();
  if (!logger) return;
  va_list args;
  va_start(args, format);
  logger->logFileV(file, line, format, args);
  va_end(args);
}

}  // namespace orvalis

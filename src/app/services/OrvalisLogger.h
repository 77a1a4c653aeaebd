#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "app/services/OVLogger.h"

namespace orvalis {

// Writes "[yyyy-MM-dd HH:mm:ss:SSS] - message\n" lines, local time, to the log
// file, and each message to the system log. Any thread.
//
// The file is opened with O_APPEND and every line goes out in one write(2),
// so lines from concurrent threads never interleave and nothing is buffered
// in the process when it dies.
class OrvalisLogger final : public OVLogger {
 public:
  static constexpr const char* kLogFileName = "Orvalis.log";

  OrvalisLogger() = default;
  ~OrvalisLogger() override;
  OrvalisLogger(const OrvalisLogger&) = delete;
  OrvalisLogger& operator=(const OrvalisLogger&) = delete;

  void logMessage(const char* file, int64_t line, std::string_view message) override;
  std::string path() const override;
  // Main thread, at launch. Creates the file when missing and opens it for
  // appending; when it cannot be opened, lines reach the system log only.
  void setPath(const std::string& path) override;
  bool hasFile() const;

  // Lines that could not be written to the file (full disk, removed file);
  // they still reached the system log. Any thread.
  uint64_t droppedLines() const { return dropped_.load(std::memory_order_relaxed); }
  // Any thread. Also told, besides the system log, when the file stops
  // taking lines and when it takes them again (a tool puts it on stderr).
  // Called on the logging thread, outside the logger's lock.
  void setFailureReporter(std::function<void(const std::string&)> reporter);

  // The line for a message at a time given in milliseconds since the epoch.
  static std::string formatLine(int64_t epochMilliseconds, std::string_view message);

 private:
  // Lines share the lock; setPath takes it alone, so no line is written to a
  // descriptor that was closed (and perhaps reused) meanwhile.
  mutable std::shared_mutex lock_;
  std::string path_;
  int fd_ = -1;
  // Set while the file refuses lines, so a failure is reported once, not
  // once a line; cleared (and reported) when a line goes through again.
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> dropped_{0};
  std::mutex reporterLock_;
  std::function<void(const std::string&)> reporter_;  // under reporterLock_

  void report(const std::string& text);
};

}  // namespace orvalis

/*
 * Stamps each message and writes it to the log file and the system log. logMessage writes under
 * the shared side of lock_, which setPath takes alone to swap the descriptor. Failures are tracked
 * in failing_ and dropped_, and only a change between failing and working reaches report, after
 * the lock is released.
 */
#include "app/services/OrvalisLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/foundation/SystemLog.h"

namespace orvalis {

OrvalisLogger::~OrvalisLogger() {
  if (fd_ >= 0) ::close(fd_);
}

std::string OrvalisLogger::path() const {
  std::shared_lock guard(lock_);
  return path_;
}

bool OrvalisLogger::hasFile() const {
  std::shared_lock guard(lock_);
  return fd_ >= 0;
}

void OrvalisLogger::setPath(const std::string& path) {
  // Opened before the lock is taken, so writers wait only for the swap. On failure fd is -1, which
  // replaces the old descriptor and turns file logging off, though path_ still takes the new path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::unique_lock guard(lock_);
  path_ = path;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string OrvalisLogger::formatLine(int64_t epochMilliseconds, std::string_view message) {
  // Whole seconds go to the calendar fields and the remainder to the last one: 1500 ms is second 1
  // and "500".
  const std::time_t seconds = static_cast<std::time_t>(epochMilliseconds / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d:%03d] - ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(epochMilliseconds % 1000));
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void OrvalisLogger::setFailureReporter(std::function<void(const std::string&)> reporter) {
  std::lock_guard guard(reporterLock_);
  reporter_ = std::move(reporter);
}

void OrvalisLogger::report(const std::string& text) {
  systemLog(text);
  std::function<void(const std::string&)> reporter;
  {
    // Copied out so that the reporter runs without reporterLock_ and may itself call
    // setFailureReporter.
    std::lock_guard guard(reporterLock_);
    reporter = reporter_;
  }
  if (reporter) reporter(text);
}

void OrvalisLogger::logMessage(const char*, int64_t, std::string_view message) {
  // Time of day, not the process clock: log stamps stay wall-clock time.
  const auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::string line = formatLine(ms, message);
  int error = 0;
  bool attempted = false;
  std::string path;
  {
    std::shared_lock guard(lock_);
    if (fd_ >= 0) {
      attempted = true;
      ssize_t n;
      do {
        // A write that fails with EINTR has written nothing, so repeating it cannot double the
        // line.
        n = ::write(fd_, line.data(), line.size());
      } while (n < 0 && errno == EINTR);
      // A short write is a full disk too; the rest of the line is not retried.
      if (n < 0)
        error = errno;
      else if (size_t(n) != line.size())
        error = ENOSPC;
      // path_ is guarded by lock_, so it is copied here for the report below.
      if (error != 0) path = path_;
    }
  }
  systemLog(message);
  // The caller is never told; the user is, once per spell of failures.
  if (!attempted) return;
  if (error != 0) {
    const uint64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    // exchange returns the old value, so of several threads failing at once just one reports.
    if (!failing_.exchange(true, std::memory_order_acq_rel))
      report("The log file " + path + " cannot be written (" + std::strerror(error) +
             "): log lines are dropped from it" + (dropped > 1 ? " again" : ""));
  } else if (failing_.exchange(false, std::memory_order_acq_rel)) {
    // dropped_ is not reset: the number covers the logger's whole life, not just this spell.
    report("The log file takes lines again; " + std::to_string(dropped_.load(std::memory_order_relaxed)) +
           " line(s) were dropped from it");
  }
}

}  // namespace orvalis

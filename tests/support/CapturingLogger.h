#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/OVLogger.h"

namespace orvalis::test {

// An OVLogger that keeps messages in memory. Any thread.
class CapturingLogger final : public OVLogger {
 public:
  void logMessage(const char* file, int64_t line, std::string_view message) override;
  std::string path() const override { return {}; }
  void setPath(const std::string&) override {}

  std::vector<std::string> messages() const;
  bool contains(std::string_view fragment) const;
  size_t count(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> messages_;
};

// Registers a CapturingLogger under "OVLogger" for its lifetime.
class ScopedCapturingLogger {
 public:
  ScopedCapturingLogger();
  ~ScopedCapturingLogger();
  CapturingLogger& operator*() const { return *logger_; }
  CapturingLogger* operator->() const { return logger_.get(); }

 private:
  std::shared_ptr<CapturingLogger> logger_;
};

}  // namespace orvalis::test

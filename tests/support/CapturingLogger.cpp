/*
 * Keeps logged messages in a vector that one mutex guards, so threads may log while a test reads.
 * The scoped wrapper registers such a logger as the OVLogger when built and unregisters it when
 * destroyed.
 */
#include "support/CapturingLogger.h"

#include <algorithm>

#include "app/services/SingletonRepository.h"

namespace orvalis::test {

void CapturingLogger::logMessage(const char*, int64_t, std::string_view message) {
  std::lock_guard guard(lock_);
  messages_.emplace_back(message);
}

std::vector<std::string> CapturingLogger::messages() const {
  std::lock_guard guard(lock_);
  // The copy is made under the lock, so the caller's list stays fixed.
  return messages_;
}

bool CapturingLogger::contains(std::string_view fragment) const {
  return count(fragment) > 0;
}

size_t CapturingLogger::count(std::string_view fragment) const {
  // Counts messages, not occurrences: one holding the fragment twice adds 1.
  std::lock_guard guard(lock_);
  return static_cast<size_t>(std::count_if(messages_.begin(), messages_.end(), [&](const std::string& m) {
    return m.find(fragment) != std::string::npos;
  }));
}

void CapturingLogger::clear() {
  std::lock_guard guard(lock_);
  messages_.clear();
}

ScopedCapturingLogger::ScopedCapturingLogger() : logger_(std::make_shared<CapturingLogger>()) {
  SingletonRepository::instance().registerInstanceForProtocol<OVLogger>(logger_);
}

ScopedCapturingLogger::~ScopedCapturingLogger() {
  SingletonRepository::instance().unregisterInstanceForProtocol<OVLogger>();
}

}  // namespace orvalis::test

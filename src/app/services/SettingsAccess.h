#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/services/Settings.h"
#include "app/services/SingletonRepository.h"

// What every preferences object does to reach the registered settings store.
// The store is looked up at every access: it may be replaced (tests) or
// absent, and then reads answer the fallback and writes do nothing. Any
// thread.
namespace orvalis::settings_access {

inline std::shared_ptr<Settings> store() {
  return SingletonRepository::instance().instanceForProtocol<Settings>();
}

inline bool readBool(std::string_view key, bool fallback) {
  const auto s = store();
  return s ? s->boolForKey(key) : fallback;
}

inline int64_t readInteger(std::string_view key, int64_t fallback) {
  const auto s = store();
  return s ? s->integerForKey(key) : fallback;
}

inline std::string readString(std::string_view key, const char* fallback) {
  const auto s = store();
  if (!s) return fallback;
  return s->stringForKey(key).value_or(fallback);
}

inline void writeBool(bool value, std::string_view key) {
  if (const auto s = store()) s->setBool(value, key);
}

inline void writeInteger(int64_t value, std::string_view key) {
  if (const auto s = store()) s->setInteger(value, key);
}

inline void writeString(std::optional<std::string> value, std::string_view key) {
  if (const auto s = store()) s->setString(std::move(value), key);
}

}  // namespace orvalis::settings_access

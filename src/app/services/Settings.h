#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// A settings value or a map of defaults: numbers, booleans, strings, lists, maps.
using SettingsValue = nlohmann::json;

// The typed key-value settings store; every preferences object reads and
// writes through it. Registered under "Settings". Any thread.
//
// Getters answer the stored value, else the committed default, else
// false / 0 / 0.0 / nullopt. Setters store and flush at once; storing nullopt
// removes the value, after which the default shows again.
class Settings {
 public:
  static constexpr std::string_view kProtocolName = "Settings";
  virtual ~Settings() = default;

  // Main thread, before commitDefaults: merges key -> default into the
  // defaults; a key given again replaces the earlier default.
  virtual void registerDefaults(const SettingsValue& defaults) = 0;
  virtual void synchronize() = 0;

  virtual bool boolForKey(std::string_view key) const = 0;
  virtual void setBool(bool value, std::string_view key) = 0;
  virtual int64_t integerForKey(std::string_view key) const = 0;
  virtual void setInteger(int64_t value, std::string_view key) = 0;
  virtual double doubleForKey(std::string_view key) const = 0;
  virtual void setDouble(double value, std::string_view key) = 0;
  virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
  virtual void setString(std::optional<std::string> value, std::string_view key) = 0;
  // URLs travel in their string form ("file:///...").
  virtual std::optional<std::string> URLForKey(std::string_view key) const = 0;
  virtual void setURL(std::optional<std::string> value, std::string_view key) = 0;
  virtual std::optional<std::vector<uint8_t>> dataForKey(std::string_view key) const = 0;
  virtual void setData(std::optional<std::vector<uint8_t>> value, std::string_view key) = 0;
  virtual std::optional<SettingsValue> arrayForKey(std::string_view key) const = 0;
  virtual void setArray(std::optional<SettingsValue> value, std::string_view key) = 0;
  virtual std::optional<SettingsValue> dictionaryForKey(std::string_view key) const = 0;
  virtual void setDictionary(std::optional<SettingsValue> value, std::string_view key) = 0;

  virtual bool firstLoad() const = 0;
  virtual void setFirstLoad(bool value) = 0;
  // A random upper-case UUID, created and stored on first read.
  virtual std::string installationId() = 0;
  // The analytics property identifier: configuration, empty when none is set.
  virtual std::string analyticsId() const = 0;
  virtual bool analyticsEnabled() const = 0;
  virtual bool cleanExit() const = 0;
  virtual void setCleanExit(bool value) = 0;
};

}  // namespace orvalis

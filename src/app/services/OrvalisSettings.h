#pragma once

#include <string>

#include "app/services/Settings.h"
#include "platform/foundation/UserDefaults.h"

namespace orvalis {

// Settings over the per-user defaults store. Keeps no values of its own:
// every key is stored under the process name followed by the key, so two
// programs with different names keep separate values in one file.
class OrvalisSettings final : public Settings {
 public:
  // The application's name: every executable of the product shares the
  // user's settings under it.
  static constexpr const char* kApplicationName = "Orvalis";
  // Environment variable that may hold the analytics property identifier.
  static constexpr const char* kAnalyticsIdVariable = "ORVALIS_ANALYTICS_ID";
  // Setting that may hold it instead (the environment wins).
  static constexpr const char* kAnalyticsIdKey = "_AnalyticsPropertyId";

  explicit OrvalisSettings(UserDefaults& store, std::string processName = kApplicationName);
  OrvalisSettings(const OrvalisSettings&) = delete;
  OrvalisSettings& operator=(const OrvalisSettings&) = delete;

  void registerDefaults(const SettingsValue& defaults) override;
  // Main thread, once at launch: registered defaults become the store's
  // fallback values. Later registrations take no effect.
  void commitDefaults();

  void synchronize() override;
  bool boolForKey(std::string_view key) const override;
  void setBool(bool value, std::string_view key) override;
  int64_t integerForKey(std::string_view key) const override;
  void setInteger(int64_t value, std::string_view key) override;
  double doubleForKey(std::string_view key) const override;
  void setDouble(double value, std::string_view key) override;
  std::optional<std::string> stringForKey(std::string_view key) const override;
  void setString(std::optional<std::string> value, std::string_view key) override;
  std::optional<std::string> URLForKey(std::string_view key) const override;
  void setURL(std::optional<std::string> value, std::string_view key) override;
  std::optional<std::vector<uint8_t>> dataForKey(std::string_view key) const override;
  void setData(std::optional<std::vector<uint8_t>> value, std::string_view key) override;
  std::optional<SettingsValue> arrayForKey(std::string_view key) const override;
  void setArray(std::optional<SettingsValue> value, std::string_view key) override;
  std::optional<SettingsValue> dictionaryForKey(std::string_view key) const override;
  void setDictionary(std::optional<SettingsValue> value, std::string_view key) override;

  bool firstLoad() const override;
  void setFirstLoad(bool value) override;
  std::string installationId() override;
  std::string analyticsId() const override;
  bool analyticsEnabled() const override;
  bool cleanExit() const override;
  void setCleanExit(bool value) override;

  // Any thread: a value for this run only (a tool's --set), never stored.
  void setForThisRun(const SettingsValue& value, std::string_view key);

  const std::string& processName() const { return processName_; }
  // Main thread, after launch: the registered defaults, without the process
  // name: the keys the system reads, with their default values.
  const SettingsValue& registeredDefaults() const { return defaults_; }
  UserDefaults& store() const { return store_; }

 private:
  std::string storedKey(std::string_view key) const { return processName_ + std::string(key); }
  void store(std::optional<SettingsValue> value, std::string_view key);

  UserDefaults& store_;
  const std::string processName_;
  // Written on the main thread during launch only, before commitDefaults.
  SettingsValue defaults_;
  bool committed_ = false;
};

}  // namespace orvalis

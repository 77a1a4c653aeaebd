#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis {

// The per-user defaults store: one JSON object in one file, with fallback
// values registered in memory. Any thread.
//
// Every write replaces the file atomically (temporary file, fsync, rename), so
// a crash never leaves it cut short. A file that cannot be read or parsed is
// moved aside under a time-stamped name and the store starts empty; when it
// cannot even be moved aside, the store never writes over it.
class UserDefaults final {
 public:
  using Value = nlohmann::json;

  explicit UserDefaults(std::filesystem::path file);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // $XDG_CONFIG_HOME/orvalis/defaults.json, or ~/.config/orvalis/defaults.json.
  static std::filesystem::path defaultFile();
  // The process's store on defaultFile(), opened on first use.
  static UserDefaults& standard();

  const std::filesystem::path& file() const { return file_; }

  // Fallback values: never written to disk; a key given again replaces the
  // earlier value.
  void registerDefaults(const Value& map);

  // Values for this run only (a tool's --set): they win over stored values
  // and defaults and are never written to disk.
  void setVolatileObject(Value value, std::string_view key);

  // The run's value, else the stored value, else the registered default,
  // else nullopt.
  std::optional<Value> objectForKey(std::string_view key) const;
  // Every key with the value objectForKey answers for it: the run's values,
  // stored values and registered defaults merged, in key order.
  Value dictionaryRepresentation() const;
  // Whether a value is stored (defaults do not count).
  bool hasStoredValue(std::string_view key) const;
  void setObject(Value value, std::string_view key);
  void removeObject(std::string_view key);

  // Typed reads convert as a defaults store does: numbers and booleans into
  // each other, strings such as "YES"/"1"/"true" to true; anything else reads
  // as false, 0, 0.0 or nullopt.
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Value> arrayForKey(std::string_view key) const;
  std::optional<Value> dictionaryForKey(std::string_view key) const;
  std::optional<std::vector<uint8_t>> dataForKey(std::string_view key) const;
  void setData(const std::vector<uint8_t>& bytes, std::string_view key);

  // Writes pending changes to disk; false when the file could not be written.
  bool synchronize();

  // What happened to an unusable file found at open, for the log: empty when
  // the file was fine or absent.
  std::string loadProblem() const;

 private:
  void load();
  bool writeLocked();

  const std::filesystem::path file_;
  mutable std::mutex lock_;
  Value stored_ = Value::object();
  Value registered_ = Value::object();
  Value volatile_ = Value::object();
  bool dirty_ = false;
  bool writable_ = true;
  std::string loadProblem_;
};

// Base64 without line breaks, for byte values in text files.
std::string encodeBase64(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace orvalis

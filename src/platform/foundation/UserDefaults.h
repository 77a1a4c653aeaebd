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
// a crash never leaves it cut short; temporary files left by a writer that
// died are removed when the store opens. A file that cannot be read or
// parsed, or is larger or nested deeper than the limits below, is moved aside
// under a time-stamped name and the store starts empty; when it cannot even
// be moved aside, the store never writes over it. The store never stores what
// it could not read back: values beyond the limits or with text that is not
// UTF-8 are refused.
class UserDefaults final {
 public:
  using Value = nlohmann::json;

  // The largest settings file read or written.
  static constexpr size_t kMaxFileBytes = size_t(4) << 20;
  // The deepest nesting of lists and maps in the file; the file's own map
  // is the first level.
  static constexpr size_t kMaxDepth = 64;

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
  // False, with the reason in *why, when the value was refused (it is then
  // not stored and the stored value, if any, stays). Null removes the value.
  bool setObject(Value value, std::string_view key, std::string* why = nullptr);
  void removeObject(std::string_view key);

  // Typed reads convert as a defaults store does: numbers and booleans into
  // each other (a number beyond the integers reads as the nearest one),
  // strings such as "YES"/"1"/"true" to true; anything else reads as false,
  // 0, 0.0 or nullopt.
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Value> arrayForKey(std::string_view key) const;
  std::optional<Value> dictionaryForKey(std::string_view key) const;
  std::optional<std::vector<uint8_t>> dataForKey(std::string_view key) const;
  bool setData(const std::vector<uint8_t>& bytes, std::string_view key, std::string* why = nullptr);

  // Writes pending changes to disk; false when the file could not be written
  // (the changes then stay in memory and the next call tries again). The
  // first failure after a success is reported once in the system log.
  bool synchronize();
  // Why the last write failed; empty after a successful one.
  std::string writeProblem() const;

  // What happened to an unusable file found at open, for the log: empty when
  // the file was fine or absent.
  std::string loadProblem() const;

 private:
  void load();
  void removeStaleTemporaryFiles() const;
  // Serialises stored_ into text_; false with the reason when it cannot be
  // written as a readable file.
  bool serializeLocked(std::string* why);
  bool writeLocked(std::string* why);

  const std::filesystem::path file_;
  mutable std::mutex lock_;
  Value stored_ = Value::object();
  Value registered_ = Value::object();
  Value volatile_ = Value::object();
  std::string text_;  // stored_ as written to the file
  bool dirty_ = false;
  bool writable_ = true;
  std::string loadProblem_;
  std::string writeProblem_;
};

// Base64 without line breaks, for byte values in text files.
std::string encodeBase64(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace orvalis

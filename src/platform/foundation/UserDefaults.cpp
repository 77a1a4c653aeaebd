/*
 * Keeps settings in three layers, looked up in the order volatile, stored, registered, and saves
 * only the stored layer, as a JSON file. The constructor loads that file or tries to move an
 * unusable one aside. A change to stored_ is turned into text by serializeLocked, which checks it
 * and keeps the result in text_; synchronize later writes that text through a temporary file and a
 * rename. The typed getters read through objectForKey and convert what they find. lock_ guards the
 * shared state once construction is done, and the methods named Locked rely on their caller
 * holding it.
 */
#include "platform/foundation/UserDefaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace orvalis {
namespace {

// A map with this key stands for binary data: setData writes it, dataForKey reads it, and
// dictionaryForKey refuses it as an ordinary map.
constexpr std::string_view kDataKey = "$data";

std::string timeStampForFileName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  // write may accept only part of the text, so the loop carries on from where it stopped. A signal
  // that interrupts it before anything is written is retried.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The deepest nesting of lists and maps in JSON text, counted up to just
// beyond the limit, without building anything.
size_t textDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    // Brackets inside a string do not count, and an escaped quote does not end it. For example,
    // ["[\"["] has depth 1.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 3, the fourth open bracket makes deepest 4 and ends the scan, which is
      // enough for the caller to see that the limit is passed.
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The same for a value, walked without recursion (a scalar is depth 0).
size_t valueDepth(const UserDefaults::Value& root, size_t limit) {
  std::vector<std::pair<const UserDefaults::Value*, size_t>> pending{{&root, 0}};
  size_t deepest = 0;
  while (!pending.empty()) {
    // Copied, not referenced: pop_back and the later emplace_back would leave a reference into the
    // vector dangling.
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    // A map at depth 0 counts as 1, so {"a":[1]} gives 2: the map, then the list inside it.
    deepest = std::max(deepest, depth + 1);
    if (deepest > limit) break;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// A double as the nearest 64-bit integer; NaN as 0.
int64_t clampedInteger(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it converts.
  constexpr double kTop = 9223372036854775808.0;
  if (d >= kTop) return std::numeric_limits<int64_t>::max();
  if (d < -kTop) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2. Outside the range checked above
  // it would be undefined behaviour.
  return static_cast<int64_t>(d);
}

std::string errnoText(int error) {
  return std::strerror(error);
}

// A temporary file of ours: "<name>.tmp-<pid>-XXXXXX".
std::string temporaryPrefix(const std::filesystem::path& file) {
  return file.filename().string() + ".tmp-";
}

std::optional<int64_t> parseInteger(const std::string& text) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // Text without leading digits and numbers out of range give nullopt. Trailing text is ignored,
  // so "42px" gives 42.
  if (end == text.c_str() || errno != 0) return std::nullopt;
  return v;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
  load();
}

std::filesystem::path UserDefaults::defaultFile() {
  return configDirectory() / "orvalis" / "defaults.json";
}

UserDefaults& UserDefaults::standard() {
  static UserDefaults store(defaultFile());
  return store;
}

void UserDefaults::load() {
  removeStaleTemporaryFiles();
  std::string reason;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file yet is the normal first start: there is nothing to move aside and no problem to
    // report.
    if (errno == ENOENT) return;
    reason = "cannot be read (" + errnoText(errno) + ")";
  } else {
    // Read one byte beyond the limit to tell a file that is too large.
    std::string text;
    char block[65536];
    bool failed = false;
    while (text.size() <= kMaxFileBytes) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = "cannot be read (" + errnoText(errno) + ")";
        failed = true;
        break;
      }
      if (n == 0) break;
      text.append(block, size_t(n));
    }
    ::close(fd);
    if (failed) {
      // reason is set
    } else if (text.size() > kMaxFileBytes) {
      reason = "is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    } else if (textDepth(text, kMaxDepth) > kMaxDepth) {
      reason = "nests lists or maps deeper than " + std::to_string(kMaxDepth) + " levels";
    } else {
      // The depth was checked on the raw text first, so the parser never has to build a value
      // nested beyond the limit.
      Value parsed = Value::parse(text, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) {
        reason = "is not valid JSON";
      } else if (!parsed.is_object()) {
        reason = "does not hold a map of settings";
      } else {
        stored_ = std::move(parsed);
        std::string unused;
        // Brings text_ in line with stored_ without touching dirty_, since loading is not a change
        // that needs saving.
        serializeLocked(&unused);
        return;
      }
    }
  }
  // Reached only when the file exists but could not be used; reason says why.
  std::error_code ec;
  auto aside = file_;
  aside += ".unreadable-" + timeStampForFileName();
  // If the name is taken, -1, -2 and so on are appended until a free one is found, so an earlier
  // copy is not overwritten.
  for (int i = 1; std::filesystem::exists(aside, ec); ++i) {
    aside = file_;
    aside += ".unreadable-" + timeStampForFileName() + "-" + std::to_string(i);
  }
  std::filesystem::rename(file_, aside, ec);
  if (ec) {
    // Keep the user's file where it is and never write over it.
    writable_ = false;
    loadProblem_ = "Settings file " + file_.string() + " " + reason + " and could not be moved aside (" +
                   ec.message() + "); running with defaults, settings will not be saved.";
  } else {
    loadProblem_ = "Settings file " + file_.string() + " " + reason + "; kept as " + aside.string() +
                   "; running with defaults.";
  }
  systemLog(loadProblem_);
}

void UserDefaults::removeStaleTemporaryFiles() const {
  // A write takes far less than this; older files are leftovers even when
  // their pid was taken by another process since.
  constexpr auto kAbandoned = std::chrono::minutes(10);
  const std::string prefix = temporaryPrefix(file_);
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // If the folder does not exist, ec is set and the loop has nothing to visit.
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    bool writerAlive = false;
    // Accepts only digits before the first dash, at most nine of them, so the number fits a 32-bit
    // pid. In "1234-abcdef" the dash is at 4, and so is the first character that is not a digit.
    if (dash != std::string::npos && dash > 0 && dash < 10 && rest.find_first_not_of("0123456789") == dash) {
      const long pid = std::strtol(rest.c_str(), nullptr, 10);
      // Signal 0 sends nothing and only tests whether the process exists. EPERM means that it
      // does, but belongs to another user.
      writerAlive = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    }
    std::error_code timeError;
    const auto written = std::filesystem::last_write_time(entry.path(), timeError);
    const bool old = !timeError && now - written > kAbandoned;
    // A file goes when its writer is dead or its name holds no usable pid, whatever its age, and
    // otherwise only when it is old. A failed removal is ignored.
    if (!writerAlive || old) std::filesystem::remove(entry.path(), timeError);
  }
}

std::string UserDefaults::loadProblem() const {
  std::lock_guard guard(lock_);
  return loadProblem_;
}

void UserDefaults::registerDefaults(const Value& map) {
  if (!map.is_object()) return;
  std::lock_guard guard(lock_);
  // Merges into what was registered before; a key registered again takes the new value. These
  // values are not part of the saved text.
  for (const auto& [key, value] : map.items()) registered_[key] = value;
}

void UserDefaults::setVolatileObject(Value value, std::string_view key) {
  std::lock_guard guard(lock_);
  // A null is stored like any other value here, and so hides the stored and registered values of
  // that key.
  volatile_[std::string(key)] = std::move(value);
}

std::optional<UserDefaults::Value> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard guard(lock_);
  const std::string k(key);
  if (auto it = volatile_.find(k); it != volatile_.end()) return *it;
  if (auto it = stored_.find(k); it != stored_.end()) return *it;
  if (auto it = registered_.find(k); it != registered_.end()) return *it;
  return std::nullopt;
}

UserDefaults::Value UserDefaults::dictionaryRepresentation() const {
  std::lock_guard guard(lock_);
  // Later updates win, which gives the same precedence as objectForKey: a key registered as 1 and
  // stored as 2 comes out as 2.
  Value merged = registered_;
  merged.update(stored_);
  merged.update(volatile_);
  return merged;
}

bool UserDefaults::hasStoredValue(std::string_view key) const {
  std::lock_guard guard(lock_);
  return stored_.contains(std::string(key));
}

bool UserDefaults::setObject(Value value, std::string_view key, std::string* why) {
  if (value.is_null()) {
    // Null means removal, so the registered default shows again. removeObject takes lock_ itself,
    // which is why this comes before the guard.
    removeObject(key);
    return true;
  }
  // The value sits one level below the file's own map.
  if (valueDepth(value, kMaxDepth) > kMaxDepth - 1) {
    if (why) *why = "it nests lists or maps deeper than " + std::to_string(kMaxDepth - 1) + " levels";
    return false;
  }
  std::lock_guard guard(lock_);
  const std::string k(key);
  std::optional<Value> previous;
  // The old value is moved out, not copied, so it has to be put back if the new one is refused.
  if (auto it = stored_.find(k); it != stored_.end()) previous = std::move(*it);
  stored_[k] = std::move(value);
  std::string problem;
  // The whole file is serialized, because the size limit applies to all settings together and not
  // to this value alone.
  if (!serializeLocked(&problem)) {
    if (previous) {
      stored_[k] = std::move(*previous);
    } else {
      stored_.erase(k);
    }
    serializeLocked(&problem);
    if (why) *why = problem;
    return false;
  }
  // Only memory has changed so far; the disk is written by synchronize.
  dirty_ = true;
  return true;
}

void UserDefaults::removeObject(std::string_view key) {
  std::lock_guard guard(lock_);
  // Removing a key that is not stored changes nothing and asks for no write.
  if (stored_.erase(std::string(key)) > 0) {
    dirty_ = true;
    std::string unused;
    serializeLocked(&unused);
  }
}

bool UserDefaults::serializeLocked(std::string* why) {
  // One line per setting, each value compact: the file's size stays close
  // to its content's, whatever the nesting.
  std::string text = "{";
  try {
    bool first = true;
    for (const auto& [key, value] : stored_.items()) {
      // The separator goes before each entry but the first, so no comma trails the last one. An
      // empty map becomes "{}" and a newline.
      text += first ? "\n  " : ",\n  ";
      first = false;
      text += Value(key).dump();
      text += ": ";
      text += value.dump();
    }
    text += first ? "}\n" : "\n}\n";
  } catch (const Value::exception&) {
    // The one thing dump refuses: text that is not UTF-8.
    *why = "it holds text that is not UTF-8";
    return false;
  }
  if (text.size() > kMaxFileBytes) {
    *why = "the settings file would be larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return false;
  }
  // Replaced only on success, so after a failure text_ still holds the last text that passed both
  // checks.
  text_ = std::move(text);
  return true;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) {
    const auto s = v->get<std::string>();
    // Other strings count as true only if they start with a nonzero integer: "2" is true, "0" and
    // "Yes" are false.
    return s == "YES" || s == "yes" || s == "true" || s == "TRUE" || (parseInteger(s).value_or(0) != 0);
  }
  return false;
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return 0;
  // Must come before the general integer test, which also accepts unsigned values. Anything above
  // the signed maximum is held to it: 2^64-1 gives 2^63-1.
  if (v->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return clampedInteger(v->get<double>());
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return parseInteger(v->get<std::string>()).value_or(0);
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    const auto s = v->get<std::string>();
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // When strtod consumes nothing the text has no number at the start; otherwise what follows the
    // number is ignored, so "1.5x" gives 1.5.
    return end == s.c_str() ? 0.0 : d;
  }
  return 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  // A number is given as its JSON text, so 3 becomes "3". Booleans, lists and maps give nullopt.
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::optional<UserDefaults::Value> UserDefaults::arrayForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->is_array()) return v;
  return std::nullopt;
}

std::optional<UserDefaults::Value> UserDefaults::dictionaryForKey(std::string_view key) const {
  auto v = objectForKey(key);
  if (v && v->is_object() && !v->contains(kDataKey)) return v;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> UserDefaults::dataForKey(std::string_view key) const {
  const auto v = objectForKey(key);
  if (!v || !v->is_object()) return std::nullopt;
  const auto it = v->find(kDataKey);
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return decodeBase64(it->get<std::string>());
}

bool UserDefaults::setData(const std::vector<uint8_t>& bytes, std::string_view key, std::string* why) {
  // The inner pair becomes one key and its value, so the stored form is a map with a single entry.
  return setObject(Value{{std::string(kDataKey), encodeBase64(bytes)}}, key, why);
}

bool UserDefaults::synchronize() {
  std::lock_guard guard(lock_);
  if (!dirty_) return true;
  if (!writable_) {
    // Said once already, when the file was found unreadable.
    writeProblem_ = "the unreadable settings file could not be moved aside";
    return false;
  }
  std::string problem;
  if (!writeLocked(&problem)) {
    // Logs only the first of a run of failures. A successful save clears writeProblem_, so a later
    // failure is logged again.
    if (writeProblem_.empty())
      systemLog("Settings could not be saved to " + file_.string() + " (" + problem +
                "); changes are kept for this run only.");
    writeProblem_ = problem;
    return false;
  }
  writeProblem_.clear();
  // dirty_ stays set after a failed write, so the next call tries again.
  dirty_ = false;
  return true;
}

std::string UserDefaults::writeProblem() const {
  std::lock_guard guard(lock_);
  return writeProblem_;
}

bool UserDefaults::writeLocked(std::string* why) {
  std::error_code ec;
  const auto dir = file_.parent_path();
  // The error is not looked at here: if the folder cannot be had, mkstemp below fails and reports
  // why.
  std::filesystem::create_directories(dir, ec);
  // The pid in the name tells a later launch whether the writer still lives.
  std::string tmp = (dir / (temporaryPrefix(file_) + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkstemp replaces the X's in place, so tmp afterwards names the file that was created. It lies
  // in the target's folder because rename works only within one filesystem.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    *why = errnoText(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  // The content must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  bool ok = writeAll(fd, text_) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno.
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // The rename replaces the old file in one step, so a reader finds either the old settings or the
  // new ones.
  if (ok && ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    *why = errnoText(error);
    return false;
  }
  // The rename itself must reach the disk too.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. The single byte 77 gives v = 77 << 16, whose top two groups of six
  // bits are 19 and 16, so the output is "TQ==".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (two ? uint32_t(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is allowed only in the last two places of the last group. Once one '=' is seen,
      // the rest must be '=' too, so "TQ=A" is refused.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
      } else if (pad > 0 || (v[j] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Each '=' removes one byte from the group: "TQ==" has pad 2 and yields only the byte 77.
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

}  // namespace orvalis
